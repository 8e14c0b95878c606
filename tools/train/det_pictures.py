# SPDX-License-Identifier: BSD-3-Clause
"""Detector pictures as users feed them: any size and aspect, photos and textures, thin and faint outlines.

A picture is drawn at its own size (240 to 1280 px on the long side, aspect
9:16 portrait to 16:9 landscape), optionally re-encoded as JPEG, and for
training resized to the network's 416 x 544 frame by the host's bilinear
resize (cv2.resize INTER_LINEAR on the 8-bit picture), the boxes scaled per
axis as the post-processor scales them back. Four kinds of shapes (circle,
rectangle, triangle, star; class ids 1, 2, 3, 6), 0 to 20 per picture, filled
or outlined with strokes from 1 px, colour contrast from 30 (sum over RGB).

Box rule: the box is the extent of the shape's whole outline including its
stroke as drawn: the pixel edges (x2, y2 one past the last pixel) of every
pixel the shape's own anti-aliased mask covers at least half, so thick and thin
strokes alike end at the visible outer edge (OpenCV's anti-aliased strokes come
out up to 2 px wider than their nominal geometry, which is why the rule is the
drawn extent). It is the whole extent also where a later object hides part of
it, clipped to the picture.

Strata (`kind`): "train", "shifted" (the same distribution on held-out photo
sources), "crowded" (8 to 20 objects, small ones, more overlap) and "empty:<bg>"
(no shape, distractors only, on one background kind of BACKGROUNDS). A
picture depends on its seed and kind alone.
"""

import glob
import os

import cv2
import numpy as np

from det_scenes import placement_ok

FRAME_W, FRAME_H = 416, 544       # the network's input
CLASS_IDS = (1, 2, 3, 6)
BACKGROUNDS = ("plain", "noise", "stripes", "checker", "photo")
BACKGROUND_SHARE = (0.2, 0.12, 0.16, 0.2, 0.32)  # training mix (plain includes soft clouds)
ASPECTS = (9 / 16, 3 / 4, 1.0, 4 / 3, 16 / 9)   # width / height, preferred; others log-uniform between
LONG_SIDE = (240, 1280)
MIN_FRAME_EXTENT = 11.0   # smallest object, larger extent, in the 416 x 544 frame
MAX_FRAME_EXTENT = 330.0
MIN_CONTRAST = 30.0
FAINT_CONTRAST = 70.0     # below this an object is faint
FAINT_SHARE = 0.4
TEXTURE_MARGIN = 1.5
EMPTY_SHARE = 0.2         # training pictures with no shape at all
# Training pictures get 0 to MOST_HARD_NEGATIVES near-shapes that are not a class; with glyphs (the large
# network's recipe) one kind in five is letters and digits, and a picture gets up to one more.
MOST_HARD_NEGATIVES = 3
# No round glyphs (0, O, o, Q): a circle in a squashed landscape frame is as narrow as a "0".
GLYPHS = "123456789ABDEFHIJKLMNPRSTUVWXYZabdeghkmnpqrtuvwxyz"
FONTS = (cv2.FONT_HERSHEY_SIMPLEX, cv2.FONT_HERSHEY_PLAIN, cv2.FONT_HERSHEY_DUPLEX, cv2.FONT_HERSHEY_COMPLEX,
         cv2.FONT_HERSHEY_TRIPLEX, cv2.FONT_HERSHEY_SCRIPT_SIMPLEX)
GLYPH_HEIGHT = 22.0       # a capital's height in pixels at font scale 1
JPEG_SHARE = 0.35
JPEG_QUALITY = (20, 95)
SUBPIXEL = 4
PATCH_MARGIN = 4
COVERED = 128             # anti-aliased mask level from which a pixel counts as covered
PHOTO_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "data", "det_photos")

_photo_cache = {}


