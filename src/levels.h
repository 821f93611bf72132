// Numbering by first appearance: the distinct level combinations of a
// term's factors, or the distinct items of a vector, each given the number
// of the order in which the rows first show it. This is how a data frame's
// categorical columns become a term's codes (see R/encode.R).

#ifndef ZENDREL_LEVELS_H
#define ZENDREL_LEVELS_H

#include <cstdint>
#include <climits>

namespace zendrel {

// The integer NA of the caller's vectors (R's NA_INTEGER).
constexpr int kNaCode = INT_MIN;

// One factor of a term: codes[r] its level in row r, 1 .. levels, or
// kNaCode. An NA reads as na_code, which is itself a level or kNaCode: then
// the row's combination is "NA", one combination whatever the other
// factors hold.
struct Factor {
    const int* codes = nullptr;
    int64_t levels = 0;
    int na_code = kNaCode;
};

enum class NumberStatus { ok, no_memory, bad_code };

// Numbers the combinations of the levels of factors[0 .. nfactors - 1]
// (nfactors >= 1) over rows 0 .. nobs - 1 in order of first appearance.
// Writes renumbered[r] (nobs of them; none when renumbered is null, for a
// caller that reads the factors' codes in place), the 1-based number of row
// r's combination, and first[k] for k < *ncombos (room for nobs), the
// 1-based row where combination k + 1 first appears. The product of the levels
// must be at most 2^53 (not checked). A code outside NA, 1 .. levels is
// bad_code; then, as with no_memory, the outputs are unspecified.
NumberStatus number_combinations(const Factor* factors, int nfactors, int64_t nobs,
                                 int* renumbered, int* first, int64_t* ncombos);

// Numbers the distinct pointers items[0 .. n - 1] in order of first
// appearance: codes[a] (n of them) the 1-based number of items[a], first[k]
// for k < *ndistinct (room for n) the 1-based place where number k + 1
// first appears. Equal items are equal pointers: the caller makes them so.
NumberStatus number_items(const void* const* items, int64_t n, int* codes, int* first,
                          int64_t* ndistinct);

}  // namespace zendrel

#endif
