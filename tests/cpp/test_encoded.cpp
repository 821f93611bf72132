// The encoded layout against the CSR matrix of the same rows, bit for bit:
// the rows themselves (count_encoded, encode_rows), training through
// zendrel::train and the .C entry point, scoring, and calls without memory.
// The rows' literal reference gathers each row's entries term by term into
// an ordered map, summing repeats in that order.
#include <algorithm>
#include <climits>
#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "bits.h"
#include "failing_alloc.h"
#include "levels.h"
#include "random_inputs.h"
#include "terms.h"
#include "train.h"
#include "zendrel.h"

using zendrel::Layout;
using zendrel::LossBlock;
using zendrel::Status;
using zendrel::TermKind;
using zendrel_test::Rng;
using zendrel_test::SameBits;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();
// Caps the failing cases a seeded loop dumps before it stops. Each loop keeps its own count in
// `reported`, so one broken group of cases doesn't silence the next.
const int kMaxReported = 5;

// Owns the arrays of one term; which fields count depends on `kind`. A numeric term uses `feature`
// and `values`, a categorical one `codes`, `map`, `na_code` and optionally `values`, and a token
// term `codes`, `offsets` and `map`.
struct TermData {
    TermKind kind = TermKind::numeric;
    int feature = 0;
    int na_code = 0;  // categorical: the code an NA code reads as
    bool has_values = false;
    // One value per row. A categorical term without values counts as 1.0 in each row.
    std::vector<double> values;
    // Codes are 1-based positions in `map`, and 0 stands for no level; a map entry of -1 is a
    // level without a feature. A categorical term has one code per row, while a token term lays
    // its rows end to end, with row r in codes[offsets[r]] up to but not including codes[offsets[r
    // + 1]].
    std::vector<int> codes, offsets, map;
};

// Owns a whole encoded matrix, so that the pointers of the Design it hands out have something to
// point into.
struct Encoded {
    int nobs = 0, ncol = 0;
    std::vector<TermData> terms;
    // The array behind Design::terms. It is a member, not a local of design(), because the
    // returned Design keeps a pointer to it.
    std::vector<zendrel::Term> view;

    // Rebuilds `view` from `terms` and returns a Design that borrows from both, so this object
    // must outlive the Design and its terms must not be resized meanwhile. Scalars such as
    // `na_code` are copied into the view, so a change to them needs another call, and that call in
    // turn overwrites the view that earlier Designs point at.
    zendrel::Design design() {
        view.clear();
        for (const TermData& t : terms) {
            zendrel::Term u;
            u.kind = t.kind;
            u.feature = t.feature;
            u.values = t.has_values ? t.values.data() : nullptr;
            u.codes = t.codes.data();
            u.offsets = t.kind == TermKind::tokens ? t.offsets.data() : nullptr;
            u.map = t.map.data();
            u.levels = static_cast<int64_t>(t.map.size());
            u.na_code = t.na_code;
            view.push_back(u);
        }
        zendrel::Design d;
        d.layout = Layout::encoded;
        d.nobs = nobs;
        d.ncol = ncol;
        d.terms = view.data();
        d.nterms = static_cast<int64_t>(view.size());
        return d;
    }
};

// Holds either compressed form: by rows from literal_csr, by columns from csr_to_csc, and
// whichever was asked for from encode. `ptr` begins as {0}, the valid offsets of a matrix with no
// rows, and literal_csr builds on that first element.
struct Csr {
    std::vector<int> ptr{0}, idx;
    std::vector<double> x;
};

// Row r's entries as the layout defines them, literally.
std::map<int, double> literal_row(const Encoded& e, int r) {
    // Keyed by feature, so that walking the map gives the row's entries in rising feature order
    // whatever the order of the terms.
    std::map<int, double> row;
    // Repeats are added in the order the terms and tokens come. That order is part of the expected
    // result, since floating-point sums depend on it: 1e8 and -1e8 with 1e-300 give 0 or 1e-300
    // according to which pair meets first. A sum that comes to zero keeps its entry.
    auto add = [&row](int f, double v) {
        auto it = row.find(f);
        if (it == row.end())
            row.emplace(f, v);
        else
            it->second += v;
    };
    // Turns a 1-based code into a feature, or -1 for none. Code 0 gives -1, and so does INT_MIN,
    // which is how an NA among tokens drops out.
    auto feature_of = [](const TermData& t, int c) { return c > 0 ? t.map[c - 1] : -1; };
    for (const TermData& t : e.terms) {
        if (t.kind == TermKind::numeric) {
            // Both zeros compare equal to 0.0 and leave no entry, while NaN compares unequal and
            // is kept.
            if (t.values[r] != 0.0) add(t.feature, t.values[r]);
        } else if (t.kind == TermKind::categorical) {
            // NA is replaced before the lookup. With `na_code` left at 0 the row gets no entry
            // from this term.
            const int f = feature_of(t, t.codes[r] == INT_MIN ? t.na_code : t.codes[r]);
            const double v = t.has_values ? t.values[r] : 1.0;
            if (f >= 0 && v != 0.0) add(f, v);
        } else {
            // Each token adds 1.0, so a feature named three times in a row ends with the value
            // 3.0.
            for (int a = t.offsets[r]; a < t.offsets[r + 1]; ++a) {
                const int f = feature_of(t, t.codes[a]);
                if (f >= 0) add(f, 1.0);
            }
        }
    }
    return row;
}

