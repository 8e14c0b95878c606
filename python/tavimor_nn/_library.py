# SPDX-License-Identifier: BSD-3-Clause
"""Finding and loading the two shared libraries.

Each library keeps one stream of module-level state, so a loaded library file
serves one Suppressor (or one open Detector) at a time. The dynamic loader maps
a file once per process however often it is opened, and tells files apart by
their identity on disk, so a copy of the file is a separate library with its
own state: private_copy() makes one.
"""

import atexit
import ctypes
import ctypes.util
import os
import shutil
import tempfile
import weakref

from . import _abi

ENV_LIB_DIR = "TAVIMOR_NN_LIB_DIR"

SUPPRESSOR = "audio_net_ns"
DETECTOR = "ppvpd"
_FILE_NAMES = {SUPPRESSOR: "libaudio_net_ns.so", DETECTOR: "libppvpd.so"}
# Where a build tree keeps them, below its top (build/native for the checkout).
_BUILD_SUBDIRS = {SUPPRESSOR: "audio_ai", DETECTOR: "ppvpd"}
# A symbol of each, to learn which file the system's loader mapped.
_ENTRY_POINTS = {SUPPRESSOR: "audio_net_ns_open", DETECTOR: "DB_PPVPD_init"}

_PACKAGE_DIR = os.path.dirname(os.path.abspath(__file__))
_CHECKOUT = os.path.normpath(os.path.join(_PACKAGE_DIR, os.pardir, os.pardir))


class LibraryError(RuntimeError):
    """A library could not be found, loaded, or is already in use."""


def _candidates(kind, directory):
    name = _FILE_NAMES[kind]
    return [os.path.join(directory, name), os.path.join(directory, _BUILD_SUBDIRS[kind], name)]


def _checkout_build():
    """build/native of the checkout the package was imported from, or None
    when the package is not in one (an installed copy)."""
    marks = (os.path.join(_CHECKOUT, "python", "pyproject.toml"), os.path.join(_CHECKOUT, "CMakeLists.txt"),
             os.path.join(_CHECKOUT, "include", "nn_lib.h"))
    if os.path.basename(os.path.dirname(_PACKAGE_DIR)) == "python" and all(map(os.path.isfile, marks)):
        return os.path.join(_CHECKOUT, "build", "native")
    return None


class _DlInfo(ctypes.Structure):
    _fields_ = [("dli_fname", ctypes.c_char_p), ("dli_fbase", ctypes.c_void_p),
                ("dli_sname", ctypes.c_char_p), ("dli_saddr", ctypes.c_void_p)]


def _system_library(kind):
    """The path of the library the system's loader finds (the installed Debian
    package), or None. The loader is asked for it by name and the file it
    mapped read back from one of its symbols."""
    name = ctypes.util.find_library(kind)
    if name is None:
        return None
    try:
        cdll = ctypes.CDLL(name)
        symbol = getattr(cdll, _ENTRY_POINTS[kind])
    except (OSError, AttributeError):
        return None
    info = _DlInfo()
    dladdr = ctypes.CDLL(None).dladdr
    dladdr.argtypes = [ctypes.c_void_p, ctypes.POINTER(_DlInfo)]
    if dladdr(ctypes.cast(symbol, ctypes.c_void_p), ctypes.byref(info)) == 0 or not info.dli_fname:
        return None
    return os.path.abspath(os.fsdecode(info.dli_fname))


def find_library(kind):
    """Path of the library `kind` ("audio_net_ns" or "ppvpd").

    Looked for, in this order: in $TAVIMOR_NN_LIB_DIR (or its audio_ai/ and
    ppvpd/ subfolders, so a build folder serves); next to this package (a copy
    shipped with it); in build/native of the checkout, when the package is
    imported from a checkout; then by the system's loader
    (ctypes.util.find_library: the installed Debian package).
    """
    if kind not in _FILE_NAMES:
        raise ValueError("unknown library %r (expected %r or %r)" % (kind, SUPPRESSOR, DETECTOR))
    searched = []
    env = os.environ.get(ENV_LIB_DIR)
    places = ([env] if env else []) + [_PACKAGE_DIR] + [p for p in [_checkout_build()] if p]
    for place in places:
        for path in _candidates(kind, place):
            searched.append(os.path.normpath(path))
            if os.path.isfile(path):
                return os.path.normpath(path)
    found = _system_library(kind)
    if found is not None:
        return found
    searched.append("the system's loader (ctypes.util.find_library(%r))" % kind)
    raise LibraryError("%s not found; searched %s. Set %s to the folder that holds it, pass lib=PATH, "
                       "or install the library package" % (_FILE_NAMES[kind], ", ".join(searched), ENV_LIB_DIR))


_copies_dir = None


def private_copy(kind_or_path):
    """Copies a library to a temporary file and returns the copy's path.

    Loaded from there it is a separate library with its own stream state (as
    at load: silent history, built-in recurrent state), for a second stream in
    the same process. The copies are removed when the process ends. All copies
    still share the process-wide rand() that the dither draws on.
    """
    global _copies_dir
    source = kind_or_path if kind_or_path not in _FILE_NAMES else find_library(kind_or_path)
    if _copies_dir is None:
        _copies_dir = tempfile.mkdtemp(prefix="tavimor_nn_")
        atexit.register(shutil.rmtree, _copies_dir, True)
    fd, path = tempfile.mkstemp(suffix="_" + os.path.basename(source), dir=_copies_dir)
    os.close(fd)
    shutil.copyfile(source, path)
    return path


