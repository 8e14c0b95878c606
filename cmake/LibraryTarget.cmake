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
# the standard library's) asks for default visibility.
function(nn_shared_library target objects version_script)
  add_library(${target} SHARED $<TARGET_OBJECTS:${objects}>)
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/include)
  target_link_options(${target} PRIVATE
    -Wl,--version-script=${version_script} -Wl,--no-undefined -Wl,--exclude-libs,ALL)
  set_target_properties(${target} PROPERTIES LINK_DEPENDS ${version_script})
  target_link_libraries(${target} PRIVATE m)
endfunction()
