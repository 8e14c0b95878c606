# SPDX-License-Identifier: BSD-3-Clause
"""The host side of nn_lib in Python: one operation table per host object.

Every callback catches whatever its body raises, keeps it for the caller of
the library call, and answers with the library's failure value; an exception
never crosses back into the C library.
"""

import ctypes
import inspect
import weakref

from . import _abi


class HostObject:
    """An nn_lib record with an operation table whose slots call `handlers`.

    handlers maps slot names (nn_open, nn_raw_forward, ...) to Python callables
    that take the arguments after the nn_lib pointer. Slots not given, and the
    slots the libraries never call, answer with failure. The callbacks and the
    table stay referenced by this object, which must outlive every library call
    that may reach them.

    Bound methods are held weakly: the host object (kept alive until its
    owner's set-up is released) must not keep the owner alive, or an owner
    dropped without close() would never be collected. A slot whose owner is
    gone answers with failure.
    """

    def __init__(self, handlers):
        self.failure = None  # the exception a handler raised during the last library call
        self._callbacks = {}
        fields = {}
        for name, ctype in _abi.NnLibOps._fields_:
            if name.startswith("slot"):
                callback = ctype(self._unused_slot)
            else:
                callback = ctype(self._guard(name, handlers.get(name)))
            self._callbacks[name] = callback
            fields[name] = callback
        self.ops = _abi.NnLibOps(**fields)
        self.lib = _abi.NnLib(ctypes.cast(ctypes.pointer(self.ops), ctypes.c_void_p))
        self.pointer = ctypes.pointer(self.lib)

    @staticmethod
    def _unused_slot():
        # Takes no arguments and returns nothing: nothing to answer with.
        pass

    def _guard(self, name, handler):
        failed = None if name in ("nn_forward", "nn_raw_forward") else -1
        if inspect.ismethod(handler):
            handler_ref = weakref.WeakMethod(handler)
        else:
            handler_ref = lambda: handler  # noqa: E731 - a function, or None
        del handler

        def call(_lib, *args):
            handler = handler_ref()
            if handler is None:
                self.failure = RuntimeError("%s: not offered by this host" % name)
                return failed
            try:
                return handler(*args)
            except BaseException as e:  # noqa: B902 - nothing may cross into C
                self.failure = e
                return failed

        return call

    def take_failure(self):
        failure, self.failure = self.failure, None
        return failure


def raise_interrupt(failure):
    """An interrupt (Ctrl-C) or exit inside a callback goes on as itself."""
    if isinstance(failure, (KeyboardInterrupt, SystemExit)):
        raise failure


def describe(failure, otherwise="the library refused it"):
    """One line on why a library call failed, naming the exception's type."""
    if failure is None:
        return otherwise
    return "%s: %s" % (type(failure).__name__, failure)
