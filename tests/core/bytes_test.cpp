// The shared byte-order readers and the float sample conversion.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "core/bytes.h"

// Reading from b + 1 gives an odd offset from the array's start, and the 0xAA in front would show
// up in a read one byte early. The high bytes 0x84 and 0xF8 catch sign extension while the value
// is put together.
TEST(Bytes, LittleEndianFieldsAtAnyAlignment) {
    const uint8_t b[] = {0xAA, 0x01, 0x02, 0x03, 0x84, 0x05, 0x06, 0x07, 0xF8};
    EXPECT_EQ(get_le16(b + 1), 0x0201u);
    EXPECT_EQ(get_le32(b + 1), 0x84030201u);  // the top bit survives
    EXPECT_EQ(get_le64(b + 1), 0xF807060584030201ull);
    // The four bytes from offset 3 end exactly at the end of the array.
    uint8_t w[7] = {};
    store32(w + 3, 0xDEADBEEFu);
    EXPECT_EQ(load32(w + 3), 0xDEADBEEFu);
    store_s32(w + 1, -2);
    EXPECT_EQ(load_s32(w + 1), -2);
}

// Full scale is 2^31, so 0.5 gives 0x40000000, while 1.0 would give 2147483648, one more than an
// int32_t holds.
TEST(Bytes, FloatSamplesClipAndNaNIsSilence) {
    struct Case {
        float in;
        int32_t out;
    } cases[] = {
        {0.0f, 0},
        {0.5f, 0x40000000},
        {-0.5f, -0x40000000},
        {-1.0f, std::numeric_limits<int32_t>::min()},
        {1.0f, std::numeric_limits<int32_t>::max()},  // clipped, not wrapped to the minimum
        {3.5f, std::numeric_limits<int32_t>::max()},
        {-7.0f, std::numeric_limits<int32_t>::min()},
        {std::numeric_limits<float>::infinity(), std::numeric_limits<int32_t>::max()},
        {-std::numeric_limits<float>::infinity(), std::numeric_limits<int32_t>::min()},
        {std::nanf(""), 0},
        {-std::nanf(""), 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(float_to_s32(c.in), c.out);
    }
}
