# SPDX-License-Identifier: BSD-3-Clause
"""The suppressor's training graph against its exported block call: the mask
logits a stream gets in training are the ones the host gets block by block,
also with the look-ahead into later frames of a block (it must never reach
into the next block, which the host has not seen yet)."""
import os
import sys

import numpy as np
import pytest

torch = pytest.importorskip("torch")
cv2 = pytest.importorskip("cv2")
pytest.importorskip("onnx")

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), os.pardir, os.pardir))
sys.path.insert(0, os.path.join(REPO, "tools", "train"))

import train_ns as T  # noqa: E402

BLOCKS = 3


def random_net(ahead, log_branch=True, head_hidden=T.HEAD_HIDDEN, seed=5):
    torch.manual_seed(seed)
    net = T.NsNet(ahead, log_branch, head_hidden)
    with torch.no_grad():
        for p in net.parameters():
            p.add_(0.05 * torch.randn_like(p))  # the added branches too, which start at zero
    return net.eval()


def host_run(path, feat, h, c):
    """Block by block through OpenCV, as the host calls the file."""
    dnn = cv2.dnn.readNetFromONNX(path)
    logits = []
    for b in range(BLOCKS):
        block = feat[b * T.FRAMES:(b + 1) * T.FRAMES].T.reshape(1, 2, T.BINS, T.FRAMES)
        for name, v in (("input", block), ("h0", h), ("c0", c)):
            dnn.setInput(np.ascontiguousarray(v, np.float32), name)
        mask, h, c = dnn.forward(["mask", "h", "c"])
        logits.append(mask.reshape(T.FEATURES, T.FRAMES).T)
    return np.concatenate(logits)


@pytest.mark.parametrize("ahead,log_branch,head_hidden", [(0, False, 0), (1, False, 0), (T.AHEAD, True, 64)])
def test_training_graph_matches_block_calls(tmp_path, ahead, log_branch, head_hidden):
    net = random_net(ahead, log_branch, head_hidden)
    rng = np.random.default_rng(ahead)
    feat = np.tanh(rng.standard_normal((BLOCKS * T.FRAMES, T.FEATURES))).astype(np.float32)
    feat[:, :T.BINS] = np.abs(feat[:, :T.BINS])  # magnitudes are never negative
    h0 = rng.uniform(-0.5, 0.5, (T.LAYERS, 1, T.UNITS, 1)).astype(np.float32)
    c0 = rng.uniform(-8, 8, (T.LAYERS, 1, T.UNITS, 1)).astype(np.float32)
    path = str(tmp_path / "net.onnx")
    T.export(net, path)
    T.Dense.plain = False
    with torch.no_grad():
        train_logits, _, _ = net(torch.from_numpy(feat)[None], torch.from_numpy(h0).reshape(1, 2, -1),
                                 torch.from_numpy(c0).reshape(1, 2, -1), lambda blk, k, h, c: (h, c))
    host = host_run(path, feat, h0, c0)
    assert np.max(np.abs(train_logits[0].numpy() - host)) < 1e-3


def test_look_ahead_stays_inside_its_block():
    p = torch.arange(2 * T.FRAMES, dtype=torch.float32).reshape(2, T.FRAMES, 1)  # 2 blocks, 1 channel
    got = T.NsNet.ahead_of(p, 2)
    assert got[0, :, 0].tolist() == [1, 2, 3, 4, 5, 6, 7, 7]
    assert got[0, :, 1].tolist() == [2, 3, 4, 5, 6, 7, 7, 7]
    assert got[1, :, 0].tolist() == [9, 10, 11, 12, 13, 14, 15, 15]


def test_file_without_added_branches_loads_with_them_at_zero(tmp_path):
    old = random_net(0, False, 0)
    path = str(tmp_path / "old.onnx")
    T.export(old, path)
    new = T.NsNet(T.AHEAD, True, 64)
    T.load_onnx_weights(new, path)
    assert float(new.ahead.weight.abs().max()) == 0.0
    assert float(new.proj_log.weight.abs().max()) == 0.0
    assert float(new.hidden_out.weight.abs().max()) == 0.0
    T.Dense.plain = True
    x = torch.tanh(torch.randn(1, 2, T.BINS, T.FRAMES)).abs()
    h = torch.zeros(T.LAYERS, 1, T.UNITS, 1)
    with torch.no_grad():
        a = T.OnnxBlock(old)(x, h, h)[0]
        b = T.OnnxBlock(new.eval())(x, h, h)[0]
    assert torch.equal(a, b)


@pytest.mark.parametrize("ahead,head_hidden", [(0, 0), (T.AHEAD, 64)])
def test_mask_calibration_maps_magnitude_logits_only(ahead, head_hidden):
    net = random_net(ahead, False, head_hidden)
    T.Dense.plain = True
    x = torch.tanh(torch.randn(1, 2, T.BINS, T.FRAMES)).abs()
    h = 0.1 * torch.randn(T.LAYERS, 1, T.UNITS, 1)
    with torch.no_grad():
        before = T.OnnxBlock(net)(x, h, h)
        T.calibrate_masks(net, 0.7, 0.3)
        after = T.OnnxBlock(net)(x, h, h)
    mag, phase = before[0][:, 0], before[0][:, 1]  # mask [1, 2, BINS, FRAMES]
    torch.testing.assert_close(after[0][:, 0], 0.7 * mag + 0.3, rtol=1e-5, atol=1e-5)
    assert torch.equal(after[0][:, 1], phase)
    assert torch.equal(after[1], before[1]) and torch.equal(after[2], before[2])  # the state is untouched


def test_speech_and_noise_parts_add_up_to_the_output():
    """The speech-distortion loss splits the output by applying each bin's gain and phase turn to the clean
    and the noise input apart: the two parts must add up to what the library outputs, on both paths,
    also where the input is silent."""
    net = random_net(T.AHEAD)
    pipe, tables = T.Pipeline(net), T.initial_state_tables()
    gen = torch.Generator().manual_seed(3)
    n = T.HISTORY + T.CHUNK_BLOCKS * T.BLOCK
    clean = 0.05 * torch.randn(2, n, generator=gen)
    noise = 0.05 * torch.randn(2, n, generator=gen)
    clean[:, :3000] = 0.0
    noise[:, :2000] = 0.0  # a stretch of digital silence
    fixed = torch.tensor([False, True])
    h, c = (torch.stack([t, u]) for t, u in zip(tables["float"], tables["fixed"]))
    with torch.no_grad():
        y, _, _, speech = pipe.run(clean + noise, h, c, fixed, torch.tensor([0, 0]), clean)
        _, _, _, rest = pipe.run(clean + noise, h, c, fixed, torch.tensor([0, 0]), noise)
    torch.testing.assert_close(speech + rest, y, rtol=0, atol=1e-6)
    assert float(speech[:, T.HISTORY:2000].abs().max()) == 0.0
    assert float((speech - y)[:, 3500:].abs().max()) > 1e-3  # the noise part is not empty
