// The learner's one-row encoder's reading of a data frame's row and of
// its plan (see frame_row.cpp), shared by the two files that make it.

#ifndef ZENDREL_GLUE_FRAME_ROW_H
#define ZENDREL_GLUE_FRAME_ROW_H

#include <cstddef>

#include "glue.h"

namespace zendrel {
namespace glue {

// The plan's fields, in the order frame_plan() lists them.
enum PlanField {
    kVars, kParts, kKinds, kScales, kCenters, kFills, kTermCols, kTermKinds, kZeroNa, kQuoted,
    kHashBits, kPlanFields
};
enum ColumnKind { kNumeric = 0, kLevels = 1, kTokens = 2 };

// What one column of the row gives its terms: its factor in a term's
// value (1 for a level), its level's bytes (null: NA) when it has levels,
// whether a numeric value was NA, its level count, its tokens.
struct Column {
    double value;
    double size;
    const char* label;
    size_t label_len;
    bool na;
    SEXP tokens;
};

// A string's UTF-8 bytes without translation: null for NA, for bytes of
// another encoding or of none.
const char* utf8_bytes(SEXP s);

// The column named `var` of the list x (the first of that name), as
// .subset2() finds it; R_NilValue when there is none.
SEXP frame_column(SEXP x, SEXP names, SEXP var);

// Reads one column of the row as its kind says; false for anything the
// quick path does not cover.
bool read_column(SEXP col, int kind, double center, double scale, double fill, bool zero_na,
                 Column& c);

// Whether plan has the fields frame_plan() makes, of their types and
// lengths, every term's columns among the columns.
bool plan_is_whole(SEXP plan);

}  // namespace glue
}  // namespace zendrel

#endif
