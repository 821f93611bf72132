// zendrel::murmur3_32 against published MurmurHash3 x86_32 values, and the
// feature hash under the library's seed against values fixed forever: a
// stored model's features are these buckets, so none of them may change.
#include <cstdint>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "hash.h"

namespace {

// Drives the hash functions through tables of byte strings and expected 32-bit results. The first
// two tests share one row type: one passes each row's own seed to the general hash, the other
// calls the feature hash, which takes no seed argument. The remaining tests hash one text at
// shifting addresses and cut hashes down to bucket numbers.
struct HashCase {
    const char* name;
    std::string bytes;
    uint32_t seed;
    uint32_t want;
};

TEST(Hash, PublishedValuesOfTheAlgorithm) {
    // The lengths cover the ways a key can end: "a", "ab" and "abc" fall short of a four-byte
    // block, "abcd" fills one exactly, and "Hello, world!" has 13 bytes, three blocks and one left
    // over. The zero bytes need the counted string constructor, since a plain literal would end at
    // the first of them.
    const HashCase cases[] = {
        {"empty, seed 0", "", 0u, 0u},
        {"empty, seed 1", "", 1u, 0x514E28B7u},
        {"empty, seed 2^32 - 1", "", 0xFFFFFFFFu, 0x81F16F39u},
        {"four zero bytes", std::string(4, '\0'), 0u, 0x2362F9DEu},
        {"aaaa", "aaaa", 0x9747B28Cu, 0x5A97808Au},
        {"one byte left", "a", 0x9747B28Cu, 0x7FA09EA6u},
        {"two bytes left", "ab", 0x9747B28Cu, 0x74875592u},
        {"three bytes left", "abc", 0x9747B28Cu, 0xC84A62DDu},
        {"abc, seed 0", "abc", 0u, 0xB3DD93FAu},
        {"one block", "abcd", 0x9747B28Cu, 0xF0478627u},
        {"Hello, world!", "Hello, world!", 1234u, 0xFAF6CDB3u},
        {"Hello, world!, other seed", "Hello, world!", 0x9747B28Cu, 0x24884CBAu},
        {"the quick brown fox", "The quick brown fox jumps over the lazy dog", 0u, 0x2E4FF723u},
    };
    for (const HashCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(zendrel::murmur3_32(c.bytes.data(), c.bytes.size(), c.seed), c.want);
    }
}

TEST(Hash, FeatureHashesAreFixed) {
    const HashCase cases[] = {
        {"empty", "", zendrel::kHashSeed, 0x7278F14Fu},
        {"a", "a", zendrel::kHashSeed, 0x6AD707E3u},
        {"ab", "ab", zendrel::kHashSeed, 0x6A33D68Fu},
        {"abc", "abc", zendrel::kHashSeed, 0xD2AE34E8u},
        {"abcd", "abcd", zendrel::kHashSeed, 0x6649CCA2u},
        {"abcde", "abcde", zendrel::kHashSeed, 0x1CB149ACu},
        {"color=red", "color=red", zendrel::kHashSeed, 0x1674ABB1u},
        {"color=blue", "color=blue", zendrel::kHashSeed, 0xEB9AA220u},
        {"x", "x", zendrel::kHashSeed, 0x146DC6BAu},
        {"UTF-8 bytes", "\xc3\xa9t\xc3\xa9", zendrel::kHashSeed, 0xCCD5F3B9u},
        {"the quick brown fox", "the quick brown fox", zendrel::kHashSeed, 0xA28146DCu},
    };
    // Compared on its own, so that a changed seed is reported as such and not only as wrong hashes
    // below.
    EXPECT_EQ(zendrel::kHashSeed, 0x5A3D1E2Fu);
    for (const HashCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(zendrel::feature_hash(c.bytes.data(), c.bytes.size()), c.want);
    }
}

TEST(Hash, BytesAreReadWhereverTheyLie) {
    // Blocks are assembled byte by byte: the same bytes at every alignment
    // hash alike.
    const std::string text = "The quick brown fox jumps over the lazy dog";
    char buf[64];
    // Eight consecutive shifts meet every address modulo 8. The text has 43 bytes, so the furthest
    // copy ends 50 bytes into the 64.
    for (size_t shift = 0; shift < 8; ++shift) {
        SCOPED_TRACE("offset " + std::to_string(shift));
        std::memcpy(buf + shift, text.data(), text.size());
        EXPECT_EQ(zendrel::murmur3_32(buf + shift, text.size(), 0u), 0x2E4FF723u);
    }
}

TEST(Hash, BucketsAreTheLowBits) {
    struct BucketCase {
        uint32_t hash;
        int bits;
        uint32_t want;
    };
    // Keeping b bits is a mask of 2^b - 1: for 18 bits, 0xFAF6CDB3 & 0x3FFFF is 0x2CDB3.
    const BucketCase cases[] = {
        {0xFAF6CDB3u, 1, 1u},         {0xFAF6CDB3u, 4, 0x3u},        {0xFAF6CDB3u, 18, 0x2CDB3u},
        {0xFAF6CDB3u, 30, 0x3AF6CDB3u}, {0xFFFFFFFFu, 30, 0x3FFFFFFFu}, {0u, 10, 0u},
    };
    for (const BucketCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.hash) + " in " + std::to_string(c.bits) + " bits");
        EXPECT_EQ(zendrel::bucket(c.hash, c.bits), c.want);
    }
}

}  // namespace
