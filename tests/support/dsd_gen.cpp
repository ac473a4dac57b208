/*
 * Builds DSD test data in memory: a modulator turns a sine into one channel's bytes, and two
 * writers wrap such channels in a complete DSF or DSDIFF file. Both writers append fields through
 * the same small helpers, little-endian for DSF and big-endian for DSDIFF. They take the length
 * from the first channel, so there must be at least one channel and the others must be no shorter.
 * Nothing is kept between calls.
 */
#include "support/dsd_gen.h"

#include <cmath>
#include <cstring>
#include <string>

std::vector<uint8_t> dsd_sine(uint32_t bit_rate, uint32_t bytes, double freq, double amplitude) {
    std::vector<uint8_t> out(bytes);
    double i1 = 0, i2 = 0, y = 0;
    const double w = 2 * M_PI * freq / bit_rate;
    // The integrators and the last output bit carry over from byte to byte; resetting them here
    // would break the noise shaping at each byte boundary.
    for (uint32_t n = 0; n < bytes; n++) {
        uint8_t v = 0;
        for (int b = 0; b < 8; b++) {
            double x = amplitude * std::sin(w * (8.0 * n + b));
            // Here y is still the previous bit, fed back as +1 or -1 into both integrators before
            // the sign of the second gives the new bit.
            i1 += x - y;
            i2 += i1 - y;
            y = i2 >= 0 ? 1.0 : -1.0;
            v = static_cast<uint8_t>(v << 1 | (y > 0));
        }
        out[n] = v;
    }
    return out;
}

static void put_le(std::vector<uint8_t> &v, uint64_t x, int n) {
    for (int i = 0; i < n; i++) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}

static void put_be(std::vector<uint8_t> &v, uint64_t x, int n) {
    for (int i = n - 1; i >= 0; i--) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}

// Reads exactly four characters, so shorter identifiers are padded with spaces by the caller, as
// in "FS  ".
static void put_id(std::vector<uint8_t> &v, const char *id) {
    for (int i = 0; i < 4; i++) v.push_back(static_cast<uint8_t>(id[i]));
}

static uint8_t reverse_bits(uint8_t b) {
    uint8_t r = 0;
    for (int i = 0; i < 8; i++) r = static_cast<uint8_t>(r | ((b >> i) & 1) << (7 - i));
    return r;
}

std::vector<uint8_t> make_dsf(const std::vector<std::vector<uint8_t>> &channels, uint32_t bit_rate,
                              const DsfOptions &opts) {
    const uint32_t ch = static_cast<uint32_t>(channels.size());
    const size_t bytes = channels[0].size();
    // Rounds up to whole blocks: 5000 bytes with a block size of 4096 give 2 blocks, so for two
    // channels data_len is 12 + 2 * 4096 * 2 = 16396. The 12 is the chunk's own identifier and
    // size field, which DSF sizes include.
    const size_t blocks = (bytes + opts.block_size - 1) / opts.block_size;
    const uint64_t data_len = 12 + static_cast<uint64_t>(blocks) * opts.block_size * ch;
    std::vector<uint8_t> f;
    put_id(f, "DSD ");
    put_le(f, 28, 8);
    put_le(f, 28 + 52 + data_len, 8);
    put_le(f, 0, 8);  // no metadata
    put_id(f, "fmt ");
    put_le(f, 52, 8);
    put_le(f, 1, 4);                              // version
    put_le(f, 0, 4);                              // raw DSD
    put_le(f, ch == 1 ? 1 : ch == 2 ? 2 : 7, 4);  // channel type
    put_le(f, ch, 4);
    put_le(f, bit_rate, 4);
    put_le(f, opts.lsb_first ? 1 : 8, 4);
    // A claimed count changes only this field; the block count and data_len still follow the real
    // bytes.
    put_le(f, opts.claimed_samples ? opts.claimed_samples : bytes * 8, 8);
    put_le(f, opts.block_size, 4);
    put_le(f, 0, 4);
    put_id(f, "data");
    put_le(f, data_len, 8);
    for (size_t blk = 0; blk < blocks; blk++) {
        for (uint32_t c = 0; c < ch; c++) {
            for (uint32_t i = 0; i < opts.block_size; i++) {
                size_t at = blk * opts.block_size + i;
                uint8_t b = at < bytes ? channels[c][at] : 0;
                f.push_back(opts.lsb_first && at < bytes ? reverse_bits(b) : b);
            }
        }
    }
    return f;
}

std::vector<uint8_t> dsd_interleave(const std::vector<std::vector<uint8_t>> &channels) {
    std::vector<uint8_t> out;
    out.reserve(channels.size() * channels[0].size());
    for (size_t i = 0; i < channels[0].size(); i++)
        for (const auto &c : channels) out.push_back(c[i]);
    return out;
}

std::vector<uint8_t> make_dsdiff(const std::vector<std::vector<uint8_t>> &channels, uint32_t bit_rate,
                                 uint32_t extra_prop) {
    const uint16_t ch = static_cast<uint16_t>(channels.size());
    // Built ahead of the body because the PROP size is written before its contents. Unlike in DSF,
    // the sizes here leave out the 12-byte chunk header.
    std::vector<uint8_t> prop;
    put_id(prop, "SND ");
    if (extra_prop) {
        put_id(prop, "JUNK");
        put_be(prop, extra_prop, 8);
        prop.insert(prop.end(), extra_prop, 0xAB);
    }
    put_id(prop, "FS  ");
    put_be(prop, 4, 8);
    put_be(prop, bit_rate, 4);
    put_id(prop, "CHNL");
    put_be(prop, 2 + 4 * ch, 8);
    put_be(prop, ch, 2);
    for (uint16_t c = 0; c < ch; c++) put_id(prop, c == 0 ? "SLFT" : c == 1 ? "SRGT" : "C   ");
    put_id(prop, "CMPR");
    // 4 identifier bytes, 1 length byte, 14 characters and the pad byte make 20.
    put_be(prop, 20, 8);
    put_id(prop, "DSD ");
    prop.push_back(14);
    const char *name = "not compressed";
    prop.insert(prop.end(), name, name + 14);
    prop.push_back(0);  // pad to even

    std::vector<uint8_t> data = dsd_interleave(channels);
    std::vector<uint8_t> body;
    put_id(body, "DSD ");
    put_id(body, "FVER");
    put_be(body, 4, 8);
    put_be(body, 0x01050000, 4);
    put_id(body, "PROP");
    put_be(body, prop.size(), 8);
    body.insert(body.end(), prop.begin(), prop.end());
    put_id(body, "DSD ");
    put_be(body, data.size(), 8);
    body.insert(body.end(), data.begin(), data.end());

    std::vector<uint8_t> f;
    put_id(f, "FRM8");
    put_be(f, body.size(), 8);
    f.insert(f.end(), body.begin(), body.end());
    return f;
}
