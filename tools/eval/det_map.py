# SPDX-License-Identifier: BSD-3-Clause
"""Mean average precision of detections, COCO style.

For each class and overlap threshold t (0.50, 0.55, ..., 0.95): the
detections of all images are ranked by score; within an image, each detection
in score order takes the still unmatched ground-truth box of its class with
the highest overlap ratio (IoU) of at least t, and counts as a true positive,
otherwise as a false positive. Precision is made non-increasing in recall and
read at the 101 recall points 0, 0.01, ..., 1 (0 beyond the highest recall
reached); AP is their mean. mAP is the mean AP over the classes that have
ground truth; mAP@[.5:.95] also averages over the ten thresholds. At most
MAX_DETS detections per image and class are kept, the best-scored ones.
Boxes are (x1, y1, x2, y2) with x2 > x1 and y2 > y1, in any common unit.
"""

import numpy as np

IOU_THRESHOLDS = np.round(np.arange(0.5, 0.951, 0.05), 2)
RECALL_POINTS = np.linspace(0.0, 1.0, 101)
MAX_DETS = 100


def iou_matrix(a, b):
    """Overlap ratios of boxes a [n,4] and b [m,4] -> [n,m]."""
    a = np.asarray(a, np.float64).reshape(-1, 4)
    b = np.asarray(b, np.float64).reshape(-1, 4)
    iw = np.clip(np.minimum(a[:, None, 2], b[None, :, 2]) - np.maximum(a[:, None, 0], b[None, :, 0]), 0, None)
    ih = np.clip(np.minimum(a[:, None, 3], b[None, :, 3]) - np.maximum(a[:, None, 1], b[None, :, 1]), 0, None)
    inter = iw * ih
    area_a = (a[:, 2] - a[:, 0]) * (a[:, 3] - a[:, 1])
    area_b = (b[:, 2] - b[:, 0]) * (b[:, 3] - b[:, 1])
    union = area_a[:, None] + area_b[None, :] - inter
    return np.where(union > 0, inter / np.where(union > 0, union, 1.0), 0.0)


def _match_image(det_boxes, gt_boxes, threshold):
    """True-positive flags of detections (already in score order) against one image's boxes of one class."""
    tp = np.zeros(len(det_boxes), bool)
    if len(det_boxes) == 0 or len(gt_boxes) == 0:
        return tp
    ious = iou_matrix(det_boxes, gt_boxes)
    taken = np.zeros(len(gt_boxes), bool)
    for d in range(len(det_boxes)):
        best, best_g = threshold, -1
        for g in range(len(gt_boxes)):
            if not taken[g] and ious[d, g] >= best:
                best, best_g = ious[d, g], g
        if best_g >= 0:
            taken[best_g] = True
            tp[d] = True
    return tp


def average_precision(scores, tp, num_gt):
    """101-point interpolated AP of ranked detections (scores, true-positive flags) over num_gt boxes."""
    if num_gt == 0:
        return float("nan")
    order = np.argsort(-np.asarray(scores, np.float64), kind="mergesort")
    tp = np.asarray(tp, bool)[order]
    tps = np.cumsum(tp)
    fps = np.cumsum(~tp)
    recall = tps / num_gt
    precision = tps / np.maximum(tps + fps, 1)
    precision = np.maximum.accumulate(precision[::-1])[::-1] if len(precision) else precision
    idx = np.searchsorted(recall, RECALL_POINTS, side="left")
    at = np.zeros(len(RECALL_POINTS))
    ok = idx < len(precision)
    at[ok] = precision[idx[ok]]
    return float(at.mean())


def evaluate(ground_truth, detections, class_ids):
    """ground_truth: per image (boxes [n,4], classes [n]); detections: per image (boxes, scores, classes).

    Returns {"ap": {class: [AP per threshold]}, "map50": float, "map": float, "gt": {class: count},
    "det": {class: count}}."""
    if len(ground_truth) != len(detections):
        raise ValueError("one detection list per ground-truth image is needed")
    result = {"ap": {}, "gt": {}, "det": {}}
    for cid in class_ids:
        per_image = []
        num_gt = 0
        for (g_boxes, g_cls), (d_boxes, d_scores, d_cls) in zip(ground_truth, detections):
            g = np.asarray(g_boxes, np.float64).reshape(-1, 4)[np.asarray(g_cls) == cid]
            sel = np.asarray(d_cls) == cid
            d = np.asarray(d_boxes, np.float64).reshape(-1, 4)[sel]
            s = np.asarray(d_scores, np.float64)[sel]
            order = np.argsort(-s, kind="mergesort")[:MAX_DETS]
            per_image.append((d[order], s[order], g))
            num_gt += len(g)
        result["gt"][cid] = num_gt
        result["det"][cid] = sum(len(s) for _, s, _ in per_image)
        aps = []
        for t in IOU_THRESHOLDS:
            scores = np.concatenate([s for _, s, _ in per_image]) if per_image else np.zeros(0)
            tp = np.concatenate([_match_image(d, g, t) for d, _, g in per_image]) if per_image else np.zeros(0, bool)
            aps.append(average_precision(scores, tp, num_gt))
        result["ap"][cid] = aps
    valid = [cid for cid in class_ids if result["gt"][cid] > 0]
    result["map50"] = float(np.mean([result["ap"][c][0] for c in valid])) if valid else float("nan")
    result["map"] = float(np.mean([np.mean(result["ap"][c]) for c in valid])) if valid else float("nan")
    return result
