// The row index of a compressed-column design: which values it takes, how
// it numbers the features, and its two ways of keeping values.
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "bits.h"
#include "random_inputs.h"
#include "rows_csc.h"

using zendrel_test::SameBits;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// A row as (model feature, value) pairs, in the index's order.
using Entries = std::vector<std::pair<int, double>>;

// One small design and what its index must hold. In rows the column numbers are the model's, so
// with an intercept stored column j appears as j + 1 and feature 0 is the intercept.
struct IndexCase {
    const char* name;
    int nobs;
    std::vector<int> colptr, rowidx;
    std::vector<double> xval;
    bool intercept;
    std::vector<Entries> rows;
    bool constant;
};

::testing::AssertionResult SameRows(const zendrel::RowIndex& ix, const std::vector<Entries>& want) {
    int64_t widest = 0;
    for (size_t r = 0; r < want.size(); ++r) {
        // start has one more entry than there are rows: row r owns positions start[r] to start[r +
        // 1] - 1, and an empty row has equal bounds.
        const uint32_t b = ix.start[r], e = ix.start[r + 1];
        Entries got;
        for (uint32_t a = b; a < e; ++a) {
            // feat holds local numbers, counted over the features in use; column turns one back
            // into the model's number. The range is checked first because column is indexed with
            // it.
            const int32_t u = ix.feat[a];
            if (u < 0 || u >= ix.features)
                return ::testing::AssertionFailure() << "row " << r << ": local feature " << u;
            // values(r) points at the row's own first value, so it takes the offset a - b, while
            // feat takes the position a in the whole index.
            got.emplace_back(ix.column[u], ix.values(static_cast<int64_t>(r))[a - b]);
        }
        if (static_cast<int64_t>(e - b) > widest) widest = e - b;
        // The values are compared by their bits as well, so -0.0 does not pass for 0.0 and a NaN
        // can match a NaN.
        bool same = got.size() == want[r].size();
        for (size_t a = 0; same && a < got.size(); ++a)
            same = got[a].first == want[r][a].first &&
                   zendrel_test::same_bits(got[a].second, want[r][a].second) &&
                   zendrel_test::bits(got[a].second) == zendrel_test::bits(want[r][a].second);
        if (!same) {
            ::testing::AssertionResult f = ::testing::AssertionFailure();
            f << "row " << r << ": got";
            for (const auto& g : got) f << " (" << g.first << ", " << zendrel_test::show(g.second) << ")";
            f << "; want";
            for (const auto& w : want[r]) f << " (" << w.first << ", " << zendrel_test::show(w.second) << ")";
            return f;
        }
    }
    if (ix.widest != widest)
        return ::testing::AssertionFailure() << "widest " << ix.widest << ", want " << widest;
    // Local numbers keep the model's order, and each names a feature used.
    for (int64_t u = 1; u < ix.features; ++u)
        if (ix.column[u] <= ix.column[u - 1])
            return ::testing::AssertionFailure() << "column[" << u << "] out of order";
    return ::testing::AssertionSuccess();
}

// The Design only points into the three vectors, so they must outlive it; ncol is one less than
// the number of column pointers.
zendrel::Design design(int nobs, const std::vector<int>& colptr, const std::vector<int>& rowidx,
                       const std::vector<double>& xval) {
    zendrel::Design d;
    d.layout = zendrel::Layout::csc;
    d.nobs = nobs;
    d.ncol = static_cast<int64_t>(colptr.size()) - 1;
    d.x = xval.data();
    d.ptr = colptr.data();
    d.idx = rowidx.data();
    return d;
}

