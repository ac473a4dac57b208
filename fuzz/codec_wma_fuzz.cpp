// Decode steps of the wma codec on arbitrary stream contents.
#include "fuzz_support.h"

FUZZ_CODEC_TARGET(register_ff("wma"))
