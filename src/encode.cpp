// An encoded design written out as a compressed matrix, holding exactly the
// values a training step sees: each row's entries visited in term order,
// then token order, with the dropping and summing rules of EncodedRows::row.
// A feature's repeats within one row are summed in that visiting order,
// starting from the first, which is the order EncodedRows' stable sort by
// feature leaves them in; so the bits agree without assembling sorted rows.

#include <algorithm>
#include <cstdint>

#include "memory.h"
#include "train.h"

namespace zendrel {

namespace {

// Per feature: the last row that held it, and where that row's value of it
// went. Kept side by side so that one cache line answers both.
struct Slot {
    int32_t row;
    int32_t at;
};

// Calls visit(row, feature, value) for each entry of rows begin .. end - 1
// of one term that EncodedRows::row would push, in the order it would push
// them.
template <class Visit>
inline void visit_term(const Term& term, int64_t begin, int64_t end, Visit&& visit) {
    switch (term.kind) {
        case TermKind::numeric:
            for (int64_t r = begin; r < end; ++r) {
                const double v = term.values[r];
                if (v != 0.0) visit(r, term.feature, v);
            }
            break;
        case TermKind::categorical:
            for (int64_t r = begin; r < end; ++r) {
                const int c = term.codes[r];
                if (c <= 0) continue;
                const int32_t f = term.map[c - 1];
                const double v = term.values ? term.values[r] : 1.0;
                if (f >= 0 && v != 0.0) visit(r, f, v);
            }
            break;
        case TermKind::tokens:
            for (int64_t r = begin; r < end; ++r)
                for (int64_t a = term.offsets[r]; a < term.offsets[r + 1]; ++a) {
                    const int c = term.codes[a];
                    if (c <= 0) continue;
                    const int32_t f = term.map[c - 1];
                    if (f >= 0) visit(r, f, 1.0);
                }
            break;
    }
}

// Whether no feature is reached by two terms, found with slot[].row as each
// feature's term; slot[].row is -1 again on return.
bool terms_disjoint(const Design& X, Slot* slot) {
    bool disjoint = true;
    for (int64_t t = 0; t < X.nterms; ++t) {
        const Term& term = X.terms[t];
        const int32_t self = static_cast<int32_t>(t);
        auto own = [&](int32_t f) {
            if (f < 0) return;
            if (slot[f].row != -1 && slot[f].row != self) disjoint = false;
            slot[f].row = self;
        };
        if (term.kind == TermKind::numeric) {
            own(term.feature);
        } else {
            for (int64_t l = 0; l < term.levels; ++l) own(term.map[l]);
        }
    }
    for (int64_t j = 0; j < X.ncol; ++j) slot[j].row = -1;
    return disjoint;
}

// Calls visit(row, feature, value) for every entry of the design. Row by
// row, term by term, is the order of EncodedRows::row; when no feature is
// shared between terms, each feature still sees its entries in that order
// if the terms go one after the other over all rows, and a term's columns
// are far fewer to keep in cache than all of them.
template <class Visit>
void visit_design(const Design& X, bool disjoint, Visit&& visit) {
    if (disjoint) {
        for (int64_t t = 0; t < X.nterms; ++t) visit_term(X.terms[t], 0, X.nobs, visit);
        return;
    }
    for (int64_t r = 0; r < X.nobs; ++r)
        for (int64_t t = 0; t < X.nterms; ++t) visit_term(X.terms[t], r, r + 1, visit);
}

Slot* take_slots(Scratch& scratch, int64_t ncol) {
    Slot* slot = scratch.take<Slot>(ncol);
    if (slot != nullptr)
        for (int64_t j = 0; j < ncol; ++j) slot[j] = {-1, 0};
    return slot;
}

// Orders one row's distinct features, carrying their values. Rows hold a
// handful of entries, where insertion sort beats any other; a long token
// list must not cost the square of its length.
void sort_row(int* idx, double* x, int64_t n, uint64_t* keys, double* vals) {
    if (n <= 32) {
        for (int64_t a = 1; a < n; ++a) {
            const int f = idx[a];
            const double v = x[a];
            int64_t b = a;
            for (; b > 0 && idx[b - 1] > f; --b) {
                idx[b] = idx[b - 1];
                x[b] = x[b - 1];
            }
            idx[b] = f;
            x[b] = v;
        }
        return;
    }
    for (int64_t a = 0; a < n; ++a) {
        keys[a] = (uint64_t{static_cast<uint32_t>(idx[a])} << 32) | static_cast<uint64_t>(a);
        vals[a] = x[a];
    }
    std::sort(keys, keys + n);
    for (int64_t a = 0; a < n; ++a) {
        idx[a] = static_cast<int>(keys[a] >> 32);
        x[a] = vals[keys[a] & 0xffffffffu];
    }
}

}  // namespace

bool count_encoded(const Design& X, bool by_column, int* counts) {
    Scratch scratch;
    Slot* slot = take_slots(scratch, X.ncol);
    if (scratch.failed()) return false;
    const bool disjoint = terms_disjoint(X, slot);
    int* count = counts;
    if (by_column) {
        for (int64_t j = 0; j < X.ncol; ++j) counts[j] = 0;
    } else {
        for (int64_t r = 0; r < X.nobs; ++r) counts[r] = 0;
    }
    // A feature counts once in each row that holds it.
    visit_design(X, disjoint, [&](int64_t r, int32_t f, double) {
        const int32_t row = static_cast<int32_t>(r);
        if (slot[f].row != row) {
            slot[f].row = row;
            ++count[by_column ? f : r];
        }
    });
    return true;
}

bool encode_rows(const Design& X, bool by_column, const int* ptr, int* idx, double* x) {
    Scratch scratch;
    Slot* slot = take_slots(scratch, X.ncol);
    if (by_column) {
        if (scratch.failed()) return false;
        const bool disjoint = terms_disjoint(X, slot);
        // Each column fills in row order; a feature's repeat within a row
        // adds to the value just written.
        for (int64_t j = 0; j < X.ncol; ++j) slot[j].at = ptr[j];
        visit_design(X, disjoint, [&](int64_t r, int32_t f, double v) {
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
        });
        return true;
    }
    int64_t widest = 0;
    for (int64_t r = 0; r < X.nobs; ++r) widest = std::max<int64_t>(widest, ptr[r + 1] - ptr[r]);
    uint64_t* keys = scratch.take<uint64_t>(widest);
    double* vals = scratch.take<double>(widest);
    if (scratch.failed()) return false;
    // Each row is gathered in place, repeats summed where their feature
    // first landed, and then put in feature order.
    for (int64_t r = 0; r < X.nobs; ++r) {
        const int32_t row = static_cast<int32_t>(r);
        const int64_t at = ptr[r];
        int32_t k = 0;
        for (int64_t t = 0; t < X.nterms; ++t)
            visit_term(X.terms[t], r, r + 1, [&](int64_t, int32_t f, double v) {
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
    return true;
}

}  // namespace zendrel
