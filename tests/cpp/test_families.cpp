// zendrel::train_family() against the literal reference of each family, bit
// for bit, through every layout (dense, CSC, CSR, encoded), with and
// without an intercept, row weights and offsets; binomial on the families'
// path against today's entry point; the two-class softmax against the
// binary model; the Poisson cap on exp().
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "bits.h"
#include "families.h"
#include "random_inputs.h"
#include "reference_families.h"
#include "train.h"
#include "zendrel.h"

using zendrel::Family;
using zendrel::Layout;
using zendrel_ref::Fam;
using zendrel_test::Rng;
using zendrel_test::SameBits;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();
const int kMaxReported = 5;

struct Problem {
    Fam fam = Fam::binomial;
    int K = 1;
    int nobs = 0, nfeat = 0, epochs = 1;
    bool intercept = false;
    std::vector<double> X, y, weight, offset;  // weight, offset: empty for none
    std::vector<double> w, z, sqgrad;          // (nfeat + intercept) * K
    double alpha = 0.1, beta = 1.0, lambda1 = 0.0, lambda2 = 0.0;
};

struct Result {
    std::vector<double> w, z, sqgrad, loss;
};

double family_value(Rng& g, double awkward) {
    if (g.chance(awkward)) {
        const double options[] = {kNaN, kInf, -kInf, 1e300, -1e200, 710.0, -745.0, 40.0, 5e-324};
        return g.pick(options);
    }
    if (g.chance(0.3)) return static_cast<double>(g.below(7) - 3);
    return g.uniform(-2.0, 2.0);
}

Problem draw(Rng& g, Fam fam) {
    Problem p;
    p.fam = fam;
    p.K = fam == Fam::multinomial ? 2 + g.below(4) : 1;
    p.nobs = g.below(25);
    p.nfeat = g.below(10);
    p.epochs = 1 + g.below(3);
    p.intercept = g.chance(0.4);
    const double awkward = g.chance(0.7) ? 0.0 : g.uniform(0.0, 0.15);
    const double zeros = g.uniform(0.0, 0.8);
    p.X.resize(static_cast<size_t>(p.nobs) * p.nfeat);
    for (double& v : p.X) v = g.chance(zeros) ? (g.chance(0.5) ? 0.0 : -0.0) : family_value(g, awkward);
    p.y.resize(static_cast<size_t>(p.nobs));
    for (double& v : p.y) {
        switch (fam) {
            case Fam::binomial: v = g.chance(0.1) ? 0.5 : g.below(2); break;
            case Fam::gaussian: v = g.uniform(-5.0, 5.0); break;
            case Fam::poisson: v = g.chance(0.2) ? g.uniform(0.0, 3.0) : g.below(6); break;
            case Fam::multinomial: v = g.below(p.K); break;
        }
    }
    if (g.chance(0.3)) {
        const double options[] = {1.0, 0.0, -0.0, 0.5, 2.0, 1e-8, 3.75};
        p.weight.resize(static_cast<size_t>(p.nobs));
        for (double& v : p.weight) v = g.pick(options);
    }
    if (g.chance(0.4)) {
        p.offset.resize(static_cast<size_t>(p.nobs) * p.K);
        for (double& v : p.offset) v = g.chance(0.1) ? family_value(g, awkward) : g.uniform(-2.0, 2.0);
    }
    const size_t coords = static_cast<size_t>(p.nfeat + (p.intercept ? 1 : 0)) * p.K;
    p.w.assign(coords, 0.0);
    p.z.assign(coords, 0.0);
    p.sqgrad.assign(coords, 0.0);
    if (g.chance(0.5))
        for (size_t u = 0; u < coords; ++u) {
            p.w[u] = g.chance(0.05) ? family_value(g, 0.5) : g.uniform(-1.0, 1.0);
            p.z[u] = g.uniform(-3.0, 3.0);
            p.sqgrad[u] = g.uniform(0.0, 3.0);
        }
    p.alpha = g.uniform(0.02, 1.0);
    p.beta = g.chance(0.5) ? 1.0 : g.uniform(0.0, 2.0);
    const double lambdas[] = {0.0, 0.0, 0.1, 0.5, 1.0};
    p.lambda1 = g.chance(0.3) ? g.uniform(0.0, 1.0) : g.pick(lambdas);
    p.lambda2 = g.chance(0.3) ? g.uniform(0.0, 2.0) : g.pick(lambdas);
    return p;
}

