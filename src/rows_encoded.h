// Rows of an encoded design, assembled one at a time from its terms (a
// data frame's columns as the R layer encoded them): no matrix of the whole
// data is built. Each row's entries are gathered in term order, sorted by
// feature, and entries of the same feature summed; with an intercept the
// row has feature 0, value 1.0, in front and every term's feature shifted
// up by one. Which entries a term gives a row is terms.h's to say.

#ifndef ZENDREL_ROWS_ENCODED_H
#define ZENDREL_ROWS_ENCODED_H

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "memory.h"
#include "rows.h"
#include "terms.h"
#include "train.h"

namespace zendrel {

class EncodedRows {
  public:
    EncodedRows(const Design& X, bool intercept)
        : terms_(X.terms), nterms_(X.nterms), nobs_(X.nobs), shift_(intercept ? 1 : 0) {
        int64_t entries = 0, hinted = 0, stored = 0;
        for (int64_t t = 0; t < nterms_; ++t) {
            const Term& term = terms_[t];
            if (term.kind != TermKind::tokens) {
                entries += 1;
                hinted += term.kind == TermKind::categorical;
                stored += nobs_;
                continue;
            }
            int64_t longest = 0;
            for (int64_t r = 0; r < nobs_; ++r) {
                const int64_t len = int64_t{term.offsets[r + 1]} - term.offsets[r];
                if (len > longest) longest = len;
            }
            entries += longest;
            hinted += longest;
            stored += int64_t{term.offsets[nobs_]} - term.offsets[0];
        }
        entries_ = entries;
        hinted_ = hinted;
        widest_ = entries + shift_;
        stored_ = stored + shift_ * nobs_;
    }

    // The most active features of any row (a bound: entries that merge or
    // are absent make rows shorter).
    int64_t widest() const { return widest_; }
    // Active values over one pass, at most.
    int64_t stored() const { return stored_; }

    size_t scratch_bytes() const {
        return static_cast<size_t>(entries_) * (sizeof(uint64_t) + sizeof(double)) +
               static_cast<size_t>(widest_) * (sizeof(int32_t) + sizeof(double)) +
               static_cast<size_t>(hinted_) * sizeof(int32_t);
    }

    void allocate(Scratch& scratch) {
        keys_ = scratch.take<uint64_t>(entries_);
        vals_ = scratch.take<double>(entries_ + widest_);
        feat_ = scratch.take<int32_t>(widest_ + hinted_);
        if (scratch.failed()) return;
        out_ = vals_ + entries_;
        hint_ = feat_ + widest_;
        if (shift_) {
            feat_[0] = 0;
            out_[0] = 1.0;
        }
    }

    // The features of a later row whose levels vary, unsorted and unmerged:
    // enough to ask the cache for their state while this row computes. A
    // numeric term's feature is the same in every row and stays cached.
    Ahead ahead(int64_t r) const {
        int64_t ra = r + kAhead;
        if (ra >= nobs_) ra %= nobs_;
        int64_t k = 0;
        for (int64_t t = 0; t < nterms_; ++t) {
            if (terms_[t].kind == TermKind::numeric) continue;
            visit_entries(terms_[t], ra, [&](int32_t f, double, int64_t) { hint_[k++] = f; });
        }
        return {hint_, k, static_cast<int32_t>(shift_)};
    }

    Row row(int64_t r) {
        int64_t n = 0;
        for (int64_t t = 0; t < nterms_; ++t)
            visit_entries(terms_[t], r, [&](int32_t f, double v, int64_t) { push(n, f, v); });
        // A key is the feature above the entry's place in term order: keys
        // are distinct, so sorting them orders by feature and keeps that
        // order among entries of one feature, which fixes their sum's bits.
        if (n <= kInsertionMost) {
            for (int64_t a = 1; a < n; ++a) {
                const uint64_t key = keys_[a];
                int64_t b = a;
                for (; b > 0 && keys_[b - 1] > key; --b) keys_[b] = keys_[b - 1];
                keys_[b] = key;
            }
        } else {
            std::sort(keys_, keys_ + n);
        }
        int64_t k = shift_;
        for (int64_t a = 0; a < n; ++a) {
            const int32_t f = static_cast<int32_t>(keys_[a] >> 32) + static_cast<int32_t>(shift_);
            const double v = vals_[keys_[a] & 0xffffffffu];
            if (k > shift_ && feat_[k - 1] == f) {
                out_[k - 1] += v;
            } else {
                feat_[k] = f;
                out_[k] = v;
                ++k;
            }
        }
        return {feat_, out_, k};
    }

  private:
    static constexpr int64_t kAhead = 2;
    // Rows hold a handful of entries, where insertion sort beats any other;
    // a long token list must not cost the square of its length.
    static constexpr int64_t kInsertionMost = 32;

    void push(int64_t& n, int32_t feature, double value) {
        keys_[n] = (uint64_t{static_cast<uint32_t>(feature)} << 32) | static_cast<uint64_t>(n);
        vals_[n] = value;
        ++n;
    }

    const Term* terms_;
    int64_t nterms_, nobs_, shift_;
    int64_t entries_ = 0, hinted_ = 0, widest_ = 0, stored_ = 0;
    uint64_t* keys_ = nullptr;
    double* vals_ = nullptr;  // entries' values, in term order
    double* out_ = nullptr;   // the row's values
    int32_t* feat_ = nullptr;  // the row's features
    int32_t* hint_ = nullptr;  // a later row's features, for ahead()
};

}  // namespace zendrel

#endif
