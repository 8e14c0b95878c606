#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# Checks the Debian packages that `cmake --workflow --preset deb-amd64` and
# `... deb-armhf` leave in build/deb-*/packages:
#   - lintian reports no error on any package, and no tool without a manual page;
#   - each package's Architecture, Multi-Arch, and Depends with versions; which
#     tool is in which package, each with its manual page; the documentation
#     and the example host in the -dev package, as in the checkout;
#   - the shipped libraries are stripped, link to their debug file, and the
#     -dbg package holds exactly that debug file under its build id;
#   - the armhf Depends cover the newest glibc symbol version the libraries need;
#   - amd64: dpkg unpacks all packages into a scratch root (its own dpkg
#     database), where a separate project finds the libraries through
#     find_package and through pkg-config, and builds and runs the example host;
#     the tools there answer --version, run the example networks by bare
#     name from the installed models, and `man` finds their pages;
#   - with the armhf packages: the library, -dev and -dbg packages of both
#     architectures install side by side into a scratch root (Multi-Arch:
#     same), and removing them leaves nothing behind (no state "rc");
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
  if [[ "$out" == *no-manual-page* ]]; then fail "lintian finds a tool without a manual page"; fi
}

multiarch_same=(libtavimor-nn1 libtavimor-nn-dev libtavimor-nn1-dbg)

