// AAC through libfaad2, as an ADTS stream or inside MP4. MP4 is read forward:
// the boxes are walked as they arrive. When `mdat` comes before `moov`, the
// index is fetched from the end of the resource and walked the same way.
#include <neaacdec.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "core/log.h"
#include "core/util.h"
#include "decode/codec_io.h"
#include "decode/decode_api.h"
#include "decode/faad.h"
#include "output/output_api.h"

static LogLevel &loglevel = loglevel_decode;

// Room for one frame of up to eight channels (768 bytes each).
constexpr uint32_t FRAME_SCRATCH = 6144;
constexpr uint32_t BOX_HEADER = 8;
constexpr int MAX_BOXES_PER_STEP = 512;
constexpr uint32_t ADTS_SKIP_PER_STEP = 64 * 1024;

struct ChunkInfo {
    uint32_t first_sample;
    uint32_t offset;
};

struct FaadClose {
    void operator()(void *h) const { NeAACDecClose(h); }
};

// A fetched index the box walk reads instead of the stream's input.
struct FlatInput {
    const uint8_t *data;
    uint32_t len;
    uint32_t at;
};

struct FaadState {
    uint32_t track_count = 0;     // trak boxes of the moov walked so far
    uint32_t playable_track = 0;  // the first AAC one, from 1; 0: none yet
    unsigned long stream_rate = 0;
    unsigned char stream_channels = 0;
    FlatInput *flat = nullptr;  // while a fetched index is walked
    std::unique_ptr<void, FaadClose> handle;
    bool handle_used = false;  // an initialisation was tried on `handle`
    char type = 0;
    uint32_t consume = 0;
    uint32_t pos = 0;
    uint32_t junk = 0;  // bytes dropped looking for the first ADTS sync
    uint32_t sample = 0;
    uint32_t nextchunk = 0;
    std::unique_ptr<uint8_t[]> stsc;
    uint32_t stsc_len = 0;
    FaadTrims trims;
    uint64_t sttssamples = 0;
    std::unique_ptr<ChunkInfo[]> chunkinfo;
    uint32_t chunks = 0;
    // Frames of the playable track from its stsc, 0 when unknown: past them
    // mdat holds only other tracks' data.
    uint32_t track_frames = 0;
    // File offset where mdat ends, 0 when it runs to the end of the file.
    uint64_t mdat_end = 0;
    bool moov_seen = false;     // a moov box was walked, here or in a fetched index
    bool index_asked = false;   // the index after mdat was asked for
    uint64_t index_offset = 0;  // where it was asked for
    // Decoded frames that found no room yet; they stay in the library's
    // buffer until the next NeAACDecDecode.
    const int32_t *pending = nullptr;
    uint32_t pending_frames = 0;
    uint8_t pending_channels = 0;
    bool channels_warned = false;
    uint8_t scratch[FRAME_SCRATCH];
    // A read-whole box that straddles the ring's end is gathered here.
    std::unique_ptr<uint8_t[]> gather;
    uint32_t gather_size = 0;
};

// --- input of the box walk, input lock held -------------------------------

static uint32_t input_used(FaadState &faad) { return faad.flat ? faad.flat->len - faad.flat->at : codec_input_used(); }

// The largest box the walk can ever hold whole.
static uint32_t input_capacity(FaadState &faad) { return faad.flat ? faad.flat->len : codec_input_capacity(); }

static void drop(FaadState &faad, uint32_t n) {
    if (faad.flat)
        faad.flat->at += n;
    else
        codec_consume(n);
    faad.pos += n;
}

// `n` buffered bytes at the read position in one piece, or nullptr when no
// memory is left for a copy across the ring's end.
static const uint8_t *peek(FaadState &faad, uint32_t n) {
    if (faad.flat) return faad.flat->data + faad.flat->at;
    uint32_t cont = codec_input_cont();
    if (cont >= n) return codec_input_at();
    if (faad.gather_size < n) {
        faad.gather.reset(new (std::nothrow) uint8_t[n]);
        faad.gather_size = faad.gather ? n : 0;
        if (!faad.gather) return nullptr;
    }
    codec_gather(0, faad.gather.get(), n);
    return faad.gather.get();
}

