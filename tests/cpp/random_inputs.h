// Training problems for the two training entry points: a plain record of all
// the arguments, a runner that calls an implementation inside sentinel guard
// bands and reports what it touched that it must not, and a seeded generator
// of small problems full of awkward values. Free of any test framework, so
// that the fuzzer can use it as it stands.
#ifndef ZENDREL_TESTS_RANDOM_INPUTS_H
#define ZENDREL_TESTS_RANDOM_INPUTS_H

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace zendrel_test {

// Every argument of one training call. The dense matrix X serves
// lognet_qorvax, the three compressed-column arrays serve splognet_qorvax.
struct Problem {
    int nobs = 0, nfeat = 0, epochs = 1, save_loss = 1;
    std::vector<double> X;
    std::vector<double> xval;
    std::vector<int> colptr{0}, rowidx;
    std::vector<double> y;
    double alpha = 0.1, beta = 1.0, lambda1 = 0.0, lambda2 = 0.0;
    std::vector<double> w, z, sqgrad;  // the starting model
};

// The four outputs after a call. fault lists, one per line, every guard
// band or input that the call changed; it is empty after a clean call.
struct Outcome {
    std::vector<double> w, z, sqgrad, loss;
    std::string fault;
};

using DenseTrain = void (*)(const double*, double*, const double*, const int*, const int*,
                            double*, double*, double*, const int*, const double*,
                            const double*, const double*, const double*, const int*);
using SparseTrain = void (*)(const double*, const int*, const int*, double*, const double*,
                             const int*, const int*, double*, double*, double*, const int*,
                             const double*, const double*, const double*, const double*,
                             const int*);

// Fills the loss array and the guard bands. Finite, so that a bitwise
// comparison that lets any NaN equal any NaN still sees it overwritten, and
// a value no training step produces.
const double kSentinel = -1.2345678901234567e+89;
const std::size_t kGuard = 8;

inline uint64_t raw_bits(double x) {
    uint64_t u;
    std::memcpy(&u, &x, sizeof u);
    return u;
}

// Number of loss slots a call owns: epochs * nobs, or none when either is
// negative or zero.
inline std::size_t loss_length(const Problem& p) {
    if (p.nobs <= 0 || p.epochs <= 0) return 0;
    return static_cast<std::size_t>(p.nobs) * static_cast<std::size_t>(p.epochs);
}

// An output array with kGuard sentinels on each side.
class Guarded {
  public:
    explicit Guarded(const std::vector<double>& init)
        : buf_(init.size() + 2 * kGuard, kSentinel), n_(init.size()) {
        for (std::size_t i = 0; i < n_; ++i) buf_[kGuard + i] = init[i];
    }
    double* data() { return buf_.data() + kGuard; }
    std::vector<double> contents() const {
        return std::vector<double>(buf_.begin() + kGuard, buf_.begin() + kGuard + n_);
    }
    bool bands_intact() const {
        for (std::size_t i = 0; i < kGuard; ++i)
            if (raw_bits(buf_[i]) != raw_bits(kSentinel) ||
                raw_bits(buf_[kGuard + n_ + i]) != raw_bits(kSentinel))
                return false;
        return true;
    }

  private:
    std::vector<double> buf_;
    std::size_t n_;
};

template <typename T>
bool same_raw(const std::vector<T>& a, const std::vector<T>& b) {
    return a.size() == b.size() &&
           (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0);
}

// The scalars are passed by the address of a copy, checked after the call.
struct Scalars {
    int nobs, nfeat, epochs, save_loss;
    double alpha, beta, lambda1, lambda2;
    explicit Scalars(const Problem& p)
        : nobs(p.nobs), nfeat(p.nfeat), epochs(p.epochs), save_loss(p.save_loss),
          alpha(p.alpha), beta(p.beta), lambda1(p.lambda1), lambda2(p.lambda2) {}
    bool same_as(const Problem& p) const {
        return nobs == p.nobs && nfeat == p.nfeat && epochs == p.epochs &&
               save_loss == p.save_loss && raw_bits(alpha) == raw_bits(p.alpha) &&
               raw_bits(beta) == raw_bits(p.beta) && raw_bits(lambda1) == raw_bits(p.lambda1) &&
               raw_bits(lambda2) == raw_bits(p.lambda2);
    }
};

struct Outputs {
    Guarded w, z, sqgrad, loss;
    explicit Outputs(const Problem& p)
        : w(p.w), z(p.z), sqgrad(p.sqgrad),
          loss(std::vector<double>(loss_length(p), kSentinel)) {}
    Outcome finish(std::string fault) const {
        if (!w.bands_intact()) fault += "wrote outside w\n";
        if (!z.bands_intact()) fault += "wrote outside z\n";
        if (!sqgrad.bands_intact()) fault += "wrote outside sqgrad\n";
        if (!loss.bands_intact()) fault += "wrote outside loss\n";
        return {w.contents(), z.contents(), sqgrad.contents(), loss.contents(), fault};
    }
};

// Runs a dense training call on copies of the problem's arrays. The inputs
// are exact-size heap arrays, so that the address sanitizer sees any read
// past their ends; the outputs sit inside guard bands.
inline Outcome run_dense(DenseTrain train, const Problem& p) {
    const std::vector<double> X = p.X, y = p.y;
    Scalars s(p);
    Outputs out(p);
    train(X.data(), out.w.data(), y.data(), &s.nobs, &s.nfeat, out.z.data(), out.sqgrad.data(),
          out.loss.data(), &s.epochs, &s.alpha, &s.beta, &s.lambda1, &s.lambda2, &s.save_loss);
    std::string fault;
    if (!same_raw(X, p.X)) fault += "changed X\n";
    if (!same_raw(y, p.y)) fault += "changed y\n";
    if (!s.same_as(p)) fault += "changed a scalar argument\n";
    return out.finish(fault);
}

inline Outcome run_sparse(SparseTrain train, const Problem& p) {
    const std::vector<double> xval = p.xval, y = p.y;
    const std::vector<int> colptr = p.colptr, rowidx = p.rowidx;
    Scalars s(p);
    Outputs out(p);
    train(xval.data(), colptr.data(), rowidx.data(), out.w.data(), y.data(), &s.nobs, &s.nfeat,
          out.z.data(), out.sqgrad.data(), out.loss.data(), &s.epochs, &s.alpha, &s.beta,
          &s.lambda1, &s.lambda2, &s.save_loss);
    std::string fault;
    if (!same_raw(xval, p.xval)) fault += "changed xval\n";
    if (!same_raw(colptr, p.colptr)) fault += "changed colptr\n";
    if (!same_raw(rowidx, p.rowidx)) fault += "changed rowidx\n";
    if (!same_raw(y, p.y)) fault += "changed y\n";
    if (!s.same_as(p)) fault += "changed a scalar argument\n";
    return out.finish(fault);
}

// The problem's matrix in compressed-column form: every value of X other
// than +0 and -0 is stored, NaN included, in row order.
inline Problem dense_to_csc(const Problem& dense) {
    Problem p = dense;
    p.X.clear();
    p.xval.clear();
    p.rowidx.clear();
    p.colptr.assign(1, 0);
    for (int j = 0; j < dense.nfeat; ++j) {
        for (int r = 0; r < dense.nobs; ++r) {
            const double v = dense.X[r + static_cast<std::size_t>(j) * dense.nobs];
            if (v != 0.0 || std::isnan(v)) {
                p.xval.push_back(v);
                p.rowidx.push_back(r);
            }
        }
        p.colptr.push_back(static_cast<int>(p.xval.size()));
    }
    return p;
}

// A readable dump of a problem, enough to rebuild it by hand.
inline std::string describe(const Problem& p) {
    std::string s;
    char buf[256];
    auto add_doubles = [&](const char* name, const std::vector<double>& v) {
        s += name;
        s += " = {";
        for (std::size_t i = 0; i < v.size(); ++i) {
            std::snprintf(buf, sizeof buf, "%s%.17g", i ? ", " : "", v[i]);
            s += buf;
        }
        s += "}\n";
    };
    auto add_ints = [&](const char* name, const std::vector<int>& v) {
        s += name;
        s += " = {";
        for (std::size_t i = 0; i < v.size(); ++i) {
            std::snprintf(buf, sizeof buf, "%s%d", i ? ", " : "", v[i]);
            s += buf;
        }
        s += "}\n";
    };
    std::snprintf(buf, sizeof buf, "nobs = %d, nfeat = %d, epochs = %d, save_loss = %d\n",
                  p.nobs, p.nfeat, p.epochs, p.save_loss);
    s += buf;
    std::snprintf(buf, sizeof buf, "alpha = %.17g, beta = %.17g, lambda1 = %.17g, lambda2 = %.17g\n",
                  p.alpha, p.beta, p.lambda1, p.lambda2);
    s += buf;
    add_doubles("X", p.X);
    add_doubles("xval", p.xval);
    add_ints("colptr", p.colptr);
    add_ints("rowidx", p.rowidx);
    add_doubles("y", p.y);
    add_doubles("w", p.w);
    add_doubles("z", p.z);
    add_doubles("sqgrad", p.sqgrad);
    return s;
}

// splitmix64: tiny, fast, and the same sequence on every platform and
// standard library, unlike the <random> distributions.
class Rng {
  public:
    explicit Rng(uint64_t seed) : state_(seed) {}
    uint64_t next() {
        uint64_t x = (state_ += 0x9e3779b97f4a7c15ULL);
        x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
        x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
        return x ^ (x >> 31);
    }
    double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }  // [0, 1)
    double uniform(double lo, double hi) { return lo + (hi - lo) * uniform(); }
    int below(int n) { return static_cast<int>(next() % static_cast<uint64_t>(n)); }
    bool chance(double p) { return uniform() < p; }
    template <typename T, std::size_t N>
    T pick(const T (&options)[N]) {
        return options[next() % N];
    }

  private:
    uint64_t state_;
};

