#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# Cross-builds OpenCV's core, imgproc and dnn modules for the Cortex-A7 with
# NEON as the CPU baseline, as static libraries, into the project's armhf
# sysroot (build/sysroot-armhf/opt/opencv-neon). The armhf ONNX host links
# them instead of Debian's armhf OpenCV, whose build asks for NEON only as
# run-time dispatch, which OpenCV 4.6 does not do on 32-bit ARM: Debian's
# libraries hold no NEON code at all.
#
# The source is Debian's own `opencv` source package, of the same version as
# the armhf binaries in the sysroot, fetched with `apt-get source
# --download-only` on a private apt state (build/opencv-neon/apt) whose only
# sources are the deb-src twins of the machine's own apt sources; nothing is
# installed, no architecture is added. dpkg-source unpacks it and applies
# Debian's patches. Protocol buffers: the source package bundles none, so
# dnn is built against the sysroot's armhf libprotobuf-dev (static
# libprotobuf.a, linked into the host) with the machine's own protoc of the
# same version regenerating the dnn's message code, as Debian's build does.
#
# Everything not needed is left out: no other module, no tests, apps,
# bindings or documentation; no IPP, OpenCL, TBB, OpenMP, Eigen, LAPACK,
# Vulkan, CUDA, Halide or inference-engine back end; -O2 without debug info.
#
# Usage: tools/armhf_opencv_neon.sh [SYSROOT]   (default build/sysroot-armhf,
#   which tools/armhf_sysroot.sh must have made). NN_JOBS parallel jobs
#   (default: the number of processors). Skips everything when the installed
#   build is of this source version with these options (stamp
#   SYSROOT/opt/opencv-neon/.complete).
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$PWD

sysroot=${1:-build/sysroot-armhf}
sysroot=$(cd "$sysroot" 2>/dev/null && pwd) || {
  echo "armhf OpenCV (NEON): no sysroot at ${1:-build/sysroot-armhf} (run tools/armhf_sysroot.sh)" >&2; exit 1; }
[ -f "$sysroot/.complete" ] || {
  echo "armhf OpenCV (NEON): $sysroot is incomplete (run tools/armhf_sysroot.sh)" >&2; exit 1; }
prefix=$sysroot/opt/opencv-neon
stamp=$prefix/.complete
work=$source_dir/build/opencv-neon
jobs=${NN_JOBS:-$(nproc)}

# The source version is the one of Debian's armhf binaries in the sysroot, so
# the two builds run the same code; protobuf likewise.
version_of() { sed -n "s/^$1=//p" "$sysroot/.complete" | head -n 1; }
opencv_version=$(version_of libopencv-dnn-dev)
protobuf_version=$(version_of libprotobuf-dev)
[ -n "$opencv_version" ] && [ -n "$protobuf_version" ] || {
  echo "armhf OpenCV (NEON): the sysroot lists no libopencv-dnn-dev or libprotobuf-dev" >&2; exit 1; }
command -v ninja >/dev/null || {
  echo "armhf OpenCV (NEON): ninja missing (apt-get install ninja-build)" >&2; exit 1; }
protoc=$(command -v protoc) || {
  echo "armhf OpenCV (NEON): protoc missing (apt-get install protobuf-compiler)" >&2; exit 1; }
protoc_version=$(dpkg-query -W -f='${Version}' protobuf-compiler 2>/dev/null || true)
[ "${protoc_version%%-*}" = "${protobuf_version%%-*}" ] || {
  echo "armhf OpenCV (NEON): protoc $protoc_version does not match the sysroot's libprotobuf $protobuf_version" >&2
  exit 1; }

