# SPDX-License-Identifier: BSD-3-Clause
"""The detector through the package: encoded boxes decoded, the frame resized
and handed to the network, failures."""

import json
import re
import subprocess

import numpy as np
import pytest

import tavimor_nn
from tavimor_nn.detector import resize_bilinear
from conftest import run_tool, tool

# Boxes per frame in pixels of the reported image; the encoder places each on
# one cell so that the detector gives the same integers back.
FRAMES = {
    (1920, 1080): [
        {"class_id": 1, "left": 100, "top": 200, "right": 300, "bottom": 500, "confidence": 90},
        {"class_id": 6, "left": 1000, "top": 100, "right": 1200, "bottom": 300, "confidence": 55},
        {"class_id": 3, "left": 1500, "top": 600, "right": 1700, "bottom": 1000, "confidence": 100},
    ],
    (416, 544): [
        {"class_id": 2, "left": 10, "top": 20, "right": 60, "bottom": 90, "confidence": 31},
        {"class_id": 2, "left": 200, "top": 300, "right": 400, "bottom": 520, "confidence": 77},
    ],
}


def expected_boxes(boxes):
    """Best first, as the detector orders them."""
    ordered = sorted(boxes, key=lambda b: -b["confidence"])
    return [tavimor_nn.Box(b["class_id"], b["confidence"], b["left"], b["top"], b["right"], b["bottom"])
            for b in ordered]


@pytest.fixture(scope="module")
def encoded(tmp_path_factory):
    """{size: (folder of encoded tensors, ppvpd_detect's boxes)} for every frame of FRAMES."""
    out = {}
    for (w, h), boxes in FRAMES.items():
        d = tmp_path_factory.mktemp("enc_%dx%d" % (w, h))
        (d / "boxes.json").write_text(json.dumps({"width": w, "height": h, "boxes": boxes}))
        run_tool("ppvpd_encode", d / "boxes.json", "--out", d / "tensors")
        run_tool("ppvpd_detect", "--tensors", d / "tensors", "--size", "%dx%d" % (w, h), "--json", d / "det.json")
        reference = json.loads((d / "det.json").read_text())["frames"][0]["boxes"]
        out[(w, h)] = (d / "tensors", reference)
    return out


@pytest.mark.parametrize("size", list(FRAMES))
def test_decode_gives_the_encoded_boxes_as_the_reference_host_does(encoded, size):
    folder, reference = encoded[size]
    tensors = tavimor_nn.read_recording(str(folder)).frame_tensors(0)
    boxes = tavimor_nn.decode(tensors, image_size=size)
    assert boxes == expected_boxes(FRAMES[size])
    assert boxes == expected_boxes(reference)
    assert tavimor_nn.decode(tensors, image_size=size, max_count=1) == boxes[:1]


def test_network_gets_the_frame_resized_to_the_network_input(encoded, tmp_path):
    folder, _ = encoded[(1920, 1080)]
    tensors = tavimor_nn.read_recording(str(folder)).frame_tensors(0)
    seen = []

    def network(image):
        seen.append(image)
        return tensors

    ramp = np.add.outer(np.arange(1080), np.arange(1920)) % 256
    image = np.stack([ramp, 255 - ramp, np.full_like(ramp, 7)], axis=-1).astype(np.uint8)
    with tavimor_nn.Detector(network, record=str(tmp_path / "rec")) as d:
        assert d.detect(image) == expected_boxes(FRAMES[(1920, 1080)])
        assert d.detect(image[:544, :416]) == d.detect(image[:544, :416], report_size=(416, 544))
    recorded = tavimor_nn.read_recording(str(tmp_path / "rec"))
    assert len(recorded) == 3 and recorded.meta["image"] == [1920, 1080]
    np.testing.assert_array_equal(recorded.resize[0], [[0, 0, 1920, 1080], [0, 0, 416, 544]])
    assert not recorded.resize[1:].any()  # frames of the input size are not resized
    np.testing.assert_array_equal(recorded.frame_tensors(0)[0], tensors[0])
    assert seen[0].shape == (544, 416, 3) and seen[0].dtype == np.uint8
    np.testing.assert_array_equal(seen[0], resize_bilinear(image, 416, 544))
    # A frame of the network input size is handed over as it is.
    assert seen[1] is not None and np.shares_memory(seen[1], image)


