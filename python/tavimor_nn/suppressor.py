# SPDX-License-Identifier: BSD-3-Clause
"""The noise suppressor driven from Python, with the network as a callable.

    network(features, hidden, cell) -> (mask_logits, hidden, cell)

All arrays are float32 numpy arrays; the shapes come from the library's tensor
descriptors (outermost dimension first, dimensions of size 1 dropped):

    features     (2, 257, 8)  [channel][bin][frame]; channel 0 = tanh of the
                              compressed magnitude, in [0, 1]; channel 1 =
                              tanh of the phase, about +-0.996
    hidden       (2, 192)     recurrent hidden state, 2 groups x 192 units
    cell         (2, 192)     recurrent cell state
    mask_logits  (2, 257, 8)  the library applies the logistic: channel 0 is
                              the magnitude mask, channel 1 the phase mask

On the 16-bit path ("fixed") the library hands over 16-bit fixed-point values,
which the host here divides by 2**frac_bits from the descriptor (Q14 features,
Q15 hidden, Q5 cell); the library stores the returned state back in Q15 / Q5.
On the float path the tensors are handed over as they are. Returned arrays may
carry extra dimensions of size 1 ((1, 2, 257, 8) is accepted for the mask).
"""

import ctypes
import math

import numpy as np

from . import _abi, _host, _library
from ._library import LibraryError

BLOCK = 1024    # samples per block call
LATENCY = 384   # output lags input by this many samples

FIXED = "fixed"
FLOAT = "float"
_BLOCK_CALLS = {FIXED: "audio_net_ns_prcess", FLOAT: "audio_net_ns_prcess_float32"}
# What each position of the answer record holds, per path: 0 mask logits,
# 1 hidden state, 2 cell state.
_ANSWER_ORDER = {FIXED: (1, 2, 0), FLOAT: (0, 1, 2)}
_HANDLE = 0x5A11  # any nonzero model handle


class NetworkError(RuntimeError):
    """A block failed: the network raised or answered with something unusable.

    The library reported "nn_t fail" and kept its state: the next block
    continues from the last successful one.
    """


class TensorDescriptor:
    """One tensor descriptor as the library hands it to nn_raw_init."""

    def __init__(self, cfg):
        self.name = cfg.name.decode("ascii", "replace")
        self.dims = tuple(cfg.dims)                  # innermost first, as in the record
        self.full_shape = tuple(reversed(self.dims))  # outermost first
        self.shape = tuple(d for d in self.full_shape if d != 1)
        self.frac_bits = cfg.frac_bits
        self.count = math.prod(self.dims)

    def __repr__(self):
        return "TensorDescriptor(%r, shape=%r, frac_bits=%d)" % (self.name, self.shape, self.frac_bits)


def _squeezed(shape):
    return tuple(d for d in shape if d != 1)


def check_answer(name, value, desc):
    """The network's answer for one tensor as contiguous float32 of desc's shape."""
    if not isinstance(value, np.ndarray):
        raise TypeError("%s: expected a numpy array, got %s" % (name, type(value).__name__))
    if value.dtype != np.float32:
        raise TypeError("%s: expected float32, got %s" % (name, value.dtype))
    if value.shape != desc.shape and _squeezed(value.shape) != desc.shape:
        raise ValueError("%s: expected shape %s, got %s" % (name, desc.shape, value.shape))
    if not np.isfinite(value).all():
        raise ValueError("%s: %d values are not finite" % (name, int((~np.isfinite(value)).sum())))
    return np.ascontiguousarray(value).reshape(desc.shape)


