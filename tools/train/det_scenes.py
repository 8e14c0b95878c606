# SPDX-License-Identifier: BSD-3-Clause
"""Generated detector scenes: four kinds of shapes on textured backgrounds.

Each scene is a 416 x 544 RGB image with 1 to 8 objects (circle, rectangle,
triangle, star; class ids 1, 2, 3, 6) at varied size, colour, rotation, fill
and occlusion, plus distractors (lines, curves, soft blobs, letters, noise).
Boxes are the pixel-edge rectangle of the object's whole outline (x2, y2 one
past the last covered pixel), also where a later object hides part of it.

Only numpy and OpenCV's drawing functions are needed, so the evaluation and
the tests can draw the same scenes without PyTorch. A scene depends on its
seed alone (numpy's PCG64 and deterministic drawing).
"""

import cv2
import numpy as np

WIDTH = 416
HEIGHT = 544
CLASS_IDS = (1, 2, 3, 6)  # circle, rectangle, triangle, star
CLASS_NAMES = ("circle", "rectangle", "triangle", "star")

MIN_SIZE = 18.0      # smallest object extent in pixels
MAX_SIZE = 300.0     # largest object extent in pixels
MAX_OBJECTS = 8
MAX_BOX_IOU = 0.3    # two objects' boxes overlap at most this much
MAX_COVERED = 0.45   # a later object covers at most this share of an earlier box
MIN_CONTRAST = 70.0  # colour distance from the local background (sum over RGB)
SUBPIXEL = 4         # OpenCV 'shift' bits for sub-pixel vertices
AA_THRESHOLD = 128   # mask level counted as covered


_GRID_Y, _GRID_X = np.mgrid[0:HEIGHT, 0:WIDTH].astype(np.float32)