// Stacks the literal rows. An offset is pushed after each row, an empty one included, so `ptr`
// ends with nobs + 1 elements and an empty row shows as two equal offsets.
Csr literal_csr(const Encoded& e) {
    Csr c;
    for (int r = 0; r < e.nobs; ++r) {
        for (const auto& fv : literal_row(e, r)) {
            c.idx.push_back(fv.first);
            c.x.push_back(fv.second);
        }
        c.ptr.push_back(static_cast<int>(c.idx.size()));
    }
    return c;
}

// Transposes by counting: entries per column, then column starts, then each entry to the next open
// place of its column. Rows are visited in rising order, which leaves the row indices rising
// within each column.
Csr csr_to_csc(const Csr& r, int nobs, int ncol) {
    Csr c;
    c.ptr.assign(static_cast<size_t>(ncol) + 1, 0);
    // Counted one place to the right, so that the running sum on the next line leaves the start of
    // column j in ptr[j]. The hand-built row test has 2, 1, 0, 2 and 2 entries in its five
    // columns, which gives {0, 2, 3, 3, 5, 7}.
    for (int j : r.idx) ++c.ptr[static_cast<size_t>(j) + 1];
    for (int j = 0; j < ncol; ++j) c.ptr[j + 1] += c.ptr[j];
    c.idx.resize(r.idx.size());
    c.x.resize(r.x.size());
    // A separate cursor per column, because `ptr` has to keep the starts.
    std::vector<int> next(c.ptr.begin(), c.ptr.end() - 1);
    for (int i = 0; i < nobs; ++i)
        for (int a = r.ptr[i]; a < r.ptr[i + 1]; ++a) {
            const int at = next[r.idx[a]]++;
            c.idx[at] = i;
            c.x[at] = r.x[a];
        }
    return c;
}

// Borrows the arrays of `c`, which must therefore outlive the Design.
zendrel::Design csr_design(const Csr& c, int nobs, int ncol) {
    zendrel::Design d;
    d.layout = Layout::csr;
    d.nobs = nobs;
    d.ncol = ncol;
    d.x = c.x.data();
    d.ptr = c.ptr.data();
    d.idx = c.idx.data();
    return d;
}

// The magnitudes are far apart on purpose of summing: 1e-300 vanishes when added to 1.0 and 0.1 is
// rounded when added to 1e8, so a sum taken in another order can show in the bits. Both zeros and
// the occasional NaN exercise the rule for dropped entries.
double value(Rng& g) {
    const double options[] = {0.0, -0.0, 1.0, 1.5, -2.25, 3.0, 0.1, -0.7, 1e-300, 5e-324, 1e8};
    return g.chance(0.01) ? kNaN : g.pick(options);
}

// Gives 0, NA or a code from 1 to `levels`. The second draw happens only when the first fails, so
// NA comes up in about 0.92 * 0.04, or 3.7%, of the calls.
int code(Rng& g, int levels) {
    if (g.chance(0.08)) return 0;
    if (g.chance(0.04)) return INT_MIN;  // NA_integer_
    return 1 + g.below(levels);
}

// Levels draw their features independently, so two levels may share one, and -1 leaves a level
// without any.
std::vector<int> random_map(Rng& g, int levels, int ncol) {
    std::vector<int> map(static_cast<size_t>(levels));
    for (int& m : map) m = g.chance(0.15) ? -1 : g.below(ncol);
    return map;
}

// Few features, so that terms collide; tokens repeat; some token lists are
// long enough to be sorted by std::sort.
Encoded random_encoded(Rng& g, int nobs) {
    Encoded e;
    e.nobs = nobs;
    e.ncol = 1 + g.below(g.chance(0.5) ? 6 : 40);
    // From 0 to 5 terms, so a design with no terms, whose rows are all empty, comes up too.
    const int nterms = g.below(6);
    for (int t = 0; t < nterms; ++t) {
        TermData d;
        // The cast relies on the three kinds being numbered 0, 1 and 2.
        d.kind = static_cast<TermKind>(g.below(3));
        if (d.kind == TermKind::numeric) {
            d.feature = g.below(e.ncol);
            d.has_values = true;
            for (int r = 0; r < nobs; ++r) d.values.push_back(value(g));
        } else {
            const int levels = 1 + g.below(8);
            d.map = random_map(g, levels, e.ncol);
            if (d.kind == TermKind::categorical) {
                // A factor's own codes: NA read as one of its levels, or none.
                if (g.chance(0.5)) d.na_code = 1 + g.below(levels);
                for (int r = 0; r < nobs; ++r) d.codes.push_back(code(g, levels));
                d.has_values = g.chance(0.3);
                if (d.has_values)
                    for (int r = 0; r < nobs; ++r) d.values.push_back(value(g));
            } else {
                // The leading 0 plus one offset after each row makes nobs + 1 offsets, as
                // literal_row reads offsets[r + 1] for the last row as well.
                d.offsets.push_back(0);
                for (int r = 0; r < nobs; ++r) {
                    // Mostly 0 to 5 tokens, and in about one row of twenty 33 to 92.
                    const int len = g.chance(0.05) ? 33 + g.below(60) : g.below(6);
                    for (int a = 0; a < len; ++a) d.codes.push_back(code(g, levels));
                    d.offsets.push_back(static_cast<int>(d.codes.size()));
                }
            }
        }
        e.terms.push_back(d);
    }
    return e;
}

