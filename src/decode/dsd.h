// DSD file codec internals reachable from tests and fuzzers.
#pragma once

// Reads DSF or DSDIFF header chunks at the read position of streambuf: 1 at
// the sample data, 0 when more bytes are needed, -1 on error (or when `dsd`
// is another codec), into the state of `dsd`, an opened DSD codec. Input
// lock held.
struct CodecEntry;
int read_header(const CodecEntry &dsd);
