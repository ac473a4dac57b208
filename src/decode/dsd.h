// DSD file codec internals reachable from tests and fuzzers.
#pragma once

// Reads DSF or DSDIFF header chunks at the read position of streambuf: 1 at
// the sample data, 0 when more bytes are needed, -1 on error. The DSD codec
// must be open; input lock held.
int read_header();
