// What both MP3 codecs (mad.cpp, mpg.cpp) need from the stream itself; kept
// apart from libmad so a build without it still has them.
#include <cstring>

#include "core/log.h"
#include "decode/codec_io.h"
#include "decode/mpeg.h"

static LogLevel &loglevel = loglevel_decode;

// input lock held; `bytes` readable at the read position.
uint32_t check_id3_tag(uint32_t bytes) {
    const uint8_t *p = codec_input_at();
    if (bytes > 10 && !std::memcmp(p, "ID3", 3) && p[6] < 0x80 && p[7] < 0x80 && p[8] < 0x80 && p[9] < 0x80) {
        uint32_t len = 10 + (static_cast<uint32_t>(p[6]) << 21) + (static_cast<uint32_t>(p[7]) << 14) +
                       (static_cast<uint32_t>(p[8]) << 7) + p[9];
        if (p[5] & 0x10) len += 10;
        LOGD("id3.2 tag len: %u", len);
        return len;
    }
    return 0;
}
