# Run by cpack (CPACK_PROJECT_CONFIG_FILE): the Depends on the libraries the
# program and its crypto library link, from dpkg-shlibdeps over the build's
# files. The package does this itself instead of CPack's own shlibdeps pass,
# which would also give it maintainer scripts that run ldconfig for the
# private library folder, where the linker cache has nothing to do.
set(work "${CPACK_VANTORO_SHLIBDEPS_DIR}")
file(REMOVE_RECURSE "${work}")
# dpkg-shlibdeps wants to find a source package's control file.
file(MAKE_DIRECTORY "${work}/debian")
file(WRITE "${work}/debian/control" "")
execute_process(COMMAND dpkg-shlibdeps -O ${CPACK_VANTORO_ELF_FILES}
  WORKING_DIRECTORY "${work}" RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0 OR NOT out MATCHES "shlibs:Depends=([^\n]+)")
  message(FATAL_ERROR "dpkg-shlibdeps failed (${rc}): ${err}")
endif()
set(linked "${CMAKE_MATCH_1}")
# A package opened by name that the program also links (the transfer
# library, zlib) is named once, with the version the linked one needs.
set(depends "${linked}")
string(REPLACE ", " ";" by_name "${CPACK_DEBIAN_PACKAGE_DEPENDS}")
foreach(name ${by_name})
  if(NOT ", ${linked}," MATCHES ", ${name}[ ,]")
    string(APPEND depends ", ${name}")
  endif()
endforeach()
set(CPACK_DEBIAN_PACKAGE_DEPENDS "${depends}")
