# SPDX-License-Identifier: BSD-3-Clause
# The qemu plugin's count, checked against callgrind's on the same native
# harness run (qemu-x86_64 runs it here): both count the instructions between
# the markers of each region.
#
# What may legitimately differ between the two: the C and maths libraries
# pick their string and maths variants (memset, memcpy, expf, tanhf, ...)
# from the CPU features each emulator reports, and those differ by emulator
# version and host CPU (0.25 % of the total apart on one machine, equal on
# another). So the instructions in the harness's own code -- the libraries'
# static twins, which is what the figures measure -- must agree within 0.1 %
# (see below), and the totals may differ only by what the
# shared libraries' part can change: at most half of that part.
# Without valgrind only the region bookkeeping is checked.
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
if(NOT plugin_region_main_insns GREATER 0 OR NOT plugin_region_insns GREATER plugin_region_main_insns OR
   NOT plugin_total_insns GREATER plugin_region_insns)
  message(FATAL_ERROR "implausible counts: region ${plugin_region_insns} (own code ${plugin_region_main_insns}), "
                      "total ${plugin_total_insns}")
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
# Self cost per object from callgrind's file: "ob=(N) NAME" names an object
# (later "ob=(N)" alone), cost lines "POSITION COST" follow a function, and the
# line after "calls=" is the callee's inclusive cost, not the caller's own.
get_filename_component(harness_path "${HARNESS}" REALPATH)
file(STRINGS ${OUT}.callgrind profile)
set(callgrind_main 0)
set(callgrind_insns 0)
set(after_calls OFF)
foreach(line IN LISTS profile)
  if(line MATCHES "^(c?ob)=\\(([0-9]+)\\)( (.*))?$")
    if(CMAKE_MATCH_3)
      get_filename_component(object_${CMAKE_MATCH_2} "${CMAKE_MATCH_4}" REALPATH)
    endif()
    if(CMAKE_MATCH_1 STREQUAL "ob")
      set(current "${object_${CMAKE_MATCH_2}}")
    endif()
  elseif(line MATCHES "^calls=")
    set(after_calls ON)
  elseif(line MATCHES "^([-+]?[0-9]+|\\*) ([0-9]+)$")
    if(after_calls)
      set(after_calls OFF)
    else()
      math(EXPR callgrind_insns "${callgrind_insns} + ${CMAKE_MATCH_2}")
      if(current STREQUAL harness_path)
        math(EXPR callgrind_main "${callgrind_main} + ${CMAKE_MATCH_2}")
      endif()
    endif()
  endif()
endforeach()
file(STRINGS ${OUT}.callgrind summary REGEX "^summary: ")
string(REGEX REPLACE "^summary: ([0-9]+).*" "\\1" callgrind_summary "${summary}")
if(NOT callgrind_insns EQUAL callgrind_summary OR NOT callgrind_main GREATER 0)
  message(FATAL_ERROR "callgrind's file read wrongly: ${callgrind_insns} (${callgrind_main} in ${HARNESS}), "
                      "summary ${callgrind_summary}")
endif()

math(EXPR slack "${slack_per_region} * ${regions}")
# The plugin attributes a whole translated block by its first address and
# takes the program's code as the range qemu reports for it; callgrind
# attributes each instruction by the object it belongs to. Blocks at the edge
# of that range (PLT stubs, the code the linker places around the text) can
# move a few hundred instructions between the two parts: 0.05 % of the own
# code was seen once the harness also linked the ONNX host. Own code is held
# within 0.1 % (plus the marker calls), far below any change in the code.
math(EXPR main_slack "${slack} + ${callgrind_main} / 1000")
math(EXPR main_difference "${callgrind_main} - ${plugin_region_main_insns}")
if(main_difference LESS -${main_slack} OR main_difference GREATER main_slack)
  message(FATAL_ERROR "in the harness's own code: plugin ${plugin_region_main_insns} vs callgrind "
                      "${callgrind_main} instructions")
endif()

math(EXPR plugin_shared "${plugin_region_insns} - ${plugin_region_main_insns}")
math(EXPR callgrind_shared "${callgrind_insns} - ${callgrind_main}")
set(shared_part ${plugin_shared})
if(callgrind_shared GREATER shared_part)
  set(shared_part ${callgrind_shared})
endif()
math(EXPR total_slack "${slack} + ${shared_part} / 2")
math(EXPR difference "${callgrind_insns} - ${plugin_region_insns}")
if(difference LESS -${total_slack} OR difference GREATER total_slack)
  message(FATAL_ERROR "plugin ${plugin_region_insns} vs callgrind ${callgrind_insns} instructions, "
                      "more apart than the shared libraries' part (${plugin_shared} / ${callgrind_shared}) explains")
endif()
message(STATUS "plugin ${plugin_region_insns} (own code ${plugin_region_main_insns}), "
               "callgrind ${callgrind_insns} (own code ${callgrind_main}) instructions")
