#include "rows_csc.h"

#include <cstring>

namespace zendrel {
namespace {

// Blocks of rows small enough that a bucket of about kTarget values is
// sorted in cache, and few enough that the first pass's write positions stay
// in cache too.
constexpr int64_t kTarget = 131072, kMaxBuckets = 256, kMaxBlock = 65536;

int64_t stored_values(const Design& X, bool intercept) {
    return int64_t{X.ptr[X.ncol]} + (intercept ? X.nobs : 0);
}

}  // namespace

size_t row_index_bytes(const Design& X, bool intercept) {
    const int64_t stored = stored_values(X, intercept);
    const int64_t sorted = stored < 4 * kTarget ? stored : 4 * kTarget;
    const int64_t bytes = 4 * (X.nobs + 1) + (4 + 8 + 2) * stored + (4 + 8) * sorted +
                          4 * (X.ncol + 1) + 8 * (kMaxBlock + kMaxBuckets + 2);
    return static_cast<size_t>(bytes);
}

// Rows are gathered in two passes that each write to few places at a time.
// The first walks the columns in order and appends every value taken to the
// bucket of its block of rows; the second sorts each bucket by row, stably,
// inside a buffer that stays in cache. Buckets are laid out in row order, so
// a bucket's region is already the region its rows take in the result. A
// direct scatter of every value to its row would instead miss the cache on
// nearly every write once the matrix outgrows it.
bool build_row_index(RowIndex& ix, const Design& X, bool intercept) {
    const double* const xval = X.x;
    const int* const colptr = X.ptr;
    const int* const rowidx = X.idx;
    const int64_t nobs = X.nobs, ncol = X.ncol;
    const int64_t stored = stored_values(X, intercept);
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
    // Compared as bits: -0.0 is not 0.0 here, and a NaN's payload counts.
    const double one = 1.0;
    uint64_t first_bits = 0;
    bool have_first = false, constant = true;
    int64_t taken = 0;
    if (intercept) {
        for (int64_t b = 0; b < buckets; ++b) {
            const int64_t first = b << shift;
            bucket_end[b + 1] = first + block <= nobs ? block : nobs - first;
        }
        std::memcpy(&first_bits, &one, sizeof first_bits);
        have_first = true;
        taken = nobs;
        ix.features = 1;
    }
    for (int64_t j = 0; j < ncol; ++j) {
        const int64_t len = column_run(colptr, rowidx, j, nobs);
        for (int64_t k = colptr[j]; k < colptr[j] + len; ++k) ++bucket_end[(rowidx[k] >> shift) + 1];
        for (int64_t k = colptr[j]; constant && k < colptr[j] + len; ++k) {
            uint64_t bits;
            std::memcpy(&bits, xval + k, sizeof bits);
            if (!have_first) {
                first_bits = bits;
                have_first = true;
            }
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
        // First pass: features in ascending order, so every bucket holds its
        // values in ascending feature order. bucket_end[b] serves as bucket
        // b's fill position and ends at bucket b + 1's start.
        int32_t u = 0;
        if (intercept) {
            for (int64_t r = 0; r < nobs; ++r) {
                const int64_t pos = bucket_end[r >> shift]++;
                ix.feat[pos] = 0;
                if (moved) ix.val[pos] = 1.0;
                row_in_block[pos] = static_cast<uint16_t>(r & (block - 1));
            }
            ix.column[u++] = 0;
        }
        const int32_t first_column = intercept ? 1 : 0;
        for (int64_t j = 0; j < ncol; ++j) {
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
            if (k > colptr[j]) ix.column[u++] = static_cast<int32_t>(j) + first_column;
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

}  // namespace zendrel
