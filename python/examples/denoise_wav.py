# SPDX-License-Identifier: BSD-3-Clause
"""Denoises a WAV through the exact device pipeline with a Python network.

    PYTHONPATH=python /usr/bin/python3 python/examples/denoise_wav.py IN.wav OUT.wav
"""

import sys
import wave

import numpy as np

import tavimor_nn

with wave.open(sys.argv[1]) as w:
    rate, pcm = w.getframerate(), np.frombuffer(w.readframes(w.getnframes()), "<i2")
with tavimor_nn.Suppressor(tavimor_nn.networks.transparent) as ns:
    out = ns.process_stream(pcm.astype(np.int16), strength=100)
with wave.open(sys.argv[2], "wb") as w:
    w.setnchannels(1)
    w.setsampwidth(2)
    w.setframerate(rate)
    w.writeframes(out.astype("<i2").tobytes())
