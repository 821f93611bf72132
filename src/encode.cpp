// An encoded design written out as a compressed matrix, holding exactly the
// values a training step sees: each row's entries visited in term order,
// then token order, with the dropping and summing rules of EncodedRows::row.
// A feature's repeats within one row are summed in that visiting order,
// starting from the first, which is the order EncodedRows' stable sort by
// feature leaves them in; so the bits agree without assembling sorted rows.
//
// Most features are reached by one level of one numeric or categorical term
// alone: a row holds such a feature at most once, so its count is its
// level's tally and its column fills in row order from its term alone, with
// nothing to merge. Only the rest (features of token terms, and features
// that levels share, as hashing makes) go through the merging visit; when
// terms share features, their entries are gathered in the same pass over
// each term as the solo ones and put in row order by a counting sort.

#include <algorithm>
#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "encode.h"
#include "memory.h"
#include "parallel.h"
#include "terms.h"
#include "train.h"

namespace zendrel {

namespace {

// Per feature: the last row that held it, and where that row's value of it
// went. Kept side by side so that one cache line answers both.
struct Slot {
    int32_t row;
    int32_t at;
};

// Which entries of a design are solo: of a feature that only one level of
// one numeric or categorical term reaches. solo[base[t] + l] is level l's
// feature when it is solo in categorical term t, else -1; numeric term t's
// feature is solo when solo_numeric[t]. A solo feature's column is its
// level's alone, so counts and fill cursors can be kept by level, in
// arrays as short as the term's levels. `shared_any` says whether any
// entry is not solo, and `mixed` whether some feature is reached by two
// terms.
struct Plan {
    int32_t* solo = nullptr;
    int64_t* base = nullptr;
    bool* solo_numeric = nullptr;
    // ones[base[t] + l]: level l's feature is solo and of value 1.0 in every
    // row that holds it (its term has no values)
    bool* ones = nullptr;
    int64_t levels = 0;  // of all categorical terms
    bool shared_any = false;
    bool mixed = false;
};

bool make_plan(const Design& X, Scratch& scratch, Plan& plan) {
    int64_t total = 0;
    plan.base = scratch.take<int64_t>(X.nterms);
    // owner[f]: -1 no term, t the one term that reaches f, -2 several;
    // reach[f]: the levels (and numeric terms) that reach f, up to 2.
    int32_t* owner = scratch.take<int32_t>(2 * X.ncol);
    if (scratch.failed()) return false;
    int32_t* reach = owner + X.ncol;
    for (int64_t t = 0; t < X.nterms; ++t) {
        plan.base[t] = total;
        if (X.terms[t].kind == TermKind::categorical) total += X.terms[t].levels;
    }
    plan.levels = total;
    plan.solo = scratch.take<int32_t>(total);
    plan.solo_numeric = scratch.take<bool>(X.nterms + total);
    if (scratch.failed()) return false;
    plan.ones = plan.solo_numeric + X.nterms;
    for (int64_t j = 0; j < X.ncol; ++j) {
        owner[j] = -1;
        reach[j] = 0;
    }
    for (int64_t t = 0; t < X.nterms; ++t) {
        const Term& term = X.terms[t];
        const int32_t self = static_cast<int32_t>(t);
        auto own = [&](int32_t f) {
            if (f < 0) return;
            if (reach[f] < 2) ++reach[f];
            if (owner[f] == -1) owner[f] = self;
            else if (owner[f] != self) owner[f] = -2;
        };
        if (term.kind == TermKind::numeric) {
            own(term.feature);
        } else {
            for (int64_t l = 0; l < term.levels; ++l) own(term.map[l]);
        }
    }
    for (int64_t t = 0; t < X.nterms; ++t) {
        const Term& term = X.terms[t];
        plan.solo_numeric[t] = false;
        if (term.kind == TermKind::numeric) {
            plan.solo_numeric[t] = reach[term.feature] == 1;
            plan.shared_any |= !plan.solo_numeric[t];
            plan.mixed |= owner[term.feature] == -2;
            continue;
        }
        for (int64_t l = 0; l < term.levels; ++l) {
            const int32_t f = term.map[l];
            if (f < 0) {
                if (term.kind == TermKind::categorical) {
                    plan.solo[plan.base[t] + l] = -1;
                    plan.ones[plan.base[t] + l] = false;
                }
                continue;
            }
            const bool solo = term.kind == TermKind::categorical && reach[f] == 1;
            if (term.kind == TermKind::categorical) {
                plan.solo[plan.base[t] + l] = solo ? f : -1;
                plan.ones[plan.base[t] + l] = solo && term.values == nullptr;
            }
            plan.shared_any |= !solo;
            plan.mixed |= owner[f] == -2;
        }
    }
    return true;
}

// Calls solo(row, feature, value, slot) for each entry of rows begin ..
// end - 1 (end -1: to the last row) of term t that is solo, in row order,
// slot being the level's place in the plan's level arrays, or -1 for a
// numeric term; and other(row, feature, value) for each of its other
// entries, in the order EncodedRows::row would push them.
template <class Solo, class Other>
inline void visit_split(const Design& X, const Plan& plan, int64_t t, Solo&& solo,
                        Other&& other, int64_t begin = 0, int64_t end = -1) {
    const Term& term = X.terms[t];
    const int64_t base = term.kind == TermKind::categorical ? plan.base[t] : 0;
    const int32_t* own = term.kind == TermKind::categorical ? plan.solo + base : nullptr;
    const bool solo_numeric = term.kind == TermKind::numeric && plan.solo_numeric[t];
    if (end < 0) end = X.nobs;
    visit_rows(term, begin, end, [&](int64_t r, int32_t f, double v, int64_t level) {
        if (level < 0 ? solo_numeric : own != nullptr && own[level] >= 0)
            solo(r, f, v, level < 0 ? int64_t{-1} : base + level);
        else
            other(r, f, v);
    });
}

// The solo entries of term t alone (see visit_split).
template <class Visit>
inline void visit_solo(const Design& X, const Plan& plan, int64_t t, Visit&& visit) {
    visit_split(X, plan, t, visit, [](int64_t, int32_t, double) {});
}

// One entry that is not solo, as Gathered holds them.
struct Entry {
    int32_t row;
    int32_t feature;
    double value;
};

// The entries that are not solo, gathered term by term as visit_split
// finds them, in memory that doubles as it fills.
class Gathered {
  public:
    Gathered() = default;
    Gathered(const Gathered&) = delete;
    Gathered& operator=(const Gathered&) = delete;
    ~Gathered() { release(data_); }

