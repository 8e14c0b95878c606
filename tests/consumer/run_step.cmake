# SPDX-License-Identifier: BSD-3-Clause
# run(<command> <args>...): runs one step of a consumer script and stops the
# script with the command line when the step fails.
function(run)
  execute_process(COMMAND ${ARGV} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    list(JOIN ARGV " " cmd)
    message(FATAL_ERROR "failed (${rc}): ${cmd}")
  endif()
endfunction()