def _background(rng):
    """Smooth gradient, stripes or tiles, and noise: a texture to find shapes in."""
    h, w = HEIGHT, WIDTH
    yy, xx = _GRID_Y, _GRID_X
    base = rng.uniform(0, 255, 3).astype(np.float32)
    other = rng.uniform(0, 255, 3).astype(np.float32)
    angle = rng.uniform(0, 2 * np.pi)
    ramp = (np.cos(angle) * xx + np.sin(angle) * yy) / np.hypot(w, h) + 0.5
    img = base + (other - base) * (ramp[..., None] * np.float32(rng.uniform(0.2, 1.0)))
    kind = rng.integers(0, 4)
    if kind == 1:  # stripes
        period = rng.uniform(6, 60)
        a2 = rng.uniform(0, np.pi)
        wave = np.sin((np.cos(a2) * xx + np.sin(a2) * yy) * 2 * np.pi / period)
        img += wave[..., None] * rng.uniform(10, 45, 3).astype(np.float32)
    elif kind == 2:  # tiles
        cell = int(rng.integers(10, 70))
        tiles = ((xx // cell + yy // cell) % 2) * 2 - 1
        img += tiles[..., None] * rng.uniform(8, 35, 3).astype(np.float32)
    elif kind == 3:  # low-frequency clouds
        small = rng.normal(0, 1, (int(rng.integers(3, 12)), int(rng.integers(3, 12)), 3))
        clouds = cv2.resize(small.astype(np.float32), (w, h), interpolation=cv2.INTER_CUBIC)
        img += clouds * rng.uniform(10, 40)
    return img


def _distractors(img, rng, count):
    h, w = HEIGHT, WIDTH
    for _ in range(count):
        colour = tuple(float(c) for c in rng.uniform(0, 255, 3))
        kind = rng.integers(0, 4)
        if kind == 0:  # straight line
            p1 = (int(rng.integers(0, w)), int(rng.integers(0, h)))
            p2 = (int(rng.integers(0, w)), int(rng.integers(0, h)))
            cv2.line(img, p1, p2, colour, int(rng.integers(1, 5)), cv2.LINE_AA)
        elif kind == 1:  # wavy curve
            x0, y0 = rng.uniform(0, w), rng.uniform(0, h)
            t = np.linspace(0, 1, 40)
            length, ang = rng.uniform(60, 300), rng.uniform(0, 2 * np.pi)
            amp, freq = rng.uniform(5, 30), rng.uniform(1, 4)
            px = x0 + np.cos(ang) * t * length - np.sin(ang) * amp * np.sin(2 * np.pi * freq * t)
            py = y0 + np.sin(ang) * t * length + np.cos(ang) * amp * np.sin(2 * np.pi * freq * t)
            pts = np.stack([px, py], 1).astype(np.int32).reshape(-1, 1, 2)
            cv2.polylines(img, [pts], False, colour, int(rng.integers(1, 4)), cv2.LINE_AA)
        elif kind == 2:  # soft blob without a hard edge
            cx, cy = rng.uniform(0, w), rng.uniform(0, h)
            sx, sy = rng.uniform(8, 50), rng.uniform(8, 50)
            x0, x1 = int(max(0, cx - 3 * sx)), int(min(w, cx + 3 * sx))
            y0, y1 = int(max(0, cy - 3 * sy)), int(min(h, cy + 3 * sy))
            if x1 <= x0 or y1 <= y0:
                continue
            yy, xx = _GRID_Y[y0:y1, x0:x1], _GRID_X[y0:y1, x0:x1]
            alpha = np.exp(-0.5 * (((xx - cx) / sx) ** 2 + ((yy - cy) / sy) ** 2)) * rng.uniform(0.3, 0.8)
            region = img[y0:y1, x0:x1]
            region += (np.array(colour, np.float32) - region) * alpha[..., None]
        else:  # a letter or digit
            text = chr(int(rng.choice([rng.integers(65, 91), rng.integers(48, 58)])))
            org = (int(rng.integers(0, w - 20)), int(rng.integers(20, h)))
            cv2.putText(img, text, org, int(rng.integers(0, 4)), rng.uniform(0.5, 2.0), colour,
                        int(rng.integers(1, 4)), cv2.LINE_AA)


def _star_points(rng, radius):
    spikes = int(rng.integers(5, 7))
    inner = radius * rng.uniform(0.38, 0.55)
    ang = np.arange(2 * spikes) * np.pi / spikes
    rad = np.where(np.arange(2 * spikes) % 2 == 0, radius, inner)
    return np.stack([rad * np.cos(ang), rad * np.sin(ang)], 1)


def _triangle_points(rng, radius):
    # Angles around the centre, at least 75 degrees apart, so no sliver triangles.
    while True:
        ang = np.sort(rng.uniform(0, 2 * np.pi, 3))
        gaps = np.diff(np.concatenate([ang, ang[:1] + 2 * np.pi]))
        if gaps.min() > np.radians(75):
            return np.stack([radius * np.cos(ang), radius * np.sin(ang)], 1)


def _rectangle_points(rng, radius):
    aspect = rng.uniform(0.45, 1.0) if rng.random() < 0.6 else 1.0
    half_w, half_h = radius, radius * aspect
    return np.array([[-half_w, -half_h], [half_w, -half_h], [half_w, half_h], [-half_w, half_h]])


def _object_mask(rng, cls, centre, extent):
    """Mask (0..255) of one object at `centre` whose larger extent is about `extent`."""
    mask = np.zeros((HEIGHT, WIDTH), np.uint8)
    filled = rng.random() < 0.6
    thickness = int(rng.integers(2, max(3, int(extent / 10)) + 1))
    radius = extent / 2
    if cls == 0:
        centre_fx = tuple(int(round(v * (1 << SUBPIXEL))) for v in centre)
        r_fx = int(round((radius - (0 if filled else thickness / 2)) * (1 << SUBPIXEL)))
        cv2.circle(mask, centre_fx, r_fx, 255, -1 if filled else thickness, cv2.LINE_AA, SUBPIXEL)
        return mask
    pts = {1: _rectangle_points, 2: _triangle_points, 3: _star_points}[cls](rng, radius)
    rot = rng.uniform(0, 2 * np.pi)
    c, s = np.cos(rot), np.sin(rot)
    pts = pts @ np.array([[c, s], [-s, c]])
    pts *= radius / max(np.abs(pts).max(), 1e-6)  # larger half-extent = radius
    if not filled:
        pts *= max(0.2, 1 - thickness / (2 * radius))
    pts = np.round((pts + np.array(centre)) * (1 << SUBPIXEL)).astype(np.int32).reshape(-1, 1, 2)
    if filled:
        cv2.fillPoly(mask, [pts], 255, cv2.LINE_AA, SUBPIXEL)
    else:
        cv2.polylines(mask, [pts], True, 255, thickness, cv2.LINE_AA, SUBPIXEL)
    return mask


def _mask_box(mask):
    x, y, w, h = cv2.boundingRect((mask >= AA_THRESHOLD).astype(np.uint8))
    if w == 0 or h == 0:
        return None
    return np.array([x, y, x + w, y + h], np.float32)


def _composite(img, mask, colour):
    x, y, w, h = cv2.boundingRect(mask)  # every pixel the anti-aliased mask touches
    alpha = mask[y:y + h, x:x + w].astype(np.float32)[..., None] * np.float32(1 / 255)
    region = img[y:y + h, x:x + w]
    region += (colour.astype(np.float32) - region) * alpha


def box_iou(a, b):
    """Overlap ratio of boxes a [n,4] and b [m,4] (x1, y1, x2, y2) -> [n,m]."""
    a = np.asarray(a, np.float64).reshape(-1, 4)
    b = np.asarray(b, np.float64).reshape(-1, 4)
    iw = np.clip(np.minimum(a[:, None, 2], b[None, :, 2]) - np.maximum(a[:, None, 0], b[None, :, 0]), 0, None)
    ih = np.clip(np.minimum(a[:, None, 3], b[None, :, 3]) - np.maximum(a[:, None, 1], b[None, :, 1]), 0, None)
    inter = iw * ih
    area_a = (a[:, 2] - a[:, 0]) * (a[:, 3] - a[:, 1])
    area_b = (b[:, 2] - b[:, 0]) * (b[:, 3] - b[:, 1])
    union = area_a[:, None] + area_b[None, :] - inter
    return np.where(union > 0, inter / np.maximum(union, 1e-12), 0.0)


def placement_ok(box, boxes, max_iou=MAX_BOX_IOU, max_covered=MAX_COVERED):
    """Whether box overlaps no earlier box by more than max_iou, nor covers more than max_covered of one."""
    if not boxes:
        return True
    prev = np.array(boxes)
    if box_iou(box, prev).max() > max_iou:
        return False
    iw = np.clip(np.minimum(box[2], prev[:, 2]) - np.maximum(box[0], prev[:, 0]), 0, None)
    ih = np.clip(np.minimum(box[3], prev[:, 3]) - np.maximum(box[1], prev[:, 1]), 0, None)
    prev_area = (prev[:, 2] - prev[:, 0]) * (prev[:, 3] - prev[:, 1])
    return bool(((iw * ih) / prev_area).max() <= max_covered)


def _contrasting_colour(rng, img, box):
    x1, y1, x2, y2 = (int(v) for v in box)
    local = img[y1:y2, x1:x2].reshape(-1, 3).mean(0)
    for _ in range(20):
        colour = rng.uniform(0, 255, 3)
        if np.abs(colour - local).sum() >= MIN_CONTRAST:
            return colour
    return np.where(local > 127, 0.0, 255.0)  # fall back to the opposite extreme


def make_scene(seed):
    """Scene for `seed`: (RGB uint8 image [544,416,3], boxes float32 [n,4], class ids int [n])."""
    rng = np.random.default_rng(seed)
    img = _background(rng)
    _distractors(img, rng, int(rng.integers(0, 5)))
    boxes, classes = [], []
    wanted = int(rng.integers(1, MAX_OBJECTS + 1))
    for _ in range(wanted * 6):
        if len(boxes) == wanted:
            break
        cls = int(rng.integers(0, 4))
        extent = float(np.exp(rng.uniform(np.log(MIN_SIZE), np.log(MAX_SIZE))))
        half = extent / 2 + 2
        if 2 * half >= min(WIDTH, HEIGHT):
            continue
        centre = (rng.uniform(half, WIDTH - half), rng.uniform(half, HEIGHT - half))
        mask = _object_mask(rng, cls, centre, extent)
        box = _mask_box(mask)
        if box is None or not placement_ok(box, boxes):
            continue
        colour = _contrasting_colour(rng, img, box)
        _composite(img, mask, colour)
        boxes.append(box)
        classes.append(CLASS_IDS[cls])
    _distractors(img, rng, int(rng.integers(0, 4)))
    if rng.random() < 0.5:
        img = cv2.GaussianBlur(img, (0, 0), rng.uniform(0.3, 1.2))
    img += rng.standard_normal(img.shape, dtype=np.float32) * np.float32(rng.uniform(0, 12))
    img = np.clip(np.round(img), 0, 255).astype(np.uint8)
    return img, np.array(boxes, np.float32).reshape(-1, 4), np.array(classes, np.int64)


def save_scene_png(path, img):
    """Writes an RGB scene as a PNG file."""
    if not cv2.imwrite(str(path), cv2.cvtColor(img, cv2.COLOR_RGB2BGR)):
        raise OSError(f"cannot write {path}")
