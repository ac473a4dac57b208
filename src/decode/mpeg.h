// Internals of the two MPEG audio codecs (mad.cpp, mpg.cpp) that are worth
// reaching from tests.
#pragma once

#include <cstdint>

// libmad fixed point (28 fraction bits) to a frame sample with 24
// significant bits in bits 8 to 31.
int32_t mad_scale(int32_t fixed);

// Gapless trims read from a LAME/Xing header, in frames; the 529 frames of
// libmad's own delay are included.
struct LameTrims {
    uint32_t skip = 0;
    uint64_t samples = 0;
    uint32_t padding = 0;
    uint32_t delay = 0;
};
// `frame` is the first MPEG frame, `bytes` how many of its bytes may be read.
// Returns false when there is no LAME header.
bool parse_lame_header(const uint8_t *frame, uint32_t bytes, LameTrims *trims);
// Length of the ID3v2 tag at the read position of streambuf (with its
// footer), 0 when there is none. input lock held, `bytes` readable.
uint32_t check_id3_tag(uint32_t bytes);

// Widens `samples` signed 16-bit samples at `buf` to 32 bits in place
// (`buf` must have room for twice as many bytes).
void mpg_widen(uint8_t *buf, uint32_t samples);
// Makes this mpg123 codec ask the library for 16-bit output even when 32-bit
// is offered, from its next open (exercises the widening with the real
// library). Other codecs are left alone.
struct CodecEntry;
void mpg_force_short_samples(const CodecEntry &codec, bool on);
