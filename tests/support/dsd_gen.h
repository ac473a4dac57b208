// DSD test signals: a sigma-delta modulator and writers for DSF and DSDIFF.
#pragma once

#include <cstdint>
#include <vector>

// One channel's DSD bytes, most significant bit first: `bytes` bytes of a
// second-order sigma-delta modulation of amplitude * sin(2 pi freq t).
std::vector<uint8_t> dsd_sine(uint32_t bit_rate, uint32_t bytes, double freq, double amplitude);

struct DsfOptions {
    bool lsb_first = false;  // bits per sample 1: earliest bit in the least significant position
    uint32_t block_size = 4096;
    uint64_t claimed_samples = 0;  // sample count written in the header; 0: the real count
};

// A DSF file of the channels (each MSB first, all the same length); the last
// block of each channel is zero padded.
std::vector<uint8_t> make_dsf(const std::vector<std::vector<uint8_t>> &channels, uint32_t bit_rate,
                              const DsfOptions &opts = {});
// A DSDIFF file with FVER, PROP (FS, CHNL) and a byte-interleaved DSD chunk.
// `extra_prop` bytes are put inside PROP before FS, so that a header can be
// made larger than a first read.
std::vector<uint8_t> make_dsdiff(const std::vector<std::vector<uint8_t>> &channels, uint32_t bit_rate,
                                 uint32_t extra_prop = 0);
// The channels interleaved byte by byte, as in a DSDIFF DSD chunk.
std::vector<uint8_t> dsd_interleave(const std::vector<std::vector<uint8_t>> &channels);
