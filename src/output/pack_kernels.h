// The fast paths of the sample arithmetic, each reachable both as its vector
// form (SSE2 on x86, NEON on ARM) and as the portable loop, so that the tests
// check one against the other on the machine they run on.
#pragma once

#include <cstdint>

enum class PackKernel { PORTABLE, VECTOR };

// Packs `frames` frames at unity gain to S16_LE with the given kernel; the
// vector kernel leaves its tail to the portable loop. Returns the samples the
// vector instructions packed (0 for the portable kernel or where there are none).
uint32_t pack_s16_unity_kernel(PackKernel kernel, uint8_t *dst, const uint8_t *src, uint32_t frames);
