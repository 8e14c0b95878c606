#!/usr/bin/python3
# SPDX-License-Identifier: BSD-3-Clause
"""Demo helper for the example detector (used by ./demo.sh).

    det_demo.py scene SEED OUT.png TRUTH.json
        draws generated scene SEED and writes its ground truth
    det_demo.py compare TRUTH.json DETECTIONS.json DRAWN.png SIDE_BY_SIDE.png
        prints how the detections (ppvpd_detect --json) match the ground truth
        and puts the detector's drawing beside the scene with the true boxes
"""

import json
import os
import sys

import cv2
import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(HERE)), "tools", "train"))
import det_map  # noqa: E402
import det_scenes  # noqa: E402

MATCH_IOU = 0.5
TRUTH_COLOUR = (255, 255, 255)  # BGR
GAP = 8


def write_scene(seed, png, truth_json):
    img, boxes, classes = det_scenes.make_scene(seed)
    det_scenes.save_scene_png(png, img)
    with open(truth_json, "w") as f:
        json.dump({"seed": seed, "image": os.path.abspath(png),
                   "boxes": [{"class_id": int(c), "left": float(b[0]), "top": float(b[1]), "right": float(b[2]),
                              "bottom": float(b[3])} for b, c in zip(boxes, classes)]}, f, indent=1)


def compare(truth_json, det_json, drawn_png, out_png):
    with open(truth_json) as f:
        truth = json.load(f)
    with open(det_json) as f:
        det = json.load(f)["frames"][0]["boxes"]
    g_boxes = np.array([[b["left"], b["top"], b["right"], b["bottom"]] for b in truth["boxes"]], float).reshape(-1, 4)
    g_cls = np.array([b["class_id"] for b in truth["boxes"]], int)
    d_boxes = np.array([[b["left"], b["top"], b["right"], b["bottom"]] for b in det], float).reshape(-1, 4)
    d_cls = np.array([b["class_id"] for b in det], int)
    d_conf = np.array([b["confidence"] for b in det], float)

    # Greedy in confidence order: a box is right when it overlaps a not yet found object of its class by 0.5.
    found = np.zeros(len(g_boxes), bool)
    ious = det_map.iou_matrix(d_boxes, g_boxes)
    matched_iou = []
    for d in np.argsort(-d_conf, kind="mergesort"):
        cand = np.where((g_cls == d_cls[d]) & ~found, ious[d], 0.0)
        g = int(np.argmax(cand)) if len(cand) else -1
        if g >= 0 and cand[g] >= MATCH_IOU:
            found[g] = True
            matched_iou.append(cand[g])
    result = det_map.evaluate([(g_boxes, g_cls)], [(d_boxes, d_conf, d_cls)], det_scenes.CLASS_IDS)
    mean_iou = f", mean overlap {np.mean(matched_iou):.2f}" if matched_iou else ""
    print(f"scene {truth['seed']}: {found.sum()} of {len(g_boxes)} objects found with the right class "
          f"(IoU >= {MATCH_IOU}){mean_iou}; {len(det) - len(matched_iou)} wrong or extra box(es); "
          f"AP@0.5 {result['map50']:.2f}, AP@[.5:.95] {result['map']:.2f}")

    drawn = cv2.imread(drawn_png)
    scene = cv2.imread(truth["image"])
    if drawn is None or scene is None:
        raise SystemExit("cannot read the drawn picture or the scene")
    for b, c in zip(g_boxes, g_cls):
        x1, y1, x2, y2 = (int(round(v)) for v in b)
        cv2.rectangle(scene, (x1, y1), (x2 - 1, y2 - 1), TRUTH_COLOUR, 2)
        cv2.putText(scene, f"class {c}", (x1 + 2, max(12, y1 - 4)), cv2.FONT_HERSHEY_SIMPLEX, 0.45, TRUTH_COLOUR, 1,
                    cv2.LINE_AA)
    gap = np.full((drawn.shape[0], GAP, 3), 255, np.uint8)
    if not cv2.imwrite(out_png, np.hstack([drawn, gap, cv2.resize(scene, (drawn.shape[1], drawn.shape[0]))])):
        raise SystemExit(f"cannot write {out_png}")


def main():
    if len(sys.argv) == 5 and sys.argv[1] == "scene":
        write_scene(int(sys.argv[2]), sys.argv[3], sys.argv[4])
    elif len(sys.argv) == 6 and sys.argv[1] == "compare":
        compare(*sys.argv[2:])
    else:
        print(__doc__, file=sys.stderr)
        sys.exit(2)


if __name__ == "__main__":
    main()
