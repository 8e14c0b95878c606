# SPDX-License-Identifier: BSD-3-Clause
"""A Suppressor or Detector dropped without close() releases the library's
set-up while its host object is still alive, so that nothing later reaches the
library through a freed host.

Each case runs in a fresh interpreter with PYTHONMALLOC=malloc: under the
sanitizer build (run_tests.sh preloads its runtimes) every freed host object
is then visible to it, and a call through one is a heap-use-after-free."""

import os
import subprocess
import sys

import pytest

from conftest import REPO

SCRIPT = r"""
import ctypes, gc, os, sys
import numpy as np
import tavimor_nn
from tavimor_nn import _library

kind = sys.argv[1]
lib = _library.load(kind, tavimor_nn.private_copy(kind))
empty = [np.full((p, n), -20, np.float32) for n in (3536, 884, 221) for p in (48, 4)]


def not_set_up(call, line):
    # The library's own release call answers "not inited": the dropped
    # object's set-up was released already, and the host is not reached.
    sys.stdout.flush()
    assert getattr(lib.cdll, call)() == -1, call
    _library.flush_c_stdout()
    return line


lines = []
if kind == "ppvpd":
    for round in range(3):
        # A new set-up on the library first releases the earlier one through
        # its host; the dropped one's host must not be reached any more.
        d = tavimor_nn.Detector(None, lib=lib)
        assert d.decode(empty) == []
        del d
        gc.collect()
    lines.append(not_set_up("DB_PPVPD_uninit", "[ERR][DB_PPVPD_uninit]90:not inited"))
else:
    s = tavimor_nn.Suppressor(tavimor_nn.networks.transparent, lib=lib, record=sys.argv[2])
    s.process(np.zeros(1024, np.int16))
    del s
    gc.collect()
    assert len(tavimor_nn.read_recording(sys.argv[2])) == 1  # the recording was finished too
    lines.append(not_set_up("audio_net_close", "[ERR][audio_net_close]762:not inited"))
    # A block call after the drop is refused as well, without the host.
    out = np.zeros(1024, np.int16)
    assert lib.cdll.audio_net_ns_prcess(out.ctypes.data, out.ctypes.data, 100) == -1
    _library.flush_c_stdout()
    lines.append("[ERR][audio_net_ns_prcess]541:not inited")
print("expected:" + "|".join(lines), flush=True)
"""


@pytest.mark.parametrize("kind", ["ppvpd", "audio_net_ns"])
def test_dropped_without_close_releases_the_set_up_through_a_living_host(kind, tmp_path):
    env = dict(os.environ, PYTHONMALLOC="malloc", PYTHONPATH=os.path.join(REPO, "python"))
    done = subprocess.run([sys.executable, "-c", SCRIPT, kind, str(tmp_path / "rec")], env=env, capture_output=True, text=True)
    assert done.returncode == 0, done.stdout + done.stderr
    *printed, last = done.stdout.splitlines()
    assert last.startswith("expected:")
    assert printed == last[len("expected:"):].split("|")
    assert "AddressSanitizer" not in done.stderr