def _photos(split):
    if split not in _photo_cache:
        paths = sorted(glob.glob(os.path.join(PHOTO_DIR, split, "*.png")))
        if not paths:
            raise SystemExit(f"no photos in {PHOTO_DIR}/{split}: run tools/train/det_photos.py")
        # (design or sample name, picture): files are <source>_<index>.png
        _photo_cache[split] = [(os.path.basename(p).rsplit("_", 1)[0], cv2.cvtColor(cv2.imread(p), cv2.COLOR_BGR2RGB))
                               for p in paths]
    return _photo_cache[split]


def _gauss(rng, shape, sigma):
    """Gaussian noise from OpenCV's generator (numpy's is several times slower), seeded from `rng`."""
    cv2.setRNGSeed(int(rng.integers(1 << 31)))
    out = np.empty(shape, np.float32)
    cv2.randn(out.reshape(shape[0], -1), 0.0, float(sigma))
    return out


def _size(rng):
    if rng.random() < 0.6:
        aspect = ASPECTS[int(rng.integers(len(ASPECTS)))]
    else:
        aspect = float(np.exp(rng.uniform(np.log(ASPECTS[0]), np.log(ASPECTS[-1]))))
    long_side = float(np.exp(rng.uniform(np.log(LONG_SIDE[0]), np.log(LONG_SIDE[1]))))
    if aspect >= 1:
        w, h = long_side, long_side / aspect
    else:
        w, h = long_side * aspect, long_side
    return int(round(w)), int(round(h))


def _rotated_coords(w, h, angle):
    yy, xx = np.mgrid[0:h, 0:w].astype(np.float32)
    c, s = np.float32(np.cos(angle)), np.float32(np.sin(angle))
    return c * xx + s * yy, -s * xx + c * yy


def _background(rng, w, h, kind, photo_split, info):
    scale = max(w, h) / 544.0
    base = rng.uniform(0, 255, 3).astype(np.float32)
    other = rng.uniform(0, 255, 3).astype(np.float32)
    u, v = _rotated_coords(w, h, rng.uniform(0, 2 * np.pi))
    ramp = (u / np.hypot(w, h) + 0.5)[..., None]
    img = base + (other - base) * ramp * np.float32(rng.uniform(0.0, 1.0))
    if kind == "plain":
        if rng.random() < 0.5:  # low-frequency clouds
            small = rng.normal(0, 1, (int(rng.integers(3, 12)), int(rng.integers(3, 12)), 3)).astype(np.float32)
            img += cv2.resize(small, (w, h), interpolation=cv2.INTER_CUBIC) * np.float32(rng.uniform(5, 40))
    elif kind == "noise":
        field = _gauss(rng, (h, w, 3 if rng.random() < 0.5 else 1), 1.0)
        sigma = rng.uniform(0, 3) * scale
        if sigma > 0.3:
            field = cv2.GaussianBlur(field, (0, 0), sigma).reshape(h, w, -1)
            field /= max(float(field.std()), 1e-3)
        img += field * np.float32(rng.uniform(8, 45))
    elif kind == "stripes":
        period = rng.uniform(4, 60) * scale
        wave = np.sin(u * np.float32(2 * np.pi / period))
        if rng.random() < 0.5:
            wave = np.sign(wave)
        img += wave[..., None] * rng.uniform(10, 80, 3).astype(np.float32)
    elif kind == "checker":
        cell = np.float32(rng.uniform(6, 80) * scale)
        tiles = ((np.floor(u / cell) + np.floor(v / cell)) % 2) * 2 - 1
        img += tiles[..., None] * rng.uniform(10, 100, 3).astype(np.float32)
    elif kind == "photo":
        bank = _photos(photo_split)
        source, photo = bank[int(rng.integers(len(bank)))]
        info["photo"] = source
        ph, pw = photo.shape[:2]
        zoom = rng.uniform(0.35, 1.0)
        cw, ch = max(8, int(pw * zoom)), max(8, int(ph * zoom))
        if cw / ch > w / h:
            cw = int(ch * w / h)
        else:
            ch = int(cw * h / w)
        x0, y0 = int(rng.integers(0, pw - cw + 1)), int(rng.integers(0, ph - ch + 1))
        crop = photo[y0:y0 + ch, x0:x0 + cw]
        if rng.random() < 0.5:
            crop = crop[:, ::-1]
        img = cv2.resize(np.ascontiguousarray(crop), (w, h), interpolation=cv2.INTER_AREA).astype(np.float32)
        img = (img - 128) * np.float32(rng.uniform(0.6, 1.2)) + np.float32(128 + rng.uniform(-30, 30))
    return img


