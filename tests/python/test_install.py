# SPDX-License-Identifier: BSD-3-Clause
"""pip installs the package (offline, no download), and an installed package
finds the libraries shipped next to it."""

import os
import shutil
import subprocess
import sys

import pytest

from conftest import BUILD, REPO

SCRIPT = """
import numpy as np, tavimor_nn
assert tavimor_nn.__file__.startswith(%(target)r), tavimor_nn.__file__
with tavimor_nn.Suppressor(tavimor_nn.networks.transparent) as s:
    assert s.library_path.startswith(%(target)r), s.library_path
    s.process(np.zeros(1024, np.int16))
print(tavimor_nn.decode([np.full((p, n), -20, np.float32) for n in (3536, 884, 221) for p in (48, 4)]))
"""


def test_pip_install_ships_the_libraries_next_to_the_package(tmp_path):
    if subprocess.run([sys.executable, "-m", "pip", "--version"], capture_output=True).returncode != 0:
        pytest.fail("pip is missing (Debian: python3-pip)")
    source = tmp_path / "src"
    shutil.copytree(os.path.join(REPO, "python"), source,
                    ignore=shutil.ignore_patterns("__pycache__", "build", "*.egg-info"))
    for sub, name in (("audio_ai", "libaudio_net_ns.so"), ("ppvpd", "libppvpd.so")):
        shutil.copy(os.path.join(BUILD, sub, name), source / "tavimor_nn" / name)
    target = tmp_path / "site"
    done = subprocess.run([sys.executable, "-m", "pip", "install", "--no-build-isolation", "--no-index",
                           "--no-deps", "--no-cache-dir", "--target", str(target), str(source)],
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stdout + done.stderr
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "TAVIMOR_NN_LIB_DIR")}
    env["PYTHONPATH"] = str(target)
    run = subprocess.run([sys.executable, "-c", SCRIPT % {"target": str(target)}], cwd=tmp_path, env=env,
                         capture_output=True, text=True)
    assert run.returncode == 0, run.stdout + run.stderr
    assert run.stdout.strip() == "[]"