// --- MP4 boxes --------------------------------------------------------------

uint32_t mp4_desc_length(const uint8_t **cursor, const uint8_t *end) {
    uint32_t length = 0;
    const uint8_t *p = *cursor;
    for (int i = 0; i < 4; i++) {
        if (p >= end) {
            *cursor = nullptr;
            return 0;
        }
        uint8_t b = *p++;
        length = (length << 7) | (b & 0x7F);
        if (!(b & 0x80)) break;
    }
    *cursor = p;
    return length;
}

static bool skip_bytes(const uint8_t **p, const uint8_t *end, uint32_t n) {
    if (!*p || static_cast<size_t>(end - *p) < n) return false;
    *p += n;
    return true;
}

// A fresh decoder: the library keeps what an initialisation allocated until
// the handle is closed, so a handle is initialised at most once.
static void new_handle(FaadState &faad) {
    faad.handle.reset(NeAACDecOpen());
    faad.handle_used = false;
    if (!faad.handle) return;
    NeAACDecConfigurationPtr conf = NeAACDecGetCurrentConfiguration(faad.handle.get());
    conf->outputFormat = FAAD_FMT_24BIT;
    conf->downMatrix = 1;
    if (!NeAACDecSetConfiguration(faad.handle.get(), conf)) LOGW("error setting config");
}

// The decoder configuration of an esds box. -1: malformed.
static int parse_esds(FaadState &faad, const uint8_t *box, uint32_t len) {
    const uint8_t *end = box + len;
    const uint8_t *p = box + 12;
    if (p >= end) return -1;
    if (*p++ == 3) {
        mp4_desc_length(&p, end);
        if (!skip_bytes(&p, end, 4)) return -1;
    } else if (!skip_bytes(&p, end, 3)) {
        return -1;
    }
    mp4_desc_length(&p, end);
    if (!skip_bytes(&p, end, 13) || p >= end || *p++ != 5) return -1;
    uint32_t config_len = mp4_desc_length(&p, end);
    if (!p || static_cast<size_t>(end - p) < config_len) return -1;

    // The first AAC track wins: a later one would bring a configuration
    // that does not match the chunks we play.
    if (faad.playable_track) return 0;
    uint8_t config[64];
    if (config_len > sizeof(config)) return 0;
    std::memcpy(config, p, config_len);
    if (faad.handle_used) new_handle(faad);
    if (!faad.handle) return -1;
    faad.handle_used = true;
    if (NeAACDecInit2(faad.handle.get(), config, config_len, &faad.stream_rate, &faad.stream_channels) == 0) {
        LOGD("playable aac track: %u", faad.track_count);
        faad.playable_track = faad.track_count;
    }
    return 0;
}

// Whether `count` entries of `entry_bytes` after `head` bytes fit the box.
static bool table_fits(uint32_t len, uint32_t head, uint64_t count, uint32_t entry_bytes) {
    return len >= head && count * entry_bytes <= len - head;
}

static bool parse_stts(FaadState &faad, const uint8_t *box, uint32_t len) {
    if (len < 16) return false;
    uint32_t count = get_be32(box + 12);
    if (!table_fits(len, 16, count, 8)) return false;
    for (uint32_t i = 0; i < count; i++) {
        const uint8_t *e = box + 16 + static_cast<size_t>(i) * 8;
        faad.sttssamples += static_cast<uint64_t>(get_be32(e)) * get_be32(e + 4);
        if (i == 0) faad.trims.unit = get_be32(e + 4);
    }
    LOGD("total number of samples contained in stts: %llu", static_cast<unsigned long long>(faad.sttssamples));
    return true;
}

