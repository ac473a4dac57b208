// libFLAC alone, doing the player's work on a FLAC file: decode every frame
// and write the samples out, without the MD5 check that `flac -d` adds.
// Writes 16-bit little-endian stereo to standard output.
//   flac_ref_bench <file.flac>
#include <cstdio>
#include <memory>
#include <vector>

#include <FLAC/stream_decoder.h>

namespace {

// Reused from one callback to the next, so resize allocates only for a frame larger than those
// before it.
struct Out {
    std::vector<int16_t> buf;
};

FLAC__StreamDecoderWriteStatus on_frame(const FLAC__StreamDecoder *, const FLAC__Frame *frame,
                                        const FLAC__int32 *const channels[], void *data) {
    Out &out = *static_cast<Out *>(data);
    const unsigned n = frame->header.blocksize;
    // 24-bit input gives a shift of 8, so 0x123456 becomes 0x1234. Depths of 16 bits or fewer pass
    // through unscaled.
    const unsigned shift = frame->header.bits_per_sample > 16 ? frame->header.bits_per_sample - 16 : 0;
    const FLAC__int32 *left = channels[0];
    // Mono takes channel 0 twice, so the output is stereo in either case; channels past the second
    // are dropped.
    const FLAC__int32 *right = channels[frame->header.channels > 1 ? 1 : 0];
    out.buf.resize(2 * static_cast<size_t>(n));
    for (unsigned i = 0; i < n; i++) {
        out.buf[2 * i] = static_cast<int16_t>(left[i] >> shift);
        out.buf[2 * i + 1] = static_cast<int16_t>(right[i] >> shift);
    }
    std::fwrite(out.buf.data(), sizeof(int16_t), out.buf.size(), stdout);
    return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}

// libFLAC refuses to initialise without an error callback. Doing nothing here lets decoding go on
// to the next frame it can find.
void on_error(const FLAC__StreamDecoder *, FLAC__StreamDecoderErrorStatus, void *) {}

struct DecoderDelete {
    void operator()(FLAC__StreamDecoder *d) const { FLAC__stream_decoder_delete(d); }
};

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <file.flac>\n", argv[0]);
        return 2;
    }
    std::unique_ptr<FLAC__StreamDecoder, DecoderDelete> dec(FLAC__stream_decoder_new());
    if (!dec) return 1;
    // Has to come before the init call, since libFLAC ignores this setting on an initialised
    // decoder.
    FLAC__stream_decoder_set_md5_checking(dec.get(), false);
    Out out;
    if (FLAC__stream_decoder_init_file(dec.get(), argv[1], on_frame, nullptr, on_error, &out) !=
        FLAC__STREAM_DECODER_INIT_STATUS_OK) {
        std::fprintf(stderr, "cannot open %s\n", argv[1]);
        return 1;
    }
    bool ok = FLAC__stream_decoder_process_until_end_of_stream(dec.get());
    // Closes the input file; the result to report was already taken in ok.
    FLAC__stream_decoder_finish(dec.get());
    return ok ? 0 : 1;
}
