# SPDX-License-Identifier: BSD-3-Clause
# The qemu plugin's count, checked against callgrind's on the same native
# harness run (qemu-x86_64 runs it here): both count the instructions between
# the markers of each region, so they agree up to the marker calls' own few
# instructions and the repeated string instructions of memset and memcpy,
# which qemu counts once per repetition and callgrind does not always: a
# thousandth of the count. Without valgrind only the region bookkeeping is
# checked.
#   cmake -DQEMU=... -DPLUGIN=... -DHARNESS=... [-DVALGRIND=...] -DOUT=... -P check_plugin.cmake
set(case frame_typical)
set(regions 2)
# A marker call and return on each side of a region.
set(slack_per_region 8)

execute_process(COMMAND ${QEMU} -plugin ${PLUGIN},out=${OUT} ${HARNESS} ${case} 1 ${regions}
                RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "qemu with the plugin failed: ${rc}")
endif()
file(STRINGS ${OUT} lines)
foreach(line IN LISTS lines)
  if(line MATCHES "^([a-z_]+) ([0-9]+)$")
    set(plugin_${CMAKE_MATCH_1} ${CMAKE_MATCH_2})
  endif()
endforeach()
if(NOT plugin_regions EQUAL regions)
  message(FATAL_ERROR "plugin saw ${plugin_regions} regions, expected ${regions}")
endif()
if(NOT plugin_region_insns GREATER 0 OR NOT plugin_total_insns GREATER plugin_region_insns)
  message(FATAL_ERROR "implausible counts: region ${plugin_region_insns}, total ${plugin_total_insns}")
endif()

if(NOT VALGRIND)
  message(STATUS "plugin: ${plugin_region_insns} instructions in ${regions} regions (no valgrind)")
  return()
endif()
execute_process(COMMAND ${VALGRIND} -q --tool=callgrind --callgrind-out-file=${OUT}.callgrind
                        --collect-atstart=no --toggle-collect=nn_icount_region
                        ${HARNESS} ${case} 1 ${regions}
                RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "callgrind failed: ${rc}")
endif()
file(STRINGS ${OUT}.callgrind summary REGEX "^summary: ")
string(REGEX REPLACE "^summary: ([0-9]+).*" "\\1" callgrind_insns "${summary}")
math(EXPR difference "${callgrind_insns} - ${plugin_region_insns}")
math(EXPR slack "${slack_per_region} * ${regions} + ${callgrind_insns} / 1000")
if(difference LESS -${slack} OR difference GREATER slack)
  message(FATAL_ERROR "plugin ${plugin_region_insns} vs callgrind ${callgrind_insns} instructions")
endif()
message(STATUS "plugin ${plugin_region_insns}, callgrind ${callgrind_insns} instructions")
