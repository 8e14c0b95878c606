# SPDX-License-Identifier: BSD-3-Clause
"""Recordings: the stacked layout round-trips, what the tools record matches
what the package sees and records itself, and the old per-block layout reads
as the stacked one."""

import json
import subprocess

import numpy as np
import pytest

import tavimor_nn
from tavimor_nn import networks
from conftest import run_tool, tool

NS_SHAPES = {"input": (2, 257, 8), "h0": (2, 192), "c0": (2, 192),
             "mask_logits": (2, 257, 8), "h": (2, 192), "c": (2, 192)}
CELLS = (3536, 884, 221)


@pytest.mark.parametrize("path, handed", [("fixed", np.int16), ("float", np.float32)])
def test_suppressor_recording_round_trips(tmp_path, path, handed):
    rng = np.random.default_rng(1)
    blocks = []
    with tavimor_nn.RecordingWriter(tmp_path, "suppressor", path=path, strength=40) as w:
        for _ in range(5):
            block = [(rng.integers(-32768, 32767, s) if i < 3 and handed == np.int16 else rng.standard_normal(s))
                     .astype(handed if i < 3 else np.float32) for i, s in enumerate(NS_SHAPES.values())]
            w.append(*block)
            blocks.append(block)
    meta = json.loads((tmp_path / "meta.json").read_text())
    assert meta == {"tool": "tavimor_nn", "version": "1.0.0", "kind": "suppressor", "path": path,
                    "strength": 40, "sample_rate": 16000, "blocks": 5}
    r = tavimor_nn.read_recording(str(tmp_path))
    assert (r.kind, r.path, len(r)) == ("suppressor", path, 5)
    for i, what in enumerate(NS_SHAPES):
        stored = np.load(tmp_path / ("ns_%s.npy" % what))  # an ordinary .npy for numpy
        assert stored.shape == (5,) + NS_SHAPES[what] and stored.dtype == (handed if i < 3 else np.float32)
        np.testing.assert_array_equal(stored, np.stack([b[i] for b in blocks]))
    features, hidden, cell = r.network_inputs(3)
    scale = (2.0 ** -14, 2.0 ** -15, 2.0 ** -5) if path == "fixed" else (1, 1, 1)
    for got, raw, s in zip((features, hidden, cell), blocks[3][:3], scale):
        assert got.dtype == np.float32
        np.testing.assert_array_equal(got, raw.astype(np.float64) * s)


def test_detector_recording_round_trips(tmp_path):
    rng = np.random.default_rng(2)
    frames = []
    sizes = [(1920, 1080), None, (2 ** 31 - 1, 1)]  # None: the writer's image
    with tavimor_nn.RecordingWriter(tmp_path, "detector", image=(640, 480)) as w:
        for f in range(3):
            tensors = [rng.standard_normal((p, n)).astype(np.float32) for n in CELLS for p in (48, 4)]
            resize = None if f == 1 else np.arange(8, dtype=np.int32).reshape(2, 4) + f
            w.append(*tensors, resize=resize, size=sizes[f])
            frames.append((tensors, resize))
    meta = json.loads((tmp_path / "meta.json").read_text())
    assert meta == {"tool": "tavimor_nn", "version": "1.0.0", "kind": "detector", "image": [1920, 1080], "frames": 3}
    r = tavimor_nn.read_recording(str(tmp_path))
    assert (r.kind, len(r)) == ("detector", 3)
    assert [r.frame_size(f) for f in range(3)] == [(1920, 1080), (640, 480), (2 ** 31 - 1, 1)]
    for f, (tensors, resize) in enumerate(frames):
        for got, want in zip(r.frame_tensors(f), tensors):
            np.testing.assert_array_equal(got, want)
        np.testing.assert_array_equal(r.resize[f], np.zeros((2, 4)) if resize is None else resize)
    # Streams alone, as an encoder leaves them: read without meta.json or resizes.
    (tmp_path / "meta.json").unlink()
    (tmp_path / "frame_resize.npy").unlink()
    bare = tavimor_nn.read_recording(str(tmp_path))
    assert (bare.kind, len(bare)) == ("detector", 3) and not bare.resize.any()
    assert bare.meta["image"] == [1920, 1080] and bare.frame_size(2) == (2 ** 31 - 1, 1)
    np.testing.assert_array_equal(bare.frame_tensors(2)[5], frames[2][0][5])
    # Nothing names a size: none is made up.
    (tmp_path / "frame_size.npy").unlink()
    assert tavimor_nn.read_recording(str(tmp_path)).sizes is None


