#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "step.h"
#include "zendrel.h"

using zendrel::Model;

namespace zendrel {
namespace {

// The stored values of a compressed-sparse-column matrix regrouped by row:
// row r's active features are feat[start[r] .. start[r + 1] - 1], ascending,
// with their values in val. A column contributes its values in order while
// their rows strictly increase and lie in 0 .. nobs - 1; the first value that
// breaks this and every later value of the column are left out, since a
// cursor walking the column row by row would stop there for good.
struct RowIndex {
    int64_t* start = nullptr;  // nobs + 1
    int32_t* feat = nullptr;   // values taken
    double* val = nullptr;     // values taken
    int64_t widest = 0;        // the most values in any one row

    ~RowIndex() {
        std::free(start);
        std::free(feat);
        std::free(val);
    }
};

// How many leading values of column j a row-by-row walk takes.
inline int64_t column_run(const int* colptr, const int* rowidx, int64_t j, int64_t nobs) {
    const int64_t begin = colptr[j], end = colptr[j + 1];
    int64_t prev = -1, k = begin;
    for (; k < end; ++k) {
        const int64_t r = rowidx[k];
        if (r <= prev || r >= nobs) break;
        prev = r;
    }
    return k - begin;
}

bool build_row_index(RowIndex& ix, const double* xval, const int* colptr, const int* rowidx,
                     int64_t nobs, int64_t nfeat) {
    ix.start = static_cast<int64_t*>(std::calloc(static_cast<size_t>(nobs) + 1, sizeof(int64_t)));
    if (!ix.start) return false;
    int64_t taken = 0;
    for (int64_t j = 0; j < nfeat; ++j) {
        const int64_t len = column_run(colptr, rowidx, j, nobs);
        for (int64_t k = colptr[j]; k < colptr[j] + len; ++k) ++ix.start[rowidx[k] + 1];
        taken += len;
    }
    for (int64_t r = 0; r < nobs; ++r) {
        if (ix.start[r + 1] > ix.widest) ix.widest = ix.start[r + 1];
        ix.start[r + 1] += ix.start[r];
    }
    const size_t cap = static_cast<size_t>(taken > 0 ? taken : 1);
    ix.feat = static_cast<int32_t*>(std::malloc(cap * sizeof(int32_t)));
    ix.val = static_cast<double*>(std::malloc(cap * sizeof(double)));
    if (!ix.feat || !ix.val) return false;
    // Columns in ascending order, so each row's features come out ascending.
    // start[r] serves as row r's fill cursor and ends at row r + 1's start.
    for (int64_t j = 0; j < nfeat; ++j) {
        const int64_t len = column_run(colptr, rowidx, j, nobs);
        for (int64_t k = colptr[j]; k < colptr[j] + len; ++k) {
            const int64_t pos = ix.start[rowidx[k]]++;
            ix.feat[pos] = static_cast<int32_t>(j);
            ix.val[pos] = xval[k];
        }
    }
    std::memmove(ix.start + 1, ix.start, static_cast<size_t>(nobs) * sizeof(int64_t));
    ix.start[0] = 0;
    return true;
}

}  // namespace
}  // namespace zendrel

void splognet_qorvax(const double* xval, const int* colptr, const int* rowidx, double* w,
                     const double* y, const int* nobs, const int* nfeat, double* z,
                     double* sqgrad, double* loss, const int* epochs, const double* alpha,
                     const double* beta, const double* lambda1, const double* lambda2,
                     const int* save_loss) {
    const int64_t n = *nobs, p = *nfeat, e = *epochs;
    if (n <= 0 || p < 0 || e <= 0) return;
    const int64_t steps = e * n;
    const bool keep_loss = *save_loss != 0;

    zendrel::RowIndex ix;
    if (!zendrel::build_row_index(ix, xval, colptr, rowidx, n, p)) return;
    auto* wbuf = static_cast<double*>(
        std::malloc(static_cast<size_t>(ix.widest > 0 ? ix.widest : 1) * sizeof(double)));
    if (!wbuf) return;

    Model m{w, z, sqgrad, p, *alpha, *beta, *lambda1, *lambda2, zendrel::count_nonfinite(w, p)};
    int64_t r = 0;
    for (int64_t i = 0; i < steps; ++i) {
        const int64_t b = ix.start[r];
        const double prob =
            zendrel::train_step(m, ix.feat + b, ix.val + b, ix.start[r + 1] - b, y[r], wbuf);
        if (keep_loss) loss[i] = zendrel::log_loss(prob, y[r]);
        if (++r == n) r = 0;
    }
    std::free(wbuf);
}

void splognet_predict(void) {}