// -1: malformed, -2: out of memory.
static int keep_stsc(FaadState &faad, const uint8_t *box, uint32_t len) {
    if (len < 16 || !table_fits(len, 16, get_be32(box + 12), 12)) return -1;
    faad.stsc.reset();
    faad.stsc_len = 0;
    faad.stsc.reset(new (std::nothrow) uint8_t[len - 12]);
    if (!faad.stsc) return -2;
    std::memcpy(faad.stsc.get(), box + 12, len - 12);
    faad.stsc_len = len - 12;
    return 0;
}

// first_sample of every chunk from the held stsc entries.
static void fill_first_samples(FaadState &faad) {
    const uint8_t *s = faad.stsc.get();
    uint32_t entries = get_be32(s);
    uint32_t count = faad.chunks;
    uint32_t running = 0, prev_first = 0, prev_frames = 0;
    for (uint32_t i = 0; i < entries; i++) {
        uint32_t first = get_be32(s + 4 + static_cast<size_t>(i) * 12);
        uint32_t frames = get_be32(s + 8 + static_cast<size_t>(i) * 12);
        if (i > 0) {
            uint32_t stop = first ? first - 1 : 0;
            for (uint32_t c = prev_first ? prev_first - 1 : 0; c < stop && c < count; c++) {
                faad.chunkinfo[c].first_sample = running;
                running += prev_frames;
            }
        }
        if (i + 1 == entries) {
            for (uint32_t c = first ? first - 1 : 0; c < count; c++) {
                faad.chunkinfo[c].first_sample = running;
                running += frames;
            }
        }
        prev_first = first;
        prev_frames = frames;
    }
    faad.track_frames = running;
}

static int build_chunks(FaadState &faad, const uint8_t *box, uint32_t len) {
    if (len < 16) return -1;
    uint32_t count = get_be32(box + 12);
    if (!table_fits(len, 16, count, 4)) return -1;
    faad.chunkinfo.reset();
    faad.chunks = 0;
    faad.track_frames = 0;
    faad.chunkinfo.reset(new (std::nothrow) ChunkInfo[static_cast<size_t>(count) + 1]);
    if (!faad.chunkinfo) return -2;
    faad.chunks = count;
    for (uint32_t i = 0; i < count; i++) faad.chunkinfo[i] = {0, get_be32(box + 16 + static_cast<size_t>(i) * 4)};
    faad.chunkinfo[count] = {0, 0};
    if (faad.stsc) {
        fill_first_samples(faad);
        faad.stsc.reset();
        faad.stsc_len = 0;
    }
    return 0;
}

static bool sub_box(const uint8_t *p, uint32_t remain, const char *type, uint32_t *len) {
    if (remain < BOX_HEADER || std::memcmp(p + 4, type, 4)) return false;
    *len = get_be32(p);
    return *len >= BOX_HEADER && *len < remain;
}

// Tagging tools write "mean" and "name" in either order; only a "name" of
// iTunSMPB makes the "data" that follows the gapless information.
static void parse_itunes(FaadState &faad, const uint8_t *box, uint32_t len) {
    const uint8_t *p = box + BOX_HEADER;
    uint32_t remain = len - BOX_HEADER, sub;
    bool named = false;
    for (int i = 0; i < 2; i++) {
        bool mean = sub_box(p, remain, "mean", &sub);
        bool name = !mean && sub_box(p, remain, "name", &sub) && sub >= 20 && !std::memcmp(p + 12, "iTunSMPB", 8);
        if (!mean && !name) break;
        named |= name;
        p += sub;
        remain -= sub;
    }
    if (!named || remain < BOX_HEADER || std::memcmp(p + 4, "data", 4) || remain <= 64) return;
    char text[128];
    size_t n = std::min<size_t>(remain - 16, sizeof(text) - 1);
    std::memcpy(text, p + 16, n);
    text[n] = '\0';
    unsigned int dummy, start, end;
    unsigned long long count;
    if (std::sscanf(text, "%x %x %x %llx", &dummy, &start, &end, &count) != 4) return;
    LOGD("iTunSMPB start: %u end: %u samples: %llu", start, end, count);
    uint64_t total = static_cast<uint64_t>(start) + end + count;
    if (faad.sttssamples && faad.sttssamples < total) {
        LOGD("reducing samples as stts count is less");
        uint64_t trims = static_cast<uint64_t>(start) + end;
        count = faad.sttssamples > trims ? faad.sttssamples - trims : 0;
    }
    faad.trims.skip = start;
    faad.trims.samples = count;
    // A count of 0 says nothing of the length: the whole track plays.
    faad.trims.limited = count != 0;
}

