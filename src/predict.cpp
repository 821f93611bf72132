#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "final.h"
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

bool final_weights_finite(const Rates& h, const double* z, const double* n, int64_t nfeat) {
    const double most = std::numeric_limits<double>::max();
    double largest = 0.0;
    bool ok = true;
    int64_t j = 0;
#if defined(__SSE2__)
    // Two lanes at a time, twice: a scalar pass is bound by the latency of
    // its running maximum, several times slower on a model of 2^20 features.
    // maxpd drops a NaN, which the masks catch instead.
    const __m128d sign = _mm_set1_pd(-0.0), top = _mm_set1_pd(most), zero = _mm_setzero_pd();
    __m128d big0 = zero, big1 = zero;
    __m128d sound0 = _mm_cmpeq_pd(zero, zero), sound1 = sound0;
    for (; j + 4 <= nfeat; j += 4) {
        const __m128d a0 = _mm_andnot_pd(sign, _mm_loadu_pd(z + j));
        const __m128d a1 = _mm_andnot_pd(sign, _mm_loadu_pd(z + j + 2));
        const __m128d n0 = _mm_loadu_pd(n + j), n1 = _mm_loadu_pd(n + j + 2);
        big0 = _mm_max_pd(big0, a0);
        big1 = _mm_max_pd(big1, a1);
        // False for NaN and infinite |z|, and for NaN, negative or infinite n.
        sound0 = _mm_and_pd(sound0, _mm_and_pd(_mm_cmple_pd(a0, top),
                                               _mm_and_pd(_mm_cmpge_pd(n0, zero), _mm_cmple_pd(n0, top))));
        sound1 = _mm_and_pd(sound1, _mm_and_pd(_mm_cmple_pd(a1, top),
                                               _mm_and_pd(_mm_cmpge_pd(n1, zero), _mm_cmple_pd(n1, top))));
    }
    double lanes[2];
    _mm_storeu_pd(lanes, _mm_max_pd(big0, big1));
    largest = lanes[0] > lanes[1] ? lanes[0] : lanes[1];
    ok = _mm_movemask_pd(_mm_and_pd(sound0, sound1)) == 3;
#endif
    for (; j < nfeat; ++j) {
        const double a = std::fabs(z[j]);
        largest = a > largest ? a : largest;
        ok = ok && a <= most && n[j] >= 0.0 && n[j] <= most;
    }
    const double least = (h.beta + std::sqrt(0.0)) / h.alpha + h.lambda2;
    return ok && least > 0.0 && largest / least <= most;
}

bool predict_touched(const Design& X, bool intercept, const Rates& h, const double* z,
                     const double* n, bool probability, double* out) {
    if (X.layout != Layout::csr && X.layout != Layout::csc) return false;
    const int64_t shift = intercept ? 1 : 0;
    if (!final_weights_finite(h, z, n, X.ncol + shift)) return false;
    const int64_t nobs = X.nobs;
    // As score_csr and score_csc sum with no weight that is not finite.
    const double first = intercept ? 1.0 * final_weight(h, z[0], n[0]) : 0.0;
    if (X.layout == Layout::csr) {
        for (int64_t r = 0; r < nobs; ++r) {
            double score = 0.0;
            if (shift) score += first;
            for (int64_t a = X.ptr[r]; a < X.ptr[r + 1]; ++a) {
                const int64_t j = X.idx[a] + shift;
                score += X.x[a] * final_weight(h, z[j], n[j]);
            }
            out[r] = score;
        }
    } else {
        for (int64_t r = 0; r < nobs; ++r) out[r] = shift ? 0.0 + first : 0.0;
        for (int64_t j = 0; j < X.ncol; ++j) {
            if (X.ptr[j] == X.ptr[j + 1]) continue;
            const double wj = final_weight(h, z[j + shift], n[j + shift]);
            for (int64_t k = X.ptr[j]; k < X.ptr[j + 1]; ++k) out[X.idx[k]] += X.x[k] * wj;
        }
    }
    if (probability)
        for (int64_t r = 0; r < nobs; ++r) out[r] = sigmoid(out[r]);
    return true;
}

}  // namespace zendrel

void lognet_predict(const double* X, const double* w, double* out, const int* nobs,
                    const int* nfeat) {
    zendrel::dense_scores(X, w, out, *nobs, *nfeat);
    for (int i = 0; i < *nobs; ++i) out[i] = sigmoid(out[i]);
}
