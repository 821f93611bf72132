// Training speed of the library's entry points called directly, beside the
// slow literal reference of the tests and the yardstick, in one binary so
// every ratio comes from one run. Single-threaded throughout. Each
// iteration starts from a zero model; only the training call is timed
// (manual time, wall clock).
//
//   zendrel_bench_train [Google Benchmark flags] [--sparse=a,b,l1,l2]
//                       [--dense=a,b,l1,l2] [--save_loss=0|1]

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "data.h"
#include "options.h"
#include "reference.h"
#include "yardstick.h"
#include "zendrel.h"

namespace zb = zendrel_bench;

namespace {

zb::Hyper sparse_hyper{0.1, 1.0, 1.0, 1.0};
zb::Hyper dense_hyper{0.1, 1.0, 1.0, 1.0};
int save_loss = 1;

constexpr int64_t kMillion = 1000000;

// One data set in memory at a time: the benchmarks are registered so that
// those sharing a set run one after another.
const zb::SparseSet& ctr(int64_t rows, int64_t nfeat) {
    static std::unique_ptr<zb::SparseSet> set;
    if (!set || set->nrow != rows || set->ncol != nfeat) {
        set.reset();
        set = std::make_unique<zb::SparseSet>(zb::make_ctr(rows, nfeat, zb::kSeedCtrTrain));
    }
    return *set;
}

const zb::DenseSet& dense(int64_t rows, int64_t cols) {
    static std::unique_ptr<zb::DenseSet> set;
    if (!set || set->nrow != rows || set->ncol != cols) {
        set.reset();
        set = std::make_unique<zb::DenseSet>(zb::make_dense(rows, cols, zb::kSeedDenseTrain));
    }
    return *set;
}

struct Model {
    std::vector<double> w, z, sqgrad, loss;
    Model(int64_t nfeat, int64_t steps)
        : w(nfeat), z(nfeat), sqgrad(nfeat), loss(static_cast<size_t>(steps)) {}
    void reset() {
        std::fill(w.begin(), w.end(), 0.0);
        std::fill(z.begin(), z.end(), 0.0);
        std::fill(sqgrad.begin(), sqgrad.end(), 0.0);
    }
};

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

// Runs fn on a fresh model every iteration and times only fn. This machine
// is shared, so the counters take the best iteration: ns_per_value (per
// stored value or matrix element) and rows_per_s; best_ms and mean_ms are
// the best and mean times of one call.
void timed(benchmark::State& st, Model& m, int64_t values, int64_t rows,
           const std::function<void()>& fn) {
    double total = 0.0, best = 1e300;
    for (auto _ : st) {
        m.reset();
        const auto t0 = std::chrono::steady_clock::now();
        fn();
        const auto t1 = std::chrono::steady_clock::now();
        const double s = std::chrono::duration<double>(t1 - t0).count();
        st.SetIterationTime(s);
        total += s;
        best = std::min(best, s);
        benchmark::DoNotOptimize(m.w.data());
        benchmark::ClobberMemory();
    }
    const double n = static_cast<double>(st.iterations());
    st.counters["ns_per_value"] = best * 1e9 / static_cast<double>(values);
    st.counters["rows_per_s"] = static_cast<double>(rows) / best;
    st.counters["best_ms"] = best * 1e3;
    st.counters["mean_ms"] = total * 1e3 / n;
    st.counters["values"] = static_cast<double>(values);
}

std::string tag(const char* what, int64_t rows, int64_t cols, int epochs = 1) {
    std::string s = std::string(what) + "/rows:" + std::to_string(rows) + "/nfeat:" + std::to_string(cols);
    if (epochs != 1) s += "/epochs:" + std::to_string(epochs);
    return s;
}

void library_sparse(benchmark::State& st, int64_t rows, int64_t nfeat, int epochs) {
    const auto& s = ctr(rows, nfeat);
    Model m(nfeat, rows * epochs);
    const int nobs = static_cast<int>(rows), nf = static_cast<int>(nfeat), ep = epochs;
    const zb::Hyper h = sparse_hyper;
    timed(st, m, s.nnz() * epochs, rows * epochs, [&] {
        splognet_qorvax(s.col_val.data(), s.col_ptr.data(), s.col_row.data(), m.w.data(),
                        s.y.data(), &nobs, &nf, m.z.data(), m.sqgrad.data(), m.loss.data(), &ep,
                        &h.alpha, &h.beta, &h.lambda1, &h.lambda2, &save_loss);
    });
}

void yardstick_sparse(benchmark::State& st, int64_t rows, int64_t nfeat, bool prefetch) {
    const auto& s = ctr(rows, nfeat);
    Model m(nfeat, rows);
    timed(st, m, s.nnz(), rows, [&] {
        zb::yardstick_sparse(s.row_ptr.data(), s.row_col.data(), s.row_val.data(), s.y.data(), rows,
                             m.w.data(), m.z.data(), m.sqgrad.data(), m.loss.data(), 1,
                             sparse_hyper, save_loss != 0, prefetch);
    });
}

void yardstick_interleaved(benchmark::State& st, int64_t rows, int64_t nfeat) {
    const auto& s = ctr(rows, nfeat);
    Model m(nfeat, rows);
    timed(st, m, s.nnz(), rows, [&] {
        zb::yardstick_sparse_interleaved(s.row_ptr.data(), s.row_col.data(), s.row_val.data(),
                                         s.y.data(), rows, nfeat, m.w.data(), m.z.data(),
                                         m.sqgrad.data(), m.loss.data(), 1, sparse_hyper,
                                         save_loss != 0);
    });
}

void state_read(benchmark::State& st, int64_t rows, int64_t nfeat) {
    const auto& s = ctr(rows, nfeat);
    Model m(nfeat, 0);
    timed(st, m, s.nnz(), rows, [&] {
        benchmark::DoNotOptimize(zb::state_read(s.row_ptr.data(), s.row_col.data(), rows,
                                                m.w.data(), m.z.data(), m.sqgrad.data()));
    });
}

void csc_to_csr(benchmark::State& st, int64_t rows, int64_t nfeat) {
    const auto& s = ctr(rows, nfeat);
    Model m(0, 0);
    std::vector<int32_t> ptr(rows + 1), col(s.nnz());
    std::vector<double> val(s.nnz());
    timed(st, m, s.nnz(), rows, [&] {
        zb::csc_to_csr(s.col_ptr.data(), s.col_row.data(), s.col_val.data(), rows, nfeat,
                       ptr.data(), col.data(), val.data());
    });
    if (ptr != s.row_ptr || col != s.row_col) st.SkipWithError("csc_to_csr disagrees with the generator");
}

void reference_sparse(benchmark::State& st, int64_t rows, int64_t nfeat) {
    const auto& s = ctr(rows, nfeat);
    Model m(nfeat, rows);
    const int nobs = static_cast<int>(rows), nf = static_cast<int>(nfeat), ep = 1;
    const zb::Hyper h = sparse_hyper;
    timed(st, m, s.nnz(), rows, [&] {
        zendrel_ref::ref_splognet_qorvax(s.col_val.data(), s.col_ptr.data(), s.col_row.data(),
                                         m.w.data(), s.y.data(), &nobs, &nf, m.z.data(),
                                         m.sqgrad.data(), m.loss.data(), &ep, &h.alpha, &h.beta,
                                         &h.lambda1, &h.lambda2, &save_loss);
    });
    Model lib(nfeat, rows);
    splognet_qorvax(s.col_val.data(), s.col_ptr.data(), s.col_row.data(), lib.w.data(), s.y.data(),
                    &nobs, &nf, lib.z.data(), lib.sqgrad.data(), lib.loss.data(), &ep, &h.alpha,
                    &h.beta, &h.lambda1, &h.lambda2, &save_loss);
    if (!same_bits(m.w, lib.w) || !same_bits(m.z, lib.z) || !same_bits(m.sqgrad, lib.sqgrad))
        st.SkipWithError("the library and the reference disagree");
}

void library_dense(benchmark::State& st, int64_t rows, int64_t cols) {
    const auto& d = dense(rows, cols);
    Model m(cols, rows);
    const int nobs = static_cast<int>(rows), nf = static_cast<int>(cols), ep = 1;
    const zb::Hyper h = dense_hyper;
    timed(st, m, rows * cols, rows, [&] {
        lognet_qorvax(d.x.data(), m.w.data(), d.y.data(), &nobs, &nf, m.z.data(), m.sqgrad.data(),
                      m.loss.data(), &ep, &h.alpha, &h.beta, &h.lambda1, &h.lambda2, &save_loss);
    });
}

void yardstick_dense(benchmark::State& st, int64_t rows, int64_t cols) {
    const auto& d = dense(rows, cols);
    Model m(cols, rows);
    timed(st, m, rows * cols, rows, [&] {
        zb::yardstick_dense(d.x.data(), d.y.data(), rows, cols, m.w.data(), m.z.data(),
                            m.sqgrad.data(), m.loss.data(), 1, dense_hyper, save_loss != 0);
    });
}

// The yardstick computes the library's bits: checked once on each kind of
// data before anything is timed, and recorded in the report's context.
std::string check_yardstick() {
    const int ep = 2;
    {
        const zb::SparseSet s = zb::make_ctr(20000, 1 << 16, zb::kSeedCtrTrain);
        const int nobs = static_cast<int>(s.nrow), nf = static_cast<int>(s.ncol);
        const zb::Hyper h = sparse_hyper;
        Model a(s.ncol, s.nrow * ep), b(s.ncol, s.nrow * ep);
        splognet_qorvax(s.col_val.data(), s.col_ptr.data(), s.col_row.data(), a.w.data(), s.y.data(),
                        &nobs, &nf, a.z.data(), a.sqgrad.data(), a.loss.data(), &ep, &h.alpha,
                        &h.beta, &h.lambda1, &h.lambda2, &save_loss);
        zb::yardstick_sparse(s.row_ptr.data(), s.row_col.data(), s.row_val.data(), s.y.data(),
                             s.nrow, b.w.data(), b.z.data(), b.sqgrad.data(), b.loss.data(), ep, h,
                             save_loss != 0, false);
        if (!same_bits(a.w, b.w) || !same_bits(a.z, b.z) || !same_bits(a.sqgrad, b.sqgrad) ||
            (save_loss && !same_bits(a.loss, b.loss)))
            return "no (sparse)";
        Model c(s.ncol, s.nrow * ep);
        zb::yardstick_sparse_interleaved(s.row_ptr.data(), s.row_col.data(), s.row_val.data(),
                                         s.y.data(), s.nrow, s.ncol, c.w.data(), c.z.data(),
                                         c.sqgrad.data(), c.loss.data(), ep, h, save_loss != 0);
        if (!same_bits(a.w, c.w) || !same_bits(a.z, c.z) || !same_bits(a.sqgrad, c.sqgrad) ||
            (save_loss && !same_bits(a.loss, c.loss)))
            return "no (sparse, interleaved)";
    }
    {
        const zb::DenseSet d = zb::make_dense(3000, 100, zb::kSeedDenseTrain);
        const int nobs = static_cast<int>(d.nrow), nf = static_cast<int>(d.ncol);
        const zb::Hyper h = dense_hyper;
        Model a(d.ncol, d.nrow * ep), b(d.ncol, d.nrow * ep);
        lognet_qorvax(d.x.data(), a.w.data(), d.y.data(), &nobs, &nf, a.z.data(), a.sqgrad.data(),
                      a.loss.data(), &ep, &h.alpha, &h.beta, &h.lambda1, &h.lambda2, &save_loss);
        zb::yardstick_dense(d.x.data(), d.y.data(), d.nrow, d.ncol, b.w.data(), b.z.data(),
                            b.sqgrad.data(), b.loss.data(), ep, h, save_loss != 0);
        if (!same_bits(a.w, b.w) || !same_bits(a.z, b.z) || !same_bits(a.sqgrad, b.sqgrad) ||
            (save_loss && !same_bits(a.loss, b.loss)))
            return "no (dense)";
    }
    return "yes";
}

template <typename F>
void add(const std::string& name, int iterations, F fn) {
    benchmark::RegisterBenchmark(name.c_str(), fn)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(iterations)
        ->UseManualTime();
}

void register_all() {
    const int64_t m = kMillion, f20 = 1 << 20;
    // The main set, its row sweep and the row index.
    for (int64_t rows : {m / 100, m / 10, m}) {
        const int it = rows == m ? 5 : 10;
        add(tag("sparse/library", rows, f20), it, [=](benchmark::State& st) { library_sparse(st, rows, f20, 1); });
        add(tag("sparse/yardstick", rows, f20), it, [=](benchmark::State& st) { yardstick_sparse(st, rows, f20, false); });
    }
    add(tag("sparse/library", m, f20, 2), 5, [=](benchmark::State& st) { library_sparse(st, m, f20, 2); });
    add(tag("sparse/yardstick_prefetch", m, f20), 5, [=](benchmark::State& st) { yardstick_sparse(st, m, f20, true); });
    add(tag("sparse/yardstick_interleaved", m, f20), 5, [=](benchmark::State& st) { yardstick_interleaved(st, m, f20); });
    add(tag("sparse/state_read", m, f20), 5, [=](benchmark::State& st) { state_read(st, m, f20); });
    add(tag("sparse/csc_to_csr", m, f20), 5, [=](benchmark::State& st) { csc_to_csr(st, m, f20); });
    // The reduced case for the literal reference, then the feature sweep.
    const int64_t small = 20000, f16 = 1 << 16;
    add(tag("sparse/reference", small, f16), 1, [=](benchmark::State& st) { reference_sparse(st, small, f16); });
    add(tag("sparse/library", small, f16), 20, [=](benchmark::State& st) { library_sparse(st, small, f16, 1); });
    add(tag("sparse/yardstick", small, f16), 20, [=](benchmark::State& st) { yardstick_sparse(st, small, f16, false); });
    for (int64_t nfeat : {int64_t{1} << 16, int64_t{1} << 18, int64_t{1} << 22, int64_t{1} << 24}) {
        add(tag("sparse/library", m, nfeat), 5, [=](benchmark::State& st) { library_sparse(st, m, nfeat, 1); });
        add(tag("sparse/yardstick", m, nfeat), 5, [=](benchmark::State& st) { yardstick_sparse(st, m, nfeat, false); });
        add(tag("sparse/yardstick_prefetch", m, nfeat), 5, [=](benchmark::State& st) { yardstick_sparse(st, m, nfeat, true); });
        add(tag("sparse/yardstick_interleaved", m, nfeat), 5, [=](benchmark::State& st) { yardstick_interleaved(st, m, nfeat); });
        add(tag("sparse/state_read", m, nfeat), 5, [=](benchmark::State& st) { state_read(st, m, nfeat); });
    }
    // Dense.
    for (auto [rows, cols] : {std::pair<int64_t, int64_t>{100000, 100}, {10000, 10000}}) {
        const int it = 5;
        add(tag("dense/library", rows, cols), it, [=](benchmark::State& st) { library_dense(st, rows, cols); });
        add(tag("dense/yardstick", rows, cols), it, [=](benchmark::State& st) { yardstick_dense(st, rows, cols); });
    }
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    try {
        const zb::Options opt(argc, argv);
        sparse_hyper = opt.hyper("sparse", sparse_hyper);
        dense_hyper = opt.hyper("dense", dense_hyper);
        save_loss = static_cast<int>(opt.num("save_loss", save_loss));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "zendrel_bench_train: %s\n", e.what());
        return 2;
    }
    char buf[200];
    std::snprintf(buf, sizeof buf, "%g,%g,%g,%g", sparse_hyper.alpha, sparse_hyper.beta,
                  sparse_hyper.lambda1, sparse_hyper.lambda2);
    benchmark::AddCustomContext("sparse_hyper", buf);
    std::snprintf(buf, sizeof buf, "%g,%g,%g,%g", dense_hyper.alpha, dense_hyper.beta,
                  dense_hyper.lambda1, dense_hyper.lambda2);
    benchmark::AddCustomContext("dense_hyper", buf);
    benchmark::AddCustomContext("save_loss", std::to_string(save_loss));
    benchmark::AddCustomContext("yardstick_matches_library", check_yardstick());
    register_all();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
