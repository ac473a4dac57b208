# The Windows zip (cpack in build/win64): the program, FFmpeg's DLLs for WMA
# and ALAC, the test server, and the texts with Windows line ends: the
# licence, the third-party notices, the manual for Windows and a README.
install(TARGETS quorvel RUNTIME DESTINATION .)
file(GLOB FFMPEG_DLLS ${QUORVEL_WIN_DEPS}/bin/avformat-*.dll ${QUORVEL_WIN_DEPS}/bin/avcodec-*.dll
     ${QUORVEL_WIN_DEPS}/bin/avutil-*.dll)
list(LENGTH FFMPEG_DLLS ffmpeg_dll_count)
if(NOT ffmpeg_dll_count EQUAL 3)
  message(FATAL_ERROR "FFmpeg's three DLLs are not in ${QUORVEL_WIN_DEPS}/bin (scripts/build-windows-deps.sh)")
endif()
install(FILES ${FFMPEG_DLLS} DESTINATION .)
# The test server runs with Python 3 for Windows (README-Windows.txt).
install(FILES ${CMAKE_SOURCE_DIR}/tools/quorvel-testserver DESTINATION . RENAME quorvel-testserver.py)
install(FILES ${CMAKE_SOURCE_DIR}/tools/plexo_server.py DESTINATION .)

find_program(GROFF groff REQUIRED)
set(text_dir ${CMAKE_BINARY_DIR}/zip-text)
# The manual page as plain text, from the same source as the Linux one
# without its Linux-only parts (-rW1).
add_custom_command(OUTPUT ${text_dir}/quorvel-manual.lf
  COMMAND ${CMAKE_COMMAND} -E make_directory ${text_dir}
  COMMAND ${GROFF} -man -Tutf8 -P-cbou -rW1 ${CMAKE_SOURCE_DIR}/docs/quorvel.1 > ${text_dir}/quorvel-manual.lf
  DEPENDS ${CMAKE_SOURCE_DIR}/docs/quorvel.1 VERBATIM)
add_custom_command(OUTPUT ${text_dir}/THIRD-PARTY.lf
  COMMAND ${CMAKE_COMMAND} -E make_directory ${text_dir}
  COMMAND ${CMAKE_COMMAND} -DSRC=${QUORVEL_WIN_DEPS}/../src -DARCH=${CMAKE_SYSTEM_PROCESSOR}
          -DOUT=${text_dir}/THIRD-PARTY.lf -P ${CMAKE_SOURCE_DIR}/cmake/third-party.cmake
  DEPENDS ${CMAKE_SOURCE_DIR}/cmake/third-party.cmake VERBATIM)
set(texts
  "${CMAKE_SOURCE_DIR}/LICENSE|LICENSE.txt"
  "${CMAKE_SOURCE_DIR}/packaging/windows/README-Windows.txt|README-Windows.txt"
  "${text_dir}/quorvel-manual.lf|quorvel-manual.txt"
  "${text_dir}/THIRD-PARTY.lf|THIRD-PARTY.txt")
foreach(entry ${texts})
  string(REPLACE "|" ";" parts "${entry}")
  list(GET parts 0 source)
  list(GET parts 1 name)
  add_custom_command(OUTPUT ${text_dir}/${name}
    COMMAND ${CMAKE_COMMAND} -DIN=${source} -DOUT=${text_dir}/${name} -P ${CMAKE_SOURCE_DIR}/cmake/crlf.cmake
    DEPENDS ${source} ${CMAKE_SOURCE_DIR}/cmake/crlf.cmake VERBATIM)
  list(APPEND crlf_texts ${text_dir}/${name})
endforeach()
add_custom_target(zip_texts ALL DEPENDS ${crlf_texts})
install(FILES ${crlf_texts} DESTINATION .)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME quorvel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_SYSTEM_NAME win-${CMAKE_SYSTEM_PROCESSOR})
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
