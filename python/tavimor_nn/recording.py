# SPDX-License-Identifier: BSD-3-Clause
"""The tools' recordings: one .npy stream per tensor plus meta.json.

Layout of a recording folder (what ns_denoise / ppvpd_detect --record write):

  suppressor  ns_input.npy [B,2,257,8], ns_h0.npy [B,2,192], ns_c0.npy [B,2,192]
              as handed over (int16 on the 16-bit path, float32 on the float
              path); the answers ns_mask_logits.npy [B,2,257,8], ns_h.npy and
              ns_c.npy [B,2,192], float32.
  detector    frame_boxes{0,1,2}.npy [F,48,N_l], frame_scores{0,1,2}.npy
              [F,4,N_l] float32; frame_resize.npy [F,2,4] int32 (source and
              target descriptor of the frame's resize call, zeros when none);
              frame_size.npy [F,2] int32 (width, height of the frame handed
              over, which a replay hands over again).
  meta.json   {"tool", "version", "kind": "suppressor" | "detector", ...};
              a detector's "image" is the first frame's [width, height], and
              a folder without frame_size.npy has that size for every frame.

Every stream has a leading block (frame) axis and is appended to block by
block; its header is rewritten with the final count when the recording is
closed. The older layout of one file per block (ns_NNNNNN_<what>.npy,
frame_NNNNNN_{boxes,scores}<l>.npy, frame_NNNNNN_resize.npy) is read as well.
"""

import json
import os

import numpy as np

from ._version import __version__

