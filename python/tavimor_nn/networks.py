# SPDX-License-Identifier: BSD-3-Clause
"""Ready-made suppressor networks.

transparent: the reference host's `transparent` back end in numpy. Masks that
give the input back wherever the mask range allows, the state handed back
unchanged. The library resynthesises the amplitude expm1(mask * mag) from
mag = gain[k] * log1p(|X|) / 1.35, so a magnitude mask of 1.35 / gain[k]
restores |X|; that needs a mask below 1, which holds where the gain is 1.4
(bins 12..137). Elsewhere the mask is capped just below 1. The phase mask is 1.
"""

import math

import numpy as np

BINS = 257
FRAMES = 8
MAG_DIVISOR = 1.35
MASK_CAP = 1.0 - 1.0 / 65536.0
PHASE_KEEP_LOGIT = 40.0  # its logistic rounds to exactly 1 in single precision

# The library's per-bin gain on the compressed magnitude: (last bin, gain).
_BIN_GAIN_BANDS = ((2, 1.0), (5, 1.0701754), (8, 1.1824561), (11, 1.2877192), (137, 1.4),
                   (165, 1.3228071), (199, 1.2385964), (240, 1.1614035), (256, 1.077193))


def bin_gain():
    """float32[257]: the gain of every bin, as the library stores it."""
    gain = np.empty(BINS, np.float32)
    first = 0
    for last, g in _BIN_GAIN_BANDS:
        gain[first:last + 1] = g
        first = last + 1
    return gain


def _logit(p):
    # math.log: the C library's log, as the reference host computes it.
    return math.log(p / (1.0 - p))


def _transparent_logits():
    logits = np.empty((2, BINS, FRAMES), np.float32)
    for k, g in enumerate(bin_gain()):
        logits[0, k, :] = np.float32(_logit(min(MAG_DIVISOR / float(g), MASK_CAP)))
    logits[1] = PHASE_KEEP_LOGIT
    return logits


_TRANSPARENT = _transparent_logits()


def transparent(features, hidden, cell):
    """Answers as the reference host's transparent back end does."""
    return _TRANSPARENT.copy(), hidden, cell
