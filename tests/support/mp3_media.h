// MP3 test helpers shared by the codec tests: signals encoded with lame, a
// frame scanner, and comparisons against other decoders.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "support/media.h"

namespace mp3test {

using Bytes = std::vector<uint8_t>;

inline std::string quote(const std::string &s) { return "'" + s + "'"; }

// 16-bit source: tones with a slow sweep, interleaved when stereo.
inline std::vector<int16_t> make_source(uint32_t frames, int channels, uint32_t rate) {
    std::vector<int16_t> pcm;
    pcm.reserve(static_cast<size_t>(frames) * channels);
    for (uint32_t i = 0; i < frames; i++) {
        double t = static_cast<double>(i) / rate;
        for (int c = 0; c < channels; c++) {
            double f = 330.0 + 220.0 * c + 200.0 * t;
            pcm.push_back(static_cast<int16_t>(std::lround(12000.0 * std::sin(2 * M_PI * f * t))));
        }
    }
    return pcm;
}

// Encodes with lame; `extra` adds options (for instance "-t": no LAME header).
inline Bytes lame_encode(const std::vector<int16_t> &pcm, int channels, uint32_t rate, const std::string &extra) {
    static int serial = 0;
    std::string base = test_temp_dir() + "/mp3-" + std::to_string(serial++);
    Bytes raw(pcm.size() * 2);
    for (size_t i = 0; i < pcm.size(); i++) {
        raw[2 * i] = static_cast<uint8_t>(pcm[i]);
        raw[2 * i + 1] = static_cast<uint8_t>(static_cast<uint16_t>(pcm[i]) >> 8);
    }
    write_file(base + ".raw", raw);
    char khz[16];
    std::snprintf(khz, sizeof khz, "%g", rate / 1000.0);
    std::string cmd = std::string("lame --quiet -r --bitwidth 16 --signed --little-endian -s ") + khz +
                      (channels == 1 ? " -m m" : " -m j") + " " + extra + " " + quote(base + ".raw") + " " +
                      quote(base + ".mp3") + " 2>/dev/null";
    if (run_command(cmd) != 0) return {};
    return read_file(base + ".mp3");
}

// Byte offsets of the MPEG-1/2 Layer III frames from the first sync on.
inline std::vector<size_t> frame_offsets(const Bytes &mp3) {
    static const int kbps1[16] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0};
    static const int kbps2[16] = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0};
    static const int rates1[3] = {44100, 48000, 32000};
    std::vector<size_t> out;
    size_t pos = 0;
    while (pos + 4 <= mp3.size()) {
        const uint8_t *h = mp3.data() + pos;
        if (h[0] != 0xFF || (h[1] & 0xE6) != 0xE2) break;  // sync, layer III
        bool mpeg1 = h[1] & 0x08;
        int bi = h[2] >> 4, si = (h[2] >> 2) & 3, pad = (h[2] >> 1) & 1;
        if (si == 3 || bi == 0 || bi == 15) break;
        int rate = mpeg1 ? rates1[si] : rates1[si] / 2;
        size_t size = mpeg1 ? 144000u * kbps1[bi] / rate + pad : 72000u * kbps2[bi] / rate + pad;
        out.push_back(pos);
        pos += size;
    }
    return out;
}

// Normalised correlation of the left channel of `frames` (32-bit, stereo)
// with channel 0 of the 16-bit source, at offset 0 over the common length.
inline double correlation(const std::vector<int32_t> &frames, const std::vector<int16_t> &src, int channels) {
    double ab = 0, aa = 0, bb = 0;
    size_t n = std::min(frames.size() / 2, src.size() / channels);
    for (size_t i = 0; i < n; i++) {
        double a = frames[2 * i] / 65536.0, b = src[i * channels];
        ab += a * b;
        aa += a * a;
        bb += b * b;
    }
    return aa > 0 && bb > 0 ? ab / std::sqrt(aa * bb) : 0;
}

// Signal-to-noise ratio in dB of `a` against `ref` over their common length.
inline double snr_db(const std::vector<int32_t> &a, const std::vector<int32_t> &ref) {
    double sig = 0, err = 0;
    size_t n = std::min(a.size(), ref.size());
    for (size_t i = 0; i < n; i++) {
        double r = ref[i] / 65536.0, d = (a[i] - static_cast<double>(ref[i])) / 65536.0;
        sig += r * r;
        err += d * d;
    }
    if (err == 0) return 200;
    return 10 * std::log10(sig / err);
}

inline int16_t round16(int32_t s) {
    int64_t v = (static_cast<int64_t>(s) + 0x8000) >> 16;
    return static_cast<int16_t>(std::max<int64_t>(-32768, std::min<int64_t>(32767, v)));
}

}  // namespace mp3test
