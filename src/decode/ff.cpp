// WMA in ASF and ALAC in MP4 through FFmpeg's demuxers and decoders. FFmpeg
// reads its input through a custom one; WMA streams that arrive in the
// server's chunked form are unwrapped (and their packets padded) on the way.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/version.h>
#include <libavformat/avformat.h>
#include <libavformat/version.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
#include <libavutil/version.h>
}

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "core/bytes.h"
#include "core/log.h"
#include "core/platform.h"
#include "core/util.h"
#include "decode/codec_io.h"
#include "decode/decode_api.h"
#include "decode/ff.h"
#include "output/output_api.h"

static LogLevel &loglevel = loglevel_decode;

constexpr int READ_BUF_SIZE = 16384;
// Buffered before FFmpeg reads the header of a file whose index follows the
// audio: the read buffer and a few packets after it.
constexpr uint32_t VIEW_HEADER_BYTES = 4 * READ_BUF_SIZE;
constexpr uint32_t CHUNK_HEADER = 12;
constexpr uint16_t CHUNK_HEADER_TYPE = 0x4824;  // "$H"
constexpr uint16_t CHUNK_DATA_TYPE = 0x4424;    // "$D"

// FFmpeg is loaded on the first WMA or ALAC stream, not linked: most runs
// never play either, and its libraries cost start-up time and memory.
// Every FFmpeg function this file calls, by library, dependencies first.
// One function a line: the formatter lays these lists out differently from run to run.
// clang-format off
#define FF_AVUTIL_FUNCTIONS(X) \
    X(av_frame_alloc) \
    X(av_frame_free) \
    X(av_free) \
    X(av_freep) \
    X(av_log_set_callback) \
    X(av_malloc) \
    X(av_sample_fmt_is_planar) \
    X(av_strerror)
#define FF_AVCODEC_FUNCTIONS(X) \
    X(av_packet_alloc) \
    X(av_packet_free) \
    X(av_packet_unref) \
    X(avcodec_alloc_context3) \
    X(avcodec_find_decoder) \
    X(avcodec_free_context) \
    X(avcodec_open2) \
    X(avcodec_parameters_to_context) \
    X(avcodec_receive_frame) \
    X(avcodec_send_packet)
#define FF_AVFORMAT_FUNCTIONS(X) \
    X(av_find_input_format) \
    X(av_read_frame) \
    X(avformat_alloc_context) \
    X(avformat_close_input) \
    X(avformat_find_stream_info) \
    X(avformat_free_context) \
    X(avformat_open_input) \
    X(avio_alloc_context) \
    X(avio_context_free)
// clang-format on

struct FfFunctions {
#define FF_MEMBER(f) decltype(&::f) f = nullptr;  // NOLINT(bugprone-macro-parentheses): f is a name
    FF_AVUTIL_FUNCTIONS(FF_MEMBER)
    FF_AVCODEC_FUNCTIONS(FF_MEMBER)
    FF_AVFORMAT_FUNCTIONS(FF_MEMBER)
#undef FF_MEMBER
};

// The ABI names of the libraries the headers describe.
static const char *const DEFAULT_FILES[3] = {
    PLATFORM_LIBRARY("avutil", LIBAVUTIL_VERSION_MAJOR),
    PLATFORM_LIBRARY("avcodec", LIBAVCODEC_VERSION_MAJOR),
    PLATFORM_LIBRARY("avformat", LIBAVFORMAT_VERSION_MAJOR),
};

// FFmpeg as this process loaded it, shared by every codec state: one load
// per process, whichever codec first needs it. Trivially destroyed, so the
// states freed at exit can still free their objects through it.
struct FfLibrary {
    FfFunctions fn;  // filled at the load, read once `loaded` is seen set
    std::atomic<bool> loaded{false};
    int log_threshold = 0;  // AV_LOG_PANIC (0) until set
    const char *files[3] = {DEFAULT_FILES[0], DEFAULT_FILES[1], DEFAULT_FILES[2]};
};
static FfLibrary library;
static const FfFunctions &lib = library.fn;

// FFmpeg's text for an error code, for one log line.
struct AvErrorText {
    char text[64];
};
static AvErrorText av_error(int code) {
    AvErrorText t{};
    lib.av_strerror(code, t.text, sizeof t.text);
    return t;
}

int ff_log_threshold() { return library.log_threshold; }

