// Hand-checked training calls, each run through the library and through the
// literal reference: both must give the stated results, and they must agree
// with each other to the bit.
#include <climits>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "bits.h"
#include "random_inputs.h"
#include "reference.h"
#include "zendrel.h"

using zendrel_test::kSentinel;
using zendrel_test::Outcome;
using zendrel_test::Problem;
using zendrel_test::SameBits;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
// Both a stated input and a stated output here: an infinite loss is an accepted result, not a
// fault, when a certain prediction is wrong.
const double kInf = std::numeric_limits<double>::infinity();
// The loss of p = 0.5 for label 0 or 1, as the loss formula itself makes it.
const double kLn2 = -std::log(0.5);

// An expected output: exact to the bit, known to ten significant digits, or
// not stated (then only the agreement of library and reference counts).
struct Want {
    // kExact compares bits and kAbout allows a relative error of 1e-9. kAny accepts whatever is
    // there, but the element must still exist, because the lengths are compared first.
    enum Kind { kExact, kAbout, kAny } kind;
    double value;
};
Want exact(double v) { return {Want::kExact, v}; }
Want about(double v) { return {Want::kAbout, v}; }
const Want any{Want::kAny, 0.0};

// An empty list gives an empty expectation, which Matches reads as "this output has length 0", not
// as "unchecked".
std::vector<Want> exactly(const std::vector<double>& v) {
    std::vector<Want> out;
    for (double x : v) out.push_back(exact(x));
    return out;
}

::testing::AssertionResult Matches(const std::vector<double>& got, const std::vector<Want>& want) {
    // This must come before the loop, which indexes want by positions in got. It is also what
    // gives {} its meaning: a call that takes no step must come back with no losses.
    if (got.size() != want.size())
        return ::testing::AssertionFailure() << "length " << got.size() << ", want " << want.size();
    for (size_t i = 0; i < got.size(); ++i) {
        const Want& w = want[i];
        if (w.kind == Want::kExact && !zendrel_test::same_bits(got[i], w.value))
            return ::testing::AssertionFailure() << "element " << i << ": got "
                                                 << zendrel_test::show(got[i]) << ", want "
                                                 << zendrel_test::show(w.value);
        // The test is written as a negated <= so that a NaN result fails: every comparison with
        // NaN is false, and a plain > would let it pass. The tolerance is relative:
        // about(0.03333333333) admits an error near 3.3e-11, enough for the digits cut from 1/30,
        // while about(0) would admit none.
        if (w.kind == Want::kAbout && !(std::fabs(got[i] - w.value) <= 1e-9 * std::fabs(w.value)))
            return ::testing::AssertionFailure() << "element " << i << ": got "
                                                 << zendrel_test::show(got[i]) << ", want about "
                                                 << zendrel_test::show(w.value);
    }
    return ::testing::AssertionSuccess();
}

// One training call: its arguments and which entry point takes them.
struct Call {
    bool sparse;
    Problem problem;

    // The setters change the call in place and return a reference to it so that they chain. On the
    // temporary made by dense() or sparse() that reference dies with the full expression, so a
    // chain's result has to be copied, as the Example lists and the Call variables do. The setters
    // are not const, which is why shared const calls are copied first, as in Call(walk).epochs(2).
    Call& model(std::vector<double> w, std::vector<double> z, std::vector<double> sqgrad) {
        problem.w = w;
        problem.z = z;
        problem.sqgrad = sqgrad;
        return *this;
    }
    Call& hyper(double alpha, double beta, double lambda1, double lambda2) {
        problem.alpha = alpha;
        problem.beta = beta;
        problem.lambda1 = lambda1;
        problem.lambda2 = lambda2;
        return *this;
    }
    Call& epochs(int e) {
        problem.epochs = e;
        return *this;
    }
    Call& save_loss(int s) {
        problem.save_loss = s;
        return *this;
    }
    // Changes the counts and leaves the arrays alone, so that a test can pass a zero or negative
    // count. Such counts can't go through dense(): it sizes the model vectors by nfeat, and a
    // vector of length -1 throws.
    Call& counts(int nobs, int nfeat) {
        problem.nobs = nobs;
        problem.nfeat = nfeat;
        return *this;
    }
};