// A dictionary's design: every level and numeric term a feature of its
// own, numbered at random, so that rows come out of term order and no
// feature repeats in a row; up to 80 terms, so that rows are long enough
// to be sorted by key. Some levels have no feature.
Encoded random_dictionary(Rng& g, int nobs) {
    Encoded e;
    e.nobs = nobs;
    const int nterms = g.below(g.chance(0.5) ? 8 : 80);
    std::vector<TermData> terms;
    // The next unused feature, and after the loop the number of features handed out.
    int features = 0;
    for (int t = 0; t < nterms; ++t) {
        TermData d;
        d.kind = g.chance(0.5) ? TermKind::numeric : TermKind::categorical;
        if (d.kind == TermKind::numeric) {
            d.feature = features++;
            d.has_values = true;
            for (int r = 0; r < nobs; ++r) d.values.push_back(value(g));
        } else {
            const int levels = 1 + g.below(8);
            for (int l = 0; l < levels; ++l) d.map.push_back(g.chance(0.1) ? -1 : features++);
            if (g.chance(0.5)) d.na_code = 1 + g.below(levels);
            for (int r = 0; r < nobs; ++r) d.codes.push_back(code(g, levels));
            d.has_values = g.chance(0.3);
            if (d.has_values)
                for (int r = 0; r < nobs; ++r) d.values.push_back(value(g));
        }
        terms.push_back(d);
    }
    // A random permutation of the features: start from the identity, then swap each place from the
    // last down with one at or below it. It is drawn whether or not it gets used.
    std::vector<int> order(static_cast<size_t>(features));
    for (int f = 0; f < features; ++f) order[f] = f;
    for (int f = features - 1; f > 0; --f) std::swap(order[f], order[g.below(f + 1)]);
    // Half the designs keep a first-appearance numbering, nearly in order.
    const bool shuffled = g.chance(0.5);
    // Renumbering waits until the terms are all built, because the permutation needs the final
    // number of features. It maps features one to one, so they stay distinct across terms and
    // levels; -1 is skipped, being no index.
    for (TermData& d : terms) {
        if (d.kind == TermKind::numeric) {
            if (shuffled) d.feature = order[d.feature];
        } else if (shuffled) {
            for (int& m : d.map)
                if (m >= 0) m = order[m];
        }
    }
    // With no terms, or only levels without a feature, the count is 0; the matrix still gets one
    // empty column.
    e.ncol = std::max(1, features);
    e.terms = terms;
    return e;
}

// The three arrays that training updates in place, one element per feature plus one for the
// intercept if there is one.
struct Model {
    std::vector<double> w, z, sqgrad;
};

// About three models in ten start from zero; the others look as if training had already run, with
// `sqgrad` kept non-negative. `w` starts at zero either way.
Model random_model(Rng& g, int nfeat) {
    Model m{std::vector<double>(nfeat, 0.0), std::vector<double>(nfeat, 0.0),
            std::vector<double>(nfeat, 0.0)};
    if (g.chance(0.3)) return m;
    for (int j = 0; j < nfeat; ++j) {
        m.z[j] = g.uniform(-3.0, 3.0);
        m.sqgrad[j] = g.uniform(0.0, 3.0);
    }
    return m;
}

// The settings of one training run. `y` must be set before train_on, which dereferences it; a null
// `weight` means an unweighted run. Both vectors are borrowed.
struct Call {
    bool intercept = false;
    const std::vector<double>* y = nullptr;
    const std::vector<double>* weight = nullptr;
    int64_t epochs = 1;
    int64_t epochs_per_block = 1;
};

struct Trained {
    zendrel::Outcome outcome;
    Model model;
    std::vector<double> loss;
    std::vector<LossBlock> blocks;
};

