# SPDX-License-Identifier: BSD-3-Clause
"""The detector post-processor driven from Python, with the network as a callable.

    network(image) -> six float32 arrays, in the library's table order:
        boxes0 [48, N0], scores0 [4, N0], boxes1 [48, N1], scores1 [4, N1],
        boxes2 [48, N2], scores2 [4, N2]

image is the frame at the network input size, an array of height x width
(x channels) in the frame's own dtype: 544 x 416 x 3 for the library's
416 x 544 input. A frame of another size is resized as the library asks
(bilinear with pixel centres aligned, as cv::resize INTER_LINEAR does, though
not bit for bit; uint8 is rounded back to uint8). Normalising the pixels into
the model's input tensor is the network's part.

Level l has stride 8, 16, 32 and N_l = (width / stride) * (height / stride)
cells, row by row (3536, 884, 221 at 416 x 544). Box planes are side * 12 +
bin with sides left, top, right, bottom: unnormalised log-weights of the
distance in strides from the cell centre; score planes are the logits of
classes 1, 2, 3 and 6. An array of [1, 48, H, W] or [48, H, W] is accepted
for [48, N], and a dict with the model's output names boxes8, scores8,
boxes16, scores16, boxes32, scores32 instead of the sequence.
"""

import ctypes
from dataclasses import dataclass

import numpy as np

from . import _abi, _host, _library
from ._library import LibraryError
from .suppressor import NetworkError

STRIDES = (8, 16, 32)
BOX_PLANES = 48
CLASS_PLANES = 4
NET_WIDTH = 416
NET_HEIGHT = 544
OUTPUT_NAMES = ("boxes8", "scores8", "boxes16", "scores16", "boxes32", "scores32")
_HANDLE = 0x0DE7
_FRAME_TOKEN = 1  # the `image` word of DB_PPVPD_process: the frame being run


@dataclass(frozen=True)
class Box:
    """One reported box, in pixels of the image the boxes are reported in."""

    class_id: int     # 1, 2, 3 or 6
    confidence: int   # percent
    left: int
    top: int
    right: int
    bottom: int


def resize_bilinear(image, width, height):
    """Resizes an H x W (x C) array to height x width, bilinear, pixel centres aligned."""
    image = np.asarray(image)
    src_h, src_w = image.shape[:2]

    def taps(n_out, n_in):
        x = (np.arange(n_out, dtype=np.float64) + 0.5) * (n_in / n_out) - 0.5
        x = np.clip(x, 0.0, n_in - 1)
        lo = np.floor(x).astype(np.intp)
        hi = np.minimum(lo + 1, n_in - 1)
        return lo, hi, x - lo

    y0, y1, fy = taps(height, src_h)
    x0, x1, fx = taps(width, src_w)
    img = image.astype(np.float64)
    shape = (-1, 1) + (1,) * (image.ndim - 2)
    fy = fy.reshape(shape)
    fx = fx.reshape((1, -1) + (1,) * (image.ndim - 2))
    top = img[y0][:, x0] * (1 - fx) + img[y0][:, x1] * fx
    bottom = img[y1][:, x0] * (1 - fx) + img[y1][:, x1] * fx
    out = top * (1 - fy) + bottom * fy
    if np.issubdtype(image.dtype, np.integer):
        info = np.iinfo(image.dtype)
        return np.clip(np.rint(out), info.min, info.max).astype(image.dtype)
    return out.astype(image.dtype)


