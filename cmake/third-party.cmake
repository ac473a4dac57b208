# Writes THIRD-PARTY.txt for the Windows zip: the licence of every library
# quorvel.exe links statically, and of the FFmpeg DLLs beside it, from the
# sources scripts/build-windows-deps.sh built them from.
#   cmake -DSRC=<deps>/src -DARCH=x86_64|i686 -DOUT=<file> -P cmake/third-party.cmake
# Each entry: the name, how it is in the zip, and its licence files.
set(entries
  "PortAudio|linked into quorvel.exe|portaudio19/LICENSE.txt"
  "OpenSSL|linked into quorvel.exe|openssl/LICENSE.txt"
  "libFLAC (FLAC)|linked into quorvel.exe|flac/COPYING.Xiph"
  "mpg123|linked into quorvel.exe|mpg123/COPYING"
  "libogg|linked into quorvel.exe|libogg/COPYING"
  "libvorbis|linked into quorvel.exe|libvorbis/COPYING"
  "Opus|linked into quorvel.exe|opus/COPYING"
  "opusfile|linked into quorvel.exe|opusfile/COPYING"
  "libsoxr|linked into quorvel.exe|libsoxr/LICENCE,libsoxr/COPYING.LGPL"
  "FAAD2|linked into quorvel.exe|faad2/COPYING"
  "FFmpeg (libavformat, libavcodec, libavutil)|the DLLs avformat-59.dll, avcodec-59.dll, avutil-57.dll|ffmpeg/LICENSE.md,ffmpeg/COPYING.LGPLv2.1"
)
if(ARCH STREQUAL "i686")
  set(MINGW_ARCH i686)
else()
  set(MINGW_ARCH x86-64)
endif()
# The compiler's runtime (libstdc++, libgcc) and the mingw-w64 runtime with
# winpthreads, linked in as well: Debian's notices of them.
set(runtime
  "GCC runtime libraries (libstdc++, libgcc: GPL with the GCC Runtime Library Exception)|linked into quorvel.exe|/usr/share/doc/gcc-mingw-w64-base/copyright"
  "mingw-w64 runtime and winpthreads|linked into quorvel.exe|/usr/share/doc/mingw-w64-${MINGW_ARCH}-dev/copyright"
)
set(text "Third-party software in Quorvel for Windows\n===========================================\n\n")
string(APPEND text "quorvel.exe itself is under the GNU General Public License, version 3 or\n"
                   "later (LICENSE.txt). It contains the libraries below, each under its own\n"
                   "licence, given here in full.\n")
foreach(entry ${entries} ${runtime})
  string(REPLACE "|" ";" parts "${entry}")
  list(GET parts 0 name)
  list(GET parts 1 how)
  list(GET parts 2 files)
  string(REPLACE "," ";" files "${files}")
  string(APPEND text "\n\n==============================================================================\n"
                     "${name}: ${how}\n"
                     "==============================================================================\n")
  foreach(file ${files})
    if(NOT IS_ABSOLUTE ${file})
      set(file ${SRC}/${file})
    endif()
    if(NOT EXISTS ${file})
      message(FATAL_ERROR "licence file missing: ${file}")
    endif()
    file(READ ${file} body)
    string(APPEND text "\n${body}")
  endforeach()
endforeach()
file(WRITE ${OUT} "${text}")
