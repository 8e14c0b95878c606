# Finds OpenCV's modules from their Debian -dev packages alone
# (libopencv-core-dev, libopencv-dnn-dev, libopencv-imgproc-dev). OpenCV's own
# CMake package comes with libopencv-dev, which pulls in every module, among
# them imgcodecs, which cannot be installed for armhf beside the amd64 one; so
# the package is used where present and otherwise the headers and libraries
# are found directly (within CMAKE_FIND_ROOT_PATH when cross-compiling).
#
#   find_package(OpenCV COMPONENTS core dnn imgproc)
#
# defines OpenCV_FOUND, OpenCV_VERSION, OpenCV_INCLUDE_DIRS, OpenCV_LIBS and
# the imported targets opencv_<component>, as OpenCV's own package does.

find_package(OpenCV CONFIG QUIET COMPONENTS ${OpenCV_FIND_COMPONENTS})
if(OpenCV_FOUND)
  include(FindPackageHandleStandardArgs)
  find_package_handle_standard_args(OpenCV CONFIG_MODE)
  return()
endif()

if(NOT OpenCV_FIND_COMPONENTS)
  set(OpenCV_FIND_COMPONENTS core)
endif()

find_path(OpenCV_INCLUDE_DIR opencv2/core/version.hpp PATH_SUFFIXES opencv4)
if(OpenCV_INCLUDE_DIR AND EXISTS ${OpenCV_INCLUDE_DIR}/opencv2/core/version.hpp)
  file(STRINGS ${OpenCV_INCLUDE_DIR}/opencv2/core/version.hpp _cv_version_lines
       REGEX "#define CV_VERSION_(MAJOR|MINOR|REVISION) ")
  foreach(part MAJOR MINOR REVISION)
    string(REGEX REPLACE ".*CV_VERSION_${part} +([0-9]+).*" "\\1" _cv_${part} "${_cv_version_lines}")
  endforeach()
  set(OpenCV_VERSION ${_cv_MAJOR}.${_cv_MINOR}.${_cv_REVISION})
endif()

set(OpenCV_LIBS)
set(_cv_required OpenCV_INCLUDE_DIR)
foreach(component ${OpenCV_FIND_COMPONENTS})
  find_library(OpenCV_${component}_LIBRARY opencv_${component})
  list(APPEND _cv_required OpenCV_${component}_LIBRARY)
  if(OpenCV_${component}_LIBRARY)
    set(OpenCV_${component}_FOUND TRUE)
  endif()
endforeach()

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(OpenCV
  REQUIRED_VARS ${_cv_required}
  VERSION_VAR OpenCV_VERSION
  HANDLE_COMPONENTS)

if(OpenCV_FOUND)
  set(OpenCV_INCLUDE_DIRS ${OpenCV_INCLUDE_DIR})
  foreach(component ${OpenCV_FIND_COMPONENTS})
    if(NOT TARGET opencv_${component})
      add_library(opencv_${component} UNKNOWN IMPORTED)
      set_target_properties(opencv_${component} PROPERTIES
        IMPORTED_LOCATION ${OpenCV_${component}_LIBRARY}
        INTERFACE_INCLUDE_DIRECTORIES ${OpenCV_INCLUDE_DIR})
    endif()
    list(APPEND OpenCV_LIBS opencv_${component})
  endforeach()
endif()
mark_as_advanced(OpenCV_INCLUDE_DIR)