@pytest.mark.parametrize("size", [(0, 480), (640, -1), (2 ** 31, 1), (640.0, 480), (True, 480), (640,), "640x480"])
def test_detector_frame_of_no_size_is_refused_before_anything_is_written(tmp_path, size):
    tensors = [np.zeros((p, n), np.float32) for n in CELLS for p in (48, 4)]
    with tavimor_nn.RecordingWriter(tmp_path, "detector") as w:
        w.append(*tensors, size=(640, 480))
        with pytest.raises(ValueError, match="frame size"):
            w.append(*tensors, size=size)
    r = tavimor_nn.read_recording(str(tmp_path))
    assert len(r) == 1 and r.frame_size(0) == (640, 480)


@pytest.mark.parametrize("kind, first", [("suppressor", (0, 2, 257, 8)), ("detector", (0, 48, 3536))])
def test_recording_without_records_reads_as_empty(tmp_path, kind, first):
    tavimor_nn.RecordingWriter(tmp_path, kind).close()
    r = tavimor_nn.read_recording(str(tmp_path))
    assert len(r) == 0
    assert (r.input if kind == "suppressor" else r.boxes[0]).shape == first


def test_tool_recording_of_frames_of_several_sizes_reads_each_size(tmp_path):
    boxes = {"width": 1280, "height": 720,
             "frames": [{"boxes": []}, {"width": 640, "height": 480, "boxes": []}, {"boxes": []}]}
    (tmp_path / "boxes.json").write_text(json.dumps(boxes))
    run_tool("ppvpd_encode", tmp_path / "boxes.json", "--out", tmp_path / "enc")
    run_tool("ppvpd_detect", "--tensors", tmp_path / "enc", "--record", tmp_path / "tool")
    want = [(1280, 720), (640, 480), (1280, 720)]
    for folder in ("enc", "tool"):
        r = tavimor_nn.read_recording(str(tmp_path / folder))
        assert [r.frame_size(f) for f in range(len(r))] == want, folder
        assert r.sizes.dtype == np.int32 and r.meta["image"] == [1280, 720]
    tool_rec = tavimor_nn.read_recording(str(tmp_path / "tool"))
    np.testing.assert_array_equal(tool_rec.resize[1], [[0, 0, 640, 480], [0, 0, 416, 544]])
    # A folder from before frame_size.npy: meta.json's one size for every frame.
    (tmp_path / "tool" / "frame_size.npy").unlink()
    old = tavimor_nn.read_recording(str(tmp_path / "tool"))
    assert [old.frame_size(f) for f in range(3)] == [(1280, 720)] * 3


@pytest.mark.parametrize("sizes, reason", [
    (np.array([[640, 480]], np.int64), "int32"),
    (np.array([640, 480], np.int32), "int32"),
    (np.array([[640, 480], [0, 480]], np.int32), "frame 1 is 0 x 480"),
])
def test_unreadable_frame_sizes_are_refused_as_the_tool_refuses_them(tmp_path, sizes, reason):
    tensors = [np.zeros((p, n), np.float32) for n in CELLS for p in (48, 4)]
    with tavimor_nn.RecordingWriter(tmp_path / "rec", "detector") as w:
        for _ in range(len(sizes) if sizes.ndim == 2 else 1):
            w.append(*tensors)
    np.save(tmp_path / "rec" / "frame_size.npy", sizes)
    with pytest.raises(ValueError, match=reason):
        tavimor_nn.read_recording(str(tmp_path / "rec"))
    done = subprocess.run([tool("ppvpd_detect"), "--tensors", str(tmp_path / "rec")], capture_output=True, text=True)
    assert done.returncode == 1 and "frame_size.npy" in done.stderr, done.stdout + done.stderr


def test_stream_and_meta_disagreeing_is_refused(tmp_path):
    with tavimor_nn.RecordingWriter(tmp_path, "suppressor") as w:
        w.append(*[np.zeros(s, np.int16 if i < 3 else np.float32) for i, s in enumerate(NS_SHAPES.values())])
    meta = json.loads((tmp_path / "meta.json").read_text())
    (tmp_path / "meta.json").write_text(json.dumps(dict(meta, blocks=2)))
    with pytest.raises(ValueError, match="hold 1 records, meta.json says 2"):
        tavimor_nn.read_recording(str(tmp_path))
    (tmp_path / "meta.json").write_text(json.dumps(meta))
    np.save(tmp_path / "ns_c.npy", np.zeros((3, 2, 192), np.float32))
    with pytest.raises(ValueError, match=r"different numbers of records: \[1, 3\]"):
        tavimor_nn.read_recording(str(tmp_path))
    with pytest.raises(FileNotFoundError, match="holds no recording"):
        tavimor_nn.read_recording(str(tmp_path / "nothing"))


