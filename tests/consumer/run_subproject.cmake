# SPDX-License-Identifier: BSD-3-Clause
# Two ways of configuring the sources from outside:
#   1. as the top-level project without a build type: it becomes Release;
#   2. through add_subdirectory() in another project (tests/consumer/subproject):
#      only the libraries are built, and the example host links them by the
#      package's target names and runs.
# Usage: cmake -DSOURCE_DIR=<sources> -DWORK=<scratch> [-DINIT=<cache file>] -P run_subproject.cmake
cmake_minimum_required(VERSION 3.25)

include(${CMAKE_CURRENT_LIST_DIR}/run_step.cmake)

file(REMOVE_RECURSE ${WORK})
set(init "")
if(INIT)
  set(init -C ${INIT})
endif()

run(${CMAKE_COMMAND} ${init} -S ${SOURCE_DIR} -B ${WORK}/top -DNN_BUILD_TESTS=OFF -DNN_BUILD_BENCH=OFF
    -DNN_BUILD_TOOLS=OFF -DNN_BUILD_EXAMPLES=OFF)
file(STRINGS ${WORK}/top/CMakeCache.txt build_type REGEX "^CMAKE_BUILD_TYPE:")
if(NOT build_type MATCHES "=Release$")
  message(FATAL_ERROR "a configure without a build type gave ${build_type}")
endif()

run(${CMAKE_COMMAND} ${init} -S ${SOURCE_DIR}/tests/consumer/subproject -B ${WORK}/sub
    -DCMAKE_BUILD_TYPE=Release)
run(${CMAKE_COMMAND} --build ${WORK}/sub)
run(${CMAKE_CTEST_COMMAND} --test-dir ${WORK}/sub --output-on-failure)