// How rough a generated problem is. A tame problem has finite, moderate data
// and well-formed arguments, so that long runs stay finite and the numbers
// that matter are compared; each rough trait is switched on independently.
struct Roughness {
    double awkward_share = 0.0;  // share of data values drawn from the awkward list
    bool bad_rows = false;        // sparse columns whose rows go backwards, repeat or leave the range
    bool odd_start = false;       // non-finite or negative starting w, z, sqgrad
    bool odd_hyper = false;       // zero, negative, NaN or infinite hyper-parameters
    bool odd_labels = false;      // labels other than 0 and 1
    bool negative_count = false;  // one of nobs, nfeat, epochs below zero
};

inline Roughness random_roughness(Rng& g) {
    Roughness r;
    if (g.chance(0.4)) return r;
    r.awkward_share = g.chance(0.5) ? g.uniform(0.0, 0.3) : 0.0;
    r.bad_rows = g.chance(0.4);
    r.odd_start = g.chance(0.3);
    r.odd_hyper = g.chance(0.3);
    r.odd_labels = g.chance(0.3);
    r.negative_count = g.chance(0.05);
    return r;
}

inline double awkward_value(Rng& g) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double max = std::numeric_limits<double>::max();
    const double options[] = {0.0,     -0.0,    nan,     -nan,   inf,    -inf,
                              5e-324,  -5e-324, 1e-310,  -3e-320, 2.2250738585072014e-308,
                              max,     -max,    1e300,   -1e200, 1e154,  -3e160,
                              710.0,   -745.0,  40.0,    -40.0,  1e-160};
    return g.pick(options);
}