// Trains a copy of `start`, so that one starting model can serve several runs that are then
// compared. The model, the losses and the blocks are written straight into the vectors of the
// result.
Trained train_on(const zendrel::Design& d, const Model& start, const Call& run) {
    Trained t;
    t.model = start;
    zendrel::Examples ex;
    ex.X = d;
    ex.intercept = run.intercept;
    ex.y = run.y->data();
    ex.weight = run.weight ? run.weight->data() : nullptr;
    // One slot per row and pass, prefilled with a marker so that a step whose loss is not written
    // shows up in the comparison.
    t.loss.assign(static_cast<size_t>(run.epochs * d.nobs), zendrel_test::kSentinel);
    t.blocks.assign(static_cast<size_t>(zendrel::block_count(run.epochs, run.epochs_per_block)),
                    LossBlock{});
    zendrel::LossRecord record;
    record.steps = t.loss.data();
    record.blocks = t.blocks.data();
    record.epochs_per_block = run.epochs_per_block;
    // The four settings are the alpha, beta, lambda1 and lambda2 that the entry point test puts in
    // its Problem. The two places must be changed together, or that test compares different
    // models.
    t.outcome = zendrel::train(ex, {t.model.w.data(), t.model.z.data(), t.model.sqgrad.data()},
                               {0.5, 1.0, 0.01, 0.1}, run.epochs, record, zendrel::Poll{});
    return t;
}

::testing::AssertionResult SameTraining(const Trained& got, const Trained& want) {
    // Names the first output that differs, in this order; the blocks and the outcome are looked at
    // only once the four arrays agree.
    const std::pair<const char*, std::pair<const std::vector<double>*, const std::vector<double>*>>
        outputs[] = {{"w", {&got.model.w, &want.model.w}},
                     {"z", {&got.model.z, &want.model.z}},
                     {"sqgrad", {&got.model.sqgrad, &want.model.sqgrad}},
                     {"loss", {&got.loss, &want.loss}}};
    for (const auto& o : outputs) {
        const ::testing::AssertionResult same = SameBits(*o.second.first, *o.second.second);
        if (!same) return ::testing::AssertionFailure() << o.first << ", " << same.message();
    }
    // Indexes `got` by the length of `want`, so both must come from runs with the same epochs and
    // epochs_per_block.
    for (size_t b = 0; b < want.blocks.size(); ++b) {
        const LossBlock& x = got.blocks[b];
        const LossBlock& y = want.blocks[b];
        if (!zendrel_test::same_bits(x.loss, y.loss) || !zendrel_test::same_bits(x.weight, y.weight) ||
            x.steps != y.steps || x.saturated != y.saturated || x.nan != y.nan)
            return ::testing::AssertionFailure() << "block " << b;
    }
    // Status and step count must agree. The scratch size is left out, since two layouts need not
    // use the same amount of memory.
    if (got.outcome.status != want.outcome.status || got.outcome.steps != want.outcome.steps)
        return ::testing::AssertionFailure() << "outcome";
    return ::testing::AssertionSuccess();
}

std::vector<double> random_labels(Rng& g, int nobs) {
    std::vector<double> y(static_cast<size_t>(nobs));
    for (double& v : y) v = g.chance(0.5) ? 1.0 : 0.0;
    return y;
}

// Includes zeros of both signs and weights sixteen powers of ten apart.
std::vector<double> random_weights(Rng& g, int nobs) {
    const double options[] = {1.0, 0.0, -0.0, 0.5, 2.0, 1e-8, 1e8};
    std::vector<double> w(static_cast<size_t>(nobs));
    for (double& v : w) v = g.pick(options);
    return w;
}

// The compressed matrix that count_encoded and encode_rows write.
Csr encode(const zendrel::Design& d, bool by_column, int threads = 1) {
    // The lists run over columns or rows. Sizes must be known before the entries can be stored,
    // hence two calls: count first, then write. If either fails the result is a default Csr with
    // no entries, which the memory test looks for.
    const int64_t major = by_column ? d.ncol : d.nobs;
    Csr c;
    // The counts go in from ptr + 1, leaving ptr[0] for the 0 set below. The filler -7 is no
    // possible count or index, so an element left unwritten cannot pass for a result.
    c.ptr.assign(static_cast<size_t>(major) + 1, -7);
    if (!zendrel::count_encoded(d, by_column, c.ptr.data() + 1, threads)) return Csr{};
    c.ptr[0] = 0;
    // Turns counts into offsets in place: 3, 0, 2, 2 become 0, 3, 3, 5, 7.
    for (int64_t m = 0; m < major; ++m) c.ptr[m + 1] += c.ptr[m];
    c.idx.assign(static_cast<size_t>(c.ptr[major]), -7);
    c.x.assign(static_cast<size_t>(c.ptr[major]), zendrel_test::kSentinel);
    if (!zendrel::encode_rows(d, by_column, c.ptr.data(), c.idx.data(), c.x.data(), threads))
        return Csr{};
    return c;
}

::testing::AssertionResult SameMatrix(const Csr& got, const Csr& want) {
    // Offsets come first: if they differ, the positions in the other two arrays no longer refer to
    // the same rows.
    if (got.ptr != want.ptr) return ::testing::AssertionFailure() << "offsets differ";
    if (got.idx != want.idx) return ::testing::AssertionFailure() << "indices differ";
    return SameBits(got.x, want.x);
}

