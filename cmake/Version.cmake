# SPDX-License-Identifier: BSD-3-Clause
# The project version reaches C and C++ code through a generated header,
# tavimor_nn_version.h (installed beside the public headers). Targets that
# need it link nn_version.
set(NN_GENERATED_INCLUDE_DIR ${PROJECT_BINARY_DIR}/generated/include)
configure_file(${CMAKE_CURRENT_LIST_DIR}/tavimor_nn_version.h.in
               ${NN_GENERATED_INCLUDE_DIR}/tavimor_nn_version.h @ONLY)

add_library(nn_version INTERFACE)
target_include_directories(nn_version INTERFACE $<BUILD_INTERFACE:${NN_GENERATED_INCLUDE_DIR}>)

# The release date (2026-12-23 12:00 UTC) as seconds since 1970, for what
# carries a date: the manual pages and the Debian changelogs.
set(NN_RELEASE_EPOCH 1798027200)
