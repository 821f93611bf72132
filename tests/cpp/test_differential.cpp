// The library against the literal reference on seeded random problems, bit
// for bit, and two properties of the library itself: a call of E passes is E
// calls of one pass, and a matrix without stored zeros trains the same
// densely and in compressed-column form.
#include <string>
#include <vector>

#include "bits.h"
#include "random_inputs.h"
#include "reference.h"
#include "zendrel.h"

using zendrel_test::Outcome;
using zendrel_test::Problem;
using zendrel_test::Rng;
using zendrel_test::SameBits;

namespace {

// Every output, bit for bit with any NaN equal to any NaN, and a clean run
// on both sides.
::testing::AssertionResult SameOutcome(const Outcome& got, const Outcome& want) {
    if (!got.fault.empty()) return ::testing::AssertionFailure() << "library: " << got.fault;
    if (!want.fault.empty()) return ::testing::AssertionFailure() << "reference: " << want.fault;
    const std::pair<const char*, std::pair<const std::vector<double>*, const std::vector<double>*>>
        outputs[] = {{"w", {&got.w, &want.w}},
                     {"z", {&got.z, &want.z}},
                     {"sqgrad", {&got.sqgrad, &want.sqgrad}},
                     {"loss", {&got.loss, &want.loss}}};
    for (const auto& o : outputs) {
        const ::testing::AssertionResult same = SameBits(*o.second.first, *o.second.second);
        if (!same) return ::testing::AssertionFailure() << o.first << ", " << same.message();
    }
    return ::testing::AssertionSuccess();
}

// Stops after a handful of failing cases: one dump is enough to start from.
const int kMaxReported = 5;

struct Suite {
    const char* name;
    uint64_t seed;
    int cases;
    bool sparse;
};

TEST(Differential, LibraryMatchesReferenceBitForBit) {
    const Suite suites[] = {
        {"dense", 0x5eed0001, 4000, false},
        {"sparse", 0x5eed0002, 4000, true},
    };
    for (const Suite& s : suites) {
        SCOPED_TRACE(s.name);
        Rng g(s.seed);
        int reported = 0;
        for (int c = 0; c < s.cases && reported < kMaxReported; ++c) {
            const Problem p = s.sparse ? zendrel_test::random_sparse_problem(g)
                                       : zendrel_test::random_dense_problem(g);
            const Outcome library =
                s.sparse ? zendrel_test::run_sparse(splognet_qorvax, p)
                         : zendrel_test::run_dense(lognet_qorvax, p);
            const Outcome reference =
                s.sparse ? zendrel_test::run_sparse(zendrel_ref::ref_splognet_qorvax, p)
                         : zendrel_test::run_dense(zendrel_ref::ref_lognet_qorvax, p);
            const ::testing::AssertionResult same = SameOutcome(library, reference);
            if (!same) {
                ++reported;
                ADD_FAILURE() << "case " << c << ": " << same.message() << "\n"
                              << zendrel_test::describe(p);
            }
        }
    }
}

// The problem cut down to one pass, run `passes` times on the model the
// previous call left, with the losses laid end to end.
Outcome one_pass_at_a_time(const Problem& p, bool sparse) {
    Problem step = p;
    step.epochs = 1;
    Outcome all;
    for (int e = 0; e < p.epochs; ++e) {
        const Outcome o = sparse ? zendrel_test::run_sparse(splognet_qorvax, step)
                                 : zendrel_test::run_dense(lognet_qorvax, step);
        all.fault += o.fault;
        all.loss.insert(all.loss.end(), o.loss.begin(), o.loss.end());
        step.w = all.w = o.w;
        step.z = all.z = o.z;
        step.sqgrad = all.sqgrad = o.sqgrad;
    }
    return all;
}

TEST(Continuing, SeveralPassesEqualOnePassAtATime) {
    const Suite suites[] = {
        {"dense", 0xc0de0001, 500, false},
        {"sparse", 0xc0de0002, 500, true},
    };
    for (const Suite& s : suites) {
        SCOPED_TRACE(s.name);
        Rng g(s.seed);
        int reported = 0;
        for (int c = 0; c < s.cases && reported < kMaxReported; ++c) {
            Problem p = s.sparse ? zendrel_test::random_sparse_problem(g)
                                 : zendrel_test::random_dense_problem(g);
            if (p.nobs < 0 || p.nfeat < 0 || p.epochs < 0) continue;
            p.epochs = 2 + g.below(3);
            const Outcome whole = s.sparse ? zendrel_test::run_sparse(splognet_qorvax, p)
                                           : zendrel_test::run_dense(lognet_qorvax, p);
            const ::testing::AssertionResult same = SameOutcome(one_pass_at_a_time(p, s.sparse), whole);
            if (!same) {
                ++reported;
                ADD_FAILURE() << "case " << c << ", " << p.epochs << " passes: " << same.message()
                              << "\n" << zendrel_test::describe(p);
            }
        }
    }
}

TEST(DenseAndSparse, NoStoredZerosTrainTheSame) {
    Rng g(0xd5e0001);
    int reported = 0;
    for (int c = 0; c < 1000 && reported < kMaxReported; ++c) {
        const Problem dense = zendrel_test::random_dense_problem(g);
        if (dense.nobs < 0 || dense.nfeat < 0 || dense.epochs < 0) continue;
        const Problem csc = zendrel_test::dense_to_csc(dense);
        const ::testing::AssertionResult same =
            SameOutcome(zendrel_test::run_sparse(splognet_qorvax, csc),
                        zendrel_test::run_dense(lognet_qorvax, dense));
        if (!same) {
            ++reported;
            ADD_FAILURE() << "case " << c << ": sparse against dense: " << same.message() << "\n"
                          << zendrel_test::describe(dense);
        }
    }
}

}  // namespace