TEST(Encoded, AHandBuiltRow) {
    // Features: 0 numeric, 1..3 the levels of a factor, 4 a token feature
    // that the factor's third level shares.
    Encoded e;
    e.nobs = 4;
    e.ncol = 5;
    TermData num;
    num.kind = TermKind::numeric;
    num.feature = 0;
    num.has_values = true;
    // Two zeros that must leave no entry, one of each sign, and a NaN that must be kept.
    num.values = {2.5, -0.0, 0.0, kNaN};
    TermData cat;
    cat.kind = TermKind::categorical;
    cat.codes = {1, 0, 3, INT_MIN};
    // Level 2 has no feature, and level 3 leads to feature 4, which the tokens reach as well.
    cat.map = {1, -1, 4};
    TermData tok;
    tok.kind = TermKind::tokens;
    // Two tokens in the first row, none in the second, four in the third and one in the last.
    tok.offsets = {0, 2, 2, 6, 7};
    tok.codes = {1, 1, 1, 2, 0, 1, 2};
    tok.map = {4, 3};
    e.terms = {num, cat, tok};
    Csr want;
    // The third row shows the summing: the factor's code 3 gives feature 4 a 1.0, and tokens 1, 2,
    // 0, 1 add 1.0 to feature 4, 1.0 to feature 3, nothing, and 1.0 to feature 4. That leaves 1.0
    // at feature 3 and 3.0 at feature 4. The second row has only a negative zero, a code 0 and no
    // tokens, so it is empty.
    want.ptr = {0, 3, 3, 5, 7};
    want.idx = {0, 1, 4, 3, 4, 0, 3};
    want.x = {2.5, 1.0, 2.0, 1.0, 3.0, kNaN, 1.0};
    zendrel::Design d = e.design();
    EXPECT_TRUE(SameMatrix(encode(d, false), want));
    EXPECT_TRUE(SameMatrix(literal_csr(e), want));
    EXPECT_TRUE(SameMatrix(encode(d, true), csr_to_csc(want, e.nobs, e.ncol)));
    // The factor's NA read as its first level: row 4 gains feature 1.
    e.terms[1].na_code = 1;
    Csr with_na;
    with_na.ptr = {0, 3, 3, 5, 8};
    with_na.idx = {0, 1, 4, 3, 4, 0, 1, 3};
    with_na.x = {2.5, 1.0, 2.0, 1.0, 3.0, kNaN, 1.0, 1.0};
    // Taken again because the earlier Design still carries the old `na_code`.
    d = e.design();
    EXPECT_TRUE(SameMatrix(encode(d, false), with_na));
    EXPECT_TRUE(SameMatrix(literal_csr(e), with_na));
    EXPECT_TRUE(SameMatrix(encode(d, true), csr_to_csc(with_na, e.nobs, e.ncol)));
}

TEST(Encoded, RowsAreTheLiteralRows) {
    struct RowsCase {
        const char* name;
        uint64_t seed;
        int cases;
        int nobs;
        Encoded (*make)(Rng&, int);
    };
    const RowsCase cases[] = {
        {"no rows", 0xec0001, 50, 0, random_encoded},
        {"a few rows", 0xec0002, 1500, 7, random_encoded},
        {"many rows", 0xec0003, 40, 700, random_encoded},
        {"a dictionary, a few rows", 0xec0004, 800, 7, random_dictionary},
        {"a dictionary, many rows", 0xec0005, 40, 700, random_dictionary},
        // Enough rows that 2 and 7 threads write parts of them side by side.
        {"rows in parts", 0xec0006, 6, 60000, random_encoded},
        {"a dictionary, rows in parts", 0xec0007, 6, 60000, random_dictionary},
    };
    for (const RowsCase& c : cases) {
        SCOPED_TRACE(c.name);
        Rng g(c.seed);
        int reported = 0;
        for (int i = 0; i < c.cases && reported < kMaxReported; ++i) {
            Encoded e = c.make(g, c.nobs);
            const zendrel::Design d = e.design();
            const Csr want = literal_csr(e);
            ::testing::AssertionResult same = SameMatrix(encode(d, false), want);
            // Later comparisons run only while the earlier ones hold, so `same` keeps the message
            // of the first mismatch. The expected matrix doesn't depend on the number of threads.
            for (const int threads : {2, 7})
                if (same) same = SameMatrix(encode(d, false, threads), want);
            const Csr by_column = csr_to_csc(want, e.nobs, e.ncol);
            for (const int threads : {1, 2, 7})
                if (same) same = SameMatrix(encode(d, true, threads), by_column);
            if (!same) {
                ++reported;
                ADD_FAILURE() << "case " << i << ": " << same.message();
            }
        }
    }
}

