// PCM codec internals reachable from tests and fuzzers.
#pragma once

// Reads a WAV or AIFF header from the contiguous bytes at the read position
// of streambuf and leaves the read position at the first audio byte. The
// PCM codec must be open; input lock held.
void check_header();
