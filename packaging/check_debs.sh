#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# Checks the Debian packages that `cmake --workflow --preset deb-amd64` and
# `... deb-armhf` leave in build/deb-*/packages:
#   - lintian reports no error on any package;
#   - each package's Architecture, and Depends with versions;
#   - the shipped libraries are stripped, link to their debug file, and the
#     -dbg package holds exactly that debug file under its build id;
#   - the armhf Depends cover the newest glibc symbol version the libraries need;
#   - amd64: dpkg unpacks all packages into a scratch root (its own dpkg
#     database), where a separate project finds the libraries through
#     find_package and through pkg-config, and builds and runs the example host;
#     the tools there answer --version.
#   - armhf tools (made where the armhf build has the NEON OpenCV): every
#     library the tools load is one their Depends names, and each name there
#     is loaded (OpenCV and protobuf are linked in); from the unpacked
#     packages, under qemu-arm, every example network (models/ns_example*.onnx,
#     models/det_example*.onnx) runs: a suppressor's output matches the amd64
#     tool's, a detector finds the same boxes.
# Usage: packaging/check_debs.sh AMD64_DIR [ARMHF_DIR]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(dirname "$here")
version=$(sed -n 's/^project(tavimor_nn VERSION \([0-9.]*\).*/\1/p' "$source_dir/CMakeLists.txt")
deb_version="$version-1"

failures=0
# The armhf suppressor network's output against the amd64 one: the two
# OpenCV builds differ in the last bits of a float, which moves a few output
# samples by one step.
armhf_ns_min_snr=40
fail() { echo "FAILED: $*" >&2; failures=$((failures + 1)); }
field() { dpkg-deb -f "$1" "$2"; }

check_lintian() {
  local out
  out=$(lintian --no-cfg --fail-on error "$@" 2>&1) || fail "lintian failed"
  printf '%s\n' "$out" | grep -v 'running with root privileges' || true
  if [[ "$out" =~ (^|$'\n')E: ]]; then fail "lintian reports errors"; fi
}

check_fields() {  # dir arch
  local dir=$1 arch=$2 deb
  for deb in "$dir"/*.deb; do
    [ "$(field "$deb" Architecture)" = "$arch" ] || fail "$(basename "$deb"): Architecture is not $arch"
    [ "$(field "$deb" Version)" = "$deb_version" ] || fail "$(basename "$deb"): Version is not $deb_version"
  done
  local lib="$dir/libtavimor-nn1_${deb_version}_$arch.deb"
  local depends
  depends=$(field "$lib" Depends)
  for need in 'libc6 (>= ' 'libstdc++6 (>= ' 'libgcc-s1 (>= '; do
    [[ "$depends" == *"$need"* ]] || fail "libtavimor-nn1 ($arch) Depends lacks $need...: $depends"
  done
  for pkg in libtavimor-nn-dev libtavimor-nn1-dbg; do
    [[ "$(field "$dir/${pkg}_${deb_version}_$arch.deb" Depends)" == *"libtavimor-nn1 (= $deb_version)"* ]] ||
      fail "$pkg ($arch) does not depend on libtavimor-nn1 (= $deb_version)"
  done
}

# The libraries in an unpacked tree are stripped, carry a debug link, and
# their build ids name the files of the -dbg package unpacked beside them.
check_debug_split() {  # root libdir
  local root=$1 libdir=$2 lib id
  for lib in libaudio_net_ns.so libppvpd.so; do
    local so="$root/usr/$libdir/$lib"
    [ -f "$so" ] || { fail "$lib missing in /usr/$libdir"; continue; }
    local sections
    sections=$(readelf -S "$so")
    if [[ "$sections" =~ \.debug_info|\.symtab ]]; then fail "$lib is not stripped"; fi
    [[ "$sections" == *.gnu_debuglink* ]] || fail "$lib has no debug link"
    id=$(readelf -n "$so" | sed -n 's/.*Build ID: \([0-9a-f]*\).*/\1/p')
    local debug="$root/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug"
    [ -n "$id" ] && [ -f "$debug" ] || { fail "no debug file for $lib (build id '$id')"; continue; }
    [[ "$(readelf -S "$debug")" == *.debug_info* ]] || fail "$debug holds no debug info"
    [[ "$(strings "$so")" == *"$lib tavimor_nn $version"* ]] || fail "$lib lacks its version string"
  done
}

# Newest GLIBC_x.y any library needs, e.g. 2.29.
glibc_needed() {
  local root=$1 libdir=$2
  readelf -V "$root"/usr/"$libdir"/lib*.so | grep -oE 'Name: GLIBC_[0-9.]+' | sed 's/Name: GLIBC_//' |
    sort -V | tail -n 1
}

