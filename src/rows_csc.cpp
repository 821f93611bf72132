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

// A block holds 2^shift rows; it depends on the design's sizes alone, so the
// estimate of row_index_bytes knows it too.
int block_shift(int64_t nobs, int64_t stored) {
    const int64_t per_row = stored / nobs > 0 ? stored / nobs : 1;
    int shift = 0;
    while ((int64_t{2} << shift) * per_row <= kTarget && (int64_t{2} << shift) <= kMaxBlock) ++shift;
    while (((nobs - 1) >> shift) + 1 > kMaxBuckets && (int64_t{2} << shift) <= kMaxBlock) ++shift;
    return shift;
}

// Whether local features 0 .. features - 1, shifted past a row within a
// block, still fit a 32-bit word.
bool fits_beside_row(int64_t features, int shift) { return features <= int64_t{1} << (32 - shift); }

// Between the two passes a value's row within its block is kept either in
// the low bits of its feature's word, which costs nothing, or, when the
// features are too many for that, in an array of its own (2 bytes a value).
struct Beside {
    int shift;
    uint32_t mask;
    uint32_t word(uint32_t u, int64_t, int64_t r) const {
        return u << shift | (static_cast<uint32_t>(r) & mask);
    }
    uint32_t row(const uint32_t* bucket, int64_t idx, int64_t) const { return bucket[idx] & mask; }
    uint32_t feature(uint32_t word) const { return word >> shift; }
};

struct Apart {
    uint16_t* row_in_block;
    uint32_t mask;
    uint32_t word(uint32_t u, int64_t pos, int64_t r) const {
        row_in_block[pos] = static_cast<uint16_t>(r & mask);
        return u;
    }
    uint32_t row(const uint32_t*, int64_t, int64_t pos) const { return row_in_block[pos]; }
    uint32_t feature(uint32_t word) const { return word; }
};

// What both passes share: the design, the layout of the buckets, and where
// the index is written.
struct Gather {
    RowIndex& ix;
    const Design& X;
    bool intercept, moved;
    int shift;
    int64_t buckets;
    int64_t* bucket_end;
    uint32_t* word;  // ix.feat, read as words until the second pass is done
    uint32_t* sort_word;
    double* sort_val;
    int64_t* cursor;
};

// Rows are gathered in two passes that each write to few places at a time.
// The first walks the columns in order and appends every value taken to the
// bucket of its block of rows; the second sorts each bucket by row, stably,
// inside a buffer that stays in cache. Buckets are laid out in row order, so
// a bucket's region is already the region its rows take in the result. A
// direct scatter of every value to its row would instead miss the cache on
// nearly every write once the matrix outgrows it.
template <class Keep>
void gather(const Gather& g, const Keep keep) {
    RowIndex& ix = g.ix;
    const double* const xval = g.X.x;
    const int* const colptr = g.X.ptr;
    const int* const rowidx = g.X.idx;
    const int64_t nobs = g.X.nobs, ncol = g.X.ncol;
    const int shift = g.shift;
    const int64_t block = int64_t{1} << shift;
    int64_t* const bucket_end = g.bucket_end;
    uint32_t* const word = g.word;
    // First pass: features in ascending order, so every bucket holds its
    // values in ascending feature order. bucket_end[b] serves as bucket
    // b's fill position and ends at bucket b + 1's start.
    uint32_t u = 0;
    if (g.intercept) {
        for (int64_t r = 0; r < nobs; ++r) {
            const int64_t pos = bucket_end[r >> shift]++;
            word[pos] = keep.word(0, pos, r);
            if (g.moved) ix.val[pos] = 1.0;
        }
        ix.column[u++] = 0;
    }
    const int32_t first_column = g.intercept ? 1 : 0;
    for (int64_t j = 0; j < ncol; ++j) {
        const int64_t end = colptr[j + 1];
        int64_t prev = -1, k = colptr[j];
        for (; k < end; ++k) {
            const int64_t r = rowidx[k];
            if (r <= prev || r >= nobs) break;
            prev = r;
            const int64_t pos = bucket_end[r >> shift]++;
            word[pos] = keep.word(u, pos, r);
            if (g.moved) ix.val[pos] = xval[k];
        }
        if (k > colptr[j]) ix.column[u++] = static_cast<int32_t>(j) + first_column;
    }
    // Second pass: a stable counting sort of each bucket by row.
    int64_t* const cursor = g.cursor;
    uint32_t* const sort_word = g.sort_word;
    int64_t lo = 0;
    for (int64_t b = 0; b < g.buckets; ++b) {
        const int64_t hi = bucket_end[b];
        const int64_t first = b << shift;
        const int64_t rows = (first + block <= nobs ? block : nobs - first);
        std::memcpy(sort_word, word + lo, static_cast<size_t>(hi - lo) * sizeof(uint32_t));
        std::memset(cursor, 0, static_cast<size_t>(rows + 1) * sizeof(int64_t));
        for (int64_t idx = 0; idx < hi - lo; ++idx) ++cursor[keep.row(sort_word, idx, lo + idx) + 1];
        for (int64_t t = 0; t < rows; ++t) {
            if (cursor[t + 1] > ix.widest) ix.widest = cursor[t + 1];
            cursor[t + 1] += cursor[t];
            ix.start[first + t] = static_cast<uint32_t>(lo + cursor[t]);
        }
        if (g.moved) {
            std::memcpy(g.sort_val, ix.val + lo, static_cast<size_t>(hi - lo) * sizeof(double));
            for (int64_t idx = 0; idx < hi - lo; ++idx) {
                const int64_t dst = lo + cursor[keep.row(sort_word, idx, lo + idx)]++;
                word[dst] = keep.feature(sort_word[idx]);
                ix.val[dst] = g.sort_val[idx];
            }
        } else {
            for (int64_t idx = 0; idx < hi - lo; ++idx)
                word[lo + cursor[keep.row(sort_word, idx, lo + idx)]++] = keep.feature(sort_word[idx]);
        }
        lo = hi;
    }
    ix.start[nobs] = static_cast<uint32_t>(lo);
}

}  // namespace

