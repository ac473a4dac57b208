// Decode-module internals shared with its tests.
#pragma once


// Fills `codecs[]` from the included (or nullptr) and excluded codec texts,
// without starting the decode thread. Empties the registry first.
void build_registry(const char *include_codecs, const char *exclude_codecs);
// Whether the codec of that -c / -e name ("dsd", "alac", "wma", "aac",
// "ogg", "ops", "flac", "pcm", "mp3", "mad", "mpg") is built into this program.
bool codec_built_in(const char *name);
// The server's format letter of the codec of that name, 0 for none.
char codec_letter(const char *name);
// Whether the last decode step called decode_step_waits, and the input it
// asked for (or -1); clears both.
bool decode_step_wait_taken(int64_t *input_bytes = nullptr);