TEST(Encoded, TrainingGivesTheBitsOfTheCsrMatrix) {
    struct TrainCase {
        const char* name;
        uint64_t seed;
        int cases;
        int nobs;
        bool intercept;
        bool weighted;
        int64_t epochs;
        int64_t epochs_per_block;
    };
    const TrainCase cases[] = {
        {"plain", 0xec0101, 1000, 9, false, false, 1, 1},
        {"intercept", 0xec0102, 1000, 9, true, false, 2, 1},
        {"weights", 0xec0103, 1000, 9, false, true, 1, 1},
        {"intercept and weights, blocks of two passes", 0xec0104, 500, 9, true, true, 5, 2},
        // Many steps on few features: interleaved records.
        {"many rows", 0xec0105, 30, 600, true, false, 3, 1},
        {"no rows", 0xec0106, 20, 0, true, false, 1, 1},
    };
    for (const TrainCase& c : cases) {
        SCOPED_TRACE(c.name);
        Rng g(c.seed);
        int reported = 0;
        for (int i = 0; i < c.cases && reported < kMaxReported; ++i) {
            Encoded e = random_encoded(g, c.nobs);
            const Csr csr = literal_csr(e);
            const std::vector<double> y = random_labels(g, c.nobs);
            // Drawn even for unweighted cases, which then simply don't pass them on.
            const std::vector<double> weight = random_weights(g, c.nobs);
            // An intercept takes one more element in each model array than the matrix has columns.
            const Model start = random_model(g, e.ncol + (c.intercept ? 1 : 0));
            Call run;
            run.intercept = c.intercept;
            run.y = &y;
            run.weight = c.weighted ? &weight : nullptr;
            run.epochs = c.epochs;
            run.epochs_per_block = c.epochs_per_block;
            // Both runs get the same start, labels and settings, so the layout is the one thing
            // that differs between them.
            const ::testing::AssertionResult same =
                SameTraining(train_on(e.design(), start, run),
                             train_on(csr_design(csr, e.nobs, e.ncol), start, run));
            if (!same) {
                ++reported;
                ADD_FAILURE() << "case " << i << ": " << same.message();
            }
        }
    }
}

TEST(Encoded, TrainingGivesTheBitsOfTheEntryPoint) {
    Rng g(0xec0201);
    int reported = 0;
    for (int i = 0; i < 1000 && reported < kMaxReported; ++i) {
        Encoded e = random_encoded(g, 1 + g.below(12));
        // The entry point takes the matrix by columns, so the literal rows are transposed for it,
        // while train_on gets the encoded terms.
        const Csr csc = csr_to_csc(literal_csr(e), e.nobs, e.ncol);
        zendrel_test::Problem p;
        p.nobs = e.nobs;
        p.nfeat = e.ncol;
        p.epochs = 2;
        p.alpha = 0.5;
        p.beta = 1.0;
        p.lambda1 = 0.01;
        p.lambda2 = 0.1;
        p.colptr = csc.ptr;
        p.rowidx = csc.idx;
        p.xval = csc.x;
        p.y = random_labels(g, e.nobs);
        const Model start = random_model(g, e.ncol);
        p.w = start.w;
        p.z = start.z;
        p.sqgrad = start.sqgrad;
        const zendrel_test::Outcome want = zendrel_test::run_sparse(splognet_qorvax, p);
        Call run;
        run.y = &p.y;
        // Must equal p.epochs, since the loss arrays are compared over their whole length.
        run.epochs = 2;
        const Trained got = train_on(e.design(), start, run);
        ::testing::AssertionResult same = SameBits(got.model.w, want.w);
        if (same) same = SameBits(got.model.z, want.z);
        if (same) same = SameBits(got.model.sqgrad, want.sqgrad);
        if (same) same = SameBits(got.loss, want.loss);
        if (!same) {
            ++reported;
            ADD_FAILURE() << "case " << i << ": " << same.message();
        }
    }
}

// Returns an empty vector when scoring fails. A design without rows gives one too, so emptiness
// proves a failure only when there are rows, as in the memory test with its 200.
std::vector<double> scores(const zendrel::Design& d, bool intercept, const std::vector<double>& w,
                           bool probability) {
    std::vector<double> out(static_cast<size_t>(d.nobs), zendrel_test::kSentinel);
    if (!zendrel::predict_sparse(d, intercept, w.data(), probability, out.data())) return {};
    return out;
}

TEST(Encoded, ScoresAreTheCsrMatrixScores) {
    Rng g(0xec0301);
    int reported = 0;
    for (int i = 0; i < 1500 && reported < kMaxReported; ++i) {
        Encoded e = random_encoded(g, g.below(12));
        const Csr csr = literal_csr(e);
        const bool intercept = g.chance(0.5);
        // The bool adds 1 when there is an intercept, making room for its weight.
        std::vector<double> w(static_cast<size_t>(e.ncol + intercept));
        // Infinite and NaN weights carry the comparison past finite sums; opposite infinities in
        // one row, for instance, add up to NaN.
        const double odd[] = {kInf, -kInf, kNaN};
        for (double& v : w) v = g.chance(0.03) ? g.pick(odd) : g.uniform(-2.0, 2.0);
        const bool probability = g.chance(0.5);
        const ::testing::AssertionResult same =
            SameBits(scores(e.design(), intercept, w, probability),
                     scores(csr_design(csr, e.nobs, e.ncol), intercept, w, probability));
        if (!same) {
            ++reported;
            ADD_FAILURE() << "case " << i << ": " << same.message();
        }
    }
}

