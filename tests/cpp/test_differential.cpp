// The library against the literal reference on seeded random problems, bit
// for bit, and two properties of the library itself: a call of E passes is E
// calls of one pass, and a matrix without stored zeros trains the same
// densely and in compressed-column form.
#include <limits>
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

TEST(Differential, LargerShapes) {
    // Far more rows, or far wider rows, than the random cases above: scratch
    // sizes, row grouping and buffers that small problems never reach.
    struct Large {
        const char* name;
        bool sparse;
        zendrel_test::Shape shape;
    };
    const Large cases[] = {
        {"sparse, 70000 rows of 4 features", true, {70000, 4, 1}},
        {"sparse, 300 rows of 2100 features", true, {300, 2100, 2}},
        {"dense, 70000 rows of 4 features", false, {70000, 4, 1}},
        {"dense, 300 rows of 2100 features", false, {300, 2100, 1}},
    };
    zendrel_test::Roughness tame, rough;
    rough.awkward_share = 1e-5;  // a handful of awkward values, so that most steps stay finite
    rough.bad_rows = true;
    Rng g(0x1a7e0001);
    for (const Large& c : cases) {
        for (const zendrel_test::Roughness* r : {&tame, &rough}) {
            SCOPED_TRACE(std::string(c.name) + (r == &tame ? ", tame" : ", rough"));
            Problem p = c.sparse ? zendrel_test::random_sparse_problem(g, *r, c.shape)
                                 : zendrel_test::random_dense_problem(g, *r, c.shape);
            p.save_loss = 1;
            const Outcome library = c.sparse ? zendrel_test::run_sparse(splognet_qorvax, p)
                                             : zendrel_test::run_dense(lognet_qorvax, p);
            const Outcome reference =
                c.sparse ? zendrel_test::run_sparse(zendrel_ref::ref_splognet_qorvax, p)
                         : zendrel_test::run_dense(zendrel_ref::ref_lognet_qorvax, p);
            EXPECT_TRUE(SameOutcome(library, reference));
        }
    }
}

TEST(Differential, ValuesThatAreAllAlike) {
    // Indicator data stores one value everywhere, which the row index keeps
    // once instead of per position. All alike but the last stored value, or
    // alike but for the sign of a zero, must still keep every value.
    const double kInf = std::numeric_limits<double>::infinity();
    const double kNaN = std::numeric_limits<double>::quiet_NaN();
    struct Alike {
        const char* name;
        double value;
        double last;  // the last stored value
    };
    const Alike cases[] = {
        {"all 1", 1.0, 1.0},
        {"all +0", 0.0, 0.0},
        {"all -0", -0.0, -0.0},
        {"all -2.5", -2.5, -2.5},
        {"all subnormal", 4.9e-324, 4.9e-324},
        {"all infinite", kInf, kInf},
        {"all NaN", kNaN, kNaN},
        {"all 1 but the last", 1.0, 2.0},
        {"+0 but the last is -0", 0.0, -0.0},
    };
    const zendrel_test::Shape shapes[] = {{40, 12, 2}, {70000, 4, 1}};
    zendrel_test::Roughness tame, rough;
    rough.bad_rows = true;
    Rng g(0xa11ce001);
    for (const Alike& c : cases) {
        for (const zendrel_test::Shape& shape : shapes) {
            for (const zendrel_test::Roughness* r : {&tame, &rough}) {
                SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(shape.nobs) + " rows" +
                             (r == &tame ? ", tame" : ", rough"));
                Problem p = zendrel_test::random_sparse_problem(g, *r, shape);
                if (p.xval.empty()) continue;
                for (double& v : p.xval) v = c.value;
                p.xval.back() = c.last;
                p.save_loss = 1;
                EXPECT_TRUE(SameOutcome(zendrel_test::run_sparse(splognet_qorvax, p),
                                        zendrel_test::run_sparse(zendrel_ref::ref_splognet_qorvax, p)));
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
