// The held-out set inside zendrel::train(): the log loss and AUC against
// literal definitions, evaluations at the right steps with the scores of
// the model at that step, and early stopping returning the state of the
// best evaluation, bit for bit, in the dense and the compressed-column
// layouts (the caller's arrays and the interleaved records).
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "bits.h"
#include "final.h"
#include "random_inputs.h"
#include "train.h"
#include "validate.h"

using zendrel::Layout;
using zendrel_test::Rng;
using zendrel_test::SameBits;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// The AUC by its definition: over every pair of an event and a non-event,
// 1 when the event scores higher, 1/2 for a tie; NaN ranks above every
// number, and among NaNs the later row ranks higher, as R's rank() has it.
double auc_by_pairs(const std::vector<double>& p, const std::vector<double>& y) {
    double wins = 0, pairs = 0;
    for (size_t a = 0; a < p.size(); ++a) {
        if (y[a] < 0.5) continue;
        for (size_t b = 0; b < p.size(); ++b) {
            if (y[b] >= 0.5) continue;
            pairs += 1;
            const bool na = std::isnan(p[a]), nb = std::isnan(p[b]);
            if (na || nb)
                wins += na && (!nb || a > b);
            else
                wins += p[a] > p[b] ? 1.0 : p[a] == p[b] ? 0.5 : 0.0;
        }
    }
    return pairs > 0 ? wins / pairs : kNaN;
}

double log_loss_by_terms(const std::vector<double>& p, const std::vector<double>& y) {
    double s = 0;
    for (size_t i = 0; i < p.size(); ++i) {
        const double q = std::isnan(p[i]) ? p[i] : std::min(std::max(p[i], 1e-15), 1 - 1e-15);
        s += y[i] * std::log(q) + (1 - y[i]) * std::log(1 - q);
    }
    return -s / static_cast<double>(p.size());
}

