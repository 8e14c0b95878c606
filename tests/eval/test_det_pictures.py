# SPDX-License-Identifier: BSD-3-Clause
"""The detector's training and evaluation pictures (tools/train/det_pictures.py): the box rule, the host's
resize, and that a picture depends on its seed alone. The photo backgrounds come from packages the data script
fetches; here a generated picture stands in for them, so the tests run on a machine that never fetched any."""

import os
import sys

import numpy as np
import pytest

cv2 = pytest.importorskip("cv2")
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "train"))
import det_pictures  # noqa: E402


@pytest.fixture(autouse=True)
def stand_in_photos(monkeypatch):
    yy, xx = np.mgrid[0:480, 0:640]
    photo = np.stack([xx * 255 // 639, yy * 255 // 479, (xx + yy) % 256], axis=-1).astype(np.uint8)
    monkeypatch.setattr(det_pictures, "_photos", lambda split: [("gradient", photo)])


def covered_extent(mask, origin):
    ys, xs = np.nonzero(mask >= det_pictures.COVERED)
    ox, oy = origin
    return np.array([xs.min() + ox, ys.min() + oy, xs.max() + 1 + ox, ys.max() + 1 + oy], np.float32)


@pytest.mark.parametrize("cls", range(4))
@pytest.mark.parametrize("thin_share", [0.0, 1.0])
def test_box_is_the_drawn_outer_edge(cls, thin_share):
    # Thick, 1 px and filled outlines alike: the box ends where the drawn stroke ends, not on its centre line.
    rng = np.random.default_rng(cls)
    strokes = set()
    for _ in range(40):
        extent = float(rng.uniform(12, 300))
        mask, origin, box, stroke = det_pictures._draw_object(rng, cls, (321.3, 287.6), extent, thin_share)
        strokes.add(min(stroke, 2))
        np.testing.assert_array_equal(box, covered_extent(mask, origin))
        if cls == 0:  # a circle's box is the extent asked for, to the anti-aliasing's couple of pixels
            assert extent - 0.5 <= box[2] - box[0] <= extent + 3.5
        # The mask patch leaves a margin, so no drawn pixel, not even the anti-aliased fringe, was cut off.
        assert not mask[[0, -1], :].any() and not mask[:, [0, -1]].any()
    if thin_share:
        assert strokes == {0, 1}
    else:
        assert {0, 2} <= strokes


def test_frame_is_the_hosts_bilinear_resize_and_boxes_scale_per_axis():
    img, boxes, _ = det_pictures.draw(3, "crowded", size=(1280, 720))
    frame, frame_boxes = det_pictures.to_frame(img, boxes)
    assert frame.shape == (det_pictures.FRAME_H, det_pictures.FRAME_W, 3) and frame.dtype == np.uint8
    np.testing.assert_array_equal(frame, cv2.resize(img, (416, 544), interpolation=cv2.INTER_LINEAR))
    np.testing.assert_allclose(frame_boxes[:, [0, 2]], boxes[:, [0, 2]] * (416 / 1280), rtol=1e-6)
    np.testing.assert_allclose(frame_boxes[:, [1, 3]], boxes[:, [1, 3]] * (544 / 720), rtol=1e-6)


@pytest.mark.parametrize("kind", ["crowded", "empty:checker", "empty:noise"])
def test_picture_depends_on_seed_and_kind_alone(kind):
    a, b = det_pictures.draw(11, kind), det_pictures.draw(11, kind)
    np.testing.assert_array_equal(a[0], b[0])
    np.testing.assert_array_equal(a[1], b[1])
    other = det_pictures.draw(12, kind)[0]
    assert other.shape != a[0].shape or not np.array_equal(other, a[0])
    if kind.startswith("empty:"):
        assert len(a[1]) == 0
    else:
        assert 8 <= len(a[1]) <= 20
        assert (a[1][:, 2:] > a[1][:, :2]).all()
        assert (a[1] >= 0).all() and (a[1][:, [0, 2]] <= a[0].shape[1]).all() and (a[1][:, [1, 3]] <= a[0].shape[0]).all()


def test_glyph_negatives_change_training_pictures_only():
    # Held-out strata must stay the same whichever network's recipe draws them.
    for kind in ("shifted", "crowded", "empty:plain"):
        np.testing.assert_array_equal(det_pictures.draw(5, kind)[0], det_pictures.draw(5, kind, glyphs=True)[0])
    changed = 0
    for seed in range(1_000_001, 1_000_021):
        plain, with_glyphs = det_pictures.draw(seed)[0], det_pictures.draw(seed, glyphs=True)[0]
        changed += plain.shape != with_glyphs.shape or not np.array_equal(plain, with_glyphs)
    assert changed >= 2  # pictures without glyph kinds or extra negatives drawn come out the same


@pytest.mark.parametrize("glyphs", [False, True])
def test_near_shape_boxes_are_their_drawn_extent(glyphs):
    # One near-shape at a time on a background no colour can match, so every touched pixel is its own; a box
    # is the shape's whole extent clipped to the picture, so only shapes that lie inside are compared. Glyphs
    # get their text box (capital height, room for descenders): it must hold what is drawn, ascenders aside.
    tolerance = 3.0  # antialiased edges and rounded stroke ends
    rng = np.random.default_rng(7)
    compared = 0
    for _ in range(160):
        img = np.full((300, 400, 3), -1000.0, np.float32)
        boxes = []
        det_pictures._hard_negatives(img, rng, 1, 1.0, glyphs, boxes)
        ys, xs = np.nonzero((img != -1000.0).any(-1))
        assert len(boxes) == 1 or len(xs) == 0
        if len(xs) == 0 or min(boxes[0][:2]) <= 0 or boxes[0][2] >= 400 or boxes[0][3] >= 300:
            continue
        compared += 1
        drawn = np.array([xs.min(), ys.min(), xs.max() + 1, ys.max() + 1], np.float32)
        box = np.array(boxes[0], np.float32)
        if glyphs:
            ascender = 5.0
            assert (box[:2] <= drawn[:2] + [tolerance, ascender]).all() and (box[2:] >= drawn[2:] - tolerance).all()
        else:
            np.testing.assert_allclose(box, drawn, atol=tolerance)
    assert compared > 60


def test_near_shape_boxes_do_not_change_the_picture():
    for seed in range(1_000_001, 1_000_011):
        negatives = []
        a = det_pictures.to_frame_scene(seed, glyphs=True, negatives=negatives)
        b = det_pictures.to_frame_scene(seed, glyphs=True)
        for x, y in zip(a, b):
            np.testing.assert_array_equal(x, y)
        assert negatives[0].shape[1] == 4 and (negatives[0][:, 2:] > negatives[0][:, :2]).all()
