// The codecs' way to their input, and the decode step that runs them.
// Pull-style libraries (libFLAC, vorbisfile, opusfile, FFmpeg's avio) take a
// read of 0 bytes as the end of the stream; codec_read therefore waits for
// input while the stream is open, so they only ever see a real end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "decode/decode_api.h"
#include "stream/stream_api.h"

// Copies up to `bytes` contiguous bytes out of streambuf into `dst`. With
// nothing buffered on a stream still open, a step run by decode_run_step
// waits for input (see StepWait); elsewhere it returns 0 at once. Returns 0
// only when the stream has ended and streambuf is drained, or when the step
// was cancelled (codec_cancelled). Takes streambuf.lock: call it holding no
// other lock than the decode lock.
size_t codec_read(void *dst, size_t bytes);
// Inside a step: waits until streambuf holds more than `have` bytes. False
// when no more input can come (the stream has ended), when the step was
// cancelled or when the caller cannot wait (outside decode_run_step, or a
// step run without a wait). Same locking rule as codec_read.
bool codec_wait_input(uint32_t have);
// The running step was cancelled (a flush, a new stream, shutdown): the codec
// gives up quietly; whatever it returns is discarded.
bool codec_cancelled();
// ---- Input side: the bytes buffered at the read position of the stream's
// buffer. Those marked "input lock held" expect codec_input_lock()'s lock,
// which a codec holds briefly and never across codec_read or a wait. ----

// The input lock (streambuf's), for the functions below.
std::unique_lock<std::mutex> codec_input_lock();
// Bytes buffered. Input lock held.
uint32_t codec_input_used();
// Of them, those in one piece at codec_input_at(). Input lock held.
uint32_t codec_input_cont();
// min(used, cont): what can be read in place. Input lock held.
uint32_t codec_input_window();
// The byte `offset` bytes past the read position (offset < used), wrapped
// at the buffer's end. Input lock held.
const uint8_t *codec_input_at(uint32_t offset = 0);
// Bytes from `p` (a position codec_input_at gave) to the buffer's end.
uint32_t codec_input_cont_from(const uint8_t *p);
// Copies `n` buffered bytes from `offset` past the read position into
// `dst`, across the buffer's end. Input lock held.
void codec_gather(uint32_t offset, void *dst, uint32_t n);
// The most the buffer can ever hold.
uint32_t codec_input_capacity();
// Codecs that read whole frames of `modulus` bytes in place: the buffer's
// size becomes a multiple of it, so no frame straddles its end (1: any).
void codec_input_align(uint32_t modulus);
// The stream's track has not started yet (codec_start_track and the like
// end it): the codec is still at its header. The decode lock held.
bool codec_new_stream();

// Takes `n` bytes at streambuf's read position as read; every codec's input
// leaves streambuf here or in codec_read, where it counts towards
// CODEC_GARBAGE_LIMIT until the next frame. streambuf.lock held.
void codec_consume(uint32_t n);
// The step is to read no more: it was cancelled, is asked to be, or took
// more than CODEC_GARBAGE_LIMIT bytes without a frame. Readers of their own
// (FFmpeg's) then return their end; codec_read returns 0.
bool codec_stop_reading();
// A new stream begins: nothing has been taken from it yet. The decode lock
// held, no step running.
void codec_input_reset();
// Asked from outside the decode thread before it takes the decode lock to
// cancel the step: a step that reads without ever waiting (input arriving
// as fast as it is taken) stops at its next read instead of holding the
// lock for as long as it runs. Cleared once the caller has the lock and
// settled the step.
void codec_ask_cancel(bool on);
// Whether a cancel is asked (the decode thread starts no step meanwhile).
bool codec_cancel_asked();
// Another thread waits for the input lock and must not wait long (the
// control loop): a codec that holds the lock in a long loop ends its step
// early, and the decode thread starts no step meanwhile.
bool codec_input_urgent();
// The stream has ended (*ended) and nothing is left in streambuf.
bool codec_input_finished(bool *ended);

