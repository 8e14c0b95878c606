# SPDX-License-Identifier: BSD-3-Clause
# Finds OpenCV's dnn and imgproc modules (with core) as Debian's
# libopencv-dnn-dev and libopencv-imgproc-dev install them, natively or, when
# cross-compiling, in the roots of CMAKE_FIND_ROOT_PATH (the armhf sysroot).
#
# Debian ships OpenCV's CMake package only in libopencv-dev, which pulls in
# every module (imgcodecs among them, which cannot be installed for armhf
# beside the amd64 packages), so the libraries are looked up directly.
#
# Cross builds for armhf take instead, where tools/armhf_opencv_neon.sh has
# made it, the project's own static build of the same OpenCV with NEON as the
# CPU baseline (SYSROOT/opt/opencv-neon, through its CMake package): Debian's
# armhf libraries hold no NEON code. NN_OPENCV_NEON=OFF keeps Debian's.
#
# Result: OpenCVDnn_FOUND and the imported target OpenCVDnn::OpenCVDnn
# (include folders, the three libraries); OpenCVDnn_NEON is true when it is
# the NEON build.
set(OpenCVDnn_NEON FALSE)
if(CMAKE_CROSSCOMPILING AND DEFINED NN_ARMHF_SYSROOT)
  option(NN_OPENCV_NEON "armhf: link the NEON build of OpenCV (tools/armhf_opencv_neon.sh) where it is made" ON)
  set(nn_opencv_neon_prefix ${NN_ARMHF_SYSROOT}/opt/opencv-neon)
  if(NN_OPENCV_NEON AND EXISTS ${nn_opencv_neon_prefix}/.complete)
    # dnn's link interface names protobuf by its target: the sysroot's static
    # library, which the NEON build was made with.
    if(NOT TARGET protobuf::libprotobuf)
      add_library(protobuf::libprotobuf STATIC IMPORTED)
      set_target_properties(protobuf::libprotobuf PROPERTIES
        IMPORTED_LOCATION ${NN_ARMHF_SYSROOT}/usr/lib/arm-linux-gnueabihf/libprotobuf.a
        INTERFACE_LINK_LIBRARIES pthread)
    endif()
    find_package(OpenCV 4 CONFIG QUIET COMPONENTS core imgproc dnn
                 PATHS ${nn_opencv_neon_prefix}/lib/cmake/opencv4 NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
    if(OpenCV_FOUND)
      set(OpenCVDnn_NEON TRUE)
      set(OpenCVDnn_NEON_BUILD TRUE CACHE INTERNAL "the NEON build of OpenCV is linked")
      set(OpenCVDnn_FOUND TRUE)
      if(NOT TARGET OpenCVDnn::OpenCVDnn)
        add_library(OpenCVDnn::OpenCVDnn INTERFACE IMPORTED)
        # The static libraries bring their own link order and dependencies
        # (protobuf and zlib, static too, from the sysroot).
        set_target_properties(OpenCVDnn::OpenCVDnn PROPERTIES
          INTERFACE_INCLUDE_DIRECTORIES "${OpenCV_INCLUDE_DIRS}"
          INTERFACE_LINK_LIBRARIES "opencv_dnn;opencv_imgproc;opencv_core")
      endif()
      if(NOT OpenCVDnn_FIND_QUIETLY)
        message(STATUS "Found OpenCVDnn: the NEON build ${OpenCV_VERSION} in ${nn_opencv_neon_prefix}")
      endif()
      return()
    endif()
  endif()
endif()

set(OpenCVDnn_NEON_BUILD FALSE CACHE INTERNAL "the NEON build of OpenCV is linked")

# A sysroot removed since the last configure: look again rather than link
# against files that are gone.
foreach(var IN ITEMS OpenCVDnn_INCLUDE_DIR OpenCVDnn_CONFIG_INCLUDE_DIR OpenCVDnn_DNN_LIBRARY
                     OpenCVDnn_IMGPROC_LIBRARY OpenCVDnn_CORE_LIBRARY)
  if(${var} AND NOT EXISTS "${${var}}")
    unset(${var} CACHE)
  endif()
endforeach()

find_path(OpenCVDnn_INCLUDE_DIR opencv2/dnn.hpp PATH_SUFFIXES opencv4)
# cvconfig.h sits in the multiarch include folder.
find_path(OpenCVDnn_CONFIG_INCLUDE_DIR opencv2/cvconfig.h
          PATH_SUFFIXES ${CMAKE_LIBRARY_ARCHITECTURE}/opencv4 opencv4)
find_library(OpenCVDnn_DNN_LIBRARY opencv_dnn)
find_library(OpenCVDnn_IMGPROC_LIBRARY opencv_imgproc)
find_library(OpenCVDnn_CORE_LIBRARY opencv_core)

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(OpenCVDnn
  REQUIRED_VARS OpenCVDnn_DNN_LIBRARY OpenCVDnn_IMGPROC_LIBRARY OpenCVDnn_CORE_LIBRARY
                OpenCVDnn_INCLUDE_DIR OpenCVDnn_CONFIG_INCLUDE_DIR)
mark_as_advanced(OpenCVDnn_INCLUDE_DIR OpenCVDnn_CONFIG_INCLUDE_DIR OpenCVDnn_DNN_LIBRARY
                 OpenCVDnn_IMGPROC_LIBRARY OpenCVDnn_CORE_LIBRARY)

if(OpenCVDnn_FOUND AND NOT TARGET OpenCVDnn::OpenCVDnn)
  add_library(OpenCVDnn::OpenCVDnn INTERFACE IMPORTED)
  set_target_properties(OpenCVDnn::OpenCVDnn PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${OpenCVDnn_INCLUDE_DIR};${OpenCVDnn_CONFIG_INCLUDE_DIR}"
    INTERFACE_LINK_LIBRARIES
      "${OpenCVDnn_DNN_LIBRARY};${OpenCVDnn_IMGPROC_LIBRARY};${OpenCVDnn_CORE_LIBRARY}")
  if(CMAKE_CROSSCOMPILING)
    # In a sysroot the linker must be told where the modules' own
    # dependencies (protobuf, TBB, BLAS, ...) are: /usr/lib and /lib.
    get_filename_component(libdir "${OpenCVDnn_CORE_LIBRARY}" DIRECTORY)
    string(REGEX REPLACE "/usr/lib/" "/lib/" rootlibdir "${libdir}")
    set_property(TARGET OpenCVDnn::OpenCVDnn PROPERTY
      INTERFACE_LINK_OPTIONS "LINKER:-rpath-link,${libdir}" "LINKER:-rpath-link,${rootlibdir}")
  endif()
endif()
