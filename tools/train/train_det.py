#!/usr/bin/python3
# SPDX-License-Identifier: BSD-3-Clause
"""Trains the example detectors on generated pictures.

    /usr/bin/python3 tools/train/det_photos.py      # once: the photo backgrounds (apt-get download into data/)
    /usr/bin/python3 tools/train/train_det.py [--size small|large] [--steps N] [--wall SECONDS]
                                              [--work DIR] [--out MODEL] [--reference-dir DIR]

--size small (the default) trains the board-sized models/det_example_small.onnx
(checkpoints in data/train_det), --size large the default
models/det_example.onnx (data/train_det_large); det_model.LAYOUTS has both.
--teacher CHECKPOINT --init CHECKPOINT runs a distillation stage for the small
layout: it starts from --init, learns the large layout's class probabilities
and side distributions beside the ground truth, on pictures after the first
stage's (see distill_losses).

CPU only (4 compute threads, 4 picture-drawing workers), seeded: the same
command gives the same weights. Pictures come from det_pictures.py (any size
and aspect, resized to the frame by the host's bilinear resize), every tenth
from det_scenes.py (the fixed-frame scenes of the first recipe). Checkpoints
(weights, optimiser, step) go to --work every 250 steps; a run that is cut
off, or stopped by --wall, resumes from there when started again with the
same arguments, and sees the same pictures the uncut run would have. At the
end the ONNX file is written through export_det.py.

What the network learns is what the post-processor reads:
- per level (strides 8, 16, 32) and cell, 12 log-weights per side whose
  softmax expectation is the distance, in strides, from the cell centre
  ((c + 0.5) * s, (r + 0.5) * s) to that side: a Distribution Focal Loss on
  the target distance (clamped to [0, 11]) plus a GIoU loss on the box the
  expectation gives;
- 4 class logits per cell; the library keeps a cell whose best logit exceeds
  logit(0.3) and suppresses same-class boxes overlapping by 0.45. A Quality
  Focal Loss trains the logistic of the logit towards the overlap ratio of the
  cell's own box with its object (0 away from objects), so that the best-placed
  cell of an object scores highest and survives the suppression, and the
  threshold sits between background and found objects.
Each object belongs to one level chosen by its size in the frame (larger
extent below 48 px: stride 8, below 128 px: 16, else 32), so that all four
sides lie within 11 strides of every cell assigned to it; the cells are those
whose centre lies inside the box and within 2.5 strides of the box centre.
"""

import argparse
import math
import os
import sys
import time

import numpy as np
import torch
import torch.nn.functional as F

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import det_model  # noqa: E402
import det_pictures  # noqa: E402
import det_scenes  # noqa: E402

SEED = 20261223
TRAIN_SCENE_BASE = 1_000_000   # scene seeds for training: base + index (held-out scenes use < 1e6)
THREADS = 4
BATCH = 16
# Steps per layout: about 70 (small) and 110 (large) minutes on 4 threads; a small step is 2.5 times cheaper.
STEPS_BY_SIZE = {"small": 18000, "large": 11000}
# Letters and digits among the hard negatives: the large network finds more and fires less with them; the small
# one only scores lower everywhere (a worse trade than a higher threshold), so its pictures go without.
GLYPHS_BY_SIZE = {"small": False, "large": True}
CARD_SCENE_EVERY = 10           # every tenth training picture is a 416 x 544 scene of det_scenes.py
LR = 3e-3
WEIGHT_DECAY = 1e-4
WARMUP_STEPS = 200
GRAD_CLIP = 10.0
CHECKPOINT_EVERY = 250
INPUT_SCALE = 1.0 / 255.0      # tensor = pixel / 255, RGB (the host's default normalisation)

# Level of an object by its larger extent in frame pixels: < 48 -> stride 8, < 128 -> 16, else 32
# (the small network's stride-8 features see little: larger objects go to the coarser levels).
LEVEL_LIMITS = (48.0, 128.0)
CENTRE_RADIUS = 2.5            # in strides
MAX_DIST = det_model.REG_BINS - 1 - 0.01  # DFL needs a right-hand neighbour bin

