#include <algorithm>
#include <cmath>
#include <cstdint>

#include "host.h"
#include "kernels.h"
#include "memory.h"
#include "parallel.h"
#include "rows_encoded.h"
#include "train.h"
#include "zendrel.h"

double sigmoid(double x) {
    const double e = std::exp(-x);
    const double s = e + 1.0;
    return 1.0 / s;
}

namespace zendrel {

void dense_scores(const double* X, const double* w, double* out, int nobs, int nfeat) {
    // No rows, no scores. The BLAS would reject the leading dimension 0.
    if (nobs <= 0) return;
    // A row with no features scores the empty sum 0. The BLAS is free to
    // leave out unwritten for a zero-column product, so say it here.
    if (nfeat <= 0) {
        for (int i = 0; i < nobs; ++i) out[i] = 0.0;
        return;
    }
    const double one = 1.0;
    const double zero = 0.0;
    const int inc = 1;
    dgemv_("n", &nobs, &nfeat, &one, X, &nobs, w, &inc, &zero, out, &inc);
}

void dense_block_scores(const Design& X, const double* w, int64_t block_rows, double* block,
                        double* out, int parts) {
    const int64_t nobs = X.nobs, nfeat = X.ncol + 1;
    const int64_t blocks = (nobs + block_rows - 1) / block_rows;
    run_parts(parts, [&](int t) {
        double* const mine = block + t * block_rows * nfeat;
        for (int64_t b = share_begin(blocks, parts, t); b < share_begin(blocks, parts, t + 1); ++b) {
            const int64_t first = b * block_rows;
            const int64_t m = first + block_rows <= nobs ? block_rows : nobs - first;
            for (int64_t r = 0; r < m; ++r) mine[r] = 1.0;
            // A plain loop rather than a memcpy per column: a wide matrix
            // scored a row at a time has a million columns of one value.
            for (int64_t j = 0; j < X.ncol; ++j) {
                const double* from = X.x + j * nobs + first;
                double* to = mine + (j + 1) * m;
                for (int64_t r = 0; r < m; ++r) to[r] = from[r];
            }
            dense_scores(mine, w, out + first, static_cast<int>(m), static_cast<int>(nfeat));
        }
    });
}

int dense_block_parts(int64_t nobs, int64_t ncol, int64_t block_rows, int threads) {
    constexpr int64_t kValuesPerPart = int64_t{1} << 16;
    const int64_t blocks = (nobs + block_rows - 1) / block_rows;
    int64_t most = nobs * (ncol + 1) / kValuesPerPart + 1;
    if (blocks < most) most = blocks;
    const int t = clamp_threads(threads);
    return static_cast<int>(most < t ? most : t);
}

namespace {

// Fewer rows than this a part are not worth a thread.
constexpr int64_t kRowsPerPart = 16384;
constexpr int64_t kValuesPerColumnPart = 128;

// Rows lo .. hi - 1 of a CSR design scored into out.
void score_csr(const Design& X, int64_t shift, const double* w, double first,
               bool first_nonfinite, int64_t nonfinite, int64_t lo, int64_t hi, double* out) {
    for (int64_t r = lo; r < hi; ++r) {
        double score = 0.0;
        if (shift) score += first;
        int64_t own = first_nonfinite;
        for (int64_t a = X.ptr[r]; a < X.ptr[r + 1]; ++a) {
            const double wj = w[X.idx[a] + shift];
            score += X.x[a] * wj;
            own += !std::isfinite(wj);
        }
        out[r] = own < nonfinite ? std::nan("") : score;
    }
}

// Rows lo .. hi - 1 of a CSC design scored into out, column after column,
// so that each row's sum keeps ascending feature order. A part that does
// not start at row 0 finds where its rows begin in each column by bisection.
void score_csc(const Design& X, int64_t shift, const double* w, double first,
               bool first_nonfinite, int64_t nonfinite, uint32_t* seen, int64_t lo, int64_t hi,
               double* out) {
    for (int64_t r = lo; r < hi; ++r) out[r] = shift ? 0.0 + first : 0.0;
    if (seen)
        for (int64_t r = lo; r < hi; ++r) seen[r] = first_nonfinite;
    const bool whole = lo == 0 && hi == X.nobs;
    for (int64_t j = 0; j < X.ncol; ++j) {
        const int* const begin = X.idx + X.ptr[j];
        const int* const end = X.idx + X.ptr[j + 1];
        const int* const from = lo == 0 ? begin : std::lower_bound(begin, end, lo);
        const double wj = w[j + shift];
        const int* to = end;
        if (whole) {
            for (const int* k = from; k < end; ++k) out[*k] += X.x[k - X.idx] * wj;
        } else {
            const int* k = from;
            for (; k < end && *k < hi; ++k) out[*k] += X.x[k - X.idx] * wj;
            to = k;
        }
        if (seen && !std::isfinite(wj))
            for (const int* k = from; k < to; ++k) ++seen[*k];
    }
    if (seen)
        for (int64_t r = lo; r < hi; ++r)
            if (seen[r] < nonfinite) out[r] = std::nan("");
}

}  // namespace

// Rows are scored in place in out. A non-finite weight poisons every row
// that does not store its feature, so each row's count of stored non-finite
// weights is kept beside its score and compared with the model's count at
// the end; with no such weight there is nothing to count. Parts of the rows
// are scored side by side; a row's score does not depend on the parts.
bool predict_sparse(const Design& X, bool intercept, const double* w, bool probability,
                    double* out, const int64_t* known_nonfinite, int threads) {
    const int64_t nobs = X.nobs, ncol = X.ncol;
    if (nobs <= 0) return true;
    const int64_t shift = intercept ? 1 : 0;
    const int64_t nonfinite =
        known_nonfinite ? *known_nonfinite : count_nonfinite(w, ncol + shift);
    Scratch scratch;
    uint32_t* seen = nullptr;
    if (nonfinite > 0 && X.layout == Layout::csc) {
        seen = scratch.take<uint32_t>(nobs);
        if (scratch.failed()) return false;
    }
    if (X.layout == Layout::encoded) {
        // Assembled rows start with the intercept's 1.0, so 0.0 + 1.0 * w[0]
        // comes first as in a CSR row.
        EncodedRows rows(X, intercept);
        rows.allocate(scratch);
        if (scratch.failed()) return false;
        for (int64_t r = 0; r < nobs; ++r) {
            const Row row = rows.row(r);
            double score = 0.0;
            int64_t own = 0;
            for (int64_t a = 0; a < row.k; ++a) {
                const double wj = w[row.feat[a]];
                score += row.val[a] * wj;
                own += !std::isfinite(wj);
            }
            out[r] = own < nonfinite ? std::nan("") : score;
        }
        if (probability)
            for (int64_t r = 0; r < nobs; ++r) out[r] = sigmoid(out[r]);
        return true;
    }
    const double first = intercept ? 1.0 * w[0] : 0.0;
    const bool first_nonfinite = intercept && !std::isfinite(w[0]);
    int64_t most = (nobs + kRowsPerPart - 1) / kRowsPerPart;
    // A CSC part pays a bisection in every column: worth it only for
    // columns of many values.
    if (X.layout == Layout::csc && int64_t{X.ptr[ncol]} < kValuesPerColumnPart * ncol) most = 1;
    const int parts = static_cast<int>(most < clamp_threads(threads) ? most : clamp_threads(threads));
    run_parts(parts, [&](int t) {
        const int64_t lo = share_begin(nobs, parts, t), hi = share_begin(nobs, parts, t + 1);
        if (X.layout == Layout::csr)
            score_csr(X, shift, w, first, first_nonfinite, nonfinite, lo, hi, out);
        else
            score_csc(X, shift, w, first, first_nonfinite, nonfinite, seen, lo, hi, out);
        if (probability)
            for (int64_t r = lo; r < hi; ++r) out[r] = sigmoid(out[r]);
    });
    return true;
}

}  // namespace zendrel

void lognet_predict(const double* X, const double* w, double* out, const int* nobs,
                    const int* nfeat) {
    zendrel::dense_scores(X, w, out, *nobs, *nfeat);
    for (int i = 0; i < *nobs; ++i) out[i] = sigmoid(out[i]);
}
