# SPDX-License-Identifier: BSD-3-Clause
# Install rules: the two libraries (component "runtime"), their headers, the
# CMake package and one pkg-config file per library (component "development").
#
#   find_package(tavimor_nn 1.0 REQUIRED)
#   target_link_libraries(host PRIVATE tavimor_nn::audio_net_ns tavimor_nn::ppvpd)
#
#   cc host.c $(pkg-config --cflags --libs audio_net_ns ppvpd)
#
# Headers go to include/tavimor_nn/, and both ways put that folder on the
# include path, so `#include "nn_lib.h"` works as in this tree.
include(CMakePackageConfigHelpers)

set(NN_INSTALL_HEADER_DIR ${CMAKE_INSTALL_INCLUDEDIR}/tavimor_nn)
set(NN_INSTALL_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/tavimor_nn)
set(NN_INSTALL_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

install(TARGETS audio_net_ns ppvpd EXPORT tavimor_nnTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime)

# The command-line tools, whatever the tools folder defines: the ones a user
# runs (component "tools") and the helpers of the demo and the evaluation
# (component "eval").
set(NN_EVAL_TOOL_NAMES ns_testsignal ns_snr ns_peers)
set(NN_INSTALLED_TOOLS "")
set(NN_INSTALLED_EVAL_TOOLS "")
if(TARGET ns_denoise)
  get_property(tool_targets DIRECTORY ${PROJECT_SOURCE_DIR}/tools PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t IN LISTS tool_targets)
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "EXECUTABLE")
      if(t IN_LIST NN_EVAL_TOOL_NAMES)
        set(component eval)
        list(APPEND NN_INSTALLED_EVAL_TOOLS ${t})
      else()
        set(component tools)
        list(APPEND NN_INSTALLED_TOOLS ${t})
      endif()
      install(TARGETS ${t} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT ${component})
      set_property(TARGET ${t} PROPERTY NN_INSTALL_COMPONENT ${component})
    endif()
  endforeach()
endif()
include(${CMAKE_CURRENT_LIST_DIR}/ManPages.cmake)

# The example networks with their cards (component "models").
install(FILES models/ns_example.onnx models/ns_example.md models/det_example.onnx models/det_example.md
        DESTINATION ${NN_INSTALL_MODELS_DIR} COMPONENT models)

# A plain install keeps the licence and the changelog in the project's doc
# folder; a Debian package build (NN_DEB_PACKAGING, presets deb-*) puts them
# in each package's doc folder instead (cmake/Packaging.cmake).
option(NN_DEB_PACKAGING "Install for the Debian packages: stripped binaries, split debug info" OFF)
# The integrator's documentation and the example host go with the development
# files either way.
if(NOT NN_DEB_PACKAGING)
  install(FILES LICENSE CHANGELOG.md DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT development)
  set(NN_INSTALL_DEV_DOC_DIR ${CMAKE_INSTALL_DOCDIR})
else()
  set(NN_INSTALL_DEV_DOC_DIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/libtavimor-nn-dev)