QFL_BETA = 2.0
KD_BOX_MIN = 0.05              # distillation: the teacher's side distributions count where it sees an object
DISTILL_SCENE_BASE = 1_300_000  # distillation pictures: after those of the first stage
DISTILL_LR = 1e-3
DFL_WEIGHT = 0.25
GIOU_WEIGHT = 2.0
# --not-shape: one more score plane, trained towards 1 at the cells of the training pictures' near-shapes and
# dropped at export, so that the features tell a near-shape apart from a shape instead of only scoring it low.
NOT_SHAPE = det_model.NUM_CLASSES


def grid_cells():
    """Centres (x, y) in pixels and stride of every cell, levels concatenated in the library's order."""
    centres, strides = [], []
    for s in det_model.STRIDES:
        cols, rows = det_scenes.WIDTH // s, det_scenes.HEIGHT // s
        r, c = np.meshgrid(np.arange(rows), np.arange(cols), indexing="ij")
        centres.append(np.stack([(c.ravel() + 0.5) * s, (r.ravel() + 0.5) * s], 1))
        strides.append(np.full(rows * cols, s))
    return np.concatenate(centres).astype(np.float32), np.concatenate(strides).astype(np.float32)


CENTRES, CELL_STRIDES = grid_cells()
LEVEL_OF_CELL = np.concatenate([np.full((det_scenes.WIDTH // s) * (det_scenes.HEIGHT // s), l)
                                for l, s in enumerate(det_model.STRIDES)])


def level_of(box):
    extent = max(box[2] - box[0], box[3] - box[1])
    return int(np.searchsorted(LEVEL_LIMITS, extent, side="right"))


def cells_of(box):
    """The cells an object of this box is learnt at: on its level, centre inside the box and near its centre."""
    level = level_of(box)
    s = det_model.STRIDES[level]
    cx, cy = CENTRES[:, 0], CENTRES[:, 1]
    bcx, bcy = (box[0] + box[2]) / 2, (box[1] + box[3]) / 2
    on_level = LEVEL_OF_CELL == level
    inside = (cx > box[0]) & (cx < box[2]) & (cy > box[1]) & (cy < box[3])
    near = (np.abs(cx - bcx) <= CENTRE_RADIUS * s) & (np.abs(cy - bcy) <= CENTRE_RADIUS * s)
    pos = on_level & inside & near
    if not pos.any():  # a thin object between cell centres: take the cell nearest to its centre
        d = np.where(on_level, np.abs(cx - bcx) + np.abs(cy - bcy), np.inf)
        pos = np.zeros(len(CENTRES), bool)
        pos[np.argmin(d)] = True
    return pos


def assign(boxes, classes, negatives=()):
    """Per cell: class plane (-1 background) and target box; a cell shared by two objects goes to the smaller.

    `negatives`, the near-shapes' boxes, take the cells no object holds, on the NOT_SHAPE plane (no target box).
    """
    n = len(CENTRES)
    cls_t = np.full(n, -1, np.int64)
    box_t = np.zeros((n, 4), np.float32)
    best_area = np.full(n, np.inf)
    plane_of = {cid: p for p, cid in enumerate(det_scenes.CLASS_IDS)}
    for box, cid in zip(boxes, classes):
        pos = cells_of(box)
        area = (box[2] - box[0]) * (box[3] - box[1])
        pos &= area < best_area
        cls_t[pos] = plane_of[int(cid)]
        box_t[pos] = box
        best_area[pos] = area
    for box in negatives:
        cls_t[cells_of(box) & (cls_t < 0)] = NOT_SHAPE
    return cls_t, box_t


class Scenes(torch.utils.data.Dataset):
    def __init__(self, base, count, glyphs=False, not_shape=False):
        self.base, self.count, self.glyphs, self.not_shape = base, count, glyphs, not_shape

    def __len__(self):
        return self.count

    def __getitem__(self, i):
        seed = self.base + i
        negatives = []
        if seed % CARD_SCENE_EVERY == 0:  # the fixed-frame scenes of the first recipe stay in the mix
            img, boxes, classes = det_scenes.make_scene(seed)
        else:
            img, boxes, classes = det_pictures.to_frame_scene(seed, glyphs=self.glyphs, negatives=negatives)
        cls_t, box_t = assign(boxes, classes, negatives[0] if negatives and self.not_shape else ())
        x = torch.from_numpy(np.ascontiguousarray(img.transpose(2, 0, 1)))  # uint8 CHW, scaled in the step
        return x, torch.from_numpy(cls_t), torch.from_numpy(box_t)


def flatten_outputs(outs):
    """Network outputs -> side logits [B, N, 4, 12] and class logits [B, N, planes], cells in library order."""
    dists, scores = [], []
    for level in range(len(det_model.STRIDES)):
        b, s = outs[2 * level], outs[2 * level + 1]
        bsz = b.shape[0]
        dists.append(b.reshape(bsz, 4, det_model.REG_BINS, -1).permute(0, 3, 1, 2))
        scores.append(s.reshape(bsz, s.shape[1], -1).permute(0, 2, 1))
    return torch.cat(dists, 1), torch.cat(scores, 1)


def expected_distance(dist_logits):
    bins = torch.arange(det_model.REG_BINS, dtype=dist_logits.dtype)
    return (dist_logits.softmax(-1) * bins).sum(-1)


def pairwise_iou_giou(a, b):
    """Element-wise IoU and GIoU of boxes a, b [..., 4] (x1, y1, x2, y2)."""
    iw = (torch.min(a[..., 2], b[..., 2]) - torch.max(a[..., 0], b[..., 0])).clamp(min=0)
    ih = (torch.min(a[..., 3], b[..., 3]) - torch.max(a[..., 1], b[..., 1])).clamp(min=0)
    inter = iw * ih
    area_a = (a[..., 2] - a[..., 0]).clamp(min=0) * (a[..., 3] - a[..., 1]).clamp(min=0)
    area_b = (b[..., 2] - b[..., 0]) * (b[..., 3] - b[..., 1])
    union = area_a + area_b - inter + 1e-6
    iou = inter / union
    ew = torch.max(a[..., 2], b[..., 2]) - torch.min(a[..., 0], b[..., 0])
    eh = torch.max(a[..., 3], b[..., 3]) - torch.min(a[..., 1], b[..., 1])
    enclose = ew * eh + 1e-6
    return iou, iou - (enclose - union) / enclose


def losses(outs, cls_t, box_t):
    dist_logits, score_logits = flatten_outputs(outs)
    centres = torch.from_numpy(CENTRES)
    strides = torch.from_numpy(CELL_STRIDES)
    pos = (cls_t >= 0) & (cls_t < det_model.NUM_CLASSES)
    num_pos = max(float(pos.sum()), 1.0)

    # Boxes of the positive cells, decoded as the library does.
    d_pos = dist_logits[pos]                                  # [P, 4, 12]
    c_pos = centres.expand(cls_t.shape[0], -1, -1)[pos]       # [P, 2]
    s_pos = strides.expand(cls_t.shape[0], -1)[pos][:, None]  # [P, 1]
    g_pos = box_t[pos]                                        # [P, 4]
    dist = expected_distance(d_pos) * s_pos
    pred = torch.cat([c_pos - dist[:, :2], c_pos + dist[:, 2:]], 1)
    iou, giou = pairwise_iou_giou(pred, g_pos)

    # Quality focal loss: the positive plane's target is the overlap ratio its box reaches.
    target = torch.zeros_like(score_logits)
    pos_idx = pos.nonzero(as_tuple=True)
    target[pos_idx[0], pos_idx[1], cls_t[pos]] = iou.detach().clamp(min=0.0)
    if score_logits.shape[-1] > NOT_SHAPE:
        target[..., NOT_SHAPE] = (cls_t == NOT_SHAPE).float()
    prob = score_logits.sigmoid()
    qfl = F.binary_cross_entropy_with_logits(score_logits, target, reduction="none") * (prob - target).abs().pow(QFL_BETA)
    loss_cls = qfl.sum() / num_pos

    # Distribution focal loss on the target distances in strides.
    target_d = torch.cat([(c_pos - g_pos[:, :2]), (g_pos[:, 2:] - c_pos)], 1) / s_pos
    target_d = target_d.clamp(0.0, MAX_DIST)
    left = target_d.floor().long()
    w_right = target_d - left.float()
    logp = d_pos.log_softmax(-1)
    dfl = -(logp.gather(-1, left[..., None])[..., 0] * (1 - w_right)
            + logp.gather(-1, (left + 1)[..., None])[..., 0] * w_right)
    loss_dfl = dfl.mean(1).sum() / num_pos
    loss_giou = (1 - giou).sum() / num_pos
    total = loss_cls + DFL_WEIGHT * loss_dfl + GIOU_WEIGHT * loss_giou
    return total, {"cls": loss_cls.item(), "dfl": loss_dfl.item(), "giou": loss_giou.item(),
                   "iou": iou.mean().item() if len(iou) else 0.0}


def distill_losses(outs, teacher_outs, cls_t):
    """The teacher's class probabilities and side distributions as soft targets, for every cell.

    Classes: the quality focal loss with the teacher's probability as the target (so the student learns
    where the teacher is unsure, background included). Sides: the cross-entropy to the teacher's
    distributions at the cells where the teacher sees an object (best probability above KD_BOX_MIN) or the
    truth has one. Both normalised as the ground-truth losses are, by the positive cells of the batch.
    """
    dist_s, score_s = flatten_outputs(outs)
    dist_t, score_t = flatten_outputs(teacher_outs)
    score_s, score_t = score_s[..., :det_model.NUM_CLASSES], score_t[..., :det_model.NUM_CLASSES]
    cls_t = cls_t.masked_fill(cls_t >= det_model.NUM_CLASSES, -1)
    num_pos = max(float((cls_t >= 0).sum()), 1.0)
    prob_t = score_t.sigmoid()
    kd = F.binary_cross_entropy_with_logits(score_s, prob_t, reduction="none")
    loss_cls = (kd * (score_s.sigmoid() - prob_t).abs().pow(QFL_BETA)).sum() / num_pos
    cells = (prob_t.max(-1).values > KD_BOX_MIN) | (cls_t >= 0)
    ce = -(dist_t[cells].softmax(-1) * dist_s[cells].log_softmax(-1)).sum(-1)   # [C, 4]
    loss_box = ce.mean(1).sum() / num_pos
    return loss_cls + DFL_WEIGHT * loss_box, {"kd_cls": loss_cls.item(), "kd_box": loss_box.item()}


def lr_at(step, steps, peak=LR, warmup=WARMUP_STEPS):
    if step < warmup:
        return peak * (step + 1) / warmup
    t = (step - warmup) / max(1, steps - warmup)
    return peak * (0.02 + 0.98 * 0.5 * (1 + math.cos(math.pi * t)))


def worker_init(_):
    torch.set_num_threads(1)


def train(args):
    torch.manual_seed(SEED)
    np.random.seed(SEED)
    torch.set_num_threads(THREADS)
    torch.use_deterministic_algorithms(True)
    os.makedirs(args.work, exist_ok=True)

    model = det_model.LAYOUTS[args.size](**({"extra_planes": 1} if args.not_shape else {}))
    teacher = None
    if args.teacher:  # a distillation stage: the student starts from --init, the teacher is the large layout
        teacher_state = torch.load(args.teacher)["model"]
        teacher = det_model.LargeDetector(extra_planes=det_model.extra_planes_of(teacher_state))
        teacher.load_state_dict(teacher_state)
        teacher.eval()
        model.load_state_dict(torch.load(args.init)["model"])
    peak, warmup, base = (DISTILL_LR, 100, DISTILL_SCENE_BASE) if teacher else (LR, WARMUP_STEPS, TRAIN_SCENE_BASE)
    decay = [p for n, p in model.named_parameters() if p.ndim > 1]
    no_decay = [p for n, p in model.named_parameters() if p.ndim <= 1]
    opt = torch.optim.AdamW([{"params": decay, "weight_decay": WEIGHT_DECAY},
                             {"params": no_decay, "weight_decay": 0.0}], lr=LR)
    checkpoint = os.path.join(args.work, "det_checkpoint.pt")
    first, spent = 0, 0.0
    if os.path.exists(checkpoint):  # a run cut off resumes where its last checkpoint stands
        state = torch.load(checkpoint)
        model.load_state_dict(state["model"])
        opt.load_state_dict(state["optimizer"])
        first, spent = state["step"], state["seconds"]
        print(f"resuming at step {first} ({spent:.0f} s spent)", flush=True)
    if first >= args.steps:
        return model, spent, first
    # Pictures are indexed by seed, so the resumed run sees what the uncut run would have.
    data = Scenes(base + first * BATCH, (args.steps - first) * BATCH, GLYPHS_BY_SIZE[args.size], args.not_shape)
    loader = torch.utils.data.DataLoader(data, batch_size=BATCH, shuffle=False, num_workers=args.workers,
                                         worker_init_fn=worker_init, prefetch_factor=4 if args.workers else 2,
                                         persistent_workers=bool(args.workers))
    print(f"parameters: {sum(p.numel() for p in model.parameters())}, steps {args.steps} x batch {BATCH}",
          flush=True)
    start = time.time() - spent

    def save(step):
        torch.save({"model": model.state_dict(), "optimizer": opt.state_dict(), "step": step,
                    "seconds": time.time() - start}, checkpoint + ".tmp")
        os.replace(checkpoint + ".tmp", checkpoint)

    running = {}
    model.train()
    for step, (x, cls_t, box_t) in enumerate(loader, start=first):
        for group in opt.param_groups:
            group["lr"] = lr_at(step, args.steps, peak, warmup)
        x = x.float() * INPUT_SCALE
        outs = model(x)
        loss, parts = losses(outs, cls_t, box_t)
        if teacher is not None:
            with torch.no_grad():
                teacher_outs = teacher(x)
            kd, kd_parts = distill_losses(outs, teacher_outs, cls_t)
            loss = loss + kd
            parts.update(kd_parts)
        opt.zero_grad(set_to_none=True)
        loss.backward()
        torch.nn.utils.clip_grad_norm_(model.parameters(), GRAD_CLIP)
        opt.step()
        for k, v in parts.items():
            running[k] = running.get(k, 0.0) + v
        if (step + 1) % 50 == 0:
            avg = " ".join(f"{k} {v / 50:.4f}" for k, v in running.items())
            print(f"step {step + 1} {avg} lr {lr_at(step, args.steps, peak, warmup):.5f} "
                  f"{time.time() - start:.0f}s", flush=True)
            running = {}
        if (step + 1) % CHECKPOINT_EVERY == 0 or step + 1 == args.steps:
            save(step + 1)
        if args.wall and time.time() - start > args.wall:
            save(step + 1)
            print(f"wall budget of {args.wall:.0f} s reached at step {step + 1}: stopping", flush=True)
            break
    wall = time.time() - start
    print(f"training wall time {wall:.0f} s on {THREADS} threads (+{args.workers} picture workers)", flush=True)
    return model, wall, step + 1


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    root = os.path.dirname(os.path.dirname(here))
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--size", choices=sorted(det_model.LAYOUTS), default="small",
                    help="small: models/det_example_small.onnx (board-sized); large: models/det_example.onnx")
    ap.add_argument("--steps", type=int, default=None, help=f"default {STEPS_BY_SIZE}")
    ap.add_argument("--workers", type=int, default=4)
    ap.add_argument("--teacher", default=None,
                    help="distil from this checkpoint of the large layout (with --init and --size small)")
    ap.add_argument("--init", default=None, help="with --teacher: the student's starting checkpoint")
    ap.add_argument("--not-shape", action="store_true",
                    help="large layout: train a fifth score plane on the near-shapes (dropped at export)")
    ap.add_argument("--wall", type=float, default=0.0, help="stop after this many seconds (0: no limit)")
    ap.add_argument("--work", default=None, help="checkpoints (default data/train_det, data/train_det_large)")
    ap.add_argument("--out", default=None)
    ap.add_argument("--reference-dir", default=None,
                    help="where the export check's reference goes (default: tests/data for the shipped model, "
                         "else beside --out)")
    args = ap.parse_args()
    if args.teacher and not (args.init and args.size == "small" and args.steps and args.work):
        ap.error("--teacher needs --size small, --init, --steps and its own --work")
    if args.not_shape and args.size != "large":
        ap.error("--not-shape needs --size large")
    args.steps = args.steps or STEPS_BY_SIZE[args.size]
    args.work = args.work or os.path.join(root, "data", det_model.WORK_DIR[args.size])
    shipped_file = os.path.join(root, "models", det_model.SHIPPED_AS[args.size])
    args.out = args.out or shipped_file
    shipped = os.path.abspath(args.out) == shipped_file
    reference_dir = args.reference_dir or (None if shipped else os.path.dirname(os.path.abspath(args.out)))
    model, wall, steps_done = train(args)
    import export_det
    export_det.export(model.eval(), args.out, note=f"trained {steps_done} steps in {wall:.0f} s",
                      reference_dir=reference_dir, reference_name=export_det.REFERENCE_OUTPUTS[args.size])


if __name__ == "__main__":
    main()
