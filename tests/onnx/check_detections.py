#!/usr/bin/python3
# SPDX-License-Identifier: BSD-3-Clause
"""check_detections.py OUT.json ENCODED.json: the one frame of ppvpd_detect's OUT.json holds
exactly the boxes of ENCODED.json (det_boxes.json of make_models.py), best first."""

import json
import sys


def main():
    with open(sys.argv[1]) as f:
        frames = json.load(f)["frames"]
    with open(sys.argv[2]) as f:
        encoded = json.load(f)
    want = sorted(encoded["boxes"], key=lambda b: -b["confidence"])
    if len(frames) != 1 or frames[0]["boxes"] != want:
        sys.exit(f"detections differ from the encoded boxes:\n got {frames}\nwant {want}")
    print(f"{len(want)} boxes as encoded")


if __name__ == "__main__":
    main()
