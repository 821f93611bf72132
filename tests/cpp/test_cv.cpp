// train_settings(): every setting of a fold trained in one call, on any
// number of threads, gives the held-out scores, loss summary and count of
// non-finite weights of its own train() call with a held-out set, bit for
// bit; several folds in one call give each fold's bits, and a setting
// continued from the model an earlier call left gives the bits of one call
// from the zero model; a poll that says stop stops every thread.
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
    // In x, idx and ptr, the entries of column m (csc) or row m (csr) run from ptr[m] up to but
    // not including ptr[m + 1], so ptr has one element more than there are columns or rows.
    int64_t nobs = 0, ncol = 0;
    std::vector<double> x, y;
    std::vector<int> ptr, idx;
    Layout layout = Layout::csc;

    // The result points into this object's vectors and owns nothing, so the Rows must outlive it
    // and its vectors must not grow meanwhile.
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

// Draws a dense matrix, then compresses it in the wanted layout. The draws come before the layout
// matters, so the same generator state gives the same matrix and labels in either layout. About 40
// percent of the cells are zero and are not stored.
Rows random_rows(Rng& g, int64_t nobs, int64_t ncol, Layout layout, double scale) {
    std::vector<double> dense(static_cast<size_t>(nobs * ncol));
    for (double& v : dense) v = g.chance(0.4) ? 0.0 : scale * g.uniform(-2, 2);
    Rows r;
    r.nobs = nobs;
    r.ncol = ncol;
    r.layout = layout;
    for (int64_t i = 0; i < nobs; ++i) r.y.push_back(g.chance(0.5) ? 1.0 : 0.0);
    const bool by_col = layout == Layout::csc;
    // The outer loop walks the dimension that is compressed and the inner one the indices stored
    // with each value.
    const int64_t major = by_col ? ncol : nobs, minor = by_col ? nobs : ncol;
    r.ptr.push_back(0);
    for (int64_t m = 0; m < major; ++m) {
        for (int64_t n = 0; n < minor; ++n) {
            // Both branches read cell (row, column) as row + column * nobs. They differ in whether
            // m or n is the row.
            const double v = by_col ? dense[n + m * nobs] : dense[m + n * nobs];
            if (v != 0.0) {
                r.x.push_back(v);
                r.idx.push_back(static_cast<int>(n));
            }
        }
        // Written even when nothing was stored for m. Two equal neighbours in ptr mark an empty
        // column or row.
        r.ptr.push_back(static_cast<int>(r.x.size()));
    }
    return r;
}

// What one train() call with a held-out set gives. It is the reference that a setting of
// train_settings() is compared with.
struct Scores {
    std::vector<double> logloss, auc;
    zendrel::LossBlock loss;
    int64_t nonfinite = 0;
    zendrel::Status status = zendrel::Status::stopped;
};

// One setting by train() itself.
Scores one_by_one(const zendrel::Examples& ex, const Rows& held, const zendrel::Rates& r,
                  int64_t epochs) {
    // The count can exceed the number of columns, since the intercept takes a place too. The three
    // arrays of this length start at zero, which is the model a fresh setting starts from.
    const int64_t nfeat = zendrel::feature_count(ex);
    std::vector<double> w(nfeat, 0.0), z(nfeat, 0.0), sq(nfeat, 0.0), at(epochs);
    Scores s;
    s.logloss.assign(epochs, 0.0);
    s.auc.assign(epochs, 0.0);
    zendrel::Holdout h;
    h.X = held.design();
    h.y = held.y.data();
    // One score per epoch, so the score arrays need room for `epochs` values.
    h.capacity = epochs;
    h.at_step = at.data();
    h.logloss = s.logloss.data();
    h.auc = s.auc.data();
    zendrel::LossRecord record;
    record.blocks = &s.loss;
    // With as many epochs per block as the run has, the losses of the whole run fall into the one
    // block s.loss, which can then be compared with the single loss summary of a setting.
    record.epochs_per_block = epochs;
    s.status = zendrel::train(ex, {w.data(), z.data(), sq.data()}, r, epochs, record,
                              zendrel::Poll{}, &h).status;
    s.nonfinite = zendrel::count_nonfinite(w.data(), nfeat);
    return s;
}

// A poll callback that answers false at once, which tells the training to stop.
bool never(void*, int64_t) { return false; }

