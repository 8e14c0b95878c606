# SPDX-License-Identifier: BSD-3-Clause
"""Hand-worked cases for the detection evaluator tools/eval/det_map.py."""

import os
import sys

import numpy as np
import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tools", "eval"))
import det_map  # noqa: E402

BOX = [10, 10, 30, 30]          # 20 x 20
FAR = [100, 100, 120, 120]
POINTS = 101


def shifted(dx):
    """BOX moved right by dx: IoU with BOX = (20 - dx) / (20 + dx)."""
    return [10 + dx, 10, 30 + dx, 30]


def single_class(gt, dets):
    """gt: per image list of boxes; dets: per image list of (box, score); all class 1."""
    ground_truth = [(np.array(b, float).reshape(-1, 4), np.ones(len(b), int)) for b in gt]
    detections = [(np.array([d[0] for d in ds], float).reshape(-1, 4), np.array([d[1] for d in ds], float),
                   np.ones(len(ds), int)) for ds in dets]
    return det_map.evaluate(ground_truth, detections, [1])


@pytest.mark.parametrize("gt, dets, ap50", [
    # One box found exactly.
    ([[BOX]], [[(BOX, 0.9)]], 1.0),
    # Nothing detected.
    ([[BOX]], [[]], 0.0),
    # A false positive ranked above the only true positive: precision 1/2 at every recall point.
    ([[BOX]], [[(FAR, 0.9), (BOX, 0.5)]], 0.5),
    # The same false positive ranked below: it comes after full recall and costs nothing.
    ([[BOX]], [[(BOX, 0.9), (FAR, 0.5)]], 1.0),
    # Half of two boxes found: recall points 0 ... 0.50 (51 of 101) at precision 1.
    ([[BOX, FAR]], [[(BOX, 0.9)]], 51 / POINTS),
    # A duplicate of a found box is a false positive: TP, FP, TP -> precision 1 up to recall 0.5, 2/3 after.
    ([[BOX, FAR]], [[(BOX, 0.9), (BOX, 0.8), (FAR, 0.7)]], (51 + 50 * 2 / 3) / POINTS),
    # Ranking is over all images: image 2's false positive (0.7) falls between the two true positives.
    ([[BOX], [FAR]], [[(BOX, 0.5)], [(BOX, 0.7), (FAR, 0.9)]], (51 + 50 * 2 / 3) / POINTS),
    # IoU 1/3 (dx = 10) is below 0.5: a miss and a false positive.
    ([[BOX]], [[(shifted(10), 0.9)]], 0.0),
])
def test_ap50_of_hand_worked_rankings(gt, dets, ap50):
    assert single_class(gt, dets)["map50"] == pytest.approx(ap50, abs=1e-12)


def test_thresholds_above_the_overlap_count_as_misses():
    # dx = 2: IoU 18/22 = 0.818 -> matched at 0.50 ... 0.80 (7 of 10 thresholds).
    r = single_class([[BOX]], [[(shifted(2), 0.9)]])
    assert r["ap"][1] == [1.0] * 7 + [0.0] * 3
    assert r["map"] == pytest.approx(0.7)


def test_overlap_equal_to_the_threshold_matches():
    box = [0, 0, 3, 1]
    det = [1, 0, 4, 1]  # IoU 2/4 = 0.5 exactly: matched at 0.50, not at 0.55
    r = single_class([[box]], [[(det, 0.9)]])
    assert r["ap"][1][0] == 1.0 and r["ap"][1][1] == 0.0


def test_detection_takes_the_best_overlapping_unmatched_box():
    # Two boxes; the first-scored detection overlaps gt B better than gt A. Greedy by best IoU gives it B,
    # so the second detection (only overlapping A) is also a true positive.
    gt_a, gt_b = [0, 0, 20, 20], [4, 0, 24, 20]
    det1 = [5, 0, 25, 20]   # IoU with A 15/25 = 0.6, with B 19/21 = 0.905
    det2 = [0, 0, 20, 20]   # IoU with A 1.0, with B 16/24 = 0.667
    r = single_class([[gt_a, gt_b]], [[(det1, 0.9), (det2, 0.8)]])
    assert r["map50"] == 1.0


def test_classes_are_scored_apart_and_classes_without_ground_truth_do_not_count():
    gt = [(np.array([BOX, FAR], float), np.array([1, 2]))]
    # Class 1 found; class 2's box detected as class 3 (a false positive of class 3, a miss of class 2).
    dets = [(np.array([BOX, FAR], float), np.array([0.9, 0.8]), np.array([1, 3]))]
    r = det_map.evaluate(gt, dets, [1, 2, 3])
    assert r["ap"][1][0] == 1.0 and r["ap"][2][0] == 0.0
    assert np.isnan(r["ap"][3][0])
    assert r["map50"] == 0.5 and r["gt"] == {1: 1, 2: 1, 3: 0} and r["det"] == {1: 1, 2: 0, 3: 1}


def test_only_the_best_detections_per_image_count():
    # MAX_DETS false positives scored above the true positive push it out of the image's list.
    fps = [([200 + i, 200, 201 + i, 201], 0.9) for i in range(det_map.MAX_DETS)]
    assert single_class([[BOX]], [fps + [(BOX, 0.5)]])["map50"] == 0.0
    assert single_class([[BOX]], [fps[:-1] + [(BOX, 0.5)]])["map50"] == pytest.approx(1 / det_map.MAX_DETS)


def test_mismatched_image_counts_are_refused():
    with pytest.raises(ValueError):
        det_map.evaluate([(np.zeros((0, 4)), np.zeros(0))], [], [1])
