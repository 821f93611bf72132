/*
 * Checks sigmoid and lognet_predict against known results, to the bit wherever the result is
 * fixed, since a tolerance would hide a lost last place or a zero of the wrong sign. Tables drive
 * the broader tests, and SCOPED_TRACE names the case that failed. Matrices are stored column by
 * column and the sizes are passed by pointer. Some wanted scores come from sigmoid itself, so
 * those checks lean on the sigmoid tests.
 */
#include <cmath>
#include <limits>
#include <vector>

#include "bits.h"
#include "zendrel.h"

using zendrel_test::SameBits;

namespace {

const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

struct SigmoidCase {
    const char* name;
    double x;
    double want;
};

TEST(Sigmoid, MatchesTheTableToTheBit) {
    const SigmoidCase cases[] = {
        {"zero", 0.0, 0.5},
        {"negative zero", -0.0, 0.5},
        {"one", 1.0, 0.7310585786300049},
        {"minus one", -1.0, 0.2689414213699951},
        {"36 gives 1 - 2^-52", 36.0, 1.0 - std::ldexp(1.0, -52)},
        {"first double above 53 ln 2", 36.73680056967711, 1.0},
        {"forty", 40.0, 1.0},
        {"largest double", std::numeric_limits<double>::max(), 1.0},
        {"plus infinity", kInf, 1.0},
        {"just below the overflow of exp", -709.7827128933841, 0.0},
        {"minus 800", -800.0, 0.0},
        {"minus infinity", -kInf, 0.0},
        {"NaN", kNaN, kNaN},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(SameBits(sigmoid(c.x), c.want));
    }
}

TEST(Sigmoid, SmallTailsAreTinyAndThenSubnormal) {
    const double at700 = sigmoid(-700.0);
    EXPECT_NEAR(at700, 9.86e-305, 0.01e-305);
    // exp(-709.78) is about 5.58e-309, below the smallest normal double, about 2.2e-308, so a
    // result flushed to zero would fail here.
    const double at70978 = sigmoid(-709.78);
    EXPECT_NEAR(at70978, 5.58e-309, 0.01e-309);
    EXPECT_EQ(std::fpclassify(at70978), FP_SUBNORMAL);
    // The largest result below 1 is 1 - 2^-52: 1 - 2^-53 cannot occur.
    EXPECT_LT(sigmoid(36.7), 1.0);
    EXPECT_TRUE(SameBits(sigmoid(36.7), 1.0 - std::ldexp(1.0, -52)));
}

struct PredictCase {
    const char* name;
    int nobs, nfeat;
    std::vector<double> X, w, out_in, want;
};

TEST(LognetPredict, ScoresEveryRow) {
    // X = {1, 2, 3, 4} with two rows means row 0 is (1, 3) and row 1 is (2, 4): the scores are 0.5
    // - 0.75 = -0.25 and 1 - 1 = 0, hence 0.4378... and 0.5.
    const PredictCase cases[] = {
        {"worked example", 2, 2, {1, 2, 3, 4}, {0.5, -0.25}, {0, 0},
         {0.43782349911420193, 0.5}},
        {"NaN already in out is overwritten", 2, 2, {1, 2, 3, 4}, {0.5, -0.25},
         {kNaN, kNaN}, {0.43782349911420193, 0.5}},
        {"NaN in the data gives a NaN score", 2, 1, {kNaN, 1}, {2}, {0, 0},
         {kNaN, sigmoid(2.0)}},
        {"infinite weight saturates", 1, 2, {1, 0.5}, {kInf, 1}, {0}, {1.0}},
        {"no features scores 0.5", 3, 0, {}, {}, {kNaN, 7, -1}, {0.5, 0.5, 0.5}},
        {"negative feature count scores 0.5", 1, -4, {}, {}, {kNaN}, {0.5}},
        {"no rows writes nothing", 0, 2, {}, {1, 2}, {7}, {7}},
        {"negative rows write nothing", -3, 2, {}, {1, 2}, {7}, {7}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<double> out = c.out_in;
        // The call gets copies, so the comparisons with the case afterwards show any write to the
        // data or the weights.
        std::vector<double> X = c.X, w = c.w;
        lognet_predict(X.data(), w.data(), out.data(), &c.nobs, &c.nfeat);
        EXPECT_TRUE(SameBits(out, c.want));
        EXPECT_TRUE(SameBits(X, c.X));
        EXPECT_TRUE(SameBits(w, c.w));
    }
}

TEST(LognetPredict, OneRowUseIgnoresWeightsOfZeroEntries) {
    // The score is 0 * 5 + 2 * -0.5 + 0 * 7 = -1, whose sigmoid is the wanted value.
    const double row[] = {0, 2, 0};
    const double w[] = {5, -0.5, 7};
    double p = kNaN;
    const int one = 1, nfeat = 3;
    lognet_predict(row, w, &p, &one, &nfeat);
    EXPECT_TRUE(SameBits(p, 0.2689414213699951));
}

TEST(LognetPredict, AgreesWithSummedScoresOnATallMatrix) {
    // Exactly representable products and sums, so every BLAS summation
    // order gives the same score and the result can be checked to the bit.
    const int nobs = 257, nfeat = 9;
    std::vector<double> X(nobs * nfeat), w(nfeat), out(nobs);
    // Weights are multiples of 0.25 and entries are whole numbers from -5 to 5, so every partial
    // sum is a small multiple of 0.25.
    for (int j = 0; j < nfeat; ++j) w[j] = (j % 3) - 1.0 + 0.25 * j;
    for (int i = 0; i < nobs * nfeat; ++i) X[i] = ((i * 7) % 11) - 5.0;
    lognet_predict(X.data(), w.data(), out.data(), &nobs, &nfeat);
    for (int r = 0; r < nobs; ++r) {
        double s = 0;
        for (int j = 0; j < nfeat; ++j) s += X[r + j * nobs] * w[j];
        ASSERT_TRUE(SameBits(out[r], sigmoid(s))) << "row " << r;
    }
}

}  // namespace