endif()
file(GLOB nn_docs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/*.md)
install(FILES ${nn_docs} DESTINATION ${NN_INSTALL_DEV_DOC_DIR} COMPONENT development)
install(FILES examples/minimal_host.c DESTINATION ${NN_INSTALL_DEV_DOC_DIR}/examples COMPONENT development)

# Packages ship stripped binaries. The libraries' debug info then goes to
# component "debug", one file per library under lib/debug/.build-id/ where
# debuggers look it up by the build id; the stripped library links to it.
if(NN_DEB_PACKAGING)
  foreach(lib audio_net_ns ppvpd)
    set(debug_file ${PROJECT_BINARY_DIR}/split-debug/$<TARGET_FILE_NAME:${lib}>.debug)
    install(CODE "
      file(MAKE_DIRECTORY \"${PROJECT_BINARY_DIR}/split-debug\")
      execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --only-keep-debug \"$<TARGET_FILE:${lib}>\" \"${debug_file}\"
                      COMMAND_ERROR_IS_FATAL ANY)
      execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --strip-unneeded --add-gnu-debuglink=${debug_file}
                              \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/$<TARGET_FILE_NAME:${lib}>\"
                      COMMAND_ERROR_IS_FATAL ANY)" COMPONENT runtime)
    install(CODE "
      execute_process(COMMAND \"${CMAKE_READELF}\" -n \"$<TARGET_FILE:${lib}>\" OUTPUT_VARIABLE notes
                      COMMAND_ERROR_IS_FATAL ANY)
      if(NOT notes MATCHES \"Build ID: ([0-9a-f][0-9a-f])([0-9a-f]+)\")
        message(FATAL_ERROR \"$<TARGET_FILE_NAME:${lib}> has no build id\")
      endif()
      set(dir \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/lib/debug/.build-id/\${CMAKE_MATCH_1}\")
      file(MAKE_DIRECTORY \"\${dir}\")
      execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --only-keep-debug \"$<TARGET_FILE:${lib}>\"
                              \"\${dir}/\${CMAKE_MATCH_2}.debug\" COMMAND_ERROR_IS_FATAL ANY)
      file(CHMOD \"\${dir}/\${CMAKE_MATCH_2}.debug\" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)"
      COMPONENT debug)
  endforeach()
  foreach(t IN LISTS NN_INSTALLED_TOOLS NN_INSTALLED_EVAL_TOOLS)
    get_target_property(component ${t} NN_INSTALL_COMPONENT)
    install(CODE "
      execute_process(COMMAND \"${CMAKE_STRIP}\"
                              \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/$<TARGET_FILE_NAME:${t}>\"
                      COMMAND_ERROR_IS_FATAL ANY)" COMPONENT ${component})
  endforeach()
endif()
install(FILES include/nn_lib.h include/audio_net_ns.h include/DB_PPVPD.h
              ppvpd/tavimor_ppvpd_lib.h ${NN_GENERATED_INCLUDE_DIR}/tavimor_nn_version.h
        DESTINATION ${NN_INSTALL_HEADER_DIR} COMPONENT development)

install(EXPORT tavimor_nnTargets NAMESPACE tavimor_nn:: DESTINATION ${NN_INSTALL_CMAKE_DIR}
        COMPONENT development)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/tavimor_nnConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/tavimor_nnConfig.cmake
                              INSTALL_DESTINATION ${NN_INSTALL_CMAKE_DIR})
# Same major version; the file also refuses a package of another pointer size
# (an amd64 tree found by an armhf build, or the other way round).
write_basic_package_version_file(${PROJECT_BINARY_DIR}/tavimor_nnConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/tavimor_nnConfig.cmake
              ${PROJECT_BINARY_DIR}/tavimor_nnConfigVersion.cmake
        DESTINATION ${NN_INSTALL_CMAKE_DIR} COMPONENT development)

# The .pc files name the prefix the tree is installed to, which
# `cmake --install --prefix` (and CPack) choose only at install time: they are
# written then, from templates filled here with everything else.
foreach(lib audio_net_ns ppvpd)
  set(NN_PC_LIBRARY ${lib})
  set(pc_prefix "@pc_prefix@")  # left for the install-time pass
  if(lib STREQUAL "audio_net_ns")
    set(NN_PC_DESCRIPTION "Noise suppressor for 16-bit PCM around a host-run recurrent network")
  else()
    set(NN_PC_DESCRIPTION "Post-processor of an anchor-free object detector run by the host")
  endif()
  configure_file(${CMAKE_CURRENT_LIST_DIR}/library.pc.in ${PROJECT_BINARY_DIR}/pkgconfig/${lib}.pc.in @ONLY)
  install(CODE "
    set(pc_prefix \"\${CMAKE_INSTALL_PREFIX}\")
    configure_file(\"${PROJECT_BINARY_DIR}/pkgconfig/${lib}.pc.in\"
                   \"${PROJECT_BINARY_DIR}/pkgconfig/install/${lib}.pc\" @ONLY)
    file(INSTALL \"${PROJECT_BINARY_DIR}/pkgconfig/install/${lib}.pc\"
         DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${NN_INSTALL_PKGCONFIG_DIR}\")"
    COMPONENT development)
endforeach()
