// Decode-module internals shared with its tests.
#pragma once

#include <cstddef>
#include <cstdint>

#include "decode/decode_api.h"

struct CodecRow {
    char letter;        // the server's format letter, the entry's id
    const char *name;   // its -c / -e name
    const char *alias;  // the name of this codec alone where `name` has a choice, or nullptr
    int listed;         // its place among the names the usage text lists
    bool fallback;      // considered only when the row before registered nothing
    CodecPtr (*reg)();  // nullptr: not built into this program
};

// Fills `codec_registry[]` from `rows` as build_registry does from the program's table;
// the codecs registered before are freed.
void build_registry_from(const CodecRow *rows, size_t n, const char *include_codecs, const char *exclude_codecs);

// Fills `codec_registry[]` from the included (or nullptr) and excluded codec texts,
// without starting the decode thread. Empties the registry first.
void build_registry(const char *include_codecs, const char *exclude_codecs);
// Whether the codec of that -c / -e name ("dsd", "alac", "wma", "aac",
// "ogg", "ops", "flac", "pcm", "mp3", "mad", "mpg") is built into this program.
bool codec_built_in(const char *name);
// A new entry of the codec of that -c / -e name ("alac", "mad", ...), with
// a state of its own, as its row registers it; nullptr when it is not built in.
CodecPtr codec_register(const char *name);
// The server's format letter of the codec of that name, 0 for none.
char codec_letter(const char *name);
// Whether the last decode step called decode_step_waits, and the input it
// asked for (or -1); clears both.
bool decode_step_wait_taken(int64_t *input_bytes = nullptr);
// The bytes a codec may take without a frame before its step fails
// (CODEC_GARBAGE_LIMIT unless a test sets a smaller bound); 0 restores it.
void codec_set_garbage_limit(uint64_t bytes);
