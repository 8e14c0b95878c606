#!/usr/bin/python3
# SPDX-License-Identifier: BSD-3-Clause
"""Real recorded speech and sound effects for the suppressor network, from Debian packages.

Command line
  ns_real_data.py [--cache DIR] [--out DIR]
      fetches the packages, decodes and cleans the clips, splits them by speaker
      and writes the pools (OUT/speech_{train,val,test}.npz, OUT/noise_{train,test}.npz)
      and the held-out evaluation set OUT/eval (below). Defaults: cache data/,
      out data/ns_real.
  ns_real_data.py --eval-set OUT_DIR [--cache DIR]
      the full held-out evaluation set only, into OUT_DIR.
  ns_real_data.py --quick-eval OUT_DIR --cache DIR [--clips K]
      fetches ONLY klettres-data and sound-theme-freedesktop and writes K (default
      6) clips of held-out klettres speakers in the same naming: clip i carries
      noise NOISES[i % 6] at SNR (0, 5, 10)[(i // 6) % 3] dB with index k = i // 18,
      plus clean_inf_0 and clean_inf_1. Exits with status 77 and a one-line
      reason when a package cannot be fetched. Its clips are not the full set's
      clips of the same name (the full set also uses held-out 0ad speakers).

Evaluation layout (16 kHz mono 16-bit, 9 s each)
  <noise>_<snr>dB_<k>_clean.wav, <noise>_<snr>dB_<k>_noisy.wav
      noise in babble, white, pink, brown, hum, effects; snr in 0, 5, 10; k = 0..5
  clean_inf_<k>_clean.wav, clean_inf_<k>_noisy.wav (identical), k = 0..7
  manifest.json: per clip the speaker, babble talkers and source files.

Packages are fetched with `apt-get download` into CACHE/debs and unpacked with
`dpkg-deb -x` into CACHE/pkgs (nothing is installed). Speech comes only from
klettres-data, warzone2100-data, 0ad-data and openarena-081-misc; effects and
ambiences from their non-speech sounds and from openarena-data,
wesnoth-1.16-data and sound-theme-freedesktop.

Speakers (the packages name no speakers; the rule per package):
  klettres-data      one speaker per language folder (en and en_GB may be one
                     person: both are held out together)
  0ad-data           one speaker per civilisation and gender (audio/voice/<civ>/civ/civ_<gender>_*)
  warzone2100-data   one group per voice folder (the same actor may speak in several:
                     all of them are training material only)
  openarena-081-misc the announcer (sound/feedback, sound/teamplay): training only
Split by speaker: TEST_SPEAKERS and VAL_SPEAKERS below; everything else trains.

Cleaning (each speech clip, after decoding to 16 kHz mono):
  unusual sample rate in the header (not 8-48 kHz)            -> dropped
  clipped: two or more flat tops (3 or more samples in a row within 0.1 % of a
    peak of at least 0.9 full scale; clips merely normalised to full scale pass) -> dropped
  near-silent: peak below -35 dBFS or less than 0.2 s of 20 ms frames within
    30 dB of the loudest frame                                -> dropped
  effect-heavy: quietest tenth of the frames less than 20 dB below the loudest
    twentieth (a music, ambience or reverberation bed under the voice) -> dropped
  kept clips: DC and < 60 Hz removed, trimmed to 40 ms around the frames within
    45 dB of the loudest, peak normalised to 0.7.
Effect clips drop the same silent ones and any name that sounds like a voice
(VOCAL_WORDS); TEST effects (held out) are sound-theme-freedesktop and the
ambience folders of 0ad, wesnoth and openarena, the rest trains.
"""
import argparse
import glob
import io
import json
import os
import re
import subprocess
import sys
import zipfile
from math import gcd

import numpy as np
from scipy.signal import resample_poly, butter, sosfilt

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.abspath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, HERE)
import ns_data  # noqa: E402
import ns_mix  # noqa: E402

SR = ns_data.SAMPLE_RATE
SKIP_STATUS = 77
NOISES = ("babble", "white", "pink", "brown", "hum", "effects")
EVAL_SNRS = (0, 5, 10)
EVAL_CLIPS = 6
CLEAN_CLIPS = 8
EVAL_SECONDS = 9.0
EVAL_SEED = 1 << 31  # held-out generated noises draw seeds at and above ns_data.HELDOUT_SEED_BASE

SPEECH_PACKAGES = ("klettres-data", "warzone2100-data", "0ad-data", "openarena-081-misc")
NOISE_PACKAGES = ("openarena-data", "wesnoth-1.16-data", "sound-theme-freedesktop")
QUICK_PACKAGES = ("klettres-data", "sound-theme-freedesktop")

