// Byte-order helpers and sample conversions shared by the codecs and the
// output. The big-endian readers live in util.cpp (player.h).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>

inline uint32_t get_le16(const uint8_t *p) { return p[0] | (p[1] << 8); }
inline uint32_t get_le32(const uint8_t *p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline uint64_t get_le64(const uint8_t *p) { return get_le32(p) | (static_cast<uint64_t>(get_le32(p + 4)) << 32); }

// A 32-bit word in host order at any alignment (frames in the ring buffers).
inline uint32_t load32(const uint8_t *p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
inline void store32(uint8_t *p, uint32_t v) { std::memcpy(p, &v, 4); }
// The same word as a sample.
inline int32_t load_s32(const uint8_t *p) { return static_cast<int32_t>(load32(p)); }
inline void store_s32(uint8_t *p, int32_t v) { store32(p, static_cast<uint32_t>(v)); }

// A float sample in [-1, 1) as a left-justified 32-bit sample, clipped.
inline int32_t float_to_s32(float f) {
    // A damaged stream can decode to NaN, which has no integer value.
    if (f != f) return 0;
    double v = static_cast<double>(f) * 2147483648.0;
    v = std::clamp(v, -2147483648.0, 2147483647.0);
    return static_cast<int32_t>(v);
}