// A data value: mostly small integers and moderate reals, with the given
// share of awkward ones.
inline double data_value(Rng& g, double awkward_share) {
    if (g.chance(awkward_share)) return awkward_value(g);
    if (g.chance(0.3)) return static_cast<double>(g.below(7) - 3);
    return g.uniform(-4.0, 4.0);
}

inline int random_count(Rng& g, int small, int large) {
    return g.chance(0.6) ? g.below(small + 1) : g.below(large + 1);
}

inline void random_model_and_hyper(Rng& g, const Roughness& rough, Problem& p) {
    const std::size_t nf = p.nfeat > 0 ? static_cast<std::size_t>(p.nfeat) : 0;
    p.w.assign(nf, 0.0);
    p.z.assign(nf, 0.0);
    p.sqgrad.assign(nf, 0.0);
    if (g.chance(0.5)) {
        for (std::size_t j = 0; j < nf; ++j) {
            p.w[j] = g.uniform(-2.0, 2.0);
            p.z[j] = g.uniform(-3.0, 3.0);
            p.sqgrad[j] = g.uniform(0.0, 3.0);
        }
    }
    if (rough.odd_start) {
        for (std::size_t j = 0; j < nf; ++j) {
            if (g.chance(0.2)) p.w[j] = awkward_value(g);
            if (g.chance(0.2)) p.z[j] = awkward_value(g);
            if (g.chance(0.2)) p.sqgrad[j] = g.chance(0.5) ? awkward_value(g) : -g.uniform(0.0, 2.0);
        }
    }

    p.alpha = g.uniform(0.02, 1.0);
    p.beta = g.chance(0.5) ? 1.0 : g.uniform(0.0, 2.0);
    const double lambdas[] = {0.0, 0.0, 0.1, 0.5, 1.0};
    p.lambda1 = g.chance(0.3) ? g.uniform(0.0, 1.0) : g.pick(lambdas);
    p.lambda2 = g.chance(0.3) ? g.uniform(0.0, 2.0) : g.pick(lambdas);
    if (rough.odd_hyper) {
        const double inf = std::numeric_limits<double>::infinity();
        const double nan = std::numeric_limits<double>::quiet_NaN();
        const double odd[] = {0.0, -0.0, -0.5, -1.0, nan, inf, -inf, 5e-324, 1e300};
        if (g.chance(0.4)) p.alpha = g.pick(odd);
        if (g.chance(0.4)) p.beta = g.pick(odd);
        if (g.chance(0.4)) p.lambda1 = g.pick(odd);
        if (g.chance(0.4)) p.lambda2 = g.pick(odd);
    }
}

