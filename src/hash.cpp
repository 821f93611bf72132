/*
 * Hashes the bytes in whole 4-byte blocks, then the 1 to 3 left over, then mixes in the length and
 * scrambles the result.
 */
#include "hash.h"

namespace zendrel {
namespace {

// r must be 1 to 31: with 0 the right shift would be by 32, which is undefined.
uint32_t rotl(uint32_t x, int r) { return (x << r) | (x >> (32 - r)); }

uint32_t mix_block(uint32_t k) {
    k *= 0xcc9e2d51u;
    k = rotl(k, 15);
    return k * 0x1b873593u;
}

}  // namespace

uint32_t murmur3_32(const void* data, size_t len, uint32_t seed) {
    const unsigned char* b = static_cast<const unsigned char*>(data);
    uint32_t h = seed;
    const size_t blocks = len / 4;
    for (size_t i = 0; i < blocks; ++i, b += 4) {
        const uint32_t k = uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 |
                           uint32_t{b[3]} << 24;
        h ^= mix_block(k);
        h = rotl(h, 13);
        h = h * 5u + 0xe6546b64u;
    }
    uint32_t k = 0;
    // b now points past the whole blocks; with no bytes left, h stays as it is.
    switch (len & 3u) {
        case 3: k ^= uint32_t{b[2]} << 16; [[fallthrough]];
        case 2: k ^= uint32_t{b[1]} << 8; [[fallthrough]];
        case 1:
            k ^= uint32_t{b[0]};
            h ^= mix_block(k);
    }
    h ^= static_cast<uint32_t>(len);
    h ^= h >> 16;
    h *= 0x85ebca6bu;
    h ^= h >> 13;
    h *= 0xc2b2ae35u;
    h ^= h >> 16;
    return h;
}

}  // namespace zendrel
