# SPDX-License-Identifier: BSD-3-Clause
# cmake -DDIR=... -P expect_empty_dir.cmake: fails when DIR holds anything
# (a failed run must leave no output, not even a temporary file).
file(GLOB left "${DIR}/*")
if(left)
  message(FATAL_ERROR "left behind in ${DIR}: ${left}")
endif()
