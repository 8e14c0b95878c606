# SPDX-License-Identifier: BSD-3-Clause
"""Three-level detectors for the ppvpd post-processor (PyTorch): a board-sized one and the default one.

Backbone of strided convolutions down to strides 8, 16 and 32, a
top-down feature pyramid, and one head per level (no weights shared between
levels, so the exported graph holds each weight once). Each head gives the
48 side-distribution planes (side * 12 + bin; left, top, right, bottom) and
the 4 class-logit planes (class ids 1, 2, 3, 6) in the library's planar layout.
"""

import math

import torch
import torch.nn as nn
import torch.nn.functional as F

STRIDES = (8, 16, 32)
REG_BINS = 12
NUM_CLASSES = 4
PRIOR_PROB = 0.01  # initial class probability, so that training starts with few candidates


class ConvBnRelu(nn.Sequential):
    def __init__(self, cin, cout, stride=1, k=3, dilation=1):
        pad = (k - 1) // 2 * dilation  # 2x2 stride-2 layers take no padding: they tile the picture exactly
        super().__init__(nn.Conv2d(cin, cout, k, stride, pad, dilation=dilation, bias=False), nn.BatchNorm2d(cout),
                         nn.ReLU(inplace=True))


class Output(nn.Module):
    """1x1 layers to the 48 side planes and the 4 class planes of one level.

    `extra` score planes are for training only (a "not a shape" plane that learns the near-shapes):
    without_training_planes() drops them before export, so the exported graph has the library's 4.
    """

    def __init__(self, ch, extra=0):
        super().__init__()
        self.boxes = nn.Conv2d(ch, 4 * REG_BINS, 1)
        self.scores = nn.Conv2d(ch, NUM_CLASSES + extra, 1)
        nn.init.normal_(self.boxes.weight, std=0.01)
        nn.init.zeros_(self.boxes.bias)
        nn.init.normal_(self.scores.weight, std=0.01)
        nn.init.constant_(self.scores.bias, -math.log((1 - PRIOR_PROB) / PRIOR_PROB))

    def forward(self, x):
        return self.boxes(x), self.scores(x)


class Detector(nn.Module):
    """About 65 M multiply-adds per 416 x 544 frame, so that one frame fits a board CPU's budget.

    The cost sits in the high-resolution layers, so those are few and narrow: a
    2x2 stride-2 stem of 8 channels and a 2x2 stride-2 layer to 16 (each tiles
    the picture, under half a 3x3's cost), 3x3 stride 2 to 24 at stride 8; the
    width goes to the cheap coarse levels (48 at strides 16 and 32, a 3x3
    dilated by 3 for reach at stride 32). Top-down: stride 32 feeds 16, 16
    feeds 8 (1x1 laterals, nearest upsampling, addition); the heads at strides
    8 and 16 have one 3x3 dilated by 2 each, so that a cell sees the edges of
    the objects its level holds.
    """

    def __init__(self, widths=(8, 16, 24, 48, 48), p4=32, h4=16, p3=16):
        super().__init__()
        w0, w1, w2, w3, w4 = widths
        self.stem = nn.Sequential(ConvBnRelu(3, w0, 2, k=2), ConvBnRelu(w0, w1, 2, k=2))
        self.c3 = ConvBnRelu(w1, w2, 2)                                                   # stride 8
        self.c4 = nn.Sequential(ConvBnRelu(w2, w3, 2), ConvBnRelu(w3, w3, k=1))          # stride 16
        self.c5 = nn.Sequential(ConvBnRelu(w3, w4, 2), ConvBnRelu(w4, w4, dilation=3))   # stride 32
        self.lat4 = nn.Conv2d(w3, p4, 1)
        self.top5 = nn.Conv2d(w4, p4, 1)
        self.lat3 = nn.Conv2d(w2, p3, 1)
        self.top4 = nn.Conv2d(p4, p3, 1)
        self.head3 = ConvBnRelu(p3, p3, dilation=2)
        self.head4 = ConvBnRelu(p4, h4, dilation=2)
        self.outs = nn.ModuleList([Output(p3), Output(h4), Output(w4)])

    def forward(self, x):
        """x: [B,3,544,416] normalised image -> [boxes8, scores8, boxes16, scores16, boxes32, scores32]."""
        x = self.stem(x)
        f3 = self.c3(x)
        f4 = self.c4(f3)
        f5 = self.c5(f4)
        p4 = F.relu(self.lat4(f4) + F.interpolate(self.top5(f5), scale_factor=2.0, mode="nearest"))
        p3 = F.relu(self.lat3(f3) + F.interpolate(self.top4(p4), scale_factor=2.0, mode="nearest"))
        outs = []
        for level, p in enumerate((self.head3(p3), self.head4(p4), f5)):
            outs += list(self.outs[level](p))
        return outs


