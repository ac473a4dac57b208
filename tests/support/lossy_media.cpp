/*
 * Supplies both ends of an encode and decode comparison. Source tones go out through write_wav, a
 * shell command run by make_with turns them into encoded bytes, and read_wav can load a reference
 * decode. The channel extractors bring 16-bit and 32-bit samples to the same scale, so best_match
 * and snr_db can compare them directly. snr_db knows nothing of delay, so the lag found by
 * best_match has to be removed first.
 */
#include "support/lossy_media.h"

#include <cmath>
#include <cstring>

#include "support/media.h"

namespace lossy {

std::string quote(const std::string &s) { return "'" + s + "'"; }

// The counter lasts for the whole process, so two calls with the same suffix still get different
// paths.
std::string temp_path(const std::string &suffix) {
    static int serial = 0;
    return test_temp_dir() + "/lossy-" + std::to_string(serial++) + suffix;
}

std::vector<int16_t> make_source(uint32_t frames, int channels, uint32_t rate, double base) {
    std::vector<int16_t> pcm;
    pcm.reserve(static_cast<size_t>(frames) * channels);
    for (uint32_t i = 0; i < frames; i++) {
        double t = static_cast<double>(i) / rate;
        for (int c = 0; c < channels; c++) {
            // Since f is multiplied by t again in the phase, the pitch heard rises by 300 Hz per
            // second, not 150: with base 330, channel 0 is at 630 Hz after one second.
            double f = base + 110.0 * c + 150.0 * t;
            pcm.push_back(static_cast<int16_t>(std::lround(11000.0 * std::sin(2 * M_PI * f * t))));
        }
    }
    return pcm;
}

static void put_le(Bytes &b, uint32_t v, int n) {
    for (int i = 0; i < n; i++) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void write_wav(const std::string &path, const std::vector<int16_t> &pcm, int channels, uint32_t rate) {
    Bytes b;
    uint32_t data = static_cast<uint32_t>(pcm.size() * 2);
    b.insert(b.end(), {'R', 'I', 'F', 'F'});
    // The RIFF size leaves out its own 8 bytes: 4 for WAVE, 24 for the fmt chunk and 8 for the
    // data header make 36.
    put_le(b, 36 + data, 4);
    b.insert(b.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    put_le(b, 16, 4);
    put_le(b, 1, 2);
    put_le(b, channels, 2);
    put_le(b, rate, 4);
    put_le(b, rate * channels * 2, 4);
    put_le(b, channels * 2, 2);
    put_le(b, 16, 2);
    b.insert(b.end(), {'d', 'a', 't', 'a'});
    put_le(b, data, 4);
    for (int16_t s : pcm) put_le(b, static_cast<uint16_t>(s), 2);
    write_file(path, b);
}

// Goes from the last byte down, so p[0] ends up lowest; n may be at most 4.
static uint32_t le(const uint8_t *p, int n) {
    uint32_t v = 0;
    for (int i = n - 1; i >= 0; i--) v = (v << 8) | p[i];
    return v;
}

// Walks the chunks and skips unknown ones. channels and rate are set only once a fmt chunk is met,
// and may be set even when the result is empty.
std::vector<int16_t> read_wav(const std::string &path, int *channels, uint32_t *rate) {
    Bytes b = read_file(path);
    if (b.size() < 12 || std::memcmp(b.data(), "RIFF", 4) || std::memcmp(b.data() + 8, "WAVE", 4)) return {};
    size_t pos = 12;
    int bits = 0;
    while (pos + 8 <= b.size()) {
        uint32_t len = le(b.data() + pos + 4, 4);
        const uint8_t *body = b.data() + pos + 8;
        if (!std::memcmp(b.data() + pos, "fmt ", 4) && len >= 16) {
            *channels = static_cast<int>(le(body + 2, 2));
            *rate = le(body + 4, 4);
            bits = static_cast<int>(le(body + 14, 2));
        } else if (!std::memcmp(b.data() + pos, "data", 4)) {
            // bits is still 0 if no fmt chunk came first, so that order is refused along with
            // other sample sizes.
            if (bits != 16) return {};
            // A stated length beyond the end of the file is cut to the bytes present, and an odd
            // last byte is dropped.
            size_t n = std::min<size_t>(len, b.size() - pos - 8) / 2;
            std::vector<int16_t> pcm(n);
            for (size_t i = 0; i < n; i++) pcm[i] = static_cast<int16_t>(le(body + 2 * i, 2));
            return pcm;
        }
        // RIFF chunks are padded to an even length: a body of 5 bytes advances pos by 14.
        pos += 8 + len + (len & 1);
    }
    return {};
}

// The tool's messages are discarded, so a failure shows only as an empty result.
Bytes make_with(const std::string &cmd, const std::string &out) {
    if (run_command(cmd + " >/dev/null 2>&1") != 0) return {};
    return read_file(out);
}

// Dividing by 2^31 maps 0x40000000 to 0.5, just as channel_of maps 16384.
static std::vector<double> channel32(const std::vector<int32_t> &frames, int c) {
    std::vector<double> v(frames.size() / 2);
    for (size_t i = 0; i < v.size(); i++) v[i] = frames[2 * i + c] / 2147483648.0;
    return v;
}

std::vector<double> left_of(const std::vector<int32_t> &frames) { return channel32(frames, 0); }
std::vector<double> right_of(const std::vector<int32_t> &frames) { return channel32(frames, 1); }

std::vector<double> channel_of(const std::vector<int16_t> &pcm, int channels, int c) {
    std::vector<double> v(pcm.size() / channels);
    for (size_t i = 0; i < v.size(); i++) v[i] = pcm[i * channels + c] / 32768.0;
    return v;
}

// Sums only where both signals overlap; lag 3 pairs ref[0] with got[3]. Dividing by both energies
// makes the score independent of gain, and silence or no overlap gives 0 rather than a division by
// zero.
static double corr_at(const std::vector<double> &ref, const std::vector<double> &got, int lag) {
    double xy = 0, xx = 0, yy = 0;
    for (size_t i = 0; i < ref.size(); i++) {
        long j = static_cast<long>(i) + lag;
        if (j < 0 || j >= static_cast<long>(got.size())) continue;
        xy += ref[i] * got[j];
        xx += ref[i] * ref[i];
        yy += got[j] * got[j];
    }
    return xx > 0 && yy > 0 ? xy / std::sqrt(xx * yy) : 0;
}

Match best_match(const std::vector<double> &ref, const std::vector<double> &got, int max_lag) {
    // Coarse pass on a short stretch, then the full signal near the best lag.
    std::vector<double> head(ref.begin(), ref.begin() + std::min<size_t>(ref.size(), 8192));
    Match m;
    // Lower than any correlation, so the first lag tried is always taken; on a tie the earlier lag
    // stays.
    m.corr = -2;
    for (int lag = -max_lag; lag <= max_lag; lag++) {
        double c = corr_at(head, got, lag);
        if (c > m.corr) m = {lag, c};
    }
    // The coarse score covered at most 8192 samples, so the chosen lag, and no other, is scored
    // again over the whole signal.
    m.corr = corr_at(ref, got, m.lag);
    return m;
}

double snr_db(const std::vector<double> &ref, const std::vector<double> &got) {
    size_t n = std::min(ref.size(), got.size());
    double s = 0, e = 0;
    for (size_t i = 0; i < n; i++) {
        s += ref[i] * ref[i];
        e += (ref[i] - got[i]) * (ref[i] - got[i]);
    }
    // Identical signals would divide by zero; 200 stands for a perfect match. Otherwise an error a
    // tenth of the signal's amplitude gives 20 dB.
    if (e == 0) return 200;
    return 10 * std::log10(s / e);
}

}  // namespace lossy