def _distractors(img, rng, count, scale):
    h, w = img.shape[:2]
    for _ in range(count):
        colour = tuple(float(c) for c in rng.uniform(0, 255, 3))
        kind = rng.integers(0, 5)
        thick = max(1, int(round(rng.uniform(1, 4) * scale)))
        if kind == 0:  # straight line
            p1 = (int(rng.integers(0, w)), int(rng.integers(0, h)))
            p2 = (int(rng.integers(0, w)), int(rng.integers(0, h)))
            cv2.line(img, p1, p2, colour, thick, cv2.LINE_AA)
        elif kind == 1:  # wavy curve
            x0, y0 = rng.uniform(0, w), rng.uniform(0, h)
            t = np.linspace(0, 1, 40)
            length, ang = rng.uniform(60, 300) * scale, rng.uniform(0, 2 * np.pi)
            amp, freq = rng.uniform(5, 30) * scale, rng.uniform(1, 4)
            px = x0 + np.cos(ang) * t * length - np.sin(ang) * amp * np.sin(2 * np.pi * freq * t)
            py = y0 + np.sin(ang) * t * length + np.cos(ang) * amp * np.sin(2 * np.pi * freq * t)
            pts = np.stack([px, py], 1).astype(np.int32).reshape(-1, 1, 2)
            cv2.polylines(img, [pts], False, colour, thick, cv2.LINE_AA)
        elif kind == 2:  # soft blob without a hard edge
            cx, cy = rng.uniform(0, w), rng.uniform(0, h)
            sx, sy = rng.uniform(8, 50) * scale, rng.uniform(8, 50) * scale
            x0, x1 = int(max(0, cx - 3 * sx)), int(min(w, cx + 3 * sx))
            y0, y1 = int(max(0, cy - 3 * sy)), int(min(h, cy + 3 * sy))
            if x1 <= x0 or y1 <= y0:
                continue
            yy, xx = np.mgrid[y0:y1, x0:x1].astype(np.float32)
            alpha = np.exp(-0.5 * (((xx - cx) / sx) ** 2 + ((yy - cy) / sy) ** 2)) * rng.uniform(0.3, 0.8)
            region = img[y0:y1, x0:x1]
            region += (np.array(colour, np.float32) - region) * alpha[..., None].astype(np.float32)
        elif kind == 3:  # a few letters or digits
            text = "".join(chr(int(rng.choice([rng.integers(65, 91), rng.integers(48, 58)])))
                           for _ in range(int(rng.integers(1, 5))))
            org = (int(rng.integers(0, max(1, w - 20))), int(rng.integers(20, max(21, h))))
            cv2.putText(img, text, org, int(rng.integers(0, 4)), rng.uniform(0.5, 2.0) * scale, colour,
                        thick, cv2.LINE_AA)
        else:  # open zigzag: corners without a closed shape
            n = int(rng.integers(2, 5))
            pts = np.cumsum(rng.uniform(-60, 60, (n + 1, 2)) * scale, 0) + [rng.uniform(0, w), rng.uniform(0, h)]
            cv2.polylines(img, [pts.astype(np.int32).reshape(-1, 1, 2)], False, colour, thick, cv2.LINE_AA)


