#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# Builds the project's armhf sysroot: Debian's armhf OpenCV (dnn and imgproc
# only) and the command-line tools' libraries, with their runtime dependency
# closure, unpacked into build/sysroot-armhf for the armhf cross build and for
# running its tests under qemu-arm.
#
# The machine's package state is left alone: apt runs on a private state
# folder (build/armhf-apt) with armhf as its only architecture and an empty
# list of installed packages, so nothing is installed, no architecture is
# added and the machine's own package lists are not touched. Packages are
# fetched with `apt-get download` and unpacked with `dpkg-deb -x`.
#
# The C library and the compiler runtime are NOT unpacked: binaries always use
# the cross toolchain's (/usr/arm-linux-gnueabihf), loader and libc from one
# build. Mixing a loader with another build's libc crashes forked children.
#
# imgcodecs is deliberately left out (its dependencies cannot sit beside the
# amd64 ones when installed as multiarch; images are read with stb).
#
# Usage: tools/armhf_sysroot.sh [SYSROOT]   (default build/sysroot-armhf)
# Skips everything when the sysroot is already complete for this package set.
# The packages come from the machine's own apt sources (/etc/apt), read for the
# armhf architecture.
set -euo pipefail
cd "$(dirname "$0")/.."

sysroot=${1:-build/sysroot-armhf}
mkdir -p "$(dirname "$sysroot")"
sysroot=$(cd "$(dirname "$sysroot")" && pwd)/$(basename "$sysroot")
apt_dir=$(dirname "$sysroot")/armhf-apt
stamp=$sysroot/.complete

wanted=(
  libopencv-dnn-dev libopencv-imgproc-dev                        # the ONNX host
  libprotobuf-dev                  # for tools/armhf_opencv_neon.sh: its static libprotobuf.a
  libsndfile1-dev libsamplerate0-dev libstb-dev libcli11-dev nlohmann-json3-dev  # the command-line tools
)
# Provided by the cross toolchain; unpacking Debian's copies would put a
# second C library next to the toolchain's loader.
toolchain_parts='^(libc6|libc6-dev|libc-dev-bin|linux-libc-dev|libgcc-s1|libstdc\+\+6|gcc-12-base|libcrypt-dev|libnsl-dev|libtirpc-dev|rpcsvc-proto)$'
recipe="armhf-sysroot v3: ${wanted[*]}"

if [ -f "$stamp" ] && [ "$(head -n 1 "$stamp")" = "$recipe" ]; then
  echo "armhf sysroot: up to date ($sysroot)"
  exit 0
fi

start=$(date +%s)
mkdir -p "$apt_dir"/{lists/partial,archives/partial,debs,etc/empty}
: >"$apt_dir/status"
apt_opts=(
  -o APT::Architecture=armhf -o APT::Architectures::=armhf
  -o Dir::State="$apt_dir" -o Dir::State::Lists="$apt_dir/lists"
  -o Dir::State::status="$apt_dir/status"
  -o Dir::Cache="$apt_dir" -o Dir::Cache::Archives="$apt_dir/archives"
  -o Dir::Etc::Preferences="$apt_dir/etc/empty/none" -o Dir::Etc::PreferencesParts="$apt_dir/etc/empty"
  -o Acquire::Languages=none -o APT::Sandbox::User="$(id -un)"
  -o Debug::NoLocking=true -o APT::Get::List-Cleanup=false -q
)

echo "armhf sysroot: package lists"
apt-get "${apt_opts[@]}" update >/dev/null

# The closure as apt resolves it on an empty armhf system, without the
# recommended packages; then without what the toolchain provides.
mapfile -t closure < <(apt-get "${apt_opts[@]}" install -s --no-install-recommends "${wanted[@]}" |
  awk '$1 == "Inst" { gsub(/[()]/, "", $3); print $2 "=" $3 }')
[ ${#closure[@]} -gt 0 ] || { echo "armhf sysroot: could not resolve ${wanted[*]}" >&2; exit 1; }
packages=()
for p in "${closure[@]}"; do
  [[ ${p%%=*} =~ $toolchain_parts ]] || packages+=("$p")
done

echo "armhf sysroot: downloading ${#packages[@]} packages"
(cd "$apt_dir/debs" && apt-get "${apt_opts[@]}" download "${packages[@]}" 2>&1 |
  grep -v -e '^Get:' -e 'unsandboxed' || true)

rm -rf "$sysroot"
mkdir -p "$sysroot"
for p in "${packages[@]}"; do
  name=${p%%=*} version=${p#*=}
  # apt writes the epoch colon of a version as %3a in the file name.
  debs=("$apt_dir/debs/${name}_${version//:/%3a}_"*.deb)
  [ -f "${debs[0]}" ] || { echo "armhf sysroot: $name $version was not downloaded" >&2; exit 1; }
  dpkg-deb -x "${debs[0]}" "$sysroot"
done

# What the maintainer scripts would have done: the BLAS and LAPACK
# alternatives, so libblas.so.3 / liblapack.so.3 sit in the library folder.
libdir=$sysroot/usr/lib/arm-linux-gnueabihf
for alt in blas/libblas.so.3 lapack/liblapack.so.3; do
  [ -e "$libdir/$alt" ] && ln -sfn "$alt" "$libdir/$(basename "$alt")"
done
# Absolute links point into the machine's root; aim them inside the sysroot.
while IFS= read -r link; do
  target=$(readlink "$link")
  [[ $target == /* ]] || continue
  ln -sfn "$(realpath -m --relative-to="$(dirname "$link")" "$sysroot$target")" "$link"
done < <(find "$sysroot" -type l)

[ -f "$sysroot/usr/include/opencv4/opencv2/dnn.hpp" ] && [ -e "$libdir/libopencv_dnn.so" ] || {
  echo "armhf sysroot: OpenCV dnn missing after unpacking" >&2; exit 1; }

{ echo "$recipe"; printf '%s\n' "${packages[@]}"; } >"$stamp"
echo "armhf sysroot: ${#packages[@]} packages in $sysroot ($(du -sh "$sysroot" | cut -f1)," \
  "$(($(date +%s) - start)) s)"
