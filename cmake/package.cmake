# The installed program and the Debian package (scripts/package.sh builds and
# checks it): what goes where, the desktop files, icons, manual page and the
# package's control data. Everything here takes the product version from
# project() and the application id below.

set(VANTORO_APP_ID org.vantoro.vantoro)
# The date of this release, for the metainfo, the manual page and the
# package changelog (each release sets it with the version).
set(VANTORO_RELEASE_DATE 2026-12-13)
set(VANTORO_CHANGELOG_DATE "Sun, 13 Dec 2026 12:00:00 +0000")
set(VANTORO_DEVELOPER "Vantoro developers")
set(VANTORO_MAINTAINER "${VANTORO_DEVELOPER} <packages@vantoro.org>")
set(VANTORO_RELEASE_VERSION ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH})
set(VANTORO_PACKAGE_PREFIX /usr)
# The crypto library is the program's own: off the linker's default path, so
# no other program loads it, and found by the program through its run path
# (CMAKE_INSTALL_RPATH names this folder).
set(VANTORO_PRIVATE_LIBDIR lib/vantoro)
# The project's web pages: the metainfo links the home page and the bug
# tracker, the control file names the home page, and a software centre shows
# the screenshot published at VANTORO_SCREENSHOT_URL (a metainfo names its
# screenshots by web address only). The project has no web pages yet: each
# stays empty until it has one, and whatever needs it is left out.
set(VANTORO_HOMEPAGE_URL "")
set(VANTORO_BUGTRACKER_URL "")
set(VANTORO_SCREENSHOT_URL "")
# The main window with a box and its files, as the whole-flow window test
# saves it (VANTORO_SCREENSHOTS=<dir> ctest -R '^WholeFlow\.'); the package
# carries it as /usr/share/vantoro/screenshots/main-window.png.
set(VANTORO_SCREENSHOT ${CMAKE_SOURCE_DIR}/packaging/screenshots/main-window.png)

set(packaging ${CMAKE_SOURCE_DIR}/packaging)
set(staged ${CMAKE_BINARY_DIR}/packaging)
file(MAKE_DIRECTORY ${staged})

set(VANTORO_METAINFO_URLS "")
if(VANTORO_HOMEPAGE_URL)
  string(APPEND VANTORO_METAINFO_URLS "\n  <url type=\"homepage\">${VANTORO_HOMEPAGE_URL}</url>")
endif()
if(VANTORO_BUGTRACKER_URL)
  string(APPEND VANTORO_METAINFO_URLS "\n  <url type=\"bugtracker\">${VANTORO_BUGTRACKER_URL}</url>")
