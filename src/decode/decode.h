// Decode-module internals shared with its tests.
#pragma once

#include "core/player.h"

// Fills `codecs[]` from the included (or nullptr) and excluded codec texts,
// without starting the decode thread. Empties the registry first.
void build_registry(const char *include_codecs, const char *exclude_codecs);
// Whether the row's codec ("dsd", "alac", "wma", "aac", "ogg", "ops", "flac",
// "pcm", "mad", "mpg") is built into this program.
bool codec_built_in(const char *name);
