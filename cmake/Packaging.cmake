# Install rules and the Debian package (cpack -G DEB in the build directory).
include(GNUInstallDirs)

install(TARGETS quorvel RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# Manual pages and the changelog are installed compressed, as Debian policy asks.
foreach(doc docs/quorvel.1 packaging/changelog)
  get_filename_component(name ${doc} NAME)
  add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/packaging/${name}.gz
                     COMMAND gzip -9n -c ${CMAKE_SOURCE_DIR}/${doc} > ${CMAKE_BINARY_DIR}/packaging/${name}.gz
                     DEPENDS ${CMAKE_SOURCE_DIR}/${doc} VERBATIM)
  list(APPEND COMPRESSED_DOCS ${CMAKE_BINARY_DIR}/packaging/${name}.gz)
endforeach()
add_custom_target(compressed_docs ALL DEPENDS ${COMPRESSED_DOCS})
install(FILES ${CMAKE_BINARY_DIR}/packaging/quorvel.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
# systemd looks in /usr/local/lib/systemd/system too, so this suits both prefixes.
install(FILES ${CMAKE_SOURCE_DIR}/packaging/quorvel.service DESTINATION lib/systemd/system)
# The unit reads its options from this path whatever the prefix.
install(FILES ${CMAKE_SOURCE_DIR}/packaging/quorvel.default DESTINATION /etc/default RENAME quorvel)
# The test server, for trying the player out.
install(PROGRAMS ${CMAKE_SOURCE_DIR}/tools/quorvel-testserver DESTINATION ${CMAKE_INSTALL_DATADIR}/quorvel/tools)
install(FILES ${CMAKE_SOURCE_DIR}/tools/plexo_server.py DESTINATION ${CMAKE_INSTALL_DATADIR}/quorvel/tools)
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/LICENSE ${CMAKE_SOURCE_DIR}/packaging/copyright
              ${CMAKE_BINARY_DIR}/packaging/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quorvel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Quorvel developers <quorvel@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "headless network audio player driven by a music server")
set(CPACK_PACKAGE_DESCRIPTION "Quorvel plays what a music server tells it to over the plexo control
protocol: streams over HTTP and HTTPS in PCM, FLAC, MP3, AAC, Vorbis, Opus,
WMA, ALAC and DSD, gaplessly, on a sound device or to standard output.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Cross builds name their target, not the architecture of the host.
if(QUORVEL_ARM_ARCH)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${QUORVEL_ARM_ARCH})
endif()
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The runtime libraries, found by dpkg-shlibdeps from the binary itself.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# FFmpeg is loaded at run time, so the binary does not name it: its
# libraries of the ABI the decoder was built for are recommended, as only
# WMA and ALAC need them (the player says at start when they are missing).
foreach(lib avformat avcodec avutil)
  string(REGEX MATCH "^[0-9]+" major "${FFMPEG_lib${lib}_VERSION}")
  list(APPEND FFMPEG_PACKAGES "lib${lib}${major}")
endforeach()
list(JOIN FFMPEG_PACKAGES ", " CPACK_DEBIAN_PACKAGE_RECOMMENDS)
# The maintainer scripts enable, stop and disable the service with these.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "init-system-helpers (>= 1.54~)")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "python3")
set(CPACK_STRIP_FILES ON)
# The options are the user's to change: an upgrade keeps their edits. Only
# files under /etc are conffiles; the unit is changed with a drop-in
# (systemctl edit quorvel), so removing the package removes it.
file(WRITE ${CMAKE_BINARY_DIR}/packaging/conffiles "/etc/default/quorvel\n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/packaging/conffiles
    ${CMAKE_SOURCE_DIR}/packaging/debian/postinst ${CMAKE_SOURCE_DIR}/packaging/debian/prerm
    ${CMAKE_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
