// Turns the fuzzer's bytes into the arguments of one call. Every decoder
// reads bytes in order and wraps around to the first byte when the input
// runs out, so any input, the empty one included, decodes to a complete call
// and a short input can still describe a large matrix.
//
// The encoding is meant to be written by hand for seeds: a byte below 0x40
// is itself a value (0x20 is 0, 0x21 is 1, 0x1f is -1), so a seed is mostly
// counts and small integers. See value() for the rest of the byte space.
#ifndef ZENDREL_FUZZ_DECODE_H
#define ZENDREL_FUZZ_DECODE_H

#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace zendrel_fuzz {

class Bytes {
  public:
    Bytes(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    uint8_t u8() {
        if (size_ == 0) return 0;
        const uint8_t b = data_[pos_ % size_];
        ++pos_;
        return b;
    }
    // Gives the last byte back, for a decoder that peeks at a tag.
    void unread() {
        if (pos_ > 0) --pos_;
    }
    uint64_t u64() {
        uint64_t u = 0;
        for (int i = 0; i < 8; ++i) u |= static_cast<uint64_t>(u8()) << (8 * i);
        return u;
    }

    // A count from 0 to max, or, for bytes from 0xfc up, one of the counts
    // outside the contract's range that the library must survive: -1, -2,
    // INT_MIN and 0.
    int count(int max) {
        const uint8_t b = u8();
        switch (b) {
            case 0xfc: return -1;
            case 0xfd: return -2;
            case 0xfe: return INT_MIN;
            case 0xff: return 0;
            default: return b % (max + 1);
        }
    }

    // Any double, from a byte tag:
    //   0x00-0x3f  the integer tag - 32
    //   0x40-0x5f  an awkward value (zeros, subnormals, extremes, NaNs, ...)
    //   0x60-0x9f  a signed byte times 2^(tag - 0x80), from 2^-32 to 2^31
    //   0xa0-0xbf  a moderate real in (-8, 8), 1/4096 apart
    //   0xc0-0xff  the next eight bytes taken as the bits of a double
    double value() {
        const uint8_t tag = u8();
        if (tag < 0x40) return static_cast<double>(static_cast<int>(tag) - 32);
        if (tag < 0x60) return awkward(tag - 0x40);
        if (tag < 0xa0) {
            const int8_t m = static_cast<int8_t>(u8());
            return std::ldexp(static_cast<double>(m), static_cast<int>(tag) - 0x80);
        }
        if (tag < 0xc0) {
            const int16_t m = static_cast<int16_t>(u8() | (u8() << 8));
            return static_cast<double>(m) / 4096.0;
        }
        return from_bits(u64());
    }

    // A value whose sums and products are exact in any order: multiples of
    // 1/4 up to 32 in size (so a product is a multiple of 1/16 below 1024
    // and a sum of 64 of them needs 21 bits), and the values that make sums
    // non-finite the same way whatever their order: +-0, +-inf, NaN.
    double exact_value() {
        const uint8_t b = u8();
        if (b < 0xe0) return std::ldexp(static_cast<double>(b % 17) - 8.0, (b / 17) % 5 - 2);
        const double inf = std::numeric_limits<double>::infinity();
        const double nan = std::numeric_limits<double>::quiet_NaN();
        const double special[] = {0.0, -0.0, inf, -inf, nan, -nan, 1.0, -1.0};
        return special[b % 8];
    }

    // A hyper-parameter: mostly an ordinary one, 0 to 2 in steps of 1/64
    // (0 included, so alpha = 0 and lambda = 0 come often), otherwise any
    // value() at all.
    double hyper() {
        const uint8_t b = u8();
        if (b < 0x80) return b / 64.0;
        return value();
    }

    static double from_bits(uint64_t u) {
        double x;
        std::memcpy(&x, &u, sizeof x);
        return x;
    }

    static double awkward(int i) {
        const double inf = std::numeric_limits<double>::infinity();
        const double max = std::numeric_limits<double>::max();
        const double values[32] = {
            0.0, -0.0,
            from_bits(0x7ff8000000000000ULL),   // the quiet NaN
            from_bits(0xfff8000000000000ULL),   // its negative
            from_bits(0x7ff00000000007a2ULL),   // R's NA: a NaN with a payload
            from_bits(0x7ff0000000000001ULL),   // a signalling NaN
            inf, -inf,
            5e-324, -5e-324,                    // the smallest subnormals
            from_bits(0x000fffffffffffffULL),   // the largest subnormal
            2.2250738585072014e-308, -2.2250738585072014e-308,
            max, -max,
            1e308, -1e300, 1e154, -1e160, 1e-160,
            709.782712893384, -709.782712893384, 710.0, -745.0,
            36.73680056967711, -36.73680056967711, 40.0,
            0.5, -0.5, 1.0 / 3.0,
            2147483647.0, -2147483648.0,
        };
        return values[i & 31];
    }

  private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

// Reports a failed check with what to rebuild the call from, then aborts, so
// that libFuzzer keeps the input as a crash.
[[noreturn]] inline void fail(const char* what, const std::string& details) {
    std::fprintf(stderr, "\n*** %s\n%s\n", what, details.c_str());
    std::fflush(stderr);
    std::abort();
}

inline uint64_t bits_of(double x) {
    uint64_t u;
    std::memcpy(&u, &x, sizeof u);
    return u;
}

// Bit-identical, except that any NaN equals any NaN.
inline bool same_double(double a, double b) {
    return (std::isnan(a) && std::isnan(b)) || bits_of(a) == bits_of(b);
}

// The index of the first element that differs, or -1.
inline long first_difference(const std::vector<double>& a, const std::vector<double>& b) {
    if (a.size() != b.size()) return 0;
    for (size_t i = 0; i < a.size(); ++i)
        if (!same_double(a[i], b[i])) return static_cast<long>(i);
    return -1;
}

}  // namespace zendrel_fuzz

#endif