TEST(RowIndex, TakesWhatAColumnWalkTakes) {
    // In the backwards case column 0 lists rows 0, 2, 1, 3: the step from 2 back to 1 ends it, so
    // the 3 after it is lost too, though it exceeds 2. Only rows 0 and 2 get a value from that
    // column, while column 1 starts afresh and gives row 1 its 5.
    const IndexCase cases[] = {
        {"two columns, rows interleaved", 3, {0, 2, 3}, {0, 2, 1}, {1.5, 0.0, -2.0}, false,
         {{{0, 1.5}}, {{1, -2.0}}, {{0, 0.0}}}, false},
        {"a row going backwards ends its column there", 4, {0, 4, 5}, {0, 2, 1, 3, 1},
         {1, 2, 3, 4, 5}, false, {{{0, 1}}, {{1, 5}}, {{0, 2}}, {}}, false},
        {"a repeated row ends its column", 3, {0, 3}, {0, 0, 1}, {1, 2, 3}, false,
         {{{0, 1}}, {}, {}}, true},
        {"a first row out of range: the column is never taken, nor numbered", 2,
         {0, 2, 3}, {5, 1, 0}, {1, 2, 3}, false, {{{1, 3}}, {}}, true},
        {"a negative row", 2, {0, 2, 3}, {1, -1, 1}, {7, 8, 9}, false, {{}, {{0, 7}, {1, 9}}}, false},
        {"empty rows and columns", 4, {0, 0, 2, 2, 3}, {1, 3, 3}, {-1, -2, -3}, false,
         {{}, {{1, -1}}, {}, {{1, -2}, {3, -3}}}, false},
        {"nothing stored", 2, {0, 0, 0}, {}, {}, false, {{}, {}}, false},
        {"every value 1: kept once", 3, {0, 2, 4}, {0, 1, 1, 2}, {1, 1, 1, 1}, false,
         {{{0, 1}}, {{0, 1}, {1, 1}}, {{1, 1}}}, true},
        {"every value -0, not +0", 2, {0, 1, 2}, {0, 0}, {-0.0, -0.0}, false,
         {{{0, -0.0}, {1, -0.0}}, {}}, true},
        {"+0 and -0 are two values", 2, {0, 1, 2}, {0, 0}, {0.0, -0.0}, false,
         {{{0, 0.0}, {1, -0.0}}, {}}, false},
        {"every value NaN", 2, {0, 1, 2}, {1, 1}, {kNaN, kNaN}, false, {{}, {{0, kNaN}, {1, kNaN}}}, true},
        {"a value left out does not count against the constant", 3, {0, 3}, {0, 2, 1},
         {4, 4, 5}, false, {{{0, 4}}, {}, {{0, 4}}}, true},
        {"intercept: feature 0 with 1.0 first in every row", 3, {0, 1, 3}, {1, 0, 2},
         {2.5, -1, 3}, true, {{{0, 1.0}, {2, -1}}, {{0, 1.0}, {1, 2.5}}, {{0, 1.0}, {2, 3}}}, false},
        {"intercept beside indicator data: still one value", 2, {0, 1, 1, 2}, {0, 1}, {1, 1}, true,
         {{{0, 1}, {1, 1}}, {{0, 1}, {3, 1}}}, true},
        {"intercept with nothing stored", 2, {0, 0}, {}, {}, true, {{{0, 1}}, {{0, 1}}}, true},
    };
    for (const IndexCase& c : cases) {
        SCOPED_TRACE(c.name);
        zendrel::RowIndex ix;
        ASSERT_TRUE(zendrel::build_row_index(ix, design(c.nobs, c.colptr, c.rowidx, c.xval), c.intercept));
        EXPECT_TRUE(SameRows(ix, c.rows));
        EXPECT_EQ(ix.constant, c.constant);
        // The number of features is derived from the wanted rows: a column counts once if any row
        // has an entry for it. With a first row of 5 in a design of two rows, column 0 never
        // appears, so two stored columns give one feature.
        int64_t used = 0;
        for (size_t j = 0; j + 1 < c.colptr.size(); ++j) {
            bool taken = false;
            for (const Entries& row : c.rows)
                for (const auto& e : row) taken = taken || e.first == static_cast<int>(j) + c.intercept;
            used += taken;
        }
        EXPECT_EQ(ix.features, used + c.intercept);
    }
}

// A plain regrouping: each column walked as the index walks it, every value
// appended to its row.
std::vector<Entries> regroup(const zendrel_test::Problem& p, bool intercept) {
    // Columns are visited in ascending order and each appends at most one value to a row, so every
    // row comes out sorted by feature without a sort.
    std::vector<Entries> rows(static_cast<size_t>(p.nobs));
    if (intercept)
        for (Entries& row : rows) row.emplace_back(0, 1.0);
    for (int j = 0; j < p.nfeat; ++j) {
        // column_run gives how many leading entries of column j count; what follows them is
        // ignored, as in the index.
        const int64_t len = zendrel::column_run(p.colptr.data(), p.rowidx.data(), j, p.nobs);
        for (int64_t k = p.colptr[j]; k < p.colptr[j] + len; ++k)
            rows[p.rowidx[k]].emplace_back(j + intercept, p.xval[k]);
    }
    return rows;
}