TEST_SPEAKERS = ("klettres/en", "klettres/en_GB", "klettres/fr", "klettres/it", "klettres/ru",
                 "klettres/he", "0ad/persian_male", "0ad/greek_female")
VAL_SPEAKERS = ("klettres/nl", "klettres/de", "klettres/tn", "0ad/latin_female")
# Speaker ids that may be one person: never babble for each other.
SAME_PERSON = {"klettres/en": "klettres/en_GB", "klettres/en_GB": "klettres/en"}

VOCAL_WORDS = re.compile(r"human|female|dwarf|elf|orc|goblin|troll|ogre|laugh|ugg|groan|wail|moan|"
                         r"scream|death|die|hit|pain|zombie|lich|naga|merm|yeti|wose|growl|gryphon|"
                         r"shriek|audio-channel|nightmare|taunt|sarge|announcer|feedback|voice")
TEST_EFFECT = re.compile(r"^freedesktop/|^0ad/audio/ambient/|^wesnoth/.*/ambient/|^openarena/sound/world/ambient/")

CLIP_PEAK, CLIP_FLAT, CLIP_RUN, CLIP_TOPS = 0.9, 0.999, 3, 2
PEAK_MIN_DB, ACTIVE_MIN_S, ACTIVE_RANGE_DB = -35.0, 0.2, 30.0
FLOOR_RANGE_DB = 20.0
TRIM_RANGE_DB, TRIM_MARGIN_S = 45.0, 0.04
FRAME = 320  # 20 ms


# --- fetching -----------------------------------------------------------------

def fetch(package, cache):
    """Unpacked tree of the package under cache/pkgs (downloaded once)."""
    root = os.path.join(cache, "pkgs", package)
    if os.path.isfile(os.path.join(root, ".unpacked")):
        return root
    debs = os.path.join(cache, "debs")
    os.makedirs(debs, exist_ok=True)
    have = glob.glob(os.path.join(debs, package + "_*.deb"))
    if not have:
        r = subprocess.run(["apt-get", "download", package], cwd=debs, stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, text=True)
        have = glob.glob(os.path.join(debs, package + "_*.deb"))
        if r.returncode != 0 or not have:
            last = (r.stdout.strip().splitlines() or ["no output"])[-1]
            raise RuntimeError(f"cannot fetch {package}: {last}")
    os.makedirs(root, exist_ok=True)
    subprocess.run(["dpkg-deb", "-x", sorted(have)[-1], root], check=True)
    open(os.path.join(root, ".unpacked"), "w").close()
    return root


# --- decoding and cleaning ------------------------------------------------------