class Head(nn.Module):
    """Two 3x3 layers, then the side and class planes of one level."""

    def __init__(self, ch, extra=0):
        super().__init__()
        self.tower = nn.Sequential(ConvBnRelu(ch, ch), ConvBnRelu(ch, ch))
        self.out = Output(ch, extra)

    def forward(self, x):
        return self.out(self.tower(x))


class LargeDetector(nn.Module):
    """About 0.80 G multiply-adds per frame: the default example detector, for hosts with an accelerator.

    Two 3x3 layers per stage (three at stride 32), 48-channel laterals added
    top-down, one 3x3 to smooth each level, and per level a head of two 3x3
    layers before its outputs.
    """

    def __init__(self, widths=(16, 32, 48, 80, 112), fpn=48, extra_planes=0):
        super().__init__()
        w0, w1, w2, w3, w4 = widths
        self.stem = nn.Sequential(ConvBnRelu(3, w0, 2), ConvBnRelu(w0, w1, 2), ConvBnRelu(w1, w1))
        self.c3 = nn.Sequential(ConvBnRelu(w1, w2, 2), ConvBnRelu(w2, w2))   # stride 8
        self.c4 = nn.Sequential(ConvBnRelu(w2, w3, 2), ConvBnRelu(w3, w3))   # stride 16
        self.c5 = nn.Sequential(ConvBnRelu(w3, w4, 2), ConvBnRelu(w4, w4), ConvBnRelu(w4, w4))  # stride 32
        self.lat = nn.ModuleList([nn.Conv2d(c, fpn, 1) for c in (w2, w3, w4)])
        self.smooth = nn.ModuleList([ConvBnRelu(fpn, fpn) for _ in STRIDES])
        self.heads = nn.ModuleList([Head(fpn, extra_planes) for _ in STRIDES])

    def forward(self, x):
        """x: [B,3,544,416] normalised image -> [boxes8, scores8, boxes16, scores16, boxes32, scores32]."""
        x = self.stem(x)
        f3 = self.c3(x)
        f4 = self.c4(f3)
        f5 = self.c5(f4)
        p5 = self.lat[2](f5)
        p4 = self.lat[1](f4) + F.interpolate(p5, scale_factor=2.0, mode="nearest")
        p3 = self.lat[0](f3) + F.interpolate(p4, scale_factor=2.0, mode="nearest")
        outs = []
        for level, p in enumerate((p3, p4, p5)):
            outs += list(self.heads[level](self.smooth[level](p)))
        return outs


# Network layouts by name: the board-sized one and the default one; the file each ships as, and the
# folder under data/ its training checkpoints go to.
LAYOUTS = {"small": Detector, "large": LargeDetector}
SHIPPED_AS = {"small": "det_example_small.onnx", "large": "det_example.onnx"}
WORK_DIR = {"small": "train_det", "large": "train_det_large"}


def extra_planes_of(state_dict):
    """Training-only score planes a checkpoint's weights carry (0 for the library's layout)."""
    planes = {v.shape[0] for k, v in state_dict.items() if k.endswith("scores.weight")}
    return max(planes) - NUM_CLASSES


def without_training_planes(model):
    """Copy of `model` whose score layers keep only the library's NUM_CLASSES planes."""
    import copy
    model = copy.deepcopy(model)
    for module in model.modules():
        if isinstance(module, Output) and module.scores.out_channels > NUM_CLASSES:
            kept = nn.Conv2d(module.scores.in_channels, NUM_CLASSES, 1)
            with torch.no_grad():
                kept.weight.copy_(module.scores.weight[:NUM_CLASSES])
                kept.bias.copy_(module.scores.bias[:NUM_CLASSES])
            module.scores = kept
    return model


def fold_batchnorm(model):
    """Copy of `model` for export: every Conv+BN pair merged into one biased Conv."""
    import copy
    model = copy.deepcopy(model).eval()

    def fold(seq):
        conv, bn = seq[0], seq[1]
        fused = nn.Conv2d(conv.in_channels, conv.out_channels, conv.kernel_size, conv.stride, conv.padding,
                          dilation=conv.dilation, bias=True)
        scale = bn.weight / torch.sqrt(bn.running_var + bn.eps)
        fused.weight.data = conv.weight.data * scale.view(-1, 1, 1, 1)
        base = conv.bias.data if conv.bias is not None else torch.zeros_like(bn.running_mean)
        fused.bias.data = (base - bn.running_mean) * scale + bn.bias
        return nn.Sequential(fused, nn.ReLU(inplace=False))

    def walk(module):
        for name, child in module.named_children():
            if isinstance(child, ConvBnRelu):
                setattr(module, name, fold(child))
            else:
                walk(child)

    with torch.no_grad():
        walk(model)
    return model
