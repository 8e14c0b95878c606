#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# Demo of both libraries on this machine, through the reference host:
#   1. installs missing Debian packages (tools/install_deps.sh), builds the
#      tools with the native preset;
#   2. denoises a real recorded voice of a speaker held out from the example
#      network's training (klettres-data, fetched once with apt-get download
#      into data/; skipped when it cannot be fetched) in white noise with the
#      spectral host and, where the ONNX back end is built, with the example
#      network (models/ns_example.onnx): spectrograms, SI-SDR and STOI of this
#      clip and the means over a small set of such clips (six noises at 0 and
#      5 dB, and clean speech as input);
#   3. the same on an espeak-ng sentence (or a synthetic voiced signal when
#      espeak-ng is missing) in white noise;
#   4. encodes a few boxes into detector tensors, runs the detector on them
#      and draws the result;
#   5. runs the example detector network (models/det_example.onnx) on a
#      generated scene through the ONNX host, draws its boxes beside the
#      ground truth and measures mAP on 20 held-out scenes.
# Everything lands in demo-out/.
set -euo pipefail
cd "$(dirname "$0")"

out=demo-out
build=${NN_DEMO_BUILD_DIR:-build/native}  # the native preset's folder unless told otherwise
tools=$build/tools
snr_in=5

tools/install_deps.sh
cmake --preset native -B "$build" >/dev/null
cmake --build "$build" -j"$(nproc)" --target ns_denoise ppvpd_detect ppvpd_encode ns_testsignal ns_snr >/dev/null

rm -rf "$out"
mkdir -p "$out"

# "SISDR STOI" (eval_ns.py --scores) as the demo prints it.
score() {
  local sisdr stoi
  read -r sisdr stoi <<<"$1"
  printf 'SI-SDR %s dB, STOI %s' "$sisdr" "$stoi"
}