    void push(int64_t r, int32_t f, double v) {
        if (n_ == cap_ && !grow()) return;
        data_[n_++] = {static_cast<int32_t>(r), f, v};
    }
    bool ok() const { return ok_; }

    // Calls visit(row, feature, value) for every entry in the order of
    // EncodedRows::row: a stable counting sort on the row keeps the terms'
    // order (and the tokens') within a row. False when scratch memory
    // cannot be had.
    // Every entry's row is in lo .. hi - 1.
    template <class Visit>
    bool visit_by_row(int64_t lo, int64_t hi, Scratch& scratch, Visit&& visit) const {
        if (!ok_) return false;
        const int64_t rows = hi - lo;
        Entry* sorted = scratch.take<Entry>(n_);
        int64_t* at = scratch.take<int64_t>(rows + 1);
        if (scratch.failed()) return false;
        for (int64_t r = 0; r <= rows; ++r) at[r] = 0;
        for (int64_t k = 0; k < n_; ++k) ++at[data_[k].row - lo + 1];
        for (int64_t r = 0; r < rows; ++r) at[r + 1] += at[r];
        for (int64_t k = 0; k < n_; ++k) sorted[at[data_[k].row - lo]++] = data_[k];
        for (int64_t k = 0; k < n_; ++k) visit(sorted[k].row, sorted[k].feature, sorted[k].value);
        return true;
    }

