# SPDX-License-Identifier: BSD-3-Clause
"""Through the reference host: `ppvpd_detect --host onnx:MODEL --record` hands the library what
PyTorch gave at export, for both shipped detectors, so the host's normalisation (metadata_props),
channel order and layout agree with the training. Needs the tool's path in PPVPD_DETECT."""

import os
import subprocess

import numpy as np
import pytest

import test_det_export as ref_check

cv2 = pytest.importorskip("cv2")
TOOL = os.environ.get("PPVPD_DETECT", "")
CELLS = [rows * cols for rows, cols in ref_check.GRIDS]


def recorded(folder, what, level):
    """Frame 0 of a recorded tensor stream, in either recording layout."""
    stream = os.path.join(folder, f"frame_{what}{level}.npy")
    if os.path.exists(stream):
        return np.load(stream)[0]
    return np.load(os.path.join(folder, f"frame_000000_{what}{level}.npy"))


@pytest.fixture(scope="module", params=sorted(ref_check.MODELS), ids=os.path.basename)
def model(request):
    return request.param


@pytest.fixture(scope="module")
def recording(tmp_path_factory, model):
    assert os.access(TOOL, os.X_OK), "PPVPD_DETECT must name the ppvpd_detect tool"
    work = tmp_path_factory.mktemp("det_export_host")
    half = cv2.imread(os.path.join(ref_check.DATA, "det_reference_input.png"))
    picture = str(work / "reference.png")
    assert cv2.imwrite(picture, half.repeat(2, 0).repeat(2, 1))
    folder = str(work / "record")
    subprocess.run([TOOL, "--host", f"onnx:{model}", "--image", picture, "--record", folder],
                   check=True, stdout=subprocess.DEVNULL)
    return folder


@pytest.mark.parametrize("level", range(3))
def test_recorded_tensors_agree_with_torch(model, recording, level):
    reference = np.load(ref_check.MODELS[model])
    scores = recorded(recording, "scores", level).reshape(4, CELLS[level])
    boxes = recorded(recording, "boxes", level).reshape(48, CELLS[level])
    assert np.abs(scores - reference[f"scores{level}"]).max() <= ref_check.MAX_ABS_DIFF
    assert np.abs(boxes[:, reference[f"cells{level}"]] - reference[f"boxes{level}"]).max() <= ref_check.MAX_ABS_DIFF
