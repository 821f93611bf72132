#include "levels.h"

#include "memory.h"

namespace zendrel {

namespace {

// A key's slot in an open-addressed table of 2^bits slots: the high bits of
// a multiplicative hash, which spread both aligned pointers and small
// consecutive integers.
inline uint64_t spread(uint64_t key, int bits) {
    return (key * 0x9E3779B97F4A7C15ull) >> (64 - bits);
}

struct Slot {
    uint64_t key;
    int32_t id;  // 0: empty
};

// The numbers given to distinct 64-bit keys, in an open-addressed table
// that doubles at half full. Its memory is its own: released by the
// destructor, which the callers run before they return.
class FirstSeen {
  public:
    FirstSeen() = default;
    FirstSeen(const FirstSeen&) = delete;
    FirstSeen& operator=(const FirstSeen&) = delete;
    ~FirstSeen() { release(slots_); }

    bool reserve(int bits) {
        bits_ = bits;
        slots_ = allocate<Slot>(int64_t{1} << bits);
        if (slots_ == nullptr) return false;
        for (int64_t k = 0; k < (int64_t{1} << bits); ++k) slots_[k].id = 0;
        return true;
    }

    // The number of key, or 0 when it is new and was given next_id; -1 when
    // the table could not grow.
    int32_t find_or_add(uint64_t key, int32_t next_id) {
        const uint64_t mask = (uint64_t{1} << bits_) - 1;
        uint64_t at = spread(key, bits_);
        for (;;) {
            Slot& s = slots_[at];
            if (s.id == 0) break;
            if (s.key == key) return s.id;
            at = (at + 1) & mask;
        }
        slots_[at] = {key, next_id};
        if (++used_ * 2 > (int64_t{1} << bits_) && !grow()) return -1;
        return 0;
    }

  private:
    bool grow() {
        Slot* old = slots_;
        const int64_t old_size = int64_t{1} << bits_;
        if (!reserve(bits_ + 1)) {
            slots_ = old;
            --bits_;
            return false;
        }
        const uint64_t mask = (uint64_t{1} << bits_) - 1;
        for (int64_t k = 0; k < old_size; ++k) {
            if (old[k].id == 0) continue;
            uint64_t at = spread(old[k].key, bits_);
            while (slots_[at].id != 0) at = (at + 1) & mask;
            slots_[at] = old[k];
        }
        release(old);
        return true;
    }

    Slot* slots_ = nullptr;
    int bits_ = 0;
    int64_t used_ = 0;
};

constexpr uint64_t kNaKey = ~uint64_t{0};

// Row r's combination as one key: the mixed-radix number of its 0-based
// levels, or kNaKey. False for a code out of range.
inline bool combination_key(const Factor* factors, int nfactors, int64_t r, uint64_t* key) {
    uint64_t k = 0;
    for (int f = 0; f < nfactors; ++f) {
        int c = factors[f].codes[r];
        if (c == kNaCode) c = factors[f].na_code;
        if (c == kNaCode) {
            k = kNaKey;
            // The other factors' codes must still be in range.
            for (int g = f + 1; g < nfactors; ++g) {
                const int d = factors[g].codes[r];
                if (d != kNaCode && (d < 1 || d > factors[g].levels)) return false;
            }
            break;
        }
        if (c < 1 || c > factors[f].levels) return false;
        k = k * static_cast<uint64_t>(factors[f].levels) + static_cast<uint64_t>(c - 1);
    }
    *key = k;
    return true;
}

}  // namespace

NumberStatus number_combinations(const Factor* factors, int nfactors, int64_t nobs,
                                 int* renumbered, int* first, int64_t* ncombos) {
    double product = 1;
    for (int f = 0; f < nfactors; ++f) product *= static_cast<double>(factors[f].levels);
    int32_t n = 0;
    // Few enough combinations for a table of one number each: no hashing.
    if (product <= 2.0 * static_cast<double>(nobs) + 4096.0) {
        const int64_t size = static_cast<int64_t>(product);
        int32_t* number = allocate<int32_t>(size);
        if (number == nullptr) return NumberStatus::no_memory;
        for (int64_t k = 0; k < size; ++k) number[k] = 0;
        int32_t na_number = 0;
        for (int64_t r = 0; r < nobs; ++r) {
            uint64_t key;
            if (!combination_key(factors, nfactors, r, &key)) {
                release(number);
                return NumberStatus::bad_code;
            }
            int32_t& id = key == kNaKey ? na_number : number[key];
            if (id == 0) {
                id = ++n;
                first[n - 1] = static_cast<int>(r + 1);
            }
            if (renumbered != nullptr) renumbered[r] = id;
        }
        release(number);
        *ncombos = n;
        return NumberStatus::ok;
    }
    FirstSeen seen;
    if (!seen.reserve(10)) return NumberStatus::no_memory;
    for (int64_t r = 0; r < nobs; ++r) {
        uint64_t key;
        if (!combination_key(factors, nfactors, r, &key)) return NumberStatus::bad_code;
        int32_t id = seen.find_or_add(key, n + 1);
        if (id < 0) return NumberStatus::no_memory;
        if (id == 0) {
            id = ++n;
            first[n - 1] = static_cast<int>(r + 1);
        }
        if (renumbered != nullptr) renumbered[r] = id;
    }
    *ncombos = n;
    return NumberStatus::ok;
}

NumberStatus number_items(const void* const* items, int64_t n, int* codes, int* first,
                          int64_t* ndistinct) {
    FirstSeen seen;
    if (!seen.reserve(10)) return NumberStatus::no_memory;
    int32_t next = 0;
    for (int64_t a = 0; a < n; ++a) {
        const uint64_t key = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(items[a]));
        int32_t id = seen.find_or_add(key, next + 1);
        if (id < 0) return NumberStatus::no_memory;
        if (id == 0) {
            id = ++next;
            first[next - 1] = static_cast<int>(a + 1);
        }
        codes[a] = id;
    }
    *ndistinct = next;
    return NumberStatus::ok;
}

}  // namespace zendrel
