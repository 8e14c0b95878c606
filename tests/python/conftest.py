# SPDX-License-Identifier: BSD-3-Clause
"""Fixtures of the Python package's tests.

The package comes from python/ of this checkout; the libraries and tools from
the native build folder ($TAVIMOR_NN_BUILD_DIR, by default build/native).
"""

import os
import subprocess
import sys
import wave

import numpy as np
import pytest

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), os.pardir, os.pardir))
sys.path.insert(0, os.path.join(REPO, "python"))

import tavimor_nn  # noqa: E402

BUILD = os.path.abspath(os.environ.get("TAVIMOR_NN_BUILD_DIR", os.path.join(REPO, "build", "native")))
os.environ.setdefault(tavimor_nn.ENV_LIB_DIR, BUILD)
RATE = 16000


def tool(name):
    path = os.path.join(BUILD, "tools", name)
    assert os.path.isfile(path), "%s is missing: build the native preset first" % path
    return path


def run_tool(name, *args):
    done = subprocess.run([tool(name), *map(str, args)], capture_output=True, text=True)
    assert done.returncode == 0, "%s failed:\n%s%s" % (name, done.stdout, done.stderr)
    return done.stdout


def write_wav(path, samples, rate=RATE):
    with wave.open(str(path), "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(np.asarray(samples, "<i2").tobytes())


def read_wav(path):
    with wave.open(str(path), "rb") as w:
        return np.frombuffer(w.readframes(w.getnframes()), "<i2").astype(np.int16)


def noisy_tone(n, seed=3):
    """A tone in white noise, loud enough to reach the clipping limits at times."""
    rng = np.random.default_rng(seed)
    t = np.arange(n) / RATE
    x = 9000 * np.sin(2 * np.pi * 440 * t) * (1 + np.sin(2 * np.pi * 1.5 * t)) + rng.normal(0, 1500, n)
    return np.clip(x, -32768, 32767).astype(np.int16)


@pytest.fixture
def fresh_suppressor_lib():
    """A library copy of its own: a fresh stream, as at load, and rand() as at
    the start of a process."""
    tavimor_nn.seed_rand(1)
    return tavimor_nn.private_copy("audio_net_ns")


@pytest.fixture
def noisy_wav(tmp_path):
    path = tmp_path / "noisy.wav"
    samples = noisy_tone(3 * 1024 + 700)  # not a whole number of blocks
    write_wav(path, samples)
    return path, samples
