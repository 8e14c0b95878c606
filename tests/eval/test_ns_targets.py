# SPDX-License-Identifier: BSD-3-Clause
"""The suppressor's quality targets (tools/eval/ns_targets.py) judged on
hand-made summaries: one that meets every target, and single changes to it
that must miss exactly the target they touch."""
import copy
import os
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tools", "eval"))
import ns_targets  # noqa: E402

NOISES = ("babble", "white", "hum")


def level(gains, dstoi=0.01):
    g = dict(zip(NOISES, gains))
    return {"gain": g, "dstoi": {k: dstoi for k in NOISES},
            "mean_gain": sum(g.values()) / len(g), "mean_dstoi": dstoi}


def method(g0, g5, g10, clean=None):
    s = {0: level(g0), 5: level(g5), 10: level(g10)}
    if clean:
        s["clean"] = {"sisdr": clean[0], "sisdr_min": clean[0] - 1, "level_db": clean[1],
                      "level_worst": clean[1] * 2, "dstoi": -0.001}
    return s


GOOD = {
    "net16": method((9, 11, 10), (8, 9, 9), (4, 6, 5), clean=(27.0, -0.2)),
    "netf": method((9.1, 11, 10), (8, 9, 9.1), (4, 6, 5), clean=(27.1, -0.2)),
    "spectral": method((1, 8, 7), (1, 7, 6), (0.5, 5, 4)),
    "webrtc": method((1, 5, 4), (0.5, 4, 3), (-1, 2, 1)),
}
NAMES = [t.name for t in ns_targets.check(GOOD)]


def test_a_summary_that_meets_everything():
    targets = ns_targets.check(GOOD)
    assert all(t.met for t in targets), ns_targets.report(targets)
    assert len(targets) == 8


def _set(s, path, value):
    for key in path[:-1]:
        s = s[key]
    s[path[-1]] = value


@pytest.mark.parametrize("changes, missed", [
    # spectral's mean at 0 dB so high that the paths' 10.0 falls short of it + 2
    ([(("spectral", 0, "mean_gain"), 8.1)], 0),
    # level with the best other method on one noise at 5 dB is not ahead
    ([(("netf", 5, "gain", "hum"), 6.0)], 1),
    # the float path alone below +3 dB on one noise at 10 dB
    ([(("netf", 10, "gain", "babble"), 2.9)], 2),
    # an intelligibility loss at one input level
    ([(("net16", 10, "mean_dstoi"), -0.001)], 3),
    ([(("netf", 0, "gain", "babble"), 1.9), (("net16", 0, "gain", "babble"), 1.9)], 4),
    ([(("net16", "clean", "sisdr"), 24.9), (("netf", "clean", "sisdr"), 25.1)], 5),
    ([(("netf", "clean", "level_db"), 0.51)], 6),
    ([(("netf", 5, "mean_gain"), 8.667 + 0.31)], 7),
])
def test_each_shortfall_misses_its_own_target(changes, missed):
    s = copy.deepcopy(GOOD)
    for path, value in changes:
        _set(s, path, value)
    got = [t.name for t in ns_targets.check(s) if not t.met]
    assert got == [NAMES[missed]]


def test_behind_a_peer_on_one_noise_is_named():
    s = copy.deepcopy(GOOD)
    s["webrtc"][0]["gain"]["babble"] = 9.5
    t = ns_targets.check(s)[1]
    assert not t.met and "net16 babble@0 -0.50 vs webrtc" in t.detail


def test_missing_methods_count_as_missed():
    s = {"net16": GOOD["net16"]}
    missed = [t.name for t in ns_targets.check(s) if not t.met]
    assert NAMES[0] in missed and NAMES[1] in missed and NAMES[7] in missed
