// splognet_qorvax against the literal reference: one sparse training call
// per input, decoded as train.h describes, then column after column:
//   a byte: the column's length, modulo nobs + 4 (so a column can hold more
//     values than there are rows),
//   per stored value a row byte and the value. A row byte below 0xf0 steps
//     the row forward by 1 + byte % 3 from the one before (the first from
//     -1), so most columns are valid and some run past the last row; bytes
//     from 0xf0 up give a row that breaks the order or the range: the
//     previous row again, one before it, -1, nobs, nobs + 5, INT_MIN,
//     INT_MAX, 0.
// colptr is always well formed; values of zero are stored, and active.
#include <climits>
#include <cstdint>

#include "reference.h"
#include "train.h"
#include "zendrel.h"

namespace {

int64_t odd_row(uint8_t b, int prev, int nobs) {
    switch (b & 7) {
        case 0: return prev;
        case 1: return int64_t{prev} - 1;
        case 2: return -1;
        case 3: return nobs;
        case 4: return int64_t{nobs} + 5;
        case 5: return INT_MIN;
        case 6: return INT_MAX;
        default: return 0;
    }
}

// Formed in 64 bits and clamped, so that no step overflows.
int next_row(zendrel_fuzz::Bytes& in, int prev, int nobs) {
    const uint8_t b = in.u8();
    const int64_t r = b < 0xf0 ? int64_t{prev} + 1 + b % 3 : odd_row(b, prev, nobs);
    return r > INT_MAX ? INT_MAX : r < INT_MIN ? INT_MIN : static_cast<int>(r);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    zendrel_fuzz::Bytes in(data, size);
    zendrel_test::Problem p;
    zendrel_fuzz::decode_header(in, p);
    zendrel_fuzz::decode_model(in, p);
    zendrel_fuzz::Entries entries(in, in.u8());
    zendrel_fuzz::decode_labels(in, p);
    const int nobs = p.nobs > 0 ? p.nobs : 0, nfeat = p.nfeat > 0 ? p.nfeat : 0;
    p.colptr.assign(1, 0);
    for (int j = 0; j < nfeat; ++j) {
        const int len = in.u8() % (nobs + 4);
        int prev = -1;
        for (int k = 0; k < len; ++k) {
            const int r = next_row(in, prev, nobs);
            p.rowidx.push_back(r);
            p.xval.push_back(entries.next());
            prev = r;
        }
        p.colptr.push_back(static_cast<int>(p.xval.size()));
    }

    zendrel_fuzz::show_if_asked(zendrel_test::describe(p));
    const zendrel_test::Outcome got = zendrel_test::run_sparse(splognet_qorvax, p);
    const zendrel_test::Outcome want = zendrel_test::run_sparse(zendrel_ref::ref_splognet_qorvax, p);
    const std::string diff = zendrel_fuzz::outcome_difference(got, want);
    if (!diff.empty())
        zendrel_fuzz::fail("splognet_qorvax differs from the reference", diff + zendrel_test::describe(p));
    return 0;
}
