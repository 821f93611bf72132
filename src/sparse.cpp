#include <cstdint>
#include <cstring>

#include "step.h"
#include "zendrel.h"

using zendrel::Coord;
using zendrel::Model;

namespace zendrel {
namespace {

// The stored values of a compressed-sparse-column matrix regrouped by row.
// Row r's active features are feat[start[r] .. start[r + 1] - 1] with their
// values in val. Features are numbered locally: the columns that give at
// least one value, in ascending order, are 0, 1, 2, ...; column[u] is the
// caller's index of local feature u. Local numbers keep the columns' order,
// so each row's features stay ascending, and a call's state covers only the
// features it can touch.
//
// A column gives its values in order while their rows strictly increase and
// lie in 0 .. nobs - 1; the first value that breaks this and every later
// value of the column are left out, since a cursor walking the column row by
// row, pass after pass, would stop there for good.
struct RowIndex {
    uint32_t* start = nullptr;  // nobs + 1; every offset fits, as colptr's do
    int32_t* feat = nullptr;    // one per value taken
    double* val = nullptr;      // one per value taken, or `widest` copies of the one value
    int32_t* column = nullptr;  // one per local feature
    int64_t features = 0;       // local features
    int64_t widest = 0;         // the most values in any one row
    // Every value taken has the same bits (indicator data: all 1.0). Then
    // val holds that value once per position of the widest row, every row
    // reads its values from there, and the index moves a third of the bytes.
    bool constant = false;

    const double* values(int64_t r) const { return constant ? val : val + start[r]; }