check_glibc_depends() {  # deb root libdir
  local stated needed
  stated=$(field "$1" Depends | sed -n 's/.*libc6 (>= \([0-9.]*\)).*/\1/p')
  needed=$(glibc_needed "$2" "$3")
  echo "glibc: the libraries need GLIBC_$needed, Depends states libc6 (>= $stated)"
  dpkg --compare-versions "$stated" ge "$needed" || fail "libc6 (>= $stated) is below GLIBC_$needed"
}

# The package each library an armhf tool loads comes from.
declare -A armhf_soname_package=(
  [libc.so.6]=libc6 [libm.so.6]=libc6 [ld-linux-armhf.so.3]=libc6
  [libstdc++.so.6]=libstdc++6 [libgcc_s.so.1]=libgcc-s1
  [libsndfile.so.1]=libsndfile1 [libsamplerate.so.0]=libsamplerate0 [libz.so.1]=zlib1g
  [libstb.so.0]=libstb0
  [libaudio_net_ns.so]=libtavimor-nn1 [libppvpd.so]=libtavimor-nn1
)

# The armhf tools package: its Depends against what the binaries load, and
# every example network runs from the unpacked packages under qemu-arm against
# the amd64 tools of the scratch root.
check_armhf_tools() {  # deb tree amd64_root
  local deb=$1 tree=$2 amd64_root=$3 depends tool lib pkg needed=() stated=()
  depends=$(field "$deb" Depends)
  echo "armhf tools Depends: $depends"
  mapfile -t stated < <(printf '%s\n' "$depends" | tr ',' '\n' | sed 's/^ *\([^ (]*\).*/\1/')
  for tool in "$tree"/usr/bin/*; do
    for lib in $(readelf -d "$tool" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
      pkg=${armhf_soname_package[$lib]:-}
      [ -n "$pkg" ] || { fail "$(basename "$tool") loads $lib, which the tools package should not need"; continue; }
      needed+=("$pkg")
      [[ " ${stated[*]} " == *" $pkg "* ]] || fail "$(basename "$tool") loads $lib but Depends lacks $pkg"
    done
  done
  for pkg in "${stated[@]}"; do
    [[ " ${needed[*]} " == *" $pkg "* ]] || fail "armhf tools Depends names $pkg, which no tool loads"
  done
  local stated_glibc needed_glibc
  stated_glibc=$(printf '%s\n' "$depends" | sed -n 's/.*libc6 (>= \([0-9.]*\)).*/\1/p')
  needed_glibc=$(readelf -V "$tree"/usr/bin/* | grep -oE 'Name: GLIBC_[0-9.]+' | sed 's/Name: GLIBC_//' |
    sort -V | tail -n 1)
  dpkg --compare-versions "$stated_glibc" ge "$needed_glibc" ||
    fail "armhf tools: libc6 (>= $stated_glibc) is below GLIBC_$needed_glibc"

  # The tools' own libraries from the package, the rest from the project's
  # sysroot (what Depends names), the C library from the cross toolchain.
  local sysroot="$source_dir/build/sysroot-armhf" toolchain=/usr/arm-linux-gnueabihf
  local run=(qemu-arm -cpu cortex-a7 -L "$toolchain" -E
    "LD_LIBRARY_PATH=$tree/usr/lib/arm-linux-gnueabihf:$toolchain/lib:$sysroot/usr/lib/arm-linux-gnueabihf:$sysroot/lib/arm-linux-gnueabihf")
  local amd64_env=(env LD_LIBRARY_PATH="$amd64_root/usr/lib/$multiarch")
  local work="$scratch/networks" models="$source_dir/models"
  mkdir -p "$work"
  "${amd64_env[@]}" "$amd64_root/usr/bin/ns_testsignal" "$work/clean.wav" "$work/noisy.wav" --seconds 2 >/dev/null
  /usr/bin/python3 "$source_dir/tools/eval/det_demo.py" scene 424242 "$work/scene.png" "$work/truth.json" ||
    fail "det_demo.py could not draw a scene"
  local model name ran=0
  for model in "$models"/ns_example*.onnx; do
    [ -f "$model" ] || continue
    name=$(basename "$model" .onnx) ran=$((ran + 1))
    if "${run[@]}" "$tree/usr/bin/ns_denoise" "$work/noisy.wav" "$work/$name.armhf.wav" \
         --host "onnx:$model" >/dev/null &&
       "${amd64_env[@]}" "$amd64_root/usr/bin/ns_denoise" "$work/noisy.wav" "$work/$name.amd64.wav" \
         --host "onnx:$model" >/dev/null; then
      local snr
      snr=$("${amd64_env[@]}" "$amd64_root/usr/bin/ns_snr" "$work/$name.amd64.wav" "$work/$name.armhf.wav" |
        cut -d' ' -f1)
      echo "armhf ns_denoise, $name.onnx under qemu: SNR against the amd64 tool's output $snr dB"
      awk -v s="$snr" -v min="$armhf_ns_min_snr" 'BEGIN { exit !(s >= min) }' ||
        fail "armhf ns_denoise with $name.onnx differs from the amd64 one ($snr dB < $armhf_ns_min_snr dB)"
    else
      fail "ns_denoise with $name.onnx (armhf under qemu, or amd64)"
    fi
  done
  for model in "$models"/det_example*.onnx; do
    [ -f "$model" ] || continue
    name=$(basename "$model" .onnx) ran=$((ran + 1))
    if "${run[@]}" "$tree/usr/bin/ppvpd_detect" --host "onnx:$model" --image "$work/scene.png" \
         --json "$work/$name.armhf.json" >/dev/null &&
       "${amd64_env[@]}" "$amd64_root/usr/bin/ppvpd_detect" --host "onnx:$model" --image "$work/scene.png" \
         --json "$work/$name.amd64.json" >/dev/null; then
      printf 'armhf ppvpd_detect, %s.onnx under qemu against the amd64 tool: ' "$name"
      /usr/bin/python3 "$here/same_boxes.py" "$work/$name.amd64.json" "$work/$name.armhf.json" ||
        fail "armhf ppvpd_detect with $name.onnx finds other boxes than the amd64 tool"
    else
      fail "ppvpd_detect with $name.onnx (armhf under qemu, or amd64)"
    fi
  done
  [ "$ran" -ge 2 ] || fail "fewer than two example networks in $models"
}

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# --- amd64 ----------------------------------------------------------------
amd64=$1
echo "=== amd64 packages in $amd64"
check_lintian "$amd64"/*.deb
check_fields "$amd64" amd64
for pkg in tavimor-nn-tools; do
  [[ "$(field "$amd64/${pkg}_${deb_version}_amd64.deb" Depends)" == *"libtavimor-nn1 (= $deb_version)"* ]] ||
    fail "$pkg does not depend on libtavimor-nn1 (= $deb_version)"
done

# A scratch root with its own dpkg database; unpacking places and registers
# the files (configuring would only run ldconfig, which is the host's).
root="$scratch/root"
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
touch "$root/var/lib/dpkg/status" "$root/var/lib/dpkg/available"
dpkg --root="$root" --log=/dev/null --force-not-root --force-depends --unpack "$amd64"/*.deb >/dev/null
for pkg in libtavimor-nn1 libtavimor-nn-dev libtavimor-nn1-dbg tavimor-nn-tools; do
  [ "$(dpkg-query --root="$root" -W -f='${Version}' "$pkg" 2>/dev/null)" = "$deb_version" ] ||
    fail "$pkg not registered in the scratch root"
done
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
check_debug_split "$root" "lib/$multiarch"
check_glibc_depends "$amd64/libtavimor-nn1_${deb_version}_amd64.deb" "$root" "lib/$multiarch"
for tool in "$root"/usr/bin/*; do
  [[ "$(LD_LIBRARY_PATH="$root/usr/lib/$multiarch" "$tool" --version)" == *"(tavimor_nn) $version" ]] ||
    fail "$(basename "$tool") --version"
done

# An integrator's project against the packages' files: find_package and pkg-config.
export PKG_CONFIG_SYSROOT_DIR="$root" PKG_CONFIG_LIBDIR="$root/usr/lib/$multiarch/pkgconfig"
if cmake -S "$source_dir/tests/consumer" -B "$scratch/consumer" -DCMAKE_PREFIX_PATH="$root/usr" >/dev/null &&
   cmake --build "$scratch/consumer" >/dev/null &&
   ctest --test-dir "$scratch/consumer" --output-on-failure >/dev/null; then
  echo "consumer project: find_package and pkg-config against the packages: ok"
else
  fail "consumer project against the unpacked packages"
fi
unset PKG_CONFIG_SYSROOT_DIR PKG_CONFIG_LIBDIR

# --- armhf ----------------------------------------------------------------
if [ $# -ge 2 ]; then
  armhf=$2
  echo "=== armhf packages in $armhf"
  check_lintian "$armhf"/*.deb
  check_fields "$armhf" armhf
  tree="$scratch/armhf"
  for deb in "$armhf"/*.deb; do dpkg-deb -x "$deb" "$tree"; done
  check_debug_split "$tree" lib/arm-linux-gnueabihf
  check_glibc_depends "$armhf/libtavimor-nn1_${deb_version}_armhf.deb" "$tree" lib/arm-linux-gnueabihf
  tools_deb="$armhf/tavimor-nn-tools_${deb_version}_armhf.deb"
  if [ -f "$tools_deb" ]; then
    check_armhf_tools "$tools_deb" "$tree" "$root"
  elif [ -f "$source_dir/build/sysroot-armhf/opt/opencv-neon/.complete" ]; then
    fail "armhf has no tools package although the NEON OpenCV is built"
  else
    echo "armhf tools package: not made (no NEON OpenCV in build/sysroot-armhf)"
  fi
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures package check(s) failed" >&2
  exit 1
fi
echo "package checks: ok"