inline void random_labels(Rng& g, const Roughness& rough, Problem& p) {
    p.y.assign(p.nobs > 0 ? static_cast<std::size_t>(p.nobs) : 0, 0.0);
    const double odd[] = {0.5, -1.0, 2.0, 0.25, std::numeric_limits<double>::quiet_NaN(),
                          std::numeric_limits<double>::infinity(), -0.0};
    for (double& y : p.y) y = rough.odd_labels && g.chance(0.2) ? g.pick(odd) : g.below(2);
}

// The counts of a problem. Drawn at random by default; the larger-shape
// tests give their own.
struct Shape {
    int nobs, nfeat, epochs;
};

inline Shape random_shape(Rng& g, const Roughness& rough) {
    Shape s{random_count(g, 6, 40), random_count(g, 6, 48), g.chance(0.05) ? 0 : 1 + g.below(4)};
    if (rough.negative_count) {
        const int negative[] = {-1, -2, INT_MIN};
        switch (g.below(4)) {
            case 0: s.nobs = g.pick(negative); break;
            case 1: s.nfeat = g.pick(negative); break;
            case 2: s.epochs = g.pick(negative); break;
            default: s.nobs = -1; s.epochs = g.pick(negative); break;  // a positive product
        }
    }
    return s;
}

inline void set_counts(Rng& g, const Shape& shape, Problem& p) {
    p.nobs = shape.nobs;
    p.nfeat = shape.nfeat;
    p.epochs = shape.epochs;
    const int save[] = {1, 1, 0, 0, -3};
    p.save_loss = g.pick(save);
}

