#!/usr/bin/python3
# SPDX-License-Identifier: BSD-3-Clause
"""Checks an exported suppressor model on the tensors of a real run.

    check_ns_export.py MODEL.onnx RECORD_DIR [--tol 1e-4] [--checkpoint PT]
    check_ns_export.py MODEL.onnx WORK_DIR --run NS_DENOISE [--seconds S]

RECORD_DIR is what `ns_denoise --record DIR --host onnx:MODEL.onnx` wrote: one
.npy per tensor stream with a leading block axis plus meta.json, or the older
layout of one file per block (ns_NNNNNN_<what>.npy). For every recorded block
the model inputs are rebuilt from the buffers the library handed over (16-bit
path: q / 2^14, q / 2^15, q / 2^5) and
  - OpenCV's dnn runs the file,
  - a plain numpy evaluation of the same ONNX graph (a slow, obviously
    correct interpreter of the few operators the file uses) runs it too,
  - with --checkpoint and torch installed, the training graph's network
    (tools/train/train_ns.py) runs it as well;
With --run, the run is made first: a deterministic noisy voiced test signal
of S seconds (long enough to cross the cell-state shrink of the 16-bit path)
goes through NS_DENOISE --host onnx:MODEL --record on both paths, and both
recordings are checked.
All must agree with OpenCV and with the answers the host recorded within
--tol: absolute for values up to 1, relative above (the cell state reaches
hundreds, where single precision itself holds only about 1e-5 of the value).
Exits 1 on a disagreement.
"""
import argparse
import glob
import json
import os
import re
import sys

import numpy as np

IN_SCALE = {"input": 2.0 ** 14, "h0": 2.0 ** 15, "c0": 2.0 ** 5}
SHAPES = {"input": (1, 2, 257, 8), "h0": (2, 1, 192, 1), "c0": (2, 1, 192, 1),
          "mask": (1, 2, 257, 8), "h": (2, 1, 192, 1), "c": (2, 1, 192, 1)}
# recording stream name -> model tensor name
STREAMS = {"input": "input", "h0": "h0", "c0": "c0", "mask_logits": "mask", "h": "h", "c": "c"}


def load_recording(d):
    """[{tensor name: array in the model's shape}] per block, and the path."""
    if os.path.exists(os.path.join(d, "ns_input.npy")):
        arrays = {STREAMS[s]: np.load(os.path.join(d, f"ns_{s}.npy")) for s in STREAMS}
        blocks = arrays["input"].shape[0]
        per_block = [{k: v[b] for k, v in arrays.items()} for b in range(blocks)]
    else:
        files = glob.glob(os.path.join(d, "ns_[0-9]*_*.npy"))
        pat = re.compile(r"ns_(\d+)_(\w+)\.npy$")
        per = {}
        for f in files:
            m = pat.search(os.path.basename(f))
            per.setdefault(int(m.group(1)), {})[STREAMS[m.group(2)]] = np.load(f)
        per_block = [per[b] for b in sorted(per)]
    if not per_block:
        sys.exit(f"no suppressor recording in {d}")
    fixed = per_block[0]["input"].dtype == np.int16
    out = []
    for rec in per_block:
        blk = {}
        for name, v in rec.items():
            v = v.astype(np.float32)
            if fixed and name in IN_SCALE:
                v = (v / np.float32(IN_SCALE[name])).astype(np.float32)
            blk[name] = v.reshape(SHAPES[name])
        out.append(blk)
    return out, ("fixed" if fixed else "float")


# --- a plain numpy ONNX evaluator ---------------------------------------------

class NumpyOnnx:
    def __init__(self, path):
        import onnx
        from onnx import numpy_helper
        self.model = onnx.load(path)
        self.consts = {t.name: numpy_helper.to_array(t) for t in self.model.graph.initializer}
        self.nh = numpy_helper

    def attr(self, node, name, default=None):
        import onnx
        for a in node.attribute:
            if a.name == name:
                return onnx.helper.get_attribute_value(a)
        return default

    def run(self, feeds):
        env = dict(self.consts)
        env.update({k: v.astype(np.float64) for k, v in feeds.items()})
        for n in self.model.graph.node:
            x = [env[i] if i else None for i in n.input]
            op = n.op_type
            if op == "Constant":
                y = self.nh.to_array(self.attr(n, "value"))
            elif op == "MatMul":
                y = np.matmul(x[0], x[1])
            elif op == "Gemm":
                a = x[0].T if self.attr(n, "transA", 0) else x[0]
                b = x[1].T if self.attr(n, "transB", 0) else x[1]
                y = self.attr(n, "alpha", 1.0) * (a @ b)
                if len(x) > 2:
                    y = y + self.attr(n, "beta", 1.0) * x[2]
            elif op == "Add":
                y = x[0] + x[1]
            elif op == "Sub":
                y = x[0] - x[1]
            elif op == "Mul":
                y = x[0] * x[1]
            elif op == "Div":
                y = x[0] / x[1]
            elif op == "Sigmoid":
                y = 1.0 / (1.0 + np.exp(-x[0]))
            elif op == "Tanh":
                y = np.tanh(x[0])
            elif op == "Abs":
                y = np.abs(x[0])
            elif op == "Log":
                y = np.log(x[0])
            elif op == "Relu":
                y = np.maximum(x[0], 0)
            elif op == "Reshape":
                y = x[0].reshape([int(s) for s in x[1]])
            elif op == "Transpose":
                y = np.transpose(x[0], self.attr(n, "perm"))
            elif op == "Concat":
                y = np.concatenate(x, axis=self.attr(n, "axis"))
            elif op == "Slice":
                starts, ends = x[1], x[2]
                axes = x[3] if len(x) > 3 and x[3] is not None else range(len(starts))
                steps = x[4] if len(x) > 4 and x[4] is not None else [1] * len(starts)
                sl = [slice(None)] * x[0].ndim
                for s, e, ax, st in zip(starts, ends, axes, steps):
                    sl[int(ax)] = slice(int(s), int(e), int(st))
                y = x[0][tuple(sl)]
            elif op == "Gather":
                y = np.take(x[0], x[1].astype(np.int64), axis=self.attr(n, "axis", 0))
            elif op == "Identity":
                y = x[0]
            else:
                raise NotImplementedError(f"operator {op}")
            env[n.output[0]] = y
        return {o.name: env[o.name] for o in self.model.graph.output}


