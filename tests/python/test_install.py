# SPDX-License-Identifier: BSD-3-Clause
"""pip installs the package (offline, no download); an installed package
finds the libraries shipped next to it; the package README's recipe works
from an installed copy, outside the checkout."""

import os
import re
import shutil
import subprocess
import sys

import pytest

from conftest import BUILD, REPO


def package_source(tmp_path):
    """A copy of python/, so that the build pip runs in it leaves the checkout clean."""
    source = tmp_path / "src"
    shutil.copytree(os.path.join(REPO, "python"), source,
                    ignore=shutil.ignore_patterns("__pycache__", "build", "*.egg-info", "*.so"))
    return source


def outside_env(**extra):
    """The environment without anything that points into the checkout."""
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "TAVIMOR_NN_LIB_DIR")}
    env.update(extra)
    return env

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
    source = package_source(tmp_path)
    for sub, name in (("audio_ai", "libaudio_net_ns.so"), ("ppvpd", "libppvpd.so")):
        shutil.copy(os.path.join(BUILD, sub, name), source / "tavimor_nn" / name)
    target = tmp_path / "site"
    done = subprocess.run([sys.executable, "-m", "pip", "install", "--no-build-isolation", "--no-index",
                           "--no-deps", "--no-cache-dir", "--target", str(target), str(source)],
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stdout + done.stderr
    env = outside_env(PYTHONPATH=str(target))
    run = subprocess.run([sys.executable, "-c", SCRIPT % {"target": str(target)}], cwd=tmp_path, env=env,
                         capture_output=True, text=True)
    assert run.returncode == 0, run.stdout + run.stderr
    assert run.stdout.strip() == "[]"


def test_package_readme_recipe_works_from_an_installed_copy(tmp_path):
    """The README's commands (a virtual environment over the system's site
    packages, pip offline), then its example in an empty folder outside the
    checkout, with the libraries of the build named by TAVIMOR_NN_LIB_DIR."""
    readme = open(os.path.join(REPO, "python", "README.md")).read()
    venv_line, pip_line = re.findall(r"^    (python3 -m venv .*|~/tavimor-venv/bin/pip install .*)$", readme, re.M)
    venv = tmp_path / "venv"
    source = package_source(tmp_path)
    for line in (venv_line, pip_line):
        command = line.replace("~/tavimor-venv", str(venv)).replace("./python", str(source)).split()
        if command[0] == "python3":
            command[0] = sys.executable
        done = subprocess.run(command, cwd=tmp_path, env=outside_env(), capture_output=True, text=True)
        assert done.returncode == 0, line + "\n" + done.stdout + done.stderr

    work = tmp_path / "work"
    work.mkdir()
    code = re.search(r"<!-- python-package-example -->\n```python\n(.*?)```", readme, re.S).group(1)
    (work / "example.py").write_text(code)
    check = ("import importlib.metadata, tavimor_nn; print(tavimor_nn.__file__, tavimor_nn.find_library('ppvpd'), "
             "importlib.metadata.version('tavimor_nn'))")
    env = outside_env(TAVIMOR_NN_LIB_DIR=BUILD)
    where = subprocess.run([str(venv / "bin" / "python"), "-c", check], cwd=work, env=env,
                           capture_output=True, text=True)
    assert where.returncode == 0, where.stdout + where.stderr
    package, library, installed_version = where.stdout.split()
    assert package.startswith(str(venv)) and library.startswith(BUILD)

    run = subprocess.run([str(venv / "bin" / "python"), "example.py"], cwd=work, env=env,
                         capture_output=True, text=True)
    assert run.returncode == 0, run.stdout + run.stderr
    import tavimor_nn
    version, blocks, first, again = run.stdout.splitlines()
    assert version == "tavimor_nn " + tavimor_nn.__version__ == "tavimor_nn " + installed_version
    assert blocks.startswith("32 blocks recorded")
    assert first == again == "[Box(class_id=1, confidence=95, left=1107, top=349, right=1698, bottom=603)]"
    assert sorted(os.listdir(work)) == ["det_rec", "example.py", "ns_rec"]


def test_version_is_the_projects_release():
    import tavimor_nn
    cmake = open(os.path.join(REPO, "CMakeLists.txt")).read()
    assert tavimor_nn.__version__ == re.search(r"project\(tavimor_nn VERSION ([0-9.]+)", cmake).group(1)