class Suppressor(_library.LibraryUser):
    """One suppressor stream through the library, answered by `network`.

    path: "fixed" (16-bit tensors, audio_net_ns_prcess) or "float"
    (audio_net_ns_prcess_float32). lib: None (found as find_library
    describes), a path to libaudio_net_ns.so, or a loaded Library.
    record: a folder to record every exchange into (RecordingWriter layout).

    The library holds one stream per loaded file for the life of the process
    (the state starts at library load and is never reset), so a second
    Suppressor on the same file is refused; lib=tavimor_nn.private_copy(
    "audio_net_ns") loads a separate copy with a fresh stream.
    """

    _release_call = "audio_net_close"

    def __init__(self, network, path=FIXED, lib=None, record=None, open_words=(0, 0, 0, 0, 0)):
        if path not in _BLOCK_CALLS:
            raise ValueError("path must be %r or %r, not %r" % (FIXED, FLOAT, path))
        if not callable(network):
            raise TypeError("network must be callable: network(features, hidden, cell)")
        self.network = network
        self.path = path
        self.tensors = None   # the three TensorDescriptor of nn_raw_init
        self.blocks = 0       # successful blocks of this object
        self._handle = 0
        self._answers = None  # host-owned answer arrays, in the record's order
        self._record = None
        self._last_exchange = None
        if record is not None:
            from .recording import RecordingWriter
            self._record = RecordingWriter(record, "suppressor", path=path)
        self._library = _library.load(_library.SUPPRESSOR, lib)
        self._library.claim(self, stream=True)
        self._host = _host.HostObject({
            "nn_raw_init": self._raw_init,
            "nn_raw_load": self._raw_load,
            "nn_raw_forward": self._raw_forward,
            "nn_raw_close": self._raw_close,
        })
        self._outputs = _abi.NnRawOutputs()
        self._block_call = getattr(self._library.cdll, _BLOCK_CALLS[path])
        if self._library.cdll.audio_net_ns_open(self._host.pointer, *open_words) != 0:
            failure = self._host.take_failure()
            self._set_up_failed()
            raise LibraryError("the suppressor could not be set up: %s" % _host.describe(failure)) from failure
        self._set_up_done()
        self._library.mark_stream_used()

    @property
    def library_path(self):
        return self._library.path

    # --- host operations -------------------------------------------------

    def _raw_init(self, _w1, count, cfg, handle):
        if count != 3:
            raise ValueError("nn_raw_init: expected 3 tensor descriptors, got %d" % count)
        self.tensors = [TensorDescriptor(cfg[i]) for i in range(count)]
        self._answers = [np.zeros(s.shape, np.float32) for s in self.tensors]  # mask, hidden, cell
        self._handle = _HANDLE
        handle[0] = self._handle
        return 0

    def _raw_load(self, handle, *_words):
        if handle == 0 or handle != self._handle:
            raise ValueError("nn_raw_load: unknown handle %d" % handle)
        return 0

    def _raw_close(self, handle):
        if handle != self._handle:
            raise ValueError("nn_raw_close: unknown handle %d" % handle)
        self._handle = 0
        return 0

    def _read_tensor(self, buf, desc):
        """Reads one handed-over buffer: (as handed over, dequantised float32)."""
        if buf.size == 2 * desc.count:
            raw = np.ctypeslib.as_array((ctypes.c_int16 * desc.count).from_address(buf.data))
            raw = raw.reshape(desc.shape).copy()
            return raw, raw.astype(np.float32) * np.float32(2.0 ** -desc.frac_bits)
        if buf.size == 4 * desc.count:
            raw = np.ctypeslib.as_array((ctypes.c_float * desc.count).from_address(buf.data))
            raw = raw.reshape(desc.shape).copy()
            return raw, raw.copy()
        raise ValueError("nn_raw_forward: tensor %r of %d values came in %d bytes"
                         % (desc.name, desc.count, buf.size))

    def _raw_forward(self, handle, bufs):
        if handle == 0 or handle != self._handle:
            raise ValueError("nn_raw_forward: unknown handle %d" % handle)
        handed = [self._read_tensor(bufs[i], desc) for i, desc in enumerate(self.tensors)]
        kinds = {raw.dtype for raw, _ in handed}
        expected = np.int16 if self.path == FIXED else np.float32
        if kinds != {np.dtype(expected)}:
            raise ValueError("nn_raw_forward: the %s path handed over %s tensors"
                             % (self.path, "/".join(sorted(str(k) for k in kinds))))
        features, hidden, cell = (value for _, value in handed)
        answer = self.network(features, hidden, cell)
        if not isinstance(answer, (tuple, list)) or len(answer) != 3:
            raise TypeError("the network must return (mask_logits, hidden, cell)")
        # The mask has the input's descriptor, the new state that of the state.
        checked = [check_answer(name, value, desc)
                   for name, value, desc in zip(("mask_logits", "hidden", "cell"), answer, self.tensors)]
        for kept, value in zip(self._answers, checked):
            kept[...] = value
        for position, which in enumerate(_ANSWER_ORDER[self.path]):
            self._outputs.out[position] = self._answers[which].ctypes.data
        self._last_exchange = [raw for raw, _ in handed] + [a.copy() for a in self._answers]
        return ctypes.addressof(self._outputs)

    # --- block calls -----------------------------------------------------

    def process(self, block, strength=100):
        """Denoises one block of 1024 int16 samples; returns 1024 int16 samples,
        384 samples behind the input. Raises NetworkError when the network
        fails; the stream then continues from the last successful block."""
        if self._library is None:
            raise LibraryError("this Suppressor is closed")
        block = np.ascontiguousarray(block)
        if block.dtype != np.int16 or block.shape != (BLOCK,):
            raise ValueError("a block is %d int16 samples, got %s of shape %s"
                             % (BLOCK, block.dtype, block.shape))
        if int(strength) < 0:
            raise ValueError("strength is a percentage, not %r" % strength)
        out = np.empty(BLOCK, np.int16)
        self._last_exchange = None
        rc = self._block_call(block.ctypes.data, out.ctypes.data, int(strength))
        if rc != 0:
            failure = self._host.take_failure()
            _library.flush_c_stdout()
            _host.raise_interrupt(failure)
            raise NetworkError("block %d failed: %s" % (self.blocks, _host.describe(failure))) \
                from failure
        if self._record is not None:
            self._record.meta["strength"] = int(strength)
            self._record.append(*self._last_exchange)
        self.blocks += 1
        return out

    def process_stream(self, samples, strength=100):
        """Denoises a whole signal as the ns_denoise tool does: 1024-sample
        blocks, the tail padded with silence far enough to flush the latency,
        the 384-sample latency removed so the result lines up with `samples`."""
        samples = np.asarray(samples)
        if samples.dtype != np.int16 or samples.ndim != 1:
            raise ValueError("samples must be a 1-D int16 array, got %s of shape %s"
                             % (samples.dtype, samples.shape))
        n = samples.shape[0]
        blocks = (n + LATENCY + BLOCK - 1) // BLOCK
        padded = np.zeros(blocks * BLOCK, np.int16)
        padded[:n] = samples
        processed = np.empty_like(padded)
        for b in range(blocks):
            processed[b * BLOCK:(b + 1) * BLOCK] = self.process(padded[b * BLOCK:(b + 1) * BLOCK], strength)
        return processed[LATENCY:LATENCY + n]