TEST(HoldoutMetrics, AgreeWithTheirDefinitions) {
    struct Case {
        const char* name;
        std::vector<double> p, y;
    };
    const std::vector<Case> cases = {
        {"plain", {0.1, 0.8, 0.4, 0.6, 0.3}, {0, 1, 0, 1, 1}},
        {"ties across classes", {0.5, 0.5, 0.5, 0.2, 0.9, 0.2}, {1, 0, 1, 0, 1, 1}},
        {"NaN probabilities rank last", {0.3, kNaN, 0.7, kNaN, 0.1}, {1, 0, 0, 1, 0}},
        {"certain and wrong", {0.0, 1.0, 1.0}, {1, 0, 1}},
        {"soft labels", {0.2, 0.7, 0.6}, {0.25, 0.5, 0.75}},
        {"one class", {0.2, 0.7}, {1, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int64_t n = static_cast<int64_t>(c.p.size());
        std::vector<int64_t> order(c.p.size());
        const double auc = zendrel::holdout_auc(c.p.data(), c.y.data(), n, order.data());
        const double want = auc_by_pairs(c.p, c.y);
        if (std::isnan(want))
            EXPECT_TRUE(std::isnan(auc));
        else
            EXPECT_NEAR(auc, want, 1e-12);
        const double loss = zendrel::holdout_log_loss(c.p.data(), c.y.data(), n);
        const double by_terms = log_loss_by_terms(c.p, c.y);
        if (std::isnan(by_terms))
            EXPECT_TRUE(std::isnan(loss));
        else
            EXPECT_NEAR(loss, by_terms, 1e-12 * std::fabs(by_terms));
    }
}

// A small design, held by value, in the dense or the compressed-column layout.
struct Data {
    int64_t nobs = 0, ncol = 0;
    std::vector<double> X;  // dense, column-major
    std::vector<double> y;
    std::vector<double> xval;
    std::vector<int> colptr, rowidx;

    zendrel::Design design(Layout layout) const {
        zendrel::Design d;
        d.layout = layout;
        d.nobs = nobs;
        d.ncol = ncol;
        if (layout == Layout::dense) {
            d.x = X.data();
        } else {
            d.x = xval.data();
            d.ptr = colptr.data();
            d.idx = rowidx.data();
        }
        return d;
    }
    // Its first m rows.
    Data head(int64_t m) const {
        Data h;
        h.nobs = m;
        h.ncol = ncol;
        for (int64_t j = 0; j < ncol; ++j)
            for (int64_t r = 0; r < m; ++r) h.X.push_back(X[r + j * nobs]);
        h.y.assign(y.begin(), y.begin() + m);
        h.compress();
        return h;
    }
    void compress() {
        colptr.assign(1, 0);
        xval.clear();
        rowidx.clear();
        for (int64_t j = 0; j < ncol; ++j) {
            for (int64_t r = 0; r < nobs; ++r) {
                const double v = X[r + j * nobs];
                if (v != 0.0) {
                    xval.push_back(v);
                    rowidx.push_back(static_cast<int>(r));
                }
            }
            colptr.push_back(static_cast<int>(xval.size()));
        }
    }
};

Data random_data(Rng& g, int64_t nobs, int64_t ncol) {
    Data d;
    d.nobs = nobs;
    d.ncol = ncol;
    for (int64_t k = 0; k < nobs * ncol; ++k) d.X.push_back(g.chance(0.3) ? 0.0 : g.uniform(-2, 2));
    for (int64_t r = 0; r < nobs; ++r) d.y.push_back(g.chance(0.5) ? 1.0 : 0.0);
    d.compress();
    return d;
}

struct Model {
    std::vector<double> w, z, sqgrad;
    explicit Model(int64_t nfeat) : w(nfeat, 0.0), z(nfeat, 0.0), sqgrad(nfeat, 0.0) {}
    zendrel::State state() { return {w.data(), z.data(), sqgrad.data()}; }
};

zendrel::Rates rates() { return {0.5, 1.0, 0.0, 0.0}; }

// Trains `model` on `data` for `epochs` passes, with a holdout if given.
zendrel::Outcome run(const Data& data, Layout layout, Model& model, int64_t epochs,
                     zendrel::Holdout* held = nullptr) {
    zendrel::Examples ex;
    ex.X = data.design(layout);
    ex.intercept = true;
    ex.y = data.y.data();
    zendrel::LossRecord record;
    return zendrel::train(ex, model.state(), rates(), epochs, record, zendrel::Poll{}, held);
}

// The model after `steps` steps over `data`, trained in pieces without a holdout.
Model trained_to(const Data& data, Layout layout, int64_t steps) {
    Model m(data.ncol + 1);
    if (steps / data.nobs > 0) run(data, layout, m, steps / data.nobs);
    if (steps % data.nobs > 0) run(data.head(steps % data.nobs), layout, m, 1);
    return m;
}

struct Evaluations {
    std::vector<double> step, logloss, auc;
    zendrel::Holdout holdout(const Data& held, int64_t capacity, int64_t every, int64_t patience) {
        step.assign(capacity, kNaN);
        logloss.assign(capacity, kNaN);
        auc.assign(capacity, kNaN);
        zendrel::Holdout h;
        h.X = held.design(Layout::dense);
        h.y = held.y.data();
        h.every = every;
        h.patience = patience;
        h.capacity = capacity;
        h.at_step = step.data();
        h.logloss = logloss.data();
        h.auc = auc.data();
        return h;
    }
};

TEST(Holdout, EvaluatesTheModelOfEachStepAndLeavesTrainingAsItWas) {
    Rng g(20261301);
    const Data data = random_data(g, 30, 3), held = random_data(g, 12, 3);
    for (Layout layout : {Layout::dense, Layout::csc}) {
        SCOPED_TRACE(layout == Layout::dense ? "dense" : "csc");
        Evaluations ev;
        const int64_t capacity = zendrel::evaluation_count(30, 2, 7);
        ASSERT_EQ(capacity, 10);
        zendrel::Holdout h = ev.holdout(held, capacity, 7, 0);
        Model m(4);
        ASSERT_EQ(run(data, layout, m, 2, &h).status, zendrel::Status::ok);
        ASSERT_EQ(h.evaluations, capacity);
        EXPECT_EQ(h.kept_steps, 60);
        EXPECT_EQ(ev.step, (std::vector<double>{7, 14, 21, 28, 30, 37, 44, 51, 58, 60}));
        const Model plain = trained_to(data, layout, 60);
        EXPECT_TRUE(SameBits(m.w, plain.w));
        EXPECT_TRUE(SameBits(m.z, plain.z));
        EXPECT_TRUE(SameBits(m.sqgrad, plain.sqgrad));
        for (int64_t e = 0; e < capacity; ++e) {
            const Model at = trained_to(data, layout, static_cast<int64_t>(ev.step[e]));
            std::vector<double> block(static_cast<size_t>(12 * 4)), p(12);
            zendrel::Holdout scored = h;
            // Scored with the weights the state defines: the lazy weights
            // of the final z and sqgrad, not the last steps' w.
            std::vector<double> final_w(4);
            for (size_t j = 0; j < final_w.size(); ++j)
                final_w[j] = zendrel::final_weight(rates(), at.z[j], at.sqgrad[j]);
            ASSERT_TRUE(zendrel::score_holdout(scored, true, final_w.data(), 0, block.data(), p.data()));
            EXPECT_TRUE(SameBits(ev.logloss[e], zendrel::holdout_log_loss(p.data(), held.y.data(), 12)));
        }
    }
}

TEST(Holdout, EarlyStoppingReturnsTheStateOfTheBestEvaluation) {
    // Labels of noise and a large step: the held-out loss soon worsens.
    Rng g(20261302);
    const Data data = random_data(g, 20, 6), held = random_data(g, 20, 6);
    for (Layout layout : {Layout::dense, Layout::csc}) {
        SCOPED_TRACE(layout == Layout::dense ? "dense" : "csc");
        Evaluations ev;
        const int64_t capacity = zendrel::evaluation_count(20, 40, 3);
        zendrel::Holdout h = ev.holdout(held, capacity, 3, 2);
        Model m(7);
        ASSERT_EQ(run(data, layout, m, 40, &h).status, zendrel::Status::ok);
        ASSERT_TRUE(h.stopped);
        ASSERT_LT(h.evaluations, capacity);
        int64_t best = 0;
        for (int64_t e = 1; e < h.evaluations; ++e)
            if (ev.logloss[e] < ev.logloss[best]) best = e;
        EXPECT_EQ(h.evaluations, best + 3);
        EXPECT_EQ(h.kept_steps, static_cast<int64_t>(ev.step[best]));
        const Model want = trained_to(data, layout, h.kept_steps);
        EXPECT_TRUE(SameBits(m.w, want.w));
        EXPECT_TRUE(SameBits(m.z, want.z));
        EXPECT_TRUE(SameBits(m.sqgrad, want.sqgrad));
    }
}

}  // namespace
