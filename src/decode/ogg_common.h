// Pieces shared by the two Ogg codecs (vorbis.cpp, opus.cpp): both pull
// bytes through a read callback and get 16-bit samples from their library.
#pragma once

#include <cstddef>
#include <cstdint>

// Most frames asked of the library in one step.
constexpr uint32_t OGG_MAX_FRAMES = 2048;

// Where the library's 16-bit samples go this step, and how many frames fit
// there: the codec's destination itself, where they are widened in place.
struct OggTarget {
    int16_t *samples;
    uint32_t frames;
};
OggTarget ogg_target();
// Widens the first `frames` frames of `channels` (1 or 2) 16-bit samples
// at t.samples into output frames in place and commits them.
void ogg_write_frames(const OggTarget &t, uint32_t frames, int channels);