// A random problem for lognet_qorvax: X with many +0 and -0 entries, some
// all-zero rows and columns.
inline Problem random_dense_problem(Rng& g, const Roughness& rough, const Shape& shape) {
    Problem p;
    set_counts(g, shape, p);
    const int nobs = p.nobs > 0 ? p.nobs : 0, nfeat = p.nfeat > 0 ? p.nfeat : 0;
    const double zero_share = g.uniform(0.0, 0.9);
    p.X.assign(static_cast<std::size_t>(nobs) * nfeat, 0.0);
    for (double& v : p.X)
        v = g.chance(zero_share) ? (g.chance(0.5) ? 0.0 : -0.0) : data_value(g, rough.awkward_share);
    if (nobs > 0 && g.chance(0.3)) {
        const int r = g.below(nobs);
        for (int j = 0; j < nfeat; ++j) p.X[r + static_cast<std::size_t>(j) * nobs] = g.chance(0.5) ? 0.0 : -0.0;
    }
    if (nfeat > 0 && g.chance(0.3)) {
        const int j = g.below(nfeat);
        for (int r = 0; r < nobs; ++r) p.X[r + static_cast<std::size_t>(j) * nobs] = 0.0;
    }
    random_labels(g, rough, p);
    random_model_and_hyper(g, rough, p);
    return p;
}

// A random problem for splognet_qorvax: columns of varying density (empty
// ones included), stored zeros, and with bad_rows some columns whose rows
// go backwards, repeat or leave 0 .. nobs - 1. colptr is always well formed.
inline Problem random_sparse_problem(Rng& g, const Roughness& rough, const Shape& shape) {
    Problem p;
    set_counts(g, shape, p);
    const int nobs = p.nobs > 0 ? p.nobs : 0, nfeat = p.nfeat > 0 ? p.nfeat : 0;
    p.colptr.assign(1, 0);
    for (int j = 0; j < nfeat; ++j) {
        const double density = g.chance(0.15) ? 0.0 : g.uniform(0.0, 1.0);
        std::vector<int> rows;
        for (int r = 0; r < nobs; ++r)
            if (g.chance(density)) rows.push_back(r);
        if (rough.bad_rows && g.chance(0.4)) {
            const int out_of_range[] = {-1, -7, INT_MIN, INT_MAX};
            const std::size_t at = rows.empty() ? 0 : static_cast<std::size_t>(g.below(static_cast<int>(rows.size()) + 1));
            switch (g.below(5)) {
                case 0:  // two neighbours swapped: the later one goes backwards
                    if (rows.size() >= 2) std::swap(rows[at % (rows.size() - 1)], rows[at % (rows.size() - 1) + 1]);
                    break;
                case 1:  // a row stored twice
                    if (!rows.empty()) rows.insert(rows.begin() + at % rows.size(), rows[at % rows.size()]);
                    break;
                case 2:  // a row past the last one
                    rows.insert(rows.begin() + at, nobs + g.below(3));
                    break;
                case 3:
                    rows.insert(rows.begin() + at, g.pick(out_of_range));
                    break;
                default:  // the whole column backwards
                    rows.assign(rows.rbegin(), rows.rend());
                    break;
            }
        }
        for (int r : rows) {
            p.rowidx.push_back(r);
            p.xval.push_back(g.chance(0.1) ? (g.chance(0.5) ? 0.0 : -0.0) : data_value(g, rough.awkward_share));
        }
        p.colptr.push_back(static_cast<int>(p.xval.size()));
    }
    random_labels(g, rough, p);
    random_model_and_hyper(g, rough, p);
    return p;
}

inline Problem random_dense_problem(Rng& g) {
    const Roughness rough = random_roughness(g);
    return random_dense_problem(g, rough, random_shape(g, rough));
}

inline Problem random_sparse_problem(Rng& g) {
    const Roughness rough = random_roughness(g);
    return random_sparse_problem(g, rough, random_shape(g, rough));
}

}  // namespace zendrel_test

#endif
