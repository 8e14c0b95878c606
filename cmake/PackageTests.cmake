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
# The outside projects build with this tree's compiler flags, so that for
# instance a sanitizer build links its runtime.
set(consumer_init ${PROJECT_BINARY_DIR}/consumer-init.cmake)
file(WRITE ${consumer_init} "")
foreach(var CMAKE_C_FLAGS CMAKE_CXX_FLAGS CMAKE_EXE_LINKER_FLAGS CMAKE_SHARED_LINKER_FLAGS)
  file(APPEND ${consumer_init} "set(${var} [==[${${var}}]==] CACHE STRING \"\")\n")
endforeach()
string(TOUPPER "${CMAKE_BUILD_TYPE}" build_type)
if(build_type)
  foreach(lang C CXX)
    file(APPEND ${consumer_init}
         "set(CMAKE_${lang}_FLAGS_RELEASE [==[${CMAKE_${lang}_FLAGS_${build_type}}]==] CACHE STRING \"\")\n")
  endforeach()
endif()

add_test(NAME install.consumer
         COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${PROJECT_BINARY_DIR}
                 -DWORK=${PROJECT_BINARY_DIR}/consumer-test -DLIBDIR=${CMAKE_INSTALL_LIBDIR}
                 -DTOOLCHAIN=${CMAKE_TOOLCHAIN_FILE} -DINIT=${consumer_init}
                 -P ${PROJECT_SOURCE_DIR}/tests/consumer/run_consumer.cmake)
set_tests_properties(install.consumer PROPERTIES TIMEOUT 300)

# Configured from outside: Release without a build type, and only the
# libraries under add_subdirectory() (native builds; it is the same logic on
# every target).
if(NOT CMAKE_CROSSCOMPILING)
  add_test(NAME install.subproject
           COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
                   -DWORK=${PROJECT_BINARY_DIR}/subproject-test -DINIT=${consumer_init}
                   -P ${PROJECT_SOURCE_DIR}/tests/consumer/run_subproject.cmake)
  set_tests_properties(install.subproject PROPERTIES TIMEOUT 300)
endif()

# Every source carries the SPDX licence line (tools/add_spdx.sh adds it).
# Needs git to list the sources; a tree without it (an unpacked release)
# leaves the check out.
option(NN_CHECK_SPDX "Test that every source file carries the SPDX licence line" ON)
find_package(Git QUIET)
if(NN_CHECK_SPDX AND GIT_FOUND AND EXISTS ${PROJECT_SOURCE_DIR}/.git AND NOT CMAKE_CROSSCOMPILING)
  add_test(NAME licence.spdx COMMAND ${PROJECT_SOURCE_DIR}/tools/add_spdx.sh --check)
endif()