Result reference(const Problem& p) {
    Result r{p.w, p.z, p.sqgrad,
             std::vector<double>(static_cast<size_t>(p.nobs) * p.epochs, zendrel_test::kSentinel)};
    // An intercept is a column of ones in front of the matrix.
    std::vector<double> X = p.X;
    if (p.intercept) X.insert(X.begin(), static_cast<size_t>(p.nobs), 1.0);
    zendrel_ref::ref_family_train(p.fam, p.K, X.data(), p.y.data(),
                                  p.weight.empty() ? nullptr : p.weight.data(),
                                  p.offset.empty() ? nullptr : p.offset.data(), p.nobs,
                                  p.nfeat + (p.intercept ? 1 : 0), p.epochs, r.w.data(),
                                  r.z.data(), r.sqgrad.data(), p.alpha, p.beta, p.lambda1,
                                  p.lambda2, r.loss.data());
    return r;
}

Family family_of(Fam f) {
    switch (f) {
        case Fam::binomial: return Family::binomial;
        case Fam::gaussian: return Family::gaussian;
        case Fam::poisson: return Family::poisson;
        case Fam::multinomial: return Family::multinomial;
    }
    return Family::binomial;
}

// The matrix of p in each layout: +0 and -0 left out of the compressed
// forms and the encoded terms, as the dense layout leaves them inactive.
struct Layouts {
    std::vector<int> colptr{0}, rowidx, rowptr{0}, colidx;
    std::vector<double> cval, rval;
    std::vector<zendrel::Term> terms;
};

Layouts layouts(const Problem& p) {
    Layouts l;
    auto active = [](double v) { return v != 0.0 || std::isnan(v); };
    for (int j = 0; j < p.nfeat; ++j) {
        for (int r = 0; r < p.nobs; ++r) {
            const double v = p.X[r + static_cast<size_t>(j) * p.nobs];
            if (!active(v)) continue;
            l.rowidx.push_back(r);
            l.cval.push_back(v);
        }
        l.colptr.push_back(static_cast<int>(l.cval.size()));
        zendrel::Term t;
        t.kind = zendrel::TermKind::numeric;
        t.feature = j;
        t.values = p.X.data() + static_cast<size_t>(j) * p.nobs;
        l.terms.push_back(t);
    }
    for (int r = 0; r < p.nobs; ++r) {
        for (int j = 0; j < p.nfeat; ++j) {
            const double v = p.X[r + static_cast<size_t>(j) * p.nobs];
            if (!active(v)) continue;
            l.colidx.push_back(j);
            l.rval.push_back(v);
        }
        l.rowptr.push_back(static_cast<int>(l.rval.size()));
    }
    return l;
}

// train_family() on p in `layout`, as `family` with `classes` (by default
// p's own); with no_offset the problem's offsets are left out.
Result run(const Problem& p, Layout layout, Family family, int classes, bool no_offset = false) {
    const Layouts l = layouts(p);
    zendrel::Examples ex;
    ex.X.layout = layout;
    ex.X.nobs = p.nobs;
    ex.X.ncol = p.nfeat;
    switch (layout) {
        case Layout::dense: ex.X.x = p.X.data(); break;
        case Layout::csc:
            ex.X.x = l.cval.data();
            ex.X.ptr = l.colptr.data();
            ex.X.idx = l.rowidx.data();
            break;
        case Layout::csr:
            ex.X.x = l.rval.data();
            ex.X.ptr = l.rowptr.data();
            ex.X.idx = l.colidx.data();
            break;
        case Layout::encoded:
            ex.X.terms = l.terms.data();
            ex.X.nterms = static_cast<int64_t>(l.terms.size());
            break;
    }
    ex.intercept = p.intercept;
    ex.y = p.y.data();
    ex.weight = p.weight.empty() ? nullptr : p.weight.data();
    zendrel::FamilyModel fm;
    fm.family = family;
    fm.classes = classes;
    fm.offset = p.offset.empty() || no_offset ? nullptr : p.offset.data();
    Result r{p.w, p.z, p.sqgrad,
             std::vector<double>(static_cast<size_t>(p.nobs) * p.epochs, zendrel_test::kSentinel)};
    zendrel::LossRecord record;
    record.steps = r.loss.data();
    const zendrel::Outcome out =
        zendrel::train_family(ex, fm, {r.w.data(), r.z.data(), r.sqgrad.data()},
                              {p.alpha, p.beta, p.lambda1, p.lambda2}, p.epochs, record, {});
    EXPECT_EQ(out.status, zendrel::Status::ok);
    return r;
}

Result run(const Problem& p, Layout layout) { return run(p, layout, family_of(p.fam), p.K); }

