# SPDX-License-Identifier: BSD-3-Clause
"""Speech and noise made on this machine for the suppressor network.

Speech comes from espeak-ng (random word sequences from the system word list,
many languages and voice variants, varied speed, pitch and word gaps),
resampled from 22.05 kHz to 16 kHz. Noises are generated: white, pink, brown,
mains hum with harmonics, babble of several other speakers, clicks and bursts,
and slowly modulated band noise. Everything is a function of an explicit seed,
so the same call gives the same samples on every run.

Training and held-out material are split by voice (languages and variants that
training never hears) and by noise seed (held-out noise seeds live in a range
training never draws from).
"""
import io
import subprocess
import wave
from math import gcd

import numpy as np
from scipy.signal import resample_poly, lfilter, butter

SAMPLE_RATE = 16000
ESPEAK_RATE = 22050
WORD_LIST = "/usr/share/dict/american-english"

NOISE_TYPES = ("white", "pink", "brown", "hum", "babble", "clicks", "modulated")
# Noise seeds of held-out material start here; training draws below it.
HELDOUT_SEED_BASE = 1 << 30

TRAIN_LANGUAGES = ("en-us", "en-gb", "en-gb-scotland", "en-029", "en-gb-x-rp", "en-gb-x-gbcwmd",
                   "de", "fr-fr", "es", "it", "nl", "pt", "pl", "sv", "da", "fi", "cs", "hu",
                   "ro", "id", "sw", "af", "tr", "eo", "hr", "sl")
HELDOUT_LANGUAGES = ("en-us-nyc", "en-gb-x-gbclan", "nb", "ca", "sk")
TRAIN_VARIANTS = ("", "m1", "m2", "m4", "m5", "m7", "f1", "f2", "f3", "f5", "klatt", "klatt4",
                  "croak", "adam", "Alicia", "benjamin", "david", "ed", "john", "linda",
                  "max", "paul", "rob", "shelby", "victor", "Annie", "aunty")
HELDOUT_VARIANTS = ("m3", "m6", "f4", "klatt2", "Andy", "steph", "edward", "belinda")


def load_words():
    with open(WORD_LIST, encoding="utf-8", errors="ignore") as f:
        words = [w.strip() for w in f]
    return [w for w in words if w.isascii() and w.isalpha() and w.islower() and 2 <= len(w) <= 12]


def voices(split):
    langs, variants = ((TRAIN_LANGUAGES, TRAIN_VARIANTS) if split == "train"
                       else (HELDOUT_LANGUAGES, HELDOUT_VARIANTS))
    return [l + ("+" + v if v else "") for l in langs for v in variants]


def _read_wav(data):
    with wave.open(io.BytesIO(data)) as w:
        rate = w.getframerate()
        x = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").astype(np.float64) / 32768.0
    return x, rate


