# The Windows zip (cpack in build/win64): the program, the licence, the
# manual as text and a README for Windows users.
install(TARGETS quorvel RUNTIME DESTINATION .)
install(FILES ${CMAKE_SOURCE_DIR}/LICENSE DESTINATION . RENAME LICENSE.txt)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/windows/README-Windows.txt DESTINATION .)
install(FILES ${CMAKE_BINARY_DIR}/quorvel-manual.txt DESTINATION .)
# The manual page as plain text, made from the same source as the Linux one.
find_program(GROFF groff REQUIRED)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/quorvel-manual.txt
  COMMAND ${GROFF} -man -Tutf8 -P-cbou ${CMAKE_SOURCE_DIR}/docs/quorvel.1 > ${CMAKE_BINARY_DIR}/quorvel-manual.txt
  DEPENDS ${CMAKE_SOURCE_DIR}/docs/quorvel.1 VERBATIM)
add_custom_target(manual_text ALL DEPENDS ${CMAKE_BINARY_DIR}/quorvel-manual.txt)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME quorvel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_SYSTEM_NAME win-${CMAKE_SYSTEM_PROCESSOR})
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
