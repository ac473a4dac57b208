#include <gtest/gtest.h>

#include "core/player.h"

TEST(Ring, FreshBufferLeavesOneByteFree) {
    RingBuffer b;
    ring_init(b, 16);
    EXPECT_EQ(ring_used(b), 0u);
    EXPECT_EQ(ring_space(b), 15u);
    EXPECT_EQ(ring_cont_write(b), 16u);
    ring_destroy(b);
}
