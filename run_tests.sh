#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# Builds and runs the whole suite three ways: native x86_64, native under
# AddressSanitizer + UndefinedBehaviorSanitizer (each followed by the Python
# package's pytest suite against its build), and armhf cross-built with the
# tests under qemu-arm; then a short benchmark run so the benchmarks never rot.
# Exits non-zero when any build or test fails.
set -euo pipefail
cd "$(dirname "$0")"

tools/install_deps.sh
# Debian's armhf OpenCV unpacked into the project's sysroot (no package is
# installed), and beside it the same OpenCV built from Debian's source with
# NEON as baseline, which the armhf host links (both kept between runs): the
# armhf build then also runs its OpenCV tests under qemu.
# NN_ARMHF_OPENCV=OFF skips both (the armhf build leaves the OpenCV parts out).
if [ "${NN_ARMHF_OPENCV:-ON}" != OFF ]; then
  tools/armhf_sysroot.sh
  tools/armhf_opencv_neon.sh
fi

jobs=$(nproc)
export CMAKE_BUILD_PARALLEL_LEVEL=$jobs
export CTEST_PARALLEL_LEVEL=$jobs

summary=()

# The Python package's pytest suite against the libraries and tools of one
# build folder; $2, if given, is preloaded into the interpreter.
run_pytest() {
  local build="$PWD/build/$1" log
  log=$(mktemp)
  echo "=== python ($1): pytest ==="
  if ! env ${2:+LD_PRELOAD="$2" ASAN_OPTIONS=detect_leaks=0} \
      TAVIMOR_NN_LIB_DIR="$build" TAVIMOR_NN_BUILD_DIR="$build" \
      /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/python 2>&1 | tee "$log"; then
    echo "=== python ($1) FAILED ===" >&2
    exit 1
  fi
  summary+=("python ($1): $(tail -n 1 "$log")")
  rm -f "$log"
}

for preset in native asan armhf; do
  echo "=== $preset: configure, build, test ==="
  log=$(mktemp)
  if ! cmake --workflow --preset "$preset" 2>&1 | tee "$log"; then
    echo "=== $preset FAILED ===" >&2
    exit 1
  fi
  summary+=("$preset: $(grep -E 'tests passed' "$log" | tail -n 1)")
  rm -f "$log"
  case "$preset" in
    native) run_pytest native ;;
    # The interpreter is not instrumented: the sanitizer runtimes come first.
    asan) run_pytest asan "$(gcc -print-file-name=libasan.so):$(gcc -print-file-name=libubsan.so)" ;;
  esac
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