// Two values in each of shape.nfeat columns over shape.nobs rows, at rows
// spread evenly: a design of many features and few values a row.
zendrel_test::Problem thin_problem(zendrel_test::Rng& g, const zendrel_test::Shape& shape) {
    zendrel_test::Problem p;
    p.nobs = shape.nobs;
    p.nfeat = shape.nfeat;
    for (int j = 0; j < p.nfeat; ++j) {
        // b lies half the rows away from a, wrapping past the end, so the two differ once there
        // are two rows. With 140000 rows, column 9 gets a = 71271 and b = 141271 - 140000 = 1271.
        const int a = static_cast<int>(int64_t{j} * 7919 % p.nobs), b = (a + p.nobs / 2) % p.nobs;
        // The lower row goes first, since a column ends where its rows stop ascending: 71271
        // before 1271 would leave one value.
        for (const int r : {a < b ? a : b, a < b ? b : a}) {
            p.rowidx.push_back(r);
            p.xval.push_back(g.uniform(-2.0, 2.0));
        }
        p.colptr.push_back(static_cast<int>(p.rowidx.size()));
    }
    return p;
}

TEST(RowIndex, ManyBucketsGiveThePlainRegrouping) {
    // Enough rows for several buckets of rows, with broken columns among them.
    // The thin designs have blocks of 2^16 rows, which leave a feature 16
    // bits of its word: 60000 features fill them up to the top bit, 70000
    // do not fit and keep their rows apart unasked.
    struct Shaped {
        const char* name;
        zendrel_test::Shape shape;
        bool intercept, ones;
        bool thin;  // thin_problem instead of a random one
        bool pack;  // build_row_index's pack
    };
    // With the intercept the first thin case has 60001 features, under the 65536 that 16 bits can
    // number; 70000 is over it. 140000 rows make three blocks of 65536, the last one partly
    // filled.
    const Shaped cases[] = {
        {"70000 rows of 6", {70000, 6, 1}, false, false, false, true},
        {"70000 rows of 6, intercept", {70000, 6, 1}, true, false, false, true},
        {"40000 rows of 9, indicator data, intercept", {40000, 9, 1}, true, true, false, true},
        {"300 rows of 2000", {300, 2000, 1}, false, false, false, true},
        {"70000 rows of 6, intercept, rows kept apart", {70000, 6, 1}, true, false, false, false},
        {"40000 rows of 9, indicator data, intercept, rows kept apart", {40000, 9, 1}, true, true, false,
         false},
        {"60000 thin columns, intercept: features up to a word's top bit", {140000, 60000, 1}, true, false,
         true, true},
        {"70000 thin columns: features too many to share a word", {140000, 70000, 1}, false, false, true,
         true},
    };
    zendrel_test::Roughness rough;
    rough.bad_rows = true;
    // One seeded generator runs through all the cases, so adding or moving a case changes the
    // inputs of those after it.
    zendrel_test::Rng g(0x10de0001);
    for (const Shaped& c : cases) {
        SCOPED_TRACE(c.name);
        zendrel_test::Problem p =
            c.thin ? thin_problem(g, c.shape) : zendrel_test::random_sparse_problem(g, rough, c.shape);
        if (c.ones)
            for (double& v : p.xval) v = 1.0;
        zendrel::RowIndex ix;
        ASSERT_TRUE(zendrel::build_row_index(ix, design(p.nobs, p.colptr, p.rowidx, p.xval), c.intercept,
                                             c.pack));
        EXPECT_TRUE(SameRows(ix, regroup(p, c.intercept)));
        // Random values differ somewhere, so only the cases set to ones may report a constant;
        // their intercept is 1.0 as well and does not break it.
        EXPECT_EQ(ix.constant, c.ones);
    }
}

// Window w of a plan, filled into ix, against rows first .. end - 1 of want.
::testing::AssertionResult SameWindow(const zendrel::RowPlan& plan, const zendrel::RowIndex& ix,
                                      int64_t w, const std::vector<Entries>& want) {
    // Unlike a whole index, ix here counts its rows from the window's first one: row r of the
    // design is row r - first of ix.
    const int64_t first = plan.first_row(w), end = plan.end_row(w);
    int64_t widest = 0;
    for (int64_t r = first; r < end; ++r) {
        const uint32_t b = ix.start[r - first], e = ix.start[r - first + 1];
        Entries got;
        // The plan, not ix, maps local numbers to the model's, so one numbering serves every
        // window.
        for (uint32_t a = b; a < e; ++a)
            got.emplace_back(plan.column()[ix.feat[a]], ix.values(r - first)[a - b]);
        if (static_cast<int64_t>(e - b) > widest) widest = e - b;
        bool same = got.size() == want[r].size();
        for (size_t a = 0; same && a < got.size(); ++a)
            same = got[a].first == want[r][a].first &&
                   zendrel_test::bits(got[a].second) == zendrel_test::bits(want[r][a].second);
        if (!same) return ::testing::AssertionFailure() << "window " << w << ", row " << r;
    }
    if (ix.widest != widest)
        return ::testing::AssertionFailure() << "window " << w << ": widest " << ix.widest
                                             << ", want " << widest;
    // The bound covers every window, so it may exceed this window's widest row but never fall
    // short of it.
    if (widest > plan.widest_bound())
        return ::testing::AssertionFailure() << "window " << w << " wider than the bound";
    return ::testing::AssertionSuccess();
}

