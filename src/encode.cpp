// An encoded design written out as a compressed matrix, row by row from the
// same assembly that training reads, so the matrix holds exactly the values
// a step sees.

#include <cstdint>

#include "memory.h"
#include "rows_encoded.h"
#include "train.h"

namespace zendrel {

bool count_encoded(const Design& X, bool by_column, int* counts) {
    Scratch scratch;
    EncodedRows rows(X, false);
    rows.allocate(scratch);
    if (scratch.failed()) return false;
    if (by_column) {
        for (int64_t j = 0; j < X.ncol; ++j) counts[j] = 0;
        for (int64_t r = 0; r < X.nobs; ++r) {
            const Row row = rows.row(r);
            for (int64_t a = 0; a < row.k; ++a) ++counts[row.feat[a]];
        }
    } else {
        for (int64_t r = 0; r < X.nobs; ++r) counts[r] = static_cast<int>(rows.row(r).k);
    }
    return true;
}

bool encode_rows(const Design& X, bool by_column, const int* ptr, int* idx, double* x) {
    Scratch scratch;
    EncodedRows rows(X, false);
    rows.allocate(scratch);
    // Where the next value of each column goes.
    int64_t* next = by_column ? scratch.take<int64_t>(X.ncol) : nullptr;
    if (scratch.failed()) return false;
    if (by_column)
        for (int64_t j = 0; j < X.ncol; ++j) next[j] = ptr[j];
    for (int64_t r = 0; r < X.nobs; ++r) {
        const Row row = rows.row(r);
        if (by_column) {
            for (int64_t a = 0; a < row.k; ++a) {
                const int64_t at = next[row.feat[a]]++;
                idx[at] = static_cast<int>(r);
                x[at] = row.val[a];
            }
        } else {
            const int64_t at = ptr[r];
            for (int64_t a = 0; a < row.k; ++a) {
                idx[at + a] = row.feat[a];
                x[at + a] = row.val[a];
            }
        }
    }
    return true;
}

}  // namespace zendrel
