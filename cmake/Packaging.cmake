# SPDX-License-Identifier: BSD-3-Clause
# Debian packages with CPack, one per install component:
#   libtavimor-nn1        runtime      the two shared libraries
#   libtavimor-nn-dev     development  headers, CMake package, pkg-config files,
#                                      the documentation and the example host
#   libtavimor-nn1-dbg    debug        the libraries' debug info (NN_DEB_PACKAGING)
#   tavimor-nn-tools      tools        ns_denoise, ppvpd_detect, ppvpd_encode (on
#                                      armhf with the NEON OpenCV linked in)
#   tavimor-nn-eval-tools eval         ns_testsignal, ns_snr, ns_peers
#   tavimor-nn-models     models       the example networks (Architecture: all,
#                                      made by the native build only)
# The library, -dev and -dbg packages are Multi-Arch: same (an armhf -dev
# installs beside the amd64 one for a cross build): everything they hold is
# under the multiarch libdir, under a build id, or the same on every
# architecture. CPack cannot write that field, nor leave out the ldconfig
# calls it adds to a library package (the ldconfig trigger does that work,
# and a postrm would keep the removed package in state "rc"): packaging/
# deb_fixup.cmake does both to the built packages.
# Made from a build folder configured for /usr (presets deb-amd64, deb-armhf):
#   cmake --workflow --preset deb-amd64   (configure, build, cpack -G DEB)
set(NN_DEB_RELEASE 1)
set(NN_DEB_VERSION ${PROJECT_VERSION}-${NN_DEB_RELEASE})
set(NN_DEB_MAINTAINER "The tavimor_nn authors <tavimor-nn@users.noreply.github.com>")

if(CMAKE_CROSSCOMPILING AND CMAKE_SYSTEM_PROCESSOR MATCHES "^arm")
  set(NN_DEB_ARCH armhf)
else()
  execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE NN_DEB_ARCH
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()

set(NN_DEB_PACKAGE_runtime libtavimor-nn1)
set(NN_DEB_PACKAGE_development libtavimor-nn-dev)
set(NN_DEB_PACKAGE_debug libtavimor-nn1-dbg)
set(NN_DEB_PACKAGE_tools tavimor-nn-tools)
set(NN_DEB_PACKAGE_eval tavimor-nn-eval-tools)
set(NN_DEB_PACKAGE_models tavimor-nn-models)

set(NN_DEB_COMPONENTS runtime development)
if(NN_DEB_PACKAGING)
  list(APPEND NN_DEB_COMPONENTS debug)
endif()
if(NN_INSTALLED_TOOLS)
  if(NN_DEB_ARCH STREQUAL "armhf" AND OpenCVDnn_FOUND AND NOT OpenCVDnn_NEON)
    # Debian's armhf OpenCV would be a run-time dependency of the tools, and
    # one without NEON code: the armhf tools package carries the NEON build.
    message(STATUS "armhf tools package: not made (needs the NEON build of OpenCV, tools/armhf_opencv_neon.sh)")
  else()
    list(APPEND NN_DEB_COMPONENTS tools)
  endif()
endif()
if(NN_INSTALLED_EVAL_TOOLS)
  list(APPEND NN_DEB_COMPONENTS eval)
endif()
if(NOT CMAKE_CROSSCOMPILING)
  list(APPEND NN_DEB_COMPONENTS models)
endif()

# Every package carries the licence and a Debian changelog in its doc folder.
if(NN_DEB_PACKAGING)
  set(NN_DEB_DOC_DIR ${PROJECT_BINARY_DIR}/packaging)
  file(MAKE_DIRECTORY ${NN_DEB_DOC_DIR})
  set(NN_DEB_CHANGELOG_DATE "Wed, 23 Dec 2026 12:00:00 +0000")  # NN_RELEASE_EPOCH
  foreach(component IN LISTS NN_DEB_COMPONENTS)
    set(pkg ${NN_DEB_PACKAGE_${component}})
    set(NN_DEB_PACKAGE ${pkg})
    configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog.Debian.in
                   ${NN_DEB_DOC_DIR}/${pkg}/changelog.Debian @ONLY)
    execute_process(COMMAND gzip -9nf ${NN_DEB_DOC_DIR}/${pkg}/changelog.Debian)
    install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${NN_DEB_DOC_DIR}/${pkg}/changelog.Debian.gz
            DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${pkg} COMPONENT ${component})
  endforeach()
endif()