    ~RowIndex() {
        release(start);
        release(feat);
        release(val);
        release(column);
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

// Rows are gathered in two passes that each write to few places at a time.
// The first walks the columns in order and appends every value taken to the
// bucket of its block of rows; the second sorts each bucket by row, stably,
// inside a buffer that stays in cache. Buckets are laid out in row order, so
// a bucket's region is already the region its rows take in the result. A
// direct scatter of every value to its row would instead miss the cache on
// nearly every write once the matrix outgrows it.
bool build_row_index(RowIndex& ix, const double* xval, const int* colptr, const int* rowidx,
                     int64_t nobs, int64_t nfeat) {
    // Blocks of rows small enough that a bucket of about kTarget values is
    // sorted in cache, and few enough that the first pass's write positions
    // stay in cache too.
    constexpr int64_t kTarget = 131072, kMaxBuckets = 256, kMaxBlock = 65536;
    const int64_t stored = colptr[nfeat];
    const int64_t per_row = stored / nobs > 0 ? stored / nobs : 1;
    int shift = 0;
    while ((int64_t{2} << shift) * per_row <= kTarget && (int64_t{2} << shift) <= kMaxBlock) ++shift;
    while (((nobs - 1) >> shift) + 1 > kMaxBuckets && (int64_t{2} << shift) <= kMaxBlock) ++shift;
    const int64_t block = int64_t{1} << shift;
    const int64_t buckets = ((nobs - 1) >> shift) + 1;

    auto* bucket_end = allocate<int64_t>(buckets + 1);
    ix.start = allocate<uint32_t>(nobs + 1);
    if (!bucket_end || !ix.start) {
        release(bucket_end);
        return false;
    }
    std::memset(bucket_end, 0, static_cast<size_t>(buckets + 1) * sizeof(int64_t));
    int64_t taken = 0;
    bool constant = true;
    uint64_t first_bits = 0;
    for (int64_t j = 0; j < nfeat; ++j) {
        const int64_t len = column_run(colptr, rowidx, j, nobs);
        for (int64_t k = colptr[j]; k < colptr[j] + len; ++k) ++bucket_end[(rowidx[k] >> shift) + 1];
        // Compared as bits: -0.0 is not 0.0 here, and a NaN's payload counts.
        for (int64_t k = colptr[j]; constant && k < colptr[j] + len; ++k) {
            uint64_t bits;
            std::memcpy(&bits, xval + k, sizeof bits);
            if (taken == 0 && k == colptr[j]) first_bits = bits;
            constant = bits == first_bits;
        }
        taken += len;
        ix.features += len > 0;
    }
    ix.constant = constant && taken > 0;
    int64_t largest = 0;
    for (int64_t b = 0; b < buckets; ++b) {
        if (bucket_end[b + 1] > largest) largest = bucket_end[b + 1];
        bucket_end[b + 1] += bucket_end[b];
    }

    const bool moved = !ix.constant;  // whether values travel with their features
    ix.feat = allocate<int32_t>(taken);
    ix.val = moved ? allocate<double>(taken) : nullptr;
    ix.column = allocate<int32_t>(ix.features);
    auto* row_in_block = allocate<uint16_t>(taken);
    auto* sort_feat = allocate<int32_t>(largest);
    auto* sort_val = moved ? allocate<double>(largest) : nullptr;
    auto* cursor = allocate<int64_t>(block + 1);
    const bool ok = ix.feat && (ix.val || !moved) && ix.column && row_in_block && sort_feat &&
                    (sort_val || !moved) && cursor;
    if (ok) {
        // First pass: columns in ascending order, so every bucket holds its
        // values in ascending feature order. bucket_end[b] serves as bucket
        // b's fill position and ends at bucket b + 1's start.
        int32_t u = 0;
        for (int64_t j = 0; j < nfeat; ++j) {
            const int64_t end = colptr[j + 1];
            int64_t prev = -1, k = colptr[j];
            for (; k < end; ++k) {
                const int64_t r = rowidx[k];
                if (r <= prev || r >= nobs) break;
                prev = r;
                const int64_t pos = bucket_end[r >> shift]++;
                ix.feat[pos] = u;
                if (moved) ix.val[pos] = xval[k];
                row_in_block[pos] = static_cast<uint16_t>(r & (block - 1));
            }
            if (k > colptr[j]) ix.column[u++] = static_cast<int32_t>(j);
        }
        // Second pass: a stable counting sort of each bucket by row.
        int64_t lo = 0;
        for (int64_t b = 0; b < buckets; ++b) {
            const int64_t hi = bucket_end[b];
            const int64_t first = b << shift;
            const int64_t rows = (first + block <= nobs ? block : nobs - first);
            std::memset(cursor, 0, static_cast<size_t>(rows + 1) * sizeof(int64_t));
            for (int64_t pos = lo; pos < hi; ++pos) ++cursor[row_in_block[pos] + 1];
            for (int64_t t = 0; t < rows; ++t) {
                if (cursor[t + 1] > ix.widest) ix.widest = cursor[t + 1];
                cursor[t + 1] += cursor[t];
                ix.start[first + t] = static_cast<uint32_t>(lo + cursor[t]);
            }
            std::memcpy(sort_feat, ix.feat + lo, static_cast<size_t>(hi - lo) * sizeof(int32_t));
            if (moved) {
                std::memcpy(sort_val, ix.val + lo, static_cast<size_t>(hi - lo) * sizeof(double));
                for (int64_t idx = 0; idx < hi - lo; ++idx) {
                    const int64_t dst = lo + cursor[row_in_block[lo + idx]]++;
                    ix.feat[dst] = sort_feat[idx];
                    ix.val[dst] = sort_val[idx];
                }
            } else {
                for (int64_t idx = 0; idx < hi - lo; ++idx)
                    ix.feat[lo + cursor[row_in_block[lo + idx]]++] = sort_feat[idx];
            }
            lo = hi;
        }
        ix.start[nobs] = static_cast<uint32_t>(taken);
    }
    if (ok && !moved) {
        ix.val = allocate<double>(ix.widest);
        if (ix.val) {
            for (int64_t a = 0; a < ix.widest; ++a) std::memcpy(ix.val + a, &first_bits, sizeof first_bits);
        }
    }
    release(bucket_end);
    release(row_in_block);
    release(sort_feat);
    release(sort_val);
    release(cursor);
    return ok && ix.val;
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
    // Formed in 64 bits: at most (2^31 - 1)^2, which cannot overflow.
    const int64_t steps = e * n;
    const bool keep_loss = *save_loss != 0;

    // All scratch before the first step, so a failed allocation leaves every
    // output as it came.
    zendrel::RowIndex ix;
    if (!zendrel::build_row_index(ix, xval, colptr, rowidx, n, p)) return;
    auto* coord = zendrel::allocate<Coord>(ix.features);
    auto* scratch = zendrel::allocate<double>(3 * ix.widest);
    if (!coord || !scratch) {
        zendrel::release(coord);
        zendrel::release(scratch);
        return;
    }
    const int32_t* column = ix.column;
    for (int64_t u = 0; u < ix.features; ++u) {
        const int64_t j = column[u];
        coord[u] = Coord{w[j], z[j], sqgrad[j]};
    }
    Model m{{*alpha, *beta, *lambda1, *lambda2}, zendrel::count_nonfinite(w, p),
            scratch, scratch + ix.widest, scratch + 2 * ix.widest};

    // Rows touch the feature state at random: ask for a later row's entries
    // while this one computes, so that a step rarely waits on memory.
    constexpr int64_t ahead = 2;
    int64_t r = 0;
    for (int64_t i = 0; i < steps; ++i) {
        int64_t ra = r + ahead;
        if (ra >= n) ra %= n;
        for (uint32_t a = ix.start[ra]; a < ix.start[ra + 1]; ++a)
            __builtin_prefetch(coord + ix.feat[a], 1);
        const uint32_t b = ix.start[r];
        const double prob = zendrel::train_step(m, coord, ix.feat + b, ix.values(r), ix.start[r + 1] - b, y[r]);
        if (keep_loss) loss[i] = zendrel::log_loss(prob, y[r]);
        if (++r == n) r = 0;
    }
    for (int64_t u = 0; u < ix.features; ++u) {
        const int64_t j = column[u];
        w[j] = coord[u].w;
        z[j] = coord[u].z;
        sqgrad[j] = coord[u].n;
    }
    zendrel::release(coord);
    zendrel::release(scratch);
}

void splognet_predict(void) {}
