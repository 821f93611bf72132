// What a row source hands the training loop and the scorers: one row's
// active features, and a hint of the features of a row to come. Below
// engine.h and every rows_*.h, so that a row source needs nothing of the
// loop that reads it.

#ifndef ZENDREL_ROWS_H
#define ZENDREL_ROWS_H

#include <cstdint>

namespace zendrel {

// A row's active features feat[0 .. k - 1], ascending, with their values
// val[0 .. k - 1]; every other feature's value is 0. A row of every feature
// of the model in order may come with feat null (only the dense source does
// so, and only with ArrayState).
struct Row {
    const int32_t* feat;
    const double* val;
    int64_t k;
};

// Features feat[0 .. k - 1] + shift of a later row.
struct Ahead {
    const int32_t* feat;
    int64_t k;
    int32_t shift;
};

}  // namespace zendrel

#endif