set(CPACK_PACKAGE_NAME tavimor-nn)
set(CPACK_PACKAGE_VENDOR "The tavimor_nn authors")
set(CPACK_PACKAGE_CONTACT "${NN_DEB_MAINTAINER}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_COMPONENTS_ALL ${NN_DEB_COMPONENTS})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${NN_DEB_RELEASE})
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${NN_DEB_ARCH})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${NN_DEB_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
# Each description's first line is the package's synopsis.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${NN_DEB_PACKAGE_runtime})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/triggers)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
    "noise suppressor and detector post-processor libraries
libaudio_net_ns.so denoises mono 16-bit PCM in 1024-sample blocks around a
recurrent network that the host application runs; libppvpd.so turns the raw
output tensors of an anchor-free object detector into boxes.

Both reach the inference runtime only through the host's nn_lib object.")

set(CPACK_DEBIAN_DEBUG_PACKAGE_NAME ${NN_DEB_PACKAGE_debug})
set(CPACK_DEBIAN_DEBUG_PACKAGE_SECTION debug)
set(CPACK_DEBIAN_DEBUG_PACKAGE_DEPENDS "libtavimor-nn1 (= ${NN_DEB_VERSION})")
set(CPACK_COMPONENT_DEBUG_DESCRIPTION
    "noise suppressor and detector post-processor - debug info
The debug info of libaudio_net_ns.so and libppvpd.so, found by debuggers
through the libraries' build ids.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME ${NN_DEB_PACKAGE_development})
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "libtavimor-nn1 (= ${NN_DEB_VERSION})")
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION
    "noise suppressor and detector post-processor - development files
Headers (include/tavimor_nn), the CMake package tavimor_nn with the targets
tavimor_nn::audio_net_ns and tavimor_nn::ppvpd, and the pkg-config files
audio_net_ns.pc and ppvpd.pc; the host contract and the model contract
(host-contract.md, models.md) and the example host in C
(examples/minimal_host.c) in /usr/share/doc/libtavimor-nn-dev.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME ${NN_DEB_PACKAGE_tools})
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "libtavimor-nn1 (= ${NN_DEB_VERSION})")
# The example networks make `--host onnx:ns_example` work; the contracts the
# help texts refer to are in the -dev package.
set(CPACK_DEBIAN_TOOLS_PACKAGE_RECOMMENDS ${NN_DEB_PACKAGE_models})
set(CPACK_DEBIAN_TOOLS_PACKAGE_SUGGESTS ${NN_DEB_PACKAGE_development})
set(CPACK_COMPONENT_TOOLS_DESCRIPTION
    "noise suppressor and detector post-processor - command-line tools
ns_denoise runs sound files through the noise suppressor, ppvpd_detect and
ppvpd_encode run and feed the detector post-processor, all through the
reference host of the development PC. An ONNX model is named by its path or,
for the example networks of tavimor-nn-models, by its bare name
(--host onnx:ns_example).")

set(CPACK_DEBIAN_EVAL_PACKAGE_NAME ${NN_DEB_PACKAGE_eval})
set(CPACK_DEBIAN_EVAL_PACKAGE_SECTION utils)
set(CPACK_COMPONENT_EVAL_DESCRIPTION
    "noise suppressor and detector post-processor - evaluation helpers
ns_testsignal makes a speech-like test signal and a noisy copy, ns_snr
measures the SNR of processed files against the clean one, and ns_peers
(where built) runs established suppressors on a file for comparison.")

set(CPACK_DEBIAN_MODELS_PACKAGE_NAME ${NN_DEB_PACKAGE_models})
set(CPACK_DEBIAN_MODELS_PACKAGE_SECTION science)
set(CPACK_DEBIAN_MODELS_PACKAGE_ARCHITECTURE all)
set(CPACK_COMPONENT_MODELS_DESCRIPTION
    "noise suppressor and detector post-processor - example networks
The example suppressor (ns_example.onnx) and detector (det_example.onnx)
networks in ONNX form, each with its model card (data, recipe, figures), in
/usr/share/tavimor-nn/models, where the tools find them by bare name.")

if(NN_DEB_ARCH STREQUAL "armhf")
  # The cross sysroot carries no dpkg shlibs information: the dependencies are
  # stated, from the symbol versions the built libraries need (docs/host-contract.md).
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "libc6 (>= 2.29), libgcc-s1 (>= 3.5), libstdc++6 (>= 5)")
  # The tools link OpenCV and protobuf statically; what they load is the C
  # and C++ runtime, zlib, libsndfile, libsamplerate and stb, at the symbol
  # versions they need (GLIBC_2.34, GCC_4.0.0, GLIBCXX_3.4.29);
  # packaging/check_debs.sh holds every library they load against this list.
  set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS
      "libtavimor-nn1 (= ${NN_DEB_VERSION}), libc6 (>= 2.34), libgcc-s1 (>= 4.0), libstdc++6 (>= 11), zlib1g (>= 1:1.2.0), libsndfile1 (>= 1.0.20), libsamplerate0 (>= 0.1.7), libstb0 (>= 0.0~git20180212.15.e6afb9c)")
else()
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_TOOLS_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_EVAL_PACKAGE_SHLIBDEPS ON)
endif()

# After CPack: Multi-Arch fields, and no ldconfig scripts (see the top).
set(CPACK_NN_MULTIARCH_SAME ${NN_DEB_PACKAGE_runtime} ${NN_DEB_PACKAGE_development} ${NN_DEB_PACKAGE_debug})
set(CPACK_NN_MULTIARCH_FOREIGN ${NN_DEB_PACKAGE_models})
set(CPACK_NN_NO_MAINTAINER_SCRIPTS ${NN_DEB_PACKAGE_runtime})
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/packaging/deb_fixup.cmake)

include(CPack)
