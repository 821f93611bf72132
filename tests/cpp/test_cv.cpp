// train_settings(): every setting of a fold trained in one call, on any
// number of threads, gives the held-out scores, loss summary and count of
// non-finite weights of its own train() call with a held-out set, bit for
// bit; a setting continued from the model an earlier call left gives the
// bits of one call from the zero model; a poll that says stop stops every
// thread.
#include <cmath>
#include <cstring>
#include <vector>

#include "bits.h"
#include "cv.h"
#include "kernels.h"
#include "random_inputs.h"
#include "train.h"

using zendrel::Layout;
using zendrel_test::Rng;
using zendrel_test::SameBits;

namespace {

// Rows in compressed columns (training) or rows (held out), from a dense draw.
struct Rows {
    int64_t nobs = 0, ncol = 0;
    std::vector<double> x, y;
    std::vector<int> ptr, idx;
    Layout layout = Layout::csc;

    zendrel::Design design() const {
        zendrel::Design d;
        d.layout = layout;
        d.nobs = nobs;
        d.ncol = ncol;
        d.x = x.data();
        d.ptr = ptr.data();
        d.idx = idx.data();
        return d;
    }
};

Rows random_rows(Rng& g, int64_t nobs, int64_t ncol, Layout layout, double scale) {
    std::vector<double> dense(static_cast<size_t>(nobs * ncol));
    for (double& v : dense) v = g.chance(0.4) ? 0.0 : scale * g.uniform(-2, 2);
    Rows r;
    r.nobs = nobs;
    r.ncol = ncol;
    r.layout = layout;
    for (int64_t i = 0; i < nobs; ++i) r.y.push_back(g.chance(0.5) ? 1.0 : 0.0);
    const bool by_col = layout == Layout::csc;
    const int64_t major = by_col ? ncol : nobs, minor = by_col ? nobs : ncol;
    r.ptr.push_back(0);
    for (int64_t m = 0; m < major; ++m) {
        for (int64_t n = 0; n < minor; ++n) {
            const double v = by_col ? dense[n + m * nobs] : dense[m + n * nobs];
            if (v != 0.0) {
                r.x.push_back(v);
                r.idx.push_back(static_cast<int>(n));
            }
        }
        r.ptr.push_back(static_cast<int>(r.x.size()));
    }
    return r;
}

struct Scores {
    std::vector<double> logloss, auc;
    zendrel::LossBlock loss;
    int64_t nonfinite = 0;
    zendrel::Status status = zendrel::Status::stopped;
};

// One setting by train() itself.
Scores one_by_one(const zendrel::Examples& ex, const Rows& held, const zendrel::Rates& r,
                  int64_t epochs) {
    const int64_t nfeat = zendrel::feature_count(ex);
    std::vector<double> w(nfeat, 0.0), z(nfeat, 0.0), sq(nfeat, 0.0), at(epochs);
    Scores s;
    s.logloss.assign(epochs, 0.0);
    s.auc.assign(epochs, 0.0);
    zendrel::Holdout h;
    h.X = held.design();
    h.y = held.y.data();
    h.capacity = epochs;
    h.at_step = at.data();
    h.logloss = s.logloss.data();
    h.auc = s.auc.data();
    zendrel::LossRecord record;
    record.blocks = &s.loss;
    record.epochs_per_block = epochs;
    s.status = zendrel::train(ex, {w.data(), z.data(), sq.data()}, r, epochs, record,
                              zendrel::Poll{}, &h).status;
    s.nonfinite = zendrel::count_nonfinite(w.data(), nfeat);
    return s;
}

bool never(void*, int64_t) { return false; }

TEST(TrainSettings, EachSettingAsItsOwnTrainingCallOnAnyThreads) {
    Rng g(20261226);
    const zendrel::Rates rates[] = {{0.1, 1, 0, 0},   {0.5, 1, 0.3, 0}, {0.05, 0.5, 0, 1},
                                    {1e6, 1, 0, 0},   {0.2, 1, 2, 0.5}, {0.3, 2, 0.1, 0}};
    const int64_t nsettings = 6, epochs = 3;
    struct Case {
        const char* name;
        Layout train, held;
        double scale;
        bool weights;
    };
    const Case cases[] = {{"csc, csr held out", Layout::csc, Layout::csr, 1, false},
                          {"csr, weights", Layout::csr, Layout::csr, 1, true},
                          {"csr, diverging", Layout::csr, Layout::csc, 1e300, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Rows train = random_rows(g, 40, 5, c.train, c.scale);
        const Rows held = random_rows(g, 17, 5, c.held, c.scale);
        std::vector<double> weight;
        for (int64_t i = 0; i < train.nobs; ++i) weight.push_back(g.uniform(0, 2));
        zendrel::SettingRun run;
        run.ex.X = train.design();
        run.ex.intercept = true;
        run.ex.y = train.y.data();
        run.ex.weight = c.weights ? weight.data() : nullptr;
        run.held = held.design();
        run.held_y = held.y.data();
        run.epochs = epochs;
        run.nfeat = zendrel::feature_count(run.ex);
        std::vector<Scores> want;
        for (int64_t k = 0; k < nsettings; ++k)
            want.push_back(one_by_one(run.ex, held, rates[k], epochs));
        for (int threads : {1, 2, 7}) {
            SCOPED_TRACE(threads);
            std::vector<double> models(3 * run.nfeat * threads, -1.0);
            run.models = models.data();
            std::vector<double> logloss(nsettings * epochs), auc(nsettings * epochs),
                at(nsettings * epochs);
            std::vector<zendrel::SettingOutcome> out(nsettings);
            zendrel::train_settings(run, rates, nsettings, threads, logloss.data(), auc.data(),
                                    at.data(), out.data(), zendrel::Poll{});
            for (int64_t k = 0; k < nsettings; ++k) {
                SCOPED_TRACE(k);
                ASSERT_EQ(out[k].status, zendrel::Status::ok);
                EXPECT_EQ(out[k].evaluations, epochs);
                EXPECT_TRUE(SameBits(std::vector<double>(logloss.begin() + k * epochs,
                                                         logloss.begin() + (k + 1) * epochs),
                                     want[k].logloss));
                EXPECT_TRUE(SameBits(std::vector<double>(auc.begin() + k * epochs,
                                                         auc.begin() + (k + 1) * epochs),
                                     want[k].auc));
                EXPECT_TRUE(SameBits(out[k].loss.loss, want[k].loss.loss));
                EXPECT_TRUE(SameBits(out[k].loss.weight, want[k].loss.weight));
                EXPECT_EQ(out[k].loss.steps, want[k].loss.steps);
                EXPECT_EQ(out[k].loss.saturated, want[k].loss.saturated);
                EXPECT_EQ(out[k].nonfinite, want[k].nonfinite);
            }
        }
        if (c.scale > 1) EXPECT_GT(want[0].nonfinite + want[3].nonfinite, 0);
    }
}

// What train_settings() gave, each setting's final model kept.
struct Kept {
    std::vector<double> logloss, auc, models;
    std::vector<zendrel::SettingOutcome> out;
};

Kept kept_run(zendrel::SettingRun run, const zendrel::Rates* rates, int64_t nsettings,
             int threads, const zendrel::SettingStart* starts) {
    Kept r;
    const size_t cells = static_cast<size_t>(nsettings * run.epochs);
    r.logloss.assign(cells, -1.0);
    r.auc.assign(cells, -1.0);
    r.models.assign(static_cast<size_t>(3 * run.nfeat * nsettings), -1.0);
    r.out.resize(static_cast<size_t>(nsettings));
    std::vector<double> at(cells);
    run.models = r.models.data();
    run.keep_models = true;
    run.starts = starts;
    zendrel::train_settings(run, rates, nsettings, threads, r.logloss.data(), r.auc.data(),
                            at.data(), r.out.data(), zendrel::Poll{});
    return r;
}

TEST(TrainSettings, ContinuedFromAnEarlierCallAsOneCallFromZeros) {
    Rng g(20261229);
    const zendrel::Rates rates[] = {{0.1, 1, 0, 0}, {0.5, 1, 0.3, 0}, {1e6, 1, 0, 0},
                                    {0.2, 1, 2, 0.5}};
    const int64_t nsettings = 4, epochs = 5;
    struct Case {
        const char* name;
        Layout train, held;
        double scale;
        bool weights;
    };
    const Case cases[] = {{"csc, csr held out", Layout::csc, Layout::csr, 1, false},
                          {"csr, weights", Layout::csr, Layout::csr, 1, true},
                          {"csr, diverging", Layout::csr, Layout::csc, 1e300, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Rows train = random_rows(g, 40, 5, c.train, c.scale);
        const Rows held = random_rows(g, 17, 5, c.held, c.scale);
        std::vector<double> weight;
        for (int64_t i = 0; i < train.nobs; ++i) weight.push_back(g.uniform(0, 2));
        zendrel::SettingRun run;
        run.ex.X = train.design();
        run.ex.intercept = true;
        run.ex.y = train.y.data();
        run.ex.weight = c.weights ? weight.data() : nullptr;
        run.held = held.design();
        run.held_y = held.y.data();
        run.nfeat = zendrel::feature_count(run.ex);
        run.epochs = epochs;
        const Kept whole = kept_run(run, rates, nsettings, 1, nullptr);
        for (int threads : {1, 2, 7}) {
            SCOPED_TRACE(threads);
            // Settings 0, 1 and 3 trained for 1, 2 and 4 epochs first; 2 starts afresh.
            const int64_t done[] = {1, 2, 0, 4};
            std::vector<Kept> first;
            std::vector<zendrel::SettingStart> starts(nsettings);
            for (int64_t k = 0; k < nsettings; ++k) {
                zendrel::SettingRun part = run;
                part.epochs = done[k] > 0 ? done[k] : 1;
                first.push_back(kept_run(part, rates + k, 1, threads, nullptr));
                if (done[k] == 0) continue;
                starts[k].model = first[k].models.data();
                starts[k].loss = first[k].out[0].loss;
                starts[k].done = done[k];
                // The earlier call's scores are the whole run's first ones.
                EXPECT_TRUE(SameBits(first[k].logloss,
                                     std::vector<double>(whole.logloss.begin() + k * epochs,
                                                         whole.logloss.begin() + k * epochs + done[k])));
            }
            const Kept went_on = kept_run(run, rates, nsettings, threads, starts.data());
            for (int64_t k = 0; k < nsettings; ++k) {
                SCOPED_TRACE(k);
                const zendrel::SettingOutcome &o = went_on.out[k], &w = whole.out[k];
                ASSERT_EQ(o.status, zendrel::Status::ok);
                EXPECT_EQ(o.evaluations, epochs);
                const auto from = k * epochs + done[k], to = (k + 1) * epochs;
                EXPECT_TRUE(SameBits(std::vector<double>(went_on.logloss.begin() + from,
                                                         went_on.logloss.begin() + to),
                                     std::vector<double>(whole.logloss.begin() + from,
                                                         whole.logloss.begin() + to)));
                EXPECT_TRUE(SameBits(std::vector<double>(went_on.auc.begin() + from,
                                                         went_on.auc.begin() + to),
                                     std::vector<double>(whole.auc.begin() + from,
                                                         whole.auc.begin() + to)));
                // The slots of the earlier epochs are not written.
                for (auto e = k * epochs; e < from; ++e) EXPECT_EQ(went_on.logloss[e], -1.0);
                EXPECT_TRUE(SameBits(o.loss.loss, w.loss.loss));
                EXPECT_TRUE(SameBits(o.loss.weight, w.loss.weight));
                EXPECT_EQ(o.loss.steps, w.loss.steps);
                EXPECT_EQ(o.loss.saturated, w.loss.saturated);
                EXPECT_EQ(o.loss.nan, w.loss.nan);
                EXPECT_EQ(o.nonfinite, w.nonfinite);
                const auto m = 3 * run.nfeat;
                EXPECT_TRUE(SameBits(std::vector<double>(went_on.models.begin() + k * m,
                                                         went_on.models.begin() + (k + 1) * m),
                                     std::vector<double>(whole.models.begin() + k * m,
                                                         whole.models.begin() + (k + 1) * m)));
            }
        }
        if (c.scale > 1) {
            EXPECT_GT(whole.out[2].nonfinite, 0);
        }
    }
}

TEST(TrainSettings, WithoutTheAucOrLossesLeavesThemAlone) {
    Rng g(20261227);
    const Rows train = random_rows(g, 30, 4, Layout::csr, 1);
    const Rows held = random_rows(g, 11, 4, Layout::csr, 1);
    zendrel::SettingRun run;
    run.ex.X = train.design();
    run.ex.intercept = true;
    run.ex.y = train.y.data();
    run.held = held.design();
    run.held_y = held.y.data();
    run.epochs = 2;
    run.nfeat = 5;
    run.auc = false;
    run.losses = false;
    const zendrel::Rates rates[] = {{0.1, 1, 0, 0}, {0.4, 1, 0, 0}};
    std::vector<double> models(3 * 5 * 2), logloss(4), auc(4, 7.0), at(4);
    std::vector<zendrel::SettingOutcome> out(2);
    run.models = models.data();
    zendrel::train_settings(run, rates, 2, 2, logloss.data(), auc.data(), at.data(), out.data(),
                            zendrel::Poll{});
    const Scores want = one_by_one(run.ex, held, rates[1], 2);
    EXPECT_TRUE(SameBits(std::vector<double>(logloss.begin() + 2, logloss.end()), want.logloss));
    EXPECT_TRUE(SameBits(auc, std::vector<double>(4, 7.0)));
    EXPECT_EQ(out[1].loss.steps, 0);
}

TEST(TrainSettings, StopsEveryThreadWhenThePollSaysSo) {
    Rng g(20261228);
    // Enough work per setting that the poll is asked before the settings end.
    const Rows train = random_rows(g, 4000, 20, Layout::csr, 1);
    const Rows held = random_rows(g, 50, 20, Layout::csr, 1);
    zendrel::SettingRun run;
    run.ex.X = train.design();
    run.ex.intercept = true;
    run.ex.y = train.y.data();
    run.held = held.design();
    run.held_y = held.y.data();
    run.epochs = 200;
    run.nfeat = 21;
    std::vector<zendrel::Rates> rates(8, zendrel::Rates{0.1, 1, 0, 0});
    for (int threads : {1, 3}) {
        SCOPED_TRACE(threads);
        std::vector<double> models(3 * 21 * threads), logloss(8 * 200), auc(8 * 200), at(8 * 200);
        std::vector<zendrel::SettingOutcome> out(8);
        run.models = models.data();
        zendrel::Poll poll;
        poll.ask = never;
        poll.interval = 0.0;
        zendrel::train_settings(run, rates.data(), 8, threads, logloss.data(), auc.data(),
                                at.data(), out.data(), poll);
        for (const auto& o : out) EXPECT_NE(o.status, zendrel::Status::ok);
    }
}

}  // namespace
