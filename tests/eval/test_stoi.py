# SPDX-License-Identifier: BSD-3-Clause
"""STOI (tools/eval/stoi.py) on the properties its definition implies, with a
speech-like test signal: voiced syllables (a gliding harmonic source through
moving resonances, 4 Hz syllable rate) separated by pauses."""
import os
import sys

import numpy as np
import pytest
from scipy.signal import lfilter

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tools", "eval"))
import stoi as stoi_mod  # noqa: E402
from stoi import stoi  # noqa: E402

RATE = 16000


def speech_like(seconds=4.0, seed=1):
    rng = np.random.default_rng(seed)
    n = int(seconds * RATE)
    t = np.arange(n) / RATE
    f0 = 120 + 30 * np.sin(2 * np.pi * 0.7 * t) + 10 * rng.standard_normal()
    phase = 2 * np.pi * np.cumsum(f0) / RATE
    source = sum(np.sin(h * phase) / h for h in range(1, 30))
    source += 0.05 * rng.standard_normal(n)       # breath / fricative part
    out = np.zeros(n)
    block = RATE // 20                             # resonances move every 50 ms
    for s in range(0, n, block):
        seg = source[s:s + block]
        y = seg
        for formant in rng.uniform([300, 900, 2200], [900, 2200, 3500]):
            r = 0.97
            w = 2 * np.pi * formant / RATE
            y = lfilter([1 - r], [1, -2 * r * np.cos(w), r * r], y)
        out[s:s + block] = y
    start = rng.uniform(0, 1)
    envelope = np.clip(np.sin(2 * np.pi * 4 * (t + start)), 0, None) ** 0.5
    envelope *= (np.sin(2 * np.pi * 0.35 * (t + start)) > -0.6)   # pauses between phrases
    x = out * envelope
    return x / np.max(np.abs(x)) * 0.5


def add_noise(x, snr_db, seed=2):
    noise = np.random.default_rng(seed).standard_normal(x.size)
    noise *= np.sqrt(np.mean(x ** 2) / np.mean(noise ** 2) / 10 ** (snr_db / 10))
    return x + noise


@pytest.fixture(scope="module")
def clean():
    return speech_like()


def test_identical_signals_score_one(clean):
    assert stoi(clean, clean, RATE) == pytest.approx(1.0, abs=1e-6)


def test_independent_signals_score_low(clean):
    """Near zero without the clipping; the clipping lifts unrelated signals
    somewhat, still far below speech in noise at -5 dB."""
    other = speech_like(seed=7)
    noise = np.random.default_rng(3).standard_normal(clean.size)
    noisy = stoi(clean, add_noise(clean, -5), RATE)
    for y in (noise, other):
        assert abs(stoi(clean, y, RATE, beta_db=-np.inf)) < 0.1
        assert stoi(clean, y, RATE) < min(0.35, noisy - 0.25)


def test_score_rises_with_snr(clean):
    scores = [stoi(clean, add_noise(clean, snr), RATE) for snr in (-10, -5, 0, 5, 10, 20)]
    assert all(b > a + 0.01 for a, b in zip(scores, scores[1:])), scores
    assert scores[-1] > 0.9 and scores[0] < scores[-1] - 0.3, scores


def test_gain_of_either_signal_does_not_matter(clean):
    noisy = add_noise(clean, 0)
    ref = stoi(clean, noisy, RATE)
    assert stoi(clean, 0.05 * noisy, RATE) == pytest.approx(ref, abs=1e-9)
    assert stoi(7 * clean, noisy, RATE) == pytest.approx(ref, abs=1e-9)


def test_silent_stretch_is_left_out(clean):
    """Half a second of near silence in the clean signal (80 dB down), with
    loud noise over it in the processed one, leaves the score where it was:
    those frames are dropped from both. The same noise over speech would
    cost a lot."""
    noisy = add_noise(clean, 5)
    ref = stoi(clean, noisy, RATE)
    gap = RATE // 2
    quiet = 1e-4 * np.random.default_rng(4).standard_normal(gap) * np.std(clean)
    loud = np.random.default_rng(5).standard_normal(gap) * np.std(clean) * 3
    x = np.concatenate([clean[:RATE], quiet, clean[RATE:]])
    y = np.concatenate([noisy[:RATE], loud, noisy[RATE:]])
    assert stoi(x, y, RATE) == pytest.approx(ref, abs=0.01)
    masked = noisy.copy()
    masked[RATE:RATE + gap] += loud
    assert stoi(clean, masked, RATE) < ref - 0.03


def test_content_outside_the_bands_does_not_count(clean):
    """The 15 bands span about 140 Hz to 4.3 kHz: loud noise below 60 Hz and
    above 4.6 kHz is not seen."""
    spec = np.fft.rfft(np.random.default_rng(6).standard_normal(clean.size))
    f = np.fft.rfftfreq(clean.size, 1 / RATE)
    spec[(f > 60) & (f < 4600)] = 0
    outside = np.fft.irfft(spec, clean.size)
    y = clean + outside * 3 * np.std(clean) / np.std(outside)
    assert stoi(clean, y, RATE) > 0.99
    edges = stoi_mod.third_octave_matrix()
    f = np.linspace(0, stoi_mod.RATE, stoi_mod.NFFT + 1)[:stoi_mod.NFFT // 2 + 1]
    used = f[edges.any(axis=0)]
    assert 130 < used.min() < 150 and 4200 < used.max() < 4500


def test_rejects_mismatched_or_too_short_input(clean):
    with pytest.raises(ValueError):
        stoi(clean, clean[:-1], RATE)
    with pytest.raises(ValueError):
        stoi(clean[:RATE // 4], clean[:RATE // 4], RATE)
