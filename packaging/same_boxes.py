#!/usr/bin/python3
# SPDX-License-Identifier: BSD-3-Clause
"""Exit 0 when two ppvpd_detect --json files hold the same boxes, frame by
frame: the same classes in the same order, corners within PIXELS and
confidences within PERCENT. The two tools run the same network through two
builds of OpenCV whose floats differ in their last bits, which may move a
rounded corner or percentage by one step.

Usage: same_boxes.py A.json B.json"""
import json
import sys

PIXELS = 2
PERCENT = 2


def boxes(path):
    with open(path) as f:
        return [frame["boxes"] for frame in json.load(f)["frames"]]


def main():
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    a, b = boxes(sys.argv[1]), boxes(sys.argv[2])
    if len(a) != len(b):
        print(f"{len(a)} frames against {len(b)}")
        return 1
    found = 0
    for f, (fa, fb) in enumerate(zip(a, b)):
        if len(fa) != len(fb):
            print(f"frame {f}: {len(fa)} boxes against {len(fb)}")
            return 1
        for i, (x, y) in enumerate(zip(fa, fb)):
            near = all(abs(x[k] - y[k]) <= PIXELS for k in ("left", "top", "right", "bottom"))
            if x["class_id"] != y["class_id"] or not near or abs(x["confidence"] - y["confidence"]) > PERCENT:
                print(f"frame {f}, box {i}: {x} against {y}")
                return 1
        found += len(fa)
    print(f"same boxes: {found} in {len(a)} frame(s)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
