# SPDX-License-Identifier: BSD-3-Clause
"""The suppressor through the package: bit for bit against the reference host,
what the network sees and what the library takes back, failures."""

import re

import numpy as np
import pytest

import tavimor_nn
from tavimor_nn import networks
from conftest import noisy_tone, read_wav, run_tool

BLOCK = tavimor_nn.BLOCK


@pytest.mark.parametrize("path, strength", [("fixed", 100), ("float", 100), ("fixed", 35), ("float", 0)])
def test_transparent_network_matches_reference_host(tmp_path, noisy_wav, fresh_suppressor_lib, path, strength):
    wav, samples = noisy_wav
    out = tmp_path / "out.wav"
    run_tool("ns_denoise", wav, out, "--host", "transparent", "--strength", strength,
             *(["--float"] if path == "float" else []))
    with tavimor_nn.Suppressor(networks.transparent, path=path, lib=fresh_suppressor_lib) as s:
        ours = s.process_stream(samples, strength=strength)
    reference = read_wav(out)
    assert ours.shape == samples.shape == reference.shape
    np.testing.assert_array_equal(ours, reference)


class Recorder:
    """A network that keeps what it was handed and answers with state values
    that tell hidden from cell and block from block."""

    def __init__(self):
        self.seen = []

    def __call__(self, features, hidden, cell):
        b = len(self.seen)
        self.seen.append((features.copy(), hidden.copy(), cell.copy()))
        return (networks.transparent(features, hidden, cell)[0],) + self.state(b)

    @staticmethod
    def state(b):
        """Hidden well inside (-1, 1), cell beyond 1 and inside +-1024, both off the Q grids."""
        units = np.arange(384, dtype=np.float32).reshape(2, 192)
        return (units / 1000 - 0.2 + b / 64).astype(np.float32), (-units / 16 + 7.3 + b).astype(np.float32)


def run_recorder(path, blocks, lib):
    net = Recorder()
    with tavimor_nn.Suppressor(net, path=path, lib=lib) as s:
        for block in blocks_of_signal(blocks):
            s.process(block)
        assert [t.name for t in s.tensors] == ["input", "h0", "c0"]
    return net


def blocks_of_signal(blocks):
    return noisy_tone(blocks * BLOCK).reshape(blocks, BLOCK)


def nearest_away(x):
    return np.sign(x) * np.floor(np.abs(x) + 0.5)


def test_fixed_path_dequantises_by_fractional_bits_and_stores_state_in_q15_q5(fresh_suppressor_lib):
    fixed = run_recorder("fixed", 3, fresh_suppressor_lib)
    floating = run_recorder("float", 3, tavimor_nn.private_copy("audio_net_ns"))
    for b in range(3):
        features, hidden, cell = fixed.seen[b]
        assert features.shape == (2, 257, 8) and hidden.shape == cell.shape == (2, 192)
        assert all(a.dtype == np.float32 for a in fixed.seen[b])
        # Same window on both paths: the 16-bit features are the float ones in Q14.
        np.testing.assert_array_equal(features, nearest_away(floating.seen[b][0] * 16384) / 16384)
        if b == 0:
            # Built-in initial state: Q15 hidden (within one step of the float
            # table), cell table half the float one, in Q5.
            assert np.abs(hidden - floating.seen[0][1]).max() <= 1.5 / 32768
            assert np.abs(cell - floating.seen[0][2] / 2).max() <= 1 / 64
            continue
        # The state answered for the previous block comes back: hidden in Q15,
        # cell in Q5, each from its own position of the answer record.
        h, c = Recorder.state(b - 1)
        np.testing.assert_array_equal(hidden, nearest_away(h.astype(np.float64) * 32768) / 32768)
        np.testing.assert_array_equal(cell, nearest_away(c.astype(np.float64) * 32) / 32)
        # The float path hands its state back exactly.
        np.testing.assert_array_equal(floating.seen[b][1], h)
        np.testing.assert_array_equal(floating.seen[b][2], c)


