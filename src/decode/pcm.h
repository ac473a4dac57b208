// PCM codec internals reachable from tests and fuzzers.
#pragma once

// Reads a WAV or AIFF header from the contiguous bytes at the read position
// of streambuf and leaves the read position at the first audio byte, into
// the state of `pcm` (an opened PCM codec; any other is left alone). Input
// lock held.
struct CodecEntry;
void check_header(const CodecEntry &pcm);
