# SPDX-License-Identifier: BSD-3-Clause
# Run by CPack after it has built the Debian packages (CPACK_POST_BUILD_SCRIPTS),
# for what CPack cannot do itself: each package is unpacked with its control
# area, changed and built again.
#   - CPACK_NN_MULTIARCH_SAME / _FOREIGN: the packages that get "Multi-Arch:
#     same" / "Multi-Arch: foreign";
#   - CPACK_NN_NO_MAINTAINER_SCRIPTS: the packages whose postinst and postrm
#     CPack wrote only to run ldconfig. The package's ldconfig trigger does
#     that, and a postrm would keep a removed package in state "rc".
find_program(DPKG_DEB dpkg-deb REQUIRED)
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  if(NOT deb MATCHES "\\.deb$")
    continue()
  endif()
  execute_process(COMMAND ${DPKG_DEB} -f ${deb} Package OUTPUT_VARIABLE package
                  OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  set(multiarch "")
  if(package IN_LIST CPACK_NN_MULTIARCH_SAME)
    set(multiarch same)
  elseif(package IN_LIST CPACK_NN_MULTIARCH_FOREIGN)
    set(multiarch foreign)
  endif()
  set(drop_scripts OFF)
  if(package IN_LIST CPACK_NN_NO_MAINTAINER_SCRIPTS)
    set(drop_scripts ON)
  endif()
  if(NOT multiarch AND NOT drop_scripts)
    continue()
  endif()

  get_filename_component(tree "${deb}.tree" ABSOLUTE)
  file(REMOVE_RECURSE ${tree})
  execute_process(COMMAND ${DPKG_DEB} --raw-extract ${deb} ${tree} COMMAND_ERROR_IS_FATAL ANY)
  if(multiarch)
    file(READ ${tree}/DEBIAN/control control)
    if(NOT control MATCHES "\nMulti-Arch:")
      string(REGEX REPLACE "(^|\n)(Architecture: [^\n]*\n)" "\\1\\2Multi-Arch: ${multiarch}\n" control
             "${control}")
      if(NOT control MATCHES "\nMulti-Arch: ${multiarch}\n")
        message(FATAL_ERROR "${package}: no Architecture field to put Multi-Arch after")
      endif()
      file(WRITE ${tree}/DEBIAN/control "${control}")
    endif()
  endif()
  if(drop_scripts)
    foreach(script postinst postrm)
      if(EXISTS ${tree}/DEBIAN/${script})
        file(READ ${tree}/DEBIAN/${script} body)
        # Only CPack's own ldconfig call goes; anything else is a mistake to see.
        if(NOT body MATCHES "ldconfig")
          message(FATAL_ERROR "${package}: ${script} does more than run ldconfig")
        endif()
        file(REMOVE ${tree}/DEBIAN/${script})
      endif()
    endforeach()
  endif()
  execute_process(COMMAND ${DPKG_DEB} --root-owner-group -Zxz --build ${tree} ${deb}
                  OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE ${tree})
  message(STATUS "${package}: Multi-Arch ${multiarch}, maintainer scripts dropped: ${drop_scripts}")
endforeach()
