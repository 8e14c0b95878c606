# SPDX-License-Identifier: BSD-3-Clause
"""The examples and the README's lines do what they say."""

import json
import os
import re
import subprocess
import sys

import numpy as np
import pytest

import tavimor_nn
from conftest import BUILD, REPO, read_wav, run_tool

EXAMPLES = os.path.join(REPO, "python", "examples")
sys.path.insert(0, EXAMPLES)


def python_env():
    env = dict(os.environ, PYTHONPATH=os.path.join(REPO, "python"))
    env[tavimor_nn.ENV_LIB_DIR] = BUILD
    return env


def run_python(args, cwd):
    done = subprocess.run([sys.executable, *map(str, args)], cwd=cwd, env=python_env(),
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stdout + done.stderr
    return done.stdout


@pytest.mark.parametrize("path", ["fixed", "float"])
def test_numpy_spectral_network_follows_the_reference_hosts_spectral_back_end(
        tmp_path, noisy_wav, fresh_suppressor_lib, path):
    from spectral_network import spectral
    wav, samples = noisy_wav
    run_tool("ns_denoise", wav, tmp_path / "out.wav", "--host", "spectral",
             *(["--float"] if path == "float" else []))
    with tavimor_nn.Suppressor(spectral, path=path, lib=fresh_suppressor_lib) as s:
        ours = s.process_stream(samples).astype(int)
    reference = read_wav(tmp_path / "out.wav").astype(int)
    # The same steps in double precision; numpy's exp and log may differ from
    # the C library's in the last bit, so allow the odd sample one step off.
    assert np.abs(ours - reference).max() <= 1
    assert np.count_nonzero(ours - reference) <= len(samples) // 1000


def test_compare_recording_finds_agreement_and_disagreement(tmp_path, noisy_wav, capsys):
    import compare_recording
    wav, _ = noisy_wav
    run_tool("ns_denoise", wav, tmp_path / "out.wav", "--host", "spectral", "--record", tmp_path / "rec")
    assert compare_recording.main([str(tmp_path / "rec"), "--network", "spectral", "--tolerance", "1e-3"]) == 0
    assert compare_recording.main([str(tmp_path / "rec"), "--network", "transparent"]) == 1
    assert "blocks beyond 0: 0 1 2 3 4" in capsys.readouterr().out


def test_torch_module_starting_at_transparent_masks_gives_the_transparent_output(
        tmp_path, noisy_wav, fresh_suppressor_lib):
    pytest.importorskip("torch")
    from torch_network import SuppressorLstm, TorchNetwork
    wav, samples = noisy_wav
    run_tool("ns_denoise", wav, tmp_path / "out.wav", "--host", "transparent", "--float")
    network = TorchNetwork(SuppressorLstm())
    states = []

    def watched(features, hidden, cell):
        answer = network(features, hidden, cell)
        states.append(answer[1])
        return answer

    with tavimor_nn.Suppressor(watched, path="float", lib=fresh_suppressor_lib) as s:
        ours = s.process_stream(samples)
    np.testing.assert_array_equal(ours, read_wav(tmp_path / "out.wav"))
    assert not np.array_equal(states[0], states[1])  # the LSTM state did run on


def test_readme_lines_denoise_a_wav_and_decode_a_dump(tmp_path, noisy_wav):
    readme = open(os.path.join(REPO, "README.md")).read()
    code = re.search(r"<!-- python-readme-example -->\n```python\n(.*?)```", readme, re.S).group(1)
    (tmp_path / "readme_lines.py").write_text(code)
    wav, _ = noisy_wav
    box = {"class_id": 2, "left": 640, "top": 360, "right": 900, "bottom": 700, "confidence": 80}
    (tmp_path / "boxes.json").write_text(json.dumps({"width": 1920, "height": 1080, "boxes": [box]}))
    run_tool("ppvpd_encode", tmp_path / "boxes.json", "--out", tmp_path / "dump")
    run_tool("ns_denoise", wav, tmp_path / "reference.wav", "--host", "transparent")

    printed = run_python([tmp_path / "readme_lines.py"], cwd=tmp_path)
    # A fresh process, as the tool's: the same dither.
    np.testing.assert_array_equal(read_wav(tmp_path / "denoised.wav"), read_wav(tmp_path / "reference.wav"))
    assert printed.strip() == "[Box(class_id=2, confidence=80, left=640, top=360, right=900, bottom=700)]"


def test_denoise_wav_example_in_a_fresh_process_matches_the_tool(tmp_path, noisy_wav):
    wav, _ = noisy_wav
    run_tool("ns_denoise", wav, tmp_path / "reference.wav", "--host", "transparent")
    run_python([os.path.join(EXAMPLES, "denoise_wav.py"), wav, tmp_path / "out.wav"], cwd=tmp_path)
    np.testing.assert_array_equal(read_wav(tmp_path / "out.wav"), read_wav(tmp_path / "reference.wav"))
