#!/usr/bin/python3
# SPDX-License-Identifier: BSD-3-Clause
"""Suppressor quality on held-out speech, measured through the library.

Two evaluation sets, reported separately:
  real    recorded voices of held-out speakers (data/ns_real/eval, made by
          tools/train/ns_real_data.py --eval-set when missing): six noises
          (babble, white, pink, brown, hum, effects) at 0, 5, 10 dB, and
          clean speech as input (clean_inf_*)
  espeak  held-out espeak-ng voices and generated noises (data/ns/eval, made
          by tools/train/make_ns_data.py when missing)
Each method denoises every noisy clip; outputs are latency-aligned with the
input and scored against the clean speech:
  net16     ns_denoise --host onnx:MODEL            (16-bit path)
  netf      ns_denoise --host onnx:MODEL --float    (float path)
  spectral  ns_denoise --host spectral
  transp    ns_denoise --host transparent
  webrtc    ns_peers --method webrtc   (WebRTC noise suppression, kVeryHigh)
  speex     ns_peers --method speexdsp (speexdsp preprocessor denoiser)
Per input SNR a table of the SI-SDR gain (dB) and of the STOI change per noise
type; for clean input the output's SI-SDR, its level change (dB) and STOI.

Usage: eval_ns.py [--set real|espeak|both] [--dir CLIPS] [--model M.onnx]
                  [--tools build/native/tools] [--snr 0 5 10] [--clips K]
                  [--jobs 4] [--methods net16,netf,...] [--check] [--json OUT]
                  [--brief]
  --check       also prints every quality target of the network as met or
                missed with its figure (real set), exit status 1 if any is missed
  --brief       one line per method (means over all noisy clips; clean input)
  --quick-real DIR --cache CACHE [--min-gain DB] [--max-below-spectral DB]
                [--min-clean-sisdr DB]
                quality floor on a few real held-out clips made in DIR from
                the packages cached in CACHE: exits 1 unless both network
                paths beat `transparent` and reach the floors; 77 when the
                clips cannot be made (packages not fetchable)
  --quick DIR --floor DB
                the same on a small espeak subset made in DIR
  --si-sdr CLEAN FILE...   prints the SI-SDR (dB) of each FILE on one line
  --scores CLEAN FILE...   prints "SI-SDR STOI" of each FILE, one line each
"""
import argparse
import json
import os
import queue
import re
import shutil
import subprocess
import sys
import tempfile
import wave
from concurrent.futures import ThreadPoolExecutor

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.abspath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(REPO, "tools", "train"))
import ns_targets  # noqa: E402
from stoi import stoi  # noqa: E402

RATE = 16000
ALL_METHODS = ("net16", "netf", "spectral", "transp", "webrtc", "speex")
NETWORK_METHODS = ns_targets.NETWORK_METHODS
PEER_METHODS = ("webrtc", "speex")
REAL_NOISES = ("babble", "white", "pink", "brown", "hum", "effects")
REAL_DIR = os.path.join(REPO, "data", "ns_real", "eval")
REAL_CACHE = os.path.join(REPO, "data", "ns_real", "cache")
REAL_DATA_SCRIPT = os.path.join(REPO, "tools", "train", "ns_real_data.py")
ESPEAK_ROOT = os.path.join(REPO, "data", "ns")
ESPEAK_NOISES = ("white", "pink", "brown", "hum", "babble", "clicks", "modulated")
SKIP = 77  # "cannot be measured here" (CTest's skip code)
NOISY_CLIP = re.compile(r"^([a-z]+)_(-?\d+)dB_(\d+)_noisy\.wav$")
CLEAN_CLIP = re.compile(r"^clean_inf_(\d+)_noisy\.wav$")
CLEAN = "clean"  # the level of clean-input clips
TASKSET = shutil.which("taskset")


def read_wav(path):
    with wave.open(path) as w:
        if w.getnchannels() != 1 or w.getsampwidth() != 2:
            raise ValueError(f"{path}: not mono 16-bit")
        return np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").astype(np.float64) / 32768


