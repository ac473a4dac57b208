// WMA and ALAC through FFmpeg: the state record and the input-side parsers,
// declared here so that tests and fuzzers can drive them on their own.
#pragma once

#include <cstdint>
#include <memory>

struct AVInputFormat;
struct AVFormatContext;
struct AVCodecContext;
struct AVCodecParameters;
struct AVIOContext;
struct AVFrame;
struct AVPacket;

// Deleters through the loaded FFmpeg functions (ff.cpp).
struct FfAvioFree {
    void operator()(AVIOContext *a) const;  // with the buffer it holds
};
struct FfFormatFree {
    bool opened = false;  // the context went through avformat_open_input
    void operator()(AVFormatContext *f) const;
};
struct FfCodecFree {
    void operator()(AVCodecContext *c) const;
};
struct FfFrameFree {
    void operator()(AVFrame *f) const;
};
struct FfPacketFree {
    void operator()(AVPacket *p) const;
};

struct FfState {
    bool wma = false;
    uint8_t chunking = 0;           // the stream arrives wrapped in "$H"/"$D" chunks
    uint8_t playstream = 0;         // ASF stream the server asks for, from 0
    uint8_t metadatastream = 0;     // logged only
    bool end_of_stream = false;     // set by read_data: stream ended and nothing readable
    const char *demuxer = nullptr;  // its name; FFmpeg is loaded and it found at the first step
    const AVInputFormat *input_format = nullptr;
    std::unique_ptr<AVIOContext, FfAvioFree> avio;  // custom input; kept apart because a failed open frees the demuxer
    std::unique_ptr<AVFormatContext, FfFormatFree> format_context;
    std::unique_ptr<AVCodecContext, FfCodecFree> codec_context;
    AVCodecParameters *codec_parameters = nullptr;  // owned by format_context
    std::unique_ptr<AVFrame, FfFrameFree> decoded;
    std::unique_ptr<AVPacket, FfPacketFree> packet;
    uint32_t chunk_left = 0;  // payload bytes of the current chunk still to deliver
    uint32_t chunk_pad = 0;   // zero bytes still owed after the current data chunk
    uint32_t packet_len = 0;  // ASF data packet length, 0 until a header chunk gave it
    // A failed read after the stream ended, with what streambuf held then:
    // a second failure with nothing consumed since can only repeat.
    bool failed_after_end = false;
    uint32_t left_at_failure = 0;
    // An MP4 whose index follows the audio: FFmpeg reads a seekable view of
    // the file, streambuf for the start and the audio, the fetched index
    // for the end.
    bool index_asked = false;
    bool index_view = false;
    const uint8_t *index_data = nullptr;  // the fetched end of the file
    uint32_t index_len = 0;
    uint64_t index_offset = 0;  // file offset of index_data
    uint64_t view_pos = 0;      // FFmpeg's position in the file
    uint64_t stream_pos = 0;    // file offset of the streambuf read position
    // Until the header is read FFmpeg may go back to the first audio
    // packet: streambuf is only looked at, not consumed.
    bool view_consumes = false;
};

struct CodecEntry;
// The state of a WMA or ALAC codec, nullptr for any other codec.
FfState *ff_state(const CodecEntry &codec);

// Read callback of the custom input, `opaque` the FfState: up to `size`
// bytes from streambuf into `buffer`, stripping chunk headers and padding
// data chunks when chunking. Returns the count, 0 when nothing can be
// delivered. Takes streambuf.lock.
int read_data(void *opaque, uint8_t *buffer, int size);
// Seek callback of the view used when the index follows the audio
// (`opaque` the FfState).
int64_t ff_view_seek(void *opaque, int64_t offset, int whence);
// input lock held: where the MP4 index is, from the top-level boxes
// buffered at the start of the stream. 1: first, or unknown (FFmpeg
// decides); 0: not told yet (more input wanted); 2: after the audio, at
// *offset (where the mdat ends).
int ff_index_placement(uint64_t *offset);
// ASF data packet length from the header at the streambuf read position, or
// 0. input lock held.
uint32_t parse_packlen();
// FFmpeg log threshold in use (set when FFmpeg is loaded).
int ff_log_threshold();
// Tests only: the library files (libavutil, libavcodec, libavformat) for the
// next load, nullptr for the ones the headers name. Forgets a done load, so
// that the next stream loads again; what was loaded stays mapped. Call it
// with no WMA or ALAC codec open.
void ff_library_files(const char *avutil, const char *avcodec, const char *avformat);
