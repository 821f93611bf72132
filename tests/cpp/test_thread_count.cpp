// The number of threads a call may use changes nothing but its speed:
// models, losses, held-out evaluations (sparse and dense) and scores have
// the same bits for 1, 2 and 7 threads, with the row index held whole or built in windows (the
// next one filled beside training), and for one call of two epochs or two
// calls of one.
#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "rows_csc.h"
#include "train.h"

namespace {

// A design of `rows` rows with about `per_row` values each over `nfeat`
// columns, a few columns far more often than the rest, values drawn from
// [-1.5, 1.5) (or all 1.0), in both compressed layouts; labels 0 and 1.
struct Data {
    int64_t nobs, ncol;
    std::vector<int> colptr, rowidx, rowptr, colidx;
    std::vector<double> cval, rval, y;
};

Data make_data(int64_t rows, int64_t nfeat, int per_row, bool ones, uint64_t seed) {
    Data d{rows, nfeat, {}, {}, {0}, {}, {}, {}, {}};
    uint64_t s = seed;
    auto next = [&s] {
        s ^= s << 13, s ^= s >> 7, s ^= s << 17;
        return s;
    };
    std::vector<std::vector<int>> cols(static_cast<size_t>(nfeat));
    std::vector<std::vector<double>> vals(static_cast<size_t>(nfeat));
    std::vector<char> used(static_cast<size_t>(nfeat), 0);
    for (int64_t r = 0; r < rows; ++r) {
        std::vector<int> feats;
        for (int k = 0; k < per_row; ++k) {
            const uint64_t u = next();
            // Half the values in the first 64 columns, the rest anywhere.
            const int j = static_cast<int>(u & 1 ? (u >> 1) % 64 : (u >> 1) % nfeat);
            if (!used[j]) used[j] = 1, feats.push_back(j);
        }
        std::sort(feats.begin(), feats.end());
        for (int j : feats) {
            used[j] = 0;
            const double v = ones ? 1.0 : static_cast<double>(next() >> 11) / 9007199254740992.0 * 3 - 1.5;
            d.colidx.push_back(j);
            d.rval.push_back(v);
            cols[j].push_back(static_cast<int>(r));
            vals[j].push_back(v);
        }
        d.rowptr.push_back(static_cast<int>(d.colidx.size()));
        d.y.push_back(static_cast<double>(next() % 3 == 0));
    }
    d.colptr.push_back(0);
    for (int64_t j = 0; j < nfeat; ++j) {
        d.rowidx.insert(d.rowidx.end(), cols[j].begin(), cols[j].end());
        d.cval.insert(d.cval.end(), vals[j].begin(), vals[j].end());
        d.colptr.push_back(static_cast<int>(d.rowidx.size()));
    }
    return d;
}

zendrel::Design csc(const Data& d) {
    zendrel::Design x;
    x.layout = zendrel::Layout::csc;
    x.nobs = d.nobs;
    x.ncol = d.ncol;
    x.x = d.cval.data();
    x.ptr = d.colptr.data();
    x.idx = d.rowidx.data();
    return x;
}

zendrel::Design csr(const Data& d) {
    zendrel::Design x = csc(d);
    x.layout = zendrel::Layout::csr;
    x.x = d.rval.data();
    x.ptr = d.rowptr.data();
    x.idx = d.colidx.data();
    return x;
}

bool same(const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

struct Fit {
    std::vector<double> w, z, sqgrad, loss, logloss, auc;
};

// The rows of d as a column-major dense matrix.
std::vector<double> dense_of(const Data& d) {
    std::vector<double> x(static_cast<size_t>(d.nobs * d.ncol), 0.0);
    for (int64_t j = 0; j < d.ncol; ++j)
        for (int k = d.colptr[j]; k < d.colptr[j + 1]; ++k) x[j * d.nobs + d.rowidx[k]] = d.cval[k];
    return x;
}

// `calls` calls of `epochs` epochs each on the training rows, the held-out
// rows (sparse, or the dense matrix held_dense of them) evaluated every
// 30000 steps.
Fit fit(const Data& train, const Data& held, bool intercept, int threads, int calls,
        int64_t epochs, const std::vector<double>* held_dense = nullptr) {
    const int64_t nfeat = train.ncol + intercept;
    Fit f{std::vector<double>(nfeat, 0.0), std::vector<double>(nfeat, 0.0),
          std::vector<double>(nfeat, 0.0), {}, {}, {}};
    for (int c = 0; c < calls; ++c) {
        zendrel::Examples ex;
        ex.X = csc(train);
        ex.intercept = intercept;
        ex.y = train.y.data();
        ex.threads = threads;
        std::vector<double> loss(static_cast<size_t>(epochs * train.nobs));
        zendrel::LossRecord record;
        record.steps = loss.data();
        zendrel::Holdout h;
        h.X = csc(held);
        if (held_dense) {
            h.X = zendrel::Design{};
            h.X.layout = zendrel::Layout::dense;
            h.X.nobs = held.nobs;
            h.X.ncol = held.ncol;
            h.X.x = held_dense->data();
        }
        h.y = held.y.data();
        h.every = 30000;
        h.capacity = zendrel::evaluation_count(train.nobs, epochs, h.every);
        std::vector<double> at(h.capacity), ll(h.capacity), auc(h.capacity);
        h.at_step = at.data(), h.logloss = ll.data(), h.auc = auc.data();
        zendrel::State st{f.w.data(), f.z.data(), f.sqgrad.data(), nullptr};
        const zendrel::Outcome out =
            zendrel::train(ex, st, zendrel::Rates{0.1, 1.0, 0.5, 1.0}, epochs, record, zendrel::Poll{}, &h);
        EXPECT_EQ(out.status, zendrel::Status::ok);
        f.loss.insert(f.loss.end(), loss.begin(), loss.end());
        f.logloss.insert(f.logloss.end(), ll.begin(), ll.begin() + h.evaluations);
        f.auc.insert(f.auc.end(), auc.begin(), auc.begin() + h.evaluations);
    }
    return f;
}

TEST(ThreadCount, TrainingGivesTheSameBits) {
    // 2.5 million values: enough that a call of one epoch with two threads
    // or more builds its row index in windows.
    struct Case {
        const char* name;
        bool intercept, ones;
    };
    const Case cases[] = {{"general values, intercept", true, false},
                          {"indicator data, no intercept", false, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Data train = make_data(100000, 1 << 14, 26, c.ones, 0x7e57c0de);
        const Data held = make_data(20000, 1 << 14, 26, c.ones, 0x7e57c0df);
        ASSERT_GT(zendrel::row_window_values(static_cast<int64_t>(train.cval.size()), 1, 2), 0);
        // One thread and two epochs: the whole index, kept for both; two
        // and seven threads: windows filled beside training, for calls of
        // two epochs and of one; calls of one epoch on one thread: windows
        // filled by the loop.
        const Fit want = fit(train, held, c.intercept, 1, 1, 2);
        struct Run {
            int threads, calls;
            int64_t epochs;
        };
        for (const Run& r : {Run{2, 1, 2}, Run{7, 1, 2}, Run{1, 2, 1}, Run{2, 2, 1}, Run{7, 2, 1}}) {
            SCOPED_TRACE(testing::Message() << r.threads << " threads, " << r.calls << " calls of "
                                            << r.epochs << " epochs");
            const Fit got = fit(train, held, c.intercept, r.threads, r.calls, r.epochs);
            EXPECT_TRUE(same(got.w, want.w));
            EXPECT_TRUE(same(got.z, want.z));
            EXPECT_TRUE(same(got.sqgrad, want.sqgrad));
            EXPECT_TRUE(same(got.loss, want.loss));
            EXPECT_TRUE(same(got.logloss, want.logloss));
            EXPECT_TRUE(same(got.auc, want.auc));
        }
    }
}

TEST(ThreadCount, DenseHeldOutRowsGiveTheSameBits) {
    // Dense held-out rows with an intercept are scored in blocks, whole
    // blocks side by side; without one, in one product.
    const Data train = make_data(60000, 64, 8, false, 0xde45e1);
    const Data held = make_data(30000, 64, 8, false, 0xde45e2);
    const std::vector<double> x = dense_of(held);
    for (const bool intercept : {true, false}) {
        SCOPED_TRACE(testing::Message() << "intercept " << intercept);
        const Fit want = fit(train, held, intercept, 1, 1, 2, &x);
        ASSERT_GT(want.logloss.size(), 2u);
        for (const int threads : {2, 7}) {
            SCOPED_TRACE(testing::Message() << threads << " threads");
            const Fit got = fit(train, held, intercept, threads, 1, 2, &x);
            EXPECT_TRUE(same(got.w, want.w));
            EXPECT_TRUE(same(got.logloss, want.logloss));
            EXPECT_TRUE(same(got.auc, want.auc));
        }
    }
    // The blocked scores alone, against one thread, for block sizes that
    // do and do not divide the rows.
    zendrel::Design d;
    d.layout = zendrel::Layout::dense;
    d.nobs = held.nobs;
    d.ncol = held.ncol;
    d.x = x.data();
    std::vector<double> w(static_cast<size_t>(d.ncol + 1));
    for (size_t j = 0; j < w.size(); ++j) w[j] = 0.03 * static_cast<double>(j % 11) - 0.1;
    for (const int64_t rows : {int64_t{64}, int64_t{1000}, int64_t{7}}) {
        std::vector<double> block(static_cast<size_t>(rows * (d.ncol + 1))), want(d.nobs);
        zendrel::dense_block_scores(d, w.data(), rows, block.data(), want.data(), 1);
        for (const int threads : {2, 7}) {
            SCOPED_TRACE(testing::Message() << "blocks of " << rows << ", " << threads << " threads");
            const int parts = zendrel::dense_block_parts(d.nobs, d.ncol, rows, threads);
            EXPECT_EQ(parts, threads);
            std::vector<double> many(static_cast<size_t>(parts) * block.size()), got(d.nobs, -1.0);
            zendrel::dense_block_scores(d, w.data(), rows, many.data(), got.data(), parts);
            EXPECT_TRUE(same(got, want));
        }
    }
}

TEST(ThreadCount, ScoresGiveTheSameBits) {
    // Tall columns (a CSC design scored in parts of its rows) and short
    // ones; a non-finite weight among them, which poisons the rows that do
    // not store its feature.
    const Data d = make_data(70000, 96, 20, false, 0x5c0de5);
    for (const bool poisoned : {false, true}) {
        for (const bool intercept : {false, true}) {
            std::vector<double> w(static_cast<size_t>(d.ncol + intercept));
            for (size_t j = 0; j < w.size(); ++j) w[j] = 0.01 * static_cast<double>(j % 17) - 0.08;
            if (poisoned) w[70] = std::numeric_limits<double>::infinity();
            for (const zendrel::Design& x : {csc(d), csr(d)}) {
                std::vector<double> want(static_cast<size_t>(d.nobs));
                ASSERT_TRUE(zendrel::predict_sparse(x, intercept, w.data(), true, want.data(), nullptr, 1));
                for (const int threads : {2, 7}) {
                    SCOPED_TRACE(testing::Message() << (x.layout == zendrel::Layout::csc ? "csc" : "csr")
                                                    << ", intercept " << intercept << ", poisoned "
                                                    << poisoned << ", " << threads << " threads");
                    std::vector<double> got(static_cast<size_t>(d.nobs), -1.0);
                    ASSERT_TRUE(zendrel::predict_sparse(x, intercept, w.data(), true, got.data(),
                                                        nullptr, threads));
                    EXPECT_TRUE(same(got, want));
                }
            }
        }
    }
}

}  // namespace