::testing::AssertionResult SameResult(const Result& got, const Result& want) {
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

std::string describe(const Problem& p) {
    return "K " + std::to_string(p.K) + ", nobs " + std::to_string(p.nobs) + ", nfeat " +
           std::to_string(p.nfeat) + ", epochs " + std::to_string(p.epochs) +
           (p.intercept ? ", intercept" : "") + (p.weight.empty() ? "" : ", weights") +
           (p.offset.empty() ? "" : ", offsets");
}

TEST(Families, EveryFamilyAndLayoutMatchesTheLiteralReference) {
    const struct {
        const char* name;
        Fam fam;
        uint64_t seed;
    } families[] = {{"binomial", Fam::binomial, 0xfa0001},
                    {"gaussian", Fam::gaussian, 0xfa0002},
                    {"poisson", Fam::poisson, 0xfa0003},
                    {"multinomial", Fam::multinomial, 0xfa0004}};
    const struct {
        const char* name;
        Layout layout;
    } kinds[] = {{"dense", Layout::dense},
                 {"csc", Layout::csc},
                 {"csr", Layout::csr},
                 {"encoded", Layout::encoded}};
    for (const auto& f : families) {
        Rng g(f.seed);
        int reported = 0;
        for (int i = 0; i < 400 && reported < kMaxReported; ++i) {
            const Problem p = draw(g, f.fam);
            const Result want = reference(p);
            for (const auto& k : kinds) {
                const ::testing::AssertionResult same = SameResult(run(p, k.layout), want);
                if (!same) {
                    ++reported;
                    ADD_FAILURE() << f.name << ", " << k.name << ", case " << i << " ("
                                  << describe(p) << "): " << same.message();
                }
            }
        }
    }
}

// Binomial without an offset is today's training call; with offsets of 0
// it takes the families' path and still gives the .C entry point's bits
// (sigmoid(s + 0) is sigmoid(s): only a -0 score changes, to +0, and both
// give 0.5).
TEST(Families, BinomialWithZeroOffsetsGivesTheEntryPointsBits) {
    Rng g(0xfa0010);
    int reported = 0;
    for (int i = 0; i < 400 && reported < kMaxReported; ++i) {
        Problem p = draw(g, Fam::binomial);
        p.intercept = false;
        p.weight.clear();
        p.offset.assign(static_cast<size_t>(p.nobs), 0.0);
        if (p.nobs == 0) continue;
        zendrel_test::Problem q;
        q.nobs = p.nobs;
        q.nfeat = p.nfeat;
        q.epochs = p.epochs;
        q.X = p.X;
        q.y = p.y;
        q.w = p.w;
        q.z = p.z;
        q.sqgrad = p.sqgrad;
        q.alpha = p.alpha;
        q.beta = p.beta;
        q.lambda1 = p.lambda1;
        q.lambda2 = p.lambda2;
        const zendrel_test::Outcome entry = zendrel_test::run_dense(lognet_qorvax, q);
        const Result want{entry.w, entry.z, entry.sqgrad, entry.loss};
        for (Layout layout : {Layout::dense, Layout::csr}) {
            for (bool no_offset : {false, true}) {
                const ::testing::AssertionResult same =
                    SameResult(run(p, layout, Family::binomial, 1, no_offset), want);
                if (!same) {
                    ++reported;
                    ADD_FAILURE() << "case " << i << (no_offset ? ", no offset" : ", offsets 0")
                                  << ": " << same.message();
                }
            }
        }
    }
}

// The two-class softmax is the binary model in another form. Started from
// zero, class 1's gradient is the negative of class 0's, so z_0 = -z_1,
// sqgrad_0 = sqgrad_1 and w_0 = -w_1 (the lazy weight is odd in z), and
// the softmax of scores (-s, s) is sigmoid(2 s). Doubling the weights
// doubles the binary score: binomial with alpha' = 2 alpha, lambda2' =
// lambda2 / 2 (its denominator halved, beta and lambda1 as they are) has
// w' = 2 w_1 and sigma' = sigma / 2, so sigma' w' = sigma w and its z and
// sqgrad are class 1's. In exact arithmetic; in doubles the two-class
// probabilities do not add up to 1 exactly, so after the first steps the
// last bits part ways. The first two steps agree in bits; afterwards the
// states agree to a relative 1e-9.
TEST(Families, TwoClassSoftmaxIsTheBinaryModel) {
    Rng g(0xfa0020);
    for (int i = 0; i < 200; ++i) {
        Problem m = draw(g, Fam::multinomial);
        m.K = 2;
        m.weight.clear();
        m.offset.clear();
        m.w.assign(m.w.size() / m.K * 2, 0.0);
        m.z.assign(m.w.size(), 0.0);
        m.sqgrad.assign(m.w.size(), 0.0);
        for (double& v : m.X)
            if (!std::isfinite(v) || std::fabs(v) > 4.0) v = 1.0;
        for (double& v : m.y) v = g.below(2);
        Problem b = m;
        b.fam = Fam::binomial;
        b.K = 1;
        b.w.assign(m.w.size() / 2, 0.0);
        b.z = b.w;
        b.sqgrad = b.w;
        b.alpha = 2.0 * m.alpha;
        b.lambda2 = m.lambda2 / 2.0;
        const int64_t steps = static_cast<int64_t>(m.nobs) * m.epochs;
        const bool exact = steps <= 2;
        const Result rm = run(m, Layout::dense);
        const Result rb = run(b, Layout::dense);
        for (size_t j = 0; j < rb.z.size(); ++j) {
            SCOPED_TRACE("case " + std::to_string(i) + ", feature " + std::to_string(j));
            const double w1 = 2.0 * rm.w[2 * j + 1], z1 = rm.z[2 * j + 1], n1 = rm.sqgrad[2 * j + 1];
            if (exact) {
                EXPECT_TRUE(SameBits(rb.w[j], w1));
                EXPECT_TRUE(SameBits(rb.z[j], z1));
                EXPECT_TRUE(SameBits(rb.sqgrad[j], n1));
                if (steps <= 1) EXPECT_EQ(rm.z[2 * j], -z1);  // as numbers: 0 and -0 alike
            } else {
                EXPECT_NEAR(rb.w[j], w1, 1e-9 * (1.0 + std::fabs(w1)));
                EXPECT_NEAR(rb.z[j], z1, 1e-9 * (1.0 + std::fabs(z1)));
                EXPECT_NEAR(rb.sqgrad[j], n1, 1e-9 * (1.0 + std::fabs(n1)));
            }
        }
        for (size_t s = 0; s < rb.loss.size(); ++s)
            EXPECT_NEAR(rb.loss[s], rm.loss[s], 1e-9 * (1.0 + std::fabs(rb.loss[s])));
    }
}

// A score far above 709.78 would overflow exp() and leave z and sqgrad NaN
// for good; the log link takes the mean at e^40 instead, so the step's
// gradient, the state and the deviance stay finite, and a later ordinary
// row still trains.
TEST(Families, PoissonMeanIsCappedBeforeExpOverflows) {
    Problem p;
    p.fam = Fam::poisson;
    p.nobs = 2;
    p.nfeat = 1;
    p.X = {1.0, 1.0};
    p.y = {3.0, 0.0};
    p.offset = {1000.0, 0.0};
    p.w = {0.0};
    p.z = {0.0};
    p.sqgrad = {0.0};
    const Result r = run(p, Layout::dense);
    EXPECT_TRUE(SameResult(r, reference(p)));
    const double mu = std::exp(40.0);
    EXPECT_TRUE(SameBits(r.loss[0], 2.0 * (3.0 * std::log(3.0 / mu) - (3.0 - mu))));
    EXPECT_TRUE(std::isfinite(r.z[0]));
    EXPECT_TRUE(std::isfinite(r.sqgrad[0]));
    EXPECT_TRUE(std::isfinite(r.loss[1]));
    // The cap is the mean's alone: a NaN score stays NaN.
    p.offset = {kNaN, 0.0};
    const Result n = run(p, Layout::dense);
    EXPECT_TRUE(std::isnan(n.loss[0]));
    EXPECT_TRUE(SameResult(n, reference(p)));
}

// The softmax of scores far apart: an overflowing exp() gives the limit,
// probabilities 1 and 0, never NaN.
TEST(Families, SoftmaxOfDistantScoresIsItsLimit) {
    const double eta[] = {800.0, -800.0, 0.0};
    EXPECT_TRUE(SameBits(zendrel::softmax_at(eta, 3, 0), 1.0));
    EXPECT_TRUE(SameBits(zendrel::softmax_at(eta, 3, 1), 0.0));
    EXPECT_TRUE(SameBits(zendrel::softmax_at(eta, 3, 2), 0.0));
    const double two[] = {-0.75, 0.75};
    EXPECT_TRUE(SameBits(zendrel::softmax_at(two, 2, 1), sigmoid(1.5)));
}

}  // namespace