endif()
set(VANTORO_METAINFO_SCREENSHOTS "")
if(VANTORO_SCREENSHOT_URL)
  string(APPEND VANTORO_METAINFO_SCREENSHOTS "
  <screenshots>
    <screenshot type=\"default\">
      <caption>The main window with a box and its files</caption>
      <image>${VANTORO_SCREENSHOT_URL}</image>
    </screenshot>
  </screenshots>")
endif()
configure_file(${packaging}/${VANTORO_APP_ID}.metainfo.xml.in ${staged}/${VANTORO_APP_ID}.metainfo.xml @ONLY)
configure_file(${packaging}/vantoro.1.in ${staged}/vantoro.1 @ONLY)
configure_file(${packaging}/changelog.in ${staged}/changelog.Debian @ONLY)

# The machine-readable copyright file carries LICENSE's terms as the Expat
# licence (its name there), with LICENSE's years and holder (CMakeLists.txt
# reads them).
file(READ ${CMAKE_SOURCE_DIR}/LICENSE licence)
string(FIND "${licence}" "Permission is hereby" terms_start)
string(SUBSTRING "${licence}" ${terms_start} -1 terms)
string(REGEX REPLACE "\n+$" "" terms "${terms}")
string(REPLACE "\n\n" "\n.\n" terms "${terms}")
string(REPLACE "\n" "\n " terms "${terms}")
file(CONFIGURE OUTPUT ${staged}/copyright CONTENT
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: vantoro

Files: *
Copyright: ${VANTORO_COPYRIGHT_YEARS} ${VANTORO_COPYRIGHT_HOLDER}
License: Expat

License: Expat
 ${terms}
")

# Compressed as Debian wants them: best compression, no name or time stamp.
find_program(GZIP_PROGRAM gzip REQUIRED)
add_custom_command(
  OUTPUT ${staged}/vantoro.1.gz ${staged}/changelog.Debian.gz
  COMMAND ${GZIP_PROGRAM} -9nkf ${staged}/vantoro.1 ${staged}/changelog.Debian
  DEPENDS ${staged}/vantoro.1 ${staged}/changelog.Debian
  COMMENT "Compressing the manual page and the package changelog")

# The application icon in the theme's sizes, drawn from the product picture.
set(VANTORO_ICON_SIZES 16 24 32 48 64 128 256)
set(icon_svg ${CMAKE_SOURCE_DIR}/resources/images/dialog_logo.svg)
set(icon_pngs "")
find_program(RSVG_CONVERT rsvg-convert)
if(RSVG_CONVERT)
  foreach(n ${VANTORO_ICON_SIZES})
    set(png ${staged}/icons/${n}x${n}/${VANTORO_APP_ID}.png)
    add_custom_command(
      OUTPUT ${png}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${staged}/icons/${n}x${n}
      COMMAND ${RSVG_CONVERT} -w ${n} -h ${n} -o ${png} ${icon_svg}
      DEPENDS ${icon_svg}
      COMMENT "Drawing the ${n}x${n} application icon")
    list(APPEND icon_pngs ${png})
    install(FILES ${png} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${n}x${n}/apps)
  endforeach()
endif()
add_custom_target(vantoro_desktop_files ALL DEPENDS ${icon_pngs} ${staged}/vantoro.1.gz ${staged}/changelog.Debian.gz)

# What is installed. Files 0644, programs 0755, folders 0755, whatever the
# umask of the one who builds.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(file_mode OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
install(TARGETS vantoro RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(TARGET kelvox)
  set_target_properties(kelvox PROPERTIES INSTALL_RPATH "")
  install(TARGETS kelvox LIBRARY DESTINATION ${VANTORO_PRIVATE_LIBDIR} PERMISSIONS ${file_mode})
endif()
# Stripped as Debian strips: no symbols, no compiler notes; the library
# keeps what the loader needs.
install(CODE "set(vantoro_strip \"${CMAKE_STRIP}\")")
install(CODE [[
  set(installed "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
  execute_process(COMMAND "${vantoro_strip}" --remove-section=.comment --remove-section=.note
    "${installed}/bin/vantoro" RESULT_VARIABLE program_rc)
  set(library_rc 0)
  if(EXISTS "${installed}/lib/vantoro/libkelvox.so")
    execute_process(COMMAND "${vantoro_strip}" --remove-section=.comment --remove-section=.note --strip-unneeded
      "${installed}/lib/vantoro/libkelvox.so" RESULT_VARIABLE library_rc)
  endif()
  if(NOT program_rc EQUAL 0 OR NOT library_rc EQUAL 0)
    message(FATAL_ERROR "stripping the installed program or library failed")
  endif()
]])
file(GLOB invitation_templates ${CMAKE_SOURCE_DIR}/resources/templates/vantoro_invitation_*.html)
install(FILES ${invitation_templates} DESTINATION ${CMAKE_INSTALL_DATADIR}/vantoro PERMISSIONS ${file_mode})
install(FILES ${packaging}/${VANTORO_APP_ID}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications PERMISSIONS ${file_mode})
install(FILES ${packaging}/${VANTORO_APP_ID}-autostart.desktop DESTINATION /etc/xdg/autostart
  RENAME ${VANTORO_APP_ID}.desktop PERMISSIONS ${file_mode})
install(FILES ${staged}/${VANTORO_APP_ID}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo PERMISSIONS ${file_mode})
install(FILES ${packaging}/${VANTORO_APP_ID}.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/mime/packages PERMISSIONS ${file_mode})
install(FILES ${icon_svg} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
  RENAME ${VANTORO_APP_ID}.svg PERMISSIONS ${file_mode})
install(FILES ${VANTORO_SCREENSHOT} DESTINATION ${CMAKE_INSTALL_DATADIR}/vantoro/screenshots
  PERMISSIONS ${file_mode})
install(FILES ${staged}/vantoro.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 PERMISSIONS ${file_mode})
install(FILES ${staged}/copyright ${staged}/changelog.Debian.gz DESTINATION ${CMAKE_INSTALL_DOCDIR} PERMISSIONS ${file_mode})
# lintian's remarks that do not apply here, each with its reason.
install(FILES ${packaging}/vantoro.lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
  RENAME vantoro PERMISSIONS ${file_mode})

# The Debian package: vantoro_<version>-<build>_amd64.deb.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vantoro)
set(CPACK_PACKAGE_VERSION ${VANTORO_RELEASE_VERSION})
set(CPACK_DEBIAN_PACKAGE_RELEASE ${PROJECT_VERSION_TWEAK})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX ${VANTORO_PACKAGE_PREFIX})
set(CPACK_PACKAGE_CONTACT "${VANTORO_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VANTORO_MAINTAINER}")
if(VANTORO_HOMEPAGE_URL)
  set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${VANTORO_HOMEPAGE_URL})
endif()
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "keeps folders in sync, end-to-end encrypted")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Vantoro is a desktop client that keeps boxes in sync: folders on your disk
whose files are shared, end-to-end encrypted, with the other members of each
box through your provider's server.
.
You create boxes, invite members by e-mail and give each a role, see who
changed what and when, restore older versions and deleted files and publish
download links for files; everything else happens in the background.
.
No public provider comes with it: it reaches only the provider you give it.
On the first page of its account setup press Ctrl+M for the provider page
and type your provider's URL, user name and password; the provider's
certificate must be trusted by the system or placed beside the program as
/usr/bin/cacert.pem. The manual page, vantoro(1), says more.")
# Linked libraries come from dpkg-shlibdeps (cmake/package_depends.cmake, run
# by cpack, which leaves out of this list what they already name); these are
# opened or run by name: the transfer and proxy-script libraries, zlib, the
# desktop tools (opening files and links, the default browser, file types),
# the display check, the process list, name look-ups, file types by content,
# and the icon theme.
set(CPACK_VANTORO_ELF_FILES ${CMAKE_BINARY_DIR}/bin/vantoro ${CMAKE_BINARY_DIR}/bin/libkelvox.so)
set(CPACK_VANTORO_SHLIBDEPS_DIR ${staged}/shlibdeps)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_SOURCE_DIR}/cmake/package_depends.cmake)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
  "libcurl4, libpacparser1, zlib1g, xdg-utils, x11-utils, procps, bind9-dnsutils, libfile-mimeinfo-perl, hicolor-icon-theme")
# The help window's web view (its library is opened by name, and the window
# says what is missing without it) and the tips window's snapshot.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libwebkit2gtk-4.1-0, imagemagick")
# The autostart entry is a configuration file: the admin's change survives an upgrade.
file(WRITE ${staged}/conffiles "/etc/xdg/autostart/${VANTORO_APP_ID}.desktop\n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${staged}/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
include(CPack)
