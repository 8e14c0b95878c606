#!/usr/bin/env bash
# Builds and runs the whole suite three ways: native x86_64, native under
# AddressSanitizer + UndefinedBehaviorSanitizer, and armhf cross-built with the
# tests under qemu-arm; then a short benchmark run so the benchmarks never rot.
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
done

echo "=== benchmarks (short run) ==="
for b in build/native/bench/bench_*; do
  [ -x "$b" ] || continue
  "$b" --benchmark_min_time=0.01 >/dev/null
  echo "ran $b"
done

echo "=== Debian packages: build and check ==="
for preset in deb-amd64 deb-armhf; do
  cmake --workflow --preset "$preset" >/dev/null
done
packaging/check_debs.sh build/deb-amd64/packages build/deb-armhf/packages
summary+=("packages: $(ls build/deb-amd64/packages/*.deb build/deb-armhf/packages/*.deb | wc -l) .deb files, checks passed")

echo "=== summary ==="
printf '%s\n' "${summary[@]}"
