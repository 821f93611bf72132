// Scoring a few sparse rows with the final weights of their own features:
// the bits of predict_sparse under every final weight, and a finiteness
// check that never says "finite" of a model with a weight that is not.

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "bits.h"
#include "final.h"
#include "train.h"

using zendrel_test::SameBits;

namespace {

const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kMax = std::numeric_limits<double>::max();

std::vector<double> final_weights(const zendrel::Rates& h, const std::vector<double>& z,
                                  const std::vector<double>& n) {
    std::vector<double> w(z.size());
    for (size_t j = 0; j < z.size(); ++j) w[j] = zendrel::final_weight(h, z[j], n[j]);
    return w;
}

bool all_finite(const std::vector<double>& w) {
    for (double v : w)
        if (!std::isfinite(v)) return false;
    return true;
}

struct FiniteCase {
    const char* name;
    zendrel::Rates h;
    double z, n;  // one feature set to these among ordinary ones
    bool want;
};

TEST(FinalWeightsFinite, SaysFiniteOnlyOfFiniteModels) {
    const zendrel::Rates usual{0.5, 1.0, 0.1, 0.0};
    const FiniteCase cases[] = {
        {"ordinary", usual, 0.3, 2.0, true},
        {"NaN z", usual, kNaN, 2.0, false},
        {"infinite z", usual, -kInf, 2.0, false},
        {"NaN sqgrad", usual, 0.3, kNaN, false},
        {"negative sqgrad", usual, 0.3, -1.0, false},
        {"infinite sqgrad", usual, 0.3, kInf, false},
        {"largest z over a denominator above 1", usual, kMax, 0.0, true},
        {"z that overflows over a tiny denominator", {1e300, 1.0, 0.0, 0.0}, 1e10, 0.0, false},
        {"no beta nor lambda2", {0.5, 0.0, 0.1, 0.0}, 0.3, 2.0, false},
        {"lambda2 alone", {0.5, 0.0, 0.1, 1.0}, 0.3, 2.0, true},
    };
    for (const FiniteCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Odd lengths and positions so that both the four-lane pass and
        // the tail see the odd feature.
        for (int64_t nfeat : {1, 5, 8, 11}) {
            for (int64_t at = 0; at < nfeat; ++at) {
                std::vector<double> z(nfeat, -0.25), n(nfeat, 1.5);
                z[at] = c.z;
                n[at] = c.n;
                const bool said = zendrel::final_weights_finite(c.h, z.data(), n.data(), nfeat);
                EXPECT_EQ(said, c.want) << "nfeat " << nfeat << " at " << at;
                if (said) {
                    EXPECT_TRUE(all_finite(final_weights(c.h, z, n)));
                }
            }
        }
    }
}

TEST(FinalWeightsFinite, NeverFiniteWhenAWeightIsNot) {
    // Random extreme models: whenever the check says finite, every weight is.
    std::mt19937_64 rng(20261226);
    std::uniform_real_distribution<double> expo(-320.0, 308.0), unit(0.0, 1.0);
    const double specials[] = {0.0, -0.0, kInf, -kInf, kNaN, kMax, 5e-324};
    for (int trial = 0; trial < 4000; ++trial) {
        const int64_t nfeat = 1 + static_cast<int64_t>(rng() % 9);
        std::vector<double> z(nfeat), n(nfeat);
        for (int64_t j = 0; j < nfeat; ++j) {
            z[j] = (unit(rng) < 0.5 ? -1 : 1) * std::pow(10.0, expo(rng));
            n[j] = std::pow(10.0, expo(rng));
            if (unit(rng) < 0.05) z[j] = specials[rng() % 7];
            if (unit(rng) < 0.05) n[j] = specials[rng() % 7];
        }
        const zendrel::Rates h{std::pow(10.0, expo(rng)), unit(rng) < 0.2 ? 0.0 : std::pow(10.0, expo(rng)),
                               unit(rng) < 0.5 ? 0.0 : unit(rng),
                               unit(rng) < 0.7 ? 0.0 : std::pow(10.0, expo(rng))};
        if (zendrel::final_weights_finite(h, z.data(), n.data(), nfeat)) {
            EXPECT_TRUE(all_finite(final_weights(h, z, n))) << "trial " << trial;
        }
    }
}

TEST(PredictTouched, ScoresAsEveryWeightDoes) {
    // Three rows of a 40-feature model, one of them empty, as CSR and as
    // CSC, with and without an intercept, as probabilities and scores.
    std::mt19937_64 rng(7);
    std::normal_distribution<double> normal;
    const int64_t ncol = 40;
    const std::vector<int> csr_ptr = {0, 3, 3, 5};
    const std::vector<int> csr_idx = {2, 17, 39, 0, 17};
    const std::vector<double> csr_x = {0.5, -1.25, 3.0, 2.0, 0.75};
    // The same rows by column: (row, value) in ascending column order.
    std::vector<int> csc_ptr(ncol + 1, 0), csc_idx;
    std::vector<double> csc_x;
    for (int64_t j = 0; j < ncol; ++j) {
        for (int r = 0; r < 3; ++r)
            for (int a = csr_ptr[r]; a < csr_ptr[r + 1]; ++a)
                if (csr_idx[a] == j) {
                    csc_idx.push_back(r);
                    csc_x.push_back(csr_x[a]);
                }
        csc_ptr[j + 1] = static_cast<int>(csc_idx.size());
    }
    for (bool intercept : {true, false}) {
        const int64_t nfeat = ncol + (intercept ? 1 : 0);
        std::vector<double> z(nfeat), n(nfeat);
        for (int64_t j = 0; j < nfeat; ++j) {
            z[j] = normal(rng);
            n[j] = std::fabs(normal(rng)) * 3;
        }
        const zendrel::Rates h{0.3, 1.0, 0.2, 0.5};
        const std::vector<double> w = final_weights(h, z, n);
        for (bool by_column : {false, true}) {
            zendrel::Design d;
            d.layout = by_column ? zendrel::Layout::csc : zendrel::Layout::csr;
            d.nobs = 3;
            d.ncol = ncol;
            d.ptr = by_column ? csc_ptr.data() : csr_ptr.data();
            d.idx = by_column ? csc_idx.data() : csr_idx.data();
            d.x = by_column ? csc_x.data() : csr_x.data();
            for (bool probability : {true, false}) {
                SCOPED_TRACE(testing::Message() << "intercept " << intercept << " csc " << by_column
                                                << " probability " << probability);
                std::vector<double> want(3), got(3);
                ASSERT_TRUE(zendrel::predict_sparse(d, intercept, w.data(), probability, want.data()));
                ASSERT_TRUE(zendrel::predict_touched(d, intercept, h, z.data(), n.data(), probability,
                                                     got.data()));
                EXPECT_TRUE(SameBits(got, want));
            }
        }
        // A model with a weight that is not finite is left to predict_sparse.
        z[5] = kNaN;
        zendrel::Design d;
        d.layout = zendrel::Layout::csr;
        d.nobs = 3;
        d.ncol = ncol;
        d.ptr = csr_ptr.data();
        d.idx = csr_idx.data();
        d.x = csr_x.data();
        std::vector<double> got(3, 9.0);
        EXPECT_FALSE(zendrel::predict_touched(d, intercept, h, z.data(), n.data(), true, got.data()));
        EXPECT_TRUE(SameBits(got, std::vector<double>(3, 9.0)));
    }
}

}  // namespace
