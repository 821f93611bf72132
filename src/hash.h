// Feature hashing: a string's bytes to a 32-bit hash, the same on every
// platform and fixed forever, since a stored model's features are its
// buckets.

#ifndef ZENDREL_HASH_H
#define ZENDREL_HASH_H

#include <cstddef>
#include <cstdint>

namespace zendrel {

// The seed of every feature hash.
constexpr uint32_t kHashSeed = 0x5A3D1E2Fu;

// MurmurHash3, x86 32-bit variant, of the len bytes at data under `seed`.
// With c1 = 0xcc9e2d51, c2 = 0x1b873593 and rotl the 32-bit left rotation:
//   h = seed
//   each whole 4-byte block, in order, read little-endian as k:
//     k *= c1; k = rotl(k, 15); k *= c2
//     h ^= k; h = rotl(h, 13); h = h * 5 + 0xe6546b64
//   the 1 to 3 bytes left, b0 b1 b2, if any:
//     k = b0 | b1 << 8 | b2 << 16; k *= c1; k = rotl(k, 15); k *= c2; h ^= k
//   h ^= len (mod 2^32)
//   h ^= h >> 16; h *= 0x85ebca6b; h ^= h >> 13; h *= 0xc2b2ae35; h ^= h >> 16
// All arithmetic is unsigned modulo 2^32; blocks are assembled byte by byte,
// so neither the host's byte order nor its alignment rules matter.
uint32_t murmur3_32(const void* data, size_t len, uint32_t seed);

// The hash of a feature name (its UTF-8 bytes): murmur3_32 under kHashSeed.
inline uint32_t feature_hash(const char* s, size_t len) { return murmur3_32(s, len, kHashSeed); }

// The bucket of a hash among 2^bits, bits in 1 .. 31: its low bits.
inline uint32_t bucket(uint32_t hash, int bits) { return hash & ((uint32_t{1} << bits) - 1u); }

}  // namespace zendrel

#endif
