# SPDX-License-Identifier: BSD-3-Clause
"""The suppressor evaluation's bookkeeping (tools/eval/eval_ns.py): which
clips of a folder it takes, and how per-clip scores become the per-noise,
per-level and clean-input figures that the tables and targets use."""
import os
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tools", "eval"))
import eval_ns  # noqa: E402


def test_clip_selection(tmp_path):
    names = ["babble_0dB_0", "babble_0dB_1", "white_0dB_0", "white_5dB_0", "white_10dB_0",
             "effects_0dB_0", "clean_inf_0", "clean_inf_1", "clean_inf_2"]
    for n in names:
        for part in ("clean", "noisy"):
            (tmp_path / f"{n}_{part}.wav").write_bytes(b"")
    (tmp_path / "manifest.json").write_text("[]")
    (tmp_path / "white_0dB_9_clean.wav").write_bytes(b"")   # no noisy half: not a clip
    clips = eval_ns.find_clips(str(tmp_path), (0, 5), 2, ("white", "babble"))
    got = [(c.name, c.kind, c.level) for c in clips]
    assert got == [("white_0dB_0", "white", 0), ("white_5dB_0", "white", 5),
                   ("babble_0dB_0", "babble", 0), ("babble_0dB_1", "babble", 0),
                   ("effects_0dB_0", "effects", 0),
                   ("clean_inf_0", "clean", "clean"), ("clean_inf_1", "clean", "clean")]
    assert len(eval_ns.find_clips(str(tmp_path), (0, 5, 10))) == 9


def row(method, clip, kind, level, sisdr_in, sisdr_out, stoi_in=0.8, stoi_out=0.8, level_db=0.0):
    return {"method": method, "clip": clip, "kind": kind, "level": level, "sisdr_in": sisdr_in,
            "sisdr_out": sisdr_out, "stoi_in": stoi_in, "stoi_out": stoi_out, "level_db": level_db}


def test_summary_figures():
    rows = [row("net16", "white_0dB_0", "white", 0, 0.0, 10.0, 0.70, 0.80),
            row("net16", "white_0dB_1", "white", 0, 1.0, 7.0, 0.70, 0.70),
            row("net16", "hum_0dB_0", "hum", 0, 0.0, 2.0, 0.60, 0.55),
            row("net16", "hum_5dB_0", "hum", 5, 5.0, 9.0),
            row("net16", "clean_inf_0", "clean", "clean", 90.0, 26.0, 1.0, 0.99, -0.2),
            row("net16", "clean_inf_1", "clean", "clean", 90.0, 20.0, 1.0, 0.97, -0.6),
            row("transp", "white_0dB_0", "white", 0, 0.0, 0.5)]
    s = eval_ns.summarise(rows)
    at0 = s["net16"][0]
    assert at0["gain"] == {"white": pytest.approx(8.0), "hum": pytest.approx(2.0)}
    assert at0["mean_gain"] == pytest.approx(5.0)          # mean over noise types, not clips
    assert at0["dstoi"]["white"] == pytest.approx(0.05)
    assert at0["mean_dstoi"] == pytest.approx(0.0)
    assert s["net16"][5]["gain"] == {"hum": pytest.approx(4.0)}
    clean = s["net16"]["clean"]
    assert (clean["sisdr"], clean["sisdr_min"]) == (pytest.approx(23.0), pytest.approx(20.0))
    assert (clean["level_db"], clean["level_worst"]) == (pytest.approx(-0.4), pytest.approx(-0.6))
    assert clean["dstoi"] == pytest.approx(-0.02)
    assert set(s["transp"]) == {0}
