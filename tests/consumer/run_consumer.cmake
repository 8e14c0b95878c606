# SPDX-License-Identifier: BSD-3-Clause
# Installs a build tree's runtime and development components into a scratch
# prefix, then configures, builds and tests the consumer project against it.
# Usage: cmake -DBUILD_DIR=<tree> -DWORK=<scratch> -DLIBDIR=<lib dir name>
#              [-DTOOLCHAIN=<toolchain file>] [-DINIT=<cache file>] -P run_consumer.cmake
cmake_minimum_required(VERSION 3.25)

include(${CMAKE_CURRENT_LIST_DIR}/run_step.cmake)

set(prefix ${WORK}/prefix)
file(REMOVE_RECURSE ${WORK})
foreach(component runtime development)
  run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix} --component ${component})
endforeach()

set(args -S ${CMAKE_CURRENT_LIST_DIR} -B ${WORK}/build -DCMAKE_BUILD_TYPE=Release)
if(INIT)
  list(PREPEND args -C ${INIT})
endif()
if(TOOLCHAIN)
  # A cross build re-roots package searches into the sysroot: name the
  # package folder itself.
  list(APPEND args -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN}
                   -Dtavimor_nn_DIR=${prefix}/${LIBDIR}/cmake/tavimor_nn)
else()
  list(APPEND args -DCMAKE_PREFIX_PATH=${prefix})
endif()
set(ENV{PKG_CONFIG_LIBDIR} ${prefix}/${LIBDIR}/pkgconfig)
run(${CMAKE_COMMAND} ${args})
run(${CMAKE_COMMAND} --build ${WORK}/build)
run(${CMAKE_CTEST_COMMAND} --test-dir ${WORK}/build --output-on-failure)
