# SPDX-License-Identifier: BSD-3-Clause
"""Clean and noisy signals of one training stream, from the real-speech pools.

Speech: a training speaker (drawn with weight sqrt(minutes), so the one large
speaker does not drown the many small ones), that speaker's clips laid out with
natural gaps, speed/pitch +-10 %, EQ tilt and band limits, a short room now and
then; a minority of streams (ESPEAK_SHARE) use espeak-ng utterances instead.
Noise: babble of real talkers from other speaker groups (or of espeak voices),
recorded training effects, generated white/pink/brown/hum/clicks/modulated and
tonal music-like noise; a quarter of the streams carry two noises; a share
(CLEAN_SHARE) carries none, so that the network learns to leave clean speech
alone. SNR uniform in SNR_RANGE, level (peak) uniform in PEAK_DB_RANGE.
"""
import numpy as np

import ns_data
import ns_mix

ESPEAK_SHARE = 0.15
CLEAN_SHARE = 0.12
TWO_NOISE_SHARE = 0.25
SNR_RANGE = (-5.0, 20.0)
PEAK_DB_RANGE = (-38.0, -1.0)
SPEED_HEADROOM = 1.12
# noise kind -> relative weight
NOISE_WEIGHTS = {"babble": 3.0, "espeak_babble": 0.5, "effects": 3.0, "white": 1.0, "pink": 1.0,
                 "brown": 1.0, "hum": 1.5, "clicks": 0.7, "modulated": 1.0, "tonal": 1.0}


def group(speaker):
    """Speakers of one group may be one person: babble never mixes a group with itself.
    klettres languages are distinct speakers; 0ad, warzone and openarena are one group each."""
    pkg, name = speaker.split("/", 1)
    return speaker if pkg == "klettres" else pkg


class Mixer:
    def __init__(self, speech, effects, espeak=None, espeak_babble=None, weights=None, clean_share=CLEAN_SHARE,
                 peak_db=PEAK_DB_RANGE):
        """speech {speaker: [(source, clip)]}, effects [(source, clip)], espeak pools (lists of
        clips), weights: NOISE_WEIGHTS with some entries changed; clean_share: noise-free streams;
        peak_db: range of the streams' peak level (dBFS)."""
        self.speech = speech
        self.clean_share, self.peak_db = clean_share, peak_db
        self.speakers = sorted(speech)
        mins = np.array([sum(y.size for _, y in speech[s]) for s in self.speakers], dtype=np.float64)
        self.p = np.sqrt(mins) / np.sum(np.sqrt(mins))
        self.effects = effects
        self.espeak = espeak
        self.espeak_babble = espeak_babble or espeak
        kinds = [k for k in NOISE_WEIGHTS if espeak or k != "espeak_babble"]
        weights = {**NOISE_WEIGHTS, **(weights or {})}
        w = np.array([weights[k] for k in kinds])
        self.kinds, self.kind_p = kinds, w / w.sum()

    def speech_signal(self, rng, n):
        m = int(n * SPEED_HEADROOM) + 1
        if self.espeak and rng.uniform() < ESPEAK_SHARE:
            speaker = "espeak"
            x = ns_data.concat_speech(rng, self.espeak, m)
        else:
            speaker = self.speakers[rng.choice(len(self.speakers), p=self.p)]
            x, _ = ns_mix.utterance(rng, self.speech[speaker], m)
        x = ns_mix.speed(rng, x)[:n]
        if x.size < n:
            x = np.concatenate([x, np.zeros(n - x.size, dtype=np.float32)])
        return ns_mix.finish(rng, x), speaker

    def noise_signal(self, rng, kind, n, speaker):
        if kind == "babble":
            g = group(speaker) if speaker != "espeak" else None
            others = [s for s in self.speakers if group(s) != g]
            talkers = rng.choice(len(others), size=min(len(others), int(rng.integers(2, 7))), replace=False)
            return ns_mix.babble(rng, n, [self.speech[others[t]] for t in talkers])
        if kind == "espeak_babble":
            return ns_data.noise("babble", int(rng.integers(ns_data.HELDOUT_SEED_BASE)), n, self.espeak_babble)
        if kind == "effects":
            return ns_mix.effects(rng, n, self.effects)[0]
        if kind == "tonal":
            return ns_mix.tonal(rng, n)
        return ns_data.noise(kind, int(rng.integers(ns_data.HELDOUT_SEED_BASE)), n, None)

    def stream(self, rng, n):
        """(noisy, clean) float32 16-bit-valued signals of n samples."""
        clean, speaker = self.speech_signal(rng, n)
        peak = rng.uniform(*self.peak_db)
        if rng.uniform() < self.clean_share:
            scale = 10 ** (peak / 20) / max(float(np.max(np.abs(clean))), 1e-9)
            q = (np.clip(np.round(clean * scale * 32768), -32767, 32767) / 32768).astype(np.float32)
            return q, q
        kind = self.kinds[rng.choice(len(self.kinds), p=self.kind_p)]
        nz = self.noise_signal(rng, kind, n, speaker)
        if rng.uniform() < TWO_NOISE_SHARE:
            other = self.kinds[rng.choice(len(self.kinds), p=self.kind_p)]
            nz = nz + rng.uniform(0.2, 1.0) * self.noise_signal(rng, other, n, speaker)
        return ns_data.mix(clean, nz, rng.uniform(*SNR_RANGE), peak)