def synthesize(voice, text, speed, pitch, gap):
    """One utterance at 16 kHz as float64 in [-1, 1], or None if espeak-ng fails."""
    cmd = ["espeak-ng", "-v", voice, "-s", str(speed), "-p", str(pitch), "-g", str(gap),
           "--stdout", text]
    r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, check=False)
    if r.returncode != 0 or len(r.stdout) < 1000:
        return None
    x, rate = _read_wav(r.stdout)
    g = gcd(SAMPLE_RATE, rate)
    y = resample_poly(x, SAMPLE_RATE // g, rate // g)
    # espeak pads with silence; trim it to 50 ms either side of the speech
    active = np.flatnonzero(np.abs(y) > 1e-3)
    if active.size == 0:
        return None
    lo, hi = max(active[0] - 800, 0), min(active[-1] + 800, y.size)
    return y[lo:hi]


def utterance(args):
    """(seed, split) -> (voice, samples); used by a process pool."""
    seed, split, words = args
    rng = np.random.default_rng(seed)
    vs = voices(split)
    voice = vs[rng.integers(len(vs))]
    text = " ".join(words[i] for i in rng.integers(len(words), size=rng.integers(4, 13)))
    y = synthesize(voice, text, int(rng.integers(110, 230)), int(rng.integers(15, 86)),
                   int(rng.integers(0, 12)))
    if y is None:
        return voice, None
    peak = np.max(np.abs(y))
    return voice, (y / peak * 0.7).astype(np.float32)


def make_pool(split, count, seed, processes=4):
    """Count utterances of the split, drawn with seeds seed, seed+1, ..."""
    import multiprocessing
    words = load_words()
    with multiprocessing.Pool(processes) as pool:
        out = pool.map(utterance, [(seed + i, split, words) for i in range(count)], chunksize=8)
    return [(v, y) for v, y in out if y is not None]


# --- noises ------------------------------------------------------------------

def _shaped(rng, n, exponent):
    """Gaussian noise with power spectrum ~ 1/f^exponent (flat below 20 Hz)."""
    spec = np.fft.rfft(rng.standard_normal(n))
    f = np.fft.rfftfreq(n, 1.0 / SAMPLE_RATE)
    spec *= 1.0 / np.maximum(f, 20.0) ** (exponent / 2.0)
    return np.fft.irfft(spec, n)


def _hum(rng, n):
    f0 = rng.choice([50.0, 60.0]) * rng.uniform(0.97, 1.03)
    t = np.arange(n) / SAMPLE_RATE
    drift = 1.0 + 0.002 * np.sin(2 * np.pi * rng.uniform(0.05, 0.3) * t)
    y = np.zeros(n)
    for k in range(1, int(rng.integers(6, 30))):
        if k * f0 > 7000:
            break
        amp = rng.uniform(0.2, 1.0) / k ** rng.uniform(0.3, 1.2)
        y += amp * np.sin(2 * np.pi * k * f0 * np.cumsum(drift) / SAMPLE_RATE + rng.uniform(0, 6.3))
    return y + 0.01 * np.std(y) * rng.standard_normal(n)


def _babble(rng, n, pool):
    y = np.zeros(n)
    for _ in range(int(rng.integers(3, 8))):
        pos = 0
        talker = np.zeros(n)
        while pos < n:
            s = pool[rng.integers(len(pool))]
            take = min(s.size, n - pos)
            talker[pos:pos + take] += s[:take]
            pos += take + int(rng.integers(0, 4000))
        y += talker / (np.std(talker) + 1e-9)
    return y


def _clicks(rng, n):
    y = 0.02 * rng.standard_normal(n) * rng.uniform(0, 1)
    count = int(rng.uniform(2, 12) * n / SAMPLE_RATE)
    for _ in range(count):
        at = int(rng.integers(n))
        length = int(rng.uniform(0.0005, 0.04) * SAMPLE_RATE)
        env = np.exp(-np.arange(length) / max(length / 4.0, 1.0))
        burst = rng.standard_normal(length) * env * rng.uniform(0.2, 3.0)
        if rng.uniform() < 0.5:  # coloured burst (a knock rather than a click)
            b, a = butter(2, rng.uniform(300, 4000) / (SAMPLE_RATE / 2))
            burst = lfilter(b, a, burst) * 3
        take = min(length, n - at)
        y[at:at + take] += burst[:take]
    return y


def _modulated(rng, n):
    base = _shaped(rng, n, rng.uniform(0.0, 1.5))
    t = np.arange(n) / SAMPLE_RATE
    env = np.ones(n)
    for _ in range(3):
        env += rng.uniform(0.3, 1.0) * np.sin(2 * np.pi * rng.uniform(0.1, 2.0) * t + rng.uniform(0, 6.3))
    env = np.maximum(env, 0.05)
    # a slowly sweeping resonance on top
    lo = rng.uniform(300, 2000)
    b, a = butter(2, [lo / 8000, min(lo * 2.5, 7500) / 8000], btype="band")
    band = lfilter(b, a, rng.standard_normal(n)) * (1 + np.sin(2 * np.pi * rng.uniform(0.05, 0.5) * t))
    return base * env / np.std(base) + band * 2 / (np.std(band) + 1e-9)


def noise(kind, seed, n, babble_pool):
    rng = np.random.default_rng(seed)
    if kind == "white":
        y = rng.standard_normal(n)
    elif kind == "pink":
        y = _shaped(rng, n, 1.0)
    elif kind == "brown":
        y = _shaped(rng, n, 2.0)
    elif kind == "hum":
        y = _hum(rng, n)
    elif kind == "babble":
        y = _babble(rng, n, babble_pool)
    elif kind == "clicks":
        y = _clicks(rng, n)
    elif kind == "modulated":
        y = _modulated(rng, n)
    else:
        raise ValueError(kind)
    return y / (np.sqrt(np.mean(y ** 2)) + 1e-12)


def mix(speech, noise_sig, snr_db, peak_db):
    """Noisy and clean int16-valued float arrays (/32768) at the given SNR,
    scaled so that the louder of the two peaks at peak_db dBFS."""
    ps = np.mean(speech.astype(np.float64) ** 2)
    pn = np.mean(noise_sig ** 2)
    n = noise_sig * np.sqrt(ps / (pn * 10 ** (snr_db / 10)))
    noisy = speech + n
    scale = 10 ** (peak_db / 20) / max(np.max(np.abs(noisy)), np.max(np.abs(speech)), 1e-9)
    q = lambda x: np.clip(np.round(x * scale * 32768), -32767, 32767) / 32768
    return q(noisy).astype(np.float32), q(speech).astype(np.float32)


def concat_speech(rng, pool, n):
    """Utterances of the pool with pauses, filling n samples."""
    y = np.zeros(n, dtype=np.float32)
    pos = int(rng.integers(0, 8000))
    while pos < n:
        s = pool[rng.integers(len(pool))] * np.float32(10 ** rng.uniform(-0.3, 0))
        take = min(s.size, n - pos)
        y[pos:pos + take] = s[:take]
        pos += take + int(rng.integers(800, 12000))
    return y
