#!/usr/bin/python3
# SPDX-License-Identifier: BSD-3-Clause
"""Suppressor quality on the held-out set, measured through the library.

For every held-out clip (held-out voices, held-out noise seeds; made by
tools/train/make_ns_data.py when missing) each method denoises the noisy clip
and the SI-SDR improvement over the noisy input is taken against the clean
speech (outputs are latency-aligned with the input):
  net16     ns_denoise --host onnx:MODEL            (16-bit path)
  netf      ns_denoise --host onnx:MODEL --float    (float path)
  spectral  ns_denoise --host spectral
  transp    ns_denoise --host transparent
  webrtc    ns_peers --method webrtc   (WebRTC noise suppression, kVeryHigh)
  speex     ns_peers --method speexdsp (speexdsp preprocessor denoiser)
Prints one table per input SNR: mean SI-SDR improvement (dB) per noise type.

Usage: eval_ns.py [--tools build/native/tools] [--model models/ns_example.onnx]
                  [--data data/ns] [--snr 0 5 10] [--clips K] [--jobs 4]
                  [--methods net16,netf,...] [--json OUT]
       eval_ns.py --quick DIR --floor DB    quality floor on a small fixed
                  subset made in DIR: exits 1 unless both network paths gain at
                  least DB on average and beat `transparent`.
       eval_ns.py --si-sdr CLEAN FILE...    prints the SI-SDR (dB) of each
                  FILE against CLEAN on one line.
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.abspath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(REPO, "tools", "train"))
import ns_data  # noqa: E402
import make_ns_data  # noqa: E402

ALL_METHODS = ("net16", "netf", "spectral", "transp", "webrtc", "speex")
NETWORK_METHODS = ("net16", "netf")


def si_sdr(est, ref):
    ref = ref - ref.mean()
    est = est - est.mean()
    t = (np.dot(est, ref) / (np.dot(ref, ref) + 1e-12)) * ref
    return 10 * np.log10((np.sum(t ** 2) + 1e-12) / (np.sum((est - t) ** 2) + 1e-12))


def command(method, tools, model, noisy, out):
    denoise = [os.path.join(tools, "ns_denoise"), noisy, out]
    return {"net16": denoise + ["--host", "onnx:" + model],
            "netf": denoise + ["--host", "onnx:" + model, "--float"],
            "spectral": denoise + ["--host", "spectral"],
            "transp": denoise + ["--host", "transparent"],
            "webrtc": [os.path.join(tools, "ns_peers"), noisy, out, "--method", "webrtc"],
            "speex": [os.path.join(tools, "ns_peers"), noisy, out, "--method", "speexdsp"]}[method]


def run_clip(method, tools, model, clip_dir, name, work):
    noisy = os.path.join(clip_dir, name + "_noisy.wav")
    out = os.path.join(work, f"{name}.{method}.wav")
    r = subprocess.run(command(method, tools, model, noisy, out), stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, text=True)
    if r.returncode != 0:
        raise RuntimeError(f"{method} on {name} failed: {r.stderr.strip() or r.stdout.strip()}")
    clean = make_ns_data.read_wav(os.path.join(clip_dir, name + "_clean.wav"))
    x = make_ns_data.read_wav(noisy)
    y = make_ns_data.read_wav(out)
    os.remove(out)
    return si_sdr(y, clean) - si_sdr(x, clean)


def clip_names(clip_dir, snrs, clips):
    names = []
    for kind in ns_data.NOISE_TYPES:
        for snr in snrs:
            for k in range(clips):
                name = f"{kind}_{snr}dB_{k}"
                if os.path.exists(os.path.join(clip_dir, name + "_noisy.wav")):
                    names.append((kind, snr, name))
    return names


def evaluate(methods, tools, model, clip_dir, names, jobs):
    """{method: {(kind, snr): [gains]}}"""
    res = {m: {} for m in methods}
    with tempfile.TemporaryDirectory() as work, ThreadPoolExecutor(jobs) as pool:
        futs = [(m, kind, snr, pool.submit(run_clip, m, tools, model, clip_dir, name, work))
                for m in methods for kind, snr, name in names]
        for m, kind, snr, f in futs:
            res[m].setdefault((kind, snr), []).append(f.result())
    return res


def print_tables(res, methods, snrs):
    kinds = [k for k in ns_data.NOISE_TYPES if any((k, s) in res[methods[0]] for s in snrs)]
    for snr in snrs:
        print(f"\nSI-SDR improvement (dB), input SNR {snr} dB, mean over clips")
        print(f"{'method':<9}" + "".join(f"{k:>10}" for k in kinds) + f"{'mean':>10}")
        for m in methods:
            vals = [float(np.mean(res[m][(k, snr)])) for k in kinds]
            print(f"{m:<9}" + "".join(f"{v:>+10.2f}" for v in vals) + f"{np.mean(vals):>+10.2f}")


def ensure_eval_set(data, clips, seconds):
    clip_dir = os.path.join(data, "eval")
    if not os.path.isdir(clip_dir):
        subprocess.run([sys.executable, os.path.join(REPO, "tools", "train", "make_ns_data.py"),
                        "--out", data, "--eval-only", "--eval-clips", str(clips),
                        "--eval-seconds", str(seconds)], check=True)
    return clip_dir


def quick_set(dir_):
    """The quality-floor subset: 8 clips of 8.5 s (crossing the 16-bit path's
    cell-state shrink), held-out voices, every noise
    type at 0 dB plus babble at 5 dB; deterministic."""
    clip_dir = os.path.join(dir_, "eval")
    if os.path.isdir(clip_dir):
        return clip_dir, clip_names(clip_dir, (0, 5), 1)
    pool = [y for _, y in ns_data.make_pool("heldout", 24, make_ns_data.SEED_HELDOUT_SPEECH)]
    speech, babble = pool[:16], pool[16:]
    make_ns_data.make_eval_set(clip_dir, speech, babble, 1, 8.5)
    names = clip_names(clip_dir, (0,), 1) + [("babble", 5, "babble_5dB_0")]
    for kind, snr, name in clip_names(clip_dir, (5, 10), 1):
        if name != "babble_5dB_0":
            for part in ("clean", "noisy"):
                os.remove(os.path.join(clip_dir, f"{name}_{part}.wav"))
    return clip_dir, names


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    ap.add_argument("--tools", default=os.path.join(REPO, "build", "native", "tools"),
                    help="folder of ns_denoise and ns_peers")
    ap.add_argument("--model", default=os.path.join(REPO, "models", "ns_example.onnx"))
    ap.add_argument("--data", default=os.path.join(REPO, "data", "ns"))
    ap.add_argument("--snr", type=int, nargs="+", default=[0, 5, 10])
    ap.add_argument("--clips", type=int, default=6)
    ap.add_argument("--seconds", type=float, default=9.0)
    ap.add_argument("--jobs", type=int, default=4)
    ap.add_argument("--methods", default=",".join(ALL_METHODS))
    ap.add_argument("--json")
    ap.add_argument("--quick", metavar="DIR")
    ap.add_argument("--floor", type=float)
    ap.add_argument("--si-sdr", nargs="+", metavar="WAV")
    a = ap.parse_args()
    if a.si_sdr:
        if len(a.si_sdr) < 2:
            ap.error("--si-sdr needs CLEAN and at least one FILE")
        clean = make_ns_data.read_wav(a.si_sdr[0])
        print(" ".join(f"{si_sdr(make_ns_data.read_wav(f), clean):.2f}" for f in a.si_sdr[1:]))
        return 0
    tools = a.tools
    methods = a.methods.split(",")
    unknown = set(methods) - set(ALL_METHODS)
    if unknown:
        ap.error(f"unknown methods {sorted(unknown)}")

    if a.quick:
        clip_dir, names = quick_set(a.quick)
        methods = ["net16", "netf", "transp"]
        res = evaluate(methods, tools, a.model, clip_dir, names, a.jobs)
        means = {m: float(np.mean([g for v in res[m].values() for g in v])) for m in methods}
        print("quality floor: " + ", ".join(f"{m} {v:+.2f} dB" for m, v in means.items()) +
              (f" (floor {a.floor:+.2f} dB)" if a.floor is not None else ""))
        ok = all(means[m] > means["transp"] for m in NETWORK_METHODS)
        if a.floor is not None:
            ok = ok and all(means[m] >= a.floor for m in NETWORK_METHODS)
        return 0 if ok else 1

    if "webrtc" in methods or "speex" in methods:
        if not os.path.exists(os.path.join(tools, "ns_peers")):
            print("ns_peers not built (libwebrtc-audio-processing-dev / libspeexdsp-dev missing): "
                  "leaving out webrtc and speex", file=sys.stderr)
            methods = [m for m in methods if m not in ("webrtc", "speex")]
    clip_dir = ensure_eval_set(a.data, a.clips, a.seconds)
    names = clip_names(clip_dir, a.snr, a.clips)
    if not names:
        sys.exit(f"no evaluation clips in {clip_dir}")
    res = evaluate(methods, tools, a.model, clip_dir, names, a.jobs)
    print(f"{len(names)} held-out clips ({a.clips} per noise type and SNR), model {a.model}")
    print_tables(res, methods, a.snr)
    if a.json:
        with open(a.json, "w") as f:
            json.dump({m: {f"{k}@{s}": float(np.mean(v)) for (k, s), v in r.items()}
                       for m, r in res.items()}, f, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