def _hard_negatives(img, rng, count, scale, glyphs, boxes=None):
    """Near-shapes that belong to no class: open arcs, three-sided brackets, pentagons and hexagons, crosses,
    and object-sized letters and digits (a "D", "A" or "8" is the commonest shape-like thing in real pictures).

    Only training pictures get them, so the held-out strata stay as they were. No ellipses: a circle in a
    landscape picture is an ellipse in the squashed frame, so an ellipse cannot be told from a circle there.
    `boxes`, a list, receives each near-shape's whole extent (x1, y1, x2, y2, stroke included; for glyphs
    their text box) clipped to the picture; taking them draws nothing more from `rng`, so the pictures are
    the same with or without.
    """
    h, w = img.shape[:2]

    def note(x1, y1, x2, y2):
        x1, x2 = max(0.0, float(x1)), min(float(w), float(x2))
        y1, y2 = max(0.0, float(y1)), min(float(h), float(y2))
        if boxes is not None and x2 - x1 >= 1 and y2 - y1 >= 1:
            boxes.append((x1, y1, x2, y2))

    for _ in range(count):
        colour = tuple(float(c) for c in rng.uniform(0, 255, 3))
        kind = rng.integers(0, 5 if glyphs else 4)
        r = rng.uniform(10, 100) * scale
        cx, cy = rng.uniform(0, w), rng.uniform(0, h)
        thick = max(1, int(round(rng.uniform(1, max(1.5, r / 8)))))
        rot = rng.uniform(0, 2 * np.pi)
        if kind == 4:  # one to three glyphs about 2 r tall, in any of OpenCV's fonts
            text = "".join(GLYPHS[int(rng.integers(len(GLYPHS)))] for _ in range(int(rng.integers(1, 4))))
            font = int(rng.choice(FONTS)) | (cv2.FONT_ITALIC if rng.random() < 0.2 else 0)
            size = 2 * r / GLYPH_HEIGHT
            thick = max(1, min(thick, int(round(size * 3))))
            cv2.putText(img, text, (int(cx - r), int(cy + r)), font, size, colour, thick, cv2.LINE_AA)
            (tw, th), base = cv2.getTextSize(text, font, size, thick)
            note(int(cx - r), int(cy + r) - th, int(cx - r) + tw, int(cy + r) + base)
            continue
        if kind == 0:  # circular arc, 60 to 270 degrees: never closes into a circle
            start = np.degrees(rot)
            span = rng.uniform(60, 270)
            cv2.ellipse(img, (int(cx), int(cy)), (int(r), int(r)), 0.0, start, start + span, colour, thick,
                        cv2.LINE_AA)
            t = np.radians(np.linspace(start, start + span, 64))
            ax, ay = int(cx) + int(r) * np.cos(t), int(cy) + int(r) * np.sin(t)
            note(ax.min() - thick / 2, ay.min() - thick / 2, ax.max() + thick / 2, ay.max() + thick / 2)
            continue
        if kind == 1:  # a rectangle with one side missing
            aspect = rng.uniform(0.45, 1.0)
            pts = np.array([[1, -aspect], [-1, -aspect], [-1, aspect], [1, aspect]], float)
            closed = False
        elif kind == 2:  # pentagon or hexagon
            n = int(rng.integers(5, 7))
            ang = np.arange(n) * 2 * np.pi / n
            pts = np.stack([np.cos(ang), np.sin(ang)], 1)
            closed = True
        else:  # plus or cross, drawn as its outline or filled
            a, b = 1.0, rng.uniform(0.2, 0.4)
            pts = np.array([[b, b], [b, a], [-b, a], [-b, b], [-a, b], [-a, -b], [-b, -b], [-b, -a],
                            [b, -a], [b, -b], [a, -b], [a, b]], float)
            closed = True
        c, s = np.cos(rot), np.sin(rot)
        pts = (pts @ np.array([[c, s], [-s, c]])) * r + [cx, cy]
        poly = [np.round(pts * (1 << SUBPIXEL)).astype(np.int32).reshape(-1, 1, 2)]
        if closed and rng.random() < 0.45:
            cv2.fillPoly(img, poly, colour, cv2.LINE_AA, SUBPIXEL)
            pad = 0.0
        else:
            cv2.polylines(img, poly, closed, colour, thick, cv2.LINE_AA, SUBPIXEL)
            pad = thick / 2
        (x1, y1), (x2, y2) = pts.min(0), pts.max(0)
        note(x1 - pad, y1 - pad, x2 + pad, y2 + pad)


