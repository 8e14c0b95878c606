/* SPDX-License-Identifier: BSD-3-Clause */
/* Error line shared by both libraries (internal, not installed).
 *
 * Every failure prints "[ERR][<function>]<number>:" without a line end,
 * directly followed by the message with a line end, on standard output. */
#ifndef NN_ERR_LINE_H
#define NN_ERR_LINE_H

#include <cstdio>

#define NN_ERR_LINE(number, message) \
  (std::printf("[ERR][%s]%d:", __func__, (number)), std::puts(message))

#endif /* NN_ERR_LINE_H */