// train_settings() on the one fold `run`, its results into the given
// buffers, its models in scratch.
void train_one_fold(zendrel::SettingRun run, const zendrel::Rates* rates, int64_t nsettings,
                    int threads, double* logloss, double* auc, double* at,
                    zendrel::SettingOutcome* out, zendrel::Poll poll) {
    // One model of 3 * nfeat values for each thread, used again for one setting after another: 6
    // features on 7 threads take 126 values. Filling it with -1 means that a setting trained
    // without first clearing its scratch would give wrong scores.
    std::vector<double> scratch(static_cast<size_t>(3 * run.nfeat * threads), -1.0);
    std::vector<int64_t> order(static_cast<size_t>(nsettings));
    // `run` is a copy, so setting its output pointers leaves the caller's run as it was.
    run.logloss = logloss;
    run.auc_out = auc;
    run.at_step = at;
    run.out = out;
    zendrel::train_settings(&run, 1, rates, nsettings, threads, scratch.data(), order.data(), poll);
}

// The layouts of the training rows and the held-out rows, weights, and
// values large enough that the models diverge.
struct LayoutCase {
    const char* name;
    Layout train, held;
    // Multiplies the drawn values. At 1e300 they are still finite, but products of them go past
    // the range of a double.
    double scale;
    bool weights;
};
const LayoutCase kLayoutCases[] = {{"csc, csr held out", Layout::csc, Layout::csr, 1, false},
                                   {"csr, weights", Layout::csr, Layout::csr, 1, true},
                                   {"csr, diverging", Layout::csr, Layout::csc, 1e300, false}};