def _shape_points(rng, cls, radius):
    """Outline path (vertices around 0) of a rectangle, triangle or star with larger half-extent `radius`."""
    if cls == 1:
        aspect = rng.uniform(0.45, 1.0) if rng.random() < 0.6 else 1.0
        pts = np.array([[-1, -aspect], [1, -aspect], [1, aspect], [-1, aspect]], float)
    elif cls == 2:
        while True:  # no vertex angle gap below 75 degrees around the centre: no slivers
            ang = np.sort(rng.uniform(0, 2 * np.pi, 3))
            if np.diff(np.concatenate([ang, ang[:1] + 2 * np.pi])).min() > np.radians(75):
                break
        pts = np.stack([np.cos(ang), np.sin(ang)], 1)
    else:
        spikes = int(rng.integers(5, 7))
        ang = np.arange(2 * spikes) * np.pi / spikes
        rad = np.where(np.arange(2 * spikes) % 2 == 0, 1.0, rng.uniform(0.38, 0.55))
        pts = np.stack([rad * np.cos(ang), rad * np.sin(ang)], 1)
    rot = rng.uniform(0, 2 * np.pi)
    c, s = np.cos(rot), np.sin(rot)
    pts = pts @ np.array([[c, s], [-s, c]])
    return pts * (radius / np.abs(pts).max())


def _draw_object(rng, cls, centre, extent, thin_share):
    """(mask patch uint8, patch origin (x, y), box [4] float) of one object; its outer extent is about `extent`."""
    filled = rng.random() < 0.45
    if filled:
        stroke = 0
    elif rng.random() < thin_share:
        stroke = 1
    else:
        stroke = int(rng.integers(1, max(2, int(extent / 8)) + 1))
    half_stroke = stroke / 2
    radius = max(2.0, extent / 2 - half_stroke)   # path radius: outer extent = radius + half the stroke
    if cls == 0:
        path = None
        lo = np.array(centre) - radius - half_stroke
        hi = np.array(centre) + radius + half_stroke
    else:
        path = _shape_points(rng, cls, radius) + np.array(centre)
        lo = path.min(0) - half_stroke
        hi = path.max(0) + half_stroke
    # The patch leaves PATCH_MARGIN pixels around the ideal extent: anti-aliased strokes spill up to 3.
    ox, oy = int(np.floor(lo[0])) - PATCH_MARGIN, int(np.floor(lo[1])) - PATCH_MARGIN
    pw, ph = int(np.ceil(hi[0])) + PATCH_MARGIN + 1 - ox, int(np.ceil(hi[1])) + PATCH_MARGIN + 1 - oy
    mask = np.zeros((ph, pw), np.uint8)
    one = 1 << SUBPIXEL
    if cls == 0:
        c_fx = (int(round((centre[0] - ox) * one)), int(round((centre[1] - oy) * one)))
        cv2.circle(mask, c_fx, int(round(radius * one)), 255, -1 if filled else stroke, cv2.LINE_AA, SUBPIXEL)
    else:
        pts = np.round((path - [ox, oy]) * one).astype(np.int32).reshape(-1, 1, 2)
        if filled:
            cv2.fillPoly(mask, [pts], 255, cv2.LINE_AA, SUBPIXEL)
        else:
            cv2.polylines(mask, [pts], True, 255, stroke, cv2.LINE_AA, SUBPIXEL)
    x, y, bw, bh = cv2.boundingRect((mask >= COVERED).astype(np.uint8))
    if bw == 0 or bh == 0:
        return mask, (ox, oy), None, stroke
    return mask, (ox, oy), np.array([ox + x, oy + y, ox + x + bw, oy + y + bh], np.float32), stroke


