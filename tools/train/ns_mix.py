# SPDX-License-Identifier: BSD-3-Clause
"""Utterances, noises and augmentation built from clips of real recordings.

Used by the evaluation set (no augmentation) and by the training streams.
Everything draws from the generator it is given, so a seed fixes the output.
"""
import numpy as np
from scipy.signal import butter, sosfilt, resample_poly

SR = 16000
WORD_GAP_S = (0.06, 0.35)    # between clips of one phrase
PHRASE_GAP_S = (0.35, 1.2)   # between phrases
PHRASE_CLIPS = (1, 6)


def utterance(rng, clips, n):
    """One speaker's clips [(source, samples)] laid end to end with natural
    gaps (short inside a phrase, longer between phrases) over n samples.
    Returns (samples, sources used)."""
    y = np.zeros(n, dtype=np.float32)
    used = []
    pos = int(rng.integers(0, int(0.4 * SR)))
    left = 0
    while pos < n:
        src, s = clips[int(rng.integers(len(clips)))]
        s = s * np.float32(10 ** rng.uniform(-0.25, 0))
        take = min(s.size, n - pos)
        y[pos:pos + take] = s[:take]
        used.append(src)
        if left <= 0:
            left = int(rng.integers(*PHRASE_CLIPS))
        left -= 1
        gap = PHRASE_GAP_S if left == 0 else WORD_GAP_S
        pos += take + int(rng.uniform(*gap) * SR)
    return y, used


def babble(rng, n, talkers):
    """Sum of several talkers, each its own clips [(source, samples)] back to back, equal level."""
    y = np.zeros(n)
    for clips in talkers:
        t, _ = utterance(rng, clips, n)
        y += t / (np.std(t) + 1e-9)
    return y / (np.sqrt(np.mean(y ** 2)) + 1e-12)


def effects(rng, n, pool, bed_share=0.5):
    """Recorded effects [(source, samples)] at random times and levels, now and
    then over a looped ambience bed. Returns (noise at unit RMS, sources)."""
    y = np.zeros(n)
    used = []
    if rng.uniform() < bed_share:
        src, s = pool[int(rng.integers(len(pool)))]
        reps = -(-n // s.size)
        y += 0.3 * np.tile(s, reps)[:n] / (np.std(s) + 1e-9)
        used.append(src)
    pos = int(rng.integers(0, SR // 2))
    while pos < n:
        src, s = pool[int(rng.integers(len(pool)))]
        take = min(s.size, n - pos)
        y[pos:pos + take] += s[:take] / (np.std(s) + 1e-9) * 10 ** rng.uniform(-0.5, 0.3)
        used.append(src)
        pos += take + int(rng.uniform(0.0, 1.0) * SR)
    return y / (np.sqrt(np.mean(y ** 2)) + 1e-12), used


def tonal(rng, n):
    """Music-like noise: notes of harmonic tones with attack/decay envelopes, a few voices."""
    y = np.zeros(n)
    t_note = np.arange(n) / SR
    for _ in range(int(rng.integers(1, 4))):
        pos = 0
        while pos < n:
            dur = int(rng.uniform(0.12, 0.9) * SR)
            f0 = 110 * 2 ** (rng.integers(0, 36) / 12)
            take = min(dur, n - pos)
            t = t_note[:take]
            env = np.minimum(t / 0.01, 1) * np.exp(-t * rng.uniform(1, 8))
            note = np.zeros(take)
            for h in range(1, int(rng.integers(2, 9))):
                if h * f0 > 7500:
                    break
                note += rng.uniform(0.2, 1) / h * np.sin(2 * np.pi * h * f0 * t + rng.uniform(0, 6.3))
            y[pos:pos + take] += note * env
            pos += take
    return y / (np.sqrt(np.mean(y ** 2)) + 1e-12)


# --- augmentation of the speech of a training stream ---------------------------------

def speed(rng, x, span=0.1):
    """Speed and pitch together by resampling (factor 1 +- span); the result is
    up to 1 + span times shorter than x."""
    up, down = 100, int(round(100 * rng.uniform(1 - span, 1 + span)))
    return resample_poly(x, up, down).astype(np.float32) if down != up else x


def eq(rng, x):
    """Random spectral tilt (+-6 dB per decade around 1 kHz) and band limits."""
    spec = np.fft.rfft(x)
    f = np.maximum(np.fft.rfftfreq(x.size, 1 / SR), 20.0)
    tilt = rng.uniform(-6, 6)
    g = 10 ** (tilt * np.log10(f / 1000) / 20)
    if rng.uniform() < 0.35:  # band limits of a poor microphone or codec
        lo, hi = rng.uniform(80, 350), rng.uniform(3400, 7800)
        g = g / np.sqrt(1 + (lo / f) ** 4) / np.sqrt(1 + (f / hi) ** 8)
    return np.fft.irfft(spec * g, x.size).astype(np.float32)


def room(rng, x):
    """A short synthetic room: direct path plus exponentially decaying noise (RT60 0.1-0.45 s)."""
    rt60 = rng.uniform(0.1, 0.45)
    m = int(rt60 * SR)
    t = np.arange(m) / SR
    ir = rng.standard_normal(m) * np.exp(-6.9 * t / rt60)
    ir = sosfilt(butter(1, rng.uniform(2500, 7000), fs=SR, output="sos"), ir)
    ir[:int(0.002 * SR)] = 0
    ir *= 10 ** (-rng.uniform(6, 18) / 20) / (np.sqrt(np.sum(ir ** 2)) + 1e-12)
    ir[0] = 1.0
    y = np.fft.irfft(np.fft.rfft(x, x.size + m) * np.fft.rfft(ir, x.size + m), x.size + m)[:x.size]
    return y.astype(np.float32)


def finish(rng, x):
    """EQ and room on a whole laid-out utterance."""
    if rng.uniform() < 0.8:
        x = eq(rng, x)
    if rng.uniform() < 0.3:
        x = room(rng, x)
    return x
