// AAC codec internals reachable from tests and fuzzers.
#pragma once

#include <cstdint>

struct CodecEntry;

// Walks MP4 boxes at the read position of streambuf into the state of `aac`
// (input lock held, the AAC codec opened for MP4; -1 for another codec). 1: the audio data is reached and the
// decoder is set up, *rate and *channels filled in; 0: more bytes are
// needed; -1: the header is unusable.
// An mdat before any moov asks the stream for the index at mdat's end and
// returns 0 until it came.
int read_mp4_header(const CodecEntry &aac, unsigned long *rate, unsigned char *channels);
// Walks an index fetched from file offset `offset` as the read of the
// resource's end delivered it. 1: a moov was walked, -1: none or malformed.
int mp4_take_index(const CodecEntry &aac, const uint8_t *data, uint32_t len, uint64_t offset);
// Whether the walk waits for the index it asked for at *offset.
bool mp4_index_wanted(const CodecEntry &aac, uint64_t *offset);

// MPEG-4 descriptor length: up to 4 bytes of 7 bits each, most significant
// first, while the top bit is set. Advances *cursor; never reads at or past
// `end` (sets *cursor to nullptr when the length runs past it).
uint32_t mp4_desc_length(const uint8_t **cursor, const uint8_t *end);

// Encoder delay and padding as the decode step applies them to each decoded
// frame of `frames` frames.
struct FaadTrims {
    uint32_t skip = 0;     // frames still to drop at the start
    uint64_t samples = 0;  // frames still to play, when `limited`
    bool limited = false;  // a sample count is known for the track
    bool empty = false;    // the last decode gave no samples
    uint32_t unit = 0;     // track samples per access unit (stts), 0 if unknown
    bool scaled = false;   // the counts were matched to the output's frames
};
// Returns the frames to write; *front receives how many to drop first.
uint32_t faad_trim(FaadTrims &t, uint32_t frames, uint32_t *front);