static bool is_type(const uint8_t *h, const char *type) { return !std::memcmp(h + 4, type, 4); }

static int header_error(const char *type, uint64_t len) {
    LOGW("bad box: %s len: %llu", type, static_cast<unsigned long long>(len));
    return -1;
}

// Reaching mdat. `header` is its header length (8, or 16 with a 64-bit size).
static int at_mdat(FaadState &faad, uint64_t len, uint32_t header) {
    faad.mdat_end = len ? faad.pos + len : 0;
    drop(faad, header);
    if (!faad.playable_track) {
        LOGD("type: mdat len: %u, no playable track found", static_cast<uint32_t>(len));
        return -1;
    }
    LOGD("type: mdat len: %u pos: %u", static_cast<uint32_t>(len), faad.pos);
    if (faad.chunkinfo && faad.chunkinfo[0].offset > faad.pos) {
        uint32_t skip = faad.chunkinfo[0].offset - faad.pos;
        LOGD("skipping: %u", skip);
        if (skip <= codec_input_used())
            drop(faad, skip);
        else
            faad.consume = skip;
    }
    faad.nextchunk = 1;
    faad.sample = 1;
    return 1;
}

static int read_mp4_header(FaadState &faad, unsigned long *rate, unsigned char *channels);

static int mp4_take_index(FaadState &faad, const uint8_t *data, uint32_t len, uint64_t offset) {
    FlatInput in{data, len, 0};
    uint32_t pos = faad.pos;
    faad.flat = &in;
    faad.pos = static_cast<uint32_t>(offset);
    unsigned long rate;
    unsigned char channels;
    int r = read_mp4_header(faad, &rate, &channels);
    faad.flat = nullptr;
    faad.pos = pos;
    if (r < 0) return -1;
    if (!faad.moov_seen) {
        LOGW("no mp4 index (moov) after the audio");
        return -1;
    }
    return 1;
}

// Reaching mdat before any moov: the index is asked for where mdat ends and
// the walk waits for it (0), gives up (-1) or goes on with it walked (2).
static int index_after_mdat(FaadState &faad, uint32_t len32, uint32_t avail) {
    uint64_t len = len32;
    if (len32 == 1) {
        if (avail < 16) return 0;
        const uint8_t *h16 = peek(faad, 16);
        if (!h16) return 0;
        len = (static_cast<uint64_t>(get_be32(h16 + 8)) << 32) | get_be32(h16 + 12);
    }
    if (len < BOX_HEADER) {
        // An mdat that runs to the end leaves no room for an index after it.
        LOGW("mp4 audio (mdat) %s and no index (moov) came before it", len ? "is malformed" : "runs to the end");
        return -1;
    }
    uint64_t offset = faad.pos + len;
    if (!faad.index_asked) {
        LOGI("mdat before moov: fetching the index at %llu", static_cast<unsigned long long>(offset));
        faad.index_asked = true;
        faad.index_offset = offset;
        codec_index_fetch(offset);
        decode_step_waits();
        return 0;
    }
    IndexResult got = codec_index_result();
    switch (got.phase) {
    case INDEX_PENDING: decode_step_waits(); return 0;
    case INDEX_READY: {
        int r = mp4_take_index(faad, got.data, got.len, offset);
        codec_index_release();
        return r < 0 ? -1 : 2;
    }
    default: codec_index_explain(got); return -1;
    }
}

