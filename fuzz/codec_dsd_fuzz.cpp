// Decode steps of the dsd codec on arbitrary stream contents.
#include "fuzz_support.h"
#include "decode/decode.h"
#include "decode/decode_api.h"

FUZZ_CODEC_TARGET(codec_register("dsd"))
