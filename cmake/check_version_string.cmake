# SPDX-License-Identifier: BSD-3-Clause
# Checks that a built file carries EXPECTED as a string, as `strings` shows it.
# Usage: cmake -DFILE=<lib.so> -DEXPECTED=<text> -P check_version_string.cmake
cmake_minimum_required(VERSION 3.25)
file(STRINGS ${FILE} found REGEX "tavimor_nn")
if(NOT EXPECTED IN_LIST found)
  message(FATAL_ERROR "${FILE} does not carry \"${EXPECTED}\" (strings with tavimor_nn: ${found})")
endif()
message(STATUS "${FILE}: ${EXPECTED}")
