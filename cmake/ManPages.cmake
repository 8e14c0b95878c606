# SPDX-License-Identifier: BSD-3-Clause
# A manual page for every installed tool, made by help2man from the tool's own
# --help and --version (so the page says what the program does), compressed
# as Debian keeps them and installed with the tool's component. Required for
# the Debian packages; elsewhere made where help2man is found.
# Cross-built tools run under the build's emulator.
if(NN_DEB_PACKAGING)
  find_program(NN_HELP2MAN help2man REQUIRED)
else()
  find_program(NN_HELP2MAN help2man)
endif()
if(NOT NN_HELP2MAN OR NOT (NN_INSTALLED_TOOLS OR NN_INSTALLED_EVAL_TOOLS))
  return()
endif()

# The page's NAME line (what whatis and apropos show), one per tool.
set(nn_whatis_ns_denoise "denoise sound files with the audio_net_ns noise suppressor")
set(nn_whatis_ppvpd_detect "report the boxes the ppvpd detector post-processor finds in pictures or tensors")
set(nn_whatis_ppvpd_encode "encode boxes from JSON into the detector's output tensors")
set(nn_whatis_ns_testsignal "make a speech-like test signal and a noisy copy of it")
set(nn_whatis_ns_snr "print the SNR of sound files against a clean one")
set(nn_whatis_ns_peers "denoise a WAV file with an established noise suppressor, for comparison")

# The pages' date is the release's (Version.cmake), not the build's.
set(man_dir ${PROJECT_BINARY_DIR}/man)
file(MAKE_DIRECTORY ${man_dir})
set(man_pages "")
foreach(t IN LISTS NN_INSTALLED_TOOLS NN_INSTALLED_EVAL_TOOLS)
  if(NOT DEFINED nn_whatis_${t})
    message(FATAL_ERROR "cmake/ManPages.cmake: no NAME line for the tool ${t}")
  endif()
  set(program $<TARGET_FILE:${t}>)
  if(CMAKE_CROSSCOMPILING)
    # help2man runs one program path: a wrapper that runs the tool emulated.
    list(JOIN CMAKE_CROSSCOMPILING_EMULATOR " " emulator)
    set(program ${man_dir}/${t})
    file(GENERATE OUTPUT ${program} CONTENT "#!/bin/sh\nexec ${emulator} $<TARGET_FILE:${t}> \"$@\"\n"
         FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE)
  endif()
  add_custom_command(
    OUTPUT ${man_dir}/${t}.1.gz
    COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=${NN_RELEASE_EPOCH}
            ${NN_HELP2MAN} --no-info "--name=${nn_whatis_${t}}" --output=${man_dir}/${t}.1
            ${program}
    COMMAND gzip -9nf ${man_dir}/${t}.1
    DEPENDS ${t}
    COMMENT "Manual page of ${t}"
    VERBATIM)
  get_target_property(component ${t} NN_INSTALL_COMPONENT)
  install(FILES ${man_dir}/${t}.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT ${component})
  list(APPEND man_pages ${man_dir}/${t}.1.gz)
endforeach()
add_custom_target(man_pages ALL DEPENDS ${man_pages})