static int read_mp4_header(FaadState &faad, unsigned long *rate, unsigned char *channels) {
    for (int boxes = 0;; boxes++) {
        // A bounded number of boxes per step from the stream: endless small
        // ones would hold the input lock for a whole buffer at a time, and
        // back-to-back walks keep a waiting control loop out. A step walks
        // one box at least: a step without progress on an ended stream
        // fails it.
        if (!faad.flat && (boxes >= MAX_BOXES_PER_STEP || (boxes > 0 && codec_input_urgent()))) return 0;
        uint32_t avail = input_used(faad);
        if (avail < BOX_HEADER) return 0;
        const uint8_t *h = peek(faad, BOX_HEADER);
        if (!h) return 0;
        uint32_t len = get_be32(h);
        char type[5];
        std::memcpy(type, h + 4, 4);
        type[4] = '\0';

        if (!std::strcmp(type, "mdat")) {
            // A fetched index ends at the next audio.
            if (faad.flat) return 0;
            if (!faad.moov_seen) {
                int r = index_after_mdat(faad, len, avail);
                if (r != 2) return r;
                continue;
            }
            if (len == 1) {
                if (avail < 16) return 0;
                const uint8_t *h16 = peek(faad, 16);
                if (!h16) return 0;
                uint64_t big = (static_cast<uint64_t>(get_be32(h16 + 8)) << 32) | get_be32(h16 + 12);
                if (big < 16) return header_error(type, big);
                int r = at_mdat(faad, big, 16);
                *rate = faad.stream_rate;
                *channels = faad.stream_channels;
                return r;
            }
            if (len != 0 && len < BOX_HEADER) return header_error(type, len);
            int r = at_mdat(faad, len, BOX_HEADER);
            *rate = faad.stream_rate;
            *channels = faad.stream_channels;
            return r;
        }
        if (len < BOX_HEADER) return header_error(type, len);

        if (is_type(h, "moov")) {
            faad.moov_seen = true;
            faad.track_count = 0;
            faad.playable_track = 0;
        } else if (is_type(h, "trak")) {
            faad.track_count++;
        }

        bool whole =
            is_type(h, "esds") || is_type(h, "stts") || is_type(h, "stsc") || is_type(h, "stco") || is_type(h, "----");
        if (whole) {
            // It can never be buffered whole.
            if (len > input_capacity(faad)) return header_error(type, len);
            if (len > avail) return 0;
            const uint8_t *box = peek(faad, len);
            if (!box) {
                LOGW("malloc fail");
                return -1;
            }
            if (is_type(box, "esds")) {
                if (parse_esds(faad, box, len) < 0) {
                    LOGW("error parsing esds");
                    return -1;
                }
            } else if (is_type(box, "stts")) {
                if (!parse_stts(faad, box, len)) return header_error(type, len);
            } else if (is_type(box, "stsc")) {
                if (!faad.chunkinfo) {
                    int r = keep_stsc(faad, box, len);
                    if (r == -2) LOGW("malloc fail");
                    if (r < 0) return r == -2 ? -1 : header_error(type, len);
                }
            } else if (is_type(box, "stco")) {
                if (faad.playable_track && faad.track_count == faad.playable_track) {
                    int r = build_chunks(faad, box, len);
                    if (r == -2) LOGW("malloc fail");
                    if (r < 0) return r == -2 ? -1 : header_error(type, len);
                }
            } else {
                parse_itunes(faad, box, len);
            }
        }

        uint32_t take = len;
        static const char *const containers[] = {"moov", "trak", "mdia", "minf", "stbl", "udta", "ilst"};
        for (const char *c : containers)
            if (!std::strcmp(type, c)) take = 8;
        if (!std::strcmp(type, "stsd"))
            take = 16;
        else if (!std::strcmp(type, "mp4a"))
            take = 36;
        else if (!std::strcmp(type, "meta"))
            take = 12;
        if (take > len) return header_error(type, len);

        if (avail < take) {
            // The fetched index ends inside a box that is not part of it.
            if (faad.flat) return 0;
            LOGD("type: %s len: %u consume: %u - partial consume: %u", type, len, take, avail);
            drop(faad, avail);
            faad.consume = take - avail;
            return 0;
        }
        LOGD("type: %s len: %u consume: %u", type, len, take);
        drop(faad, take);
    }
}