// Defaults: a zero model, alpha = 0.1, beta = 1, no regularisation, one
// pass, losses recorded.
Call dense(int nobs, int nfeat, std::vector<double> X, std::vector<double> y) {
    Call c{false, Problem{}};
    c.problem.nobs = nobs;
    c.problem.nfeat = nfeat;
    // X is column-major: element (r, j) is X[r + j * nobs]. With nobs = 2, {1, 0, 0, 2, 0, 0}
    // gives row 0 the values 1, 0, 0 and row 1 the values 0, 2, 0.
    c.problem.X = X;
    c.problem.y = y;
    c.model(std::vector<double>(nfeat, 0.0), std::vector<double>(nfeat, 0.0),
            std::vector<double>(nfeat, 0.0));
    return c;
}

Call sparse(int nobs, std::vector<int> colptr, std::vector<int> rowidx, std::vector<double> xval,
            std::vector<double> y) {
    // colptr holds one entry more than there are columns, so it needs at least one: {0, 2, 3}
    // means two features and {0} means none.
    const int nfeat = static_cast<int>(colptr.size()) - 1;
    Call c{true, Problem{}};
    c.problem.nobs = nobs;
    c.problem.nfeat = nfeat;
    c.problem.colptr = colptr;
    c.problem.rowidx = rowidx;
    c.problem.xval = xval;
    c.problem.y = y;
    c.model(std::vector<double>(nfeat, 0.0), std::vector<double>(nfeat, 0.0),
            std::vector<double>(nfeat, 0.0));
    return c;
}

Outcome run_library(const Call& c) {
    return c.sparse ? zendrel_test::run_sparse(splognet_qorvax, c.problem)
                    : zendrel_test::run_dense(lognet_qorvax, c.problem);
}

// Uses the same run_dense and run_sparse helpers as run_library and swaps just the function under
// test, so a difference between the two outcomes comes from the training code and not from how the
// arrays were set up.
Outcome run_reference(const Call& c) {
    return c.sparse ? zendrel_test::run_sparse(zendrel_ref::ref_splognet_qorvax, c.problem)
                    : zendrel_test::run_dense(zendrel_ref::ref_lognet_qorvax, c.problem);
}

struct Example {
    const char* name;
    Call call;
    std::vector<Want> w, z, sqgrad, loss;
};

// Each example is run twice from the same const call. The stated values are checked with EXPECT,
// so one wrong array doesn't hide the others or stop later examples. The comparison of the two
// runs then covers what the stated values leave open: the digits beyond an about() and the
// elements marked any.
void check(const std::vector<Example>& examples) {
    for (const Example& e : examples) {
        SCOPED_TRACE(e.name);
        const Outcome library = run_library(e.call);
        const Outcome reference = run_reference(e.call);
        const std::pair<const char*, const Outcome*> runs[] = {{"library", &library},
                                                               {"reference", &reference}};
        for (const auto& run : runs) {
            SCOPED_TRACE(run.first);
            const Outcome& o = *run.second;
            EXPECT_EQ(o.fault, "");
            EXPECT_TRUE(Matches(o.w, e.w)) << "w";
            EXPECT_TRUE(Matches(o.z, e.z)) << "z";
            EXPECT_TRUE(Matches(o.sqgrad, e.sqgrad)) << "sqgrad";
            EXPECT_TRUE(Matches(o.loss, e.loss)) << "loss";
        }
        EXPECT_TRUE(SameBits(library.w, reference.w)) << "w, library against reference";
        EXPECT_TRUE(SameBits(library.z, reference.z)) << "z, library against reference";
        EXPECT_TRUE(SameBits(library.sqgrad, reference.sqgrad)) << "sqgrad, library against reference";
        EXPECT_TRUE(SameBits(library.loss, reference.loss)) << "loss, library against reference";
    }
}

