# SPDX-License-Identifier: BSD-3-Clause
"""Where the package looks for the libraries, in order: $TAVIMOR_NN_LIB_DIR,
the checkout's build when imported from a checkout, the system's loader; and
an error that names every place tried. Each case imports a copy of the
package, placed as the case needs, in a fresh interpreter."""

import ctypes.util
import os
import shutil
import subprocess
import sys

import pytest

from conftest import BUILD, REPO

LIBS = {"audio_net_ns": ("audio_ai", "libaudio_net_ns.so"), "ppvpd": ("ppvpd", "libppvpd.so")}
SCRIPT = """
import tavimor_nn
for kind in ("audio_net_ns", "ppvpd"):
    try:
        print(tavimor_nn.find_library(kind))
    except tavimor_nn.LibraryError as e:
        print("error:", e)
"""


def copy_package(site):
    shutil.copytree(os.path.join(REPO, "python", "tavimor_nn"), os.path.join(site, "tavimor_nn"),
                    ignore=shutil.ignore_patterns("__pycache__", "*.so"))


def put_libraries(folder, build_layout):
    for sub, name in LIBS.values():
        target = os.path.join(folder, sub) if build_layout else folder
        os.makedirs(target, exist_ok=True)
        shutil.copy(os.path.join(BUILD, sub, name), target)


def make_checkout(root):
    """What marks a checkout: its python/pyproject.toml, top CMakeLists.txt and host header."""
    os.makedirs(os.path.join(root, "python"))
    os.makedirs(os.path.join(root, "include"))
    for part in ("python/pyproject.toml", "CMakeLists.txt", "include/nn_lib.h"):
        shutil.copy(os.path.join(REPO, part), os.path.join(root, part))
    copy_package(os.path.join(root, "python"))
    return os.path.join(root, "python")


def found(site, cwd, **env):
    clean = {k: v for k, v in os.environ.items()
             if k not in ("PYTHONPATH", "TAVIMOR_NN_LIB_DIR", "LD_LIBRARY_PATH")}
    clean.update(env, PYTHONPATH=str(site))
    done = subprocess.run([sys.executable, "-c", SCRIPT], cwd=cwd, env=clean, capture_output=True, text=True)
    assert done.returncode == 0, done.stdout + done.stderr
    return done.stdout.splitlines()


def expected(folder, build_layout):
    return [os.path.join(folder, sub, name) if build_layout else os.path.join(folder, name)
            for sub, name in LIBS.values()]


def test_lib_dir_comes_before_the_checkouts_build(tmp_path):
    site = make_checkout(tmp_path / "checkout")
    put_libraries(tmp_path / "checkout" / "build" / "native", True)
    put_libraries(tmp_path / "chosen", False)
    assert found(site, tmp_path) == expected(str(tmp_path / "checkout" / "build" / "native"), True)
    assert found(site, tmp_path, TAVIMOR_NN_LIB_DIR=str(tmp_path / "chosen")) == \
        expected(str(tmp_path / "chosen"), False)


def test_installed_copy_asks_the_systems_loader_and_never_a_build_beside_it(tmp_path):
    # As in a virtual environment: a build/native two levels above the package
    # is no checkout's and is not searched.
    site = tmp_path / "venv" / "site"
    copy_package(site)
    put_libraries(tmp_path / "venv" / "build" / "native", True)
    put_libraries(tmp_path / "system", False)
    assert found(site, tmp_path, LD_LIBRARY_PATH=str(tmp_path / "system")) == \
        expected(str(tmp_path / "system"), False)

    if any(ctypes.util.find_library(kind) for kind in LIBS):
        pytest.skip("the libraries are installed on this system: the loader would find them")
    errors = found(site, tmp_path)
    for line, (_, name) in zip(errors, LIBS.values()):
        assert line.startswith("error: %s not found; searched " % name)
        assert os.path.join(str(site), "tavimor_nn", name) in line
        assert "the system's loader" in line and "TAVIMOR_NN_LIB_DIR" in line
        assert str(tmp_path / "venv" / "build") not in line
    errors = found(site, tmp_path, TAVIMOR_NN_LIB_DIR=str(tmp_path / "empty"))
    assert all(os.path.join(str(tmp_path / "empty"), name) in line for line, (_, name) in zip(errors, LIBS.values()))
