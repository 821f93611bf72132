// lognet_qorvax against the literal reference: one dense training call per
// input, decoded as train.h describes, then the nobs * nfeat entries of X in
// column-major order. Outputs sit in guard bands and inputs are exact-size
// heap copies (run_dense); every output must match the reference to the bit.
#include <cstdint>

#include "reference.h"
#include "train.h"
#include "zendrel.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    zendrel_fuzz::Bytes in(data, size);
    zendrel_test::Problem p;
    zendrel_fuzz::decode_header(in, p);
    zendrel_fuzz::decode_model(in, p);
    zendrel_fuzz::Entries entries(in, in.u8());
    zendrel_fuzz::decode_labels(in, p);
    const size_t cells = p.nobs > 0 && p.nfeat > 0
                             ? static_cast<size_t>(p.nobs) * static_cast<size_t>(p.nfeat)
                             : 0;
    p.X.resize(cells);
    for (double& v : p.X) v = entries.next();

    zendrel_fuzz::show_if_asked(zendrel_test::describe(p));
    const zendrel_test::Outcome got = zendrel_test::run_dense(lognet_qorvax, p);
    const zendrel_test::Outcome want = zendrel_test::run_dense(zendrel_ref::ref_lognet_qorvax, p);
    const std::string diff = zendrel_fuzz::outcome_difference(got, want);
    if (!diff.empty())
        zendrel_fuzz::fail("lognet_qorvax differs from the reference", diff + zendrel_test::describe(p));
    return 0;
}