def si_sdr(est, ref):
    ref = ref - ref.mean()
    est = est - est.mean()
    t = (np.dot(est, ref) / (np.dot(ref, ref) + 1e-12)) * ref
    return float(10 * np.log10((np.sum(t ** 2) + 1e-12) / (np.sum((est - t) ** 2) + 1e-12)))


def level_db(y, x):
    return float(10 * np.log10((np.sum(y ** 2) + 1e-12) / (np.sum(x ** 2) + 1e-12)))


# --- clips -------------------------------------------------------------------

class Clip:
    def __init__(self, folder, name, kind, level):
        self.name, self.kind, self.level = name, kind, level  # level: SNR in dB or CLEAN
        self.noisy = os.path.join(folder, name + "_noisy.wav")
        self.clean = os.path.join(folder, name + "_clean.wav")


def find_clips(folder, snrs, clips=None, noise_order=()):
    """The clips of `folder` at the SNRs asked for, plus the clean-input ones,
    noise types in `noise_order` first; at most `clips` per noise and level."""
    found = []
    for f in sorted(os.listdir(folder)):
        m, c = NOISY_CLIP.match(f), CLEAN_CLIP.match(f)
        if m and int(m.group(2)) in snrs and (clips is None or int(m.group(3)) < clips):
            found.append(Clip(folder, f[:-len("_noisy.wav")], m.group(1), int(m.group(2))))
        elif c and (clips is None or int(c.group(1)) < clips):
            found.append(Clip(folder, f[:-len("_noisy.wav")], CLEAN, CLEAN))
    rank = {k: i for i, k in enumerate(noise_order)}
    unnamed = len(rank)
    rank[CLEAN] = unnamed + 1  # after every noise type, named or not
    return sorted(found, key=lambda c: (rank.get(c.kind, unnamed), c.kind,
                                        -1 if c.level == CLEAN else c.level, c.name))


def noise_kinds(clips):
    kinds = []
    for c in clips:
        if c.kind != CLEAN and c.kind not in kinds:
            kinds.append(c.kind)
    return kinds


# --- running the methods -----------------------------------------------------

def command(method, tools, model, noisy, out):
    denoise = [os.path.join(tools, "ns_denoise"), noisy, out]
    return {"net16": denoise + ["--host", "onnx:" + model],
            "netf": denoise + ["--host", "onnx:" + model, "--float"],
            "spectral": denoise + ["--host", "spectral"],
            "transp": denoise + ["--host", "transparent"],
            "webrtc": [os.path.join(tools, "ns_peers"), noisy, out, "--method", "webrtc"],
            "speex": [os.path.join(tools, "ns_peers"), noisy, out, "--method", "speexdsp"]}[method]