// --- gapless ------------------------------------------------------------------

uint32_t faad_trim(FaadTrims &t, uint32_t f, uint32_t *front) {
    *front = 0;
    // The counts are in the track's own samples, one access unit apart by
    // `unit`; SBR output has twice as many frames per unit.
    if (t.unit && !t.scaled) {
        t.scaled = true;
        if (f == 2 * t.unit) {
            LOGD("gapless: counts at the core rate, doubled for SBR output");
            t.skip *= 2;
            t.samples *= 2;
        }
    }
    if (t.skip) {
        if (t.empty) {
            t.empty = false;
            t.skip = t.skip > f ? t.skip - f : 0;
            LOGD("gapless: first frame empty, skipped %u frames at start", f);
        }
        uint32_t d = std::min(f, t.skip);
        LOGD("gapless: skipping %u frames at start", d);
        f -= d;
        t.skip -= d;
        *front = d;
    }
    if (t.limited) {
        if (t.samples < f) {
            LOGD("gapless: trimming %u frames from end", static_cast<uint32_t>(f - t.samples));
            f = static_cast<uint32_t>(t.samples);
        }
        t.samples -= f;
    }
    return f;
}

// --- codec operations -----------------------------------------------------

static void free_tables(FaadState &faad) {
    faad.chunkinfo.reset();
    faad.chunks = 0;
    faad.stsc.reset();
    faad.stsc_len = 0;
}

static void faad_open(FaadState &faad, uint8_t size, uint8_t, uint8_t, uint8_t) {
    LOGI("opening %s stream", size == '2' ? "adts" : "mp4");
    faad.type = static_cast<char>(size);
    faad.nextchunk = faad.sample = faad.consume = faad.pos = faad.junk = 0;
    free_tables(faad);
    faad.trims = FaadTrims{};
    faad.sttssamples = 0;
    faad.track_frames = 0;
    faad.mdat_end = 0;
    faad.moov_seen = false;
    faad.index_asked = false;
    codec_index_release();
    faad.pending = nullptr;
    faad.pending_frames = 0;
    faad.channels_warned = false;
    // A file whose moov never comes must not play with the last file's track.
    faad.track_count = 0;
    faad.playable_track = 0;

    new_handle(faad);
}

static void faad_close(FaadState &faad) {
    codec_index_release();
    faad.handle.reset();
    faad.pending = nullptr;
    faad.pending_frames = 0;
    free_tables(faad);
}

static inline int32_t widen24(int32_t s) { return static_cast<int32_t>(static_cast<uint32_t>(s) << 8); }

// Writes what fits of the pending frames; the rest waits for the next step.
static DecodePhase write_pending(FaadState &faad) {
    while (faad.pending_frames) {
        CodecSpan span = codec_span();
        uint32_t room = span.frames;
        int32_t *dst = span.at;
        uint32_t n = std::min(room, faad.pending_frames);
        if (n == 0) {
            LOGD("holding %u frames for the next step", faad.pending_frames);
            break;
        }
        const int32_t *src = faad.pending;
        uint8_t ch = faad.pending_channels;
        if (ch == 2) {
            for (uint32_t i = 0; i < n; i++) {
                *dst++ = widen24(*src++);
                *dst++ = widen24(*src++);
            }
        } else if (ch == 1) {
            for (uint32_t i = 0; i < n; i++) {
                int32_t s = widen24(*src++);
                *dst++ = s;
                *dst++ = s;
            }
        } else {
            if (!faad.channels_warned) LOGW("unsupported number of channels");
            faad.channels_warned = true;
            std::memset(dst, 0, static_cast<size_t>(n) * FRAME_BYTES);
            src += static_cast<size_t>(n) * ch;
        }
        faad.pending = src;
        faad.pending_frames -= n;
        codec_commit(n);
    }
    return DECODE_ACTIVE;
}

