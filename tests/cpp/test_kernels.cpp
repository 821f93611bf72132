// The step's arithmetic on buffers and records against the formulas written
// out one feature at a time, for every row length that leaves a different
// tail after the groups of four. Compared by their full bits, NaN payloads
// included: R tells NA from NaN by the payload alone.
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "kernels.h"

namespace {

// Runs the training kernels on short rows of awkward values and checks them against plain scalar
// formulas. One test computes weights from separate buffers and then updates those buffers in
// place; the other gathers the same quantities from scattered records and writes new ones back.
// Both take their inputs from one feature table and their expected weights from one scalar
// function. Doubles are compared as integers, because == would reject equal NaNs and accept 0 for
// -0.
uint64_t full_bits(double x) {
    uint64_t u;
    std::memcpy(&u, &x, sizeof u);
    return u;
}

// The payload must be nonzero and below 2^52: with 0 the result would be an infinity, and higher
// bits would run into the exponent.
double with_payload(uint64_t payload, bool negative) {
    const uint64_t u = (negative ? 0xfff0000000000000ull : 0x7ff0000000000000ull) | payload;
    double x;
    std::memcpy(&x, &u, sizeof x);
    return x;
}

// A feature's z, sqgrad, weight and row value, cycled through by position.
struct Feature {
    double z, n, w, v;
};

// Eleven entries, as many as the longest row tested. Two of them pair an NA with an ordinary NaN
// in n and v, so a sum of both shows whose payload survives.
std::vector<Feature> features() {
    const double inf = std::numeric_limits<double>::infinity();
    const double na = with_payload(1954, false), nan = with_payload(0x8000000000000ull, true);
    return {{0.5, 2.0, 0.1, 1.0},   {-3.0, 0.0, 0.0, 1.0}, {0.0, 4.0, -1.0, 2.5},
            {-0.0, 1e-300, 3.0, -1.0}, {2.0, na, 0.5, nan}, {1.0, nan, 1.0, na},
            {-7.0, 9.0, inf, 0.0},  {na, 1.0, 0.0, 1.0},   {4.0, inf, 2.0, -inf},
            {-1.5, 0.25, nan, 3.0}, {1e300, 1e300, -2.0, 1e200}};
}

const zendrel::Rates kRates{0.1, 1.0, 1.0, 1.0};

double lazy(const zendrel::Rates& h, double z, double n) {
    // A NaN z fails this comparison and goes on to give a NaN weight; the opposite test, returning
    // the formula only for larger |z|, would turn it into 0. Equality gives 0 too, so the feature
    // with z = 1 has weight 0 although its n is NaN.
    if (h.lambda1 >= std::fabs(z)) return 0.0;
    const double s = z < 0 ? -1.0 : 1.0;
    // With alpha 0.1 and the other rates 1, z = -3 and n = 0 give 2 / (10 + 1), about 0.18.
    return -(z - s * h.lambda1) / ((h.beta + std::sqrt(n)) / h.alpha + h.lambda2);
}

TEST(Kernels, KeptRootsGiveTheFormulasBits) {
    const std::vector<Feature> all = features();
    const double pmy = -0.75, weight = 3.0;
    for (int weighted = 0; weighted < 2; ++weighted) {
        // Lengths 0 to 11 meet each tail of 0 to 3 after none, one and two groups of four.
        for (int64_t k = 0; k <= 11; ++k) {
            SCOPED_TRACE(testing::Message() << "k " << k << ", weighted " << weighted);
            std::vector<double> zb(k), nb(k), rb(k), wb(k), vb(k);
            for (int64_t a = 0; a < k; ++a) {
                // 5 and 11 have no common factor, so a row never repeats a feature, and adding k
                // moves the values to other positions from one length to the next.
                const Feature& f = all[(a * 5 + k) % all.size()];
                zb[a] = f.z, nb[a] = f.n, vb[a] = f.v, rb[a] = std::sqrt(f.n);
            }
            // The update overwrites z and n in place, while the expected values need them as they
            // were before the step.
            const std::vector<double> z0 = zb, n0 = nb;
            int64_t want_nonfinite = 0;
            const int64_t got_nonfinite =
                zendrel::lazy_weights(kRates, zb.data(), rb.data(), wb.data(), k);
            for (int64_t a = 0; a < k; ++a) {
                const double w = lazy(kRates, z0[a], n0[a]);
                // At k = 11 this comes to 2: the feature with z = 2 and n NA, and the one whose z
                // is NA.
                want_nonfinite += !std::isfinite(w);
                EXPECT_EQ(full_bits(wb[a]), full_bits(w)) << "w of " << a;
            }
            if (weighted)
                zendrel::update_weighted(kRates, pmy, weight, vb.data(), wb.data(), zb.data(),
                                         nb.data(), rb.data(), k);
            else
                zendrel::update(kRates, pmy, vb.data(), wb.data(), zb.data(), nb.data(),
                                rb.data(), k);
            for (int64_t a = 0; a < k; ++a) {
                const double n = n0[a];
                const double g = weighted ? (pmy * vb[a]) * weight : pmy * vb[a];
                const double sigma = (std::sqrt(n + g * g) - std::sqrt(n)) / kRates.alpha;
                const double z = (g - sigma * wb[a]) + z0[a];
                // The order of the operands matters only when both are NaN, where it can decide
                // which payload is kept. For z = 0.5, n = 2, v = 1 without a weight, w is 0 and g
                // is -0.75, so z becomes -0.25 and n 2.5625.
                const double next = g * g + n;
                EXPECT_EQ(full_bits(zb[a]), full_bits(z)) << "z of " << a;
                EXPECT_EQ(full_bits(nb[a]), full_bits(next)) << "sqgrad of " << a;
                // The root must follow the new n, since the next weights are computed from the
                // root and not from n.
                EXPECT_EQ(full_bits(rb[a]), full_bits(std::sqrt(next))) << "root of " << a;
            }
            EXPECT_EQ(got_nonfinite, want_nonfinite);
        }
    }
}

TEST(Kernels, RecordsGatherAndPutAsTheBuffers) {
    const std::vector<Feature> all = features();
    for (int64_t k = 0; k <= 11; ++k) {
        SCOPED_TRACE(testing::Message() << "k " << k);
        std::vector<zendrel::Coord> c(40);
        for (size_t u = 0; u < c.size(); ++u) {
            const Feature& f = all[u % all.size()];
            c[u] = zendrel::Coord{f.w, f.z, f.n, std::sqrt(f.n)};
        }
        const std::vector<zendrel::Coord> before = c;
        std::vector<int32_t> feat(k);
        // Indices are distinct and three apart, with untouched records between them; the largest
        // is 3 * 10 + 2 = 32, within the 40.
        for (int64_t a = 0; a < k; ++a) feat[a] = static_cast<int32_t>(3 * a + (k % 3));
        std::vector<double> zb(k), nb(k), rb(k), wb(k), want_w(k);
        // Starting at 5 shows that the gather adds to the caller's count of nonfinite stored
        // weights and does not reset it.
        int64_t was = 5, want_was = 5, want_new = 0;
        for (int64_t a = 0; a < k; ++a) {
            const zendrel::Coord& s = before[feat[a]];
            want_was += !std::isfinite(s.w);
            want_w[a] = lazy(kRates, s.z, s.sqgrad);
            want_new += !std::isfinite(want_w[a]);
        }
        const int64_t got_new = zendrel::gather_lazy_weights(kRates, c.data(), feat.data(), k,
                                                             zb.data(), nb.data(), rb.data(),
                                                             wb.data(), &was);
        EXPECT_EQ(got_new, want_new);
        EXPECT_EQ(was, want_was);
        // Gathering must leave the records as they were; comparing bytes lets NaN fields match.
        EXPECT_EQ(std::memcmp(c.data(), before.data(), c.size() * sizeof(zendrel::Coord)), 0);
        for (int64_t a = 0; a < k; ++a) {
            const zendrel::Coord& s = before[feat[a]];
            EXPECT_EQ(full_bits(wb[a]), full_bits(want_w[a]));
            EXPECT_EQ(full_bits(zb[a]), full_bits(s.z));
            EXPECT_EQ(full_bits(nb[a]), full_bits(s.sqgrad));
            EXPECT_EQ(full_bits(rb[a]), full_bits(s.root));
            // Fresh values that differ by field and position, such as 2, -2 and 1 at a = 2, expose
            // swapped fields or misplaced records.
            zb[a] = static_cast<double>(a), nb[a] = -static_cast<double>(a), rb[a] = 0.5 * a;
        }
        zendrel::put_records(c.data(), feat.data(), k, wb.data(), zb.data(), nb.data(), rb.data());
        std::vector<zendrel::Coord> want = before;
        for (int64_t a = 0; a < k; ++a) want[feat[a]] = zendrel::Coord{wb[a], zb[a], nb[a], rb[a]};
        // All 40 records are compared, so a write to a neighbour fails as well.
        EXPECT_EQ(std::memcmp(c.data(), want.data(), c.size() * sizeof(zendrel::Coord)), 0);
    }
}

}  // namespace