// Built from kLn2 at start-up, so it has to stay below kLn2 in this file: namespace variables are
// initialised in the order in which they are defined.
const std::vector<Want> kLn2x3 = {exact(kLn2), exact(kLn2), exact(kLn2)};

// The numbers follow one step per row. An active feature first gets w = 0 if |z| <= lambda1, else
// -(z - sign(z) * lambda1) / ((beta + sqrt(sqgrad)) / alpha + lambda2). Then p is the logistic
// function of the row's sum of w * x, and g = (p - y) * x. Last, z grows by g - w * (sqrt(sqgrad +
// g * g) - sqrt(sqgrad)) / alpha, and sqgrad by g * g. The returned w is thus the weight used in
// the last step, not one computed from the returned z.
TEST(Train, WorkedSteps) {
    // Second step of the one-feature case: z = -0.5 and sqgrad = 0.25 give w = 0.5 / ((1 + 0.5) /
    // 0.1) = 1/30. With lambda1 = 1, z goes 0, -0.5, -1, -1.5 over three steps; the third still
    // starts at |z| = 1 and so uses weight 0, and the fourth uses 0.5 / ((1 + sqrt(0.75)) / 0.1),
    // about 0.0268.
    check({
        {"dense call of two rows: features 1 and 2 keep their weights while inactive",
         dense(2, 3, {1, 0, 0, 2, 0, 0}, {1, 0}).model({0.3, -0.7, 5}, {0, 0, 0}, {0, 0, 0}),
         exactly({0, 0, 5}), exactly({-0.5, 1, 0}), exactly({0.25, 1, 0}),
         exactly({kLn2, kLn2})},
        {"one feature, first step: z = 0 ties lambda1 = 0, weight +0",
         dense(1, 1, {1}, {1}), exactly({0}), exactly({-0.5}), exactly({0.25}), exactly({kLn2})},
        {"one feature, second step: w keeps the weight used, 1/30",
         dense(1, 1, {1}, {1}).epochs(2), {about(0.03333333333)}, {about(-1.058747279)},
         {about(0.4917368698)}, {exact(kLn2), about(0.6766193964)}},
        {"L1 holds the weight at 0 for three steps, the last a tie at |z| = 1",
         dense(1, 1, {1}, {1}).hyper(0.1, 1, 1, 0).epochs(3), exactly({0}), exactly({-1.5}),
         exactly({0.75}), kLn2x3},
        {"L1 lets go in the fourth step",
         dense(1, 1, {1}, {1}).hyper(0.1, 1, 1, 0).epochs(4), {about(0.02679491924)},
         {about(-2.028307173)}, {about(0.9933465386)},
         {exact(kLn2), exact(kLn2), exact(kLn2), about(0.6798394642)}},
        {"one whole step with L1 and L2",
         dense(1, 1, {2}, {0}).model({0}, {3}, {4}).hyper(0.5, 1, 1, 2), exactly({-0.25}),
         {about(3.823976541)}, {about(4.570147826)}, {about(0.4740769842)}},
        {"a label of 0.5 is used as given: zero gradient at p = 0.5",
         dense(1, 1, {1}, {0.5}), exactly({0}), exactly({0}), exactly({0}), exactly({kLn2})},
    });
}

TEST(Train, LazyWeightTakesSignL1AndL2) {
    // Denominator (1 + sqrt(4)) / 0.5 + 2 = 8. The caller's weight 9 is
    // overwritten before it is used.
    struct Row {
        const char* name;
        double z, w;
    };
    // For z = 3 the weight is -(3 - 1) / 8 = -0.25. A tie at |z| = lambda1 belongs to the zero
    // side, and a NaN must come out as NaN instead of being taken for a small z and turned into 0.
    const Row rows[] = {
        {"z = 3", 3, -0.25},   {"z = -3", -3, 0.25},   {"z = 1, a tie", 1, 0.0},
        {"z = -1, a tie", -1, 0.0}, {"z = 0.5", 0.5, 0.0}, {"z = NaN", kNaN, kNaN},
    };
    std::vector<Example> examples;
    // {any} still demands one element, so these rows check the lengths of z, sqgrad and loss but
    // state values for w alone.
    for (const Row& r : rows)
        examples.push_back({r.name, dense(1, 1, {2}, {0}).model({9}, {r.z}, {4}).hyper(0.5, 1, 1, 2),
                            exactly({r.w}), {any}, {any}, {any}});
    check(examples);
}