def _composite(img, mask, origin, colour):
    h, w = img.shape[:2]
    ox, oy = origin
    x0, y0 = max(0, ox), max(0, oy)
    x1, y1 = min(w, ox + mask.shape[1]), min(h, oy + mask.shape[0])
    if x1 <= x0 or y1 <= y0:
        return
    alpha = mask[y0 - oy:y1 - oy, x0 - ox:x1 - ox].astype(np.float32)[..., None] * np.float32(1 / 255)
    region = img[y0:y1, x0:x1]
    region += (colour.astype(np.float32) - region) * alpha


def _local_region(img, box):
    h, w = img.shape[:2]
    x1, y1 = max(0, int(box[0])), max(0, int(box[1]))
    x2, y2 = min(w, int(np.ceil(box[2]))), min(h, int(np.ceil(box[3])))
    return img[y1:max(y2, y1 + 1), x1:max(x2, x1 + 1)].reshape(-1, 3)


def _contrast(img, box, colour):
    return float(np.abs(colour - _local_region(img, box).mean(0)).sum())


def _contrasting_colour(rng, img, box, faint):
    """Object colour: `faint` ones at a contrast of 30 to 70 from the local background's mean, others more.

    On a busy background the contrast must also clear the background's own spread (TEXTURE_MARGIN times its
    standard deviation, summed over RGB), so that no object is drawn invisible into a texture.
    """
    region = _local_region(img, box)
    local = region.mean(0)
    spread = TEXTURE_MARGIN * float(region.std(0).sum())
    low = max(MIN_CONTRAST, spread)
    if faint and low < FAINT_CONTRAST:
        target = rng.uniform(low, FAINT_CONTRAST)
        for _ in range(30):
            step = rng.normal(size=3)
            colour = np.clip(local + step / np.abs(step).sum() * target, 0, 255)
            if np.abs(colour - local).sum() >= low:
                return colour
    low = max(FAINT_CONTRAST, spread)
    for _ in range(30):
        colour = rng.uniform(0, 255, 3)
        if np.abs(colour - local).sum() >= low:
            return colour
    return np.where(local > 127, 0.0, 255.0)


