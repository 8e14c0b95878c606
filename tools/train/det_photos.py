#!/usr/bin/python3
# SPDX-License-Identifier: BSD-3-Clause
"""Photo backgrounds for the detector's pictures, from Debian packages only.

    /usr/bin/python3 tools/train/det_photos.py [--data data]

Fetches the wallpapers of `gnome-backgrounds` and `plasma-workspace-wallpapers`
(`apt-get download` + `dpkg-deb -x` into DATA/pkgs and DATA/pkgroot; nothing is
installed) and takes the bundled sample pictures of `python3-skimage`. Each
source (one wallpaper design with all its resolutions and dark/light variants,
or one sample picture) goes whole to training or to evaluation, so the held-out
pictures share no source with the training ones. Writes every source's largest
picture, shrunk to at most 1280 px on the long side, to DATA/det_photos/train/
and DATA/det_photos/eval/.
"""

import argparse
import glob
import os
import re
import subprocess

import cv2

PACKAGES = ("gnome-backgrounds", "plasma-workspace-wallpapers")
SKIMAGE_DATA = "/usr/lib/python3/dist-packages/skimage/data"
# Sample pictures with plain scene content; left out: those that are themselves
# circles or geometric shapes (coins, retina, phantom, logo, charts, boards).
SKIMAGE_PICTURES = ("astronaut.png", "brick.png", "camera.png", "cell.png", "chelsea.png", "clock_motion.png",
                    "coffee.png", "grass.png", "gravel.png", "hubble_deep_field.jpg", "ihc.png",
                    "microaneurysms.png", "moon.png", "motorcycle_left.png", "page.png", "rocket.jpg", "text.png")
# Sources kept for evaluation only.
HELD_OUT = {"Autumn", "Kite", "Opal", "Volna", "Path", "PastelHills", "Honeywave", "wood", "truchet", "licorice",
            "chelsea", "coffee", "gravel", "microaneurysms"}
MAX_SIDE = 1280
MIN_SIDE = 200  # smaller files (placeholders) are skipped


def fetch(data):
    pkgs = os.path.join(data, "pkgs")
    root = os.path.join(data, "pkgroot")
    os.makedirs(pkgs, exist_ok=True)
    for name in PACKAGES:
        if not glob.glob(os.path.join(pkgs, f"{name}_*.deb")):
            subprocess.run(["apt-get", "download", name], cwd=pkgs, check=True)
    for deb in sorted(glob.glob(os.path.join(pkgs, "*.deb"))):
        subprocess.run(["dpkg-deb", "-x", deb, root], check=True)
    return root


def sources(root):
    """{source name: [picture paths]}: wallpaper designs by folder (plasma) or name without -d/-l (gnome)."""
    found = {}
    for path in glob.glob(os.path.join(root, "usr/share/wallpapers/*/contents/images*/*")):
        name = path.split(os.sep)[-4]
        found.setdefault(name, []).append(path)
    for path in glob.glob(os.path.join(root, "usr/share/backgrounds/gnome/*")):
        name = re.sub(r"-[dl]$", "", os.path.splitext(os.path.basename(path))[0])
        found.setdefault(name, []).append(path)
    for pic in SKIMAGE_PICTURES:
        found[os.path.splitext(pic)[0]] = [os.path.join(SKIMAGE_DATA, pic)]
    return found


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--data", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "data"))
    args = ap.parse_args()
    root = fetch(args.data)
    counts = {"train": 0, "eval": 0}
    for name, paths in sorted(sources(root).items()):
        split = "eval" if name in HELD_OUT else "train"
        out_dir = os.path.join(args.data, "det_photos", split)
        os.makedirs(out_dir, exist_ok=True)
        for k, path in enumerate(sorted(paths)):
            img = cv2.imread(path, cv2.IMREAD_COLOR)
            if img is None or min(img.shape[:2]) < MIN_SIDE:
                continue
            scale = MAX_SIDE / max(img.shape[:2])
            if scale < 1:
                img = cv2.resize(img, None, fx=scale, fy=scale, interpolation=cv2.INTER_AREA)
            cv2.imwrite(os.path.join(out_dir, f"{name}_{k}.png"), img)
            counts[split] += 1
    print(f"photos: {counts['train']} for training, {counts['eval']} held out, in {args.data}/det_photos")


if __name__ == "__main__":
    main()
