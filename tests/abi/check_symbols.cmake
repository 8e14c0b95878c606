# SPDX-License-Identifier: BSD-3-Clause
# Compares the defined dynamic symbols of a shared library with a checked-in
# list. Usage: cmake -DNM=<nm> -DLIB=<file.so> -DEXPECTED=<list> -P check_symbols.cmake
execute_process(COMMAND ${NM} -D --defined-only ${LIB}
                OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${LIB}")
endif()
string(REPLACE "\n" ";" lines "${out}")
set(found "")
foreach(line IN LISTS lines)
  # "<address> <type> <name>"; the linker's own section markers are not ours.
  if(line MATCHES "^[0-9a-fA-F]+ ([A-Za-z]) ([^ ]+)$")
    set(name "${CMAKE_MATCH_2}")
    if(NOT name MATCHES "^(_init|_fini|_edata|_end|__bss_start|__bss_start__|__bss_end__|_bss_end__|__end__)$")
      list(APPEND found "${name}")
    endif()
  endif()
endforeach()
list(SORT found)
file(STRINGS ${EXPECTED} expected REGEX "^[^#]")
list(SORT expected)
if(NOT found STREQUAL expected)
  set(extra ${found})
  list(REMOVE_ITEM extra ${expected})
  set(missing ${expected})
  list(REMOVE_ITEM missing ${found})
  message(FATAL_ERROR "exported symbols of ${LIB} differ from ${EXPECTED}\n"
                      "  not expected: ${extra}\n  missing: ${missing}")
endif()
list(LENGTH found n)
message(STATUS "${LIB}: ${n} exported symbols as listed")
