// One contestant of the peer comparison in a process of its own (so its
// peak memory can be measured): trains on a data directory with the
// library's entry point called directly, or with the yardstick, scores the
// holdout and writes the probabilities (raw doubles) and a one-line JSON
// record of the training time: the best of --repeat runs, each from a zero
// model (this machine is shared), and of the peak memory above the loaded
// data.
//
//   zendrel_fit --method=library|yardstick --train=DIR --test=DIR --epochs=E
//               --hyper=alpha,beta,lambda1,lambda2 --save_loss=0|1
//               [--intercept=0|1] [--repeat=N] --pred=FILE --json=FILE
//
// --intercept=1 (dense sets only) puts a column of ones in front of the
// matrix before the clock starts, as zendrel(intercept = TRUE) does in R,
// so both train on the same arrays.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "data.h"
#include "options.h"
#include "yardstick.h"
#include "zendrel.h"

namespace zb = zendrel_bench;

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The holdout's probabilities: sigmoid of each row's product with w,
// summed in ascending feature order.
std::vector<double> score(const zb::SparseSet& t, const std::vector<double>& w) {
    std::vector<double> p(static_cast<size_t>(t.nrow));
    for (int64_t r = 0; r < t.nrow; ++r) {
        double s = 0.0;
        for (int64_t k = t.row_ptr[r]; k < t.row_ptr[r + 1]; ++k) s += t.row_val[k] * w[t.row_col[k]];
        p[r] = sigmoid(s);
    }
    return p;
}

// A column of ones in front: the constant feature of an intercept.
zb::DenseSet with_intercept(zb::DenseSet d) {
    std::vector<double> x(static_cast<size_t>(d.nrow), 1.0);
    x.insert(x.end(), d.x.begin(), d.x.end());
    d.x = std::move(x);
    d.ncol += 1;
    return d;
}

std::vector<double> score(const zb::DenseSet& t, const std::vector<double>& w) {
    std::vector<double> p(static_cast<size_t>(t.nrow));
    const int nobs = static_cast<int>(t.nrow), nfeat = static_cast<int>(t.ncol);
    lognet_predict(t.x.data(), w.data(), p.data(), &nobs, &nfeat);
    return p;
}

// A field of /proc/self/status in KiB (VmRSS, VmHWM), or -1.
long long status_kib(const char* field) {
    std::FILE* f = std::fopen("/proc/self/status", "r");
    if (!f) return -1;
    char line[256];
    long long v = -1;
    const size_t n = std::strlen(field);
    while (std::fgets(line, sizeof line, f))
        if (std::strncmp(line, field, n) == 0 && line[n] == ':') v = std::atoll(line + n + 1);
    std::fclose(f);
    return v;
}

// Resets the kernel's high-water mark (VmHWM) to the present RSS, so that
// VmHWM after training less VmRSS before it is what training took beyond
// the loaded data. Checked: a kernel may ignore the request.
bool reset_peak() {
    std::FILE* f = std::fopen("/proc/self/clear_refs", "w");
    if (!f) return false;
    const bool written = std::fputs("5", f) >= 0;
    if (std::fclose(f) != 0 || !written) return false;
    return status_kib("VmHWM") - status_kib("VmRSS") <= 256;
}

// The best of `repeat` timed runs of train, each on a fresh zero model.
template <typename Train>
double best_of(int repeat, std::vector<double>& w, std::vector<double>& z,
               std::vector<double>& sqgrad, std::vector<double>& all, Train train) {
    double best = 1e300;
    for (int k = 0; k < repeat; ++k) {
        std::fill(w.begin(), w.end(), 0.0);
        std::fill(z.begin(), z.end(), 0.0);
        std::fill(sqgrad.begin(), sqgrad.end(), 0.0);
        const auto t0 = std::chrono::steady_clock::now();
        train();
        const double s = seconds_since(t0);
        all.push_back(s);
        best = std::min(best, s);
    }
    return best;
}