def bad_networks():
    ok = networks.transparent
    mask = lambda f, h, c: ok(f, h, c)[0]  # noqa: E731
    return {
        "raises": (lambda f, h, c: 1 / 0, "division by zero"),
        "wrong mask shape": (lambda f, h, c: (mask(f, h, c)[:, :256], h, c), "mask_logits: expected shape"),
        "float64 state": (lambda f, h, c: (mask(f, h, c), h.astype(np.float64), c), "hidden: expected float32"),
        "not an array": (lambda f, h, c: (mask(f, h, c), h.tolist(), c), "expected a numpy array"),
        "not finite": (lambda f, h, c: (mask(f, h, c), h, np.full_like(c, np.nan)), "cell: 384 values are not finite"),
        "two answers": (lambda f, h, c: (mask(f, h, c), h), "must return (mask_logits, hidden, cell)"),
    }


def in_model_shapes(features, hidden, cell):
    """The transparent answer with the model's size-1 dimensions kept."""
    mask, h, c = networks.transparent(features, hidden, cell)
    return mask.reshape(1, 2, 257, 8), h.reshape(2, 1, 192, 1), c.reshape(2, 1, 192, 1)


@pytest.mark.parametrize("path, line", [("fixed", "[ERR][audio_net_ns_prcess]573:nn_t fail"),
                                        ("float", "[ERR][audio_net_ns_prcess_float32]688:nn_t fail")])
def test_failing_network_raises_and_leaves_the_stream_as_before(capfd, path, line):
    # After the failures the network answers in the model's shapes, which serve as well.
    signal = blocks_of_signal(4)

    def run(fail_before):
        tavimor_nn.seed_rand(1)
        outputs = []
        with tavimor_nn.Suppressor(networks.transparent, path=path,
                                   lib=tavimor_nn.private_copy("audio_net_ns")) as s:
            for b in range(4):
                if b == fail_before:
                    for name, (bad, reason) in bad_networks().items():
                        s.network = bad
                        with pytest.raises(tavimor_nn.NetworkError, match="block 2 failed: .*" + re.escape(reason)):
                            s.process(signal[b])
                    s.network = in_model_shapes
                outputs.append(s.process(signal[b]))
        return np.concatenate(outputs)

    clean = run(None)
    capfd.readouterr()
    with_failures = run(2)
    printed = capfd.readouterr().out.splitlines()
    assert printed == [line] * len(bad_networks())
    np.testing.assert_array_equal(with_failures, clean)


def test_second_suppressor_on_one_library_is_refused_and_a_copy_is_a_fresh_stream(fresh_suppressor_lib):
    block = noisy_tone(BLOCK)
    with tavimor_nn.Suppressor(networks.transparent, lib=fresh_suppressor_lib) as first:
        first_out = first.process(block)
        with pytest.raises(tavimor_nn.LibraryError, match="already in use by a Suppressor.*private_copy"):
            tavimor_nn.Suppressor(networks.transparent, lib=fresh_suppressor_lib)
    with pytest.raises(tavimor_nn.LibraryError, match="already served a Suppressor.*fresh stream"):
        tavimor_nn.Suppressor(networks.transparent, lib=fresh_suppressor_lib)
    tavimor_nn.seed_rand(1)
    with tavimor_nn.Suppressor(networks.transparent, lib=tavimor_nn.private_copy("audio_net_ns")) as second:
        np.testing.assert_array_equal(second.process(block), first_out)


@pytest.mark.parametrize("bad, message", [
    (np.zeros(1023, np.int16), "1024 int16 samples"),
    (np.zeros(1024, np.float32), "1024 int16 samples"),
])
def test_block_of_wrong_kind_is_refused_before_the_library(fresh_suppressor_lib, bad, message):
    with tavimor_nn.Suppressor(networks.transparent, lib=fresh_suppressor_lib) as s:
        with pytest.raises(ValueError, match=message):
            s.process(bad)
        assert s.blocks == 0


def test_unknown_path_and_missing_library_are_refused(tmp_path):
    with pytest.raises(ValueError, match="path must be"):
        tavimor_nn.Suppressor(networks.transparent, path="double")
    with pytest.raises(tavimor_nn.LibraryError, match="No such file"):
        tavimor_nn.Suppressor(networks.transparent, lib=str(tmp_path / "libaudio_net_ns.so"))
