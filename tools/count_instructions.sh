#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# Instructions per call of the libraries' per-block and per-frame work: on
# armhf counted under qemu-arm -cpu cortex-a7 by the project's plugin
# (bench/icount/qemu_icount.c), on x86_64 by valgrind's callgrind; both count
# only between the harness's marker calls (bench/icount/icount_harness.cpp),
# after warm-up calls. Builds what it needs (native and armhf presets) and
# prints a Markdown table with the date and commit.
#
# Usage: tools/count_instructions.sh        (NN_JOBS=4 parallel build jobs)
#   Where both builds have OpenCV's dnn module (the armhf one through
#   tools/armhf_sysroot.sh) it also counts one forward (OpenCV dnn, one
#   thread) of each model of realistic size that the native build writes for
#   the ONNX benchmark: a 2-layer gated recurrent suppressor of 192 units and
#   a small convolutional detector (tests/onnx/make_models.py --realistic).
#   NN_ICOUNT_NS_MODEL=MODEL.onnx / NN_ICOUNT_DET_MODEL=MODEL.onnx count
#   another suppressor / detector model that follows the host's model contract
#   instead; set to the empty string, they leave that row out.
# Needs qemu-user and valgrind (Debian packages).
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=${NN_JOBS:-4}
# Cortex-A7: in-order, partly dual-issue. Real code runs between about one
# instruction per cycle (simple integer loops) and one per two cycles (float
# and memory-bound work), so the estimate is given as that range.
clock_hz=1000000000
ipc_high=1.0
ipc_low=0.5

for tool in qemu-arm valgrind; do
  command -v "$tool" >/dev/null || { echo "count_instructions: $tool missing (apt-get install ${tool/qemu-arm/qemu-user})" >&2; exit 1; }
done

build() {  # preset, targets...
  local preset=$1; shift
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j"$jobs" --target "$@" >/dev/null
}
build native icount_harness qemu_icount
build armhf icount_harness
# The realistic models, where the native build has the ONNX benchmark.
realistic=build/native/bench/models
cmake --build --preset native -j"$jobs" --target onnx_bench_models >/dev/null 2>&1 || true
default_ns=$realistic/ns_gru2x192.onnx default_det=$realistic/det_small_conv.onnx
[ -f "$default_ns" ] || default_ns=
[ -f "$default_det" ] || default_det=

native=build/native/bench/icount/icount_harness
armhf=build/armhf/bench/icount/icount_harness
plugin=$PWD/build/native/bench/icount/libqemu_icount.so
IFS=';' read -r -a emulator <"build/armhf/bench/icount/emulator.txt"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# case: warm-up calls, measured calls, description
declare -A warmup=([ns_fixed16]=2 [ns_float32]=2 [frame_typical]=1 [frame_worst]=1 [nms_worst]=1
                   [onnx_probe]=1 [onnx_suppressor]=1 [onnx_detector]=1)
declare -A measured=([ns_fixed16]=4 [ns_float32]=4 [frame_typical]=5 [frame_worst]=2 [nms_worst]=2
                     [onnx_probe]=5 [onnx_suppressor]=2 [onnx_detector]=1)
declare -A model=([onnx_suppressor]=${NN_ICOUNT_NS_MODEL-$default_ns} [onnx_detector]=${NN_ICOUNT_DET_MODEL-$default_det})
# What the default models are, for their rows.
declare -A model_what=()
[ -z "$default_ns" ] || model_what[$default_ns]="2-layer gated recurrent net of 192 units over 8 frames"
[ -z "$default_det" ] || model_what[$default_det]="small conv net, ten 3x3 convolutions and six 1x1 heads"
model_row() {  # case: the model's file name, and what it is when it is a default one
  local m=${model[$1]}
  [ -n "$m" ] || return 0
  printf '%s' "$(basename "$m")"
  [ -z "${model_what[$m]:-}" ] || printf ': %s' "${model_what[$m]}"
}
declare -A what=(
  [ns_fixed16]="suppressor block, 16-bit path (1024 samples, free host)"
  [ns_float32]="suppressor block, float path (1024 samples, free host)"
  [frame_typical]="detector frame, typical (36 objects, 324 candidates)"
  [frame_worst]="detector frame, worst (3087 passing cells, capped at 2000)"
  [nms_worst]="suppression alone, worst frame (2000 sorted candidates)"
  [onnx_probe]="ONNX forward, OpenCV dnn, probe model of the tests (1 thread)"
  [onnx_suppressor]="ONNX forward, OpenCV dnn, suppressor model $(model_row onnx_suppressor) (1 thread)"
  [onnx_detector]="ONNX forward, OpenCV dnn, detector model $(model_row onnx_detector) (1 thread)"
)

# Instructions per region from the plugin's file / callgrind's summary.
qemu_count() {  # case
  local out=$work/$1.qemu
  "${emulator[@]}" -plugin "$plugin,out=$out" "$armhf" "$1" "${warmup[$1]}" "${measured[$1]}" \
    ${model[$1]:+"${model[$1]}"} >"$work/$1.qemu.check"
  awk '$1 == "regions" { n = $2 } $1 == "region_insns" { s = $2 } END { printf "%.0f", s / n }' "$out"
}
callgrind_count() {  # case
  local out=$work/$1.callgrind
  valgrind -q --tool=callgrind --callgrind-out-file="$out" --collect-atstart=no \
    --toggle-collect=nn_icount_region "$native" "$1" "${warmup[$1]}" "${measured[$1]}" \
    ${model[$1]:+"${model[$1]}"} >"$work/$1.native.check"
  awk -v n="${measured[$1]}" '$1 == "summary:" { printf "%.0f", $2 / n }' "$out"
}
millions() { awk -v v="$1" 'BEGIN { printf "%.2f M", v / 1e6 }'; }
estimate() {
  awk -v v="$1" -v hz="$clock_hz" -v hi="$ipc_high" -v lo="$ipc_low" \
    'BEGIN { printf "%.2f – %.2f ms", v / (hi * hz) * 1e3, v / (lo * hz) * 1e3 }'
}

commit=$(git rev-parse --short HEAD)
git diff --quiet HEAD -- . 2>/dev/null || commit="$commit (with uncommitted changes)"
echo "Instruction counts per call, $(date -u +%Y-%m-%d), commit $commit"
echo
echo "| work (per call) | armhf instructions (qemu-arm -cpu cortex-a7) | x86_64 instructions (callgrind) | estimate: 1 GHz Cortex-A7 at IPC $ipc_high – $ipc_low |"
echo "|---|---:|---:|---:|"
mapfile -t armhf_cases < <("${emulator[@]}" "$armhf" --cases)
mapfile -t native_cases < <("$native" --cases)
# Model cases only where the build has OpenCV and a model was named.
for c in onnx_suppressor onnx_detector; do
  [ -n "${model[$c]}" ] || continue
  printf '%s\n' "${armhf_cases[@]}" | grep -qx onnx_probe || {
    echo "count_instructions: $c needs OpenCV in the armhf build (tools/armhf_sysroot.sh)" >&2; continue; }
  armhf_cases+=("$c") native_cases+=("$c")
done
for c in "${armhf_cases[@]}"; do
  a=$(qemu_count "$c")
  if printf '%s\n' "${native_cases[@]}" | grep -qx "$c"; then
    x=$(millions "$(callgrind_count "$c")")
    cmp -s "$work/$c.qemu.check" "$work/$c.native.check" ||
      echo "count_instructions: $c gives different results on the two builds" >&2
  else
    x="—"
  fi
  echo "| ${what[$c]:-$c} | $(millions "$a") | $x | $(estimate "$a") |"
done
