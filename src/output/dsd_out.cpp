// DSD on the output side: DoP marking, inversion and silence of the frames
// the device gets, and the DSD settings of the command line.
#include <mutex>

#include "core/bytes.h"
#include "output/output_api.h"

static uint8_t dop_marker = 0x05;  // never reset: the sequence runs across calls and silence

void dop_mark(uint8_t *frames_start, uint32_t frames, bool invert) {
    uint8_t *p = frames_start;
    for (uint32_t i = 0; i < frames; i++, p += FRAME_BYTES) {
        uint32_t m = static_cast<uint32_t>(dop_marker) << 24;
        for (int half = 0; half < 2; half++) {
            uint32_t v = load32(p + 4 * half);
            if (invert) v = ~v;
            store32(p + 4 * half, (v & 0x00FFFF00u) | m);
        }
        dop_marker = static_cast<uint8_t>(0xFF - dop_marker);
    }
}

void dsd_invert(uint8_t *frames_start, uint32_t frames) {
    uint8_t *p = frames_start;
    for (uint32_t i = 0; i < frames * 2; i++, p += 4) store32(p, ~load32(p));
}

void dsd_silence(uint8_t *frames_start, uint32_t frames) {
    uint8_t *p = frames_start;
    for (uint32_t i = 0; i < frames * 2; i++, p += 4) store32(p, 0x69696969u);
}

void dsd_init(DsdFormat format, uint32_t delay_ms) {
    std::lock_guard<std::mutex> g(outputbuf.lock);
    output_status.dsd_format_wanted = format;
    output_status.dsd_delay_ms = delay_ms;
}