class Library:
    """One loaded library file and the object currently using its stream."""

    def __init__(self, kind, path, cdll):
        self.kind = kind
        self.path = path
        self.cdll = cdll
        self._user = None  # weak reference to the Suppressor or Detector
        self._release = None  # its weakref.finalize: releases the set-up through its host
        self.stream_used = False  # a Suppressor was set up on it

    def claim(self, user, stream=False):
        current = self._user() if self._user is not None else None
        if current is not None:
            raise LibraryError(
                "%s is already in use by a %s in this process; the library keeps one stream of "
                "state per loaded file. Close that one first, or pass lib=tavimor_nn.private_copy(%r) "
                "for a separate copy" % (self.path, type(current).__name__, self.kind))
        if stream and self.stream_used:
            raise LibraryError(
                "%s already served a Suppressor in this process, and its stream state (history, "
                "recurrent state, block counter) lives as long as the library stays loaded. Pass "
                "lib=tavimor_nn.private_copy(%r) for a fresh stream" % (self.path, self.kind))
        # A user that is gone but whose release has not run yet (its finaliser
        # is pending) is released now, while its host still lives.
        if self._release is not None:
            self._release()
        self._user = weakref.ref(user)

    def set_up(self, user, host, record):
        """`user` has set the library up through `host`: from now on its set-up
        is released through that host when it is closed, or when it is dropped
        without close() (garbage-collected, or at interpreter exit)."""
        self._release = weakref.finalize(user, _release_set_up, self, user._release_call, host, record)
        return self._release

    def mark_stream_used(self):
        self.stream_used = True

    def release(self):
        self._user = None
        self._release = None


def _release_set_up(library, call, host, record):
    """Releases a set-up; `host` is passed only to keep the host object (and
    the callbacks the library reaches through it) alive until this call."""
    del host
    try:
        getattr(library.cdll, call)()
        flush_c_stdout()
    finally:
        if record is not None:
            record.close()
        library.release()


_loaded = {}  # file identity -> Library


def load(kind, lib=None):
    """The Library for `kind`, loading it on first use.

    lib may be None (find_library), a path, or a Library already loaded.
    """
    if isinstance(lib, Library):
        if lib.kind != kind:
            raise LibraryError("%s is the %s library, not %s" % (lib.path, lib.kind, kind))
        return lib
    path = os.path.abspath(lib if lib is not None else find_library(kind))
    try:
        st = os.stat(path)
    except OSError as e:
        raise LibraryError("%s: %s" % (path, e.strerror)) from None
    key = (st.st_dev, st.st_ino)
    if key in _loaded:
        if _loaded[key].kind != kind:
            raise LibraryError("%s is loaded as the %s library" % (path, _loaded[key].kind))
        return _loaded[key]
    try:
        cdll = ctypes.CDLL(path)
        (_abi.declare_suppressor if kind == SUPPRESSOR else _abi.declare_detector)(cdll)
    except (OSError, AttributeError) as e:
        raise LibraryError("%s cannot be loaded as the %s library: %s" % (path, kind, e)) from None
    _loaded[key] = Library(kind, path, cdll)
    return _loaded[key]


_libc = ctypes.CDLL(None)
_libc.fflush.argtypes = [ctypes.c_void_p]


def flush_c_stdout():
    """Writes out what the libraries printed (their error lines) before Python prints more."""
    _libc.fflush(None)


_libc.srand.argtypes = [ctypes.c_uint]


def seed_rand(seed=1):
    """Seeds the C library's process-wide rand(), which the dither draws on.

    The libraries never seed it; a process starts as if seeded with 1, so
    seed_rand(1) followed by a fresh library (private_copy) repeats the dither
    of a fresh run of the command-line tools.
    """
    _libc.srand(seed)


class LibraryUser:
    """What a Suppressor and a Detector share: the set-up's release (the
    library's release call named by _release_call, then the recording, then
    the claim on the library file) on close(), on the with-statement's end,
    or when the object is dropped without either."""

    _release_call = None
    _library = None
    _release = None

    def _set_up_done(self):
        """The library's set-up call succeeded: arm its release."""
        self._release = self._library.set_up(self, self._host, self._record)

    def _set_up_failed(self):
        """The library's set-up call failed. A set-up it kept (a suppressor
        instance whose load failed keeps its handle) is released while the
        host is still alive; then the claim is given up."""
        try:
            if self._handle != 0:
                getattr(self._library.cdll, self._release_call)()
            flush_c_stdout()
        finally:
            if self._record is not None:
                self._record.close()
                self._record = None
            self._library.release()
            self._library = None

    def close(self):
        """Releases the model and finishes a recording. A suppressor's stream
        state stays in the library for as long as it is loaded."""
        if self._library is None:
            return
        try:
            self._release()
        finally:
            self._record = None
            self._library = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