arm_flags="-mcpu=cortex-a7 -mfpu=neon-vfpv4 -mfloat-abi=hard"
libdir=$sysroot/usr/lib/arm-linux-gnueabihf
options=(
  -DCMAKE_TOOLCHAIN_FILE="$source_dir/cmake/toolchain-armhf.cmake" -DNN_ARMHF_SYSROOT="$sysroot"
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG"
  -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF -DBUILD_LIST=core,imgproc,dnn
  # NEON in every translation unit, with the Cortex-A7's own FPU flag, and no
  # dispatched variants.
  -DENABLE_NEON=ON -DCPU_BASELINE=NEON -DCPU_NEON_FLAGS_ON=-mfpu=neon-vfpv4 -DCPU_DISPATCH=
  -DWITH_PROTOBUF=ON -DBUILD_PROTOBUF=OFF -DPROTOBUF_UPDATE_FILES=ON
  -DProtobuf_PROTOC_EXECUTABLE="$protoc" -DProtobuf_INCLUDE_DIR="$sysroot/usr/include"
  -DProtobuf_LIBRARY="$libdir/libprotobuf.a"
  # zlib stays a shared library (Debian lists a static copy as an embedded library).
  -DBUILD_ZLIB=OFF -DZLIB_LIBRARY="$libdir/libz.so" -DZLIB_INCLUDE_DIR="$sysroot/usr/include"
  -DWITH_IPP=OFF -DWITH_OPENCL=OFF -DOPENCV_DNN_OPENCL=OFF -DWITH_TBB=OFF -DWITH_OPENMP=OFF
  -DWITH_PTHREADS_PF=ON -DWITH_EIGEN=OFF -DWITH_LAPACK=OFF -DWITH_VULKAN=OFF -DWITH_CUDA=OFF
  -DWITH_HALIDE=OFF -DWITH_INF_ENGINE=OFF -DWITH_NGRAPH=OFF -DWITH_OPENVINO=OFF -DWITH_WEBNN=OFF
  -DWITH_TIMVX=OFF -DWITH_CAROTENE=OFF -DWITH_OPENVX=OFF -DWITH_ITT=OFF -DCV_TRACE=OFF -DWITH_ADE=OFF
  -DWITH_VA=OFF -DWITH_VA_INTEL=OFF -DWITH_QUIRC=OFF -DWITH_1394=OFF -DWITH_V4L=OFF -DWITH_GTK=OFF
  -DWITH_QT=OFF -DWITH_FFMPEG=OFF -DWITH_GSTREAMER=OFF -DWITH_JPEG=OFF -DWITH_PNG=OFF -DWITH_TIFF=OFF
  -DWITH_WEBP=OFF -DWITH_OPENJPEG=OFF -DWITH_JASPER=OFF -DWITH_OPENEXR=OFF -DWITH_IMGCODEC_HDR=OFF
  -DWITH_IMGCODEC_SUNRASTER=OFF -DWITH_IMGCODEC_PXM=OFF -DWITH_IMGCODEC_PFM=OFF -DWITH_GDAL=OFF
  -DWITH_GDCM=OFF -DWITH_VTK=OFF -DWITH_OPENGL=OFF -DWITH_GPHOTO2=OFF -DWITH_LIBREALSENSE=OFF
  -DBUILD_TESTS=OFF -DBUILD_PERF_TESTS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_opencv_apps=OFF
  -DBUILD_JAVA=OFF -DBUILD_opencv_python2=OFF -DBUILD_opencv_python3=OFF -DBUILD_DOCS=OFF
  -DINSTALL_TESTS=OFF -DINSTALL_C_EXAMPLES=OFF -DOPENCV_GENERATE_PKGCONFIG=OFF
  -DENABLE_PRECOMPILED_HEADERS=ON -DENABLE_CCACHE=OFF -DBUILD_INFO_SKIP_TIMESTAMP=ON
  -DOPENCV_DOWNLOAD_TRIES_LIST= -DCMAKE_SKIP_RPATH=ON
)
recipe="opencv-neon v1: opencv $opencv_version, protobuf $protobuf_version, $arm_flags, ${options[*]}"

if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$recipe" ]; then
  echo "armhf OpenCV (NEON): up to date ($prefix)"
  exit 0
fi
start=$(date +%s)