static void ff_log_callback(void *, int level, const char *fmt, va_list args) {
    if (level > library.log_threshold) return;
    char text[1024];
    std::vsnprintf(text, sizeof text, fmt, args);
    log_line("%s ffmpeg: %s", log_stamp().text, text);
}

static std::nullptr_t load_failed(const char *file, const char *why) {
    LOGE("can't load ffmpeg library %s: %s", file, why);
    return nullptr;
}

// Opens one library and checks that its major version is the one the
// headers were for: any other is a different ABI.
static void *open_library(const char *file, const char *version_function, unsigned major) {
    void *handle = library_open(file);
    if (!handle) return load_failed(file, library_error());
    auto version = reinterpret_cast<unsigned (*)()>(library_symbol(handle, version_function));
    if (!version) return load_failed(file, library_error());
    unsigned v = version();
    if (AV_VERSION_MAJOR(v) != major) {
        char why[96];
        std::snprintf(why, sizeof why, "version %u.%u.%u, built for major version %u", AV_VERSION_MAJOR(v),
                      AV_VERSION_MINOR(v), AV_VERSION_MICRO(v), major);
        return load_failed(file, why);
    }
    return handle;
}

template <typename F>
static bool bind(void *handle, const char *file, const char *name, F &fn) {
    fn = reinterpret_cast<F>(library_symbol(handle, name));
    if (!fn) load_failed(file, library_error());
    return fn != nullptr;
}