static void start_track(FaadState &faad) {
    LOGI("setting track_start");
    codec_start_track(static_cast<uint32_t>(faad.stream_rate));
}

static bool is_sync(const uint8_t *p) { return p[0] == 0xFF && (p[1] & 0xF6) == 0xF0; }

// Drops junk before the first sync word and sets the decoder up from it.
static int read_adts_header(FaadState &faad) {
    uint32_t buffered = codec_input_used();
    uint32_t skipped = 0;
    while (buffered >= 2) {
        const uint8_t *p = peek(faad, 2);
        if (!p || is_sync(p)) break;
        // Straight to the next 0xFF, which may begin a frame: byte by byte,
        // a buffer of junk held the input lock for tens of milliseconds.
        const uint8_t *at = codec_input_at();
        uint32_t cont = std::min(codec_input_cont(), buffered);
        const void *ff = cont > 1 ? std::memchr(at + 1, 0xFF, cont - 1) : nullptr;
        uint32_t skip = ff ? static_cast<uint32_t>(static_cast<const uint8_t *>(ff) - at) : cont;
        drop(faad, skip);
        buffered -= skip;
        faad.junk += skip;
        skipped += skip;
        if (faad.junk > CODEC_NO_FRAME_LIMIT) {
            LOGW("no frame in %u bytes - giving up", faad.junk);
            return -1;
        }
        // A bounded piece per step, as for boxes.
        if (skipped >= ADTS_SKIP_PER_STEP) return 0;
    }
    if (buffered < 2) return 0;
    uint32_t n = std::min(buffered, FRAME_SCRATCH);
    const uint8_t *p = codec_input_at();
    if (codec_input_cont() < n) {
        std::memcpy(faad.scratch, peek(faad, n), n);
        p = faad.scratch;
    } else {
        n = codec_input_cont();
    }
    if (faad.handle_used) new_handle(faad);
    if (!faad.handle) return -1;
    faad.handle_used = true;
    long r = NeAACDecInit(faad.handle.get(), const_cast<uint8_t *>(p), n, &faad.stream_rate, &faad.stream_channels);
    if (r < 0) return -1;
    drop(faad, static_cast<uint32_t>(std::min<long>(r, buffered)));
    return 1;
}

// The index after mdat is on its way; its fetch ends by itself.
static bool waiting_index(FaadState &faad) { return faad.index_asked && !faad.moov_seen; }

static bool mp4_index_wanted(FaadState &faad, uint64_t *offset) {
    *offset = faad.index_offset;
    return waiting_index(faad);
}

