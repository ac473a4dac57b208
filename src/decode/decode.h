// Decode-module internals shared with its tests.
#pragma once


// Fills `codecs[]` from the included (or nullptr) and excluded codec texts,
// without starting the decode thread. Empties the registry first.
void build_registry(const char *include_codecs, const char *exclude_codecs);
// Whether the row's codec ("dsd", "alac", "wma", "aac", "ogg", "ops", "flac",
// "pcm", "mad", "mpg") is built into this program.
bool codec_built_in(const char *name);
// Whether the last decode step called decode_step_waits, and the input it
// asked for (or -1); clears both.
bool decode_step_wait_taken(int64_t *input_bytes = nullptr);