static bool load_libraries(FfFunctions &t) {
#define FF_BIND(f) \
    if (!bind(handle, file, #f, t.f)) return false;
#define FF_LOAD(slot, version_function, major, FUNCTIONS)            \
    {                                                                \
        const char *file = library.files[slot];                      \
        void *handle = open_library(file, #version_function, major); \
        if (!handle) return false;                                   \
        FUNCTIONS(FF_BIND)                                           \
    }
    FF_LOAD(0, avutil_version, LIBAVUTIL_VERSION_MAJOR, FF_AVUTIL_FUNCTIONS)
    FF_LOAD(1, avcodec_version, LIBAVCODEC_VERSION_MAJOR, FF_AVCODEC_FUNCTIONS)
    FF_LOAD(2, avformat_version, LIBAVFORMAT_VERSION_MAJOR, FF_AVFORMAT_FUNCTIONS)
#undef FF_LOAD
#undef FF_BIND
    return true;
}

// Loads FFmpeg on the first stream that needs it, in its first decode step. A failure is logged and the next open tries
// again (the libraries may have been installed since); what was opened stays loaded.
static bool ff_load() {
    if (library.loaded.load(std::memory_order_acquire)) return true;
    FfFunctions t;
    if (!load_libraries(t)) return false;
    library.fn = t;
    switch (loglevel) {
    case LOG_ERROR: library.log_threshold = AV_LOG_ERROR; break;
    case LOG_WARN: library.log_threshold = AV_LOG_WARNING; break;
    case LOG_INFO: library.log_threshold = AV_LOG_INFO; break;
    case LOG_DEBUG: library.log_threshold = AV_LOG_VERBOSE; break;
    default: break;  // the most detailed level keeps FFmpeg's quiet
    }
    lib.av_log_set_callback(ff_log_callback);
    library.loaded.store(true, std::memory_order_release);
    LOGI("ffmpeg libraries loaded");
    return true;
}

void FfAvioFree::operator()(AVIOContext *a) const {
    // FFmpeg may have replaced the buffer it was given: free the one it holds.
    lib.av_freep(&a->buffer);
    lib.avio_context_free(&a);
}

void FfFormatFree::operator()(AVFormatContext *f) const {
    // The demuxer's own state goes with close_input; the custom input is ours.
    if (opened)
        lib.avformat_close_input(&f);
    else
        lib.avformat_free_context(f);
}

void FfCodecFree::operator()(AVCodecContext *c) const { lib.avcodec_free_context(&c); }

void FfFrameFree::operator()(AVFrame *f) const { lib.av_frame_free(&f); }

void FfPacketFree::operator()(AVPacket *p) const { lib.av_packet_free(&p); }

// In this order: the decoder, the demuxer, then the input the demuxer read.
static void ff_free_contexts(FfState &ff) {
    ff.codec_context.reset();
    ff.format_context.reset();
    ff.format_context.get_deleter().opened = false;
    ff.avio.reset();
    ff.decoded.reset();
    ff.packet.reset();
    ff.codec_parameters = nullptr;
}

void ff_library_files(const char *avutil, const char *avcodec, const char *avformat) {
    const char *given[3] = {avutil, avcodec, avformat};
    for (int i = 0; i < 3; i++) library.files[i] = given[i] ? given[i] : DEFAULT_FILES[i];
    library.loaded.store(false, std::memory_order_release);
}

// The demuxer of a new stream; FFmpeg is loaded on the first.
static const AVInputFormat *find_demuxer(const char *name) {
    if (!ff_load()) return nullptr;
    const AVInputFormat *format = lib.av_find_input_format(name);
    if (!format) LOGE("%s format not supported by ffmpeg library", name);
    return format;
}

// Forgets the index of the last stream.
static void reset_index(FfState &ff) {
    codec_index_release();
    ff.index_asked = ff.index_view = ff.view_consumes = ff.end_of_stream = false;
    ff.index_data = nullptr;
    ff.index_len = 0;
    ff.index_offset = ff.view_pos = ff.stream_pos = 0;
}

static void ff_open_wma(FfState &ff, uint8_t size, uint8_t rate, uint8_t channels, uint8_t) {
    ff_free_contexts(ff);
    reset_index(ff);
    ff.demuxer = "asf";
    ff.input_format = nullptr;
    ff.wma = true;
    ff.chunking = static_cast<uint8_t>(size - '0');
    ff.playstream = static_cast<uint8_t>(rate - 1);
    ff.metadatastream = channels == '?' ? 0 : channels;
    LOGI("open wma chunking: %u playstream: %u metadatastream: %u", ff.chunking, ff.playstream, ff.metadatastream);
}

static void ff_open_alac(FfState &ff, uint8_t, uint8_t, uint8_t, uint8_t) {
    ff_free_contexts(ff);
    reset_index(ff);
    ff.demuxer = "mp4";
    ff.input_format = nullptr;
    ff.wma = false;
    ff.chunking = 0;
    LOGI("open alac");
}

static void ff_close(FfState &ff) {
    ff_free_contexts(ff);
    reset_index(ff);
}

static const uint8_t ASF_HEADER_GUID[16] = {0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11,
                                            0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};
static const uint8_t ASF_FILE_PROPS_GUID[16] = {0xA1, 0xDC, 0xAB, 0x8C, 0x47, 0xA9, 0xCF, 0x11,
                                                0x8E, 0xE4, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65};

// A data chunk's 16-bit length bounds the packet it carries; a longer
// packet length would pad every chunk with up to 4 GB of zeros.
constexpr uint32_t MAX_PACKET_LEN = 0xFFFF - 8;

uint32_t parse_packlen() {
    const uint8_t *p = codec_input_at();
    uint32_t window = codec_input_window();
    int64_t left = 1;  // bytes left in the enclosing object
    while (window >= 24 && left > 0) {
        uint32_t size = get_le32(p + 16);
        if (!std::memcmp(p, ASF_HEADER_GUID, 16) && window >= 30) {
            p += 30;
            window -= 30;
            left = static_cast<int64_t>(size) - 30;
        } else if (!std::memcmp(p, ASF_FILE_PROPS_GUID, 16) && size == 104) {
            if (window < 96) break;
            uint32_t len = get_le32(p + 92);
            LOGI("asf packet len: %u", len);
            if (len > MAX_PACKET_LEN) {
                LOGW("asf packet len too long: %u", len);
                return 0;
            }
            return len;
        } else {
            // A size of 0 would never advance, one past the window reads beyond it.
            if (size == 0 || size > window) break;
            p += size;
            window -= size;
            left -= size;
        }
    }
    LOGW("could not parse packet length");
    return 0;
}

// Reads the chunk header at the read position (gathered across the wrap
// point when it straddles it) and sets the chunk bounds. Returns false when
// fewer than 12 bytes are buffered. Input lock held.
static bool start_chunk(FfState &ff, uint32_t &len, int size) {
    uint8_t header[CHUNK_HEADER];
    if (len >= CHUNK_HEADER) {
        std::memcpy(header, codec_input_at(), CHUNK_HEADER);
        codec_consume(CHUNK_HEADER);
        len -= CHUNK_HEADER;
    } else if (codec_input_used() >= CHUNK_HEADER) {
        // A short read, not only the wrap point, lands here: copy no more
        // than the header.
        codec_gather(0, header, CHUNK_HEADER);
        codec_consume(CHUNK_HEADER);
        uint32_t window = codec_input_window();
        len = std::min(window, static_cast<uint32_t>(size));
    } else {
        // Nothing left at the end of the stream is no stall.
        if (!ff.end_of_stream) LOGE("chunk parser stalled bytes: %u %u", len, codec_input_used());
        return false;
    }

    uint16_t type = static_cast<uint16_t>((header[0] & 0x7F) | (header[1] << 8));
    uint16_t chunk_len = static_cast<uint16_t>(header[2] | (header[3] << 8));
    if (type && chunk_len) {
        uint32_t payload = chunk_len >= 8 ? chunk_len - 8u : 0u;
        if (type == CHUNK_HEADER_TYPE) {
            ff.packet_len = parse_packlen();
            ff.chunk_pad = 0;
        } else if (type == CHUNK_DATA_TYPE) {
            // A payload as long as a packet, or longer, needs no padding.
            if (ff.packet_len) ff.chunk_pad = ff.packet_len > payload ? ff.packet_len - payload : 0;
        } else {
            LOGI("unknown chunk: %04x", type);
            ff.chunk_pad = 0;
        }
        if (payload > len) {
            ff.chunk_left = payload - len;
        } else {
            len = payload;
            ff.chunk_left = 0;
        }
    }
    return true;
}

int read_data(void *opaque, uint8_t *buffer, int size) {
    FfState &ff = *static_cast<FfState *>(opaque);
    auto g = codec_input_lock();
    if (size <= 0) return 0;
    uint32_t window = codec_input_window();
    ff.end_of_stream = codec_input_ended() && window == 0;
    uint32_t len = std::min(window, static_cast<uint32_t>(size));

    if (ff.chunking) {
        if (ff.chunk_left) {
            if (len < ff.chunk_left) {
                ff.chunk_left -= len;
            } else {
                len = ff.chunk_left;
                ff.chunk_left = 0;
            }
        } else if (ff.chunk_pad) {
            uint32_t n = std::min(ff.chunk_pad, static_cast<uint32_t>(size));
            std::memset(buffer, 0, n);
            ff.chunk_pad -= n;
            return static_cast<int>(n);
        } else if (!start_chunk(ff, len, size)) {
            return 0;
        }
    }

    std::memcpy(buffer, codec_input_at(), len);
    codec_consume(len);
    uint32_t count = len;
    if (ff.chunking && !ff.chunk_left && ff.chunk_pad && count + ff.chunk_pad < static_cast<uint32_t>(size)) {
        std::memset(buffer + count, 0, ff.chunk_pad);
        count += ff.chunk_pad;
        ff.chunk_pad = 0;
    }
    return static_cast<int>(count);
}

// --- the view of a file whose index follows the audio -------------------------

int ff_index_placement(uint64_t *offset) {
    uint32_t used = codec_input_used();
    // Nothing more is coming, or what is buffered is already more than a
    // few small boxes ahead of the audio would take: let FFmpeg decide.
    bool no_more = codec_input_ended() || used >= (codec_input_capacity() + 1) / 2;
    uint64_t pos = 0;
    for (int boxes = 0; boxes < 32; boxes++) {
        uint8_t h[16];
        if (pos > used || used - pos < 8) return no_more ? 1 : 0;
        uint32_t n = used - pos >= 16 ? 16 : 8;
        codec_gather(static_cast<uint32_t>(pos), h, n);
        uint64_t size = get_be32(h);
        uint32_t header = 8;
        if (size == 1) {
            if (n < 16) return no_more ? 1 : 0;
            size = (static_cast<uint64_t>(get_be32(h + 8)) << 32) | get_be32(h + 12);
            header = 16;
        }
        if (size < header) return 1;            // malformed, or mdat to the end of the file
        if (size > UINT64_MAX - pos) return 1;  // no file is that long: a wrapped walk reads anywhere
        if (!std::memcmp(h + 4, "moov", 4)) return 1;
        if (!std::memcmp(h + 4, "mdat", 4)) {
            *offset = pos + size;
            return 2;
        }
        pos += size;
    }
    return 1;
}

static int view_read(FfState &ff, uint8_t *buffer, int size) {
    if (size <= 0) return 0;
    if (ff.view_pos >= ff.index_offset) {
        uint64_t at = ff.view_pos - ff.index_offset;
        if (at >= ff.index_len) return 0;
        uint32_t n = std::min(static_cast<uint32_t>(size), ff.index_len - static_cast<uint32_t>(at));
        std::memcpy(buffer, ff.index_data + at, n);
        ff.view_pos += n;
        return static_cast<int>(n);
    }
    auto g = codec_input_lock();
    uint32_t used = codec_input_used();
    if (ff.view_pos < ff.stream_pos) return 0;  // refused by the seek already
    uint64_t ahead = ff.view_pos - ff.stream_pos;
    if (ff.view_consumes && ahead) {
        uint32_t skip = static_cast<uint32_t>(std::min<uint64_t>(ahead, used));
        codec_consume(skip);
        ff.stream_pos += skip;
        used -= skip;
        ahead -= skip;
    }
    if (ahead >= used) return 0;
    uint32_t n = std::min({used - static_cast<uint32_t>(ahead), static_cast<uint32_t>(size),
                           static_cast<uint32_t>(ff.index_offset - ff.view_pos)});
    codec_gather(static_cast<uint32_t>(ahead), buffer, n);
    if (ff.view_consumes) {
        codec_consume(n);
        ff.stream_pos += n;
    }
    ff.view_pos += n;
    return static_cast<int>(n);
}

int64_t ff_view_seek(void *opaque, int64_t offset, int whence) {
    FfState &ff = *static_cast<FfState *>(opaque);
    int64_t end = static_cast<int64_t>(ff.index_offset + ff.index_len);
    if (whence & AVSEEK_SIZE) return end;
    whence &= ~AVSEEK_FORCE;
    int64_t target;
    if (whence == SEEK_SET)
        target = offset;
    else if (whence == SEEK_CUR)
        target = static_cast<int64_t>(ff.view_pos) + offset;
    else if (whence == SEEK_END)
        target = end + offset;
    else
        return AVERROR(EINVAL);
    if (target < 0 || target > end) return AVERROR(EINVAL);
    // Audio already consumed from the input cannot be read again.
    if (static_cast<uint64_t>(target) < ff.index_offset && static_cast<uint64_t>(target) < ff.stream_pos)
        return AVERROR(ESPIPE);
    ff.view_pos = static_cast<uint64_t>(target);
    return target;
}

// Before the demuxer opens: whether the index is first, and if not, its
// fetch. 1: open as a stream, 2: open the view, 0: not yet, -1: cannot play.
static int index_step(FfState &ff) {
    if (!ff.index_asked) {
        uint64_t offset = 0;
        int r;
        {
            auto g = codec_input_lock();
            r = ff_index_placement(&offset);
            if (r == 2) codec_index_fetch(offset);
        }
        if (r != 2) return r;
        LOGI("mdat before moov: fetching the index at %llu", static_cast<unsigned long long>(offset));
        ff.index_asked = true;
        ff.index_offset = offset;
        decode_step_waits();
        return 0;
    }
    IndexResult got = codec_index_result();
    if (got.phase == INDEX_PENDING) {
        decode_step_waits();
        return 0;
    }
    if (got.phase != INDEX_READY) {
        codec_index_explain(got);
        return -1;
    }
    // The header is read from what is buffered, without consuming it: the
    // first packets it probes must be there, or they would be lost.
    {
        auto g = codec_input_lock();
        uint32_t need = static_cast<uint32_t>(
            std::min<uint64_t>({ff.index_offset, VIEW_HEADER_BYTES, (codec_input_capacity() + 1) / 2}));
        if (codec_input_used() < need && !codec_input_ended()) {
            decode_step_waits(need - 1);
            return 0;
        }
    }
    ff.index_view = true;
    ff.index_data = got.data;
    ff.index_len = got.len;
    ff.view_pos = ff.stream_pos = 0;
    ff.view_consumes = false;
    return 2;
}

// FFmpeg takes a return of 0 as a protocol fault and AVERROR_EOF as the end
// of the input, which it is only once the stream has ended: until then a
// read with nothing to deliver (or half a chunk header) waits for more.
static int avio_read_cb(void *opaque, uint8_t *buffer, int size) {
    FfState &ff = *static_cast<FfState *>(opaque);
    for (;;) {
        // Garbage past the bound ends the input; a cancel asked ends it at once.
        if (codec_stop_reading()) return codec_cancelled() ? AVERROR_EXIT : AVERROR_EOF;
        int n = ff.index_view ? view_read(ff, buffer, size) : read_data(opaque, buffer, size);
        if (n > 0) return n;
        // The view keeps what it reads until the header is read, so more
        // input may find no room then; its index part is there whole.
        if (ff.index_view && (!ff.view_consumes || ff.view_pos >= ff.index_offset || ff.view_pos < ff.stream_pos))
            return AVERROR_EOF;
        uint32_t have;
        {
            auto g = codec_input_lock();
            have = codec_input_used();
        }
        if (!codec_wait_input(have)) return codec_cancelled() ? AVERROR_EXIT : AVERROR_EOF;
    }
}

// Interleaved samples; the pointer runs on.
template <typename T, typename F>
static void interleaved(int32_t *dst, uint32_t n, bool mono, const uint8_t *&p0, F conv) {
    auto *s = reinterpret_cast<const T *>(p0);
    for (uint32_t i = 0; i < n; i++) {
        int32_t l = conv(*s++);
        *dst++ = l;
        *dst++ = mono ? l : conv(*s++);
    }
    p0 = reinterpret_cast<const uint8_t *>(s);
}

// One plane per channel; the pointers run on.
template <typename T, typename F>
static void planar(int32_t *dst, uint32_t n, bool mono, const uint8_t *&p0, const uint8_t *&p1, F conv) {
    auto *a = reinterpret_cast<const T *>(p0);
    auto *b = mono ? a : reinterpret_cast<const T *>(p1);
    for (uint32_t i = 0; i < n; i++) {
        *dst++ = conv(a[i]);
        *dst++ = conv(b[i]);
    }
    p0 = reinterpret_cast<const uint8_t *>(a + n);
    if (!mono) p1 = reinterpret_cast<const uint8_t *>(b + n);
}

static inline int32_t from_s16(int16_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v) << 16); }
static inline int32_t from_s32(int32_t v) { return v; }

// Converts n frames from the sample pointers, which run on.
static void convert(int32_t *dst, uint32_t n, int format, int channels, const uint8_t *&p0, const uint8_t *&p1) {
    bool mono = channels == 1;
    if (channels == 1 || channels == 2) {
        switch (format) {
        case AV_SAMPLE_FMT_S16: return interleaved<int16_t>(dst, n, mono, p0, from_s16);
        case AV_SAMPLE_FMT_S32: return interleaved<int32_t>(dst, n, mono, p0, from_s32);
        case AV_SAMPLE_FMT_S16P: return planar<int16_t>(dst, n, mono, p0, p1, from_s16);
        case AV_SAMPLE_FMT_S32P: return planar<int32_t>(dst, n, mono, p0, p1, from_s32);
        case AV_SAMPLE_FMT_FLTP: return planar<float>(dst, n, mono, p0, p1, float_to_s32);
        default: break;
        }
    }
    std::memset(dst, 0, static_cast<size_t>(n) * FRAME_BYTES);
}

static bool supported_format(int format) {
    return format == AV_SAMPLE_FMT_S16 || format == AV_SAMPLE_FMT_S32 || format == AV_SAMPLE_FMT_S16P ||
           format == AV_SAMPLE_FMT_S32P || format == AV_SAMPLE_FMT_FLTP;
}

static void write_frame(FfState &ff) {
    uint32_t frames = static_cast<uint32_t>(ff.decoded->nb_samples);
    int channels = ff.codec_context->ch_layout.nb_channels;
    int format = ff.codec_context->sample_fmt;
    LOGSD("got audio channels: %u samples: %u format: %u", channels, frames, format);
    // Unsupported layouts become silence of the same length.
    if (!supported_format(format)) LOGW("unsupported sample format: %u", format);
    if (channels != 1 && channels != 2) LOGW("unsupported number of channels");

    const uint8_t *p0 = ff.decoded->data[0];
    const uint8_t *p1 = lib.av_sample_fmt_is_planar(static_cast<AVSampleFormat>(format)) && channels > 1
                            ? ff.decoded->data[1]
                            : nullptr;
    while (frames > 0) {
        CodecSpan span = codec_span();
        uint32_t n = std::min(frames, span.frames);
        if (n == 0) {
            LOGW("no room in output - dropping %u frames", frames);
            break;
        }
        convert(span.at, n, format, channels, p0, p1);
        frames -= n;
        codec_commit(n);
    }
}

// Builds the input, demuxer and decoder for a new stream and sets up the track.
static DecodePhase open_stream(FfState &ff) {
    ff.chunk_left = ff.chunk_pad = ff.packet_len = 0;
    ff.failed_after_end = false;
    ff_free_contexts(ff);

    auto *readbuf = static_cast<uint8_t *>(lib.av_malloc(READ_BUF_SIZE + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!readbuf) {
        LOGE("can't allocate read buffer");
        return DECODE_FAILED;
    }
    ff.avio.reset(lib.avio_alloc_context(readbuf, READ_BUF_SIZE, 0, &ff, avio_read_cb, nullptr,
                                         ff.index_view ? ff_view_seek : nullptr));
    if (!ff.avio) {
        lib.av_free(readbuf);
        LOGE("can't allocate avio context");
        return DECODE_FAILED;
    }
    ff.avio->seekable = ff.index_view ? AVIO_SEEKABLE_NORMAL : 0;

    AVFormatContext *opening = lib.avformat_alloc_context();
    if (!opening) {
        LOGE("null context");
        return DECODE_FAILED;
    }
    opening->pb = ff.avio.get();
    opening->flags |= AVFMT_FLAG_CUSTOM_IO | AVFMT_FLAG_NOPARSE;

    // A failed open frees the context and clears the pointer.
    int r = lib.avformat_open_input(&opening, "", ff.input_format, nullptr);
    ff.format_context.reset(opening);
    if (r < 0) {
        if (!codec_cancelled()) LOGW("avformat_open_input: %d %s", r, av_error(r).text);
        return DECODE_FAILED;
    }
    ff.format_context.get_deleter().opened = true;
    LOGI("format: name:%s lname:%s", ff.format_context->iformat->name, ff.format_context->iformat->long_name);

    r = lib.avformat_find_stream_info(ff.format_context.get(), nullptr);
    if (r < 0) {
        if (!codec_cancelled()) LOGW("avformat_find_stream_info: %d %s", r, av_error(r).text);
        return DECODE_FAILED;
    }

    AVFormatContext *fc = ff.format_context.get();
    int chosen = -1;
    if (ff.wma && ff.playstream < fc->nb_streams &&
        fc->streams[ff.playstream]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
        chosen = ff.playstream;
        LOGI("using wma stream sent from server: %i", chosen);
    } else {
        for (unsigned i = 0; i < fc->nb_streams; i++) {
            if (fc->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
                chosen = static_cast<int>(i);
                LOGI("found stream: %i", chosen);
                break;
            }
        }
    }
    if (chosen < 0) {
        LOGW("no audio stream found");
        return DECODE_FAILED;
    }

    ff.codec_context.reset(lib.avcodec_alloc_context3(nullptr));
    if (!ff.codec_context) {
        LOGE("can't allocate avctx");
        return DECODE_FAILED;
    }
    ff.codec_parameters = fc->streams[chosen]->codecpar;
    if (lib.avcodec_parameters_to_context(ff.codec_context.get(), ff.codec_parameters) < 0) {
        ff.codec_context.reset();
        LOGE("can't initialize avctx");
        return DECODE_FAILED;
    }
    const AVCodec *decoder = lib.avcodec_find_decoder(ff.codec_parameters->codec_id);
    // Without a working decoder every packet would fail: end the track instead.
    r = decoder ? lib.avcodec_open2(ff.codec_context.get(), decoder, nullptr) : AVERROR_DECODER_NOT_FOUND;
    if (r < 0) {
        LOGE("avcodec_open2 error: %d %s", r, av_error(r).text);
        return DECODE_FAILED;
    }
    ff.decoded.reset(lib.av_frame_alloc());
    ff.packet.reset(lib.av_packet_alloc());
    if (!ff.decoded || !ff.packet) {
        LOGE("can't allocate avpkt");
        return DECODE_FAILED;
    }
    // The header is read: from here on the audio is read forward only. An
    // end of input met on the way was only the end of what was buffered.
    ff.view_consumes = true;
    ff.avio->eof_reached = 0;
    ff.avio->error = 0;

    LOGI("setting track_start");
    codec_start_track(static_cast<uint32_t>(ff.codec_parameters->sample_rate));
    return DECODE_ACTIVE;
}

static DecodePhase ff_decode(FfState &ff) {
    // Loaded here, in the decode thread, not in the open the control loop
    // calls: the first load takes tens of milliseconds.
    if (!ff.input_format) {
        ff.input_format = find_demuxer(ff.demuxer);
        if (!ff.input_format) return DECODE_FAILED;
    }
    if (codec_new_stream()) {
        if (!ff.wma && !ff.index_view) {
            int r = index_step(ff);
            if (r == 0) return DECODE_ACTIVE;
            if (r < 0) return DECODE_FAILED;
        }
        DecodePhase p = open_stream(ff);
        if (codec_cancelled()) return DECODE_ACTIVE;
        if (p != DECODE_ACTIVE) return p;
    }
    if (!ff.format_context || !ff.codec_context || !ff.packet) return DECODE_FAILED;

    int r = lib.av_read_frame(ff.format_context.get(), ff.packet.get());
    if (codec_cancelled()) return DECODE_ACTIVE;
    if (r < 0) {
        bool ended;
        uint32_t left;
        bool all_audio;  // the view's audio has arrived whole: its end is real
        {
            auto g = codec_input_lock();
            ended = codec_input_ended();
            left = codec_input_used();
            all_audio = ff.index_view && ff.stream_pos + left >= ff.index_offset;
        }
        // Once the stream has ended, an error with nothing left to read, or
        // a second one that consumed nothing (the demuxer may be done with
        // bytes it will never read), can only repeat: end the track.
        bool stuck = ended && ff.failed_after_end && left == ff.left_at_failure;
        ff.failed_after_end = ended;
        ff.left_at_failure = left;
        if (ff.end_of_stream || stuck || (all_audio && r == AVERROR_EOF)) {
            // Decoders with delay hold their last frames until asked for them.
            if (lib.avcodec_send_packet(ff.codec_context.get(), nullptr) == 0)
                while (lib.avcodec_receive_frame(ff.codec_context.get(), ff.decoded.get()) == 0) write_frame(ff);
            if (r != AVERROR_EOF) LOGW("av_read_frame error at end of stream: %i %s", r, av_error(r).text);
            LOGI("decode complete");
            return DECODE_DONE;
        }
        if (r == AVERROR_EOF)
            LOGI("codec end of file");
        else
            LOGE("av_read_frame error: %i %s", r, av_error(r).text);
        // The input stays at end of file once it has reported it: let the
        // next call read what has arrived since.
        ff.format_context->pb->eof_reached = 0;
        ff.format_context->pb->error = 0;
        return DECODE_ACTIVE;
    }

    ff.failed_after_end = false;

    r = lib.avcodec_send_packet(ff.codec_context.get(), ff.packet.get());
    if (r < 0) {
        LOGE("avcodec_decode_audio4 error: %i %s", r, av_error(r).text);
        lib.av_packet_unref(ff.packet.get());
        return DECODE_ACTIVE;
    }
    while ((r = lib.avcodec_receive_frame(ff.codec_context.get(), ff.decoded.get())) == 0) write_frame(ff);
    if (r != AVERROR(EAGAIN) && r != AVERROR_EOF) LOGE("avcodec_decode_audio4 error: %i %s", r, av_error(r).text);
    lib.av_packet_unref(ff.packet.get());
    return DECODE_ACTIVE;
}

// A function of its own, not a lambda: the log line names it.
static bool libraries_present() {
    for (const char *file : library.files) {
        if (library_present(file)) continue;
        LOGW(
            "WMA and ALAC are off: FFmpeg's library %s cannot be loaded (%s); install FFmpeg's libraries "
            "and restart the player to play them",
            file, library_error());
        return false;
    }
    return true;
}

// Asked once, at start, so that a player without FFmpeg says so then and
// offers the server no format it cannot decode.
static bool ff_present() {
    static const bool present = libraries_present();
    return present;
}

constexpr const CodecOps &WMA_OPS = CODEC_OPS<FfState, ff_open_wma, ff_close, ff_decode>;
constexpr const CodecOps &ALAC_OPS = CODEC_OPS<FfState, ff_open_alac, ff_close, ff_decode>;

FfState *ff_state(const CodecEntry &codec) {
    return codec.ops == &WMA_OPS || codec.ops == &ALAC_OPS ? static_cast<FfState *>(codec.state) : nullptr;
}

// FFmpeg itself is set up at its load, on the first stream.
CodecPtr register_wma() {
    if (!ff_present()) return nullptr;
    CodecPtr c = codec_make<FfState>('w', "wma,wmap", 16384, 262144, WMA_OPS);
    if (c) LOGI("using ffmpeg to decode wma,wmap");
    return c;
}

// The registry names the row "alac", the server's format is "alc".
CodecPtr register_alac() {
    if (!ff_present()) return nullptr;
    CodecPtr c = codec_make<FfState>('l', "alc", 16384, 262144, ALAC_OPS);
    if (c) LOGI("using ffmpeg to decode alc");
    return c;
}
