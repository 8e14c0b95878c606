#!/usr/bin/python3
# SPDX-License-Identifier: BSD-3-Clause
"""Detector quality on held-out generated scenes, measured through the library.

    /usr/bin/python3 tools/eval/eval_det.py [--all | --stratum card] [--scenes 200] [--first-seed 0]
        [--model models/det_example.onnx] [--tool build/native/tools/ppvpd_detect | --python]
        [--min-map50 X] [--min-map Y] [--max-phantom Z] [--work DIR]

Draws held-out pictures (seeds first-seed ... first-seed + scenes - 1; the
training uses seeds from 1,000,000), runs them through
`ppvpd_detect --host onnx:MODEL --image ... --json` (the host's resize to the
network, the library's decoding, suppression and records, boxes scaled back to
each picture's own size), and prints AP@0.5 and AP@[.5:.95] per class and
their means (tools/eval/det_map.py). Strata:
- card: 416 x 544 scenes of tools/train/det_scenes.py (the first recipe's data);
- shifted: tools/train/det_pictures.py at every size and aspect, JPEG, faint
  and 1 px outlines, photo backgrounds from held-out sources only;
- crowded: 8 to 20 objects, small ones, more overlap;
- frame, wide: the shifted pictures drawn at 416 x 544 and at 1280 x 720;
- empty:<background>: no shape (distractors only) on plain, noise, stripes,
  checker (turned at any angle) or photo backgrounds: boxes per picture.
`--all` prints every stratum, the shifted stratum's recall by condition and
the boxes per shape-free picture per background. `--python` runs the network
with OpenCV here and decodes with a Python copy of the library's rule
instead (416 x 544 strata only). Exits with status 1 when a mean is below a
given floor or the boxes per shape-free picture above the ceiling.
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(ROOT, "tools", "train"))
import det_map  # noqa: E402
import det_pictures  # noqa: E402
import det_scenes  # noqa: E402

STRIDES = (8, 16, 32)
REG_BINS = 12
OUTPUT_NAMES = ["boxes8", "scores8", "boxes16", "scores16", "boxes32", "scores32"]
SCORE_LOGIT_THRESH = np.float32(np.log(0.3 / 0.7))
NMS_THRESH = np.float32(0.45)
CROSS_CLASS_NMS_THRESH = np.float32(0.9)
MAX_CANDIDATES = 2000


# --- the library's decoding and suppression, for --python --------------------

def decode(outputs, width=det_scenes.WIDTH, height=det_scenes.HEIGHT):
    """Network outputs -> records like the library's: (boxes [n,4] int pixels, confidence % [n], class ids [n])."""
    cands = []
    for level, s in enumerate(STRIDES):
        cols, rows = width // s, height // s
        n = cols * rows
        dist = np.asarray(outputs[2 * level], np.float32).reshape(4, REG_BINS, n)
        scores = np.asarray(outputs[2 * level + 1], np.float32).reshape(4, n)
        best = scores.max(0)
        keep = np.nonzero(best > SCORE_LOGIT_THRESH)[0]
        if len(keep) == 0:
            continue
        plane = scores[:, keep].argmax(0)  # first of equal maxima, as the library
        d = dist[:, :, keep]
        e = np.exp(d - d.max(1, keepdims=True))
        expect = (e / e.sum(1, keepdims=True) * np.arange(REG_BINS, dtype=np.float32)[None, :, None]).sum(1)
        cx = (keep % cols).astype(np.float32) + 0.5
        cy = (keep // cols).astype(np.float32) + 0.5
        box = np.stack([s * (cx - expect[0]), s * (cy - expect[1]), s * (cx + expect[2]), s * (cy + expect[3])], 1)
        cands.append((box, best[keep], np.array([1, 2, 3, 6])[plane]))
    if not cands:
        return np.zeros((0, 4)), np.zeros(0), np.zeros(0, int)
    box = np.concatenate([c[0] for c in cands])[:MAX_CANDIDATES]
    score = np.concatenate([c[1] for c in cands])[:MAX_CANDIDATES]
    cls = np.concatenate([c[2] for c in cands])[:MAX_CANDIDATES]
    order = np.argsort(-score, kind="mergesort")
    box, score, cls = box[order], score[order], cls[order].copy()
    suppress(box, cls)
    live = cls > 0
    box, score, cls = box[live], score[live], cls[live]
    frac = box / np.array([width, height, width, height], np.float32)
    frac[:, :2] = np.where(frac[:, :2] > 0, frac[:, :2], 0)
    frac[:, 2:] = np.where(frac[:, 2:] < 1, frac[:, 2:], 1)
    prob = 1 / (1 + np.exp(-score.astype(np.float64)))
    pixels = np.floor(frac * np.array([width, height, width, height], np.float32)).astype(np.int64)
    return pixels, np.floor(prob * 100).astype(np.int64), cls


def suppress(box, cls):
    """Marks (class -1) every record covered by an earlier one: 0.45 same class, 0.9 otherwise; marked ones still mark."""
    area = (box[:, 2] - box[:, 0]) * (box[:, 3] - box[:, 1])
    for i in range(len(box) - 1):
        j = np.arange(i + 1, len(box))
        w = np.minimum(box[i, 2], box[j, 2]) - np.maximum(box[i, 0], box[j, 0])
        h = np.minimum(box[i, 3], box[j, 3]) - np.maximum(box[i, 1], box[j, 1])
        inter = np.where((w < 0) | (h < 0), 0, w * h)
        union = (area[j] + area[i]) - inter
        thresh = np.where(cls[j] == cls[i], NMS_THRESH, CROSS_CLASS_NMS_THRESH)
        hit = (inter != 0) & (thresh * union <= inter)
        cls[j[hit]] = -1


def detect_python(model, images):
    import cv2
    net = cv2.dnn.readNetFromONNX(model)
    results = []
    for img in images:
        net.setInput(img.astype(np.float32).transpose(2, 0, 1)[None] * np.float32(1 / 255.0), "image")
        results.append(decode(net.forward(OUTPUT_NAMES)))
    return results


# --- through the library -------------------------------------------------------

def detect_tool(tool, model, paths, work):
    if not os.access(tool, os.X_OK):
        raise SystemExit(f"{tool} not found: build it (cmake --preset native && cmake --build --preset native) "
                         "or run with --python")
    out = os.path.join(work, "detections.json")
    cmd = [tool, "--host", f"onnx:{model}", "--image", *paths, "--json", out]
    run = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if run.returncode != 0:
        raise SystemExit(f"{' '.join(cmd[:4])} ... failed ({run.returncode}):\n{run.stdout}{run.stderr}")
    with open(out) as f:
        frames = json.load(f)["frames"]
    if len(frames) != len(paths):
        raise SystemExit(f"{tool} reported {len(frames)} frames for {len(paths)} images")
    results = []
    for frame in frames:
        b = frame["boxes"]
        results.append((np.array([[x["left"], x["top"], x["right"], x["bottom"]] for x in b], float).reshape(-1, 4),
                        np.array([x["confidence"] for x in b], float), np.array([x["class_id"] for x in b], int)))
    return results


def print_table(result, header):
    print(header)
    print(f"{'class':<14}{'objects':>8}{'boxes':>8}{'AP@0.5':>9}{'AP@[.5:.95]':>13}")
    for cid, name in zip(det_scenes.CLASS_IDS, det_scenes.CLASS_NAMES):
        ap = result["ap"][cid]
        print(f"{f'{cid} {name}':<14}{result['gt'][cid]:>8}{result['det'][cid]:>8}{ap[0]:>9.3f}{np.mean(ap):>13.3f}")
    print(f"{'mean':<14}{sum(result['gt'].values()):>8}{sum(result['det'].values()):>8}"
          f"{result['map50']:>9.3f}{result['map']:>13.3f}")


# --- strata ----------------------------------------------------------------------

SHIFTED_SIZES = {"wide": (1280, 720), "frame": (416, 544)}


def stratum_picture(name, seed, info):
    """(RGB picture, boxes, class ids) of one held-out picture of stratum `name`."""
    if name == "card":
        info.update(background="card", jpeg=0, strokes=None, contrasts=None)
        return det_scenes.make_scene(seed)
    if name in SHIFTED_SIZES:
        return det_pictures.draw(seed, "shifted", size=SHIFTED_SIZES[name], info=info)
    return det_pictures.draw(seed, name, info=info)


def write_picture(path, img):
    import cv2
    if not cv2.imwrite(path, cv2.cvtColor(img, cv2.COLOR_RGB2BGR)):
        raise OSError(f"cannot write {path}")


def run_stratum(args, name, count, first_seed, work):
    """Detections and truth of `count` pictures of stratum `name` through the tool (or --python)."""
    truth, infos, images, paths = [], [], [], []
    for seed in range(first_seed, first_seed + count):
        info = {}
        img, boxes, classes = stratum_picture(name, seed, info)
        truth.append((boxes, classes))
        infos.append(info)
        if args.python:
            if img.shape[:2] != (det_scenes.HEIGHT, det_scenes.WIDTH):
                raise SystemExit(f"--python decodes 416 x 544 pictures only; {name} has other sizes")
            images.append(img)
        else:
            paths.append(os.path.join(work, f"{name.replace(':', '_')}_{seed:06d}.png"))
            write_picture(paths[-1], img)
    if args.python:
        dets = detect_python(args.model, images)
    else:
        dets = detect_tool(args.tool, args.model, paths, work)
    return truth, infos, dets


def recall_at_half(truth, dets, keep):
    """Share of the objects with keep(picture, object) found by a box of their class at IoU >= 0.5."""
    found = total = 0
    for p, ((g_boxes, g_cls), (d_boxes, _, d_cls)) in enumerate(zip(truth, dets)):
        if len(g_boxes) == 0:
            continue
        iou = det_map.iou_matrix(g_boxes, d_boxes) if len(d_boxes) else np.zeros((len(g_boxes), 0))
        for o in range(len(g_boxes)):
            if not keep(p, o):
                continue
            total += 1
            found += bool(((iou[o] >= 0.5) & (d_cls == g_cls[o])).any()) if len(d_boxes) else 0
    return found, total


def shifted_breakdown(truth, infos, dets):
    """Recall at IoU 0.5 of the shifted stratum's objects by what makes them hard."""
    rows = [
        ("1 px outline", lambda p, o: infos[p]["strokes"][o] == 1),
        ("outline 2 px and up", lambda p, o: infos[p]["strokes"][o] >= 2),
        ("filled", lambda p, o: infos[p]["strokes"][o] == 0),
        ("contrast below 70", lambda p, o: infos[p]["contrasts"][o] < 70),
        ("JPEG quality below 50", lambda p, o: 0 < infos[p]["jpeg"] < 50),
        ("photo background", lambda p, o: infos[p]["background"] == "photo"),
        ("turned checkerboard", lambda p, o: infos[p]["background"] == "checker"),
    ]
    out = []
    for label, keep in rows:
        found, total = recall_at_half(truth, dets, keep)
        out.append((label, found, total))
    return out


def phantoms_by_photo(infos, dets):
    """{photo source: (boxes, pictures)} over shape-free photo pictures: some designs hold circles of their own."""
    out = {}
    for info, (boxes, _, _) in zip(infos, dets):
        total, pictures = out.get(info["photo"], (0, 0))
        out[info["photo"]] = (total + len(boxes), pictures + 1)
    return out


def evaluate_all(args, work):
    """The table of every stratum; returns {stratum: figures}."""
    n = args.scenes
    figures = {}
    for name in ("card", "shifted", "crowded", "frame", "wide"):
        truth, infos, dets = run_stratum(args, name, n, args.first_seed, work)
        result = det_map.evaluate(truth, dets, det_scenes.CLASS_IDS)
        figures[name] = result
        print_table(result, f"\n{name}: {n} pictures (seeds {args.first_seed}..{args.first_seed + n - 1})")
        if name == "shifted":
            print("recall at IoU 0.5 by condition (shifted):")
            for label, found, total in shifted_breakdown(truth, infos, dets):
                print(f"  {label:<24}{found:>5} / {total:<5}{found / max(total, 1):>7.3f}")
    print("\nphantom boxes per picture on pictures without a shape (default threshold):")
    for bg in det_pictures.BACKGROUNDS:
        truth, infos, dets = run_stratum(args, f"empty:{bg}", args.empty, args.first_seed, work)
        per_picture = sum(len(d[0]) for d in dets) / len(dets)
        worst = max(len(d[0]) for d in dets)
        figures[f"empty:{bg}"] = per_picture
        print(f"  {bg:<10}{per_picture:>7.2f}  (most in one picture {worst}, {args.empty} pictures)")
        if bg == "photo":
            for source, (boxes, pictures) in sorted(phantoms_by_photo(infos, dets).items()):
                print(f"    {source:<14}{boxes / pictures:>7.2f}  ({pictures} pictures)")
    print(f"\nsummary ({os.path.basename(args.model)}):")
    print(f"{'stratum':<10}{'mAP@0.5':>9}{'mAP@[.5:.95]':>14}")
    for name in ("card", "shifted", "crowded", "frame", "wide"):
        print(f"{name:<10}{figures[name]['map50']:>9.3f}{figures[name]['map']:>14.3f}")
    gap = figures["frame"]["map50"] - figures["wide"]["map50"]
    print(f"1280x720 vs 416x544 mAP@0.5 gap: {gap:+.3f}")
    return figures


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--scenes", type=int, default=200)
    ap.add_argument("--first-seed", type=int, default=0)
    ap.add_argument("--stratum", default="card",
                    help="card (416 x 544 scenes of det_scenes.py), shifted, crowded, frame, wide, empty:<background>")
    ap.add_argument("--all", action="store_true", help="every stratum and the phantom boxes per background")
    ap.add_argument("--empty", type=int, default=100, help="shape-free pictures per background with --all")
    ap.add_argument("--model", default=os.path.join(ROOT, "models", "det_example.onnx"))
    ap.add_argument("--tool", default=os.path.join(ROOT, "build", "native", "tools", "ppvpd_detect"))
    ap.add_argument("--python", action="store_true", help="decode in Python instead of through ppvpd_detect")
    ap.add_argument("--min-map50", type=float, default=None)
    ap.add_argument("--min-map", type=float, default=None)
    ap.add_argument("--max-phantom", type=float, default=None,
                    help="with an empty:<background> stratum: fail above this many boxes per picture")
    ap.add_argument("--work", default=None, help="keep the pictures and detections here")
    args = ap.parse_args()

    start = time.time()
    with tempfile.TemporaryDirectory() as tmp:
        work = args.work or tmp
        os.makedirs(work, exist_ok=True)
        if args.all:
            evaluate_all(args, work)
            print(f"{time.time() - start:.0f} s")
            return
        truth, _, dets = run_stratum(args, args.stratum, args.scenes, args.first_seed, work)
    how = ("network run by OpenCV here, Python copy of the library's decoding" if args.python else
           f"{os.path.basename(args.tool)} --host onnx: (the library's decoding and records)")
    if args.stratum.startswith("empty:"):
        per_picture = sum(len(d[0]) for d in dets) / len(dets)
        print(f"{os.path.basename(args.model)} on {args.scenes} held-out {args.stratum} pictures without a shape, "
              f"{how}: {per_picture:.2f} boxes per picture (most in one picture {max(len(d[0]) for d in dets)})")
        if args.max_phantom is not None and not per_picture <= args.max_phantom:
            print(f"above the ceiling: {per_picture:.2f} boxes per picture > {args.max_phantom}")
            sys.exit(1)
        return
    result = det_map.evaluate(truth, dets, det_scenes.CLASS_IDS)
    seeds = range(args.first_seed, args.first_seed + args.scenes)
    print_table(result, f"{os.path.basename(args.model)} on {args.scenes} held-out {args.stratum} pictures "
                        f"(seeds {seeds.start}..{seeds.stop - 1}), {how}, {time.time() - start:.0f} s")
    failed = []
    if args.min_map50 is not None and not result["map50"] >= args.min_map50:
        failed.append(f"mAP@0.5 {result['map50']:.3f} < {args.min_map50}")
    if args.min_map is not None and not result["map"] >= args.min_map:
        failed.append(f"mAP@[.5:.95] {result['map']:.3f} < {args.min_map}")
    if failed:
        print("below the floor: " + "; ".join(failed))
        sys.exit(1)


if __name__ == "__main__":
    main()
