# SPDX-License-Identifier: BSD-3-Clause
"""The real-speech data tools on synthetic clips: cleaning verdicts, the split,
the evaluation set's files and labels, and the training mixer's clean share."""
import json
import os
import sys
import wave

import numpy as np
import pytest

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), os.pardir, os.pardir))
sys.path.insert(0, os.path.join(REPO, "tools", "train"))

import ns_real_data as R  # noqa: E402
import ns_stream_mix  # noqa: E402

SR = R.SR


def voice(rng, seconds=1.5, level=0.9, f0=180.0):
    """Syllable-like bursts of harmonics with silent gaps."""
    t = np.arange(int(seconds * SR)) / SR
    x = sum(np.sin(2 * np.pi * k * f0 * t) / k for k in range(1, 6))
    env = np.clip(np.sin(2 * np.pi * 1.5 * t), 0, None) ** 2
    y = np.pad(x * env, int(0.3 * SR))  # leading and trailing pauses
    return y / np.max(np.abs(y)) * level + 1e-5 * rng.standard_normal(y.size)


@pytest.mark.parametrize("name,make,verdict", [
    ("normalised to full scale", lambda rng: voice(rng, level=1.0), None),
    ("hard clipped", lambda rng: np.clip(voice(rng) * 3, -0.95, 0.95), "clipped"),
    ("near-silent", lambda rng: voice(rng, level=0.01), "near-silent"),
    ("under a steady bed", lambda rng: voice(rng) + 0.05 * rng.standard_normal(int(2.1 * SR)), "effect-heavy"),
])
def test_cleaning_rules(name, make, verdict):
    y, why = R.clean_speech(make(np.random.default_rng(1)))
    assert why == verdict, name
    if verdict is None:
        assert abs(np.max(np.abs(y)) - 0.7) < 1e-3 and y.size < 1.7 * SR  # normalised, pauses trimmed


def test_split_holds_speakers_apart():
    assert not set(R.TEST_SPEAKERS) & set(R.VAL_SPEAKERS)
    assert sum(s.startswith("klettres/") for s in R.TEST_SPEAKERS) >= 4  # the quick set needs them
    assert R.split_of("klettres/fr") == "test" and R.split_of("klettres/de") == "val"
    assert R.split_of("klettres/ml") == "train"
    for a, b in R.SAME_PERSON.items():
        assert R.split_of(a) == R.split_of(b)


def read(path):
    with wave.open(path) as w:
        assert (w.getnchannels(), w.getsampwidth(), w.getframerate()) == (1, 2, SR)
        return np.frombuffer(w.readframes(w.getnframes()), "<i2").astype(np.float64)


def test_evaluation_set_layout_and_labels(tmp_path):
    rng = np.random.default_rng(2)
    speakers = ["klettres/en", "klettres/en_GB", "klettres/fr", "klettres/it", "klettres/ru"]
    speech = {s: [(f"{s}/{i}.ogg", R.trim(v, R.frame_db(v)))
                  for i, v in enumerate(voice(rng, f0=f) for f in (120, 160, 210))] for s in speakers}
    effects = [("freedesktop/bell.oga", (0.3 * rng.standard_normal(SR)).astype(np.float32))]
    names = [(k, 5, 0) for k in R.NOISES] + [("clean", None, 0)]
    manifest = R.make_eval(str(tmp_path), speech, effects, names)
    assert sorted(os.listdir(tmp_path)) == sorted(
        [f"{k}_5dB_0_{p}.wav" for k in R.NOISES for p in ("clean", "noisy")]
        + ["clean_inf_0_clean.wav", "clean_inf_0_noisy.wav", "manifest.json"])
    assert json.load(open(tmp_path / "manifest.json")) == manifest
    for m in manifest:
        clean, noisy = (read(str(tmp_path / f"{m['name']}_{p}.wav")) for p in ("clean", "noisy"))
        assert clean.size == noisy.size == int(R.EVAL_SECONDS * SR)
        if m["noise"] == "none":
            assert np.array_equal(clean, noisy)
            continue
        snr = 10 * np.log10(np.sum(clean ** 2) / np.sum((noisy - clean) ** 2))
        assert abs(snr - 5) < 0.2, m["name"]
        if m["noise"] == "babble":
            assert m["speaker"] not in m["babble_speakers"]
            assert R.SAME_PERSON.get(m["speaker"]) not in m["babble_speakers"]


def test_mixer_clean_share_and_snr():
    rng = np.random.default_rng(3)
    speech = {s: [(s, voice(rng, f0=f))] for s, f in (("klettres/a", 130), ("klettres/b", 200), ("0ad/c", 250))}
    mixer = ns_stream_mix.Mixer(speech, [("x", rng.standard_normal(SR).astype(np.float32))])
    clean_streams = 0
    for _ in range(60):
        noisy, clean = mixer.stream(rng, 3 * SR)
        assert noisy.shape == clean.shape == (3 * SR,)
        assert np.max(np.abs(noisy)) <= 1.0
        if np.array_equal(noisy, clean):
            clean_streams += 1
            continue
        snr = 10 * np.log10(np.sum(clean.astype(np.float64) ** 2) / np.sum((noisy - clean).astype(np.float64) ** 2))
        assert ns_stream_mix.SNR_RANGE[0] - 0.5 < snr < ns_stream_mix.SNR_RANGE[1] + 0.5
    assert 1 <= clean_streams <= 20  # about CLEAN_SHARE of 60


def test_mixer_stage_options_set_clean_share_and_peak_level():
    rng = np.random.default_rng(4)
    speech = {s: [(s, voice(rng, f0=f))] for s, f in (("klettres/a", 130), ("klettres/b", 200), ("0ad/c", 250))}
    mixer = ns_stream_mix.Mixer(speech, [("x", rng.standard_normal(SR).astype(np.float32))],
                                clean_share=0.5, peak_db=(-6.0, -3.0))
    clean_streams = 0
    for _ in range(60):
        noisy, clean = mixer.stream(rng, 2 * SR)
        clean_streams += np.array_equal(noisy, clean)
        peak = 20 * np.log10(np.max(np.abs(noisy)))
        assert -6.1 < peak < -2.9
    assert 18 <= clean_streams <= 42  # about half of 60
