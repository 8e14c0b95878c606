# SPDX-License-Identifier: BSD-3-Clause
"""The quality targets of the example suppressor network on held-out real
speech, judged on an evaluation summary (eval_ns.summarise):

  summary[method][snr] = {"gain": {noise: dB}, "dstoi": {noise: d},
                          "mean_gain": dB, "mean_dstoi": d}      snr = 0, 5, 10
  summary[method]["clean"] = {"sisdr": dB, "sisdr_min": dB, "level_db": dB,
                              "level_worst": dB, "dstoi": d}

Each network path (net16, netf) must meet every target on its own; means are
over clips (per noise type) and over noise types (per input level).
"""
from collections import namedtuple

NETWORK_METHODS = ("net16", "netf")
AHEAD_OF_SPECTRAL_DB = 2.0      # mean gain at 0 dB over `spectral`
AHEAD_LEVELS = (0, 5)           # input SNRs where the network leads every noise type
MIN_GAIN_AT_10_DB = 3.0         # per noise type, so mildly noisy speech gets better
MIN_DSTOI = 0.0                 # per input level: no intelligibility loss
MIN_BABBLE_GAIN_AT_0_DB = 2.0
MIN_CLEAN_SISDR_DB = 25.0       # clean speech in: the output stays that close to it
MAX_CLEAN_LEVEL_DB = 0.5        # ... and within this of its level
MAX_PATH_DIFFERENCE_DB = 0.3    # 16-bit and float tensor paths agree
LEVELS = (0, 5, 10)

Target = namedtuple("Target", "name met detail")


def _paths(summary):
    return [m for m in NETWORK_METHODS if m in summary]


def _fmt(values):
    return ", ".join(f"{m} {v:+.2f}" for m, v in values.items())


def _missing(name, what):
    return Target(name, False, f"not measured ({what})")


def _ahead_of_spectral(s, paths):
    name = f"mean SI-SDR gain at 0 dB >= spectral + {AHEAD_OF_SPECTRAL_DB:g} dB"
    if "spectral" not in s or not paths:
        return _missing(name, "needs spectral and a network path")
    need = s["spectral"][0]["mean_gain"] + AHEAD_OF_SPECTRAL_DB
    got = {m: s[m][0]["mean_gain"] for m in paths}
    return Target(name, all(v >= need for v in got.values()),
                  f"{_fmt(got)} (spectral {s['spectral'][0]['mean_gain']:+.2f}, needs {need:+.2f})")


def _ahead_everywhere(s, paths):
    others = [m for m in s if m not in NETWORK_METHODS]
    name = "ahead of every other method on every noise type at " + " and ".join(f"{l} dB" for l in AHEAD_LEVELS)
    if not others or not paths:
        return _missing(name, "needs a network path and other methods")
    behind = []
    for m in paths:
        for level in AHEAD_LEVELS:
            for kind, v in s[m][level]["gain"].items():
                best = max(others, key=lambda o: s[o][level]["gain"][kind])
                lead = v - s[best][level]["gain"][kind]
                if lead <= 0:
                    behind.append(f"{m} {kind}@{level} {lead:+.2f} vs {best}")
    smallest = {m: min(s[m][l]["gain"][k] - max(s[o][l]["gain"][k] for o in others)
                       for l in AHEAD_LEVELS for k in s[m][l]["gain"]) for m in paths}
    detail = f"smallest lead over {', '.join(others)}: {_fmt(smallest)}"
    if behind:
        detail += "; behind: " + ", ".join(behind)
    return Target(name, not behind, detail)


def _gain_at_10(s, paths):
    name = f"SI-SDR gain >= +{MIN_GAIN_AT_10_DB:g} dB on every noise type at 10 dB"
    if not paths:
        return _missing(name, "needs a network path")
    worst = {m: min(s[m][10]["gain"].items(), key=lambda kv: kv[1]) for m in paths}
    met = all(v >= MIN_GAIN_AT_10_DB for _, v in worst.values())
    return Target(name, met, "worst: " + ", ".join(f"{m} {k} {v:+.2f}" for m, (k, v) in worst.items()))