class Detector(_library.LibraryUser):
    """The detector library with `network` as its model.

    width, height: the network input size the post-processor is made for
    (416 x 544 for the model the library feeds). lib: None (find_library), a
    path to libppvpd.so, or a loaded Library. record: a folder to record every
    frame's tensors into (RecordingWriter layout), with each frame's size as
    handed over (what `ppvpd_detect --tensors` hands over again and reports
    the boxes in; a report_size of its own is not recorded). One Detector per
    loaded library file may be open at a time.
    """

    _release_call = "DB_PPVPD_uninit"

    def __init__(self, network=None, width=NET_WIDTH, height=NET_HEIGHT, lib=None, record=None,
                 open_words=(0, 0, 0, 0, 0)):
        if network is not None and not callable(network):
            raise TypeError("network must be callable: network(image) -> six arrays")
        self.network = network
        self.width, self.height = int(width), int(height)
        self.cells = [(self.width // s) * (self.height // s) for s in STRIDES]
        self._handle = 0
        self._frame = None       # (width, height, pixels or None) of the frame being run
        self._net_input = None   # the frame as resized for the network
        self._resize = None
        self._fixed_answer = None
        self._tensors = None     # host-owned answer arrays
        self._table = (ctypes.c_void_p * 6)()
        self._record = None
        if record is not None:
            from .recording import RecordingWriter
            self._record = RecordingWriter(record, "detector")
        self._library = _library.load(_library.DETECTOR, lib)
        self._library.claim(self)
        self._host = _host.HostObject({
            "nn_open": self._open,
            "nn_get_image": self._get_image,
            "nn_resize_image": self._resize_image,
            "nn_forward": self._forward,
            "nn_close": self._close,
        })
        if self._library.cdll.DB_PPVPD_init(self._host.pointer, *open_words, self.width, self.height) != 0:
            failure = self._host.take_failure()
            self._set_up_failed()
            raise LibraryError("the detector could not be set up: %s" % _host.describe(failure)) from failure
        self._set_up_done()

    # --- host operations -------------------------------------------------

    def _open(self, _w1, _w2, _w3, _w4, _w5, _mode, handle):
        self._handle = _HANDLE
        handle[0] = self._handle
        return 0

    def _close(self, handle):
        if handle != self._handle:
            raise ValueError("nn_close: unknown handle %d" % handle)
        self._handle = 0
        return 0

    def _get_image(self, image, desc):
        if image != _FRAME_TOKEN or self._frame is None:
            raise ValueError("nn_get_image: unknown frame %d" % image)
        desc[0].word[2], desc[0].word[3] = self._frame[0], self._frame[1]
        return 0

    def _resize_image(self, handle, _mode, src, dst):
        if handle != self._handle:
            raise ValueError("nn_resize_image: unknown handle %d" % handle)
        self._resize = np.array([list(src.word), list(dst.word)], np.int32)
        pixels = self._frame[2]
        if pixels is not None:
            self._net_input = resize_bilinear(pixels, dst.word[2], dst.word[3])
        return 0

    def _forward(self, handle, image):
        if handle == 0 or handle != self._handle:
            raise ValueError("nn_forward: unknown handle %d" % handle)
        if self._fixed_answer is not None:
            answer = self._fixed_answer
        elif self.network is None:
            raise ValueError("no network given: use decode() for tensors that already exist")
        else:
            answer = self.network(self._net_input if self._net_input is not None else self._frame[2])
        self._tensors = self.check_tensors(answer)
        for e, t in enumerate(self._tensors):
            self._table[e] = t.ctypes.data
        return ctypes.addressof(self._table)

    def check_tensors(self, answer):
        """The six tensors as contiguous float32 [planes, N_l], or an exception saying why not."""
        if isinstance(answer, dict):
            missing = [n for n in OUTPUT_NAMES if n not in answer]
            if missing:
                raise ValueError("the network's outputs lack %s" % ", ".join(missing))
            answer = [answer[n] for n in OUTPUT_NAMES]
        if not isinstance(answer, (tuple, list)) or len(answer) != 6:
            raise TypeError("the network must return six arrays (boxes and scores of three levels)")
        out = []
        for e, t in enumerate(answer):
            name = OUTPUT_NAMES[e]
            planes = BOX_PLANES if e % 2 == 0 else CLASS_PLANES
            cells = self.cells[e // 2]
            if not isinstance(t, np.ndarray):
                raise TypeError("%s: expected a numpy array, got %s" % (name, type(t).__name__))
            if t.dtype != np.float32:
                raise TypeError("%s: expected float32, got %s" % (name, t.dtype))
            shape = t.shape
            while len(shape) > 2 and shape[0] == 1:
                shape = shape[1:]
            if len(shape) < 2 or shape[0] != planes or int(np.prod(shape[1:])) != cells:
                raise ValueError("%s: expected [%d, %d] (or [1, %d, H, W]), got %s"
                                 % (name, planes, cells, planes, t.shape))
            if not np.isfinite(t).all():
                raise ValueError("%s: %d values are not finite" % (name, int((~np.isfinite(t)).sum())))
            out.append(np.ascontiguousarray(t).reshape(planes, cells))
        return out

    # --- frames ----------------------------------------------------------

    def _run(self, frame, report_size, max_count):
        if self._library is None:
            raise LibraryError("this Detector is closed")
        self._frame, self._net_input, self._resize = frame, None, None
        info = (ctypes.c_int32 * 4)(0, 0, int(report_size[0]), int(report_size[1]))
        records = (_abi.PpvdResult * max(int(max_count), 1))()
        try:
            n = self._library.cdll.DB_PPVPD_process(_FRAME_TOKEN, info, int(max_count), records)
        finally:
            self._frame = None
        if n < 0:
            failure = self._host.take_failure()
            _library.flush_c_stdout()
            _host.raise_interrupt(failure)
            raise NetworkError("the frame failed: %s" % _host.describe(failure)) from failure
        if self._record is not None:
            # The frame's own size, not report_size: a replay hands this size
            # over again, and the library's resize request follows from it.
            self._record.append(*self._tensors, resize=self._resize, size=frame[:2])
        return [Box(r.class_id, r.confidence, r.left, r.top, r.right, r.bottom) for r in records[:n]]

    def detect(self, image, max_count=100, report_size=None):
        """Runs one frame: image is an H x W (x C) array; the boxes come back best
        first, in pixels of report_size (width, height), by default the image's."""
        image = np.asarray(image)
        if image.ndim not in (2, 3) or image.shape[0] < 1 or image.shape[1] < 1:
            raise ValueError("image must be H x W or H x W x C, got shape %s" % (image.shape,))
        height, width = image.shape[:2]
        return self._run((width, height, image), report_size or (width, height), max_count)

    def decode(self, tensors, image_size=(NET_WIDTH, NET_HEIGHT), max_count=100):
        """Decodes six tensors that already exist (a device dump), reporting the
        boxes in pixels of image_size (width, height)."""
        self._fixed_answer = tensors
        try:
            return self._run((NET_WIDTH, NET_HEIGHT, None), image_size, max_count)
        finally:
            self._fixed_answer = None


def decode(tensors, image_size=(NET_WIDTH, NET_HEIGHT), max_count=100, lib=None):
    """Decodes six tensors (a device dump, or Recording.frame_tensors(f)) into
    boxes in pixels of image_size, through a Detector opened for the call."""
    with Detector(None, lib=lib) as detector:
        return detector.decode(tensors, image_size, max_count)
