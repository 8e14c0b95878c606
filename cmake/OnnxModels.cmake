# SPDX-License-Identifier: BSD-3-Clause
# ONNX models for the ONNX host's tests and benchmarks, written at build time
# by tests/onnx/make_models.py (Debian's python3-onnx and python3-numpy; no
# model file is kept in the repository).
#
#   nn_onnx_models(TARGET DIR [REALISTIC] [SCRIPT script.py] OUTPUTS file...)
#
# adds the custom target TARGET that writes the listed files into DIR (with
# SCRIPT, another writer in tests/onnx/ called the same way). Sets
# NN_ONNX_MODELS_OK in the caller's scope: false where the interpreter lacks
# the modules (the target is then not added).
set(NN_PYTHON3 /usr/bin/python3 CACHE FILEPATH "Python with the onnx and numpy modules, for the ONNX test models")

function(nn_onnx_models target dir)
  cmake_parse_arguments(M "REALISTIC" "SCRIPT" "OUTPUTS" ${ARGN})
  execute_process(COMMAND ${NN_PYTHON3} -c "import onnx, numpy" RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
  if(NOT rc EQUAL 0)
    message(STATUS "${target}: not built (${NN_PYTHON3} lacks the onnx or numpy module)")
    set(NN_ONNX_MODELS_OK FALSE PARENT_SCOPE)
    return()
  endif()
  if(NOT M_SCRIPT)
    set(M_SCRIPT make_models.py)
  endif()
  set(script ${PROJECT_SOURCE_DIR}/tests/onnx/${M_SCRIPT})
  set(files)
  foreach(f ${M_OUTPUTS})
    list(APPEND files ${dir}/${f})
  endforeach()
  set(flag)
  if(M_REALISTIC)
    set(flag --realistic)
  endif()
  add_custom_command(OUTPUT ${files}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    COMMAND ${NN_PYTHON3} ${script} ${dir} ${flag}
    DEPENDS ${script}
    COMMENT "Writing the ONNX models of ${target}"
    VERBATIM)
  add_custom_target(${target} DEPENDS ${files})
  set(NN_ONNX_MODELS_OK TRUE PARENT_SCOPE)
endfunction()
