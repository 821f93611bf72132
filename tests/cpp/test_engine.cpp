// zendrel::train() through each layout against the .C entry points and the
// literal reference, bit for bit: the intercept, row weights, loss blocks,
// the poll, calls without memory; and zendrel::predict_sparse().
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "bits.h"
#include "failing_alloc.h"
#include "random_inputs.h"
#include "reference.h"
#include "train.h"
#include "zendrel.h"

using zendrel::Layout;
using zendrel::LossBlock;
using zendrel::Status;
using zendrel_test::kSentinel;
using zendrel_test::Outcome;
using zendrel_test::Problem;
using zendrel_test::Rng;
using zendrel_test::SameBits;

namespace {

const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();
// Each loop over random cases stops after this many mismatches, because every one prints its whole
// problem.
const int kMaxReported = 5;

::testing::AssertionResult SameOutcome(const Outcome& got, const Outcome& want) {
    // A fault on either side fails the comparison before any number is looked at, so two runs with
    // the same fault do not pass as equal.
    if (!got.fault.empty()) return ::testing::AssertionFailure() << "got: " << got.fault;
    if (!want.fault.empty()) return ::testing::AssertionFailure() << "want: " << want.fault;
    const std::pair<const char*, std::pair<const std::vector<double>*, const std::vector<double>*>>
        outputs[] = {{"w", {&got.w, &want.w}},
                     {"z", {&got.z, &want.z}},
                     {"sqgrad", {&got.sqgrad, &want.sqgrad}},
                     {"loss", {&got.loss, &want.loss}}};
    // The first array that differs ends the comparison, so the message names one output only, in
    // the order w, z, sqgrad, loss.
    for (const auto& o : outputs) {
        const ::testing::AssertionResult same = SameBits(*o.second.first, *o.second.second);
        if (!same) return ::testing::AssertionFailure() << o.first << ", " << same.message();
    }
    return ::testing::AssertionSuccess();
}

// Whether every column's rows strictly increase within 0 .. nobs - 1, so
// that the same matrix can be given row by row.
bool valid_order(const Problem& p) {
    // The comparison with the entry before it is strict, so a row stored twice in a column is
    // refused too: rows 0, 2, 2 fail at the third entry. The first entry of a column has only its
    // range checked.
    for (int j = 0; j < p.nfeat; ++j)
        for (int k = p.colptr[j]; k < p.colptr[j + 1]; ++k)
            if (p.rowidx[k] < 0 || p.rowidx[k] >= p.nobs ||
                (k > p.colptr[j] && p.rowidx[k] <= p.rowidx[k - 1]))
                return false;
    return true;
}

// Row r owns the entries ptr[r] up to but not including ptr[r + 1]; idx holds their columns and x
// their values.
struct Csr {
    std::vector<int> ptr, idx;
    std::vector<double> x;
};

// The compressed-column matrix of p (in valid order) given row by row.
Csr csc_to_csr(const Problem& p) {
    Csr c;
    c.ptr.assign(static_cast<size_t>(p.nobs) + 1, 0);
    // Each row is counted one slot too high, so that the running sum on the next line turns counts
    // into starts. With 4 rows and rowidx {0, 1, 0, 2}, ptr becomes {0, 2, 1, 1, 0} and then {0,
    // 2, 3, 4, 4}. A row outside 0 .. nobs - 1 would index outside ptr, hence the need for a valid
    // order.
    for (int r : p.rowidx) ++c.ptr[static_cast<size_t>(r) + 1];
    for (int r = 0; r < p.nobs; ++r) c.ptr[r + 1] += c.ptr[r];
    c.idx.resize(p.rowidx.size());
    c.x.resize(p.xval.size());
    // The next free slot of each row. It is a copy because ptr itself must keep the starts; the
    // last entry of ptr is the total and belongs to no row.
    std::vector<int> fill(c.ptr.begin(), c.ptr.end() - 1);
    // Columns are taken in ascending order, so the columns within each row come out ascending as
    // well. In the example above, with colptr {0, 2, 4, 4}, idx becomes {0, 1, 0, 1}: row 0 has
    // columns 0 and 1, row 1 has column 0, row 2 has column 1.
    for (int j = 0; j < p.nfeat; ++j)
        for (int k = p.colptr[j]; k < p.colptr[j + 1]; ++k) {
            const int at = fill[p.rowidx[k]]++;
            c.idx[at] = j;
            c.x[at] = p.xval[k];
        }
    return c;
}

// p with a column of ones in front of its matrix, dense and compressed, and
// a zero model entry in front of its own: the problem an intercept stands
// for.
Problem with_ones_column(const Problem& p) {
    // Starting from a full copy keeps y, the parameters, the number of passes and nobs as they
    // are; only the matrix and the model change below.
    Problem q = p;
    q.nfeat = p.nfeat + 1;
    q.w.insert(q.w.begin(), 0.0);
    q.z.insert(q.z.begin(), 0.0);
    q.sqgrad.insert(q.sqgrad.begin(), 0.0);
    // The dense matrix is stored column by column, so nobs ones at the very front are a new column
    // 0 and the old columns follow unchanged.
    q.X.assign(static_cast<size_t>(p.nobs), 1.0);
    q.X.insert(q.X.end(), p.X.begin(), p.X.end());
    // The new column takes entries 0 .. nobs - 1, and every old column moves up by nobs. The old
    // leading 0 is left out, since the nobs pushed here stands in its place: with 4 rows, {0, 2,
    // 4, 4} becomes {0, 4, 6, 8, 8}.
    q.colptr.assign(1, 0);
    q.colptr.push_back(p.nobs);
    for (size_t j = 1; j < p.colptr.size(); ++j) q.colptr.push_back(p.colptr[j] + p.nobs);
    q.rowidx.clear();
    q.xval.assign(static_cast<size_t>(p.nobs), 1.0);
    // The new column stores all rows in ascending order, so a matrix that passed valid_order still
    // does.
    for (int r = 0; r < p.nobs; ++r) q.rowidx.push_back(r);
    q.rowidx.insert(q.rowidx.end(), p.rowidx.begin(), p.rowidx.end());
    q.xval.insert(q.xval.end(), p.xval.begin(), p.xval.end());
    return q;
}

// A model of n features, for a problem to train with an intercept.
void random_model(Rng& g, Problem& p, int n) {
    // The vectors are resized here, so n may differ from the number of features p had. All of w is
    // zero; the random state is in z and sqgrad.
    p.w.assign(n, 0.0);
    p.z.assign(n, 0.0);
    p.sqgrad.assign(n, 0.0);
    for (int j = 0; j < n; ++j) {
        p.z[j] = g.uniform(-3.0, 3.0);
        // Drawn from 0 up, because the square root of this sum enters the weight's denominator.
        p.sqgrad[j] = g.uniform(0.0, 3.0);
    }
}

// Fills the blocks before a call. Its counts are negative, which no count of steps can be, so a
// block left unwritten is told from one that was written.
const LossBlock kSentinelBlock{kSentinel, kSentinel, -7, -7, -7};

// The two doubles go through same_bits and not ==, which would take 0.0 and -0.0 for equal and a
// NaN for different from itself.
bool same_block(const LossBlock& a, const LossBlock& b) {
    return zendrel_test::same_bits(a.loss, b.loss) && zendrel_test::same_bits(a.weight, b.weight) &&
           a.steps == b.steps && a.saturated == b.saturated && a.nan == b.nan;
}

std::string show(const LossBlock& b) {
    return "{loss " + zendrel_test::show(b.loss) + ", weight " + zendrel_test::show(b.weight) +
           ", steps " + std::to_string(b.steps) + ", saturated " + std::to_string(b.saturated) +
           ", nan " + std::to_string(b.nan) + "}";
}

// How train() is called on a problem.
struct Call {
    Layout layout = Layout::dense;
    bool intercept = false;
    // Borrowed, and null for a call without weights. The vector must outlive the call of
    // run_train, which hands a copy of it to train().
    const std::vector<double>* weight = nullptr;
    int64_t epochs_per_block = 0;  // 0: no blocks
    zendrel::Poll poll{};
};

// What train() returned is in outcome; what it left in the caller's buffers is in out and blocks.
struct Trained {
    zendrel::Outcome outcome;
    Outcome out;  // w, z, sqgrad and the per-step losses
    std::vector<LossBlock> blocks;
};

// Trains on the matrix of `data` the model of `model` (whose w, z and sqgrad
// have data.nfeat + intercept entries). Inputs are exact-size copies and the
// outputs sit in guard bands, as in the runners of the entry points.
Trained run_train(const Problem& data, const Problem& model, const Call& c) {
    // train() sees these copies, so the originals in data stay as the standard to compare with
    // once it returns.
    const std::vector<double> X = data.X, xval = data.xval, y = data.y;
    const std::vector<int> colptr = data.colptr, rowidx = data.rowidx;
    // Converted only when asked for: the problems drawn for the compressed-column layout may hold
    // rows that csc_to_csr cannot index.
    const Csr csr = c.layout == Layout::csr ? csc_to_csr(data) : Csr{};
    // Sized and filled from the model and not from the data, since with an intercept the model has
    // one entry more than the matrix has columns.
    zendrel_test::Outputs out(model);
    zendrel::Examples ex;
    ex.X.layout = c.layout;
    ex.X.nobs = data.nobs;
    // The matrix's own columns only. The intercept is announced by its flag below and is not
    // counted here.
    ex.X.ncol = data.nfeat;
    switch (c.layout) {
        case Layout::dense: ex.X.x = X.data(); break;
        case Layout::csc:
            ex.X.x = xval.data();
            ex.X.ptr = colptr.data();
            ex.X.idx = rowidx.data();
            break;
        case Layout::csr:
            ex.X.x = csr.x.data();
            ex.X.ptr = csr.ptr.data();
            ex.X.idx = csr.idx.data();
            break;
        case Layout::encoded:  // tested in test_encoded.cpp
            break;
    }
    ex.intercept = c.intercept;
    ex.y = y.data();
    const std::vector<double> weight = c.weight ? *c.weight : std::vector<double>();
    // Null and a vector of ones are different calls; WeightsOfOneGiveTheBitsOfNoWeights compares
    // the two.
    ex.weight = c.weight ? weight.data() : nullptr;
    Trained t;
    zendrel::LossRecord record;
    // Without save_loss the record keeps its default for steps, so train() is not handed the loss
    // buffer.
    if (model.save_loss != 0) record.steps = out.loss.data();
    const int64_t nblocks =
        c.epochs_per_block > 0 ? zendrel::block_count(model.epochs, c.epochs_per_block) : 0;
    // One block more than needed at each end, all set to the sentinel. train() is given the
    // address of the second, so a write one block before or after its range changes the first or
    // the last. Without blocks only these two remain.
    std::vector<LossBlock> blocks(static_cast<size_t>(nblocks) + 2, kSentinelBlock);
    if (c.epochs_per_block > 0) {
        record.blocks = blocks.data() + 1;
        record.epochs_per_block = c.epochs_per_block;
    }
    t.outcome = zendrel::train(ex, {out.w.data(), out.z.data(), out.sqgrad.data()},
                               {model.alpha, model.beta, model.lambda1, model.lambda2},
                               model.epochs, record, c.poll);
    std::string fault;
    // Must be looked at before the two outer blocks are dropped below, since the returned vector
    // no longer holds them.
    if (!same_block(blocks.front(), kSentinelBlock) || !same_block(blocks.back(), kSentinelBlock))
        fault += "wrote outside the blocks\n";
    if (!zendrel_test::same_raw(X, data.X) || !zendrel_test::same_raw(xval, data.xval) ||
        !zendrel_test::same_raw(y, data.y) || (c.weight && !zendrel_test::same_raw(weight, *c.weight)))
        fault += "changed an input\n";
    // finish() gets the faults found here, so that they arrive in out.fault, where SameOutcome
    // looks first.
    t.out = out.finish(fault);
    t.blocks.assign(blocks.begin() + 1, blocks.end() - 1);
    return t;
}

// For calls in which the matrix and the model come from the same problem, that is, those without
// an intercept.
Trained run_train(const Problem& p, const Call& c) { return run_train(p, p, c); }

// The weighted literal reference on p, the probabilities of every step in
// prob when it is not null.
Outcome run_weighted_reference(const Problem& p, bool sparse, const std::vector<double>& weight,
                               std::vector<double>* prob = nullptr) {
    // The reference reads copies too, so that p is still intact when it is compared or described
    // afterwards.
    const std::vector<double> X = p.X, xval = p.xval, y = p.y, wt = weight;
    zendrel_test::Scalars s(p);
    zendrel_test::Outputs out(p);
    // NaN compares unequal to every label, so a step for which no probability was written cannot
    // be counted as saturated by recompute_blocks.
    if (prob) prob->assign(zendrel_test::loss_length(p), kNaN);
    double* pr = prob ? prob->data() : nullptr;
    if (sparse)
        zendrel_ref::ref_splognet_qorvax_weighted(
            xval.data(), p.colptr.data(), p.rowidx.data(), out.w.data(), y.data(), wt.data(),
            &s.nobs, &s.nfeat, out.z.data(), out.sqgrad.data(), out.loss.data(), &s.epochs,
            &s.alpha, &s.beta, &s.lambda1, &s.lambda2, &s.save_loss, pr);
    else
        zendrel_ref::ref_lognet_qorvax_weighted(X.data(), out.w.data(), y.data(), wt.data(),
                                                &s.nobs, &s.nfeat, out.z.data(), out.sqgrad.data(),
                                                out.loss.data(), &s.epochs, &s.alpha, &s.beta,
                                                &s.lambda1, &s.lambda2, &s.save_loss, pr);
    return out.finish("");
}

// Row weights drawn from a list of awkward ones: 0 of both signs, tiny,
// subnormal, large, and plain.
std::vector<double> random_weights(Rng& g, int nobs) {
    const double options[] = {1.0, 0.0, -0.0, 0.5, 2.0, 3.75, 1e-300, 5e-324, 1e-8, 1e8, 1e300};
    // A negative count is taken as zero; cast to size_t as it stands, it would ask for an enormous
    // vector.
    std::vector<double> w(static_cast<size_t>(nobs > 0 ? nobs : 0));
    // Plain ones are mixed in beyond their place in the list, so that rows of extreme weight sit
    // among ordinary ones.
    for (double& v : w) v = g.chance(0.3) ? 1.0 : g.pick(options);
    return w;
}

// The runners turn these counts into vector sizes and loop bounds, so none may be negative. Zero
// is allowed, and tests that divide by nobs leave out that case themselves.
bool usable(const Problem& p) { return p.nobs >= 0 && p.nfeat >= 0 && p.epochs >= 0; }

// The kinds of random problem the tables below draw.
enum class Draw { dense, sparse, sparse_valid };

Problem draw(Rng& g, Draw d, const zendrel_test::Shape* shape = nullptr) {
    // Draws again until a problem fits, with new roughness each time. Refused draws use up random
    // numbers as well, so case i of a table can be reached again only by running from the seed
    // through the cases before it.
    for (;;) {
        zendrel_test::Roughness rough = zendrel_test::random_roughness(g);
        if (d == Draw::sparse_valid) rough.bad_rows = false;
        rough.negative_count = false;
        const zendrel_test::Shape s = shape ? *shape : zendrel_test::random_shape(g, rough);
        Problem p = d == Draw::dense ? zendrel_test::random_dense_problem(g, rough, s)
                                     : zendrel_test::random_sparse_problem(g, rough, s);
        // Row order is checked only for problems that will be given by rows. Draw::sparse lets
        // rows through in whatever order they were drawn.
        if (usable(p) && (d != Draw::sparse_valid || valid_order(p))) return p;
    }
}

// One line of a table of random problems. Each has its own seed, so adding or reordering lines
// leaves the problems of the others as they were.
struct LayoutCase {
    const char* name;
    uint64_t seed;
    int cases;
    Draw draw;
    Layout layout;
    bool shaped;  // drawn in `shape` rather than at random
    zendrel_test::Shape shape;
};

// What the .C entry point gives for the same matrix: lognet_qorvax for a
// dense layout, splognet_qorvax (on the compressed columns) otherwise.
Outcome entry_point(const Problem& p, Layout layout) {
    // The row layout is judged by the entry point for compressed columns, so it must give the same
    // bits as that layout does.
    return layout == Layout::dense ? zendrel_test::run_dense(lognet_qorvax, p)
                                   : zendrel_test::run_sparse(splognet_qorvax, p);
}

TEST(Engine, EachLayoutGivesTheEntryPointsBits) {
    const LayoutCase cases[] = {
        {"dense", 0xe9a0001, 1500, Draw::dense, Layout::dense, false, {}},
        {"csc", 0xe9a0002, 1500, Draw::sparse, Layout::csc, false, {}},
        {"csr", 0xe9a0003, 1500, Draw::sparse_valid, Layout::csr, false, {}},
        // Four row blocks of 819 rows, three passes.
        {"dense, several row blocks and passes", 0xe9a0004, 3, Draw::dense, Layout::dense, true,
         {3000, 40, 3}},
        // Few values per feature: the caller's arrays in place.
        {"csr, a few rows of many features", 0xe9a0005, 20, Draw::sparse_valid, Layout::csr, true,
         {2, 3000, 1}},
        // Many values per feature: interleaved records.
        {"csr, many rows of few features", 0xe9a0006, 20, Draw::sparse_valid, Layout::csr, true,
         {400, 12, 3}},
    };
    for (const LayoutCase& c : cases) {
        SCOPED_TRACE(c.name);
        Rng g(c.seed);
        int reported = 0;
        for (int i = 0; i < c.cases && reported < kMaxReported; ++i) {
            // A null shape makes draw() choose one at random, so the empty shape of an unshaped
            // line is never used.
            const Problem p = draw(g, c.draw, c.shaped ? &c.shape : nullptr);
            Call call;
            call.layout = c.layout;
            const ::testing::AssertionResult same =
                SameOutcome(run_train(p, call).out, entry_point(p, c.layout));
            if (!same) {
                ++reported;
                // ADD_FAILURE records the mismatch and goes on, so one run can show several
                // failing cases of a layout and still try the other layouts.
                ADD_FAILURE() << "case " << i << ": " << same.message() << "\n"
                              << zendrel_test::describe(p);
            }
        }
    }
}

// One problem is trained twice by train() itself, once from its dense matrix and once from the
// columns dense_to_csc makes of it. No entry point takes part, so this ties the two layouts to
// each other directly.
TEST(Engine, DenseWithoutZerosTrainsAsCsc) {
    Rng g(0xe9a0010);
    int reported = 0;
    for (int i = 0; i < 500 && reported < kMaxReported; ++i) {
        const Problem dense = draw(g, Draw::dense);
        const Problem csc = zendrel_test::dense_to_csc(dense);
        Call as_dense, as_csc;
        as_csc.layout = Layout::csc;
        const ::testing::AssertionResult same =
            SameOutcome(run_train(csc, as_csc).out, run_train(dense, as_dense).out);
        if (!same) {
            ++reported;
            ADD_FAILURE() << "case " << i << ": " << same.message() << "\n"
                          << zendrel_test::describe(dense);
        }
    }
}

// The data go to train() without the extra column and with the flag set, while the entry point
// trains on the matrix that really has it. Both start from the same model, whose entry 0 belongs
// to the intercept.
TEST(Engine, InterceptIsAColumnOfOnesInFront) {
    const LayoutCase cases[] = {
        {"dense", 0xe9a0021, 500, Draw::dense, Layout::dense, false, {}},
        {"csc", 0xe9a0022, 500, Draw::sparse, Layout::csc, false, {}},
        {"csr", 0xe9a0023, 500, Draw::sparse_valid, Layout::csr, false, {}},
        {"dense, several row blocks and passes", 0xe9a0024, 2, Draw::dense, Layout::dense, true,
         {3000, 40, 2}},
        {"csc, many rows", 0xe9a0025, 2, Draw::sparse, Layout::csc, true, {70000, 4, 1}},
        {"csr, a few rows of many features", 0xe9a0026, 10, Draw::sparse_valid, Layout::csr, true,
         {2, 3000, 1}},
    };
    for (const LayoutCase& c : cases) {
        SCOPED_TRACE(c.name);
        Rng g(c.seed);
        int reported = 0;
        for (int i = 0; i < c.cases && reported < kMaxReported; ++i) {
            const Problem p = draw(g, c.draw, c.shaped ? &c.shape : nullptr);
            Problem ones = with_ones_column(p);
            // Otherwise the model stays that of p with zeros in front, so both an intercept that
            // starts at zero and one with a history are tried.
            if (g.chance(0.7)) random_model(g, ones, ones.nfeat);
            Call call;
            call.layout = c.layout;
            call.intercept = true;
            // The matrix comes from p and the model from ones, which has the one entry more that
            // the intercept needs.
            const ::testing::AssertionResult same =
                SameOutcome(run_train(p, ones, call).out, entry_point(ones, c.layout));
            if (!same) {
                ++reported;
                ADD_FAILURE() << "case " << i << ": " << same.message() << "\n"
                              << zendrel_test::describe(ones);
            }
        }
    }
}

struct WeightCase {
    const char* name;
    uint64_t seed;
    Draw draw;
    Layout layout;
};

// Shared by three tests. The one on rows of weight zero uses only the names and layouts, since its
// problem is written out by hand.
const WeightCase kWeightCases[] = {
    {"dense", 0xe9a0031, Draw::dense, Layout::dense},
    {"csc", 0xe9a0032, Draw::sparse, Layout::csc},
    {"csr", 0xe9a0033, Draw::sparse_valid, Layout::csr},
};

TEST(Engine, WeightsOfOneGiveTheBitsOfNoWeights) {
    for (const WeightCase& c : kWeightCases) {
        SCOPED_TRACE(c.name);
        Rng g(c.seed);
        int reported = 0;
        for (int i = 0; i < 500 && reported < kMaxReported; ++i) {
            const Problem p = draw(g, c.draw);
            const std::vector<double> ones(static_cast<size_t>(p.nobs), 1.0);
            Call plain, weighted;
            // The two calls must differ in nothing but the weight pointer, or a mismatch would not
            // point to the weights.
            plain.layout = weighted.layout = c.layout;
            weighted.weight = &ones;
            const ::testing::AssertionResult same =
                SameOutcome(run_train(p, weighted).out, run_train(p, plain).out);
            if (!same) {
                ++reported;
                ADD_FAILURE() << "case " << i << ": " << same.message() << "\n"
                              << zendrel_test::describe(p);
            }
        }
    }
}

TEST(Engine, RandomWeightsMatchTheWeightedReference) {
    for (const WeightCase& c : kWeightCases) {
        SCOPED_TRACE(c.name);
        // The shift gives this test problems other than those of the test above, which uses the
        // same table: the dense case starts from 0xe9a0131 and not 0xe9a0031.
        Rng g(c.seed + 0x100);
        int reported = 0;
        for (int i = 0; i < 1500 && reported < kMaxReported; ++i) {
            const Problem p = draw(g, c.draw);
            // Drawn from the same generator right after the problem; changing the order would
            // change all cases that follow.
            const std::vector<double> weight = random_weights(g, p.nobs);
            Call call;
            call.layout = c.layout;
            call.weight = &weight;
            const ::testing::AssertionResult same =
                SameOutcome(run_train(p, call).out,
                            run_weighted_reference(p, c.layout != Layout::dense, weight));
            if (!same) {
                ++reported;
                ADD_FAILURE() << "case " << i << ": " << same.message() << "\n"
                              << zendrel_test::describe(p);
            }
        }
    }
}

TEST(Engine, RowOfWeightZeroOnlyRefreshesItsWeights) {
    // Feature 0 is active with z = 3, sqgrad = 4: its lazy weight is -0.25
    // (denominator (1 + 2) / 0.5 + 2 = 8, numerator 3 - 1). Feature 1 is
    // active with z = -0 and sqgrad = -0; feature 2 is inactive.
    Problem p;
    p.nobs = 1;
    p.nfeat = 3;
    p.X = {2.0, 1.0, 0.0};
    // The third column is empty, which matches the 0.0 in the dense row, so feature 2 is inactive
    // in all three layouts.
    p.colptr = {0, 1, 2, 2};
    p.rowidx = {0, 0};
    p.xval = {2.0, 1.0};
    p.y = {1.0};
    // None of these is the value z and sqgrad imply. The nines must be replaced when the row is
    // visited, and the 7 must survive because its feature is inactive.
    p.w = {9.0, 9.0, 7.0};
    // Adding +0 to -0 gives +0, so an update that merely added a zero gradient would still show in
    // the sign of z or sqgrad for feature 1.
    p.z = {3.0, -0.0, 5.0};
    p.sqgrad = {4.0, -0.0, 6.0};
    p.alpha = 0.5;
    p.beta = 1.0;
    p.lambda1 = 1.0;
    p.lambda2 = 2.0;
    // Feature 1 gets 0.0 because its z, of size 0, does not exceed lambda1 = 1.
    const std::vector<double> want_w = {-0.25, 0.0, 7.0};
    // Both zeros are tried because they compare equal but differ in their bits.
    for (const double zero : {0.0, -0.0}) {
        const std::vector<double> weight = {zero};
        for (const WeightCase& c : kWeightCases) {
            SCOPED_TRACE(std::string(c.name) + (std::signbit(zero) ? ", weight -0" : ", weight +0"));
            Call call;
            call.layout = c.layout;
            call.weight = &weight;
            const Trained t = run_train(p, call);
            EXPECT_EQ(t.out.fault, "");
            EXPECT_TRUE(SameBits(t.out.w, want_w));
            EXPECT_TRUE(SameBits(t.out.z, p.z));
            EXPECT_TRUE(SameBits(t.out.sqgrad, p.sqgrad));
            EXPECT_TRUE(SameOutcome(t.out, run_weighted_reference(p, c.layout != Layout::dense, weight)));
        }
    }
}

// The blocks that LossBlock describes, recomputed step by step from the
// reference's probabilities and losses.
std::vector<LossBlock> recompute_blocks(const Problem& p, const std::vector<double>& prob,
                                        const std::vector<double>& loss,
                                        const std::vector<double>* weight, int64_t per_block) {
    std::vector<LossBlock> blocks(static_cast<size_t>(zendrel::block_count(p.epochs, per_block)));
    for (size_t i = 0; i < loss.size(); ++i) {
        // Steps run through all rows, pass after pass. With 3 rows, 2 passes a block and 5 passes,
        // step 13 is row 13 % 3 = 1 and falls in block 13 / 6 = 2, the last one, which covers a
        // single pass. nobs must not be 0 when there are steps.
        const size_t r = i % static_cast<size_t>(p.nobs);
        LossBlock& b = blocks[i / static_cast<size_t>(p.nobs * per_block)];
        // Counted before anything is left out, so rows of weight zero are included in steps.
        ++b.steps;
        const double wt = weight ? (*weight)[r] : 1.0;
        // Such a step adds to nothing but steps, even if its loss is NaN. The comparison holds for
        // -0.0 as well.
        if (weight && wt == 0.0) continue;
        // Tested before NaN, so a step whose probability equals its label counts as saturated
        // whatever its loss entry holds. It adds its weight but no loss.
        if (prob[i] == p.y[r]) {
            ++b.saturated;
            b.weight += wt;
        } else if (std::isnan(loss[i])) {
            // Neither loss nor weight grows here, so one NaN does not spoil the sum of the whole
            // block.
            ++b.nan;
        } else {
            // The recorded losses are without weights, so the weight is applied here. The sum must
            // be taken in step order, because another order could round differently and the blocks
            // are compared by bits.
            b.loss += weight ? wt * loss[i] : loss[i];
            b.weight += wt;
        }
    }
    return blocks;
}

TEST(Engine, LossBlocksSumTheStepsLosses) {
    struct BlockCase {
        const char* name;
        uint64_t seed;
        Draw draw;
        Layout layout;
        bool weighted;
        int64_t per_block;
    };
    const BlockCase cases[] = {
        {"dense, one pass a block", 0xe9a0041, Draw::dense, Layout::dense, false, 1},
        {"dense, weighted, two passes a block", 0xe9a0042, Draw::dense, Layout::dense, true, 2},
        {"csc, three passes a block", 0xe9a0043, Draw::sparse, Layout::csc, false, 3},
        {"csc, weighted, two passes a block", 0xe9a0044, Draw::sparse, Layout::csc, true, 2},
        {"csr, weighted, one pass a block", 0xe9a0045, Draw::sparse_valid, Layout::csr, true, 1},
    };
    // Totals over all the cases, checked at the end so that the test cannot pass without having
    // met these steps.
    int64_t saturated = 0, nan = 0;
    for (const BlockCase& c : cases) {
        SCOPED_TRACE(c.name);
        Rng g(c.seed);
        int reported = 0;
        for (int i = 0; i < 300 && reported < kMaxReported; ++i) {
            Problem p = draw(g, c.draw);
            // recompute_blocks divides by nobs.
            if (p.nobs == 0) continue;
            p.epochs = 1 + g.below(6);
            // The blocks wanted are rebuilt from the loss of every step, so the reference has to
            // record them.
            p.save_loss = 1;
            // Large starting weights: many probabilities of exactly 0 or 1.
            if (g.chance(0.5)) {
                // For z = 1000, sqgrad = 0 and no penalties the weight has size 1000 / (0.001 / 1)
                // = 1e6, enough to push the probability to the end of its range.
                p.alpha = 1.0;
                p.beta = 1e-3;
                for (double& z : p.z) z = g.chance(0.5) ? 1e3 : -1e3;
            }
            // The reference takes weights in any case, so an unweighted case gives it ones while
            // train() gets a null pointer.
            const std::vector<double> weight =
                c.weighted ? random_weights(g, p.nobs) : std::vector<double>(p.nobs, 1.0);
            std::vector<double> prob;
            const Outcome ref = run_weighted_reference(p, c.layout != Layout::dense, weight, &prob);
            Call call;
            call.layout = c.layout;
            call.weight = c.weighted ? &weight : nullptr;
            call.epochs_per_block = c.per_block;
            const Trained t = run_train(p, call);
            const std::vector<LossBlock> want =
                recompute_blocks(p, prob, ref.loss, c.weighted ? &weight : nullptr, c.per_block);
            ::testing::AssertionResult same = SameOutcome(t.out, ref);
            // Stops at the first block that differs, since same then turns false; the two totals
            // count only the blocks reached.
            for (size_t b = 0; same && b < want.size(); ++b) {
                saturated += want[b].saturated;
                nan += want[b].nan;
                if (!same_block(t.blocks[b], want[b]))
                    same = ::testing::AssertionFailure()
                           << "block " << b << ": got " << show(t.blocks[b]) << ", want " << show(want[b]);
            }
            if (!same) {
                ++reported;
                ADD_FAILURE() << "case " << i << ": " << same.message() << "\n"
                              << zendrel_test::describe(p);
            }
        }
    }
    // The tables above must reach both kinds of step that add no loss.
    EXPECT_GT(saturated, 0);
    EXPECT_GT(nan, 0);
}

// What ask() keeps between its calls. It is handed over as the poll's context, so it must live
// until train() returns.
struct Asked {
    int asks = 0;
    // Stays -1 when the poll is never asked.
    int64_t first_steps_done = -1;
    int stop_at;  // the ask that answers false (1 is the first), or 0 for none
};

bool ask(void* context, int64_t steps_done) {
    Asked& a = *static_cast<Asked*>(context);
    // Counts before comparing, so the first ask is number 1 and a stop_at of 0 matches none.
    if (++a.asks == 1) a.first_steps_done = steps_done;
    return a.asks != a.stop_at;
}

TEST(Engine, PollStopsTrainingWhenItSaysSo) {
    struct PollCase {
        const char* name;
        double interval;
        int stop_at;
        Status status;
        int64_t steps;  // -1: all of them
    };
    const PollCase polls[] = {
        {"stop at the first ask, after the first step", 0.0, 1, Status::stopped, 1},
        {"asked throughout, never stops", 0.0, 0, Status::ok, -1},
        {"an interval never reached: never asked", 1e9, 1, Status::ok, -1},
    };
    const WeightCase layouts[] = {
        {"dense", 0xe9a0051, Draw::dense, Layout::dense},
        {"csc", 0xe9a0052, Draw::sparse, Layout::csc},
        {"csr", 0xe9a0053, Draw::sparse_valid, Layout::csr},
    };
    // A dense run passes over 3000 * 30 * 2 = 180000 feature-values, enough for the poll to be
    // asked more than once.
    const zendrel_test::Shape shape{3000, 30, 2};
    for (const WeightCase& l : layouts) {
        Rng g(l.seed);
        // Drawn once for each layout, so the three polls are tried on the same problem.
        Problem p = draw(g, l.draw, &shape);
        p.save_loss = 1;
        for (const PollCase& c : polls) {
            SCOPED_TRACE(std::string(l.name) + ", " + c.name);
            // A fresh count for each poll; a count carried over would never match stop_at = 1.
            Asked asked{0, -1, c.stop_at};
            Call call;
            call.layout = l.layout;
            call.poll = {ask, &asked, c.interval};
            const Trained t = run_train(p, call);
            // Widened before multiplying, so the product is formed in 64 bits. Here it is 3000 * 2
            // = 6000 steps.
            const int64_t all = int64_t{p.nobs} * p.epochs;
            const int64_t steps = c.steps < 0 ? all : c.steps;
            EXPECT_TRUE(t.outcome.status == c.status);
            EXPECT_EQ(t.outcome.steps, steps);
            if (c.interval == 0.0) {
                // Asked at the first chance, then about once every few tens
                // of thousands of feature-values: more than once here.
                EXPECT_EQ(asked.first_steps_done, 1);
                if (c.stop_at == 0) {
                    EXPECT_GT(asked.asks, 1);
                }
            } else {
                EXPECT_EQ(asked.asks, 0);
            }
            // The losses of the steps run are there, and no others.
            const Outcome whole = entry_point(p, l.layout);
            // Past the last step run the buffer must still hold the sentinel it was filled with.
            // ASSERT ends the test at the first wrong step, where EXPECT could report thousands.
            for (int64_t i = 0; i < all; ++i)
                ASSERT_TRUE(SameBits(t.out.loss[i], i < steps ? whole.loss[i] : kSentinel)) << "step " << i;
            // The model is compared only after a full run, since the entry point gives no state
            // for a run that stopped early.
            if (steps == all) {
                EXPECT_TRUE(SameOutcome(t.out, whole));
            }
        }
    }
}

// Fails one allocation after another until a call gets through. Each call that fails must leave
// the model, losses and blocks as they were, and the one that gets through must give the ordinary
// result.
TEST(Engine, WithoutMemoryNothingIsWritten) {
    struct MemoryCase {
        const char* name;
        Draw draw;
        Layout layout;
        bool intercept;
        zendrel_test::Shape shape;
        bool constant;  // every stored value 1.0
    };
    const MemoryCase cases[] = {
        {"dense", Draw::dense, Layout::dense, false, {300, 50, 2}, false},
        {"dense with intercept", Draw::dense, Layout::dense, true, {300, 50, 2}, false},
        {"csc", Draw::sparse, Layout::csc, false, {3000, 40, 2}, false},
        {"csc, indicator data", Draw::sparse, Layout::csc, false, {3000, 40, 2}, true},
        {"csc with intercept", Draw::sparse, Layout::csc, true, {3000, 40, 2}, false},
        {"csr on the caller's arrays", Draw::sparse_valid, Layout::csr, false, {2, 3000, 1}, false},
        {"csr on records", Draw::sparse_valid, Layout::csr, false, {300, 20, 2}, false},
        {"csr with intercept", Draw::sparse_valid, Layout::csr, true, {300, 20, 2}, false},
    };
    Rng g(0xe9a0061);
    for (const MemoryCase& c : cases) {
        SCOPED_TRACE(c.name);
        Problem p = draw(g, c.draw, &c.shape);
        // Changes only the compressed values, so it has an effect just for the sparse layouts.
        if (c.constant)
            for (double& v : p.xval) v = 1.0;
        p.save_loss = 1;
        Problem model = p;
        // One entry more than the matrix has columns, for the intercept.
        if (c.intercept) random_model(g, model, p.nfeat + 1);
        Call call;
        call.layout = c.layout;
        call.intercept = c.intercept;
        call.epochs_per_block = 1;
        // The result with memory available, against which the call that finally succeeds is
        // compared.
        const Trained plain = run_train(p, model, call);
        ASSERT_TRUE(plain.outcome.status == Status::ok);
        long n = 0;
        for (; n < 40; ++n) {
            Trained t;
            {
                // The inner braces end the life of fail before the checks below, which build
                // strings and vectors of their own.
                zendrel_test::FailAllocation fail(n);
                t = run_train(p, model, call);
            }
            // The first call that does not run out of memory ends the search: n has passed the
            // last allocation the call depends on.
            if (t.outcome.status != Status::no_memory) {
                EXPECT_TRUE(SameOutcome(t.out, plain.out)) << "allocation " << n << " on";
                break;
            }
            SCOPED_TRACE("allocation " + std::to_string(n) + " fails");
            EXPECT_GT(t.outcome.scratch_bytes, 0u);
            EXPECT_EQ(t.outcome.steps, 0);
            EXPECT_EQ(t.out.fault, "");
            // Compared with the model and not with p, whose vectors are one entry shorter when
            // there is an intercept.
            EXPECT_TRUE(SameBits(t.out.w, model.w));
            EXPECT_TRUE(SameBits(t.out.z, model.z));
            EXPECT_TRUE(SameBits(t.out.sqgrad, model.sqgrad));
            EXPECT_TRUE(SameBits(t.out.loss, std::vector<double>(t.out.loss.size(), kSentinel)));
            for (const LossBlock& b : t.blocks) EXPECT_TRUE(same_block(b, kSentinelBlock));
        }
        // If n were still 0 here, the first call would have succeeded and no failure would have
        // been tried at all.
        EXPECT_GT(n, 0) << "the call took no memory";
        // The loop ran to its limit without a success, so the comparison with plain was never
        // made.
        EXPECT_LT(n, 40) << "the call never succeeded";
    }
}

// Scores through predict_sparse of p's compressed columns, or of the same
// matrix given by rows.
std::vector<double> sparse_scores(const Problem& p, Layout layout, bool intercept,
                                  const std::vector<double>& w, bool probability) {
    // Built for both layouts, so p must be in valid order even when only its columns are used.
    const Csr csr = csc_to_csr(p);
    zendrel::Design d;
    d.layout = layout;
    d.nobs = p.nobs;
    d.ncol = p.nfeat;
    d.x = layout == Layout::csr ? csr.x.data() : p.xval.data();
    d.ptr = layout == Layout::csr ? csr.ptr.data() : p.colptr.data();
    d.idx = layout == Layout::csr ? csr.idx.data() : p.rowidx.data();
    // Filled with the sentinel so that a row left without a score shows up in the comparison. w
    // needs p.nfeat entries, and one more in front with an intercept.
    std::vector<double> out(static_cast<size_t>(p.nobs), kSentinel);
    // A refusal is recorded as a failure of the calling test, but the scores are still returned.
    EXPECT_TRUE(zendrel::predict_sparse(d, intercept, w.data(), probability, out.data()));
    return out;
}

// Weights with, now and then, an infinite or NaN one.
std::vector<double> random_predict_weights(Rng& g, int n) {
    std::vector<double> w(static_cast<size_t>(n));
    const double odd[] = {kInf, -kInf, kNaN};
    // Decided once for the whole vector, so about seven in ten stay finite. Without this, a vector
    // of 30 weights would hold an odd one in about 79 of 100 draws (1 - 0.95^30), and finite
    // scores would seldom be compared.
    const bool any_odd = g.chance(0.3);
    for (double& v : w) v = any_odd && g.chance(0.05) ? g.pick(odd) : g.uniform(-2.0, 2.0);
    return w;
}

TEST(PredictSparse, CscAndCsrAgreeAndFollowTheDenseProduct) {
    Rng g(0xe9a0071);
    zendrel_test::Roughness tame;
    int reported = 0;
    for (int i = 0; i < 1000 && reported < kMaxReported; ++i) {
        // At least one row, while the number of features may be 0, when each score is an empty
        // sum.
        const zendrel_test::Shape shape{1 + g.below(40), g.below(30), 1};
        const Problem dense = zendrel_test::random_dense_problem(g, tame, shape);
        const Problem p = zendrel_test::dense_to_csc(dense);
        const std::vector<double> w = random_predict_weights(g, p.nfeat);
        std::vector<double> want(static_cast<size_t>(p.nobs), kSentinel);
        zendrel::dense_scores(dense.X.data(), w.data(), want.data(), p.nobs, p.nfeat);
        for (const bool probability : {false, true}) {
            SCOPED_TRACE(probability ? "probabilities" : "scores");
            const std::vector<double> csc = sparse_scores(p, Layout::csc, false, w, probability);
            const std::vector<double> csr = sparse_scores(p, Layout::csr, false, w, probability);
            ::testing::AssertionResult same = SameBits(csr, csc);
            for (int r = 0; same && r < p.nobs; ++r) {
                // Within 1e-12 of the products' scale: any order of the sum
                // is that close.
                double scale = 0.0;
                // The sum of the sizes of the products and not the size of their sum: when large
                // terms cancel, the rounding error follows the terms. With products 1e6 and -1e6
                // the score is 0, but the tolerance is 2e-6.
                for (int j = 0; j < p.nfeat; ++j) scale += std::fabs(dense.X[r + j * p.nobs] * w[j]);
                const double d = probability ? sigmoid(want[r]) : want[r];
                const double s = csc[r];
                // Equality is tested on its own because the difference of two equal infinities is
                // NaN, which no tolerance accepts. Probabilities lie between 0 and 1, so their
                // scale is 1.
                const bool ok = (std::isnan(s) && std::isnan(d)) || s == d ||
                                std::fabs(s - d) <= 1e-12 * (probability ? 1.0 : scale);
                if (!ok)
                    same = ::testing::AssertionFailure() << "row " << r << ": sparse "
                                                         << zendrel_test::show(s) << ", dense "
                                                         << zendrel_test::show(d);
            }
            if (!same) {
                ++reported;
                ADD_FAILURE() << "case " << i << ": " << same.message() << "\n"
                              << zendrel_test::describe(dense);
            }
        }
    }
}

// A value that is not stored is a zero, and zero times an infinite or NaN weight is NaN. So such a
// weight also decides the score of rows that do not store its feature.
TEST(PredictSparse, NonFiniteWeightOfAFeatureNotStoredMakesNaN) {
    // Rows: 0 stores features 0 and 1, 1 stores feature 0, 2 stores feature
    // 1 with -1, 3 stores nothing.
    Problem p;
    p.nobs = 4;
    p.nfeat = 3;
    p.colptr = {0, 2, 4, 4};
    p.rowidx = {0, 1, 0, 2};
    p.xval = {2.0, 3.0, 1.0, -1.0};
    struct NonFinite {
        const char* name;
        std::vector<double> w;
        std::vector<double> want;
    };
    // With finite weights row 0 gives 2 * 0.5 + 1 * 0.25 = 1.25, and row 3 gives 0. With +inf on
    // feature 1, row 2 gives -1 * inf = -inf, while rows 1 and 3 do not store the feature and give
    // NaN.
    const NonFinite cases[] = {
        {"all finite", {0.5, 0.25, 4.0}, {1.25, 1.5, -0.25, 0.0}},
        {"+inf on feature 1", {0.5, kInf, 4.0}, {kInf, kNaN, -kInf, kNaN}},
        {"NaN on feature 2, stored by no row", {0.5, 0.25, kNaN}, {kNaN, kNaN, kNaN, kNaN}},
        {"-inf on feature 0", {-kInf, 0.25, 4.0}, {-kInf, -kInf, kNaN, kNaN}},
    };
    for (const NonFinite& c : cases) {
        for (const Layout layout : {Layout::csc, Layout::csr}) {
            SCOPED_TRACE(std::string(c.name) + (layout == Layout::csc ? ", csc" : ", csr"));
            EXPECT_TRUE(SameBits(sparse_scores(p, layout, false, c.w, false), c.want));
        }
    }
}

TEST(PredictSparse, InterceptIsAColumnOfOnesInFront) {
    Rng g(0xe9a0081);
    for (int i = 0; i < 300; ++i) {
        const Problem p = draw(g, Draw::sparse_valid);
        // Leaves out problems without rows, which have no scores to compare.
        if (p.nobs == 0) continue;
        const Problem ones = with_ones_column(p);
        // One vector serves both calls: its entry 0 is the intercept in the first and the weight
        // of the column of ones in the second. It may be infinite or NaN.
        const std::vector<double> w = random_predict_weights(g, ones.nfeat);
        for (const Layout layout : {Layout::csc, Layout::csr}) {
            SCOPED_TRACE("case " + std::to_string(i) + (layout == Layout::csc ? ", csc" : ", csr"));
            ASSERT_TRUE(SameBits(sparse_scores(p, layout, true, w, true),
                                 sparse_scores(ones, layout, false, w, true)));
        }
    }
}

}  // namespace
