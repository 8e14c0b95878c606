# SPDX-License-Identifier: BSD-3-Clause
# Flags every deliverable library (and the objects it is built from) uses:
# hidden symbols by default, exports listed explicitly, warnings clean.
function(nn_library_flags target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -ffp-contract=off -fno-fast-math)
  set_target_properties(${target} PROPERTIES
    CXX_VISIBILITY_PRESET hidden
    C_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    POSITION_INDEPENDENT_CODE ON)
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/include)
endfunction()

# A shared deliverable built from an object library. The version script keeps
# the dynamic symbol table to the listed names even where a header (such as
# the standard library's) asks for default visibility. The SONAME is the plain
# file name (no version suffix): hosts linked against the device's libraries
# record exactly that name. Users of the installed package include the headers
# from include/tavimor_nn; tavimor_nn::<target> names it in both trees.
function(nn_shared_library target objects version_script)
  nn_library_version(${objects} ${target})
  add_library(${target} SHARED $<TARGET_OBJECTS:${objects}>)
  add_library(tavimor_nn::${target} ALIAS ${target})
  target_include_directories(${target} PUBLIC
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
    $<BUILD_INTERFACE:${NN_GENERATED_INCLUDE_DIR}>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/tavimor_nn>)
  target_link_options(${target} PRIVATE
    -Wl,--version-script=${version_script} -Wl,--no-undefined -Wl,--exclude-libs,ALL)
  set_target_properties(${target} PROPERTIES LINK_DEPENDS ${version_script})
  target_link_libraries(${target} PRIVATE m)
endfunction()

# Adds the read-only version string of library <name> to its objects.
function(nn_library_version objects name)
  set(NN_LIBRARY ${name})
  set(source ${CMAKE_CURRENT_BINARY_DIR}/${name}_version.cpp)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/library_version.cpp.in ${source} @ONLY)
  target_sources(${objects} PRIVATE ${source})
  target_link_libraries(${objects} PRIVATE nn_version)
endfunction()
