# Copies the installed data of the source tree (SRC) into the build tree (DST),
# when there is any; files already up to date are left alone.
if(IS_DIRECTORY "${SRC}")
  file(COPY "${SRC}/" DESTINATION "${DST}")
else()
  file(MAKE_DIRECTORY "${DST}")
endif()