def test_recording_of_frames_of_several_sizes_replays_in_the_tool(encoded, tmp_path):
    # Each frame's size goes into frame_size.npy, so the tool hands every
    # frame over at its own size again: the same resize requests, the same boxes.
    folder, _ = encoded[(1920, 1080)]
    tensors = tavimor_nn.read_recording(str(folder)).frame_tensors(0)
    sizes = [(1920, 1080), (640, 480), (416, 544)]
    rec = tmp_path / "rec"
    with tavimor_nn.Detector(lambda image: tensors, record=str(rec)) as d:
        ours = [d.detect(np.zeros((h, w, 3), np.uint8)) for w, h in sizes]
    stored = np.load(rec / "frame_size.npy")
    assert stored.dtype == np.dtype("<i4") and stored.shape == (3, 2)
    np.testing.assert_array_equal(stored, sizes)
    assert json.loads((rec / "meta.json").read_text())["image"] == [1920, 1080]

    def replay(*extra):
        return subprocess.run([tool("ppvpd_detect"), "--tensors", str(rec), "--json", str(tmp_path / "det.json"),
                               *map(str, extra)], capture_output=True, text=True)

    done = replay("--record", tmp_path / "again")
    assert done.returncode == 0, done.stdout + done.stderr
    assert "matched the recording in 3 of 3" in done.stdout
    frames = json.loads((tmp_path / "det.json").read_text())["frames"]
    assert [(f["width"], f["height"]) for f in frames] == sizes
    for f, boxes in zip(frames, ours):
        assert [tavimor_nn.Box(b["class_id"], b["confidence"], b["left"], b["top"], b["right"], b["bottom"])
                for b in f["boxes"]] == boxes
    assert ours[0] == expected_boxes(FRAMES[(1920, 1080)]) and ours[1] != ours[0]
    # The tool's own recording of the replay holds the same sizes, byte for byte.
    assert (tmp_path / "again" / "frame_size.npy").read_bytes() == (rec / "frame_size.npy").read_bytes()

    # Without the per-frame sizes every frame is handed over at the first
    # one's, and frame 1's resize request differs from the recorded one.
    (rec / "frame_size.npy").unlink()
    done = replay()
    assert done.returncode == 3, done.stdout + done.stderr
    assert "resize source word 2 of frame 1: recorded 640, handed over 1920" in done.stderr


def test_bilinear_resize_follows_opencv():
    cv2 = pytest.importorskip("cv2")
    rng = np.random.default_rng(5)
    for shape in [(1080, 1920, 3), (300, 200, 3), (600, 416)]:
        image = rng.random(shape, dtype=np.float32) * 255
        ours = resize_bilinear(image, 416, 544)
        theirs = cv2.resize(image, (416, 544), interpolation=cv2.INTER_LINEAR)
        np.testing.assert_allclose(ours, theirs, atol=0.02)
        as_bytes = image.astype(np.uint8)
        diff = resize_bilinear(as_bytes, 416, 544).astype(int) - cv2.resize(as_bytes, (416, 544)).astype(int)
        assert np.abs(diff).max() <= 1


def test_network_outputs_in_model_shapes_and_by_name(encoded):
    folder, _ = encoded[(416, 544)]
    tensors = tavimor_nn.read_recording(str(folder)).frame_tensors(0)
    grids = [(68, 52), (34, 26), (17, 13)]
    nchw = [t.reshape(1, t.shape[0], *grids[e // 2]) for e, t in enumerate(tensors)]
    named = dict(zip(tavimor_nn.detector.OUTPUT_NAMES, nchw))
    want = expected_boxes(FRAMES[(416, 544)])
    with tavimor_nn.Detector(lambda image: nchw) as d:
        assert d.detect(np.zeros((544, 416, 3), np.uint8)) == want
        d.network = lambda image: named
        assert d.detect(np.zeros((544, 416, 3), np.uint8)) == want


def test_failing_network_raises_and_the_next_frame_runs(encoded, capfd):
    folder, _ = encoded[(416, 544)]
    tensors = tavimor_nn.read_recording(str(folder)).frame_tensors(0)
    nan = [t.copy() for t in tensors]
    nan[3][0, 5] = np.nan
    bad = {
        "raises": (lambda image: {}["x"], "KeyError"),
        "five arrays": (lambda image: tensors[:5], "six arrays"),
        "wrong grid": (lambda image: [tensors[0][:, :100]] + tensors[1:], "boxes8: expected [48, 3536]"),
        "float64": (lambda image: [tensors[0].astype(np.float64)] + tensors[1:], "boxes8: expected float32"),
        "not finite": (lambda image: nan, "scores16: 1 values are not finite"),
        "name missing": (lambda image: {"boxes8": tensors[0]}, "lack scores8"),
    }
    frame = np.zeros((544, 416, 3), np.uint8)
    with tavimor_nn.Detector(None) as d:
        capfd.readouterr()
        for network, reason in bad.values():
            d.network = network
            with pytest.raises(tavimor_nn.NetworkError, match=re.escape(reason)):
                d.detect(frame)
        assert capfd.readouterr().out.splitlines() == ["[ERR][DB_PPVPD_process]72:nn_forward failed"] * len(bad)
        d.network = lambda image: tensors
        assert d.detect(frame) == expected_boxes(FRAMES[(416, 544)])


def test_one_open_detector_per_library():
    with tavimor_nn.Detector(None):
        with pytest.raises(tavimor_nn.LibraryError, match="already in use by a Detector"):
            tavimor_nn.Detector(None)
        with tavimor_nn.Detector(None, lib=tavimor_nn.private_copy("ppvpd")) as other:
            assert other.decode([np.full((p, n), -20, np.float32) for n in (3536, 884, 221) for p in (48, 4)]) == []
    with tavimor_nn.Detector(None):  # closed, so the library is free again
        pass
