#!/usr/bin/python3
# SPDX-License-Identifier: BSD-3-Clause
"""Trains the example suppressor network and exports models/ns_example.onnx.

The training graph is the library's own block processing written in torch, so
the loss is taken on the waveform the library would output:
  analysis   1408-sample window (384 history + 1024 new) / 32768, 8 frames of
             512 at hop 128, periodic Hann window, real FFT, m = |X|,
             mag = bin_gain[k] * log1p(m) / 1.35, phase = atan2(im, re),
             features tanh(mag), tanh(phase);
  16-bit path  features rounded to Q14, hidden state stored in Q15 and cell
             state in Q5 (saturating, straight-through gradient), and the whole
             cell state stored shrunk by 1024 at the 125th block after load and
             every 124 blocks after it;
  synthesis  a = expm1(sigmoid(m0) * mag), theta = sigmoid(m1) * phase, inverse
             FFT, Hann window again, overlap-add, / 1.5, strength 100 (all wet).
Each stream starts at "library load" from the built-in state tables
(audio_ai/ns_initial_state.cpp) and runs for 130-260 blocks, so every 16-bit
stream crosses the cell-state shrink; streams are cut into chunks for truncated
back-propagation with the state carried (detached) from chunk to chunk. Half of
the streams take the float path, half the 16-bit path.

The network (per block of 8 frames): input projection 514 -> 256 (ReLU), two
LSTM cells of 192 units written out as MatMul/Add/Sigmoid/Tanh/Mul and
unrolled over the 8 frames, output projection of [LSTM 2 output, input
projection] -> 514 mask logits per frame, plus a look-ahead projection of the
input projections of the next two frames of the same block (--ahead). The exchanged cell tensor is 16 times
the LSTM cell value, so the Q5 step of the 16-bit path is 1/512 in cell units.

Streams mix real recorded speech of the training speakers (data/ns_real from
ns_real_data.py) with real and generated noises, a share of them noise-free,
and a minority of espeak-ng speech (data/ns from make_ns_data.py); see
ns_stream_mix.py. The loss is the waveform signal-to-error term plus a
multi-resolution log-magnitude term (chunk_loss); --sd-weight splits the
error into speech distortion and noise left in and weighs the two.

Usage: train_ns.py [--real data/ns_real] [--data data/ns] [--steps N] [--lr PEAK]
                   [--init-onnx MODEL] [--threads 4] [--checkpoint data/ns_real/ns_example.pt]
                   [--out models/ns_example.onnx] [--max-minutes M]
                   [--ahead 0..7] [--log-branch] [--head-hidden N] [--branches-only]
       train_ns.py --export-only CHECKPOINT [--out ...]   (the layout the checkpoint has)
       train_ns.py --validate-only [--init-onnx MODEL | --checkpoint CK]
--mask-scale S --mask-offset O turn the magnitude mask logits z into S z + O
before validating or exporting (the checkpoint keeps the trained weights).
A run finding its checkpoint resumes from it (its streams then draw from the
seed plus the step it resumes at). Reproducible: fixed seeds, fixed threads,
a fixed number of steps.
"""
import argparse
import math
import os
import re
import sys
import time

import numpy as np
import torch
import torch.nn as nn

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.abspath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, HERE)
import ns_data  # noqa: E402
import ns_mix  # noqa: E402
import ns_real_data  # noqa: E402
from make_ns_data import load_pool  # noqa: E402
from ns_stream_mix import CLEAN_SHARE, NOISE_WEIGHTS, PEAK_DB_RANGE, Mixer  # noqa: E402

THREADS = 4

# --- the library's constants --------------------------------------------------
N_FFT, HOP, BINS, FRAMES = 512, 128, 257, 8
BLOCK, HISTORY = 1024, 384
UNITS, LAYERS = 192, 2
FEATURES = 2 * BINS
MAG_DIVISOR = 1.35
OLA_WEIGHT = 1.5
GAIN_BANDS = ((2, 1.0), (5, 1.0701754), (8, 1.1824561), (11, 1.2877192), (137, 1.4),
              (165, 1.3228071), (199, 1.2385964), (240, 1.1614035), (256, 1.077193))
SHRINK_FIRST, SHRINK_PERIOD = 124, 124  # 0-based block index of the first shrink
Q14, Q15, Q5 = 16384.0, 32768.0, 32.0
CELL_SCALE = 16.0  # exchanged cell tensor = CELL_SCALE * LSTM cell

# --- the recipe -----------------------------------------------------------------
SEED = 20261223
STREAMS = 64              # streams in a batch
CHUNK_BLOCKS = 4          # blocks per back-propagation chunk
STREAM_BLOCKS = (130, 261)
PROJ = 256
# Mask logits of a frame also see the input projection of the next AHEAD
# frames of the same block (the last frame repeated at the block's end): the
# whole block is at hand when the network runs, so this costs no latency.
AHEAD = 2
# Optional branches (not in the shipped layout; tried, see the model card):
# the projection also sees the log of the magnitude features, where a level
# change is a shift (the features are nearly linear in the magnitude for
# quiet bins and saturate for loud ones); a hidden layer beside the output
# projection.
LOG_BRANCH = False
LOG_EPS = 1e-3
HEAD_HIDDEN = 0
LR, LR_FINAL = 1.5e-3, 3e-5
CLIP_NORM = 1.0
# Multi-resolution spectral term beside the waveform term: log-magnitude
# distance at three STFT sizes, so that speech distortion costs as much as
# residual noise; weight in dB of waveform loss per nat of mean log error.
MR_SIZES = (128, 256, 512)
MR_WEIGHT = 8.0
MR_FLOOR = 0.03  # magnitude floor, relative to the stream's speech level
MIN_BIN_MAGNITUDE = 1e-6  # speech-distortion loss: below this a bin's gain is taken at this magnitude
CHECKPOINT_EVERY = 250