# --- the source package ---------------------------------------------------
apt_dir=$work/apt
mkdir -p "$apt_dir"/{lists/partial,archives/partial,etc/sources,etc/empty} "$work/download"
: >"$apt_dir/status"
# deb-src twins of the machine's own sources (one-line and deb822 forms).
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
  [ -f "$f" ] && sed -n 's/^[[:space:]]*deb[[:space:]]/deb-src /p' "$f"
done >"$apt_dir/etc/sources/machine.list"
for f in /etc/apt/sources.list.d/*.sources; do
  [ -f "$f" ] && sed -E 's/^Types:.*/Types: deb-src/' "$f" >"$apt_dir/etc/sources/$(basename "$f")"
done
apt_opts=(
  -o Dir::State="$apt_dir" -o Dir::State::Lists="$apt_dir/lists" -o Dir::State::status="$apt_dir/status"
  -o Dir::Cache="$apt_dir" -o Dir::Cache::Archives="$apt_dir/archives"
  -o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts="$apt_dir/etc/sources"
  -o Dir::Etc::Preferences="$apt_dir/etc/empty/none" -o Dir::Etc::PreferencesParts="$apt_dir/etc/empty"
  -o Acquire::Languages=none -o APT::Sandbox::User="$(id -un)" -o Debug::NoLocking=true
  -o APT::Get::List-Cleanup=false -q
)
upstream=${opencv_version#*:}
dsc=$work/download/opencv_${upstream}.dsc
if [ ! -f "$dsc" ]; then
  echo "armhf OpenCV (NEON): fetching the source package opencv $opencv_version"
  # A third-party source without deb-src twins only warns; the fetch below
  # says whether Debian's source package was found.
  apt-get "${apt_opts[@]}" update >/dev/null ||
    echo "armhf OpenCV (NEON): some source lists could not be fetched" >&2
  (cd "$work/download" && apt-get "${apt_opts[@]}" source --download-only "opencv=$opencv_version" |
    grep -v -e '^Get:' -e 'unsandboxed' || true)
  [ -f "$dsc" ] || { echo "armhf OpenCV (NEON): source package opencv $opencv_version not fetched" >&2; exit 1; }
fi
src=$work/opencv-$upstream
if [ ! -f "$src/.unpacked" ]; then
  rm -rf "$src"
  dpkg-source -x "$dsc" "$src" >/dev/null
  rm -f "$work"/opencv_*.orig*.tar.*  # dpkg-source's copies of the tarballs
  touch "$src/.unpacked"
fi

# --- configure, build, install --------------------------------------------
build=$work/build
rm -rf "$build" "$prefix"
configure_start=$(date +%s)
cmake -S "$src" -B "$build" -G Ninja "${options[@]}" >"$work/configure.log" 2>&1 || {
  tail -n 30 "$work/configure.log" >&2; echo "armhf OpenCV (NEON): configure failed ($work/configure.log)" >&2; exit 1; }
# NEON as baseline, nothing dispatched: what the configured build says of
# itself, checked before the long part.
baseline=$(sed -n 's/^--[[:space:]]*Baseline:[[:space:]]*//p' "$work/configure.log" | head -n 1)
dispatched=$(sed -n 's/^--[[:space:]]*Dispatched code generation:[[:space:]]*//p' "$work/configure.log" | head -n 1)
[[ " $baseline " == *" NEON "* ]] && [ -z "$dispatched" ] || {
  echo "armhf OpenCV (NEON): configured with baseline '$baseline', dispatched '$dispatched'" >&2; exit 1; }
build_start=$(date +%s)
cmake --build "$build" -j"$jobs" >"$work/build.log" 2>&1 || {
  grep -E -m 20 'error|Error' "$work/build.log" >&2; echo "armhf OpenCV (NEON): build failed ($work/build.log)" >&2; exit 1; }
cmake --install "$build" >/dev/null
end=$(date +%s)

printf '%s\n' "$recipe" >"$stamp"
echo "armhf OpenCV (NEON): opencv $opencv_version, baseline $baseline, in $prefix" \
  "(configure $((build_start - configure_start)) s, build $((end - build_start)) s with $jobs jobs," \
  "$((end - start)) s in all)"