TEST(Encoded, WithoutMemoryNothingIsWritten) {
    Rng g(0xec0401);
    Encoded e = random_encoded(g, 200);
    while (e.terms.empty()) e = random_encoded(g, 200);
    const zendrel::Design d = e.design();
    const std::vector<double> y = random_labels(g, e.nobs);
    const Model start = random_model(g, e.ncol + 1);
    Call run;
    run.intercept = true;
    run.y = &y;
    // The same run with no allocation made to fail, as the result to expect once training gets
    // through.
    const Trained plain = train_on(d, start, run);
    ASSERT_TRUE(plain.outcome.status == Status::ok);
    const std::vector<double> w(static_cast<size_t>(e.ncol + 1), 0.25);
    // Moves the failure one allocation further on each round until training no longer runs out of
    // memory. Declared outside the loop because the checks at the end need the value it stopped
    // at.
    long n = 0;
    for (; n < 20; ++n) {
        Trained t;
        Csr by_rows, by_columns;
        std::vector<double> scored;
        {
            // Lives in a block of its own, so that it is gone before the checks below, which
            // allocate strings and vectors themselves.
            zendrel_test::FailAllocation fail(n);
            t = train_on(d, start, run);
            by_rows = encode(d, false);
            by_columns = encode(d, true);
            scored = scores(d, true, w, true);
        }
        // Training got past its last allocation, so this round must give the full result, and the
        // search ends.
        if (t.outcome.status != Status::no_memory) {
            EXPECT_TRUE(SameTraining(t, plain)) << "allocation " << n << " on";
            break;
        }
        SCOPED_TRACE("allocation " + std::to_string(n) + " fails");
        EXPECT_GT(t.outcome.scratch_bytes, 0u);
        // A failed run must leave the model as it was and the loss slots at their marker, so that
        // a caller can go on with what it had.
        EXPECT_TRUE(SameBits(t.model.w, start.w));
        EXPECT_TRUE(SameBits(t.model.z, start.z));
        EXPECT_TRUE(SameBits(t.model.sqgrad, start.sqgrad));
        EXPECT_TRUE(SameBits(t.loss, std::vector<double>(t.loss.size(), zendrel_test::kSentinel)));
        // Looks at `idx` and not `ptr`, because the Csr that encode returns on failure still has
        // the single 0 in `ptr`.
        EXPECT_TRUE(by_rows.idx.empty() && by_columns.idx.empty() && scored.empty());
    }
    // Stopping at 0 would mean that no failure was ever seen, and reaching 20 that training never
    // got through, so either would leave half of the test undone.
    EXPECT_GT(n, 0);
    EXPECT_LT(n, 20);
}

}  // namespace

// Level combinations numbered by first appearance: the same numbers whether
// the combinations fit a table (few levels) or go through hashing (levels
// far more than rows), NA read as its level or kept as the one combination
// "NA", and a code outside the levels refused.
TEST(Levels, CombinationsAreNumberedByFirstAppearance) {
    const int NA = zendrel::kNaCode;
    // One vector of codes per factor, with `levels` and `na` in the same order. An `na` equal to
    // NA keeps NA as such; another value is the level it reads as. `renumbered` holds a number per
    // row, and `first` the 1-based row where each number first appears.
    struct Case {
        std::string name;
        std::vector<std::vector<int>> codes;
        std::vector<int64_t> levels;
        std::vector<int> na;
        std::vector<int> renumbered, first;
        zendrel::NumberStatus status;
    };
    // In "many levels hash" the rows are (7, 100000), (99999, 1), (7, 100000) and (5, 1), which
    // number as 1, 2, 1, 3 with first rows 1, 2 and 4. In "NA stays one combination" rows 2 and 4
    // share number 2 although their second codes differ: one NA decides for the whole row.
    const std::vector<Case> cases = {
        {"one factor", {{3, 1, 3, 2, 1}}, {3}, {NA}, {1, 2, 1, 3, 2}, {1, 2, 4}, zendrel::NumberStatus::ok},
        {"NA read as a level", {{2, NA, 2, NA}}, {3}, {3}, {1, 2, 1, 2}, {1, 2}, zendrel::NumberStatus::ok},
        {"two factors", {{1, 1, 2, 1}, {2, 1, 2, 2}}, {2, 2}, {NA, NA}, {1, 2, 3, 1}, {1, 2, 3},
         zendrel::NumberStatus::ok},
        {"many levels hash", {{7, 99999, 7, 5}, {100000, 1, 100000, 1}}, {100000, 100000}, {NA, NA},
         {1, 2, 1, 3}, {1, 2, 4}, zendrel::NumberStatus::ok},
        {"NA stays one combination", {{1, NA, 2, NA}, {1, 1, 2, 2}}, {2, 2}, {NA, NA}, {1, 2, 3, 2},
         {1, 2, 3}, zendrel::NumberStatus::ok},
        {"NA stays, hashed", {{1, NA, 2, NA}, {1, 1, 2, 2}}, {100000, 100000}, {NA, NA},
         {1, 2, 3, 2}, {1, 2, 3}, zendrel::NumberStatus::ok},
        {"code above the levels", {{1, 4}}, {3}, {NA}, {}, {}, zendrel::NumberStatus::bad_code},
        {"code 0", {{1, 0}}, {3}, {NA}, {}, {}, zendrel::NumberStatus::bad_code},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<zendrel::Factor> factors(c.codes.size());
        for (size_t f = 0; f < c.codes.size(); ++f)
            factors[f] = {c.codes[f].data(), c.levels[f], c.na[f]};
        const int64_t nobs = static_cast<int64_t>(c.codes[0].size());
        // Sized for the worst case, in which each row is a combination of its own; `first` is cut
        // to the n found before it is compared.
        std::vector<int> renumbered(nobs), first(nobs);
        int64_t n = -1;
        const zendrel::NumberStatus status = zendrel::number_combinations(
            factors.data(), static_cast<int>(factors.size()), nobs, renumbered.data(),
            first.data(), &n);
        EXPECT_EQ(status, c.status);
        // A refused case has no numbers to compare; its expected lists are empty.
        if (status != zendrel::NumberStatus::ok) continue;
        first.resize(n);
        EXPECT_EQ(renumbered, c.renumbered);
        EXPECT_EQ(first, c.first);
        // Read in place: the same first rows, no numbers written.
        std::vector<int> first_only(nobs);
        int64_t m = -1;
        EXPECT_EQ(zendrel::number_combinations(factors.data(), static_cast<int>(factors.size()),
                                               nobs, nullptr, first_only.data(), &m),
                  zendrel::NumberStatus::ok);
        first_only.resize(m);
        EXPECT_EQ(first_only, c.first);
    }
}

