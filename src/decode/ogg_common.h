// Pieces shared by the two Ogg codecs (vorbis.cpp, opus.cpp): both pull
// bytes through a read callback and get 16-bit samples from their library.
#pragma once

#include <cstddef>
#include <cstdint>


// Most frames asked of the library in one step.
constexpr uint32_t OGG_MAX_FRAMES = 2048;
// 2048 stereo frames of 16-bit samples.
constexpr size_t OGG_SCRATCH_BYTES = 16384;

// Sets the coming track up in the output. Takes outputbuf.lock.
void ogg_start_track(uint32_t rate);
// Where the library's samples go this step and how many frames fit there.
struct OggTarget {
    int16_t *samples;
    uint32_t frames;
};
OggTarget ogg_target(int16_t *scratch, bool direct);
// Widens `frames` frames of `channels` (1 or 2) 16-bit samples at `src`
// into output frames. Direct: written at outputbuf's write position, which
// is advanced (takes outputbuf.lock; not to be held). Otherwise widened in place in the
// processing stage's input buffer and in_frames set.
void ogg_write_frames(bool direct, const int16_t *src, uint32_t frames, int channels);
