# SPDX-License-Identifier: BSD-3-Clause
# Debian packages with CPack, one per install component:
#   libtavimor-nn1     runtime       the two shared libraries
#   libtavimor-nn-dev  development   headers, CMake package, pkg-config files
#   tavimor-nn-tools   tools         the command-line tools (on armhf with OpenCV
#                                    linked in statically: the NEON build)
#   libtavimor-nn1-dbg debug         the libraries' debug info (NN_DEB_PACKAGING)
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

# Every package carries the licence and a Debian changelog in its doc folder.
if(NN_DEB_PACKAGING)
  set(NN_DEB_DOC_DIR ${PROJECT_BINARY_DIR}/packaging)
  file(MAKE_DIRECTORY ${NN_DEB_DOC_DIR})
  set(NN_DEB_CHANGELOG_DATE "Wed, 23 Dec 2026 12:00:00 +0000")  # date of the 1.0.0 release
  foreach(component IN LISTS NN_DEB_COMPONENTS)
    if(component STREQUAL "runtime")
      set(pkg libtavimor-nn1)
    elseif(component STREQUAL "development")
      set(pkg libtavimor-nn-dev)
    elseif(component STREQUAL "debug")
      set(pkg libtavimor-nn1-dbg)
    else()
      set(pkg tavimor-nn-tools)
    endif()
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

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libtavimor-nn1)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/triggers)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
    "noise suppressor and detector post-processor libraries
libaudio_net_ns.so denoises mono 16-bit PCM in 1024-sample blocks around a
recurrent network that the host application runs; libppvpd.so turns the raw
output tensors of an anchor-free object detector into boxes.

Both reach the inference runtime only through the host's nn_lib object.")

set(CPACK_DEBIAN_DEBUG_PACKAGE_NAME libtavimor-nn1-dbg)
set(CPACK_DEBIAN_DEBUG_PACKAGE_SECTION debug)
set(CPACK_DEBIAN_DEBUG_PACKAGE_DEPENDS "libtavimor-nn1 (= ${NN_DEB_VERSION})")
set(CPACK_COMPONENT_DEBUG_DESCRIPTION
    "noise suppressor and detector post-processor - debug info
The debug info of libaudio_net_ns.so and libppvpd.so, found by debuggers
through the libraries' build ids.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libtavimor-nn-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "libtavimor-nn1 (= ${NN_DEB_VERSION})")
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION
    "noise suppressor and detector post-processor - development files
Headers (include/tavimor_nn), the CMake package tavimor_nn with the targets
tavimor_nn::audio_net_ns and tavimor_nn::ppvpd, and the pkg-config files
audio_net_ns.pc and ppvpd.pc.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME tavimor-nn-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "libtavimor-nn1 (= ${NN_DEB_VERSION})")
set(CPACK_COMPONENT_TOOLS_DESCRIPTION
    "noise suppressor and detector post-processor - command-line tools
ns_denoise runs WAV files through the noise suppressor, ppvpd_detect and
ppvpd_encode run and feed the detector post-processor, all through the
reference host of the development PC.")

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
endif()

include(CPack)
