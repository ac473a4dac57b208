// Shared DSD handling: DoP markers, inversion, silence and the decimator.
#include "decode/dsd_convert.h"

#include <cstring>
#include <new>

static LogLevel &loglevel = loglevel_decode;

static uint8_t dop_marker = 0x05;  // never reset: the sequence runs across calls and silence

static inline uint32_t load32(const uint8_t *p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

static inline void store32(uint8_t *p, uint32_t v) { std::memcpy(p, &v, 4); }

bool dop_detect(const uint8_t *left_marker, const uint8_t *right_marker, uint32_t stride, uint32_t frames) {
    uint8_t expected = 0;
    uint32_t run = 0;
    for (uint32_t i = 0; i < frames; i++) {
        uint8_t a = *left_marker, b = *right_marker;
        if (a != b || (a != 0x05 && a != 0xFA)) return false;
        run = (a == expected) ? run + 1 : 1;
        expected = static_cast<uint8_t>(0xFF - a);
        if (run == 32) return true;
        left_marker += stride;
        right_marker += stride;
    }
    return false;
}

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

// --- decimator ---------------------------------------------------------------

const double half_taps[48] = {
    0.09950731974056658,    0.09562845727714668,    0.08819647126516944,    0.07782552527068175,
    0.06534876523171299,    0.05172629311427257,    0.0379429484910187,     0.02490921351762261,
    0.0133774746265897,     0.003883043418804416,   -0.003284703416210726,  -0.008080250212687497,
    -0.01067241812471033,   -0.01139427235000863,   -0.0106813877974587,    -0.00900790507876605,
    -0.006828859761015335,  -0.004535184322001496,  -0.002425035959059578,  -0.0006922187080790708,
    0.0005700762133516592,  0.001353838005269448,   0.001713709169690937,   0.001742046839472948,
    0.001545601648013235,   0.001226696225277855,   0.0008704322683580222,  0.000538163620053565,
    0.000266446345425276,   7.002968738383528e-05,  -5.279407053811266e-05, -0.0001140625650874684,
    -0.0001304796361231895, -0.0001189970287491285, -9.396247155265073e-05, -6.577634378272832e-05,
    -4.07492895872535e-05,  -2.17407957554587e-05,  -9.163058931391722e-06, -2.017460145032201e-06,
    1.249721855219005e-06,  2.166655190537392e-06,  1.930520892991082e-06,  1.319400334374195e-06,
    7.410039764949091e-07,  3.423230509967409e-07,  1.244182214744588e-07,  3.130441005359396e-08,
};

uint8_t bit_reverse[256];
float tap_tables[6][256];
static double tap_wide[6][256];  // the same values widened once, read by the conversion
static bool tables_built = false;

static constexpr uint8_t reverse_bits(unsigned v) {
    uint8_t r = 0;
    for (int b = 0; b < 8; b++)
        if (v & (1u << b)) r |= static_cast<uint8_t>(0x80 >> b);
    return r;
}

void decimator_init_tables() {
    if (tables_built) return;
    for (int i = 0; i < 256; i++) bit_reverse[i] = reverse_bits(static_cast<unsigned>(i));
    for (int t = 0; t < 6; t++) {
        for (int e = 0; e < 256; e++) {
            double sum = 0.0;
            for (int m = 0; m < 8; m++) sum += ((e >> (7 - m)) & 1 ? 1.0 : -1.0) * half_taps[8 * t + m];
            tap_tables[5 - t][e] = static_cast<float>(sum);
            tap_wide[5 - t][e] = tap_tables[5 - t][e];
        }
    }
    tables_built = true;
    LOGD("dsd decimator tables built");
}

DsdDecimator *decimator_new() {
    decimator_init_tables();
    auto *d = new (std::nothrow) DsdDecimator;
    if (d) decimator_reset(d);
    return d;
}

void decimator_reset(DsdDecimator *d) {
    // The older half of the window is kept bit-reversed (see decimator_translate);
    // slots 5..9 are already past the reversal point for the byte going to slot 0.
    std::memset(d->history, 0x69, sizeof d->history);
    for (int slot = 5; slot <= 9; slot++) d->history[slot] = reverse_bits(0x69);
    d->position = 0;
}

void decimator_free(DsdDecimator *d) { delete d; }

void decimator_translate(DsdDecimator *d, uint32_t count, const uint8_t *src, uint32_t src_step, bool lsb_first,
                         float *dst, uint32_t dst_step) {
    uint8_t *h = d->history;
    uint32_t pos = d->position;
    for (uint32_t n = 0; n < count; n++) {
        uint8_t byte = *src;
        src += src_step;
        h[pos] = lsb_first ? bit_reverse[byte] : byte;
        // The byte leaving the newer half is read backwards from now on.
        uint32_t turn = (pos - 6) & 15;
        h[turn] = bit_reverse[h[turn]];
        double sum = 0.0;
        for (uint32_t i = 0; i < 6; i++)
            sum += tap_wide[i][h[(pos - i) & 15]] + tap_wide[i][h[(pos - 11 + i) & 15]];
        *dst = static_cast<float>(sum);
        dst += dst_step;
        pos = (pos + 1) & 15;
    }
    d->position = pos;
}
