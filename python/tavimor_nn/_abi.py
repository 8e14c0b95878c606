# SPDX-License-Identifier: BSD-3-Clause
"""ctypes mirror of include/nn_lib.h, DB_PPVPD.h and audio_net_ns.h.

The records keep the C layout of the machine the interpreter runs on (8-byte
pointers and words on x86_64, 4-byte ones on armhf), exactly as the library was
compiled for it.
"""

import ctypes

nn_word = ctypes.c_size_t  # uintptr_t


class NnImageDesc(ctypes.Structure):
    """Frame descriptor: word 2 = width, word 3 = height."""

    _fields_ = [("word", ctypes.c_int32 * 4)]


class NnTensorCfg(ctypes.Structure):
    """One 288-byte tensor descriptor of the raw-tensor model."""

    _fields_ = [
        ("name", ctypes.c_char * 256),
        ("dims", ctypes.c_int32 * 4),  # innermost first
        ("word4", ctypes.c_int32),
        ("word5", ctypes.c_int32),
        ("frac_bits", ctypes.c_int32),
        ("word7", ctypes.c_int32),
    ]


class NnTensorBuf(ctypes.Structure):
    _fields_ = [
        ("reserved0", ctypes.c_uint32),
        ("data", ctypes.c_void_p),
        ("size", ctypes.c_uint32),
        ("reserved3", ctypes.c_uint32),
        ("reserved4", ctypes.c_uint32),
    ]


class NnRawOutputs(ctypes.Structure):
    _fields_ = [("out", ctypes.c_void_p * 3)]


class NnLib(ctypes.Structure):
    """The host object: its first word points to the operation table."""

    _fields_ = [("ops", ctypes.c_void_p)]


NnLibP = ctypes.POINTER(NnLib)
Int32P = ctypes.POINTER(ctypes.c_int32)

# Operation slots in table order. A callback cannot return a pointer to a
# structure through ctypes, so the pointer-returning slots are declared as
# returning c_void_p and hand back the integer address of a buffer that the
# host object keeps alive.
UNUSED_SLOT = ctypes.CFUNCTYPE(None)
NN_OPEN = ctypes.CFUNCTYPE(ctypes.c_int, NnLibP, nn_word, nn_word, nn_word, nn_word, nn_word,
                           ctypes.c_int32, Int32P)
NN_GET_IMAGE = ctypes.CFUNCTYPE(ctypes.c_int, NnLibP, nn_word, ctypes.POINTER(NnImageDesc))
NN_RESIZE_IMAGE = ctypes.CFUNCTYPE(ctypes.c_int, NnLibP, ctypes.c_int32, ctypes.c_int32,
                                   NnImageDesc, NnImageDesc)
NN_FORWARD = ctypes.CFUNCTYPE(ctypes.c_void_p, NnLibP, ctypes.c_int32, nn_word)
NN_CLOSE = ctypes.CFUNCTYPE(ctypes.c_int, NnLibP, ctypes.c_int32)
NN_RAW_INIT = ctypes.CFUNCTYPE(ctypes.c_int, NnLibP, nn_word, ctypes.c_int32,
                               ctypes.POINTER(NnTensorCfg), Int32P)
NN_RAW_LOAD = ctypes.CFUNCTYPE(ctypes.c_int, NnLibP, ctypes.c_int32, nn_word, nn_word, nn_word,
                               nn_word, ctypes.c_int32)
NN_RAW_FORWARD = ctypes.CFUNCTYPE(ctypes.c_void_p, NnLibP, ctypes.c_int32,
                                  ctypes.POINTER(NnTensorBuf))
NN_RAW_CLOSE = ctypes.CFUNCTYPE(ctypes.c_int, NnLibP, ctypes.c_int32)


class NnLibOps(ctypes.Structure):
    _fields_ = [
        ("slot0", UNUSED_SLOT),
        ("slot1", UNUSED_SLOT),
        ("nn_open", NN_OPEN),
        ("slot3", UNUSED_SLOT),
        ("slot4", UNUSED_SLOT),
        ("nn_get_image", NN_GET_IMAGE),
        ("nn_resize_image", NN_RESIZE_IMAGE),
        ("nn_forward", NN_FORWARD),
        ("nn_close", NN_CLOSE),
        ("nn_raw_init", NN_RAW_INIT),
        ("nn_raw_load", NN_RAW_LOAD),
        ("nn_raw_forward", NN_RAW_FORWARD),
        ("nn_raw_close", NN_RAW_CLOSE),
    ]


SLOT_COUNT = 13
assert len(NnLibOps._fields_) == SLOT_COUNT
assert ctypes.sizeof(NnTensorCfg) == 288


class PpvdResult(ctypes.Structure):
    """The caller's 288-byte record; the library writes the first 24 bytes."""

    _fields_ = [
        ("left", ctypes.c_uint32),
        ("right", ctypes.c_uint32),
        ("top", ctypes.c_uint32),
        ("bottom", ctypes.c_uint32),
        ("confidence", ctypes.c_uint32),
        ("class_id", ctypes.c_int32),
        ("caller", ctypes.c_uint8 * 264),
    ]


assert ctypes.sizeof(PpvdResult) == 288


def declare_suppressor(cdll):
    """Argument and result types of the suppressor's exported calls."""
    cdll.audio_net_ns_open.argtypes = [NnLibP, nn_word, nn_word, nn_word, nn_word, nn_word]
    cdll.audio_net_ns_open.restype = ctypes.c_int
    cdll.audio_net_close.argtypes = []
    cdll.audio_net_close.restype = ctypes.c_int
    block = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_uint]
    for name in ("audio_net_ns_prcess", "audio_net_ns_prcess_float32"):
        getattr(cdll, name).argtypes = block
        getattr(cdll, name).restype = ctypes.c_int


def declare_detector(cdll):
    """Argument and result types of the detector's exported calls."""
    cdll.DB_PPVPD_init.argtypes = [NnLibP, nn_word, nn_word, nn_word, nn_word, nn_word,
                                   ctypes.c_int, ctypes.c_int]
    cdll.DB_PPVPD_init.restype = ctypes.c_int
    cdll.DB_PPVPD_process.argtypes = [nn_word, ctypes.POINTER(ctypes.c_int32), ctypes.c_int,
                                      ctypes.POINTER(PpvdResult)]
    cdll.DB_PPVPD_process.restype = ctypes.c_int
    cdll.DB_PPVPD_uninit.argtypes = []
    cdll.DB_PPVPD_uninit.restype = ctypes.c_int
