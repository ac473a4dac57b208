// Helpers shared by the fuzz targets: quiet logging, hard failures that the
// fuzzer reports as crashes, streambuf filling and the codec driver.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "decode/decode_api.h"
#include "stream/stream_api.h"

// Drops the subsystems' logs to errors only and, once, sizes streambuf and
// gives stream_status its header storage.
void fuzz_setup(uint32_t streambuf_bytes = 1u << 20);

// Prints the message and aborts, so that libFuzzer keeps the input.
[[noreturn]] void fuzz_fail(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
#define FUZZ_CHECK(cond, ...)                \
    do {                                     \
        if (!(cond)) fuzz_fail(__VA_ARGS__); \
    } while (0)

// Empties streambuf, moves its positions `offset` bytes in (so data can
// straddle the wrap point) and writes `size` bytes of `data` there.
// Returns the bytes written (less when the ring is smaller). Takes the lock.
uint32_t fuzz_fill_streambuf(const uint8_t *data, size_t size, uint32_t offset);

// Runs `entry` over an input laid out as support/codec_harness.h says.
// Fails when a step takes longer than the step limit or the track has not
// ended within the bounded number of steps after the end of the stream.
void fuzz_codec(const CodecEntry *entry, const uint8_t *data, size_t size);

// The two entry points of a codec target: `reg` is the registration call
// that yields the codec's entry.
#define FUZZ_CODEC_TARGET(reg)                                                \
    static CodecPtr fuzz_entry;                                               \
    extern "C" int LLVMFuzzerInitialize(int *, char ***) {                    \
        fuzz_setup();                                                         \
        fuzz_entry = reg;                                                     \
        return 0;                                                             \
    }                                                                         \
    extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) { \
        fuzz_codec(fuzz_entry.get(), data, size);                             \
        return 0;                                                             \
    }

// What the stream thread's passes made of bytes arriving on a socket pair,
// with this process playing the control loop (takes response heads and
// metadata at once, answers cont).
struct StreamFeed {
    bool head_complete = false;
    std::string head;                // the response head as forwarded
    std::vector<uint8_t> body;       // every byte that reached streambuf
    std::vector<std::string> metas;  // metadata blocks as forwarded
    StreamPhase end_state = STREAM_IDLE;
    DisconnectReason reason = DISCONNECT_NORMAL;
};
// `start` is STREAM_READ_HEADERS (a response head first) or STREAM_HTTP;
// `meta_interval` applies from the body on (for a head, as cont gives it).
StreamFeed fuzz_stream(const uint8_t *wire, size_t size, StreamPhase start, bool cont_wait, uint32_t meta_interval,
                       size_t write_chunk);

// The audio and the non-empty metadata blocks of an ICY body with the given
// interval, split by the format's rules (independently of the stream code).
void icy_split(const uint8_t *body, size_t size, uint32_t interval, std::vector<uint8_t> *audio,
               std::vector<std::string> *metas);