// A row with no active feature has an empty sum, so p = 0.5 and the loss is ln 2 whatever the
// label. The starting weights deliberately disagree with z and sqgrad: recomputing feature 0 of
// the first case would give -2 / ((1 + 1) / 0.1) = -0.1 in place of 5, so a needless refresh
// shows.
TEST(Train, RowsWithoutActiveFeaturesChangeNothingButTheLoss) {
    check({
        {"dense rows of +0 and -0",
         dense(2, 2, {0, -0.0, -0.0, 0}, {0, 1}).model({5, -3}, {2, -7}, {1, 3}),
         exactly({5, -3}), exactly({2, -7}), exactly({1, 3}), exactly({kLn2, kLn2})},
        {"sparse matrix storing nothing",
         sparse(2, {0, 0, 0}, {}, {}, {0, 1}).model({5, -3}, {2, -7}, {1, 3}),
         exactly({5, -3}), exactly({2, -7}), exactly({1, 3}), exactly({kLn2, kLn2})},
        {"a feature no row activates keeps weight 5 and its accumulators",
         dense(2, 2, {1, -1, 0, 0}, {1, 0}).model({0, 5}, {0, -4}, {0, 9}), {any, exact(5)},
         {any, exact(-4)}, {any, exact(9)}, {exact(kLn2), any}},
        {"dense, no features: every step predicts 0.5",
         dense(3, 0, {}, {0, 1, 0.5}).epochs(2), {}, {}, {},
         exactly({kLn2, kLn2, kLn2, kLn2, kLn2, kLn2})},
        {"sparse, no features: every step predicts 0.5",
         sparse(3, {0}, {}, {}, {0, 1, 0.5}), {}, {}, {}, kLn2x3},
    });
}

// The loss isn't clamped. At p = 1 with label 1 the term 0 * log(0) makes it NaN, and with label 0
// it is infinite. The update goes on in both cases: with label 0, g = 1 takes sqgrad from 1 to 2
// and z from -100 to -100 + 1 - 100 * (sqrt(2) - 1), about -140.42.
TEST(Train, NonFiniteValuesFlowThrough) {
    check({
        {"NaN in X is active: its own and every other active feature's z turn NaN",
         dense(1, 2, {kNaN, 1}, {1}), exactly({0, 0}), exactly({kNaN, kNaN}),
         exactly({kNaN, kNaN}), exactly({kNaN})},
        {"next step: NaN z gives NaN weights",
         dense(1, 2, {kNaN, 1}, {1}).epochs(2), exactly({kNaN, kNaN}), exactly({kNaN, kNaN}),
         exactly({kNaN, kNaN}), exactly({kNaN, kNaN})},
        // w = 100 makes p exactly 1.
        {"p = 1 with label 1: NaN loss, zero gradient",
         dense(1, 1, {1}, {1}).model({0}, {-100}, {1}).hyper(1, 0, 0, 0), exactly({100}),
         exactly({-100}), exactly({1}), exactly({kNaN})},
        {"p = 1 with label 0: infinite loss, the update still runs",
         dense(1, 1, {1}, {0}).model({0}, {-100}, {1}).hyper(1, 0, 0, 0), exactly({100}),
         {about(-140.4213562373095)}, exactly({2}), exactly({kInf})},
    });
}