TEST(Levels, ItemsAreNumberedByFirstAppearanceThroughTableGrowth) {
    // Enough distinct items to grow the table several times.
    std::vector<int> store(5000);
    std::vector<const void*> items;
    // The items are addresses, and `store` exists only to supply 5000 distinct ones. As 7919 and
    // 5000 have no common factor, each run of 5000 steps visits every element once in scattered
    // order: 0, 2919, 838 and so on. Each item thus turns up four times, first within the opening
    // 5000.
    for (int a = 0; a < 20000; ++a) items.push_back(&store[(a * 7919) % 5000]);
    std::vector<int> codes(items.size()), first(items.size());
    int64_t n = -1;
    ASSERT_EQ(zendrel::number_items(items.data(), static_cast<int64_t>(items.size()), codes.data(),
                                    first.data(), &n),
              zendrel::NumberStatus::ok);
    // Fatal on a mismatch, because the loop below indexes `first` by item number.
    ASSERT_EQ(n, 5000);
    std::map<const void*, int> seen;
    for (size_t a = 0; a < items.size(); ++a) {
        auto it = seen.find(items[a]);
        if (it == seen.end()) {
            // The size is read before the insertion, so the first item gets 1, the next 2,
            // matching the 1-based codes.
            it = seen.emplace(items[a], static_cast<int>(seen.size()) + 1).first;
            EXPECT_EQ(first[it->second - 1], static_cast<int>(a) + 1);
        }
        EXPECT_EQ(codes[a], it->second);
    }
}

namespace {

TEST(Terms, CodesMapsAndOffsetsInRange) {
    // Each case sets codes, a map and offsets side by side, and the three checks are judged
    // independently.
    struct RangeCase {
        const char* name;
        std::vector<int> codes, map, offsets;
        bool codes_ok, map_ok, offsets_ok;
    };
    const RangeCase cases[] = {
        {"all in range", {0, 1, 3, INT_MIN}, {-1, 0, 4}, {0, 0, 2, 4}, true, true, true},
        {"a code above the levels", {1, 4}, {0, 1, 2}, {0, 1, 1}, false, true, true},
        {"a negative code", {-1, 1}, {0, -2, 1}, {0, 2, 1}, false, false, false},
        {"a map entry past the features", {2}, {0, 5}, {0, 3}, true, false, true},
    };
    // With 3 levels the codes 0 to 3 and NA pass, while 4 and -1 do not. With 5 columns a map
    // entry may run from -1 to 4, so -2 and 5 are refused.
    const int64_t levels = 3, ncol = 5;
    for (const RangeCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(zendrel::codes_in_range(c.codes.data(), static_cast<int64_t>(c.codes.size()),
                                          levels),
                  c.codes_ok);
        EXPECT_EQ(zendrel::map_in_range(c.map.data(), static_cast<int64_t>(c.map.size()), ncol),
                  c.map_ok);
        // Passes the number of lists, one less than the number of offsets. Equal neighbours are an
        // empty list and pass, as in {0, 0, 2, 4}; {0, 2, 1} fails because it falls from 2 to 1.
        EXPECT_EQ(zendrel::offsets_rise(c.offsets.data(),
                                        static_cast<int64_t>(c.offsets.size()) - 1),
                  c.offsets_ok);
    }
}

}  // namespace