def bin_gain():
    g = np.zeros(BINS, dtype=np.float32)
    k = 0
    for last, v in GAIN_BANDS:
        g[k:last + 1] = v
        k = last + 1
    return torch.from_numpy(g)


def hann():
    n = np.arange(N_FFT, dtype=np.float32)
    return torch.from_numpy((np.float32(0.5) - np.float32(0.5) *
                             np.cos(n * np.float32(2 * math.pi / N_FFT))).astype(np.float32))


def initial_state_tables(path=os.path.join(REPO, "audio_ai", "ns_initial_state.cpp")):
    """The library's built-in tables: float h0/c0 and 16-bit h0 (Q15) / c0 (Q5)."""
    text = open(path).read()

    def table(decl):
        m = re.search(re.escape(decl) + r"\[kStateValues\]\s*=\s*\{([^}]*)\}", text)
        vals = [float(v.rstrip("f")) for v in m.group(1).replace("\n", " ").split(",") if v.strip()]
        assert len(vals) == LAYERS * UNITS, decl
        return torch.tensor(vals, dtype=torch.float32).view(LAYERS, UNITS)

    return {"float": (table("float h0_float"), table("float c0_float")),
            "fixed": (table("int16_t h0") / Q15, table("int16_t c0") / Q5)}


# --- the network ----------------------------------------------------------------

class Dense(nn.Linear):
    """A linear layer computed as a 1x1 convolution while training: Debian's
    torch runs convolutions through oneDNN on all threads but matrix products
    through the reference BLAS, about 30 times slower. The exported graph uses
    the plain product (MatMul/Add)."""
    plain = False

    def forward(self, x):
        if Dense.plain:  # MatMul (+ Add): OpenCV maps both onto its inner product
            y = torch.matmul(x, self.weight.t())
            return y if self.bias is None else y + self.bias
        lead = x.shape[:-1]
        y = nn.functional.conv2d(x.reshape(-1, self.in_features, 1, 1),
                                 self.weight.view(self.out_features, self.in_features, 1, 1),
                                 self.bias)
        return y.view(*lead, self.out_features)


class LstmCell(nn.Module):
    """LSTM equations written out (gates i, f, g, o), one frame per call."""

    def __init__(self, n_in):
        super().__init__()
        self.wx = Dense(n_in, 4 * UNITS)
        self.wh = Dense(UNITS, 4 * UNITS, bias=False)
        with torch.no_grad():
            self.wx.bias.zero_()
            self.wx.bias[UNITS:2 * UNITS].fill_(1.0)  # remember by default

    def step(self, gx, h, c):
        z = gx + self.wh(h)
        i = torch.sigmoid(z[..., :UNITS])
        f = torch.sigmoid(z[..., UNITS:2 * UNITS])
        g = torch.tanh(z[..., 2 * UNITS:3 * UNITS])
        o = torch.sigmoid(z[..., 3 * UNITS:])
        c = f * c + i * g
        return o * torch.tanh(c), c


