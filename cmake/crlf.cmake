# Copies a text file with Windows line ends: cmake -DIN=... -DOUT=... -P cmake/crlf.cmake
file(READ ${IN} text)
string(REPLACE "\r\n" "\n" text "${text}")
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE ${OUT} "${text}")
