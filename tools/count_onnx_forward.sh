#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# Armhf instructions of one forward of each ONNX model named, through OpenCV's
# dnn module on one thread, counted under qemu-arm -cpu cortex-a7 by the
# project's plugin like tools/count_instructions.sh: once with Debian's armhf
# OpenCV, once with the project's NEON build (tools/armhf_opencv_neon.sh).
# The inputs are read from the model (fixed shapes) and filled with the
# harness's fixed pattern; the two builds' outputs must agree within the
# tolerance of the ONNX reference tests (tests/onnx: 1e-4 absolute).
#
# A suppressor model (inputs "input", "h0", "c0") runs once per 1024-sample
# block: its row adds the library's own block (16-bit path, the dearer one)
# and holds the sum against the per-block budget, 16 M instructions (a
# quarter of a 1 GHz core per 64 ms block). A detector model (input "image")
# runs once per frame: its row adds the library's typical frame and holds the
# sum against 100 M per frame (10 frames/s in a quarter of a core).
#
# Usage: tools/count_onnx_forward.sh MODEL.onnx...   (NN_JOBS=4 build jobs)
# Prints a Markdown table with the date and commit; exits non-zero when the
# two builds' outputs differ by more than the tolerance.
# Needs qemu-user, the armhf sysroot (tools/armhf_sysroot.sh) and the NEON
# build (tools/armhf_opencv_neon.sh).
set -euo pipefail
[ $# -ge 1 ] || { sed -n 's/^# Usage: //p' "$0" >&2; exit 2; }
models=()
for m in "$@"; do
  [ -f "$m" ] || { echo "count_onnx_forward: no model $m" >&2; exit 2; }
  models+=("$(cd "$(dirname "$m")" && pwd)/$(basename "$m")")
done
cd "$(dirname "$0")/.."

jobs=${NN_JOBS:-4}
tolerance=1e-4
ns_budget=16000000
det_budget=100000000
python=/usr/bin/python3

[ -f build/sysroot-armhf/opt/opencv-neon/.complete ] || {
  echo "count_onnx_forward: no NEON build of OpenCV (tools/armhf_sysroot.sh; tools/armhf_opencv_neon.sh)" >&2
  exit 1; }
build() {  # preset, targets...
  local preset=$1; shift
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j"$jobs" --target "$@" >/dev/null
}
build native qemu_icount
build armhf icount_harness
build armhf-opencv-debian icount_harness
grep -q '^OpenCVDnn_NEON_BUILD:INTERNAL=TRUE' build/armhf/CMakeCache.txt || {
  echo "count_onnx_forward: build/armhf does not link the NEON build of OpenCV" >&2; exit 1; }

plugin=$PWD/build/native/bench/icount/libqemu_icount.so
IFS=';' read -r -a emulator <"build/armhf/bench/icount/emulator.txt"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Instructions per measured call: harness (build folder), case, warm-up,
# measured, model or "" ; the outputs go to $work/outputs.
count() {
  local harness=build/$1/bench/icount/icount_harness out=$work/plugin.txt
  NN_ICOUNT_OUTPUTS=$work/outputs "${emulator[@]}" -plugin "$plugin,out=$out" "$harness" "$2" "$3" "$4" \
    ${5:+"$5"} >/dev/null
  awk '$1 == "regions" { n = $2 } $1 == "region_insns" { s = $2 } END { printf "%.0f", s / n }' "$out"
}
millions() { awk -v v="$1" 'BEGIN { printf "%.2f M", v / 1e6 }'; }

library_block=$(count armhf ns_fixed16 2 4 "")
library_frame=$(count armhf frame_typical 1 5 "")

commit=$(git rev-parse --short HEAD)
git diff --quiet HEAD -- . 2>/dev/null || commit="$commit (with uncommitted changes)"
echo "One forward per model on one thread, armhf instructions (qemu-arm -cpu cortex-a7), $(date -u +%Y-%m-%d), commit $commit"
echo
echo "| model | Debian 12 OpenCV | NEON build | largest output difference | library's own work | library + network (NEON) | budget |"
echo "|---|---:|---:|---:|---:|---:|---:|"
status=0
for m in "${models[@]}"; do
  debian=$(count armhf-opencv-debian onnx_model 1 1 "$m")
  mv "$work/outputs" "$work/outputs.debian"
  neon=$(count armhf onnx_model 1 1 "$m")
  difference=$("$python" -c 'import numpy as np, sys
a, b = (np.fromfile(f, dtype=np.float32) for f in sys.argv[1:3])
print("%.2g" % (np.abs(a.astype(np.float64) - b).max() if a.size == b.size and a.size else float("inf")))' \
    "$work/outputs.debian" "$work/outputs")
  awk -v d="$difference" -v t="$tolerance" 'BEGIN { exit !(d <= t) }' || {
    echo "count_onnx_forward: $(basename "$m"): the builds' outputs differ by $difference (> $tolerance)" >&2
    status=1; }
  kind=$("$python" -c 'import sys
import onnx
g = onnx.load(sys.argv[1]).graph
init = {i.name for i in g.initializer}
names = {i.name for i in g.input if i.name not in init}
print("suppressor" if {"input", "h0", "c0"} <= names else "detector" if "image" in names else "other")' "$m")
  case "$kind" in
    suppressor) own=$library_block budget=$ns_budget what="block" ;;
    detector) own=$library_frame budget=$det_budget what="frame" ;;
    *) own="" budget="" what="" ;;
  esac
  if [ -n "$own" ]; then
    total=$((own + neon))
    verdict=$([ "$total" -le "$budget" ] && echo "fits" || echo "over")
    echo "| $(basename "$m") | $(millions "$debian") | $(millions "$neon") | $difference |" \
      "$(millions "$own") per $what | **$(millions "$total")** | $(millions "$budget") per $what: $verdict |"
  else
    echo "| $(basename "$m") | $(millions "$debian") | $(millions "$neon") | $difference | — | — | — |"
  fi
done
exit $status