def draw(seed, kind="train", size=None, info=None, glyphs=False):
    """Picture for (seed, kind) at its own size: (RGB uint8 [h, w, 3], boxes float32 [n, 4], class ids [n]).

    `glyphs`: training pictures get letters and digits among their hard negatives (the large network's data).

    `info`, a dict, receives what the evaluation breaks the figures down by: the background kind (and the
    photo's source), the JPEG quality (0: none) and per object the stroke (0: filled) and the colour contrast
    to the local background.
    """
    info = {} if info is None else info
    rng = np.random.default_rng([seed, sum(map(ord, kind))])
    w, h = size if size is not None else _size(rng)
    sx, sy = FRAME_W / w, FRAME_H / h
    scale = max(w, h) / 544.0
    photo_split = "train" if kind == "train" else "eval"
    empty = kind.startswith("empty:") or (kind == "train" and rng.random() < EMPTY_SHARE)
    if kind.startswith("empty:"):
        bg = kind.split(":", 1)[1]
    else:
        bg = BACKGROUNDS[int(rng.choice(len(BACKGROUNDS), p=BACKGROUND_SHARE))]
    img = _background(rng, w, h, bg, photo_split, info)
    info.update(background=bg, jpeg=0, strokes=[], contrasts=[], negatives=[])
    crowded = kind == "crowded" or (kind == "train" and rng.random() < 0.25)
    _distractors(img, rng, int(rng.integers(0, 8 if empty else 5)), scale)
    if kind == "train":
        most = MOST_HARD_NEGATIVES + 1 if glyphs else MOST_HARD_NEGATIVES
        _hard_negatives(img, rng, int(rng.integers(0, most + 1)), scale, glyphs, info["negatives"])
    boxes, classes = [], []
    if not empty:
        wanted = int(rng.integers(8, 21)) if crowded else int(rng.integers(1, 9))
        max_iou, max_covered = (0.4, 0.55) if crowded else (0.3, 0.45)
        # Object extents are drawn in frame pixels (what the network sees) and mapped back to the picture.
        to_pic = 1.0 / max(sx, sy)
        lo_e = max(MIN_FRAME_EXTENT * to_pic, 5.0)
        hi_e = min(MAX_FRAME_EXTENT * to_pic, 0.9 * min(w, h))
        if crowded:
            hi_e = min(hi_e, max(lo_e * 2, 0.35 * min(w, h)))
        thin_share = 0.35
        for _ in range(wanted * 6):
            if len(boxes) == wanted:
                break
            cls = int(rng.integers(0, 4))
            extent = float(np.exp(rng.uniform(np.log(lo_e), np.log(hi_e))))
            half = extent / 2
            centre = (rng.uniform(half * 0.6, w - half * 0.6), rng.uniform(half * 0.6, h - half * 0.6))
            mask, origin, box, stroke = _draw_object(rng, cls, centre, extent, thin_share)
            if box is None:
                continue
            box = np.clip(box, 0, [w, h, w, h]).astype(np.float32)
            # at least two thirds of the object inside the picture
            if (box[2] - box[0]) * (box[3] - box[1]) < 0.66 * extent * extent * 0.4:
                continue
            if not placement_ok(box, boxes, max_iou, max_covered):
                continue
            # Faint only where the network can still see it: strokes at least a frame pixel wide, not tiny.
            seen_stroke = stroke * max(sx, sy) if stroke else np.inf
            faint = rng.random() < FAINT_SHARE and seen_stroke >= 1 and extent / to_pic >= 2 * MIN_FRAME_EXTENT
            colour = _contrasting_colour(rng, img, box, faint)
            info["contrasts"].append(_contrast(img, box, colour))
            info["strokes"].append(stroke)
            _composite(img, mask, origin, colour)
            boxes.append(box)
            classes.append(CLASS_IDS[cls])
    _distractors(img, rng, int(rng.integers(0, 4)), scale)
    if rng.random() < 0.5:
        img = cv2.GaussianBlur(img, (0, 0), rng.uniform(0.3, 1.2) * max(1.0, scale))
    img += _gauss(rng, img.shape, rng.uniform(0, 12))
    img = np.clip(np.round(img), 0, 255).astype(np.uint8)
    if rng.random() < JPEG_SHARE:
        quality = int(rng.integers(JPEG_QUALITY[0], JPEG_QUALITY[1] + 1))
        info["jpeg"] = quality
        ok, buf = cv2.imencode(".jpg", cv2.cvtColor(img, cv2.COLOR_RGB2BGR), [cv2.IMWRITE_JPEG_QUALITY, quality])
        img = cv2.cvtColor(cv2.imdecode(buf, cv2.IMREAD_COLOR), cv2.COLOR_BGR2RGB)
    return img, np.array(boxes, np.float32).reshape(-1, 4), np.array(classes, np.int64)


def _frame_scale(img):
    h, w = img.shape[:2]
    return np.array([FRAME_W / w, FRAME_H / h, FRAME_W / w, FRAME_H / h], np.float32)


def to_frame(img, boxes):
    """The host's resize to the network frame (bilinear on 8-bit pixels) and the boxes scaled per axis."""
    frame = cv2.resize(img, (FRAME_W, FRAME_H), interpolation=cv2.INTER_LINEAR)
    return frame, boxes * _frame_scale(img)


def to_frame_scene(seed, kind="train", glyphs=False, negatives=None):
    """A training picture as the network sees it: (RGB uint8 [544, 416, 3], frame boxes [n, 4], class ids [n]).

    `negatives`, a list, receives the near-shapes' frame boxes (float32 [m, 4]) as its one item."""
    info = {}
    img, boxes, classes = draw(seed, kind, glyphs=glyphs, info=info)
    frame, frame_boxes = to_frame(img, boxes)
    if negatives is not None:
        negatives.append(np.array(info["negatives"], np.float32).reshape(-1, 4) * _frame_scale(img))
    return frame, frame_boxes, classes
