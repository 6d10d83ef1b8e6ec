# Installed files besides the two programs (manual pages, AppStream data, Debian docs) and the
# Debian package made by `cpack -G DEB` (`make package`).
include(GNUInstallDirs)

set(SELVO_PACKAGE_CONTACT "Selvo Master maintainers <maintainers@selvo-master.example>"
    CACHE STRING "Maintainer written into the Debian package")
set(pkg_src ${PROJECT_SOURCE_DIR}/packaging)
set(pkg_out ${PROJECT_BINARY_DIR}/packaging)
file(MAKE_DIRECTORY ${pkg_out})

# Manual pages. selvo-cli's is generated from its help texts after each link, so the page
# cannot drift from the options; selvo's is written by hand (it has no options to drift).
# Debian wants them compressed with gzip -9n (no name or time stamp: reproducible).
find_program(SELVO_GZIP gzip REQUIRED)
configure_file(${pkg_src}/selvo.1.in ${pkg_out}/selvo.1 @ONLY)
add_custom_command(
  OUTPUT ${pkg_out}/selvo-cli.1 ${pkg_out}/selvo-cli.1.gz
  COMMAND sh ${pkg_src}/cli-manpage.sh $<TARGET_FILE:selvo-cli> ${pkg_out}/selvo-cli.1
          ${SELVO_VERSION} ${pkg_src}/selvo-cli.tail.roff
  COMMAND ${SELVO_GZIP} -9nkf ${pkg_out}/selvo-cli.1
  DEPENDS selvo-cli ${pkg_src}/cli-manpage.sh ${pkg_src}/help2roff.awk ${pkg_src}/selvo-cli.tail.roff
  COMMENT "Manual page selvo-cli.1 from selvo-cli --help"
  VERBATIM)
add_custom_command(
  OUTPUT ${pkg_out}/selvo.1.gz
  COMMAND ${SELVO_GZIP} -9nkf ${pkg_out}/selvo.1
  DEPENDS ${pkg_out}/selvo.1
  VERBATIM)
configure_file(${pkg_src}/changelog ${pkg_out}/changelog @ONLY)
add_custom_command(
  OUTPUT ${pkg_out}/changelog.gz
  COMMAND ${SELVO_GZIP} -9nkf ${pkg_out}/changelog
  DEPENDS ${pkg_out}/changelog
  VERBATIM)
add_custom_target(manpages ALL DEPENDS ${pkg_out}/selvo-cli.1.gz ${pkg_out}/selvo.1.gz ${pkg_out}/changelog.gz)

install(FILES ${pkg_out}/selvo-cli.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
if(SELVO_APP)
  install(FILES ${pkg_out}/selvo.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${PROJECT_SOURCE_DIR}/resources/io.github.selvo.SelvoMaster.metainfo.xml
          DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
endif()
install(FILES ${pkg_src}/copyright ${pkg_out}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/selvo)

# Relocations resolved at start and made read-only (the distribution's hardening default).
foreach(program selvo selvo-cli)
  if(TARGET ${program})
    target_link_options(${program} PRIVATE LINKER:-z,relro LINKER:-z,now)
  endif()
endforeach()

# The menu entry, the AppStream data and the manual pages must pass the tools that read them
# (desktop-file-utils, appstream, groff as man-db runs it).
if(SELVO_TESTS)
  enable_testing()
  add_test(NAME packaging_desktop_entry
           COMMAND desktop-file-validate ${PROJECT_SOURCE_DIR}/resources/selvo.desktop)
  add_test(NAME packaging_metainfo
           COMMAND appstreamcli validate --no-net
                   ${PROJECT_SOURCE_DIR}/resources/io.github.selvo.SelvoMaster.metainfo.xml)
  add_test(NAME packaging_manpages
           COMMAND sh ${pkg_src}/check-manpages.sh ${pkg_out}/selvo-cli.1 ${pkg_out}/selvo.1)
endif()

# The Debian package. Library dependencies are read from the executables by dpkg-shlibdeps;
# what is loaded at run time (libmp3lame) or only named by the screen (the fonts) is added here.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME selvo)
set(CPACK_PACKAGE_VENDOR "Selvo Master")
set(CPACK_PACKAGE_VERSION ${SELVO_VERSION})
set(CPACK_PACKAGE_CONTACT ${SELVO_PACKAGE_CONTACT})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libmp3lame0, fonts-inter, fonts-jetbrains-mono")
# FFmpeg is opened at run time (src/intake/ffmpeg_api.hpp), out of dpkg-shlibdeps' sight: its
# libraries of the major versions built against.
foreach(lib avutil avcodec avformat)
  string(REGEX MATCH "^[0-9]+" major "${FFMPEG_lib${lib}_VERSION}")
  string(APPEND CPACK_DEBIAN_PACKAGE_DEPENDS ", lib${lib}${major}")
endforeach()
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "mastering suite for finished stereo tracks
Selvo Master opens one finished stereo track and plays it through a mastering
chain (input gain, low cut, five-band EQ, bus compressor, tape saturation,
mid/side width, true-peak look-ahead maximizer) while every setting is edited.
It meters EBU R128 loudness and true peak, compares with the source at equal
loudness, proposes settings through an assistant that detects the style,
levels the master to a loudness target and exports WAV or MP3.
.
The package holds the desktop program selvo (GTK 3 and WebKitGTK) and the
command-line tool selvo-cli (measure, analyze, master, demo, play, serve).")
include(CPack)