def decode(data):
    """Bytes of an ogg/wav file -> 16 kHz mono float64, or None."""
    import soundfile as sf
    try:
        x, rate = sf.read(io.BytesIO(data), dtype="float64", always_2d=True)
    except Exception:  # noqa: BLE001 - an undecodable file is just skipped
        return None
    if not 8000 <= rate <= 48000 or x.shape[0] < FRAME:
        return None
    x = x.mean(axis=1)
    if rate != SR:
        g = gcd(SR, rate)
        x = resample_poly(x, SR // g, rate // g)
    return x


def frame_db(x):
    n = x.size // FRAME
    e = np.mean(x[:n * FRAME].reshape(n, FRAME) ** 2, axis=1)
    return 10 * np.log10(e + 1e-12)


def flat_tops(x):
    """Runs of CLIP_RUN or more samples at the peak (a clipped waveform's flat tops)."""
    a = np.abs(x)
    peak = a.max()
    if peak < CLIP_PEAK:
        return 0
    at = np.concatenate([[0], (a >= CLIP_FLAT * peak).astype(np.int8), [0]])
    edges = np.flatnonzero(np.diff(at))
    return int(np.sum(edges[1::2] - edges[0::2] >= CLIP_RUN))


HIGHPASS = butter(2, 60, "highpass", fs=SR, output="sos")


def clean_speech(x):
    """(clip, None) if it passes the cleaning rules, else (None, reason)."""
    if flat_tops(x) >= CLIP_TOPS:
        return None, "clipped"
    x = sosfilt(HIGHPASS, x)
    peak = np.max(np.abs(x))
    db = frame_db(x)
    if 20 * np.log10(peak + 1e-12) < PEAK_MIN_DB or \
            np.sum(db > db.max() - ACTIVE_RANGE_DB) * FRAME / SR < ACTIVE_MIN_S:
        return None, "near-silent"
    if np.percentile(db, 95) - np.percentile(db, 10) < FLOOR_RANGE_DB:
        return None, "effect-heavy"
    return trim(x, db), None


def trim(x, db):
    on = np.flatnonzero(db > db.max() - TRIM_RANGE_DB)
    m = int(TRIM_MARGIN_S * SR)
    lo, hi = max(on[0] * FRAME - m, 0), min((on[-1] + 1) * FRAME + m, x.size)
    y = x[lo:hi]
    return (y / (np.max(np.abs(y)) + 1e-12) * 0.7).astype(np.float32)


def clean_effect(x):
    x = sosfilt(butter(2, 30, "highpass", fs=SR, output="sos"), x)
    db = frame_db(x)
    if 20 * np.log10(np.max(np.abs(x)) + 1e-12) < PEAK_MIN_DB or np.sum(db > db.max() - 30) < 3:
        return None
    y = trim(x, db)
    return y


# --- what each package holds ------------------------------------------------------

def zip_members(path, pattern):
    with zipfile.ZipFile(path) as z:
        for name in sorted(z.namelist()):
            if re.search(pattern, name):
                yield name, z.read(name)


def files(root, pattern):
    for p in sorted(glob.glob(os.path.join(root, "**", "*"), recursive=True)):
        rel = os.path.relpath(p, root)
        if os.path.isfile(p) and re.search(pattern, rel):
            with open(p, "rb") as f:
                yield rel, f.read()


AUDIO = r"\.(ogg|oga|wav)$"


def speech_items(package, root):
    """(speaker, source, bytes) of the package's speech clips."""
    if package == "klettres-data":
        for rel, data in files(root, r"usr/share/klettres/[^/]+/(alpha|syllab)/.*\.ogg$"):
            yield "klettres/" + rel.split("/")[3], "klettres/" + rel.split("/", 3)[3], data
    elif package == "0ad-data":
        z = os.path.join(root, "usr/share/games/0ad/mods/public/public.zip")
        for name, data in zip_members(z, r"^audio/voice/[^/]+/civ/civ_(fe)?male_.*\.ogg$"):
            civ, base = name.split("/")[2], name.split("/")[-1]
            yield f"0ad/{civ}_{'female' if base.startswith('civ_female') else 'male'}", "0ad/" + name, data
    elif package == "warzone2100-data":
        z = os.path.join(root, "usr/share/games/warzone2100/base.wz")
        for name, data in zip_members(z, r"^audio/(memressp|tutorial|countdown|vtoltalk|taunts|coltive|"
                                         r"trnsppil|proxmessages|extra|multi)/.*\.ogg$"):
            parts = name.split("/")
            yield "warzone/" + "_".join(parts[1:-1]), "warzone/" + name, data
    elif package == "openarena-081-misc":
        z = os.path.join(root, "usr/share/games/openarena/baseoa/pak6-misc.pk3")
        for name, data in zip_members(z, r"^sound/(feedback|teamplay)/.*\.wav$"):
            yield "openarena/announcer", "openarena/" + name, data


def effect_items(package, root):
    """(source, bytes) of the package's non-speech sounds."""
    if package == "0ad-data":
        z = os.path.join(root, "usr/share/games/0ad/mods/public/public.zip")
        it = zip_members(z, r"^audio/(attack|resource|actor|ambient|interface|voice/global)/.*\.ogg$")
        prefix = "0ad/"
    elif package == "warzone2100-data":
        z = os.path.join(root, "usr/share/games/warzone2100/base.wz")
        it, prefix = zip_members(z, r"^audio/(sfx|radclick)/.*\.ogg$"), "warzone/"
    elif package == "openarena-081-misc":
        z = os.path.join(root, "usr/share/games/openarena/baseoa/pak5-TA.pk3")
        it, prefix = zip_members(z, r"^sound/(items|weapons)/.*\.(wav|ogg)$"), "openarena/"
    elif package == "openarena-data":
        z = os.path.join(root, "usr/share/games/openarena/baseoa/pak0.pk3")
        it, prefix = zip_members(z, r"^sound/(world|items|misc|weapons|movers|player/footsteps)/.*\.(wav|ogg)$"), \
            "openarena/"
    elif package == "wesnoth-1.16-data":
        it, prefix = files(os.path.join(root, "usr/share/games/wesnoth/1.16"), r"sounds/.*" + AUDIO), "wesnoth/"
    elif package == "sound-theme-freedesktop":
        it, prefix = files(os.path.join(root, "usr/share/sounds/freedesktop"), AUDIO), "freedesktop/"
    else:
        return
    for name, data in it:
        if not VOCAL_WORDS.search(name.lower()):
            yield prefix + name, data


def _decode_speech(item):
    speaker, source, data = item
    x = decode(data)
    if x is None:
        return speaker, source, None, "undecodable or unusual rate"
    y, why = clean_speech(x)
    return speaker, source, y, why


def _decode_effect(item):
    source, data = item
    x = decode(data)
    return source, (None if x is None else clean_effect(x))


def collect(packages, cache, processes=4):
    """Decoded, cleaned speech {speaker: [(source, clip)]}, effects [(source, clip)], drop counts."""
    import multiprocessing
    speech, effects, drops = {}, [], {}
    with multiprocessing.Pool(processes) as pool:
        for package in packages:
            root = fetch(package, cache)
            for speaker, source, y, why in pool.imap(_decode_speech, speech_items(package, root), 8):
                if y is None:
                    drops[why] = drops.get(why, 0) + 1
                else:
                    speech.setdefault(speaker, []).append((source, y))
            for source, y in pool.imap(_decode_effect, effect_items(package, root), 8):
                if y is not None:
                    effects.append((source, y))
    return speech, effects, drops


def split_of(speaker):
    return "test" if speaker in TEST_SPEAKERS else "val" if speaker in VAL_SPEAKERS else "train"


# --- pools on disk -------------------------------------------------------------------

def save_clips(path, clips, speakers):
    """clips [(source, samples)], speakers parallel list."""
    np.savez(path, samples=np.round(np.concatenate([y for _, y in clips]) * 32767).astype(np.int16),
             lengths=np.array([y.size for _, y in clips], dtype=np.int64),
             sources=np.array([s for s, _ in clips]), speakers=np.array(speakers))


def load_clips(path):
    """-> list of (speaker, source, float32 samples)."""
    d = np.load(path)
    off = np.concatenate([[0], np.cumsum(d["lengths"])])
    s = d["samples"].astype(np.float32) / 32767
    return [(str(d["speakers"][i]), str(d["sources"][i]), s[off[i]:off[i + 1]])
            for i in range(len(d["lengths"]))]


def by_speaker(clips):
    out = {}
    for spk, src, y in clips:
        out.setdefault(spk, []).append((src, y))
    return out


# --- the evaluation set ----------------------------------------------------------------

def eval_noise(kind, rng, seed, n, speaker, speech, effects):
    """(noise, sources) for one evaluation clip."""
    if kind == "babble":
        others = sorted(s for s in speech if s != speaker and s != SAME_PERSON.get(speaker))
        talkers = list(rng.choice(others, size=min(len(others), int(rng.integers(3, 6))), replace=False))
        return ns_mix.babble(rng, n, [speech[t] for t in talkers]), talkers
    if kind == "effects":
        y, used = ns_mix.effects(rng, n, effects)
        return y, used
    return ns_data.noise(kind, seed, n, None), [f"generated:{kind}:{seed}"]


def make_eval(out_dir, speech, effects, names):
    """names [(noise or 'clean', snr or None, k)] -> wav pairs and manifest.json."""
    import make_ns_data
    os.makedirs(out_dir, exist_ok=True)
    n = int(EVAL_SECONDS * SR)
    speakers = sorted(speech)
    manifest = []
    for i, (kind, snr, k) in enumerate(names):
        seed = EVAL_SEED + 1000 * i
        rng = np.random.default_rng(seed)
        speaker = speakers[(k + 3 * NOISES.index(kind) if kind in NOISES else k) % len(speakers)]
        clean, used = ns_mix.utterance(rng, speech[speaker], n)
        peak = rng.uniform(-20, -3)
        if kind == "clean":
            name = f"clean_inf_{k}"
            clean_q = quantise(clean, peak)
            noisy, nsrc = clean_q, []
        else:
            name = f"{kind}_{snr}dB_{k}"
            nz, nsrc = eval_noise(kind, rng, seed, n, speaker, speech, effects)
            noisy, clean_q = ns_data.mix(clean, nz, snr, peak)
        make_ns_data.write_wav(os.path.join(out_dir, name + "_clean.wav"), clean_q)
        make_ns_data.write_wav(os.path.join(out_dir, name + "_noisy.wav"), noisy)
        manifest.append({"name": name, "noise": kind if kind != "clean" else "none",
                         "snr_db": snr, "speaker": speaker,
                         "babble_speakers": nsrc if kind == "babble" else [],
                         "speech_sources": used, "noise_sources": nsrc if kind != "babble" else []})
    with open(os.path.join(out_dir, "manifest.json"), "w") as f:
        json.dump(manifest, f, indent=1)
    return manifest


def quantise(x, peak_db):
    """16-bit samples (/32768) peaking at peak_db dBFS."""
    scale = 10 ** (peak_db / 20) / max(float(np.max(np.abs(x))), 1e-9)
    return (np.clip(np.round(x * scale * 32768), -32767, 32767) / 32768).astype(np.float32)


def full_names():
    return [(kind, snr, k) for kind in NOISES for snr in EVAL_SNRS for k in range(EVAL_CLIPS)] + \
        [("clean", None, k) for k in range(CLEAN_CLIPS)]


def quick_names(clips):
    return [(NOISES[i % 6], EVAL_SNRS[(i // 6) % 3], i // 18) for i in range(clips)] + \
        [("clean", None, k) for k in range(2)]


def test_material(speech, effects):
    sp = {s: [(src, y) for src, y in v] for s, v in speech.items() if split_of(s) == "test"}
    fx = [(src, y) for src, y in effects if TEST_EFFECT.search(src)]
    return sp, fx


# --- main -----------------------------------------------------------------------------------

def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    ap.add_argument("--cache", default=os.path.join(REPO, "data"))
    ap.add_argument("--out", default=os.path.join(REPO, "data", "ns_real"))
    ap.add_argument("--eval-set", metavar="OUT_DIR")
    ap.add_argument("--quick-eval", metavar="OUT_DIR")
    ap.add_argument("--clips", type=int, default=6)
    ap.add_argument("--processes", type=int, default=4)
    a = ap.parse_args()

    if a.quick_eval:
        try:
            speech, effects, _ = collect(QUICK_PACKAGES, a.cache, a.processes)
        except (RuntimeError, OSError, subprocess.CalledProcessError) as e:
            print(f"skipped: {e}".splitlines()[0])
            sys.exit(SKIP_STATUS)
        sp, fx = test_material(speech, effects)
        m = make_eval(a.quick_eval, sp, fx, quick_names(a.clips))
        print(f"quick evaluation set: {len(m)} clips of {len(sp)} held-out speakers in {a.quick_eval}")
        return

    speech, effects, drops = collect(SPEECH_PACKAGES + NOISE_PACKAGES, a.cache, a.processes)
    if a.eval_set:
        sp, fx = test_material(speech, effects)
        m = make_eval(a.eval_set, sp, fx, full_names())
        print(f"evaluation set: {len(m)} clips of {len(sp)} held-out speakers in {a.eval_set}")
        return

    os.makedirs(a.out, exist_ok=True)
    report = {"dropped": drops, "splits": {}}
    for split in ("train", "val", "test"):
        spk = sorted(s for s in speech if split_of(s) == split)
        clips = [(src, y) for s in spk for src, y in speech[s]]
        save_clips(os.path.join(a.out, f"speech_{split}.npz"), clips,
                   [s for s in spk for _ in speech[s]])
        secs = sum(y.size for _, y in clips) / SR
        report["splits"][split] = {"speakers": len(spk), "clips": len(clips), "minutes": round(secs / 60, 1),
                                   "per_speaker_min": {s: round(sum(y.size for _, y in speech[s]) / SR / 60, 2)
                                                       for s in spk}}
        print(f"speech {split}: {len(spk)} speakers, {len(clips)} clips, {secs / 60:.1f} min", flush=True)
    for split in ("train", "test"):
        fx = [(src, y) for src, y in effects if bool(TEST_EFFECT.search(src)) == (split == "test")]
        save_clips(os.path.join(a.out, f"noise_{split}.npz"), fx, ["effect"] * len(fx))
        secs = sum(y.size for _, y in fx) / SR
        report[f"effects_{split}"] = {"clips": len(fx), "minutes": round(secs / 60, 1)}
        print(f"effects {split}: {len(fx)} clips, {secs / 60:.1f} min", flush=True)
    print(f"speech clips dropped: {drops}", flush=True)
    with open(os.path.join(a.out, "report.json"), "w") as f:
        json.dump(report, f, indent=1)
    sp, fx = test_material(speech, effects)
    m = make_eval(os.path.join(a.out, "eval"), sp, fx, full_names())
    print(f"evaluation set: {len(m)} clips in {os.path.join(a.out, 'eval')}")


if __name__ == "__main__":
    main()
