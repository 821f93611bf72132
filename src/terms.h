// The one definition of the entries a term of an encoded design gives a
// row (see Term in train.h). Every reader of a design goes through it: the
// encoded row source, the matrix builder, the count of rows with unseen
// levels and the learner's one-row encoder; so they cannot disagree on
// which entries a row holds or on the order in which they come.

#ifndef ZENDREL_TERMS_H
#define ZENDREL_TERMS_H

#include <climits>
#include <cstdint>

#include "train.h"

namespace zendrel {

// Row r's entry of a numeric term, of a categorical term, and its
// entries of a token term: visit(feature, value, level) and
// unseen(level), as visit_codes says.
template <class Visit>
inline void numeric_entry(const Term& term, int64_t r, Visit&& visit) {
    const double v = term.values[r];
    if (v != 0.0) visit(term.feature, v, int64_t{-1});
}

template <class Visit, class Unseen>
inline void categorical_entry(const Term& term, int64_t r, Visit&& visit, Unseen&& unseen) {
    const int c = category_code(term, r);
    if (c <= 0) return;
    const int32_t f = term.map[c - 1];
    if (f < 0) {
        unseen(int64_t{c - 1});
        return;
    }
    const double v = term.values ? term.values[r] : 1.0;
    if (v != 0.0) visit(f, v, int64_t{c - 1});
}

template <class Visit, class Unseen>
inline void token_entries(const Term& term, int64_t r, Visit&& visit, Unseen&& unseen) {
    for (int64_t a = term.offsets[r]; a < term.offsets[r + 1]; ++a) {
        const int c = term.codes[a];
        if (c <= 0) continue;
        const int32_t f = term.map[c - 1];
        if (f < 0) unseen(int64_t{c - 1});
        else visit(f, 1.0, int64_t{c - 1});
    }
}

// Calls visit(feature, value, level) for each entry term gives row r, in
// the order a row takes them (tokens in their stored order), and
// unseen(level) for each level of the row that has no feature (its map
// entry is below 0). level is the entry's place in the term's map (its
// code - 1), or -1 for a numeric term. A numeric or categorical value of
// +0 or -0 is no entry; a code <= 0 is none either.
template <class Visit, class Unseen>
inline void visit_codes(const Term& term, int64_t r, Visit&& visit, Unseen&& unseen) {
    switch (term.kind) {
        case TermKind::numeric: numeric_entry(term, r, visit); break;
        case TermKind::categorical: categorical_entry(term, r, visit, unseen); break;
        case TermKind::tokens: token_entries(term, r, visit, unseen); break;
    }
}

// The entries alone (see visit_codes).
template <class Visit>
inline void visit_entries(const Term& term, int64_t r, Visit&& visit) {
    visit_codes(term, r, visit, [](int64_t) {});
}

// The entries and unseen levels of rows begin .. end - 1, row by row:
// visit(row, feature, value, level) and unseen(row, level). The term's
// kind is read once, outside the loop over the rows.
template <class Visit, class Unseen>
inline void visit_rows(const Term& term, int64_t begin, int64_t end, Visit&& visit,
                       Unseen&& unseen) {
    int64_t r = begin;
    auto entry = [&](int32_t f, double v, int64_t level) { visit(r, f, v, level); };
    auto none = [&](int64_t level) { unseen(r, level); };
    switch (term.kind) {
        case TermKind::numeric:
            for (; r < end; ++r) numeric_entry(term, r, entry);
            break;
        case TermKind::categorical:
            for (; r < end; ++r) categorical_entry(term, r, entry, none);
            break;
        case TermKind::tokens:
            for (; r < end; ++r) token_entries(term, r, entry, none);
            break;
    }
}

template <class Visit>
inline void visit_rows(const Term& term, int64_t begin, int64_t end, Visit&& visit) {
    visit_rows(term, begin, end, visit, [](int64_t, int64_t) {});
}

// What a term's arrays must hold for its entries to be defined (the
// promises of Term, checked by the glue before a design reaches the core):
// codes NA (INT_MIN) or in 0 .. levels; map entries in -1 .. ncol - 1;
// token offsets that never fall. Branch-free sums, as these run over every
// row of a design.
inline bool codes_in_range(const int* codes, int64_t n, int64_t levels) {
    int64_t bad = 0;
    for (int64_t k = 0; k < n; ++k)
        bad += (codes[k] != INT_MIN) & ((codes[k] < 0) | (codes[k] > levels));
    return bad == 0;
}

inline bool map_in_range(const int* map, int64_t levels, int64_t ncol) {
    int64_t bad = 0;
    for (int64_t l = 0; l < levels; ++l) bad += (map[l] < -1) | (map[l] >= ncol);
    return bad == 0;
}

inline bool offsets_rise(const int* offsets, int64_t nobs) {
    int64_t bad = 0;
    for (int64_t r = 0; r < nobs; ++r) bad += offsets[r + 1] < offsets[r];
    return bad == 0;
}

// Whether some level of term has no feature: only then can one of its rows
// hold an unseen level.
inline bool has_unseen_levels(const Term& term) {
    if (term.kind == TermKind::numeric) return false;
    for (int64_t l = 0; l < term.levels; ++l)
        if (term.map[l] < 0) return true;
    return false;
}

}  // namespace zendrel

#endif
