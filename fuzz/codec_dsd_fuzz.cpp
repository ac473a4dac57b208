// Decode steps of the dsd codec on arbitrary stream contents.
#include "fuzz_support.h"

FUZZ_CODEC_TARGET(register_dsd())
