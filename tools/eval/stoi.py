# SPDX-License-Identifier: BSD-3-Clause
"""Short-time objective intelligibility (STOI) of a processed signal against
its clean reference, as Taal, Hendriks, Heusdens and Jensen define it (IEEE
Trans. Audio, Speech, Lang. Process. 19(7), 2011):

  1. both signals are resampled to 10 kHz;
  2. frames of 256 samples (Hann window, 50 % overlap) whose clean energy lies
     more than 40 dB below the loudest clean frame are dropped from both, and
     the rest are overlap-added back into signals;
  3. a 512-point short-time DFT is grouped into 15 one-third-octave bands, the
     lowest centred on 150 Hz (band envelope = root of the summed power);
  4. for each band and each run of 30 consecutive frames (384 ms) the
     processed envelope is scaled to the clean one's energy and clipped to at
     most (1 + 10^(-beta/20)) times the clean envelope, beta = -15 dB (a
     signal-to-distortion floor), and the two envelopes' correlation is taken;
  5. the score is the mean correlation over all bands and runs.

Scores near 1 mean the processed signal keeps the clean signal's temporal
envelopes; independent signals score near 0.
"""
import numpy as np
from scipy.signal import resample_poly

RATE = 10000                # Hz, analysis rate
FRAME = 256                 # samples per frame at RATE
HOP = FRAME // 2            # 50 % overlap
NFFT = 512
BANDS = 15
LOWEST_CENTRE = 150.0       # Hz, centre of the lowest one-third-octave band
SEGMENT = 30                # frames per correlation run (384 ms)
DYNAMIC_RANGE_DB = 40.0     # frames quieter than the loudest by more are silent
BETA_DB = -15.0             # lower bound of the signal-to-distortion ratio
EPS = np.finfo(np.float64).eps


def _window():
    # A Hann window without its zero end points, as the reference
    # implementation builds it (hanning(N + 2) with both ends cut).
    return np.hanning(FRAME + 2)[1:-1]


def third_octave_matrix():
    """(BANDS, NFFT/2 + 1) 0/1 matrix: bin i belongs to band j. Band edges
    lie a sixth of an octave either side of each centre, mapped to the
    nearest DFT bin (the upper edge's bin excluded)."""
    f = np.linspace(0, RATE, NFFT + 1)[:NFFT // 2 + 1]
    k = np.arange(BANDS)
    centre = LOWEST_CENTRE * 2.0 ** (k / 3)
    lower = np.sqrt(centre * LOWEST_CENTRE * 2.0 ** ((k - 1) / 3))
    upper = np.sqrt(centre * LOWEST_CENTRE * 2.0 ** ((k + 1) / 3))
    a = np.zeros((BANDS, f.size))
    for j in range(BANDS):
        lo = int(np.argmin((f - lower[j]) ** 2))
        hi = int(np.argmin((f - upper[j]) ** 2))
        a[j, lo:hi] = 1
    return a


def _frame_starts(n):
    # Frames lying wholly inside the signal, as in the reference framing.
    return np.arange(0, n - FRAME, HOP)


def remove_silent_frames(x, y):
    """Drops the frames whose clean energy is more than DYNAMIC_RANGE_DB
    below the loudest clean frame from both signals and overlap-adds the
    kept (windowed) frames back together."""
    w = _window()
    starts = _frame_starts(x.size)
    idx = starts[:, None] + np.arange(FRAME)[None, :]
    xf = x[idx] * w
    yf = y[idx] * w
    energy_db = 20 * np.log10(np.linalg.norm(xf, axis=1) / np.sqrt(FRAME) + EPS)
    keep = energy_db > energy_db.max() - DYNAMIC_RANGE_DB
    xf, yf = xf[keep], yf[keep]
    n = (xf.shape[0] - 1) * HOP + FRAME if xf.shape[0] else 0
    xs, ys = np.zeros(n), np.zeros(n)
    for j in range(xf.shape[0]):
        xs[j * HOP:j * HOP + FRAME] += xf[j]
        ys[j * HOP:j * HOP + FRAME] += yf[j]
    return xs, ys


def _band_envelopes(x, bands):
    w = _window()
    starts = _frame_starts(x.size)
    frames = x[starts[:, None] + np.arange(FRAME)[None, :]] * w
    spec = np.fft.rfft(frames, NFFT, axis=1)           # (frames, NFFT/2 + 1)
    return np.sqrt(bands @ (np.abs(spec) ** 2).T)      # (BANDS, frames)


def stoi(clean, processed, rate, beta_db=BETA_DB):
    """STOI of `processed` against `clean` (same length, sampled at `rate`
    Hz): a number in about [-1, 1], higher is more intelligible.

    The clipping at `beta_db` caps each processed envelope at a multiple of
    the clean one, so it also pulls unrelated signals' scores above zero
    (noise alone scores about 0.2 on speech); beta_db=-inf turns it off."""
    x = np.asarray(clean, dtype=np.float64)
    y = np.asarray(processed, dtype=np.float64)
    if x.shape != y.shape or x.ndim != 1:
        raise ValueError("stoi needs two mono signals of the same length")
    if rate != RATE:
        g = np.gcd(int(rate), RATE)
        x = resample_poly(x, RATE // g, int(rate) // g)
        y = resample_poly(y, RATE // g, int(rate) // g)
    x, y = remove_silent_frames(x, y)
    bands = third_octave_matrix()
    xe, ye = _band_envelopes(x, bands), _band_envelopes(y, bands)
    runs = xe.shape[1] - SEGMENT + 1
    if runs < 1:
        raise ValueError(f"stoi needs at least {SEGMENT} non-silent frames "
                         f"({SEGMENT * HOP / RATE:.2f} s of speech)")
    # All runs at once: (BANDS, runs, SEGMENT) views of the envelopes.
    idx = np.arange(runs)[:, None] + np.arange(SEGMENT)[None, :]
    xs, ys = xe[:, idx], ye[:, idx]
    scale = np.linalg.norm(xs, axis=2, keepdims=True) / (np.linalg.norm(ys, axis=2, keepdims=True) + EPS)
    clip = 1 + 10 ** (-beta_db / 20)
    yc = np.minimum(ys * scale, xs * clip)
    xs = xs - xs.mean(axis=2, keepdims=True)
    yc = yc - yc.mean(axis=2, keepdims=True)
    corr = np.sum(xs * yc, axis=2) / (np.linalg.norm(xs, axis=2) * np.linalg.norm(yc, axis=2) + EPS)
    return float(corr.mean())
