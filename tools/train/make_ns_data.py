#!/usr/bin/python3
# SPDX-License-Identifier: BSD-3-Clause
"""Generates the suppressor's training and held-out material into OUT
(default data/ns, git-ignored):

  train_speech.npz, train_babble.npz      utterances of the training voices
  heldout_speech.npz, heldout_babble.npz  utterances of the held-out voices
  eval/<noise>_<snr>dB_<k>_{clean,noisy}.wav   held-out evaluation clips

Usage: make_ns_data.py [--out DIR] [--train N] [--heldout N] [--eval-clips K]
                       [--eval-seconds S] [--processes P] [--eval-only]
--eval-only makes just the held-out material and the evaluation clips.
Takes a few minutes on 4 cores; the same arguments give the same files.
"""
import argparse
import os
import sys
import wave

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ns_data  # noqa: E402

EVAL_SNRS = (0, 5, 10)
SEED_TRAIN_SPEECH = 1_000_000
SEED_TRAIN_BABBLE = 2_000_000
SEED_HELDOUT_SPEECH = 3_000_000
SEED_HELDOUT_BABBLE = 4_000_000


def save_pool(path, pool):
    lengths = np.array([y.size for _, y in pool], dtype=np.int64)
    samples = np.round(np.concatenate([y for _, y in pool]) * 32767).astype(np.int16)
    np.savez(path, samples=samples, lengths=lengths,
             voices=np.array([v for v, _ in pool]))


def load_pool(path):
    d = np.load(path)
    offsets = np.concatenate([[0], np.cumsum(d["lengths"])])
    s = d["samples"].astype(np.float32) / 32767
    return [s[offsets[i]:offsets[i + 1]] for i in range(len(d["lengths"]))]


def write_wav(path, x):
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(ns_data.SAMPLE_RATE)
        w.writeframes(np.round(x * 32768).astype("<i2").tobytes())


def read_wav(path):
    with wave.open(path) as w:
        return np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").astype(np.float32) / 32768


def make_eval_set(out_dir, speech, babble, clips, seconds, seed_base=ns_data.HELDOUT_SEED_BASE):
    """Held-out clips: every noise type at every evaluation SNR, `clips` each."""
    os.makedirs(out_dir, exist_ok=True)
    n = int(seconds * ns_data.SAMPLE_RATE)
    names = []
    for t, kind in enumerate(ns_data.NOISE_TYPES):
        for snr in EVAL_SNRS:
            for k in range(clips):
                seed = seed_base + 10000 * t + 100 * snr + k
                rng = np.random.default_rng(seed)
                clean = ns_data.concat_speech(rng, speech, n)
                nz = ns_data.noise(kind, seed, n, babble)
                noisy, clean_q = ns_data.mix(clean, nz, snr, rng.uniform(-20, -3))
                name = f"{kind}_{snr}dB_{k}"
                write_wav(os.path.join(out_dir, name + "_clean.wav"), clean_q)
                write_wav(os.path.join(out_dir, name + "_noisy.wav"), noisy)
                names.append(name)
    return names


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    ap.add_argument("--out", default="data/ns")
    ap.add_argument("--train", type=int, default=3000)
    ap.add_argument("--heldout", type=int, default=240)
    ap.add_argument("--eval-clips", type=int, default=6)
    ap.add_argument("--eval-seconds", type=float, default=9.0)
    ap.add_argument("--processes", type=int, default=4)
    ap.add_argument("--eval-only", action="store_true")
    a = ap.parse_args()
    os.makedirs(a.out, exist_ok=True)
    parts = [("train_speech", "train", a.train, SEED_TRAIN_SPEECH),
             ("train_babble", "train", a.train // 5, SEED_TRAIN_BABBLE),
             ("heldout_speech", "heldout", a.heldout, SEED_HELDOUT_SPEECH),
             ("heldout_babble", "heldout", a.heldout // 2, SEED_HELDOUT_BABBLE)]
    if a.eval_only:
        parts = parts[2:]
    for name, split, count, seed in parts:
        pool = ns_data.make_pool(split, count, seed, a.processes)
        save_pool(os.path.join(a.out, name + ".npz"), pool)
        secs = sum(y.size for _, y in pool) / ns_data.SAMPLE_RATE
        print(f"{name}: {len(pool)} utterances, {secs / 60:.1f} min, "
              f"{len(set(v for v, _ in pool))} voices", flush=True)
    names = make_eval_set(os.path.join(a.out, "eval"),
                          load_pool(os.path.join(a.out, "heldout_speech.npz")),
                          load_pool(os.path.join(a.out, "heldout_babble.npz")),
                          a.eval_clips, a.eval_seconds)
    print(f"eval: {len(names)} clips in {os.path.join(a.out, 'eval')}")


if __name__ == "__main__":
    main()