def opencv_runner(path):
    import cv2
    net = cv2.dnn.readNetFromONNX(path)

    def run(feeds):
        for k in ("input", "h0", "c0"):
            net.setInput(feeds[k], k)
        return dict(zip(("mask", "h", "c"), net.forward(["mask", "h", "c"])))
    return run


def torch_runner(checkpoint):
    import torch
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "train"))
    import train_ns
    net = train_ns.net_for_state(torch.load(checkpoint)["net"])
    train_ns.Dense.plain = True
    block = train_ns.OnnxBlock(net.eval())

    def run(feeds):
        with torch.no_grad():
            out = block(*(torch.from_numpy(feeds[k]) for k in ("input", "h0", "c0")))
        return dict(zip(("mask", "h", "c"), (t.numpy() for t in out)))
    return run


def test_signal(seconds, rate=16000):
    """Voiced harmonics with a wandering pitch, syllable envelope and noise."""
    rng = np.random.default_rng(7)
    t = np.arange(int(seconds * rate)) / rate
    f0 = 140 + 40 * np.sin(2 * np.pi * 0.3 * t)
    ph = 2 * np.pi * np.cumsum(f0) / rate
    voiced = sum(np.sin(k * ph) / k for k in range(1, 25))
    env = np.maximum(np.sin(2 * np.pi * 3 * t), 0) ** 2
    x = 0.1 * voiced * env + 0.03 * rng.standard_normal(t.size)
    return np.round(np.clip(x, -1, 1) * 32767).astype("<i2")


def record_runs(ns_denoise, model, work, seconds):
    import subprocess
    import wave
    os.makedirs(work, exist_ok=True)
    wav = os.path.join(work, "noisy.wav")
    with wave.open(wav, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(16000)
        w.writeframes(test_signal(seconds).tobytes())
    dirs = []
    for name, flag in (("record_16bit", []), ("record_float", ["--float"])):
        d = os.path.join(work, name)
        if os.path.isdir(d):
            import shutil
            shutil.rmtree(d)
        subprocess.run([ns_denoise, wav, os.path.join(work, name + ".wav"), "--host",
                        "onnx:" + model, "--record", d] + flag, check=True,
                       stdout=subprocess.DEVNULL)
        dirs.append(d)
    return dirs


def check(a, record):
    blocks, path = load_recording(record)
    meta = os.path.join(record, "meta.json")
    if os.path.exists(meta):
        with open(meta) as f:
            m = json.load(f)
        if m.get("path") not in (None, path):
            sys.exit(f"meta.json says path {m.get('path')}, the buffers say {path}")
    runners = {"opencv": opencv_runner(a.model), "numpy": NumpyOnnx(a.model).run}
    if a.checkpoint:
        try:
            runners["torch"] = torch_runner(a.checkpoint)
        except ImportError:
            print("torch not installed: leaving the training graph out")
    worst = {}
    for blk in blocks[:a.max_blocks]:
        feeds = {k: blk[k] for k in ("input", "h0", "c0")}
        answers = {"recorded": {k: blk[k] for k in ("mask", "h", "c")}}
        answers.update({name: run(feeds) for name, run in runners.items()})
        for name, ans in answers.items():
            if name == "opencv":
                continue
            for k in ("mask", "h", "c"):
                ref = np.asarray(answers["opencv"][k], np.float64).reshape(-1)
                got = np.asarray(ans[k], np.float64).reshape(-1)
                d = float(np.max(np.abs(got - ref) / np.maximum(1.0, np.abs(ref))))
                if not np.isfinite(d):
                    d = float("inf")
                worst[name] = max(worst.get(name, 0.0), d)
    n = min(len(blocks), a.max_blocks)
    print(f"{n} recorded blocks ({path} path), largest difference to OpenCV: " +
          ", ".join(f"{k} {v:.2e}" for k, v in worst.items()) + f" (tolerance {a.tol:g})")
    return 0 if all(v <= a.tol for v in worst.values()) else 1


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    ap.add_argument("model")
    ap.add_argument("record")
    ap.add_argument("--tol", type=float, default=1e-4)
    ap.add_argument("--checkpoint")
    ap.add_argument("--max-blocks", type=int, default=200)
    ap.add_argument("--run", metavar="NS_DENOISE")
    ap.add_argument("--seconds", type=float, default=8.5)
    a = ap.parse_args()
    records = record_runs(a.run, a.model, a.record, a.seconds) if a.run else [a.record]
    return max(check(a, r) for r in records)


if __name__ == "__main__":
    sys.exit(main())
