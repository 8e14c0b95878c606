# SPDX-License-Identifier: BSD-3-Clause
"""Compares a suppressor recording with a Python network, block by block.

A recording (from the device, from `ns_denoise --record DIR`, or from
Suppressor(..., record=DIR)) holds what the library handed the network and
what the network answered. Each block's inputs go to the Python network; its
answers are compared with the recorded ones.

    PYTHONPATH=python /usr/bin/python3 python/examples/compare_recording.py DIR \
        [--network transparent|spectral] [--tolerance 0]

Exit status 0 when every answer agrees within the tolerance (0: bit for bit).
"""

import argparse
import os
import sys

import numpy as np

import tavimor_nn
from tavimor_nn import networks

NAMES = ("mask_logits", "hidden", "cell")


def compare(recording, network):
    """Per block: the largest absolute difference of each answer."""
    rows = []
    for b in range(len(recording)):
        ours = network(*recording.network_inputs(b))
        theirs = recording.answers(b)
        rows.append([float(np.max(np.abs(np.asarray(o, np.float64).reshape(t.shape) - t)))
                     for o, t in zip(ours, theirs)])
    return np.array(rows).reshape(-1, 3)


def load_network(name):
    if name == "transparent":
        return networks.transparent
    if name == "spectral":
        sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
        from spectral_network import spectral
        return spectral
    raise SystemExit("unknown network %r" % name)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("recording")
    ap.add_argument("--network", default="transparent", help="transparent or spectral")
    ap.add_argument("--tolerance", type=float, default=0.0)
    args = ap.parse_args(argv)
    recording = tavimor_nn.read_recording(args.recording)
    if recording.kind != "suppressor":
        raise SystemExit("%s is a %s recording" % (args.recording, recording.kind))
    diffs = compare(recording, load_network(args.network))
    bad = np.flatnonzero((diffs > args.tolerance).any(axis=1))
    print("%d blocks (%s path); largest differences: %s" % (
        len(recording), recording.path,
        ", ".join("%s %.3g" % (n, d) for n, d in zip(NAMES, diffs.max(axis=0, initial=0.0)))))
    if bad.size:
        print("blocks beyond %g: %s" % (args.tolerance, " ".join(map(str, bad[:20]))))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
