// WMA and ALAC through FFmpeg: the state record and the input-side parsers,
// declared here so that tests and fuzzers can drive them on their own.
#pragma once

#include <cstdint>

#include "core/player.h"

struct AVInputFormat;
struct AVFormatContext;
struct AVCodecContext;
struct AVCodecParameters;
struct AVIOContext;
struct AVFrame;
struct AVPacket;

struct FfState {
    bool wma = false;
    uint8_t chunking = 0;        // the stream arrives wrapped in "$H"/"$D" chunks
    uint8_t playstream = 0;      // ASF stream the server asks for, from 0
    uint8_t metadatastream = 0;  // logged only
    bool end_of_stream = false;  // set by read_data: stream ended and nothing readable
    const AVInputFormat *input_format = nullptr;
    AVIOContext *avio = nullptr;  // custom input; kept apart because a failed open frees the demuxer
    AVFormatContext *format_context = nullptr;
    AVCodecContext *codec_context = nullptr;
    AVCodecParameters *codec_parameters = nullptr;  // owned by format_context
    AVFrame *decoded = nullptr;
    AVPacket *packet = nullptr;
    bool demuxer_open = false;  // format_context went through avformat_open_input
    uint32_t chunk_left = 0;    // payload bytes of the current chunk still to deliver
    uint32_t chunk_pad = 0;     // zero bytes still owed after the current data chunk
    uint32_t packet_len = 0;    // ASF data packet length, 0 until a header chunk gave it
    // A failed read after the stream ended, with what streambuf held then:
    // a second failure with nothing consumed since can only repeat.
    bool failed_after_end = false;
    uint32_t left_at_failure = 0;
};

extern FfState *ff;  // allocated by the first register_ff; FFmpeg itself is loaded at the first open

// Read callback of the custom input: up to `size` bytes from streambuf into
// `buffer`, stripping chunk headers and padding data chunks when chunking.
// Returns the count, 0 when nothing can be delivered. Takes streambuf.lock.
int read_data(void *opaque, uint8_t *buffer, int size);
// ASF data packet length from the header at the streambuf read position, or
// 0. streambuf.lock held.
uint32_t parse_packlen();
// FFmpeg log threshold in use (set when FFmpeg is loaded).
int ff_log_threshold();
// Tests only: the library files (libavutil, libavcodec, libavformat) for the
// next load, nullptr for the ones the headers name. Frees the current
// stream's FFmpeg objects and forgets a done load, so that the next open
// loads again; what was loaded stays mapped.
void ff_library_files(const char *avutil, const char *avcodec, const char *avformat);