# --- noise suppression: a real recorded voice ------------------------------
# A held-out speaker of the network's real-speech data (klettres-data and
# sound-theme-freedesktop, fetched once with apt-get download into data/),
# mixed with noise: the data script's small evaluation set. The example is one
# of its clips; the figures beside it are means over the whole small set.
ns_model=models/ns_example.onnx
have_net=false
if "$tools/ns_denoise" --help | grep -q "onnx:" && [ -f "$ns_model" ]; then have_net=true; fi
real=$out/real_set
real_clip=white_5dB_0
if real_log=$(/usr/bin/python3 tools/train/ns_real_data.py --quick-eval "$real" --cache data \
                --clips 12 2>&1) && [ -f "$real/${real_clip}_noisy.wav" ]; then
  cp "$real/${real_clip}_clean.wav" "$out/real_clean.wav"
  cp "$real/${real_clip}_noisy.wav" "$out/real_noisy.wav"
  speaker=$(/usr/bin/python3 -c 'import json, sys
print(next(c["speaker"] for c in json.load(open(sys.argv[1])) if c["name"] == sys.argv[2]))' \
    "$real/manifest.json" "$real_clip" 2>/dev/null || echo "a held-out speaker")
  "$tools/ns_denoise" "$out/real_noisy.wav" "$out/real_spectral.wav" --host spectral \
    --spectrogram "$out/real_spectrogram_spectral.png" >/dev/null
  files=("$out/real_noisy.wav" "$out/real_spectral.wav")
  labels=(noisy spectral)
  methods=spectral,transp
  if $have_net; then
    "$tools/ns_denoise" "$out/real_noisy.wav" "$out/real_net.wav" --host "onnx:$ns_model" \
      --spectrogram "$out/real_spectrogram_net.png" >/dev/null
    files+=("$out/real_net.wav")
    labels+=(network)
    methods=net16,spectral,transp
  fi
  mapfile -t scores < <(/usr/bin/python3 tools/eval/eval_ns.py --scores "$out/real_clean.wav" "${files[@]}")
  real_report="  held-out speaker $speaker in white noise at 5 dB SNR:"
  for i in "${!scores[@]}"; do
    real_report+=$'\n'"    $(printf '%-9s' "${labels[$i]}") $(score "${scores[$i]}")"
  done
  real_report+="
  $out/real_clean.wav, ${files[*]}
  $out/real_spectrogram_*.png (input above output)
  all $(($(ls "$real"/*_noisy.wav | wc -l))) clips of the small real held-out set (net16: the network, 16-bit path;
  transp: the input given back as far as the library's masks allow, its ceiling on clean speech):
$(/usr/bin/python3 tools/eval/eval_ns.py --dir "$real" --methods "$methods" --tools "$tools" \
    --model "$ns_model" --brief --jobs 2 | sed 's/^/    /')"
  $have_net || real_report+="
  example network: not run (ns_denoise built without the onnx: back end)"
else
  reason=${real_log##*$'\n'}
  real_report="  skipped: ${reason#skipped: }"
fi

# --- noise suppression: an espeak-ng sentence --------------------------------
speech_args=()
source="synthetic voiced signal (espeak-ng not installed)"
if command -v espeak-ng >/dev/null 2>&1 &&
   espeak-ng -w "$out/speech_espeak.wav" \
     "The quick brown fox jumps over the lazy dog, while the fan keeps humming in the background." \
     >/dev/null 2>&1; then
  speech_args=(--speech "$out/speech_espeak.wav")
  source="espeak-ng sentence"
fi
"$tools/ns_testsignal" "$out/clean.wav" "$out/noisy.wav" --snr "$snr_in" "${speech_args[@]}" >/dev/null
ns_summary=$("$tools/ns_denoise" "$out/noisy.wav" "$out/denoised.wav" --host spectral \
  --spectrogram "$out/spectrogram.png")
read -r snr_noisy _ < <("$tools/ns_snr" "$out/clean.wav" "$out/noisy.wav")
read -r snr_denoised _ < <("$tools/ns_snr" "$out/clean.wav" "$out/denoised.wav")
gain=$(awk -v a="$snr_noisy" -v b="$snr_denoised" 'BEGIN { printf "%+.2f", b - a }')

# The example network on the same input, where ns_denoise has the onnx: back end.
net_report="  example network: not run (ns_denoise built without the onnx: back end)"
if $have_net; then
  net_summary=$("$tools/ns_denoise" "$out/noisy.wav" "$out/denoised_net.wav" --host "onnx:$ns_model" \
    --spectrogram "$out/spectrogram_net.png")
  mapfile -t scores < <(/usr/bin/python3 tools/eval/eval_ns.py \
    --scores "$out/clean.wav" "$out/noisy.wav" "$out/denoised.wav" "$out/denoised_net.wav")
  net_report="  example network ($ns_model): $net_summary
  noisy $(score "${scores[0]}") -> spectral $(score "${scores[1]}"), network $(score "${scores[2]}")
  $out/denoised_net.wav  $out/spectrogram_net.png"
fi

# --- detector ----------------------------------------------------------------
cat >"$out/boxes.json" <<'JSON'
{"width": 1280, "height": 720, "boxes": [
  {"class_id": 1, "left": 80,  "top": 160, "right": 300,  "bottom": 620, "confidence": 93},
  {"class_id": 2, "left": 420, "top": 300, "right": 820,  "bottom": 560, "confidence": 81},
  {"class_id": 3, "left": 900, "top": 80,  "right": 1010, "bottom": 190, "confidence": 64},
  {"class_id": 6, "left": 1040, "top": 420, "right": 1240, "bottom": 700, "confidence": 47}
]}
JSON
"$tools/ppvpd_encode" "$out/boxes.json" --out "$out/tensors" >/dev/null
detections=$("$tools/ppvpd_detect" --tensors "$out/tensors" --size 1280x720 \
  --json "$out/detections.json" --draw "$out/detections.png")

# --- example detector network on generated scenes ---------------------------
det_model=models/det_example.onnx
det_summary="  skipped: needs $det_model, the ONNX host (OpenCV dnn) and /usr/bin/python3 with numpy and OpenCV"
det_help=$("$tools/ppvpd_detect" --help 2>&1 || true)
if [ -f "$det_model" ] && [[ $det_help == *--host* ]] && /usr/bin/python3 -c 'import numpy, cv2' 2>/dev/null; then
  /usr/bin/python3 tools/eval/det_demo.py scene 424242 "$out/scene.png" "$out/scene_truth.json"
  "$tools/ppvpd_detect" --host "onnx:$det_model" --image "$out/scene.png" \
    --json "$out/scene_detections.json" --draw "$out/scene_drawn" >/dev/null
  scene_match=$(/usr/bin/python3 tools/eval/det_demo.py compare "$out/scene_truth.json" \
    "$out/scene_detections.json" "$out/scene_drawn/scene.png" "$out/scene_detections.png")
  scene_map=$(/usr/bin/python3 tools/eval/eval_det.py --scenes 20 --first-seed 900000 --tool "$tools/ppvpd_detect" |
    awk '$1 == "mean" { print "mAP@0.5 " $4 ", mAP@[.5:.95] " $5 " on 20 held-out scenes (" $2 " objects)" }')
  det_summary="  $scene_match
  $scene_map
  $out/scene.png -> $out/scene_detections.json, $out/scene_detections.png (detector | ground truth)"
fi

cat <<SUMMARY

=== demo summary ===
Noise suppression of a real recorded voice (held out from the network's training):
$real_report
Noise suppression, second example ($source, white noise at $snr_in dB SNR, spectral host):
  $ns_summary
  SNR: noisy $snr_noisy dB -> denoised $snr_denoised dB (gain $gain dB)
  $out/clean.wav  $out/noisy.wav  $out/denoised.wav
  $out/spectrogram.png  (input above output)
$net_report
Detector (4 encoded boxes in a 1280 x 720 image):
$(sed 's/^/  /' <<<"$detections")
  $out/boxes.json -> $out/tensors/ -> $out/detections.json, $out/detections.png
Example detector network ($det_model through the ONNX host):
$det_summary
SUMMARY
