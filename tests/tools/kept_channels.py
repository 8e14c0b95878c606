#!/usr/bin/python3
# SPDX-License-Identifier: BSD-3-Clause
"""Kept channels on the cross build: writes a stereo test file and checks the outcome.

    kept_channels.py make IN.wav            two different noisy tones, 16-bit, 16 kHz
    kept_channels.py compare KEPT.wav ONE.wav TWO.wav
                                            channel c of KEPT equals ONE / TWO, sample for sample

Standard library only (wave), so that it runs wherever the build does.
"""

import math
import random
import sys
import wave

RATE, SECONDS = 16000, 1


def make(path):
    rng = random.Random(7)
    frames = bytearray()
    for i in range(RATE * SECONDS):
        for hz, noise in ((440.0, 800), (1250.0, 2500)):
            v = 6000 * math.sin(2 * math.pi * hz * i / RATE) + rng.gauss(0, noise)
            frames += int(max(-32768, min(32767, round(v)))).to_bytes(2, "little", signed=True)
    with wave.open(path, "wb") as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(bytes(frames))


def samples(path):
    with wave.open(path, "rb") as w:
        data, channels = w.readframes(w.getnframes()), w.getnchannels()
    values = [int.from_bytes(data[i:i + 2], "little", signed=True) for i in range(0, len(data), 2)]
    return values, channels


def compare(kept, *ones):
    values, channels = samples(kept)
    if channels != len(ones):
        sys.exit(f"{kept}: {channels} channels, expected {len(ones)}")
    for c, one in enumerate(ones):
        alone, _ = samples(one)
        if values[c::channels] != alone:
            sys.exit(f"{kept}: channel {c + 1} differs from {one}")
    print(f"{kept}: each of {channels} channels equals its own run")


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "make":
        make(sys.argv[2])
    elif len(sys.argv) >= 4 and sys.argv[1] == "compare":
        compare(sys.argv[2], *sys.argv[3:])
    else:
        sys.exit(__doc__)