// In the sparse layout a feature is active where an entry is stored, even if its value is zero; in
// the dense layout a zero is inactive. A stored zero therefore refreshes the weight, while its
// gradient of 0 leaves z and sqgrad as they were. In the walk, row 2 sets w[0] to 0.75 / ((1 +
// 0.75) / 0.1), about 0.0429.
TEST(SparseTrain, ColumnCursors) {
    // Column 0 stores 1.5 at row 0 and 0.0 at row 2, column 1 stores -2 at row 1.
    const Call walk = sparse(3, {0, 2, 3}, {0, 2, 1}, {1.5, 0.0, -2.0}, {1, 0, 1});
    // A column of three ones at rows 1, x, 2 with x not after row 1: only
    // row 1 is ever taken, so each pass makes one step on one feature.
    const std::vector<Want> one_update_w = {about(0.03333333333)}, one_update_z = {about(-1.058747279)},
                            one_update_sqgrad = {about(0.4917368698)},
                            one_update_loss = {exact(kLn2), exact(kLn2), exact(kLn2), exact(kLn2),
                                               about(0.6766193964), exact(kLn2)};
    // Each column is read by a cursor that moves on when its entry's row is the current one. After
    // row 1 it waits at x, which doesn't come up again in that pass, so the entry for row 2 behind
    // it isn't reached. The next pass starts the column afresh, which is why two passes equal two
    // steps of the one-feature case, with ln 2 for rows 0 and 2.
    auto stuck = [](int x) {
        return sparse(3, {0, 3}, {1, x, 2}, {1, 1, 1}, {0, 1, 0}).epochs(2);
    };
    check({
        {"first pass: the stored 0.0 at row 2 refreshes w[0] and keeps z[0], sqgrad[0]",
         Call(walk), {about(0.04285714286), exact(0)}, exactly({-0.75, -1}), exactly({0.5625, 1}),
         kLn2x3},
        {"second pass starts every column again",
         Call(walk).epochs(2), {any, about(0.05)}, {any, any}, {any, any},
         {exact(kLn2), exact(kLn2), exact(kLn2), about(0.6615208161), about(0.6443966601),
          exact(kLn2)}},
        {"stored 0.0 is active",
         sparse(1, {0, 1}, {0}, {0.0}, {1}).model({9}, {-3}, {4}).hyper(0.5, 1, 1, 2),
         exactly({0.25}), exactly({-3}), exactly({4}), exactly({kLn2})},
        {"stored -0.0 is active",
         sparse(1, {0, 1}, {0}, {-0.0}, {1}).model({9}, {-3}, {4}).hyper(0.5, 1, 1, 2),
         exactly({0.25}), exactly({-3}), exactly({4}), exactly({kLn2})},
        {"the same 0.0 given densely is inactive",
         dense(1, 1, {0.0}, {1}).model({9}, {-3}, {4}).hyper(0.5, 1, 1, 2), exactly({9}),
         exactly({-3}), exactly({4}), exactly({kLn2})},
        {"an empty column leaves its feature alone",
         sparse(2, {0, 2, 2}, {0, 1}, {1, -1}, {1, 0}).model({0.3, 5}, {0, 7}, {0, 2}),
         {any, exact(5)}, {any, exact(7)}, {any, exact(2)}, {exact(kLn2), any}},
        {"row going backwards", stuck(0), one_update_w, one_update_z, one_update_sqgrad,
         one_update_loss},
        {"row repeated", stuck(1), one_update_w, one_update_z, one_update_sqgrad, one_update_loss},
        {"row past nobs - 1", stuck(7), one_update_w, one_update_z, one_update_sqgrad,
         one_update_loss},
        {"negative row", stuck(-1), one_update_w, one_update_z, one_update_sqgrad,
         one_update_loss},
        {"first value out of range: the column is never taken",
         sparse(2, {0, 2}, {5, 1}, {1, 1}, {0, 1}).model({2}, {3}, {4}).epochs(2), exactly({2}),
         exactly({3}), exactly({4}), exactly({kLn2, kLn2, kLn2, kLn2})},
    });
}

