#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# Installs the Debian packages the build, tests, benchmarks and tools need,
# where they are missing. Needs root (or sudo) only when something is missing.
set -euo pipefail

packages=(
  cmake make g++ binutils pkg-config
  googletest libgtest-dev libbenchmark-dev libfftw3-dev
  g++-arm-linux-gnueabihf binutils-arm-linux-gnueabihf qemu-user
  libsndfile1-dev libsamplerate0-dev libstb-dev libcli11-dev nlohmann-json3-dev
  python3-numpy python3-pytest python3-pip python3-opencv python3-onnx
  # the Python package installed offline into a virtual environment (its README)
  python3-venv python3-wheel python3-setuptools
  libopencv-dnn-dev libopencv-imgproc-dev valgrind
  protobuf-compiler ninja-build  # the NEON armhf OpenCV: dnn's message code, its build
  dpkg-dev file lintian help2man man-db
  # example suppressor network: speech for its data, tests and demo, the
  # evaluation peers, and the python side of its checks (no torch needed)
  espeak-ng wamerican libwebrtc-audio-processing-dev libspeexdsp-dev python3-scipy
  # real recorded speech for the suppressor's data, demo and quality floor
  # (ogg vorbis and wav inside Debian game and education packages)
  python3-soundfile
)
# The armhf OpenCV is not installed here: tools/armhf_sysroot.sh unpacks it
# into the project's sysroot.

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}"
as_root=()
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null; then as_root=(sudo); else
    echo "missing packages and not root: ${missing[*]}" >&2
    exit 1
  fi
fi
export DEBIAN_FRONTEND=noninteractive
"${as_root[@]}" apt-get update -q
"${as_root[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}" </dev/null
