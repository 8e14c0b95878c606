#!/usr/bin/env bash
# Builds and runs the whole suite three ways: native x86_64 (followed by the
# Python package's pytest suite against it), native under AddressSanitizer +
# UndefinedBehaviorSanitizer, and armhf cross-built with the tests under
# qemu-arm; then a short benchmark run so the benchmarks never rot.
# Exits non-zero when any build or test fails.
set -euo pipefail
cd "$(dirname "$0")"

tools/install_deps.sh

jobs=$(nproc)
export CMAKE_BUILD_PARALLEL_LEVEL=$jobs
export CTEST_PARALLEL_LEVEL=$jobs

summary=()
for preset in native asan armhf; do
  echo "=== $preset: configure, build, test ==="
  log=$(mktemp)
  if ! cmake --workflow --preset "$preset" 2>&1 | tee "$log"; then
    echo "=== $preset FAILED ===" >&2
    exit 1
  fi
  summary+=("$preset: $(grep -E 'tests passed' "$log" | tail -n 1)")
  rm -f "$log"
  if [ "$preset" = native ]; then
    echo "=== python: pytest against build/native ==="
    if ! TAVIMOR_NN_LIB_DIR="$PWD/build/native" TAVIMOR_NN_BUILD_DIR="$PWD/build/native" \
        /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/python 2>&1 | tee "$log"; then
      echo "=== python FAILED ===" >&2
      exit 1
    fi
    summary+=("python: $(tail -n 1 "$log")")
    rm -f "$log"
  fi
done

echo "=== benchmarks (short run) ==="
for b in build/native/bench/bench_*; do
  [ -x "$b" ] || continue
  "$b" --benchmark_min_time=0.01 >/dev/null
  echo "ran $b"
done

echo "=== summary ==="
printf '%s\n' "${summary[@]}"
