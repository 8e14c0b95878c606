# SPDX-License-Identifier: BSD-3-Clause
# Tests of what is installed: the version string inside each library.
foreach(lib audio_net_ns ppvpd)
  add_test(NAME version.${lib}
           COMMAND ${CMAKE_COMMAND} -DFILE=$<TARGET_FILE:${lib}>
                   "-DEXPECTED=lib${lib}.so tavimor_nn ${PROJECT_VERSION}"
                   -P ${PROJECT_SOURCE_DIR}/cmake/check_version_string.cmake)
endforeach()

# Every command-line tool answers --version with the release.
if(TARGET ns_denoise)
  get_property(tool_targets DIRECTORY ${PROJECT_SOURCE_DIR}/tools PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t IN LISTS tool_targets)
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "EXECUTABLE")
      add_test(NAME version.tool.${t} COMMAND ${t} --version)
      set_tests_properties(version.tool.${t} PROPERTIES
        PASS_REGULAR_EXPRESSION "^${t} \\(tavimor_nn\\) ${PROJECT_VERSION}\n$")
    endif()
  endforeach()
endif()

# A separate project configured against the installed tree finds the
# libraries through find_package and through pkg-config, builds the example
# host both ways and runs it (natively, or under the emulator).
add_test(NAME install.consumer
         COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${PROJECT_BINARY_DIR}
                 -DWORK=${PROJECT_BINARY_DIR}/consumer-test -DLIBDIR=${CMAKE_INSTALL_LIBDIR}
                 -DTOOLCHAIN=${CMAKE_TOOLCHAIN_FILE}
                 -P ${PROJECT_SOURCE_DIR}/tests/consumer/run_consumer.cmake)
set_tests_properties(install.consumer PROPERTIES TIMEOUT 300)
