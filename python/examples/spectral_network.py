# SPDX-License-Identifier: BSD-3-Clause
"""The `spectral` idea as a numpy network: a noise-floor tracker with a Wiener
gain standing in for the suppressor's network (the reference host's spectral
back end, tools/host/ns_spectral.cpp, in numpy).

It sees only what the library hands over, the squashed features, and answers
with mask logits and a recurrent state, as a network would:
  1. undo the squashing and compression: mag = atanh(feature),
     |X| = expm1(1.35 * mag / gain), P = |X|^2;
  2. track each bin's noise power N over frames that look like noise
     (P < 4 N); in other frames N creeps up slowly;
  3. Wiener gain from the decision-directed a-priori SNR, floored at -20 dB;
  4. the magnitude mask that makes the library's expm1(mask * mag) come out as
     the clean amplitude; the phase is kept.
The per-bin state crosses blocks in the recurrent state tensors (hidden:
log N / 32 and a signature; cell: log of the last clean power and a marker),
so it survives the 16-bit path's Q15 / Q5 round trip and its periodic cell
rescaling.

    PYTHONPATH=python /usr/bin/python3 python/examples/spectral_network.py IN.wav OUT.wav [--float]
"""

import argparse
import sys
import wave

import numpy as np

import tavimor_nn
from tavimor_nn.networks import MAG_DIVISOR, MASK_CAP, PHASE_KEEP_LOGIT, bin_gain

BINS, FRAMES, STATE = 257, 8, 384
LOG_SCALE = 32.0
HIDDEN_LIMIT = 0.99
LOG_PRIOR_LIMIT = 30.0
SIGNATURE = (-0.5, 0.25)        # hidden[257], hidden[258]: the state is ours
SIGNATURE_TOLERANCE = 1.0 / 1024
MARKER = 512.0                  # cell[383]: the prior survived
NOISE_SMOOTHING = 0.95
SPEECH_RATIO = 4.0
NOISE_CREEP = 1.005
NOISE_FLOOR = 1e-7
DECISION_WEIGHT = 0.98
GAIN_FLOOR = 0.1
FEATURE_LIMIT = 1.0 - 1.0 / 32768
INIT_FIRST_FRAME = 3            # frames 3..7 of the first block hold no silent history
INIT_NEIGHBOURS = 4             # median over +-4 bins keeps tones out of N

GAIN = bin_gain().astype(np.float64)


def logit(p):
    return np.log(p / (1.0 - p))


def bin_power(features):
    """|X|^2 of every bin and frame from channel 0 of the features."""
    mag = np.arctanh(np.clip(features.astype(np.float64), 0.0, FEATURE_LIMIT))
    x = np.expm1(mag * MAG_DIVISOR / GAIN[:, None])
    return x * x


def magnitude_mask(x, a):
    """Mask m with expm1(m * gain * log1p(x) / 1.35) = a."""
    with np.errstate(divide="ignore", invalid="ignore"):
        small = MAG_DIVISOR * (a / np.maximum(x, 1e-30)) / GAIN
        large = MAG_DIVISOR * np.log1p(a) / (GAIN * np.log1p(x))
    return np.clip(np.where(x < 1e-6, small, large), 1e-7, MASK_CAP)


def initial_noise(power):
    """First block: mean power of the frames without history, then the median
    over neighbouring bins, so a tone is not taken for noise."""
    mean = power[:, INIT_FIRST_FRAME:].mean(axis=1)
    noise = np.empty(BINS)
    for k in range(BINS):
        near = mean[max(0, k - INIT_NEIGHBOURS):min(BINS, k + INIT_NEIGHBOURS + 1)]
        noise[k] = np.partition(near, len(near) // 2)[len(near) // 2]
    return np.maximum(noise, NOISE_FLOOR)


def spectral(features, hidden, cell):
    """network(features, hidden, cell) -> (mask_logits, hidden, cell)."""
    h, c = hidden.reshape(-1), cell.reshape(-1)
    power = bin_power(features[0])
    ours = (abs(h[BINS] - SIGNATURE[0]) < SIGNATURE_TOLERANCE
            and abs(h[BINS + 1] - SIGNATURE[1]) < SIGNATURE_TOLERANCE)
    if ours:
        noise = np.exp(h[:BINS].astype(np.float64) * LOG_SCALE)
        have_prior = abs(c[-1] - MARKER) < 1.0
        prior = np.exp(c[:BINS].astype(np.float64)) if have_prior else None
    else:
        noise, have_prior, prior = initial_noise(power), False, None

    logits = np.empty((2, BINS, FRAMES), np.float32)
    logits[1] = PHASE_KEEP_LOGIT
    for f in range(FRAMES):
        p = power[:, f]
        ml = np.maximum(p / noise - 1.0, 0.0)
        previous = prior if have_prior else GAIN_FLOOR * GAIN_FLOOR * p
        xi = DECISION_WEIGHT * previous / noise + (1.0 - DECISION_WEIGHT) * ml
        gain = np.maximum(xi / (1.0 + xi), GAIN_FLOOR)
        prior, have_prior = gain * gain * p, True
        noise = np.where(p < SPEECH_RATIO * noise,
                         NOISE_SMOOTHING * noise + (1.0 - NOISE_SMOOTHING) * p, noise * NOISE_CREEP)
        noise = np.maximum(noise, NOISE_FLOOR)
        x = np.sqrt(p)
        logits[0, :, f] = logit(magnitude_mask(x, gain * x))

    new_h = np.zeros(STATE, np.float32)
    new_c = np.zeros(STATE, np.float32)
    new_h[:BINS] = np.clip(np.log(noise) / LOG_SCALE, -HIDDEN_LIMIT, HIDDEN_LIMIT)
    with np.errstate(divide="ignore"):
        new_c[:BINS] = np.clip(np.where(prior > 0, np.log(prior), -LOG_PRIOR_LIMIT),
                               -LOG_PRIOR_LIMIT, LOG_PRIOR_LIMIT)
    new_h[BINS], new_h[BINS + 1] = SIGNATURE
    new_c[-1] = MARKER
    return logits, new_h.reshape(hidden.shape), new_c.reshape(cell.shape)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("input")
    ap.add_argument("output")
    ap.add_argument("--float", action="store_true", help="float tensors (default: 16-bit)")
    ap.add_argument("--strength", type=int, default=100)
    args = ap.parse_args(argv)
    with wave.open(args.input) as w:
        rate = w.getframerate()
        samples = np.frombuffer(w.readframes(w.getnframes()), "<i2").astype(np.int16)
    with tavimor_nn.Suppressor(spectral, path="float" if args.float else "fixed") as s:
        out = s.process_stream(samples, strength=args.strength)
    with wave.open(args.output, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(out.astype("<i2").tobytes())
    return 0


if __name__ == "__main__":
    sys.exit(main())