check_fields() {  # dir arch
  local dir=$1 arch=$2 deb want
  for deb in "$dir"/*.deb; do
    want=$arch
    [[ "$(basename "$deb")" == tavimor-nn-models_* ]] && want=all
    [ "$(field "$deb" Architecture)" = "$want" ] || fail "$(basename "$deb"): Architecture is not $want"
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
  for pkg in "${multiarch_same[@]}"; do
    [ "$(field "$dir/${pkg}_${deb_version}_$arch.deb" Multi-Arch)" = same ] || fail "$pkg ($arch) is not Multi-Arch: same"
  done
  # The ldconfig trigger, and no maintainer script that would leave state "rc".
  local control
  control=$(dpkg-deb -I "$lib")
  [[ "$control" == *" triggers "* ]] || fail "libtavimor-nn1 ($arch) has no ldconfig trigger"
  if [[ "$control" =~ (postinst|postrm|preinst|prerm) ]]; then
    fail "libtavimor-nn1 ($arch) has maintainer scripts"
  fi
  check_dev_docs "$dir/libtavimor-nn-dev_${deb_version}_$arch.deb"
}

# The -dev package holds docs/*.md and the example host as in the checkout.
check_dev_docs() {  # deb
  local tree="$scratch/docs" doc=/usr/share/doc/libtavimor-nn-dev file
  rm -rf "$tree"
  dpkg-deb -x "$1" "$tree"
  for file in "$source_dir"/docs/*.md "$source_dir/examples/minimal_host.c"; do
    local installed="$tree$doc/$(basename "$file")"
    [[ "$file" == */examples/* ]] && installed="$tree$doc/examples/$(basename "$file")"
    cmp -s "$file" "$installed" || fail "libtavimor-nn-dev lacks ${installed#"$tree"} as in the checkout"
  done
}

# Which tools a package ships: exactly these, each with its manual page.
check_tools() {  # deb tool...
  local deb=$1 listing tool
  shift
  listing=$(dpkg-deb -c "$deb" | awk '{print $6}')
  local shipped
  shipped=$(printf '%s\n' "$listing" | sed -n 's|^\./usr/bin/||p' | sort | xargs)
  [ "$shipped" = "$(printf '%s\n' "$@" | sort | xargs)" ] ||
    fail "$(basename "$deb") ships the tools '$shipped', not '$*'"
  for tool in "$@"; do
    [[ "$listing" == *"./usr/share/man/man1/$tool.1.gz"* ]] || fail "$(basename "$deb"): no manual page for $tool"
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
[[ "$(field "$amd64/tavimor-nn-tools_${deb_version}_amd64.deb" Depends)" == *"libtavimor-nn1 (= $deb_version)"* ]] ||
  fail "tavimor-nn-tools does not depend on libtavimor-nn1 (= $deb_version)"
check_tools "$amd64/tavimor-nn-tools_${deb_version}_amd64.deb" ns_denoise ppvpd_detect ppvpd_encode
eval_tools=(ns_snr ns_testsignal)
# ns_peers is built where the peers' -dev packages are found.
if [[ "$(dpkg-deb -c "$amd64/tavimor-nn-eval-tools_${deb_version}_amd64.deb")" == *./usr/bin/ns_peers* ]]; then
  eval_tools+=(ns_peers)
fi
check_tools "$amd64/tavimor-nn-eval-tools_${deb_version}_amd64.deb" "${eval_tools[@]}"
models_deb="$amd64/tavimor-nn-models_${deb_version}_all.deb"
[ "$(field "$models_deb" Multi-Arch)" = foreign ] || fail "tavimor-nn-models is not Multi-Arch: foreign"
models_listing=$(dpkg-deb -c "$models_deb")
for file in ns_example.onnx ns_example.md det_example.onnx det_example.md; do
  [[ "$models_listing" == *"./usr/share/tavimor-nn/models/$file"* ]] ||
    fail "tavimor-nn-models lacks /usr/share/tavimor-nn/models/$file"
done

# A scratch root with its own dpkg database; unpacking places and registers
# the files (configuring would only run ldconfig, which is the host's).
root="$scratch/root"
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
touch "$root/var/lib/dpkg/status" "$root/var/lib/dpkg/available"
dpkg --root="$root" --log=/dev/null --force-not-root --force-depends --unpack "$amd64"/*.deb >/dev/null
for pkg in libtavimor-nn1 libtavimor-nn-dev libtavimor-nn1-dbg tavimor-nn-tools tavimor-nn-eval-tools \
           tavimor-nn-models; do
  [ "$(dpkg-query --root="$root" -W -f='${Version}' "$pkg" 2>/dev/null)" = "$deb_version" ] ||
    fail "$pkg not registered in the scratch root"
done
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
check_debug_split "$root" "lib/$multiarch"
check_glibc_depends "$amd64/libtavimor-nn1_${deb_version}_amd64.deb" "$root" "lib/$multiarch"
export LD_LIBRARY_PATH="$root/usr/lib/$multiarch"
for tool in "$root"/usr/bin/*; do
  [[ "$("$tool" --version)" == *"(tavimor_nn) $version" ]] || fail "$(basename "$tool") --version"
done

# The example networks by bare name: the tools look beside themselves
# (BIN/../share/tavimor-nn/models), which in this root is the package's folder.
run="$scratch/run"
mkdir -p "$run"
if "$root/usr/bin/ns_testsignal" "$run/clean.wav" "$run/noisy.wav" --seconds 1 >/dev/null &&
   "$root/usr/bin/ns_denoise" "$run/noisy.wav" "$run/out.wav" --host onnx:ns_example >"$run/ns.txt" &&
   [ -s "$run/out.wav" ]; then
  echo "ns_denoise --host onnx:ns_example from the installed models: ok"
else
  fail "ns_denoise --host onnx:ns_example: $(cat "$run/ns.txt" 2>/dev/null)"
fi
if "$root/usr/bin/ppvpd_detect" --host onnx:det_example --image "$source_dir/tests/data/det_reference_input.png" \
     --json "$run/boxes.json" >"$run/det.txt" && [ -s "$run/boxes.json" ]; then
  echo "ppvpd_detect --host onnx:det_example from the installed models: ok"
else
  fail "ppvpd_detect --host onnx:det_example: $(cat "$run/det.txt" 2>/dev/null)"
fi
unset LD_LIBRARY_PATH

# man finds and shows every tool's page from the root's manual folder.
for tool in "$root"/usr/bin/*; do
  name=$(basename "$tool")
  page=$(MANPATH="$root/usr/share/man" man -w "$name" 2>/dev/null || true)
  [ "$page" = "$root/usr/share/man/man1/$name.1.gz" ] || { fail "man does not find $name ($page)"; continue; }
  MANPATH="$root/usr/share/man" MANWIDTH=80 man "$name" 2>/dev/null | grep -q "^NAME" ||
    fail "man $name shows no page"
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

# --- installing and removing ------------------------------------------------
# A scratch root with its own dpkg database (its architectures are its own:
# the machine's are not touched): the library, -dev and -dbg packages are
# installed -- with both architectures side by side where the armhf packages
# are given -- and removed again, which must leave no package in state "rc".
# (The packages have no maintainer scripts: dpkg runs nothing in the root.)
side=$scratch/side
mkdir -p "$side/var/lib/dpkg/info" "$side/var/lib/dpkg/updates"
touch "$side/var/lib/dpkg/status" "$side/var/lib/dpkg/available"
side_dpkg=(dpkg --root="$side" --log=/dev/null --force-not-root --force-depends)
installed=()
debs=()
arches=(amd64)
[ $# -ge 2 ] && arches+=(armhf)
for arch in "${arches[@]}"; do
  [ "$arch" = amd64 ] && dir=$amd64 || dir=$2
  [ "$arch" != amd64 ] && "${side_dpkg[@]}" --add-architecture "$arch"
  for pkg in "${multiarch_same[@]}"; do
    debs+=("$dir/${pkg}_${deb_version}_$arch.deb")
    installed+=("$pkg:$arch")
  done
done
if "${side_dpkg[@]}" --install "${debs[@]}" >"$scratch/side.txt" 2>&1; then
  for pkg in "${installed[@]}"; do
    [ "$(dpkg-query --root="$side" -W -f='${db:Status-Abbrev}' "$pkg" 2>/dev/null)" = "ii " ] ||
      fail "$pkg is not installed in the scratch root"
  done
  [ -f "$side/usr/lib/$multiarch/libaudio_net_ns.so" ] || fail "side by side: the amd64 library is missing"
  if [ $# -ge 2 ]; then
    [ -f "$side/usr/lib/arm-linux-gnueabihf/libaudio_net_ns.so" ] || fail "side by side: the armhf library is missing"
  fi
  echo "installed side by side: ${installed[*]}"
else
  fail "installing ${installed[*]} into a scratch root: $(cat "$scratch/side.txt")"
fi
before=$failures
"${side_dpkg[@]}" --remove "${installed[@]}" >"$scratch/side.txt" 2>&1 ||
  fail "removing ${installed[*]}: $(cat "$scratch/side.txt")"
left=$(dpkg-query --root="$side" -W -f='${db:Status-Abbrev} ${binary:Package}\n' 2>/dev/null | grep -v '^un' || true)
[ -z "$left" ] || fail "removed packages left behind: $left"
[ -z "$(find "$side/usr" -type f 2>/dev/null)" ] || fail "removed packages left files: $(find "$side/usr" -type f)"
[ "$failures" -eq "$before" ] && echo "removed again, nothing left: ok"

if [ "$failures" -ne 0 ]; then
  echo "$failures package check(s) failed" >&2
  exit 1
fi
echo "package checks: ok"
