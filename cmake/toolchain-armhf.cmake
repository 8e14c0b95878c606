# SPDX-License-Identifier: BSD-3-Clause
# Cross build for the 32-bit ARM target (Debian armhf: hard-float ABI) on a
# Cortex-A7. The core has fused multiply-add, so a missing -ffp-contract=off
# shows up as different results. Tests run under user-mode qemu with the same
# CPU model, so an instruction the core lacks fails.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)

set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(NN_ARM_FLAGS "-mcpu=cortex-a7 -mfpu=neon-vfpv4 -mfloat-abi=hard")
set(CMAKE_C_FLAGS_INIT "${NN_ARM_FLAGS}")
set(CMAKE_CXX_FLAGS_INIT "${NN_ARM_FLAGS}")

# The C library, libstdc++ and the loader come from the cross toolchain, always.
set(NN_ARMHF_TOOLCHAIN_ROOT /usr/arm-linux-gnueabihf)
set(CMAKE_FIND_ROOT_PATH ${NN_ARMHF_TOOLCHAIN_ROOT})
set(NN_ARMHF_RUNTIME_DIRS ${NN_ARMHF_TOOLCHAIN_ROOT}/lib)

# Optional: the project's sysroot of Debian armhf packages (OpenCV dnn and
# imgproc, the tools' libraries, their dependencies; no C library), made by
# tools/armhf_sysroot.sh. Used only when complete; without it the OpenCV
# parts of the build are left out.
if(NOT DEFINED NN_ARMHF_SYSROOT)
  set(NN_ARMHF_SYSROOT ${CMAKE_CURRENT_LIST_DIR}/../build/sysroot-armhf)
endif()
get_filename_component(NN_ARMHF_SYSROOT "${NN_ARMHF_SYSROOT}" ABSOLUTE)
if(EXISTS ${NN_ARMHF_SYSROOT}/.complete)
  list(APPEND CMAKE_FIND_ROOT_PATH ${NN_ARMHF_SYSROOT})
  list(APPEND NN_ARMHF_RUNTIME_DIRS ${NN_ARMHF_SYSROOT}/usr/lib/arm-linux-gnueabihf
                                    ${NN_ARMHF_SYSROOT}/lib/arm-linux-gnueabihf)
  set(_nn_pc_own
      "${NN_ARMHF_SYSROOT}/usr/lib/arm-linux-gnueabihf/pkgconfig:${NN_ARMHF_SYSROOT}/usr/share/pkgconfig")
  set(_nn_pc_sysroot ${NN_ARMHF_SYSROOT})
else()
  # pkg-config must never hand the machine's own (x86_64) libraries to the
  # cross build.
  set(_nn_pc_own ${NN_ARMHF_SYSROOT}/none)
  set(_nn_pc_sysroot "")
endif()
# A caller who names its own armhf pkg-config folders (an installed armhf tree
# of these libraries, say) gets exactly those; otherwise the sysroot's. This
# file is read more than once per configure: the first reading decides.
if(NOT DEFINED ENV{NN_PKG_CONFIG_CHOSEN})
  set(ENV{NN_PKG_CONFIG_CHOSEN} 1)
  if("$ENV{PKG_CONFIG_LIBDIR}" STREQUAL "")
    set(ENV{PKG_CONFIG_LIBDIR} "${_nn_pc_own}")
    set(ENV{PKG_CONFIG_SYSROOT_DIR} "${_nn_pc_sysroot}")
  endif()
endif()

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The loader is the toolchain's (-L), and the library path names the
# toolchain's C library first. Without it the loader falls back to the
# multiarch folders (/lib/arm-linux-gnueabihf) when armhf packages are
# installed on the machine, and pairs itself with that other build of libc:
# forked children then crash.
list(JOIN NN_ARMHF_RUNTIME_DIRS ":" NN_ARMHF_LIBRARY_PATH)
set(CMAKE_CROSSCOMPILING_EMULATOR
    qemu-arm;-cpu;cortex-a7;-L;${NN_ARMHF_TOOLCHAIN_ROOT};-E;LD_LIBRARY_PATH=${NN_ARMHF_LIBRARY_PATH})