SUPPRESSOR = "suppressor"
DETECTOR = "detector"
NS_STREAMS = ("input", "h0", "c0", "mask_logits", "h", "c")
LEVELS = 3
# Level cells of the library's 416 x 544 network input (strides 8, 16, 32).
NET_CELLS = tuple((416 // s) * (544 // s) for s in (8, 16, 32))
# Fractional bits of the 16-bit path's handed-over tensors (the library's
# descriptor table); a recording does not carry them.
NS_FRAC_BITS = {"input": 14, "h0": 15, "c0": 5}

FRAME_SIZE_FILE = "frame_size.npy"
# A side of a frame: the range of the libraries' int32 size words.
MAX_SIDE = 2 ** 31 - 1

_MAGIC = b"\x93NUMPY\x01\x00"
_HEADER_BYTES = 128  # fixed, so the final count fits when the header is rewritten
_VERSION = __version__


def _frame_size(size):
    """[width, height] as whole numbers from 1 to MAX_SIDE, or ValueError."""
    try:
        width, height = size
    except (TypeError, ValueError):
        raise ValueError("a frame size is (width, height), got %r" % (size,)) from None
    out = []
    for side in (width, height):
        if isinstance(side, (bool, np.bool_)) or not isinstance(side, (int, np.integer)) \
                or not 1 <= side <= MAX_SIDE:
            raise ValueError("a frame size is two whole numbers from 1 to %d, got %r" % (MAX_SIDE, (width, height)))
        out.append(int(side))
    return out


def _descr(dtype):
    return np.dtype(dtype).newbyteorder("<").str


def _header(dtype, shape):
    text = "{'descr': '%s', 'fortran_order': False, 'shape': %r, }" % (
        _descr(dtype), tuple(int(d) for d in shape))
    room = _HEADER_BYTES - len(_MAGIC) - 2 - 1
    if len(text) > room:
        raise ValueError("npy header too long for shape %s" % (shape,))
    text = text.ljust(room) + "\n"
    return _MAGIC + len(text).to_bytes(2, "little") + text.encode("latin1")


class NpyStreamWriter:
    """Writes one .npy file item by item: [count, *item_shape], little-endian, C order."""

    def __init__(self, path, dtype, item_shape):
        self.path = path
        self.dtype = np.dtype(dtype).newbyteorder("<")
        self.item_shape = tuple(item_shape)
        self.count = 0
        self._file = open(path, "wb")
        self._file.write(_header(self.dtype, (0,) + self.item_shape))

    def append(self, item):
        item = np.asarray(item)
        if item.shape != self.item_shape and item.size == int(np.prod(self.item_shape)):
            item = item.reshape(self.item_shape)
        if item.shape != self.item_shape:
            raise ValueError("%s: an item is %s, got %s" % (self.path, self.item_shape, item.shape))
        self._file.write(np.ascontiguousarray(item, dtype=self.dtype).tobytes())
        self.count += 1

    def close(self):
        if self._file is None:
            return
        self._file.seek(0)
        self._file.write(_header(self.dtype, (self.count,) + self.item_shape))
        self._file.close()
        self._file = None


class RecordingWriter:
    """Writes a recording folder in the stacked layout.

    RecordingWriter(dir, "suppressor", path="fixed"|"float", strength=100)
      append(input, h0, c0, mask_logits, h, c)   one block, arrays as handed over
    RecordingWriter(dir, "detector", image=(width, height))
      append(boxes0, scores0, boxes1, scores1, boxes2, scores2, resize=None, size=None)
      size: the frame's (width, height), by default `image`
    close() finishes the streams and writes meta.json (a detector's "image"
    is then the first frame's size).
    """

    def __init__(self, directory, kind, path="fixed", strength=100, sample_rate=16000,
                 image=(416, 544), tool="tavimor_nn"):
        if kind not in (SUPPRESSOR, DETECTOR):
            raise ValueError("kind must be %r or %r" % (SUPPRESSOR, DETECTOR))
        os.makedirs(directory, exist_ok=True)
        self.directory = directory
        self.kind = kind
        self.meta = {"tool": tool, "version": _VERSION, "kind": kind}
        if kind == SUPPRESSOR:
            self.meta.update(path=path, strength=int(strength), sample_rate=int(sample_rate))
        else:
            self.meta["image"] = _frame_size(image)
        self._streams = None
        self._path = path
        self._first_size = None

    def _open_suppressor(self, arrays):
        handed = np.int16 if self._path == "fixed" else np.float32
        self._streams = [
            NpyStreamWriter(os.path.join(self.directory, "ns_%s.npy" % what),
                            handed if i < 3 else np.float32, np.shape(a))
            for i, (what, a) in enumerate(zip(NS_STREAMS, arrays))]

    def _open_detector(self, tensors):
        self._streams = []
        for e, t in enumerate(tensors):
            what = "boxes" if e % 2 == 0 else "scores"
            self._streams.append(NpyStreamWriter(
                os.path.join(self.directory, "frame_%s%d.npy" % (what, e // 2)), np.float32, np.shape(t)))
        self._streams.append(NpyStreamWriter(os.path.join(self.directory, "frame_resize.npy"),
                                             np.int32, (2, 4)))
        self._streams.append(NpyStreamWriter(os.path.join(self.directory, FRAME_SIZE_FILE),
                                             np.int32, (2,)))

    def append(self, *arrays, resize=None, size=None):
        if len(arrays) != 6:
            raise ValueError("a %s record has six arrays, got %d" % (self.kind, len(arrays)))
        items = list(arrays)
        if self.kind == DETECTOR:
            # Checked before any stream grows, so a refused frame leaves none longer than the others.
            size = _frame_size(self.meta["image"] if size is None else size)
            items += [np.zeros((2, 4), np.int32) if resize is None else resize, size]
        elif resize is not None or size is not None:
            raise ValueError("resize and size belong to detector records")
        if self._streams is None:
            (self._open_suppressor if self.kind == SUPPRESSOR else self._open_detector)(arrays)
        for stream, item in zip(self._streams, items):
            stream.append(item)
        if self.kind == DETECTOR and self._first_size is None:
            self._first_size = size

    @property
    def count(self):
        return self._streams[0].count if self._streams else 0

    def _empty_record(self):
        """Zero arrays of one record's shapes, for a recording that got none."""
        if self.kind == SUPPRESSOR:
            return [np.zeros(s, np.float32) for s in ((2, 257, 8), (2, 192), (2, 192))] * 2
        return [np.zeros((p, n), np.float32) for n in NET_CELLS for p in (48, 4)]

    def close(self):
        if self._streams is None:  # nothing recorded: empty streams of the usual shapes
            (self._open_suppressor if self.kind == SUPPRESSOR else self._open_detector)(self._empty_record())
        for s in self._streams:
            s.close()
        self.meta["blocks" if self.kind == SUPPRESSOR else "frames"] = self.count
        if self._first_size is not None:
            self.meta["image"] = self._first_size
        with open(os.path.join(self.directory, "meta.json"), "w") as f:
            json.dump(self.meta, f, indent=2)
            f.write("\n")

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class Recording:
    """A recording read into memory.

    kind "suppressor": input, h0, c0 (as handed over), mask_logits, h, c
    (answers), each stacked over blocks; path "fixed" or "float".
    kind "detector": boxes and scores (lists of three [F, planes, N_l]
    arrays), resize [F, 2, 4], sizes [F, 2] int32 (each frame's width and
    height: frame_size.npy, else meta.json's "image" for every frame, else
    None when the folder names no size).
    meta: meta.json, or what the old per-block layout implies.
    """

    def __init__(self, directory, meta, arrays):
        self.directory = directory
        self.meta = meta
        self.kind = meta["kind"]
        self.arrays = arrays
        for name, value in arrays.items():
            setattr(self, name, value)

    @property
    def path(self):
        return self.meta.get("path")

    def __len__(self):
        return int(self.arrays["input" if self.kind == SUPPRESSOR else "resize"].shape[0])

    # --- suppressor ----------------------------------------------------------

    def network_inputs(self, block, frac_bits=None):
        """(features, hidden, cell) of one block as float32, as the network
        saw them: 16-bit values divided by 2**frac_bits (Q14, Q15, Q5)."""
        bits = dict(NS_FRAC_BITS, **(frac_bits or {}))
        out = []
        for what in ("input", "h0", "c0"):
            v = self.arrays[what][block]
            if v.dtype == np.int16:
                v = v.astype(np.float32) * np.float32(2.0 ** -bits[what])
            out.append(np.array(v, np.float32))
        return tuple(out)

    def answers(self, block):
        """(mask_logits, hidden, cell) the recorded network answered with."""
        return tuple(np.array(self.arrays[w][block], np.float32) for w in ("mask_logits", "h", "c"))

    # --- detector ------------------------------------------------------------

    def frame_size(self, frame):
        """(width, height) of one frame, or None when the recording names no size."""
        if self.arrays.get("sizes") is None:
            return None
        width, height = self.arrays["sizes"][frame]
        return int(width), int(height)

    def frame_tensors(self, frame):
        """The six tensors of one frame in the library's table order."""
        out = []
        for level in range(LEVELS):
            out += [self.boxes[level][frame], self.scores[level][frame]]
        return out


def _per_block_files(directory, pattern):
    """Consecutive numbered files from 0: [path, ...] for pattern % n."""
    paths = []
    while os.path.exists(os.path.join(directory, pattern % len(paths))):
        paths.append(os.path.join(directory, pattern % len(paths)))
    return paths


def _stack(paths, what):
    arrays = [np.load(p) for p in paths]
    if not arrays:
        raise FileNotFoundError(what)
    return np.stack(arrays)


def _read_old_suppressor(directory):
    blocks = len(_per_block_files(directory, "ns_%06d_input.npy"))
    arrays = {}
    for what in NS_STREAMS:
        paths = [os.path.join(directory, "ns_%06d_%s.npy" % (b, what)) for b in range(blocks)]
        missing = [p for p in paths if not os.path.exists(p)]
        if missing:
            raise FileNotFoundError("%s is missing" % missing[0])
        arrays[what] = _stack(paths, what)
    path = "fixed" if arrays["input"].dtype == np.int16 else "float"
    meta = {"kind": SUPPRESSOR, "path": path, "blocks": blocks, "layout": "per-block"}
    return meta, arrays


def _read_old_detector(directory):
    frames = len(_per_block_files(directory, "frame_%06d_boxes0.npy"))
    arrays = {"boxes": [], "scores": []}
    for level in range(LEVELS):
        for what in ("boxes", "scores"):
            paths = [os.path.join(directory, "frame_%06d_%s%d.npy" % (f, what, level)) for f in range(frames)]
            missing = [p for p in paths if not os.path.exists(p)]
            if missing:
                raise FileNotFoundError("%s is missing" % missing[0])
            arrays[what].append(_stack(paths, what))
    resize = np.zeros((frames, 2, 4), np.int32)
    for f in range(frames):
        p = os.path.join(directory, "frame_%06d_resize.npy" % f)
        if os.path.exists(p):
            resize[f] = np.load(p).reshape(2, 4)
    arrays["resize"] = resize
    arrays["sizes"] = None  # one file per frame and tensor never held a size
    meta = {"kind": DETECTOR, "frames": frames, "image": None, "layout": "per-block"}
    return meta, arrays


def _stored_sizes(directory, meta, frames):
    """Each frame's (width, height) as the tools read them: frame_size.npy,
    else meta.json's one "image" for every frame (folders from before
    frame_size.npy), else None."""
    path = os.path.join(directory, FRAME_SIZE_FILE)
    if os.path.exists(path):
        sizes = np.load(path)
        if sizes.dtype != np.int32 or sizes.ndim != 2 or sizes.shape[1] != 2:
            raise ValueError("%s: expected [frames, 2] int32 (width, height), found %s %s"
                             % (path, list(sizes.shape), sizes.dtype))
        bad = np.flatnonzero((sizes < 1).any(axis=1))
        if bad.size:
            f = int(bad[0])
            raise ValueError("%s: frame %d is %d x %d (sides must be positive)"
                             % (path, f, sizes[f, 0], sizes[f, 1]))
        return sizes
    if meta.get("image") is None:
        return None
    try:
        size = _frame_size(meta["image"])
    except ValueError as e:
        raise ValueError("%s/meta.json: \"image\": %s" % (directory, e)) from None
    return np.tile(np.array(size, np.int32), (frames, 1))


def _read_stacked(directory, meta):
    def load(name):
        p = os.path.join(directory, name)
        if not os.path.exists(p):
            raise FileNotFoundError("%s is missing" % p)
        return np.load(p)

    if meta.get("kind") == SUPPRESSOR:
        arrays = {what: load("ns_%s.npy" % what) for what in NS_STREAMS}
        count = meta.get("blocks")
    elif meta.get("kind") == DETECTOR:
        arrays = {"boxes": [load("frame_boxes%d.npy" % l) for l in range(LEVELS)],
                  "scores": [load("frame_scores%d.npy" % l) for l in range(LEVELS)]}
        frames = len(arrays["boxes"][0])
        has_resize = os.path.exists(os.path.join(directory, "frame_resize.npy"))
        # Tensors written without a run (an encoder's) have no resize stream.
        arrays["resize"] = load("frame_resize.npy") if has_resize else np.zeros((frames, 2, 4), np.int32)
        arrays["sizes"] = _stored_sizes(directory, meta, frames)
        count = meta.get("frames")
    else:
        raise ValueError("%s/meta.json: unknown kind %r" % (directory, meta.get("kind")))
    firsts = [a for v in arrays.values() if v is not None for a in (v if isinstance(v, list) else [v])]
    counts = {int(a.shape[0]) for a in firsts}
    if len(counts) != 1:
        raise ValueError("%s: the streams hold different numbers of records: %s" % (directory, sorted(counts)))
    if count is not None and counts != {int(count)}:
        raise ValueError("%s: the streams hold %d records, meta.json says %s" % (directory, counts.pop(), count))
    return arrays


def read_recording(directory):
    """Reads a recording folder, stacked (meta.json) or the old per-block layout."""
    meta_path = os.path.join(directory, "meta.json")
    if os.path.exists(meta_path):
        with open(meta_path) as f:
            meta = json.load(f)
        return Recording(directory, meta, _read_stacked(directory, meta))
    # Streams without meta.json (an encoder's output, say): what they imply.
    if os.path.exists(os.path.join(directory, "ns_input.npy")):
        meta = {"kind": SUPPRESSOR}
        arrays = _read_stacked(directory, meta)
        meta.update(path="fixed" if arrays["input"].dtype == np.int16 else "float", blocks=len(arrays["input"]))
        return Recording(directory, meta, arrays)
    if os.path.exists(os.path.join(directory, "frame_boxes0.npy")):
        meta = {"kind": DETECTOR, "image": None}
        arrays = _read_stacked(directory, meta)
        meta["frames"] = len(arrays["resize"])
        if arrays["sizes"] is not None and len(arrays["sizes"]):
            meta["image"] = [int(v) for v in arrays["sizes"][0]]
        return Recording(directory, meta, arrays)
    if os.path.exists(os.path.join(directory, "ns_000000_input.npy")):
        return Recording(directory, *_read_old_suppressor(directory))
    if os.path.exists(os.path.join(directory, "frame_000000_boxes0.npy")):
        return Recording(directory, *_read_old_detector(directory))
    raise FileNotFoundError("%s holds no recording (no meta.json, ns_000000_input.npy or "
                            "frame_000000_boxes0.npy)" % directory)