TEST(Train, NoStepWritesNothing) {
    // The same call as the first worked step, whose results differ from these starting values in
    // w, z and sqgrad, so a step taken by mistake would be noticed.
    const Call worked =
        dense(2, 3, {1, 0, 0, 2, 0, 0}, {1, 0}).model({0.3, -0.7, 5}, {0, 0, 0}, {0, 0, 0});
    const Call walk =
        sparse(3, {0, 2, 3}, {0, 2, 1}, {1.5, 0.0, -2.0}, {1, 0, 1}).model({1, 2}, {3, 4}, {5, 6});
    // Takes its call by value, so the shared one stays as it is. The deduced return type is Call,
    // not Call&, so the result is a copy and doesn't refer to the parameter.
    auto no_features = [](Call c) {
        c.problem.X.clear();
        c.problem.colptr = {0};
        c.problem.xval.clear();
        c.problem.rowidx.clear();
        return c.model({}, {}, {});
    };
    auto no_rows = [](Call c) {
        c.problem.X.clear();
        c.problem.y.clear();
        return c;
    };
    // untouched_z also stands for sqgrad in the dense cases, since both start as three zeros.
    const std::vector<Want> untouched_w = exactly({0.3, -0.7, 5}), untouched_z = exactly({0, 0, 0});
    const std::vector<Want> walk_w = exactly({1, 2}), walk_z = exactly({3, 4}),
                            walk_sqgrad = exactly({5, 6});
    // A loss of {} means no step was due. Sentinels mean the loss array had room for the steps but
    // nothing was written to it. That separates nfeat = -1, which leaves the sentinels, from nfeat
    // = 0, which records ln 2 for each step. Negative nobs and epochs need separate checks: -1
    // times INT_MIN is positive in a wide enough type, so a test of the product alone would let
    // training start.
    check({
        {"dense, epochs = 0", Call(worked).epochs(0), untouched_w, untouched_z, untouched_z, {}},
        {"dense, nobs = 0", no_rows(worked).counts(0, 3).epochs(3), untouched_w, untouched_z,
         untouched_z, {}},
        {"dense, epochs = -1", Call(worked).epochs(-1), untouched_w, untouched_z, untouched_z, {}},
        {"dense, nobs = -1", no_rows(worked).counts(-1, 3), untouched_w, untouched_z, untouched_z,
         {}},
        {"dense, nobs = -1 and epochs = INT_MIN, a positive product",
         no_rows(worked).counts(-1, 3).epochs(INT_MIN), untouched_w, untouched_z, untouched_z, {}},
        {"dense, nfeat = -1", no_features(worked).counts(2, -1), {}, {}, {},
         exactly({kSentinel, kSentinel})},
        {"dense, save_loss = 0 leaves the loss alone", Call(worked).save_loss(0),
         exactly({0, 0, 5}), exactly({-0.5, 1, 0}), exactly({0.25, 1, 0}),
         exactly({kSentinel, kSentinel})},
        {"sparse, epochs = 0", Call(walk).epochs(0), walk_w, walk_z, walk_sqgrad, {}},
        {"sparse, nobs = 0", no_rows(walk).counts(0, 2).epochs(2), walk_w, walk_z, walk_sqgrad,
         {}},
        {"sparse, epochs = -2", Call(walk).epochs(-2), walk_w, walk_z, walk_sqgrad, {}},
        {"sparse, nobs = -1 and epochs = -1", no_rows(walk).counts(-1, 2).epochs(-1), walk_w,
         walk_z, walk_sqgrad, {}},
        {"sparse, nfeat = -1", no_features(walk).counts(3, -1), {}, {}, {},
         exactly({kSentinel, kSentinel, kSentinel})},
        {"sparse, save_loss = 0 leaves the loss alone",
         sparse(3, {0, 2, 3}, {0, 2, 1}, {1.5, 0.0, -2.0}, {1, 0, 1}).save_loss(0),
         {about(0.04285714286), exact(0)}, exactly({-0.75, -1}), exactly({0.5625, 1}),
         exactly({kSentinel, kSentinel, kSentinel})},
    });
}

}  // namespace
