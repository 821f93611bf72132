// The training step against the machine: one epoch and five epochs of a
// compressed-column design trained through the library's core, the epochs
// after the first in nanoseconds per stored value, beside the floor of the
// same gather and update of the model's records in the same order with no
// arithmetic, and a streaming read of the index's bytes. Then the thread
// sweep: the row index alone, one epoch, the scores of every row (from the
// columns and from the rows), and the rows of an encoded design of 8
// categorical and 2 numeric terms written as a CSR matrix, for each thread
// count. Medians of rounds, the contestants of a round run in
// turn (this machine may be shared).
//
//   zendrel_step [--rows=1000000] [--nfeat=1048576] [--rounds=5]
//                [--threads=1,2,4] [--values=ones|general] [--only=NAME,...]
//
// --only keeps the runs whose names start with one of the names given.
//
// --values=general draws every value from (0.5, 1.5) instead of 1.0, so the
// index carries the values beside the features.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "data.h"
#include "engine.h"
#include "options.h"
#include "rows_csc.h"
#include "train.h"

namespace zb = zendrel_bench;

namespace {

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The process's CPU time: on a busy machine, a one-thread run's CPU time
// leaves out the time it waited for a core.
double cpu_now() {
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::vector<int> parse_list(const std::string& s) {
    std::vector<int> out;
    size_t at = 0;
    while (at < s.size()) {
        size_t comma = s.find(',', at);
        if (comma == std::string::npos) comma = s.size();
        out.push_back(std::atoi(s.substr(at, comma - at).c_str()));
        at = comma + 1;
    }
    return out;
}

// The floor: each row's records read and written in the step's order, with
// the same prefetch two rows ahead, and one addition per value.
double floor_pass(const zb::SparseSet& d, zendrel::Coord* c) {
    const int64_t n = d.nrow;
    const int32_t* ptr = d.row_ptr.data();
    const int32_t* col = d.row_col.data();
    const double* val = d.row_val.data();
    double sum = 0.0;
    for (int64_t r = 0; r < n; ++r) {
        const int64_t ra = r + 2 < n ? r + 2 : r + 2 - n;
        for (int32_t a = ptr[ra]; a < ptr[ra + 1]; ++a) __builtin_prefetch(c + col[a], 1);
        double s = 0.0;
        for (int32_t a = ptr[r]; a < ptr[r + 1]; ++a) s += c[col[a]].w * val[a];
        for (int32_t a = ptr[r]; a < ptr[r + 1]; ++a) {
            c[col[a]].z += s;
            c[col[a]].sqgrad += val[a];
        }
        sum += s;
    }
    return sum;
}

}  // namespace

int main(int argc, char** argv) {
    const zb::Options opt(argc, argv);
    const int64_t rows = static_cast<int64_t>(opt.num("rows", 1e6));
    const int64_t nfeat = static_cast<int64_t>(opt.num("nfeat", 1 << 20));
    const int rounds = static_cast<int>(opt.num("rounds", 5));
    const std::vector<int> threads = parse_list(opt.str("threads", "1,2,4"));
    const bool general = opt.str("values", "ones") == "general";

    zb::SparseSet d = zb::make_ctr(rows, nfeat, zb::kSeedCtrTrain);
    if (general) {
        uint64_t s = 88172645463325252ull;
        for (double& v : d.row_val) {
            s ^= s << 13, s ^= s >> 7, s ^= s << 17;
            v = 0.5 + static_cast<double>(s >> 11) / 9007199254740992.0;
        }
        d.col_ptr.clear(), d.col_row.clear(), d.col_val.clear();
        zb::fill_columns(d);
    }
    const int64_t nnz = d.nnz();
    zendrel::Examples ex;
    ex.X.layout = zendrel::Layout::csc;
    ex.X.nobs = rows;
    ex.X.ncol = nfeat;
    ex.X.x = d.col_val.data();
    ex.X.ptr = d.col_ptr.data();
    ex.X.idx = d.col_row.data();
    ex.y = d.y.data();
    zendrel::Design rows_x = ex.X;
    rows_x.layout = zendrel::Layout::csr;
    rows_x.x = d.row_val.data();
    rows_x.ptr = d.row_ptr.data();
    rows_x.idx = d.row_col.data();
    const zendrel::Rates rates{0.1, 1.0, 1.0, 1.0};
    std::vector<double> w(nfeat), z(nfeat), sqgrad(nfeat), scores(rows);
    std::vector<zendrel::Coord> coord(nfeat);
    const double input_mb = (12.0 * nnz + 4.0 * (nfeat + 1)) / 1e6;

    std::map<std::string, std::vector<double>> t, cpu;
    std::vector<std::pair<std::string, std::function<void()>>> runs;
    auto fit = [&](int64_t epochs, int th) {
        std::fill(w.begin(), w.end(), 0.0);
        std::fill(z.begin(), z.end(), 0.0);
        std::fill(sqgrad.begin(), sqgrad.end(), 0.0);
        zendrel::LossRecord record;
        zendrel::State st{w.data(), z.data(), sqgrad.data(), nullptr};
        ex.threads = th;
        zendrel::train(ex, st, rates, epochs, record, zendrel::Poll{});
    };
    // An encoded design of the same rows: 8 categorical terms of 10 to 10^5
    // levels and 2 numeric terms, as a formula's data frame gives it, for
    // the encoder's sweep (its rows written as a CSR matrix).
    const int64_t kLevels[8] = {10, 30, 100, 300, 1000, 3000, 10000, 100000};
    std::vector<std::vector<int>> codes(8), maps(8);
    std::vector<std::vector<double>> numbers(2);
    std::vector<zendrel::Term> terms;
    int32_t features = 0;
    uint64_t seed = 0x5eed5eedull;
    auto draw = [&seed] {
        seed ^= seed << 13, seed ^= seed >> 7, seed ^= seed << 17;
        return seed;
    };
    for (int t = 0; t < 8; ++t) {
        codes[t].resize(rows);
        for (int& c : codes[t]) c = 1 + static_cast<int>(draw() % kLevels[t]);
        maps[t].resize(kLevels[t]);
        for (int& m : maps[t]) m = features++;
        zendrel::Term term;
        term.kind = zendrel::TermKind::categorical;
        term.codes = codes[t].data();
        term.map = maps[t].data();
        term.levels = kLevels[t];
        terms.push_back(term);
    }
    for (int t = 0; t < 2; ++t) {
        numbers[t].resize(rows);
        for (double& v : numbers[t]) v = static_cast<double>(draw() >> 11) / 9007199254740992.0 - 0.5;
        zendrel::Term term;
        term.kind = zendrel::TermKind::numeric;
        term.feature = features++;
        term.values = numbers[t].data();
        terms.push_back(term);
    }
    zendrel::Design encoded;
    encoded.layout = zendrel::Layout::encoded;
    encoded.nobs = rows;
    encoded.ncol = features;
    encoded.terms = terms.data();
    encoded.nterms = static_cast<int64_t>(terms.size());
    std::vector<int> enc_ptr(rows + 1), csc_ptr(features + 1), enc_idx(10 * rows);
    std::vector<double> enc_x(10 * rows);
    for (int th : threads) {
        const std::string tag = "/threads:" + std::to_string(th);
        runs.push_back({"epoch_1" + tag, [&, th] { fit(1, th); }});
        runs.push_back({"epoch_5" + tag, [&, th] { fit(5, th); }});
        // A further epoch: six epochs less two, the row index held alike in
        // both (whole on one thread, in windows with more).
        if (th == threads.front()) {
            runs.push_back({"epoch_2" + tag, [&, th] { fit(2, th); }});
            runs.push_back({"epoch_6" + tag, [&, th] { fit(6, th); }});
        }
        runs.push_back({"row_index" + tag, [&, th] {
                            zendrel::RowIndex ix;
                            zendrel::build_row_index(ix, ex.X, false, true, th);
                        }});
        runs.push_back({"predict" + tag, [&, th] {
                            zendrel::predict_sparse(ex.X, false, w.data(), true, scores.data(),
                                                    nullptr, th);
                        }});
        runs.push_back({"predict_csr" + tag, [&, th] {
                            zendrel::predict_sparse(rows_x, false, w.data(), true, scores.data(),
                                                    nullptr, th);
                        }});
    }
    // The encoder by rows (CSR) and by columns (CSC).
    for (const bool by_column : {false, true})
        for (int th : threads)
            runs.push_back({std::string(by_column ? "encode_csc" : "encode") + "/threads:" +
                                std::to_string(th),
                            [&, th, by_column] {
                                std::vector<int>& ptr = by_column ? csc_ptr : enc_ptr;
                                const int64_t major = by_column ? features : rows;
                                zendrel::count_encoded(encoded, by_column, ptr.data() + 1, th);
                                ptr[0] = 0;
                                for (int64_t m = 0; m < major; ++m) ptr[m + 1] += ptr[m];
                                zendrel::encode_rows(encoded, by_column, ptr.data(),
                                                     enc_idx.data(), enc_x.data(), th);
                            }});
    runs.push_back({"floor", [&] {
                        std::fill(coord.begin(), coord.end(), zendrel::Coord{});
                        volatile double s = floor_pass(d, coord.data());
                        (void)s;
                    }});
    runs.push_back({"stream_read", [&] {
                        // The bytes one pass of the index reads, streamed.
                        int64_t s = 0;
                        for (int32_t f : d.row_col) s += f;
                        for (double v : d.row_val) s += static_cast<int64_t>(v);
                        volatile int64_t keep = s;
                        (void)keep;
                    }});
    if (opt.has("only")) {
        const std::string only = "," + opt.str("only") + ",";
        decltype(runs) kept;
        for (auto& r : runs) {
            const std::string base = r.first.substr(0, r.first.find('/'));
            if (only.find("," + base + ",") != std::string::npos) kept.push_back(r);
        }
        runs.swap(kept);
    }
    fit(1, 1);  // warm: pages of the model and the data touched once
    for (int round = 0; round < rounds; ++round)
        for (size_t k = 0; k < runs.size(); ++k) {
            auto& r = runs[(k + round) % runs.size()];
            const double t0 = now(), c0 = cpu_now();
            r.second();
            t[r.first].push_back(now() - t0);
            cpu[r.first].push_back(cpu_now() - c0);
        }
    std::printf("rows %lld, features %lld, values %lld (%s), input %.0f MB, rounds %d\n",
                static_cast<long long>(rows), static_cast<long long>(nfeat),
                static_cast<long long>(nnz), general ? "general" : "all 1.0", input_mb, rounds);
    std::printf("%-24s %12s %14s %12s %14s\n", "run", "median ms", "ns per value", "cpu ms",
                "cpu ns/value");
    for (auto& r : runs) {
        const double m = median(t[r.first]), c = median(cpu[r.first]);
        std::printf("%-24s %12.1f %14.2f %12.1f %14.2f\n", r.first.c_str(), m * 1e3, m * 1e9 / nnz,
                    c * 1e3, c * 1e9 / nnz);
    }
    const std::string first = "/threads:" + std::to_string(threads.front());
    if (t.count("epoch_6" + first) && t.count("epoch_2" + first)) {
        auto further = [&](std::map<std::string, std::vector<double>>& m) {
            return (median(m["epoch_6" + first]) - median(m["epoch_2" + first])) / 4.0 * 1e9 / nnz;
        };
        std::printf("%-24s %12s %14.2f %12s %14.2f\n", "further epoch", "", further(t), "",
                    further(cpu));
    }
    // The index's memory beside the input, as a training call holds it:
    // whole for several epochs on one thread, else in windows: two of them
    // when a thread fills the next beside training, else one filled again.
    for (const int th : {1, 2})
        for (const int64_t epochs : {int64_t{1}, int64_t{5}}) {
            const int64_t budget = zendrel::row_window_values(nnz, epochs, th);
            zendrel::RowPlan plan;
            plan.make(ex.X, false, th > 1 ? th - 1 : th, budget, true);
            const double mb =
                (plan.plan_bytes() + plan.window_bytes() * (plan.windows() > 1 && th > 1 ? 2 : 1)) / 1e6;
            std::printf("row index, %lld epoch(s), %d thread(s): %lld windows, %.0f MB beside the "
                        "input (%.2fx)\n",
                        static_cast<long long>(epochs), th, static_cast<long long>(plan.windows()),
                        mb, mb / input_mb);
        }
    return 0;
}