int run(const zb::Options& opt) {
    const std::string method = opt.str("method"), train = opt.str("train"), test = opt.str("test");
    const int epochs = static_cast<int>(opt.num("epochs", 1));
    const int save_loss = static_cast<int>(opt.num("save_loss", 1));
    const int repeat = std::max(1, static_cast<int>(opt.num("repeat", 1)));
    const zb::Hyper h = opt.hyper("hyper", zb::Hyper{0.1, 1.0, 1.0, 1.0});
    if (method != "library" && method != "yardstick")
        throw std::invalid_argument("--method must be library or yardstick");
    const bool lib = method == "library";
    const bool intercept = opt.num("intercept", 0) != 0;

    std::vector<double> w, z, sqgrad, loss, pred, all;
    double secs = 0.0;
    int64_t nrow = 0, values = 0, input_bytes = 0;
    bool peak_reset = false;
    long long rss_before = -1, peak = -1;
    if (zb::read_kind(train) == "sparse") {
        if (intercept) throw std::invalid_argument("--intercept=1 is for dense sets");
        // Each method reads only the layout it trains on.
        zb::SparseSet s = zb::read_sparse(train, !lib, lib);
        nrow = s.nrow;
        values = static_cast<int64_t>(lib ? s.col_val.size() : s.row_val.size());
        input_bytes = values * 12 + 4 * static_cast<int64_t>(lib ? s.col_ptr.size() : s.row_ptr.size());
        // The model and the losses count as the call's memory, as in R.
        peak_reset = reset_peak();
        rss_before = status_kib("VmRSS");
        w.assign(s.ncol, 0.0), z.assign(s.ncol, 0.0), sqgrad.assign(s.ncol, 0.0);
        loss.assign(save_loss ? s.nrow * epochs : 1, 0.0);
        const int nobs = static_cast<int>(s.nrow), nfeat = static_cast<int>(s.ncol);
        secs = best_of(repeat, w, z, sqgrad, all, [&] {
            if (lib)
                splognet_qorvax(s.col_val.data(), s.col_ptr.data(), s.col_row.data(), w.data(),
                                s.y.data(), &nobs, &nfeat, z.data(), sqgrad.data(), loss.data(),
                                &epochs, &h.alpha, &h.beta, &h.lambda1, &h.lambda2, &save_loss);
            else
                zb::yardstick_sparse(s.row_ptr.data(), s.row_col.data(), s.row_val.data(),
                                     s.y.data(), s.nrow, w.data(), z.data(), sqgrad.data(),
                                     loss.data(), epochs, h, save_loss != 0, false);
        });
        peak = status_kib("VmHWM");
        s = zb::SparseSet{};
        pred = score(zb::read_sparse(test, true, false), w);
    } else {
        zb::DenseSet d = zb::read_dense(train);
        if (intercept) d = with_intercept(std::move(d));
        nrow = d.nrow;
        values = d.nrow * d.ncol;
        input_bytes = values * 8;
        peak_reset = reset_peak();
        rss_before = status_kib("VmRSS");
        w.assign(d.ncol, 0.0), z.assign(d.ncol, 0.0), sqgrad.assign(d.ncol, 0.0);
        loss.assign(save_loss ? d.nrow * epochs : 1, 0.0);
        const int nobs = static_cast<int>(d.nrow), nfeat = static_cast<int>(d.ncol);
        secs = best_of(repeat, w, z, sqgrad, all, [&] {
            if (lib)
                lognet_qorvax(d.x.data(), w.data(), d.y.data(), &nobs, &nfeat, z.data(),
                              sqgrad.data(), loss.data(), &epochs, &h.alpha, &h.beta,
                              &h.lambda1, &h.lambda2, &save_loss);
            else
                zb::yardstick_dense(d.x.data(), d.y.data(), d.nrow, d.ncol, w.data(), z.data(),
                                    sqgrad.data(), loss.data(), epochs, h, save_loss != 0);
        });
        peak = status_kib("VmHWM");
        d = zb::DenseSet{};
        zb::DenseSet t = zb::read_dense(test);
        pred = score(intercept ? with_intercept(std::move(t)) : t, w);
    }

    std::FILE* f = std::fopen(opt.str("pred").c_str(), "wb");
    if (!f || std::fwrite(pred.data(), sizeof(double), pred.size(), f) != pred.size())
        throw std::runtime_error("cannot write " + opt.str("pred"));
    std::fclose(f);
    int64_t nonzero = 0;
    for (double v : w) nonzero += v != 0.0;
    f = std::fopen(opt.str("json").c_str(), "w");
    if (!f) throw std::runtime_error("cannot write " + opt.str("json"));
    std::string times;
    for (double t : all) times += (times.empty() ? "" : ", ") + std::to_string(t);
    std::fprintf(f,
                 "{\"train_seconds\": %.6f, \"all_seconds\": [%s], \"rows\": %lld, "
                 "\"values\": %lld, \"epochs\": %d, \"nonzero_weights\": %lld, "
                 "\"input_bytes\": %lld, \"peak_reset\": %d, \"rss_before_kib\": %lld, "
                 "\"peak_kib\": %lld}\n",
                 secs, times.c_str(), static_cast<long long>(nrow), static_cast<long long>(values),
                 epochs, static_cast<long long>(nonzero), static_cast<long long>(input_bytes),
                 peak_reset ? 1 : 0, rss_before, peak);
    std::fclose(f);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(zb::Options(argc, argv));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "zendrel_fit: %s\n", e.what());
        return 2;
    }
}