TEST(RowIndex, WindowsAndThreadsGiveTheWholeIndex) {
    // Each design in windows of several sizes, counted and gathered by 1, 2
    // and 7 threads, every window filled twice over (as a second epoch
    // fills them), against the plain regrouping; and the whole index built
    // by 2 and 7 threads.
    struct Shaped {
        const char* name;
        zendrel_test::Shape shape;
        bool intercept, ones, thin, pack;
    };
    const Shaped cases[] = {
        {"120000 rows of 6", {120000, 6, 1}, false, false, false, true},
        {"100000 rows of 9, intercept", {100000, 9, 1}, true, false, false, true},
        {"100000 rows of 9, indicator data, intercept", {100000, 9, 1}, true, true, false, true},
        {"3000 rows of 2000, rows kept apart", {3000, 2000, 1}, false, false, false, false},
        {"70000 thin columns: features too many to share a word", {140000, 70000, 1}, false, false,
         true, true},
    };
    zendrel_test::Roughness rough;
    rough.bad_rows = true;
    zendrel_test::Rng g(0x10de0002);
    for (const Shaped& c : cases) {
        zendrel_test::Problem p =
            c.thin ? thin_problem(g, c.shape) : zendrel_test::random_sparse_problem(g, rough, c.shape);
        if (c.ones)
            for (double& v : p.xval) v = 1.0;
        const zendrel::Design d = design(p.nobs, p.colptr, p.rowidx, p.xval);
        const std::vector<Entries> want = regroup(p, c.intercept);
        // Values after a broken row are counted too, though the index drops them, so this is an
        // upper limit on what it holds. The intercept adds one value a row.
        const int64_t stored = static_cast<int64_t>(p.xval.size()) + (c.intercept ? p.nobs : 0);
        for (const int threads : {1, 2, 7}) {
            SCOPED_TRACE(testing::Message() << c.name << ", " << threads << " threads");
            zendrel::RowIndex whole;
            ASSERT_TRUE(zendrel::build_row_index(whole, d, c.intercept, c.pack, threads));
            EXPECT_TRUE(SameRows(whole, want));
            EXPECT_EQ(whole.constant, c.ones);
            // For the 70000 thin columns stored is 2 * 70000 = 140000, which makes the middle
            // budget 28000; 1 is the smallest positive budget.
            for (const int64_t budget : {int64_t{0}, stored / 5, int64_t{1}}) {
                SCOPED_TRACE(testing::Message() << "windows of " << budget << " values");
                zendrel::RowPlan plan;
                ASSERT_TRUE(plan.make(d, c.intercept, threads, budget, c.pack));
                EXPECT_EQ(plan.features(), whole.features);
                EXPECT_EQ(plan.constant(), c.ones);
                EXPECT_EQ(plan.end_row(plan.windows() - 1), p.nobs);
                // A fifth of the stored values has to split the design, or the seams between
                // windows would go untested.
                if (budget > 1) {
                    EXPECT_GT(plan.windows(), 2);
                }
                zendrel::RowIndex ix;
                // One index is allocated for the plan and refilled for window after window, so
                // each window must be compared before the next fill replaces it.
                ASSERT_TRUE(plan.allocate(ix));
                // The second pass finds the index holding the last window of the first, so
                // leftovers from an earlier fill would show.
                for (int pass = 0; pass < 2; ++pass)
                    for (int64_t w = 0; w < plan.windows(); ++w) {
                        if (w > 0) {
                            // Together with the last window ending at nobs, this leaves no gap and
                            // no overlap between windows.
                            EXPECT_EQ(plan.first_row(w), plan.end_row(w - 1));
                        }
                        plan.fill(w, ix);
                        EXPECT_TRUE(SameWindow(plan, ix, w, want));
                    }
            }
        }
    }
}

}  // namespace
