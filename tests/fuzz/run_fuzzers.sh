#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# Builds the fuzz targets with clang and libFuzzer and runs every target for
# the same time, all at once, each on its own corpus seeded with edge inputs
# (special floats: +-0, subnormals, +-inf, NaN, +-3.4e38; all-zero and all-one
# bytes). Prints executions and coverage per target.
#
#   tests/fuzz/run_fuzzers.sh [SECONDS]      (default 600 = 10 minutes each)
#
# Corpora and logs stay under build/fuzz/ for the next run; findings are
# written there as crash-* files.
set -euo pipefail
cd "$(dirname "$0")/../.."

seconds=${1:-600}
build=build/fuzz
targets=(fuzz_ns_block fuzz_ns_calls fuzz_ppvpd_frame fuzz_ppvpd_postproc fuzz_ppvpd_calls)

flags="-fsanitize=address,undefined,float-cast-overflow,fuzzer-no-link -fno-sanitize-recover=all -fno-omit-frame-pointer"
CC=clang CXX=clang++ cmake -S . -B "$build" -DNN_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DNN_BUILD_BENCH=OFF -DNN_BUILD_TOOLS=OFF -DNN_BUILD_TESTS=ON \
  "-DCMAKE_C_FLAGS=$flags" "-DCMAKE_CXX_FLAGS=$flags" \
  "-DCMAKE_EXE_LINKER_FLAGS=-fsanitize=address,undefined" \
  "-DCMAKE_SHARED_LINKER_FLAGS=-Wl,-z,undefs" >/dev/null
cmake --build "$build" -j"$(nproc)" --target "${targets[@]}" >/dev/null

# Seeds: each special float repeated over 3, 40 and 1000 words, and plain runs.
seed_corpus() {
  local dir=$1
  mkdir -p "$dir"
  /usr/bin/python3 - "$dir" <<'EOF'
import struct, sys, os
out = sys.argv[1]
words = [0x00000000, 0x80000000, 0x00000001, 0x80000001, 0x007fffff, 0x7f800000, 0xff800000,
         0x7fc00000, 0xffc00000, 0x7f7fffff, 0xff7fffff, 0x3f800000, 0xbf58e883]
for w in words:
    for n in (3, 40, 1000):
        with open(os.path.join(out, f"seed-{w:08x}-{n}"), "wb") as f:
            f.write(struct.pack("<I", w) * n)
for b in (0x00, 0xff, 0x7f):
    for n in (1, 64, 4096):
        with open(os.path.join(out, f"seed-bytes-{b:02x}-{n}"), "wb") as f:
            f.write(bytes([b]) * n)
EOF
}

pids=()
for t in "${targets[@]}"; do
  corpus=$build/corpus/$t
  [ -d "$corpus" ] || seed_corpus "$corpus"
  extra=()
  # The frame target needs its long inputs from the start: without this,
  # libFuzzer grows input lengths slowly and the dense frames come late.
  [ "$t" = fuzz_ppvpd_frame ] && extra=(-len_control=0)
  "$build/tests/fuzz/$t" -max_total_time="$seconds" -max_len=20000 -close_fd_mask=1 \
    -print_final_stats=1 -artifact_prefix="$build/" "${extra[@]}" "$corpus" \
    >"$build/$t.log" 2>&1 &
  pids+=($!)
done

status=0
for i in "${!targets[@]}"; do
  wait "${pids[$i]}" || status=1
done

printf '%-22s %14s %8s %8s  %s\n' target executions cov ft result
for t in "${targets[@]}"; do
  log=$build/$t.log
  execs=$(grep -oE 'stat::number_of_executed_units: *[0-9]+' "$log" | grep -oE '[0-9]+$' || echo '?')
  cov=$(grep -oE 'cov: [0-9]+' "$log" | tail -n 1 | grep -oE '[0-9]+' || echo '?')
  ft=$(grep -oE 'ft: [0-9]+' "$log" | tail -n 1 | grep -oE '[0-9]+' || echo '?')
  result="no finding"
  grep -qE 'ERROR: |check failed|deadly signal' "$log" && result="FINDING (see $log)"
  printf '%-22s %14s %8s %8s  %s\n' "$t" "$execs" "$cov" "$ft" "$result"
done
exit $status