class CpuSlots:
    """One CPU per parallel job. OpenCV's dnn spreads a tiny network over
    every core through TBB and gets slower for it; a job pinned to one core
    runs faster and leaves the other cores to the other jobs."""

    def __init__(self, jobs):
        cpus = sorted(os.sched_getaffinity(0))
        self.free = queue.Queue()
        for i in range(jobs):
            self.free.put(cpus[i * len(cpus) // jobs] if len(cpus) >= jobs else None)

    def run(self, cmd):
        cpu = self.free.get()
        try:
            # taskset (util-linux) rather than a preexec_fn, which is unsafe
            # in a process with threads.
            pin = ["taskset", "-c", str(cpu)] if cpu is not None and TASKSET else []
            return subprocess.run(pin + cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        finally:
            self.free.put(cpu)


def score_input(clip):
    x, clean = read_wav(clip.noisy), read_wav(clip.clean)
    return {"sisdr": si_sdr(x, clean), "stoi": stoi(clean, x, RATE)}


def run_clip(slots, method, tools, model, clip, work):
    out = os.path.join(work, f"{clip.name}.{method}.wav")
    r = slots.run(command(method, tools, model, clip.noisy, out))
    if r.returncode != 0:
        raise RuntimeError(f"{method} on {clip.name} failed: {r.stderr.strip() or r.stdout.strip()}")
    y, clean, x = read_wav(out), read_wav(clip.clean), read_wav(clip.noisy)
    os.remove(out)
    if y.size != x.size:
        raise RuntimeError(f"{method} on {clip.name}: {y.size} samples out for {x.size} in")
    return {"sisdr": si_sdr(y, clean), "stoi": stoi(clean, y, RATE), "level_db": level_db(y, x)}


def evaluate(methods, tools, model, clips, jobs):
    """Rows, one per method and clip: method, clip, kind, level, and the
    input's and output's SI-SDR and STOI (and the output's level change)."""
    slots = CpuSlots(jobs)
    with tempfile.TemporaryDirectory() as work, ThreadPoolExecutor(jobs) as pool:
        inputs = [pool.submit(score_input, c) for c in clips]
        outs = [(m, c, pool.submit(run_clip, slots, m, tools, model, c, work))
                for m in methods for c in clips]
        ins = {c.name: f.result() for c, f in zip(clips, inputs)}
        rows = []
        for m, c, f in outs:
            o = f.result()
            rows.append({"method": m, "clip": c.name, "kind": c.kind, "level": c.level,
                         "sisdr_in": ins[c.name]["sisdr"], "stoi_in": ins[c.name]["stoi"],
                         "sisdr_out": o["sisdr"], "stoi_out": o["stoi"], "level_db": o["level_db"]})
    return rows


# --- summaries and tables ----------------------------------------------------

def summarise(rows):
    """summary[method][snr] (per noise type and mean over noise types) and
    summary[method]["clean"], as ns_targets describes them."""
    s = {}
    for m in dict.fromkeys(r["method"] for r in rows):
        mine = [r for r in rows if r["method"] == m]
        s[m] = {}
        for level in sorted({r["level"] for r in mine if r["level"] != CLEAN}):
            at = [r for r in mine if r["level"] == level]
            kinds = list(dict.fromkeys(r["kind"] for r in at))
            gain = {k: float(np.mean([r["sisdr_out"] - r["sisdr_in"] for r in at if r["kind"] == k]))
                    for k in kinds}
            dstoi = {k: float(np.mean([r["stoi_out"] - r["stoi_in"] for r in at if r["kind"] == k]))
                     for k in kinds}
            s[m][level] = {"gain": gain, "dstoi": dstoi,
                           "mean_gain": float(np.mean(list(gain.values()))),
                           "mean_dstoi": float(np.mean(list(dstoi.values())))}
        clean = [r for r in mine if r["level"] == CLEAN]
        if clean:
            lv = [r["level_db"] for r in clean]
            s[m][CLEAN] = {"sisdr": float(np.mean([r["sisdr_out"] for r in clean])),
                           "sisdr_min": float(min(r["sisdr_out"] for r in clean)),
                           "level_db": float(np.mean(lv)),
                           "level_worst": float(max(lv, key=abs)),
                           "dstoi": float(np.mean([r["stoi_out"] - r["stoi_in"] for r in clean]))}
    return s


def input_figures(rows, level, kind):
    at = {r["clip"]: r for r in rows if r["level"] == level and r["kind"] == kind}
    return (float(np.mean([r["sisdr_in"] for r in at.values()])),
            float(np.mean([r["stoi_in"] for r in at.values()])))


def tables(rows, summary):
    methods = list(summary)
    kinds = list(dict.fromkeys(r["kind"] for r in rows if r["level"] != CLEAN))
    levels = sorted({r["level"] for r in rows if r["level"] != CLEAN})
    w = max([9] + [len(k) + 2 for k in kinds])
    head = f"{'method':<9}" + "".join(f"{k:>{w}}" for k in kinds) + f"{'mean':>{w}}"
    lines = []
    for level in levels:
        n = len({r["clip"] for r in rows if r["level"] == level})
        ins = [input_figures(rows, level, k) for k in kinds]
        lines += ["", f"input SNR {level} dB ({n} clips): SI-SDR gain (dB)", head,
                  f"{'(input)':<9}" + "".join(f"{v[0]:>{w}.2f}" for v in ins) +
                  f"{np.mean([v[0] for v in ins]):>{w}.2f}"]
        for m in methods:
            g = summary[m][level]
            lines.append(f"{m:<9}" + "".join(f"{g['gain'][k]:>+{w}.2f}" for k in kinds) +
                         f"{g['mean_gain']:>+{w}.2f}")
        lines += [f"input SNR {level} dB: STOI change", head,
                  f"{'(input)':<9}" + "".join(f"{v[1]:>{w}.3f}" for v in ins) +
                  f"{np.mean([v[1] for v in ins]):>{w}.3f}"]
        for m in methods:
            g = summary[m][level]
            lines.append(f"{m:<9}" + "".join(f"{g['dstoi'][k]:>+{w}.3f}" for k in kinds) +
                         f"{g['mean_dstoi']:>+{w}.3f}")
    if any(CLEAN in summary[m] for m in methods):
        n = len({r["clip"] for r in rows if r["level"] == CLEAN})
        lines += ["", f"clean speech in ({n} clips)",
                  f"{'method':<9}{'SI-SDR':>9}{'lowest':>9}{'level':>9}{'worst':>9}{'dSTOI':>9}"]
        for m in methods:
            c = summary[m].get(CLEAN)
            if c:
                lines.append(f"{m:<9}{c['sisdr']:>9.2f}{c['sisdr_min']:>9.2f}{c['level_db']:>+9.2f}"
                             f"{c['level_worst']:>+9.2f}{c['dstoi']:>+9.3f}")
    return "\n".join(lines)


def brief(rows, summary):
    """One line per method: means over every noisy clip, and clean input."""
    levels = sorted({r["level"] for r in rows if r["level"] != CLEAN})
    noisy = len({r["clip"] for r in rows if r["level"] != CLEAN})
    clean = len({r["clip"] for r in rows if r["level"] == CLEAN})
    lines = [f"{'method':<10}{'SI-SDR gain':>12}{'STOI change':>13}   clean in: SI-SDR out, level"
             f"   ({noisy} noisy clips at {', '.join(f'{l}' for l in levels)} dB; {clean} clean)"]
    for m in summary:
        mine = [r for r in rows if r["method"] == m and r["level"] != CLEAN]
        gain = np.mean([r["sisdr_out"] - r["sisdr_in"] for r in mine])
        dstoi = np.mean([r["stoi_out"] - r["stoi_in"] for r in mine])
        c = summary[m].get(CLEAN)
        tail = f"{c['sisdr']:.2f} dB, {c['level_db']:+.2f} dB" if c else "-"
        lines.append(f"{m:<10}{gain:>+9.2f} dB{dstoi:>+13.3f}   {tail}")
    return "\n".join(lines)


# --- the sets ----------------------------------------------------------------

def make_real_set(out_dir, cache, quick=False, clips=None):
    """Runs the data script; returns its exit status (SKIP when the packages
    cannot be fetched, with the script's reason on its output)."""
    if not os.path.exists(REAL_DATA_SCRIPT):
        print(f"SKIP: {os.path.relpath(REAL_DATA_SCRIPT, REPO)} is missing", flush=True)
        return SKIP
    cmd = [sys.executable, REAL_DATA_SCRIPT, "--quick-eval" if quick else "--eval-set", out_dir,
           "--cache", cache]
    if clips is not None:
        cmd += ["--clips", str(clips)]
    return subprocess.run(cmd).returncode


def real_set(clip_dir, cache):
    if not os.path.isdir(clip_dir) or not os.listdir(clip_dir):
        rc = make_real_set(clip_dir, cache)
        if rc != 0:
            sys.exit(rc)
    return clip_dir


def espeak_set(root, clips, seconds):
    clip_dir = os.path.join(root, "eval")
    if not os.path.isdir(clip_dir):
        subprocess.run([sys.executable, os.path.join(REPO, "tools", "train", "make_ns_data.py"),
                        "--out", root, "--eval-only", "--eval-clips", str(clips),
                        "--eval-seconds", str(seconds)], check=True)
    return clip_dir


def espeak_quick_set(dir_):
    """The espeak quality-floor subset: 8 clips of 8.5 s (crossing the 16-bit
    path's cell-state shrink), held-out voices, every noise type at 0 dB plus
    babble at 5 dB; deterministic."""
    import make_ns_data
    import ns_data
    clip_dir = os.path.join(dir_, "eval")
    if not os.path.isdir(clip_dir):
        pool = [y for _, y in ns_data.make_pool("heldout", 24, make_ns_data.SEED_HELDOUT_SPEECH)]
        make_ns_data.make_eval_set(clip_dir, pool[:16], pool[16:], 1, 8.5)
    return [c for c in find_clips(clip_dir, (0, 5), 1)
            if c.level == 0 or (c.kind == "babble" and c.level == 5)]


# --- modes ---------------------------------------------------------------------

def mean_gain(rows, method):
    return float(np.mean([r["sisdr_out"] - r["sisdr_in"] for r in rows
                          if r["method"] == method and r["level"] != CLEAN]))


def quick_real(a):
    """The CTest floor on a few real held-out clips."""
    shutil.rmtree(a.quick_real, ignore_errors=True)
    rc = make_real_set(a.quick_real, a.cache, quick=True, clips=a.clips)
    if rc == SKIP:
        print("SKIP: real held-out clips not available (see the line above)")
        return SKIP
    if rc != 0:
        print(f"making the real held-out clips failed (exit status {rc})")
        return 1
    clips = find_clips(a.quick_real, a.snr, None, REAL_NOISES)
    methods = list(NETWORK_METHODS) + ["spectral", "transp"]
    rows = evaluate(methods, a.tools, a.model, clips, a.jobs)
    gains = {m: mean_gain(rows, m) for m in methods}
    clean = {m: float(np.mean([r["sisdr_out"] for r in rows if r["method"] == m and r["level"] == CLEAN]))
             for m in methods if any(r["level"] == CLEAN for r in rows)}
    print(f"{len(clips)} real held-out clips; mean SI-SDR gain: " +
          ", ".join(f"{m} {v:+.2f} dB" for m, v in gains.items()))
    if clean:
        print("clean speech in, SI-SDR out: " + ", ".join(f"{m} {v:.2f} dB" for m, v in clean.items()) +
              " (transp: |X| restored wherever the mask range allows)")
    ok = True
    for m in NETWORK_METHODS:
        checks = [(gains[m] > gains["transp"], f"beats transp ({gains['transp']:+.2f})")]
        if a.min_gain is not None:
            checks.append((gains[m] >= a.min_gain, f"gain >= {a.min_gain:+.2f}"))
        if a.max_below_spectral is not None:
            need = gains["spectral"] - a.max_below_spectral
            checks.append((gains[m] >= need, f"gain >= spectral - {a.max_below_spectral:g} ({need:+.2f})"))
        if a.min_clean_sisdr is not None:
            if m not in clean:
                checks.append((False, "clean-input clips missing"))
            else:
                checks.append((clean[m] >= a.min_clean_sisdr, f"clean SI-SDR >= {a.min_clean_sisdr:g}"))
        for passed, what in checks:
            print(f"  {m}: {'ok    ' if passed else 'FAILED'} {what}")
            ok = ok and passed
    return 0 if ok else 1


def quick_espeak(a):
    clips = espeak_quick_set(a.quick)
    methods = list(NETWORK_METHODS) + ["transp"]
    rows = evaluate(methods, a.tools, a.model, clips, a.jobs)
    means = {m: mean_gain(rows, m) for m in methods}
    print("quality floor: " + ", ".join(f"{m} {v:+.2f} dB" for m, v in means.items()) +
          (f" (floor {a.floor:+.2f} dB)" if a.floor is not None else ""))
    ok = all(means[m] > means["transp"] for m in NETWORK_METHODS)
    if a.floor is not None:
        ok = ok and all(means[m] >= a.floor for m in NETWORK_METHODS)
    return 0 if ok else 1


def full(a, methods):
    sets = ["real", "espeak"] if a.set == "both" else [a.set]
    if a.dir and len(sets) > 1:
        sys.exit("--dir names the clips of one set: use --set real or --set espeak")
    report, all_met = {"model": a.model, "sets": {}}, True
    for name in sets:
        if name == "real":
            folder = real_set(a.dir or REAL_DIR, a.cache or REAL_CACHE)
            clips = find_clips(folder, a.snr, a.clips, REAL_NOISES)
        else:
            folder = a.dir or espeak_set(a.data, a.clips or 6, a.seconds)
            clips = find_clips(folder, a.snr, a.clips, ESPEAK_NOISES)
        if not clips:
            sys.exit(f"no evaluation clips in {folder}")
        rows = evaluate(methods, a.tools, a.model, clips, a.jobs)
        summary = summarise(rows)
        if a.brief:
            print(brief(rows, summary))
        else:
            print(f"\n=== {name} set: {folder}, {len(clips)} clips ({', '.join(noise_kinds(clips))}"
                  f"{' + clean input' if any(c.level == CLEAN for c in clips) else ''}), model {a.model}")
            print(tables(rows, summary))
        entry = {"dir": folder, "summary": {m: {str(k): v for k, v in s.items()} for m, s in summary.items()},
                 "rows": rows}
        if a.check and name == "real":
            targets = ns_targets.check(summary)
            print("\ntargets on held-out real speech:")
            print(ns_targets.report(targets))
            entry["targets"] = [t._asdict() for t in targets]
            all_met = all(t.met for t in targets)
        report["sets"][name] = entry
    if a.json:
        with open(a.json, "w") as f:
            json.dump(report, f, indent=1)
    return 0 if all_met else 1


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    ap.add_argument("--set", choices=("real", "espeak", "both"), default="real")
    ap.add_argument("--dir", help="folder of the clips (one set only)")
    ap.add_argument("--cache", help=f"package cache of the real set (default {REAL_CACHE})")
    ap.add_argument("--data", default=ESPEAK_ROOT, help="root of the espeak data (its clips in eval/)")
    ap.add_argument("--tools", default=os.path.join(REPO, "build", "native", "tools"),
                    help="folder of ns_denoise and ns_peers")
    ap.add_argument("--model", default=os.path.join(REPO, "models", "ns_example.onnx"))
    ap.add_argument("--snr", type=int, nargs="+", default=[0, 5, 10])
    ap.add_argument("--clips", type=int, help="at most K clips per noise type and SNR")
    ap.add_argument("--seconds", type=float, default=9.0, help="clip length of a new espeak set")
    ap.add_argument("--jobs", type=int, default=4)
    ap.add_argument("--methods", default=",".join(ALL_METHODS))
    ap.add_argument("--check", action="store_true")
    ap.add_argument("--brief", action="store_true", help="one line per method instead of the tables")
    ap.add_argument("--json")
    ap.add_argument("--quick-real", metavar="DIR")
    ap.add_argument("--min-gain", type=float)
    ap.add_argument("--max-below-spectral", type=float)
    ap.add_argument("--min-clean-sisdr", type=float)
    ap.add_argument("--quick", metavar="DIR")
    ap.add_argument("--floor", type=float)
    ap.add_argument("--si-sdr", nargs="+", metavar="WAV")
    ap.add_argument("--scores", nargs="+", metavar="WAV")
    a = ap.parse_args()
    if a.jobs < 1:
        ap.error("--jobs must be at least 1")
    for files in (a.si_sdr, a.scores):
        if files is not None and len(files) < 2:
            ap.error("--si-sdr and --scores need CLEAN and at least one FILE")
    if a.si_sdr:
        clean = read_wav(a.si_sdr[0])
        print(" ".join(f"{si_sdr(read_wav(f), clean):.2f}" for f in a.si_sdr[1:]))
        return 0
    if a.scores:
        clean = read_wav(a.scores[0])
        for f in a.scores[1:]:
            y = read_wav(f)
            print(f"{si_sdr(y, clean):.2f} {stoi(clean, y, RATE):.3f}")
        return 0
    if a.quick_real:
        if not a.cache:
            ap.error("--quick-real needs --cache")
        return quick_real(a)
    if a.quick:
        return quick_espeak(a)

    methods = a.methods.split(",")
    unknown = set(methods) - set(ALL_METHODS)
    if unknown:
        ap.error(f"unknown methods {sorted(unknown)}")
    if set(methods) & set(PEER_METHODS) and not os.path.exists(os.path.join(a.tools, "ns_peers")):
        print("ns_peers not built (libwebrtc-audio-processing-dev / libspeexdsp-dev missing): "
              "leaving out webrtc and speex", file=sys.stderr)
        methods = [m for m in methods if m not in PEER_METHODS]
    return full(a, methods)


if __name__ == "__main__":
    sys.exit(main())