TEST(TrainSettings, EachSettingAsItsOwnTrainingCallOnAnyThreads) {
    Rng g(20261226);
    // The fourth setting has a first value of 1e6, far above the others, so that its weights grow
    // large.
    const zendrel::Rates rates[] = {{0.1, 1, 0, 0},   {0.5, 1, 0.3, 0}, {0.05, 0.5, 0, 1},
                                    {1e6, 1, 0, 0},   {0.2, 1, 2, 0.5}, {0.3, 2, 0.1, 0}};
    const int64_t nsettings = 6, epochs = 3;
    for (const LayoutCase& c : kLayoutCases) {
        SCOPED_TRACE(c.name);
        const Rows train = random_rows(g, 40, 5, c.train, c.scale);
        const Rows held = random_rows(g, 17, 5, c.held, c.scale);
        std::vector<double> weight;
        // Drawn in each case, whether used or not, so the inputs of the later cases do not depend
        // on which cases have weights.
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
        // One thread, fewer threads than settings, and more threads than the 6 settings, where at
        // least one thread finds nothing to do.
        for (int threads : {1, 2, 7}) {
            SCOPED_TRACE(threads);
            // Setting k owns the slots from k * epochs up to (k + 1) * epochs: with 3 epochs,
            // setting 2 has slots 6 to 8.
            std::vector<double> logloss(nsettings * epochs), auc(nsettings * epochs),
                at(nsettings * epochs);
            std::vector<zendrel::SettingOutcome> out(nsettings);
            train_one_fold(run, rates, nsettings, threads, logloss.data(), auc.data(),
                                    at.data(), out.data(), zendrel::Poll{});
            for (int64_t k = 0; k < nsettings; ++k) {
                SCOPED_TRACE(k);
                ASSERT_EQ(out[k].status, zendrel::Status::ok);
                EXPECT_EQ(out[k].evaluations, epochs);
                // Compared by bits rather than by value, so that a difference in the last place
                // fails and a NaN, which is not equal to itself, can still match.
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
        // Checks the input, not the result: if neither of these settings had a non-finite weight,
        // the diverging case would not exercise what its name says.
        if (c.scale > 1) {
            EXPECT_GT(want[0].nonfinite + want[3].nonfinite, 0);
        }
    }
}

// What train_settings() gave for one fold, each setting's final model kept.
struct Kept {
    std::vector<double> logloss, auc, models;
    std::vector<zendrel::SettingOutcome> out;
};

// The folds `runs` in one call, fold f's settings starting at starts[f].
std::vector<Kept> kept_runs(std::vector<zendrel::SettingRun> runs, const zendrel::Rates* rates,
                            int64_t nsettings, int threads,
                            const std::vector<const zendrel::SettingStart*>& starts) {
    // Sized once up front, because the runs get pointers into these elements and a later
    // reallocation would disturb them. `runs` itself is a copy, so the caller's runs keep their
    // own pointers.
    std::vector<Kept> kept(runs.size());
    std::vector<std::vector<double>> at(runs.size());
    for (size_t f = 0; f < runs.size(); ++f) {
        zendrel::SettingRun& run = runs[f];
        Kept& r = kept[f];
        const size_t cells = static_cast<size_t>(nsettings * run.epochs);
        // The -1 marks slots that training did not write. The test of continued folds relies on it
        // to see that the scores of earlier epochs were left alone.
        r.logloss.assign(cells, -1.0);
        r.auc.assign(cells, -1.0);
        r.models.assign(static_cast<size_t>(3 * run.nfeat * nsettings), -1.0);
        r.out.resize(static_cast<size_t>(nsettings));
        at[f].resize(cells);
        // Each setting has its own place for its model, so the model is still there after the call
        // and can be the start of another one.
        run.models = r.models.data();
        // A null here means that all settings of the fold start from zeros.
        run.starts = starts[f];
        run.logloss = r.logloss.data();
        run.auc_out = r.auc.data();
        run.at_step = at[f].data();
        run.out = r.out.data();
    }
    // One slot for each setting of each fold, since the call handles all the folds together.
    std::vector<int64_t> order(runs.size() * static_cast<size_t>(nsettings));
    // The models go into run.models here, so the scratch argument has no model to hold and gets
    // the address of a single double.
    double unused = 0;
    zendrel::train_settings(runs.data(), static_cast<int64_t>(runs.size()), rates, nsettings,
                            threads, &unused, order.data(), zendrel::Poll{});
    return kept;
}

std::vector<double> slice(const std::vector<double>& v, int64_t from, int64_t to) {
    return std::vector<double>(v.begin() + from, v.begin() + to);
}

// Trains each fold alone from zeros as the reference, then trains parts of some settings in
// earlier calls and finishes them in one call over both folds. Scores, loss summaries and final
// models must have the same bits as the reference.
TEST(TrainSettings, FoldsContinuedFromAnEarlierCallAsEachAloneFromZeros) {
    Rng g(20261229);
    const zendrel::Rates rates[] = {{0.1, 1, 0, 0}, {0.5, 1, 0.3, 0}, {1e6, 1, 0, 0},
                                    {0.2, 1, 2, 0.5}};
    const int64_t nsettings = 4, epochs = 5;
    for (const LayoutCase& c : kLayoutCases) {
        SCOPED_TRACE(c.name);
        // Two folds of different widths.
        const Rows train[] = {random_rows(g, 40, 5, c.train, c.scale),
                              random_rows(g, 31, 8, c.train, c.scale)};
        const Rows held[] = {random_rows(g, 17, 5, c.held, c.scale),
                             random_rows(g, 12, 8, c.held, c.scale)};
        // Long enough for the larger fold. The fold with 31 rows shares the vector and needs just
        // its first 31 weights.
        std::vector<double> weight;
        for (int64_t i = 0; i < 40; ++i) weight.push_back(g.uniform(0, 2));
        std::vector<zendrel::SettingRun> runs(2);
        for (int f = 0; f < 2; ++f) {
            zendrel::SettingRun& run = runs[f];
            run.ex.X = train[f].design();
            run.ex.intercept = true;
            run.ex.y = train[f].y.data();
            run.ex.weight = c.weights ? weight.data() : nullptr;
            run.held = held[f].design();
            run.held_y = held[f].y.data();
            run.nfeat = zendrel::feature_count(run.ex);
            run.epochs = epochs;
        }
        // Each fold alone, every setting from zeros.
        std::vector<Kept> whole;
        // The reference is made on one thread, once for each case, and serves all the thread
        // counts below.
        for (int f = 0; f < 2; ++f)
            whole.push_back(kept_runs({runs[f]}, rates, nsettings, 1, {nullptr})[0]);
        for (int threads : {1, 2, 7}) {
            SCOPED_TRACE(threads);
            // On fold 0 settings 0, 1 and 3 trained for 1, 2 and 4 epochs
            // first, 2 starts afresh; fold 1 starts afresh.
            const int64_t done[] = {1, 2, 0, 4};
            std::vector<Kept> first;
            std::vector<zendrel::SettingStart> starts(nsettings);
            for (int64_t k = 0; k < nsettings; ++k) {
                zendrel::SettingRun part = runs[0];
                // Setting 2 is to start afresh, but it is still trained for one epoch so that
                // first[k] belongs to setting k. The result is then passed over and starts[2]
                // keeps its defaults.
                part.epochs = done[k] > 0 ? done[k] : 1;
                first.push_back(kept_runs({part}, rates + k, 1, threads, {nullptr})[0]);
                if (done[k] == 0) continue;
                // The pointer stays good while `first` grows: its elements are moved, and a moved
                // vector hands over its buffer. `first` must live until the continued call has
                // returned.
                starts[k].model = first[k].models.data();
                // Without the loss summary so far, the final one would cover just the later epochs
                // and could not match that of the whole run.
                starts[k].loss = first[k].out[0].loss;
                starts[k].done = done[k];
                // The earlier call's scores are the whole run's first ones.
                EXPECT_TRUE(SameBits(first[k].logloss,
                                     slice(whole[0].logloss, k * epochs, k * epochs + done[k])));
            }
            const std::vector<Kept> went_on =
                kept_runs(runs, rates, nsettings, threads, {starts.data(), nullptr});
            for (int f = 0; f < 2; ++f) {
                for (int64_t k = 0; k < nsettings; ++k) {
                    // Fold and setting in one number: 13 is fold 1, setting 3.
                    SCOPED_TRACE(f * 10 + k);
                    const zendrel::SettingOutcome &o = went_on[f].out[k], &w = whole[f].out[k];
                    ASSERT_EQ(o.status, zendrel::Status::ok);
                    // The count covers the whole run, the epochs of the earlier call included.
                    EXPECT_EQ(o.evaluations, epochs);
                    // Scores are compared from the first epoch that this call trained: on fold 0
                    // setting 1 had 2 epochs done, so slots 7 to 9 are compared, and setting 3
                    // with 4 done leaves slot 19 alone.
                    const int64_t from = k * epochs + (f == 0 ? done[k] : 0), to = (k + 1) * epochs;
                    EXPECT_TRUE(SameBits(slice(went_on[f].logloss, from, to),
                                         slice(whole[f].logloss, from, to)));
                    EXPECT_TRUE(SameBits(slice(went_on[f].auc, from, to),
                                         slice(whole[f].auc, from, to)));
                    // The slots of the earlier epochs are not written.
                    for (auto e = k * epochs; e < from; ++e) EXPECT_EQ(went_on[f].logloss[e], -1.0);
                    EXPECT_TRUE(SameBits(o.loss.loss, w.loss.loss));
                    EXPECT_TRUE(SameBits(o.loss.weight, w.loss.weight));
                    EXPECT_EQ(o.loss.steps, w.loss.steps);
                    EXPECT_EQ(o.loss.saturated, w.loss.saturated);
                    EXPECT_EQ(o.loss.nan, w.loss.nan);
                    EXPECT_EQ(o.nonfinite, w.nonfinite);
                    // The size of one model. On fold 0, with 6 features, it is 18, so setting 2
                    // has the values 36 to 53. All of them are compared, so the state a further
                    // call would continue from has to match too.
                    const int64_t m = 3 * runs[f].nfeat;
                    EXPECT_TRUE(SameBits(slice(went_on[f].models, k * m, (k + 1) * m),
                                         slice(whole[f].models, k * m, (k + 1) * m)));
                }
            }
        }
        // Setting 2 is the one with 1e6 as its first value. This makes sure that the diverging
        // case really continues and compares non-finite models.
        if (c.scale > 1) {
            EXPECT_GT(whole[0].out[2].nonfinite, 0);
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
    // Four columns and the intercept.
    run.nfeat = 5;
    run.auc = false;
    run.losses = false;
    const zendrel::Rates rates[] = {{0.1, 1, 0, 0}, {0.4, 1, 0, 0}};
    // The 7.0 is a marker: the check below needs each of these slots to hold it still, which shows
    // that nothing was written to the AUC when it is turned off.
    std::vector<double> logloss(4), auc(4, 7.0), at(4);
    std::vector<zendrel::SettingOutcome> out(2);
    train_one_fold(run, rates, 2, 2, logloss.data(), auc.data(), at.data(), out.data(),
                            zendrel::Poll{});
    // Leaving out the AUC and the losses must not change the training, so setting 1 still has the
    // log losses of its own train() call, found in slots 2 and 3.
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
    // Eight equal settings, more than there are threads, so that some are still waiting when the
    // stop comes.
    std::vector<zendrel::Rates> rates(8, zendrel::Rates{0.1, 1, 0, 0});
    for (int threads : {1, 3}) {
        SCOPED_TRACE(threads);
        std::vector<double> logloss(8 * 200), auc(8 * 200), at(8 * 200);
        std::vector<zendrel::SettingOutcome> out(8);
        zendrel::Poll poll;
        poll.ask = never;
        poll.interval = 0.0;
        train_one_fold(run, rates.data(), 8, threads, logloss.data(), auc.data(),
                                at.data(), out.data(), poll);
        // The stop has to reach the settings that were still waiting as well: on one thread it
        // comes during the first, and the other seven must not be reported as ok either.
        for (const auto& o : out) EXPECT_NE(o.status, zendrel::Status::ok);
    }
}

}  // namespace