  private:
    bool grow() {
        if (!ok_) return false;
        const int64_t cap = cap_ ? 2 * cap_ : 4096;
        Entry* bigger = allocate<Entry>(cap);
        if (bigger == nullptr) {
            ok_ = false;
            return false;
        }
        for (int64_t k = 0; k < n_; ++k) bigger[k] = data_[k];
        release(data_);
        data_ = bigger;
        cap_ = cap;
        return true;
    }

    Entry* data_ = nullptr;
    int64_t n_ = 0, cap_ = 0;
    bool ok_ = true;
};

// Calls solo(row, feature, value, slot) for every solo entry, term by term,
// and other(row, feature, value) for every other entry in the order of
// EncodedRows::row: row by row, term by term. When no feature is reached by
// two terms, each feature still sees its entries in that order if the terms
// go one after the other over all rows; otherwise the other entries are
// gathered in the same pass as the solo ones and then visited by row.
// False when scratch memory cannot be had.
// Only rows lo .. hi - 1 are visited.
template <class Solo, class Other>
bool visit_all(const Design& X, const Plan& plan, Scratch& scratch, Solo&& solo, Other&& other,
               int64_t lo, int64_t hi) {
    if (!plan.mixed) {
        for (int64_t t = 0; t < X.nterms; ++t) visit_split(X, plan, t, solo, other, lo, hi);
        return true;
    }
    Gathered gathered;
    for (int64_t t = 0; t < X.nterms; ++t)
        visit_split(X, plan, t, solo,
                    [&](int64_t r, int32_t f, double v) { gathered.push(r, f, v); }, lo, hi);
    return gathered.visit_by_row(lo, hi, scratch, other);
}

// Asks for huge pages under the whole 2 MiB pages of the n bytes at p (the
// caller's fresh, untouched output): a column-major fill writes all over
// it, and with small pages nearly every write is a miss of the page table
// cache. Only advice: nothing changes if it is not taken.
void advise_huge(void* p, size_t n) {
#if defined(MADV_HUGEPAGE)
    constexpr uintptr_t huge = uintptr_t{2} << 20;
    const uintptr_t begin = (reinterpret_cast<uintptr_t>(p) + huge - 1) & ~(huge - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(p) + n) & ~(huge - 1);
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)p;
    (void)n;
#endif
}

Slot* take_slots(Scratch& scratch, int64_t ncol) {
    Slot* slot = scratch.take<Slot>(ncol);
    if (slot != nullptr)
        for (int64_t j = 0; j < ncol; ++j) slot[j] = {-1, 0};
    return slot;
}

// By rows, the matrix is counted and written in parts of whole blocks of
// rows, side by side: a row's count and entries depend on that row alone,
// so the matrix is the same for any number of parts. Rows go a block at a
// time, so that the rows being written stay in cache however many terms
// there are.
constexpr int64_t kBlockRows = 64;
// Fewer rows than this a part are not worth a thread.
constexpr int64_t kRowsPerPart = 8192;

int row_parts(int64_t nobs, int threads) {
    const int64_t most = nobs / kRowsPerPart + 1;
    const int t = clamp_threads(threads);
    return static_cast<int>(most < t ? most : t);
}

// The first row of part t of `parts`.
int64_t part_row(int64_t nobs, int parts, int t) {
    const int64_t blocks = (nobs + kBlockRows - 1) / kBlockRows;
    return std::min(nobs, share_begin(blocks, parts, t) * kBlockRows);
}

// Each part's own slots are cleared by its own thread.
void clear_slots(Slot* slot, int64_t ncol) {
    for (int64_t j = 0; j < ncol; ++j) slot[j] = {-1, 0};
}

// Orders one row's distinct features, carrying their values. Rows come
// in term order, which is feature order or nearly so (a dictionary numbers
// features by first appearance, and a level first seen in a later row is
// numbered after every feature of the first rows): insertion sort costs
// little more than a scan then, and gives up for a sort by key once it has
// moved more than a few entries per entry, so that no row costs the square
// of its length.
void sort_row(int* idx, double* x, int64_t n, uint64_t* keys, double* vals) {
    const int64_t budget = n <= 32 ? n * n : 8 * n;
    int64_t moved = 0;
    int64_t a = 1;
    for (; a < n && moved <= budget; ++a) {
        const int f = idx[a];
        if (idx[a - 1] <= f) continue;
        const double v = x[a];
        int64_t b = a;
        for (; b > 0 && idx[b - 1] > f; --b) {
            idx[b] = idx[b - 1];
            x[b] = x[b - 1];
        }
        moved += a - b;
        idx[b] = f;
        x[b] = v;
    }
    if (a >= n) return;
    for (int64_t k = 0; k < n; ++k) {
        keys[k] = (uint64_t{static_cast<uint32_t>(idx[k])} << 32) | static_cast<uint64_t>(k);
        vals[k] = x[k];
    }
    std::sort(keys, keys + n);
    for (int64_t k = 0; k < n; ++k) {
        idx[k] = static_cast<int>(keys[k] >> 32);
        x[k] = vals[keys[k] & 0xffffffffu];
    }
}

// The number of values of each row, counted in parts of rows (see
// part_row): a feature that several entries of a row reach counts once.
// When no feature is reached by two terms, each term gives its features'
// entries in row order and is read on its own; else a row's entries are
// read term by term, row by row.
bool count_rows(const Design& X, const Plan& plan, int* counts, int threads, Scratch& scratch) {
    const int parts = row_parts(X.nobs, threads);
    Slot* slots = plan.shared_any ? scratch.take<Slot>(X.ncol * parts) : nullptr;
    if (scratch.failed()) return false;
    run_parts(parts, [&](int t) {
        const int64_t lo = part_row(X.nobs, parts, t), hi = part_row(X.nobs, parts, t + 1);
        for (int64_t r = lo; r < hi; ++r) counts[r] = 0;
        Slot* const slot = slots ? slots + t * X.ncol : nullptr;
        if (slot) clear_slots(slot, X.ncol);
        auto other = [&](int64_t r, int32_t f) {
            const int32_t row = static_cast<int32_t>(r);
            if (slot[f].row != row) {
                slot[f].row = row;
                ++counts[r];
            }
        };
        if (plan.mixed) {
            for (int64_t r = lo; r < hi; ++r)
                for (int64_t k = 0; k < X.nterms; ++k)
                    visit_entries(X.terms[k], r, [&](int32_t f, double, int64_t) { other(r, f); });
            return;
        }
        for (int64_t k = 0; k < X.nterms; ++k)
            visit_split(X, plan, k, [&](int64_t r, int32_t, double, int64_t) { ++counts[r]; },
                        [&](int64_t r, int32_t f, double) { other(r, f); }, lo, hi);
    });
    return true;
}

// The number of values of each column in rows lo .. hi - 1.
bool count_columns(const Design& X, const Plan& plan, int64_t lo, int64_t hi, int* counts) {
    Scratch scratch;
    Slot* slot = plan.shared_any ? take_slots(scratch, X.ncol) : nullptr;
    int32_t* tally = scratch.take<int32_t>(plan.levels);
    if (scratch.failed()) return false;
    for (int64_t j = 0; j < X.ncol; ++j) counts[j] = 0;
    for (int64_t l = 0; l < plan.levels; ++l) tally[l] = 0;
    // A solo feature is in a row at most once: its column's count is its
    // level's tally. Any other counts once in each row that holds it.
    auto other = [&](int64_t r, int32_t f, double) {
        const int32_t row = static_cast<int32_t>(r);
        if (slot[f].row != row) {
            slot[f].row = row;
            ++counts[f];
        }
    };
    const bool ok = visit_all(X, plan, scratch, [&](int64_t, int32_t f, double, int64_t at) {
        if (at < 0) ++counts[f];
        else ++tally[at];
    }, other, lo, hi);
    for (int64_t l = 0; l < plan.levels; ++l)
        if (plan.solo[l] >= 0) counts[plan.solo[l]] = tally[l];
    return ok;
}

// Writes the values of rows lo .. hi - 1 by columns, column j's from
// start[j] on, in row order; a feature's repeat within a row adds to the
// value just written. The values of a level whose feature holds 1.0 in
// every row are left for the caller to write.
bool fill_columns(const Design& X, const Plan& plan, int64_t lo, int64_t hi, const int* start,
                  int* idx, double* x) {
    Scratch scratch;
    Slot* slot = take_slots(scratch, X.ncol);
    int32_t* cursor = scratch.take<int32_t>(plan.levels);
    if (scratch.failed()) return false;
    // A solo feature's cursor is kept by its level.
    for (int64_t j = 0; j < X.ncol; ++j) slot[j].at = start[j];
    for (int64_t l = 0; l < plan.levels; ++l)
        cursor[l] = plan.solo[l] >= 0 ? start[plan.solo[l]] : 0;
    // A level's own column of a categorical term without values holds 1.0
    // in every row: its values are written in one sweep at the end, and the
    // pass over the rows, whose writes scatter over the columns of the
    // term's levels, writes only the rows.
    auto solo = [&](int64_t r, int32_t f, double v, int64_t level) {
        if (level >= 0 && plan.ones[level]) {
            idx[cursor[level]++] = static_cast<int32_t>(r);
            return;
        }
        const int32_t at = level < 0 ? slot[f].at++ : cursor[level]++;
        idx[at] = static_cast<int32_t>(r);
        x[at] = v;
    };
    auto other = [&](int64_t r, int32_t f, double v) {
        const int32_t row = static_cast<int32_t>(r);
        Slot& s = slot[f];
        if (s.row == row) {
            x[s.at - 1] += v;
        } else {
            s.row = row;
            idx[s.at] = row;
            x[s.at] = v;
            ++s.at;
        }
    };
    return visit_all(X, plan, scratch, solo, other, lo, hi);
}

}  // namespace