class NsNet(nn.Module):
    BRANCHES = ("ahead", "proj_log", "hidden", "hidden_out")  # optional, added after the first layout

    def __init__(self, ahead=AHEAD, log_branch=LOG_BRANCH, head_hidden=HEAD_HIDDEN):
        super().__init__()
        self.proj = Dense(FEATURES, PROJ)
        self.proj_log = Dense(BINS, PROJ, bias=False) if log_branch else None
        self.cells = nn.ModuleList([LstmCell(PROJ), LstmCell(UNITS)])
        self.out = Dense(UNITS + PROJ, FEATURES)
        # The added branches start at zero, so that a network without them is the same network.
        self.ahead = Dense(ahead * PROJ, FEATURES, bias=False) if ahead else None
        self.hidden = Dense(UNITS + PROJ, head_hidden) if head_hidden else None
        self.hidden_out = Dense(head_hidden, FEATURES, bias=False) if head_hidden else None
        with torch.no_grad():
            self.out.weight[BINS:].mul_(0.01)
            self.out.bias[:BINS].fill_(2.0)   # magnitude mask ~0.88 to start
            self.out.bias[BINS:].fill_(9.0)   # phase mask ~1: keep the phase
            for branch in (self.ahead, self.proj_log, self.hidden_out):
                if branch is not None:
                    branch.weight.zero_()

    def project(self, feat):
        """The input projection of frames of features [..., 514] (ReLU)."""
        z = self.proj(feat)
        if self.proj_log is not None:
            # abs: the library's magnitude features are never negative, but a
            # negative input must not make the whole mask NaN.
            z = z + self.proj_log(torch.log(torch.abs(feat[..., :BINS]) + LOG_EPS) * 0.25 + 1.0)
        return torch.relu(z)

    @staticmethod
    def ahead_of(p, n):
        """[..., 8, C] per block -> [..., 8, n C]: frames t+1 .. t+n of the same
        block, the block's last frame standing in past its end."""
        last = p[..., FRAMES - 1:FRAMES, :]
        return torch.cat([torch.cat([p[..., j:, :]] + [last] * j, -2) for j in range(1, n + 1)], -1)

    def head(self, x, p):
        """Mask logits from the last cell's output x and the projection p,
        both [..., 8 frames of one block, C]."""
        xp = torch.cat([x, p], -1)
        logits = self.out(xp)
        if self.hidden is not None:
            logits = logits + self.hidden_out(torch.relu(self.hidden(xp)))
        if self.ahead is not None:
            logits = logits + self.ahead(self.ahead_of(p, self.ahead.in_features // PROJ))
        return logits

    def layer(self, k, gx, h, c, boundary):
        """Runs cell k over frames of gx [B, T, 4U]; boundary(t, h, c) is called
        after every block's last frame and returns the state as stored."""
        outs = []
        for t in range(gx.shape[1]):
            h, c = self.cells[k].step(gx[:, t], h, c)
            outs.append(h)
            if t % FRAMES == FRAMES - 1:
                h, c = boundary(t // FRAMES, k, h, c)
        return torch.stack(outs, 1), h, c

    def forward(self, feat, h0, c0, boundary):
        """feat [B, T, 514] (frames of whole blocks); h0, c0 [B, 2, 192] as
        exchanged; returns logits [B, T, 514] and the stored state."""
        p = self.project(feat)
        x = p
        hs, cs = [], []
        for k in range(LAYERS):
            y, h, c = self.layer(k, self.cells[k].wx(x), h0[:, k], c0[:, k] / CELL_SCALE, boundary)
            hs.append(h)
            cs.append(c * CELL_SCALE)
            x = y
        b, t = feat.shape[:2]
        per_block = (b, t // FRAMES, FRAMES, -1)
        logits = self.head(x.reshape(per_block), p.reshape(per_block)).reshape(b, t, FEATURES)
        return logits, torch.stack(hs, 1), torch.stack(cs, 1)


# --- the library's numerics -------------------------------------------------------

def ste(x, q):
    """q(x) forward, identity gradient."""
    return x + (q - x).detach()


def round_away(x):
    return torch.sign(x) * torch.floor(torch.abs(x) + 0.5)


def q16(x, scale):
    return torch.clamp(round_away(x * scale), -32768, 32767) / scale


class Pipeline:
    """Analysis, the network's block calls and synthesis, as the library does them."""

    def __init__(self, net):
        self.net = net
        self.gain = bin_gain()
        self.win = hann()

    def analyse(self, window):
        """window [B, 384 + 1024 n] -> mag, phase [B, 8n, 257]."""
        frames = window.unfold(-1, N_FFT, HOP) * self.win
        spec = torch.fft.rfft(frames, dim=-1)
        m = torch.sqrt(spec.real * spec.real + spec.imag * spec.imag)
        mag = (self.gain * torch.log1p(m)).double().div(MAG_DIVISOR).float()
        return mag, torch.atan2(spec.imag, spec.real)

    def synthesise(self, logits, mag, phase):
        """-> overlap-added output [B, 384 + 1024 n] / 1.5 (valid from 384 to 1024 n)."""
        m0 = torch.sigmoid(logits[..., :BINS])
        m1 = torch.sigmoid(logits[..., BINS:])
        a = torch.expm1(m0 * mag)
        theta = m1 * phase
        return self.overlap_add(torch.complex(a * torch.cos(theta), a * torch.sin(theta)))

    def speech_part(self, logits, mag, phase, window, clean):
        """The output's share that comes from the clean speech: the gain and phase turn the library applies
        to each bin of the noisy input, applied to the clean input's bins instead. The output is this plus
        the same applied to the noise (the synthesis is linear in the spectrum)."""
        spec = torch.fft.rfft(window.unfold(-1, N_FFT, HOP) * self.win, dim=-1)
        m = spec.abs().clamp_min(MIN_BIN_MAGNITUDE)
        m0 = torch.sigmoid(logits[..., :BINS])
        m1 = torch.sigmoid(logits[..., BINS:])
        turn = torch.polar(torch.expm1(m0 * mag) / m, m1 * phase) * spec.conj() / m  # Y / X
        return self.overlap_add(turn * torch.fft.rfft(clean.unfold(-1, N_FFT, HOP) * self.win, dim=-1))

    def overlap_add(self, spec):
        frames = torch.fft.irfft(spec, n=N_FFT, dim=-1) * self.win  # [B, T, 512]
        b, t, _ = frames.shape
        out = torch.nn.functional.fold(frames.transpose(1, 2), (1, HOP * (t - 1) + N_FFT),
                                       (1, N_FFT), stride=(1, HOP))
        return out.view(b, -1) / OLA_WEIGHT

    def run(self, window, h, c, fixed, first_block, clean=None):
        """One chunk for a batch of streams. window [B, 384 + 1024 n]; fixed [B]
        bool (16-bit path); first_block [B] block index after load of the
        chunk's first block. Returns output, stored h, c (and with the clean
        window, the output's speech part after them)."""
        mag, phase = self.analyse(window)
        feat = torch.cat([torch.tanh(mag), torch.tanh(phase)], -1)
        fx = fixed.view(-1, 1, 1)
        feat = torch.where(fx, ste(feat, round_away(feat * Q14) / Q14), feat)
        fs = fixed.view(-1, 1)

        def boundary(block, k, hh, cc):
            # The state as the library stores it after this block (cc in cell units).
            hq = ste(hh, q16(hh, Q15))
            cio = cc * CELL_SCALE
            cq = ste(cio, q16(cio, Q5))
            idx = first_block + block
            shrink = (fixed & (idx > 0) & (idx % SHRINK_PERIOD == 0)).view(-1, 1)
            cq = torch.where(shrink, q16(cio.detach(), 1.0 / Q5) / (Q5 * Q5), cq)
            return torch.where(fs, hq, hh), torch.where(fs, cq, cio) / CELL_SCALE

        logits, h, c = self.net(feat, h, c, boundary)
        if clean is not None:
            return self.synthesise(logits, mag, phase), h, c, self.speech_part(logits, mag, phase, window, clean)
        return self.synthesise(logits, mag, phase), h, c


# --- training streams ---------------------------------------------------------------

class Streams:
    """STREAMS concurrent noisy/clean streams, each from library load to its end."""

    def __init__(self, mixer, tables, seed):
        self.mixer, self.tables = mixer, tables
        self.rng = np.random.default_rng(seed)
        self.count = 0
        self.slots = [self.new_stream(i) for i in range(STREAMS)]

    def new_stream(self, slot):
        rng = self.rng
        blocks = int(rng.integers(*STREAM_BLOCKS)) // CHUNK_BLOCKS * CHUNK_BLOCKS
        n = blocks * BLOCK
        noisy, clean = self.mixer.stream(rng, n)
        path = "fixed" if (self.count + slot) % 2 else "float"
        self.count += 1
        h, c = self.tables[path]
        pad = np.zeros(HISTORY, dtype=np.float32)
        return {"noisy": np.concatenate([pad, noisy]), "clean": np.concatenate([pad, clean]),
                "blocks": blocks, "pos": 0, "fixed": path == "fixed",
                "h": h.clone(), "c": (c * 1.0).clone(),
                "ref": float(np.mean(clean.astype(np.float64) ** 2)) * (CHUNK_BLOCKS * BLOCK - HISTORY)}

    def batch(self):
        """Chunk windows, clean targets, states, flags, block indices."""
        for i, s in enumerate(self.slots):
            if s["pos"] >= s["blocks"]:
                self.slots[i] = self.new_stream(i)
        span = HISTORY + CHUNK_BLOCKS * BLOCK
        win, cln = [], []
        for s in self.slots:
            a = s["pos"] * BLOCK
            win.append(s["noisy"][a:a + span])
            cln.append(s["clean"][a:a + span])
        st = self.slots
        return (torch.from_numpy(np.stack(win)), torch.from_numpy(np.stack(cln)),
                torch.stack([s["h"] for s in st]), torch.stack([s["c"] for s in st]),
                torch.tensor([s["fixed"] for s in st]), torch.tensor([s["pos"] for s in st]),
                torch.tensor([max(s["ref"], 1e-9) for s in st], dtype=torch.float64))

    def advance(self, h, c):
        for i, s in enumerate(self.slots):
            s["h"], s["c"] = h[i].detach(), c[i].detach()
            s["pos"] += CHUNK_BLOCKS


def chunk_loss(out, clean, ref, mr_weight=MR_WEIGHT, speech_out=None, sd_weight=0.0):
    """Signal-to-error ratio loss on the fully overlapped part of the chunk
    (dB, negated), with a floor 20 dB below the stream's speech energy so that
    silent chunks ask for quiet output instead of dominating, plus the
    multi-resolution log-magnitude term. Returns (total, waveform term, spectral term).

    With speech_out (the output's speech part) and sd_weight w, the error is
    split: w times the speech distortion plus (1 - w) times the noise left in,
    so that w above 0.5 asks for less damage to speech at the price of more
    noise. (At w = 0.5 this is the plain error without its cross term.)"""
    y = out[:, HISTORY:CHUNK_BLOCKS * BLOCK].double()
    s = clean[:, HISTORY:CHUNK_BLOCKS * BLOCK].double()
    eps = 0.01 * ref
    if speech_out is None:
        err = torch.sum((s - y) ** 2, -1)
    else:
        sp = speech_out[:, HISTORY:CHUNK_BLOCKS * BLOCK].double()
        err = 2 * (sd_weight * torch.sum((s - sp) ** 2, -1) + (1 - sd_weight) * torch.sum((y - sp) ** 2, -1))
    wave = torch.mean(10 * torch.log10(err + eps) - 10 * torch.log10(torch.sum(s * s, -1) + eps))
    span = CHUNK_BLOCKS * BLOCK - HISTORY
    level = torch.sqrt(ref / span).float().view(-1, 1, 1)  # speech RMS of the stream
    spec = 0.0
    for size in MR_SIZES:
        win = torch.hann_window(size)
        floor = MR_FLOOR * level * math.sqrt(3 * size / 8)  # a white signal at that RMS, per bin
        mag = [torch.stft(v.float(), size, size // 4, window=win, center=False,
                          return_complex=True).abs() for v in (y, s)]
        spec = spec + torch.mean(torch.abs(torch.log(mag[0] + floor) - torch.log(mag[1] + floor)))
    spec = spec / len(MR_SIZES)
    return wave + mr_weight * spec, wave, spec


# --- evaluation -------------------------------------------------------------------

def si_sdr(est, ref):
    ref = ref - ref.mean()
    est = est - est.mean()
    a = np.dot(est, ref) / (np.dot(ref, ref) + 1e-12)
    t = a * ref
    return 10 * np.log10(np.sum(t ** 2) / (np.sum((est - t) ** 2) + 1e-12) + 1e-12)


@torch.no_grad()
def denoise_long(pipe, tables, noisy, path):
    """Whole-signal run of the replica as one chunk (output aligned with the input)."""
    n = noisy.size
    blocks = -(-n // BLOCK) + 1
    x = np.zeros(HISTORY + blocks * BLOCK, dtype=np.float32)
    x[HISTORY:HISTORY + n] = noisy
    h, c = (t.clone().unsqueeze(0) for t in tables[path])
    y, _, _ = pipe.run(torch.from_numpy(x).unsqueeze(0), h, c, torch.tensor([path == "fixed"]),
                       torch.tensor([0]))
    return y[0, HISTORY:HISTORY + n].numpy()


def validate(pipe, tables, clips):
    res = {}
    for path in ("float", "fixed"):
        gains = []
        for noisy, clean in clips:
            out = denoise_long(pipe, tables, noisy, path)
            gains.append(si_sdr(out, clean) - si_sdr(noisy, clean))
        res[path] = float(np.mean(gains))
    return res


def real_validation_clips(real_dir, full=False):
    """Clips of the validation speakers (never trained on) in training noises, made once:
    every noise type at 0 and 10 dB and two clean inputs (real_dir/val, checked while
    training), or with `full` the test set's layout, 6 clips per noise and level and
    8 clean inputs (real_dir/val_full, for choosing between finished runs)."""
    from make_ns_data import read_wav
    out = os.path.join(real_dir, "val_full" if full else "val")
    names = ns_real_data.full_names() if full else \
        [(k, snr, 0) for snr in (0, 10) for k in ns_real_data.NOISES] + [("clean", None, k) for k in range(2)]
    if not os.path.isfile(os.path.join(out, "manifest.json")):
        speech = ns_real_data.by_speaker(ns_real_data.load_clips(os.path.join(real_dir, "speech_val.npz")))
        fx = [(src, y) for _, src, y in ns_real_data.load_clips(os.path.join(real_dir, "noise_train.npz"))]
        ns_real_data.make_eval(out, speech, fx, names)
    clips = {}
    for kind, snr, k in names:
        name = f"clean_inf_{k}" if kind == "clean" else f"{kind}_{snr}dB_{k}"
        clips[name] = (read_wav(os.path.join(out, name + "_noisy.wav")),
                       read_wav(os.path.join(out, name + "_clean.wav")))
    return clips


def level_db(x):
    return 10 * np.log10(np.mean(x.astype(np.float64) ** 2) + 1e-20)


def validate_real(pipe, tables, clips, paths=("float", "fixed")):
    """Float path on everything, 16-bit path but at 10 dB: mean gains, babble at 0 dB,
    clean-input damage (lowest and mean SI-SDR, mean level change)."""
    r = {}
    for path in paths:
        gains, babble0, clean_sdr, clean_lvl = {}, [], [], []
        for name, (noisy, clean) in clips.items():
            if path == "fixed" and "_10dB_" in name:
                continue
            out = denoise_long(pipe, tables, noisy, path)
            if name.startswith("clean_inf"):
                clean_sdr.append(si_sdr(out, clean))
                clean_lvl.append(level_db(out) - level_db(clean))
                continue
            g = si_sdr(out, clean) - si_sdr(noisy, clean)
            gains.setdefault(name.split("_")[1], []).append(g)
            if name.startswith("babble_0dB_"):
                babble0.append(g)
        for level, g in gains.items():
            r[f"{path}_{level}"] = float(np.mean(g))
        r[path + "_babble0"] = float(np.mean(babble0))
        r[path + "_clean_sdr"] = float(np.min(clean_sdr))
        r[path + "_clean_mean_sdr"] = float(np.mean(clean_sdr))
        r[path + "_clean_level"] = float(np.mean(clean_lvl))
    return r


def load_eval_clips(data, snr=0, k=0):
    from make_ns_data import read_wav
    clips = []
    for kind in ns_data.NOISE_TYPES:
        base = os.path.join(data, "eval", f"{kind}_{snr}dB_{k}")
        clips.append((read_wav(base + "_noisy.wav"), read_wav(base + "_clean.wav")))
    return clips


# --- export -------------------------------------------------------------------------

class OnnxBlock(nn.Module):
    """The block call as the host sees it: input [1,2,257,8], h0/c0 [2,1,192,1]
    -> mask [1,2,257,8], h, c [2,1,192,1]."""

    def __init__(self, net):
        super().__init__()
        self.net = net

    def forward(self, inp, h0, c0):
        feat = inp.reshape(FEATURES, FRAMES).transpose(0, 1)        # [8, 514]
        p = self.net.project(feat)
        x = p
        hs, cs = [], []
        for k in range(LAYERS):
            cell = self.net.cells[k]
            gx = cell.wx(x)                                           # [8, 4U]
            h = h0.reshape(LAYERS, UNITS)[k:k + 1]
            c = c0.reshape(LAYERS, UNITS)[k:k + 1] / CELL_SCALE
            ys = []
            for t in range(FRAMES):
                h, c = cell.step(gx[t:t + 1], h, c)
                ys.append(h)
            x = torch.cat(ys, 0)
            hs.append(h)
            cs.append(c * CELL_SCALE)
        logits = self.net.head(x, p)                                  # [8, 514]
        mask = logits.transpose(0, 1).reshape(1, 2, BINS, FRAMES)
        return (mask, torch.cat(hs, 0).reshape(LAYERS, 1, UNITS, 1),
                torch.cat(cs, 0).reshape(LAYERS, 1, UNITS, 1))


def calibrate_masks(net, scale, offset):
    """Folds z -> scale * z + offset on the magnitude mask logits into the layers that sum to them (the phase
    half stays). Fit on the validation speakers after training: the trained masks are sharper than suits
    voices and noises the network never heard."""
    with torch.no_grad():
        for layer in (net.out, net.ahead, net.hidden_out):
            if layer is not None:
                layer.weight[:BINS] *= scale
        net.out.bias[:BINS] = net.out.bias[:BINS] * scale + offset


def net_for_state(state):
    """A network of the layout a checkpoint was saved with, holding its weights."""
    net = NsNet(state["ahead.weight"].shape[1] // PROJ if "ahead.weight" in state else 0,
                "proj_log.weight" in state,
                state["hidden.weight"].shape[0] if "hidden.weight" in state else 0)
    net.load_state_dict(state)
    return net


def fold_identities(path):
    """Replaces Identity nodes fed by an initializer with that initializer."""
    import onnx
    m = onnx.load(path)
    g = m.graph
    inits = {t.name: t for t in g.initializer}
    outputs = {o.name for o in g.output}
    keep = []
    for node in g.node:
        if node.op_type == "Identity" and node.input[0] in inits and node.output[0] not in outputs:
            t = onnx.TensorProto()
            t.CopyFrom(inits[node.input[0]])
            t.name = node.output[0]
            g.initializer.append(t)
            inits[t.name] = t
        else:
            keep.append(node)
    del g.node[:]
    g.node.extend(keep)
    used = {i for n in g.node for i in n.input}
    dead = [t for t in g.initializer if t.name not in used]
    for t in dead:
        g.initializer.remove(t)
    onnx.checker.check_model(m)
    onnx.save(m, path)


def export(net, path):
    Dense.plain = True
    block = OnnxBlock(net).eval()
    args = (torch.zeros(1, 2, BINS, FRAMES), torch.zeros(LAYERS, 1, UNITS, 1),
            torch.zeros(LAYERS, 1, UNITS, 1))
    torch.onnx.export(block, args, path, opset_version=11, input_names=["input", "h0", "c0"],
                      output_names=["mask", "h", "c"], do_constant_folding=True)
    fold_identities(path)
    return block


def load_onnx_weights(net, path):
    """Starts the network from an exported file: the MatMul weights in order of
    first use are proj, the log branch where the file has it (257 x 256), LSTM 1
    input, LSTM 1 recurrent, LSTM 2 input, LSTM 2 recurrent, output, the head's
    hidden layer and its output where the file has them (448 x N, N x 514) and
    the look-ahead where the file has it; a branch the file lacks stays at zero
    (the hidden layer keeps its fresh weights). The biases keep their names."""
    import onnx
    from onnx import numpy_helper
    m = onnx.load(path)
    inits = {t.name: numpy_helper.to_array(t) for t in m.graph.initializer}
    order = []
    for node in m.graph.node:
        if node.op_type == "MatMul":
            order += [i for i in node.input if i in inits and i not in order]
    shapes = [inits[n].shape for n in order]
    has_log = (BINS, PROJ) in shapes
    has_hidden = any(sh[0] == UNITS + PROJ and sh[1] != FEATURES for sh in shapes)
    dense = ([net.proj] + ([net.proj_log] if has_log else [])
             + [net.cells[0].wx, net.cells[0].wh, net.cells[1].wx, net.cells[1].wh, net.out]
             + ([net.hidden, net.hidden_out] if has_hidden else []))
    if len(order) > len(dense):
        dense.append(net.ahead)
    if None in dense:
        sys.exit(f"{path} has a branch this network lacks: give its layout (--ahead, --log-branch, --head-hidden)")
    assert [tuple(d.weight.shape[::-1]) for d in dense] == shapes, shapes
    with torch.no_grad():
        for layer, name in zip(dense, order):
            layer.weight.copy_(torch.from_numpy(inits[name].T.copy()))
        for name, p in net.named_parameters():
            if name.endswith("bias") and (has_hidden or not name.startswith("hidden.")):
                p.copy_(torch.from_numpy(inits["net." + name].copy()))


def check_export(block, path, trials=5):
    """OpenCV's run of the file against torch on random in-range inputs."""
    import cv2
    cvnet = cv2.dnn.readNetFromONNX(path)
    rng = np.random.default_rng(1)
    worst = 0.0
    for _ in range(trials):
        inp = np.concatenate([rng.uniform(0, 1, (1, 1, BINS, FRAMES)),
                              rng.uniform(-0.996, 0.996, (1, 1, BINS, FRAMES))], 1).astype(np.float32)
        h0 = rng.uniform(-1, 1, (LAYERS, 1, UNITS, 1)).astype(np.float32)
        c0 = rng.uniform(-40, 40, (LAYERS, 1, UNITS, 1)).astype(np.float32)
        with torch.no_grad():
            ref = [t.numpy() for t in block(*(torch.from_numpy(a) for a in (inp, h0, c0)))]
        cvnet.setInput(inp, "input")
        cvnet.setInput(h0, "h0")
        cvnet.setInput(c0, "c0")
        got = cvnet.forward(["mask", "h", "c"])
        for r, g in zip(ref, got):
            worst = max(worst, float(np.max(np.abs(r.reshape(-1) - g.reshape(-1)))))
    return worst


# --- main -----------------------------------------------------------------------------

def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    ap.add_argument("--data", default=os.path.join(REPO, "data", "ns"),
                    help="espeak pools and held-out clips (make_ns_data.py)")
    ap.add_argument("--real", default=os.path.join(REPO, "data", "ns_real"),
                    help="real-speech pools (ns_real_data.py)")
    ap.add_argument("--steps", type=int, default=8000)
    ap.add_argument("--out", default=os.path.join(REPO, "models", "ns_example.onnx"))
    ap.add_argument("--checkpoint", default=os.path.join(REPO, "data", "ns_real", "ns_example.pt"),
                    help="written every few hundred steps; a run finding it resumes from it")
    ap.add_argument("--export-only", metavar="CHECKPOINT")
    ap.add_argument("--init-onnx", metavar="MODEL",
                    help="start from the weights of an exported model instead of fresh ones")
    ap.add_argument("--validate-only", action="store_true",
                    help="validate the starting weights (checkpoint, --init-onnx or fresh) and stop")
    ap.add_argument("--full-validation", action="store_true",
                    help="with --validate-only: the validation speakers in the test set's layout (float path)")
    ap.add_argument("--validate-every", type=int, default=1000)
    ap.add_argument("--max-minutes", type=float, default=57.0,
                    help="stop early (and say so) if the machine is too slow")
    ap.add_argument("--bench", action="store_true", help="time 20 steps and stop")
    ap.add_argument("--threads", type=int, default=THREADS)
    ap.add_argument("--espeak-babble-weight", type=float, default=0.5,
                    help="relative share of espeak babble among the noises")
    ap.add_argument("--babble-weight", type=float, default=NOISE_WEIGHTS["babble"],
                    help="relative share of real-talker babble among the noises")
    ap.add_argument("--stream-seed", type=int, default=SEED,
                    help="seed of the training streams (a second stage draws other streams)")
    ap.add_argument("--sd-weight", type=float, default=0.0,
                    help="weigh speech distortion against the noise left in (0: the plain error; 0.5..1)")
    ap.add_argument("--mr-weight", type=float, default=MR_WEIGHT,
                    help="weight of the multi-resolution spectral term (dB per nat)")
    ap.add_argument("--lr", type=float, default=LR, help="peak learning rate (after 100 warm-up steps)")
    ap.add_argument("--clean-share", type=float, default=CLEAN_SHARE,
                    help="share of noise-free training streams (noisy = clean)")
    ap.add_argument("--peak-db", type=float, nargs=2, default=PEAK_DB_RANGE, metavar=("LOW", "HIGH"),
                    help="range of the training streams' peak level in dBFS")
    ap.add_argument("--ahead", type=int, default=AHEAD, choices=range(FRAMES),
                    help="frames of look-ahead inside a block for the mask logits (0: none)")
    ap.add_argument("--log-branch", action="store_true", default=LOG_BRANCH,
                    help="add the log-magnitude branch to the input projection")
    ap.add_argument("--head-hidden", type=int, default=HEAD_HIDDEN,
                    help="units of the hidden layer beside the output projection (0: none)")
    ap.add_argument("--branches-only", action="store_true",
                    help="train only the added branches (look-ahead, log branch, hidden layer)")
    ap.add_argument("--mask-scale", type=float, default=1.0,
                    help="validate and export with the magnitude mask logits z as S z + O (see --mask-offset)")
    ap.add_argument("--mask-offset", type=float, default=0.0)
    a = ap.parse_args()

    torch.set_num_threads(a.threads)
    torch.manual_seed(SEED)
    net = NsNet(a.ahead, a.log_branch, a.head_hidden)
    tables = initial_state_tables()
    pipe = Pipeline(net)
    if a.init_onnx:
        load_onnx_weights(net, a.init_onnx)
    if a.validate_only:
        if os.path.isfile(a.checkpoint) and not a.init_onnx:
            net = net_for_state(torch.load(a.checkpoint)["net"])
            pipe = Pipeline(net)
        calibrate_masks(net, a.mask_scale, a.mask_offset)
        net.eval()
        v = validate_real(pipe, tables, real_validation_clips(a.real, a.full_validation),
                          ("float",) if a.full_validation else ("float", "fixed"))
        print({k: round(x, 2) for k, x in v.items()}, flush=True)
        return
    if a.export_only:
        net = net_for_state(torch.load(a.export_only)["net"])
    else:
        train(a, net, pipe, tables)
    calibrate_masks(net, a.mask_scale, a.mask_offset)
    net.eval()
    os.makedirs(os.path.dirname(a.out), exist_ok=True)
    block = export(net, a.out)
    print(f"exported {a.out} ({os.path.getsize(a.out) / 1e6:.2f} MB); "
          f"OpenCV vs torch max |diff| {check_export(block, a.out):.2e}", flush=True)


def make_mixer(a):
    speech = ns_real_data.by_speaker(ns_real_data.load_clips(os.path.join(a.real, "speech_train.npz")))
    effects = [(src, y) for _, src, y in ns_real_data.load_clips(os.path.join(a.real, "noise_train.npz"))]
    espeak = babble = None
    if os.path.isfile(os.path.join(a.data, "train_speech.npz")):
        espeak = load_pool(os.path.join(a.data, "train_speech.npz"))
        babble = load_pool(os.path.join(a.data, "train_babble.npz"))
    return Mixer(speech, effects, espeak, babble, {"espeak_babble": a.espeak_babble_weight, "babble": a.babble_weight},
                 a.clean_share, tuple(a.peak_db))


def train(a, net, pipe, tables):
    real_clips = real_validation_clips(a.real)
    espeak_clips = load_eval_clips(a.data) if os.path.isdir(os.path.join(a.data, "eval")) else None
    params = list(net.parameters())
    if a.branches_only:  # the started network stays as it is; only the added branches learn
        params = [p for n, p in net.named_parameters() if n.split(".")[0] in NsNet.BRANCHES]
    opt = torch.optim.Adam(params, lr=a.lr)
    sched = torch.optim.lr_scheduler.LambdaLR(
        opt, lambda s: (LR_FINAL / a.lr) ** (s / max(a.steps, 1)) if s > 100 else max(s, 1) / 100)
    start = 0
    if os.path.isfile(a.checkpoint) and not a.bench:
        ck = torch.load(a.checkpoint)
        net.load_state_dict(ck["net"])  # same layout: the optimiser state must match it too
        opt.load_state_dict(ck["opt"])
        sched.load_state_dict(ck["sched"])
        start = ck["step"]
        print(f"resuming from {a.checkpoint} at step {start}", flush=True)
    # A resumed run draws its streams from a seed of its own starting step.
    streams = Streams(make_mixer(a), tables, a.stream_seed + start)
    t0 = time.time()
    run = np.zeros(3)
    steps = start + 20 if a.bench else a.steps
    for step in range(start + 1, steps + 1):
        win, cln, h, c, fixed, first, ref = streams.batch()
        if a.sd_weight:
            out, h, c, speech = pipe.run(win, h, c, fixed, first, cln)
            loss, wave, spec = chunk_loss(out, cln, ref, a.mr_weight, speech, a.sd_weight)
        else:
            out, h, c = pipe.run(win, h, c, fixed, first)
            loss, wave, spec = chunk_loss(out, cln, ref, a.mr_weight)
        opt.zero_grad()
        loss.backward()
        torch.nn.utils.clip_grad_norm_(params, CLIP_NORM)
        opt.step()
        sched.step()
        streams.advance(h, c)
        run += (loss.item(), wave.item(), spec.item())
        if step % 50 == 0:
            print(f"step {step} loss {run[0] / 50:.3f} (wave {run[1] / 50:.2f} dB, spec {run[2] / 50:.4f}) "
                  f"lr {sched.get_last_lr()[0]:.2e} {time.time() - t0:.0f}s", flush=True)
            run[:] = 0
        if a.bench and step == steps:
            print(f"{(time.time() - t0) / 20:.3f} s/step")
            sys.exit(0)
        late = (time.time() - t0) / 60 > a.max_minutes
        if late:
            print(f"stopping early at step {step}: {a.max_minutes} minutes reached", flush=True)
        if step % CHECKPOINT_EVERY == 0 or step == steps or late:
            torch.save({"net": net.state_dict(), "opt": opt.state_dict(), "sched": sched.state_dict(),
                        "step": step}, a.checkpoint)
        if step % a.validate_every == 0 or step == steps or late:
            net.eval()
            v = validate_real(pipe, tables, real_clips)
            e = validate(pipe, tables, espeak_clips) if espeak_clips else None
            net.train()
            print(f"step {step} validation speakers: 0 dB gain float {v['float_0dB']:+.2f} "
                  f"16-bit {v['fixed_0dB']:+.2f}, babble {v['float_babble0']:+.2f}, 10 dB {v['float_10dB']:+.2f}; "
                  f"clean in: SI-SDR >= {v['float_clean_sdr']:.1f} / {v['fixed_clean_sdr']:.1f} dB, "
                  f"level {v['float_clean_level']:+.2f} / {v['fixed_clean_level']:+.2f} dB"
                  + (f"; espeak 0 dB {e['float']:+.2f} / {e['fixed']:+.2f}" if e else ""), flush=True)
            torch.save({"net": net.state_dict(), "step": step, "validation": v},
                       f"{os.path.splitext(a.checkpoint)[0]}_step{step}.pt")
        if late:
            steps = step
            break
    print(f"training: steps {start + 1}-{steps}, {(time.time() - t0) / 60:.1f} min on "
          f"{torch.get_num_threads()} threads", flush=True)


if __name__ == "__main__":
    main()