// The stream has ended: no more bytes will come into streambuf.
// streambuf.lock held.
bool codec_input_ended();
// The stream is a local file (its length is the file's). streambuf.lock held.
bool codec_input_is_file();
// The stream interleaves metadata with its audio (a radio stream), so its
// first bytes say nothing of the track. streambuf.lock held.
bool codec_input_has_metadata();

// ---- The end of the resource, for an MP4 whose index follows its audio:
// the stream's index fetcher reads it on a connection of its own; the codec
// asks, then polls in later steps (decode_step_waits meanwhile). ----

// Asks for the bytes from file offset `offset` to the end, replacing an
// earlier request. Input lock held.
void codec_index_fetch(uint64_t offset);
// Where the fetch stands; the bytes stay valid until the next fetch or release.
IndexResult codec_index_result();
// Drops the request and its bytes.
void codec_index_release();
// Logs why the track cannot play without the index.
void codec_index_explain(const IndexResult &r);

// ---- Output side. The functions below take outputbuf.lock themselves:
// call them holding no lock but the decode lock and, if need be,
// streambuf.lock (always taken before outputbuf.lock). ----

// A PCM track at `rate` begins with the next frames written. Sets the
// output's next rate (as the processing stage makes it, which may switch
// the destination to its input), the track start and the fade, and ends
// the decoder's new_stream.
void codec_start_track(uint32_t rate);
// Same for 24-bit PCM that carries DSD marked as DoP: it is played as it
// is, at `rate`, never resampled nor faded.
void codec_start_dop_track(uint32_t rate);
// Same for native DSD: a track in the output's wanted DSD format, at the
// frame rate `native_rate` gives for that format from `dsd_rate`, when the
// device takes it; else converted to PCM at dsd_rate / 8. Returns the
// format the codec must write (PCM for converted frames).
DsdFormat codec_start_dsd_track(uint32_t dsd_rate, uint32_t (*native_rate)(DsdFormat, uint32_t));

// Where a step's frames go: outputbuf, or the processing stage's input
// when the track is resampled. Only the decode thread writes past
// outputbuf's write position and a flush waits for the step, so frames are
// built there without the lock; committing them publishes them.
struct CodecSpan {
    int32_t *at;      // interleaved left, right
    uint32_t frames;  // contiguous room at `at`
};
// Frames that fit at the destination in all, wrapping included.
uint32_t codec_room();
// The contiguous part of the room, where the next frames go.
CodecSpan codec_span();
// The first `frames` frames at codec_span().at are the track's next ones.
void codec_commit(uint32_t frames);
// Copies `frames` interleaved frames from `src` into the destination as far
// as room allows; returns how many were taken.
uint32_t codec_write(const int32_t *src, uint32_t frames);
// For conversions cheaper than a second pass through outputbuf's lock (raw
// PCM): `fill` writes into the span it is given and returns how many frames
// it wrote, which are committed. When the destination is outputbuf, `fill`
// runs under its lock: it must be short, must not log and must not call
// the functions above.
uint32_t codec_fill(uint32_t (*fill)(void *context, CodecSpan span), void *context);

// How a step waits inside codec_read: returns once streambuf may hold more
// than `have` bytes or the stream may have ended (spurious returns are fine:
// the caller looks again), false to cancel the step. The decode thread
// releases the decode lock while it waits; tests feed the next piece.
struct StepWait {
    bool (*wait)(void *context, uint32_t have) = nullptr;
    void *context = nullptr;
};

// Runs one decode operation of `c` as a step, the decode lock held by the
// caller. Returns false when the step was cancelled (its result is
// meaningless and the codec must be reopened before the next step), else
// stores the phase the codec returned.
bool decode_run_step(const CodecEntry *c, StepWait wait, DecodePhase *phase);
// The decode lock held through `lock`: when a step is waiting for input, it
// is cancelled and this returns once the codec has unwound, so the caller may
// reopen, flush or close it. The wait releases the lock meanwhile.
void decode_settle_step(std::unique_lock<std::mutex> &lock);