bool count_encoded(const Design& X, bool by_column, int* counts, int threads) {
    Scratch scratch;
    Plan plan;
    if (!make_plan(X, scratch, plan)) return false;
    if (!by_column) return count_rows(X, plan, counts, threads, scratch);
    const int parts = row_parts(X.nobs, threads);
    if (parts == 1) return count_columns(X, plan, 0, X.nobs, counts);
    int* part_counts = scratch.take<int>(X.ncol * parts);
    if (scratch.failed()) return false;
    bool ok[kMaxThreads];
    run_parts(parts, [&](int t) {
        ok[t] = count_columns(X, plan, part_row(X.nobs, parts, t),
                              part_row(X.nobs, parts, t + 1), part_counts + t * X.ncol);
    });
    for (int t = 0; t < parts; ++t)
        if (!ok[t]) return false;
    for (int64_t j = 0; j < X.ncol; ++j) counts[j] = 0;
    for (int t = 0; t < parts; ++t) {
        const int* const theirs = part_counts + t * X.ncol;
        for (int64_t j = 0; j < X.ncol; ++j) counts[j] += theirs[j];
    }
    return true;
}

bool encode_rows(const Design& X, bool by_column, const int* ptr, int* idx, double* x,
                 int threads) {
    Scratch scratch;
    if (by_column) {
        Plan plan;
        if (!make_plan(X, scratch, plan)) return false;
        advise_huge(idx, static_cast<size_t>(ptr[X.ncol]) * sizeof(int));
        advise_huge(x, static_cast<size_t>(ptr[X.ncol]) * sizeof(double));
        const int parts = row_parts(X.nobs, threads);
        bool ok[kMaxThreads];
        if (parts == 1) {
            ok[0] = fill_columns(X, plan, 0, X.nobs, ptr, idx, x);
        } else {
            // Part t's values of column j go after those of parts 0 .. t - 1:
            // each part counts its own rows, and the counts become the places
            // where the parts start.
            int* starts = scratch.take<int>(X.ncol * parts);
            if (scratch.failed()) return false;
            run_parts(parts, [&](int t) {
                ok[t] = count_columns(X, plan, part_row(X.nobs, parts, t),
                                      part_row(X.nobs, parts, t + 1), starts + t * X.ncol);
            });
            for (int t = 0; t < parts; ++t)
                if (!ok[t]) return false;
            for (int64_t j = 0; j < X.ncol; ++j) {
                int at = ptr[j];
                for (int t = 0; t < parts; ++t) {
                    int* const start = starts + t * X.ncol + j;
                    const int n = *start;
                    *start = at;
                    at += n;
                }
            }
            run_parts(parts, [&](int t) {
                ok[t] = fill_columns(X, plan, part_row(X.nobs, parts, t),
                                     part_row(X.nobs, parts, t + 1), starts + t * X.ncol, idx, x);
            });
        }
        for (int t = 0; t < parts; ++t)
            if (!ok[t]) return false;
        for (int64_t l = 0; l < plan.levels; ++l)
            if (plan.ones[l]) std::fill(x + ptr[plan.solo[l]], x + ptr[plan.solo[l] + 1], 1.0);
        return true;
    }
    Plan plan;
    if (!make_plan(X, scratch, plan)) return false;
    int64_t widest = 0;
    for (int64_t r = 0; r < X.nobs; ++r) widest = std::max<int64_t>(widest, ptr[r + 1] - ptr[r]);
    const int parts = row_parts(X.nobs, threads);
    uint64_t* all_keys = scratch.take<uint64_t>(parts * widest);
    double* all_vals = scratch.take<double>(parts * widest);
    Slot* slots = plan.shared_any ? scratch.take<Slot>(X.ncol * parts) : nullptr;
    if (scratch.failed()) return false;
    run_parts(parts, [&](int t) {
        const int64_t lo = part_row(X.nobs, parts, t), hi = part_row(X.nobs, parts, t + 1);
        uint64_t* const keys = all_keys + t * widest;
        double* const vals = all_vals + t * widest;
        if (!plan.shared_any) {
            // No feature can come twice in a row: each row's entries are
            // written term by term (a term's values read in order, as they
            // lie) and then put in feature order, a block of rows at a time.
            for (int64_t begin = lo; begin < hi; begin += kBlockRows) {
                const int64_t end = std::min(hi, begin + kBlockRows);
                int32_t fill[kBlockRows];
                for (int64_t r = begin; r < end; ++r) fill[r - begin] = 0;
                for (int64_t k = 0; k < X.nterms; ++k)
                    visit_rows(X.terms[k], begin, end, [&](int64_t r, int32_t f, double v, int64_t) {
                        const int64_t at = ptr[r] + fill[r - begin]++;
                        idx[at] = f;
                        x[at] = v;
                    });
                for (int64_t r = begin; r < end; ++r)
                    sort_row(idx + ptr[r], x + ptr[r], ptr[r + 1] - ptr[r], keys, vals);
            }
            return;
        }
        Slot* const slot = slots + t * X.ncol;
        clear_slots(slot, X.ncol);
        // Each row is gathered in place, repeats summed where their feature
        // first landed, and then put in feature order.
        for (int64_t r = lo; r < hi; ++r) {
            const int32_t row = static_cast<int32_t>(r);
            const int64_t at = ptr[r];
            int32_t k = 0;
            for (int64_t term = 0; term < X.nterms; ++term)
                visit_entries(X.terms[term], r, [&](int32_t f, double v, int64_t) {
                    Slot& s = slot[f];
                    if (s.row == row) {
                        x[at + s.at] += v;
                    } else {
                        s.row = row;
                        s.at = k;
                        idx[at + k] = f;
                        x[at + k] = v;
                        ++k;
                    }
                });
            sort_row(idx + at, x + at, k, keys, vals);
        }
    });
    return true;
}

int64_t count_unseen_rows(const Design& X) {
    Scratch scratch;
    unsigned char* unseen = scratch.take<unsigned char>(X.nobs);
    if (scratch.failed()) return -1;
    for (int64_t r = 0; r < X.nobs; ++r) unseen[r] = 0;
    for (int64_t t = 0; t < X.nterms; ++t) {
        if (!has_unseen_levels(X.terms[t])) continue;
        visit_rows(X.terms[t], 0, X.nobs, [](int64_t, int32_t, double, int64_t) {},
                   [&](int64_t r, int64_t) { unseen[r] = 1; });
    }
    int64_t rows = 0;
    for (int64_t r = 0; r < X.nobs; ++r) rows += unseen[r];
    return rows;
}

}  // namespace zendrel