def _no_stoi_loss(s, paths):
    name = f"mean STOI change >= {MIN_DSTOI:g} at every input level ({', '.join(f'{l} dB' for l in LEVELS)})"
    if not paths:
        return _missing(name, "needs a network path")
    parts, met = [], True
    for m in paths:
        vals = [s[m][l]["mean_dstoi"] for l in LEVELS]
        met = met and all(v >= MIN_DSTOI for v in vals)
        parts.append(f"{m} " + " / ".join(f"{v:+.3f}" for v in vals))
    return Target(name, met, ", ".join(parts))


def _babble(s, paths):
    name = f"babble at 0 dB: SI-SDR gain >= +{MIN_BABBLE_GAIN_AT_0_DB:g} dB"
    if not paths or "babble" not in s[paths[0]][0]["gain"]:
        return _missing(name, "needs a network path and babble clips")
    got = {m: s[m][0]["gain"]["babble"] for m in paths}
    return Target(name, all(v >= MIN_BABBLE_GAIN_AT_0_DB for v in got.values()), _fmt(got))


def _clean(s, paths):
    if not paths or "clean" not in s[paths[0]]:
        return [_missing("clean speech in", "needs a network path and clean-input clips")]
    c = {m: s[m]["clean"] for m in paths}
    # `transparent` restores |X| wherever the mask range allows, so its figures
    # show what the library's resynthesis alone costs on these clips (a network
    # can beat its SI-SDR by shaping the bins it cannot restore).
    transp = s.get("transp", {}).get("clean")
    transp_sisdr = f"; transp {transp['sisdr']:.2f}" if transp else ""
    transp_level = f"; transp {transp['level_db']:+.2f}" if transp else ""
    sisdr = Target(f"clean speech in: SI-SDR out >= {MIN_CLEAN_SISDR_DB:g} dB (mean over clips)",
                   all(v["sisdr"] >= MIN_CLEAN_SISDR_DB for v in c.values()),
                   ", ".join(f"{m} {v['sisdr']:.2f} (lowest {v['sisdr_min']:.2f})" for m, v in c.items()) +
                   transp_sisdr)
    level = Target(f"clean speech in: level within {MAX_CLEAN_LEVEL_DB:g} dB of the input (mean over clips)",
                   all(abs(v["level_db"]) <= MAX_CLEAN_LEVEL_DB for v in c.values()),
                   ", ".join(f"{m} {v['level_db']:+.2f} (worst {v['level_worst']:+.2f})" for m, v in c.items()) +
                   transp_level)
    return [sisdr, level]


def _paths_agree(s, paths):
    name = f"both tensor paths within {MAX_PATH_DIFFERENCE_DB:g} dB (mean gain per level, clean SI-SDR)"
    if len(paths) < 2:
        return _missing(name, "needs both net16 and netf")
    a, b = (s[m] for m in paths)
    diffs = {f"{l} dB": abs(a[l]["mean_gain"] - b[l]["mean_gain"]) for l in LEVELS}
    if "clean" in a:
        diffs["clean"] = abs(a["clean"]["sisdr"] - b["clean"]["sisdr"])
    return Target(name, max(diffs.values()) <= MAX_PATH_DIFFERENCE_DB,
                  ", ".join(f"{k} {v:.2f}" for k, v in diffs.items()))


def check(summary):
    """[Target] in the order they are stated."""
    paths = _paths(summary)
    return ([_ahead_of_spectral(summary, paths), _ahead_everywhere(summary, paths),
             _gain_at_10(summary, paths), _no_stoi_loss(summary, paths), _babble(summary, paths)] +
            _clean(summary, paths) + [_paths_agree(summary, paths)])


def report(targets):
    return "\n".join(f"  [{'met' if t.met else 'MISSED'}] {t.name}: {t.detail}" for t in targets)
