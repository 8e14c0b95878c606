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