size_t row_index_bytes(const Design& X, bool intercept) {
    const int64_t stored = stored_values(X, intercept);
    const int64_t sorted = stored < 4 * kTarget ? stored : 4 * kTarget;
    // Only a column that stores something can be a local feature; counting
    // those reads ncol + 1 offsets, nothing beside the index's passes.
    int64_t features = intercept ? 1 : 0;
    for (int64_t j = 0; j < X.ncol; ++j) features += X.ptr[j + 1] > X.ptr[j];
    const int64_t apart = X.nobs > 0 && !fits_beside_row(features, block_shift(X.nobs, stored)) ? 2 : 0;
    const int64_t bytes = 4 * (X.nobs + 1) + (4 + 8 + apart) * stored + (4 + 8) * sorted +
                          4 * (X.ncol + 1) + 8 * (kMaxBlock + kMaxBuckets + 2);
    return static_cast<size_t>(bytes);
}

bool build_row_index(RowIndex& ix, const Design& X, bool intercept, bool pack, int /*threads*/) {
    const double* const xval = X.x;
    const int* const colptr = X.ptr;
    const int* const rowidx = X.idx;
    const int64_t nobs = X.nobs, ncol = X.ncol;
    const int shift = block_shift(nobs, stored_values(X, intercept));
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
    const bool beside = pack && fits_beside_row(ix.features, shift);
    // The words are written as uint32_t (a shifted feature may set the top
    // bit) and read back as int32_t, which aliases them.
    auto* word = allocate<uint32_t>(taken);
    ix.feat = reinterpret_cast<int32_t*>(word);
    ix.val = moved ? allocate<double>(taken) : nullptr;
    ix.column = allocate<int32_t>(ix.features);
    auto* row_in_block = beside ? nullptr : allocate<uint16_t>(taken);
    auto* sort_word = allocate<uint32_t>(largest);
    auto* sort_val = moved ? allocate<double>(largest) : nullptr;
    auto* cursor = allocate<int64_t>(block + 1);
    const bool ok = word && (ix.val || !moved) && ix.column && (row_in_block || beside) &&
                    sort_word && (sort_val || !moved) && cursor;
    if (ok) {
        const Gather g{ix, X, intercept, moved, shift, buckets,
                       bucket_end, word, sort_word, sort_val, cursor};
        const uint32_t mask = static_cast<uint32_t>(block - 1);
        if (beside)
            gather(g, Beside{shift, mask});
        else
            gather(g, Apart{row_in_block, mask});
    }
    // The transient buffers go before the constant's copies come.
    release(bucket_end);
    release(row_in_block);
    release(sort_word);
    release(sort_val);
    release(cursor);
    if (ok && !moved) {
        ix.val = allocate<double>(ix.widest);
        if (ix.val) {
            for (int64_t a = 0; a < ix.widest; ++a) std::memcpy(ix.val + a, &first_bits, sizeof first_bits);
        }
    }
    return ok && ix.val;
}

}  // namespace zendrel