static DecodePhase faad_decode(FaadState &faad) {
    if (!faad.handle) return DECODE_FAILED;
    if (faad.pending_frames) return write_pending(faad);

    auto sl = codec_input_lock();
    uint32_t buffered = codec_input_used();
    uint32_t window = std::min(buffered, codec_input_cont());
    bool ended = codec_input_ended();
    if (ended && buffered == 0) return DECODE_DONE;

    if (faad.consume) {
        uint32_t n = std::min(faad.consume, window);
        LOGD("consume: %u of %u", n, faad.consume);
        drop(faad, n);
        faad.consume -= n;
        return DECODE_ACTIVE;
    }

    if (codec_new_stream()) {
        uint32_t pos_before = faad.pos;
        int found =
            faad.type == '2' ? read_adts_header(faad) : read_mp4_header(faad, &faad.stream_rate, &faad.stream_channels);
        if (found > 0) {
            LOGI("samplerate: %u channels: %u", static_cast<uint32_t>(faad.stream_rate), faad.stream_channels);
            start_track(faad);
            if (faad.consume) return DECODE_ACTIVE;
            buffered = codec_input_used();
            window = std::min(buffered, codec_input_cont());
        } else if (found < 0 || (ended && faad.pos == pos_before && !faad.consume && !waiting_index(faad))) {
            // An ended stream that made no progress can never complete its header.
            LOGW("error reading stream header");
            return DECODE_FAILED;
        } else {
            return DECODE_ACTIVE;
        }
    }

    if (faad.type != '2') {
        bool past_mdat = faad.mdat_end && faad.pos >= faad.mdat_end;
        bool past_track = faad.track_frames && faad.sample > faad.track_frames;
        if (past_mdat || past_track) {
            LOGD("end of audio data pos: %u frame: %u", faad.pos, faad.sample);
            return DECODE_DONE;
        }
    }
    if (buffered == 0) return DECODE_ACTIVE;

    // A frame may straddle the ring's end: decode it from a copy.
    // The library takes its input as writable but only reads it.
    auto *in = const_cast<uint8_t *>(codec_input_at());
    uint32_t in_len = window;
    uint32_t want = std::min(buffered, FRAME_SCRATCH);
    if (window < want) {
        codec_gather(0, faad.scratch, want);
        in = faad.scratch;
        in_len = want;
    }

    NeAACDecFrameInfo info;
    void *out = NeAACDecDecode(faad.handle.get(), &info, in, in_len);
    if (info.error) LOGW("error: %u %s", info.error, NeAACDecGetErrorMessage(info.error));

    bool stop = false;
    // An empty chunk table has only its end entry, at 0.
    ChunkInfo *next = faad.chunkinfo && faad.nextchunk <= faad.chunks ? &faad.chunkinfo[faad.nextchunk] : nullptr;
    if (next && next->offset && faad.sample == next->first_sample) {
        if (next->offset > faad.pos) {
            uint32_t skip = next->offset - faad.pos;
            if (skip != info.bytesconsumed)
                LOGD("skipping to next chunk pos: %u consumed: %u != skip: %u", faad.pos,
                     static_cast<uint32_t>(info.bytesconsumed), skip);
            if (buffered >= skip)
                drop(faad, skip);
            else
                faad.consume = skip;
            faad.nextchunk++;
        } else {
            LOGE("error: need to skip backwards!");
            stop = true;
        }
    } else if (info.bytesconsumed) {
        drop(faad, static_cast<uint32_t>(std::min<unsigned long>(info.bytesconsumed, buffered)));
    } else {
        stop = true;
    }
    faad.sample++;
    sl.unlock();

    if (stop) {
        LOGW("unable to decode further");
        return DECODE_FAILED;
    }
    if (!out || info.samples == 0 || info.channels == 0) {
        faad.trims.empty = true;
        return DECODE_ACTIVE;
    }

    uint32_t frames = static_cast<uint32_t>(info.samples / info.channels);
    uint32_t front;
    frames = faad_trim(faad.trims, frames, &front);
    LOGSD("write %u frames", frames);
    faad.pending = static_cast<const int32_t *>(out) + static_cast<size_t>(front) * info.channels;
    faad.pending_frames = frames;
    faad.pending_channels = info.channels;
    return write_pending(faad);
}

constexpr const CodecOps &FAAD_OPS = CODEC_OPS<FaadState, faad_open, faad_close, faad_decode>;

static FaadState *faad_state(const CodecEntry &codec) {
    return codec.ops == &FAAD_OPS ? static_cast<FaadState *>(codec.state) : nullptr;
}

int read_mp4_header(const CodecEntry &aac, unsigned long *rate, unsigned char *channels) {
    FaadState *faad = faad_state(aac);
    return faad ? read_mp4_header(*faad, rate, channels) : -1;
}

int mp4_take_index(const CodecEntry &aac, const uint8_t *data, uint32_t len, uint64_t offset) {
    FaadState *faad = faad_state(aac);
    return faad ? mp4_take_index(*faad, data, len, offset) : -1;
}

bool mp4_index_wanted(const CodecEntry &aac, uint64_t *offset) {
    FaadState *faad = faad_state(aac);
    return faad && mp4_index_wanted(*faad, offset);
}

CodecPtr register_faad() {
    CodecPtr c = codec_make<FaadState>('a', "aac", 2048, 20480, FAAD_OPS);
    if (c) LOGI("using faad to decode aac");
    return c;
}