@pytest.mark.parametrize("path", ["fixed", "float"])
def test_tool_recording_matches_the_package_and_its_answers_come_again(tmp_path, noisy_wav,
                                                                       fresh_suppressor_lib, path):
    wav, samples = noisy_wav
    float_flag = ["--float"] if path == "float" else []
    run_tool("ns_denoise", wav, tmp_path / "out.wav", "--host", "transparent", "--record", tmp_path / "tool",
             *float_flag)
    tool = tavimor_nn.read_recording(str(tmp_path / "tool"))
    with tavimor_nn.Suppressor(networks.transparent, path=path, lib=fresh_suppressor_lib,
                               record=str(tmp_path / "ours")) as s:
        s.process_stream(samples)
    ours = tavimor_nn.read_recording(str(tmp_path / "ours"))
    assert {k: ours.meta[k] for k in ("kind", "path", "strength", "blocks")} == {
        "kind": "suppressor", "path": path, "strength": 100, "blocks": 5}
    assert (tool.kind, tool.path, len(tool)) == ("suppressor", path, len(ours)) == ("suppressor", path, 5)
    for what in NS_SHAPES:
        np.testing.assert_array_equal(getattr(ours, what), getattr(tool, what), err_msg=what)
    # The recorded inputs fed to the Python network give the recorded answers.
    for b in range(len(tool)):
        for got, want in zip(networks.transparent(*tool.network_inputs(b)), tool.answers(b)):
            np.testing.assert_array_equal(got, want)


def test_tool_detector_recording_reads_with_its_resize(tmp_path):
    boxes = {"width": 1280, "height": 720,
             "boxes": [{"class_id": 3, "left": 300, "top": 200, "right": 500, "bottom": 400}]}
    (tmp_path / "boxes.json").write_text(json.dumps(boxes))
    run_tool("ppvpd_encode", tmp_path / "boxes.json", "--out", tmp_path / "enc")
    run_tool("ppvpd_detect", "--tensors", tmp_path / "enc", "--size", "1280x720", "--record", tmp_path / "tool")
    tool = tavimor_nn.read_recording(str(tmp_path / "tool"))
    assert (tool.kind, len(tool)) == ("detector", 1)
    np.testing.assert_array_equal(tool.resize[0], [[0, 0, 1280, 720], [0, 0, 416, 544]])
    encoded = tavimor_nn.read_recording(str(tmp_path / "enc"))
    for got, want in zip(tool.frame_tensors(0), encoded.frame_tensors(0)):
        np.testing.assert_array_equal(got, want)
    assert tavimor_nn.decode(tool.frame_tensors(0), (1280, 720)) == [tavimor_nn.Box(3, 90, 300, 200, 500, 400)]


def test_old_per_block_layout_reads_as_the_stacked_one(tmp_path, noisy_wav):
    # The tools write the stacked layout; device dumps may still come one file
    # per block and tensor. The same recording split that way reads the same.
    wav, _ = noisy_wav
    run_tool("ns_denoise", wav, tmp_path / "out.wav", "--host", "spectral", "--record", tmp_path / "ns")
    stacked = tavimor_nn.read_recording(str(tmp_path / "ns"))
    old = tmp_path / "ns_old"
    old.mkdir()
    for what in NS_SHAPES:
        for b, block in enumerate(getattr(stacked, what)):
            np.save(old / ("ns_%06d_%s.npy" % (b, what)), block)
    split = tavimor_nn.read_recording(str(old))
    assert (split.kind, split.path, len(split), split.meta["layout"]) == ("suppressor", "fixed", 5, "per-block")
    for what in NS_SHAPES:
        np.testing.assert_array_equal(getattr(split, what), getattr(stacked, what), err_msg=what)
    # A missing block of one tensor is named.
    (old / "ns_000003_h.npy").unlink()
    with pytest.raises(FileNotFoundError, match="ns_000003_h.npy is missing"):
        tavimor_nn.read_recording(str(old))

    boxes = {"width": 1280, "height": 720,
             "boxes": [{"class_id": 3, "left": 300, "top": 200, "right": 500, "bottom": 400}]}
    (tmp_path / "boxes.json").write_text(json.dumps(boxes))
    run_tool("ppvpd_encode", tmp_path / "boxes.json", "--out", tmp_path / "enc")
    run_tool("ppvpd_detect", "--tensors", tmp_path / "enc", "--record", tmp_path / "det")
    frames = tavimor_nn.read_recording(str(tmp_path / "det"))
    old = tmp_path / "det_old"
    old.mkdir()
    for level in range(3):
        for what in ("boxes", "scores"):
            np.save(old / ("frame_000000_%s%d.npy" % (what, level)), getattr(frames, what)[level][0])
    np.save(old / "frame_000000_resize.npy", frames.resize[0])
    split = tavimor_nn.read_recording(str(old))
    assert (split.kind, len(split)) == ("detector", 1)
    np.testing.assert_array_equal(split.resize[0], [[0, 0, 1280, 720], [0, 0, 416, 544]])
    for got, want in zip(split.frame_tensors(0), frames.frame_tensors(0)):
        np.testing.assert_array_equal(got, want)
