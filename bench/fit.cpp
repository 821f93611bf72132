// One contestant of the peer comparison in a process of its own (so its
// peak memory can be measured): trains on a data directory with the
// library's entry point called directly, or with the yardstick, scores the
// holdout and writes the probabilities (raw doubles) and a one-line JSON
// record of the training time.
//
//   zendrel_fit --method=library|yardstick --train=DIR --test=DIR --epochs=E
//               --hyper=alpha,beta,lambda1,lambda2 --save_loss=0|1
//               --pred=FILE --json=FILE

#include <chrono>
#include <cmath>
#include <cstdio>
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

std::vector<double> score(const zb::DenseSet& t, const std::vector<double>& w) {
    std::vector<double> p(static_cast<size_t>(t.nrow));
    const int nobs = static_cast<int>(t.nrow), nfeat = static_cast<int>(t.ncol);
    lognet_predict(t.x.data(), w.data(), p.data(), &nobs, &nfeat);
    return p;
}

int run(const zb::Options& opt) {
    const std::string method = opt.str("method"), train = opt.str("train"), test = opt.str("test");
    const int epochs = static_cast<int>(opt.num("epochs", 1));
    const int save_loss = static_cast<int>(opt.num("save_loss", 1));
    const zb::Hyper h = opt.hyper("hyper", zb::Hyper{0.1, 1.0, 1.0, 1.0});
    if (method != "library" && method != "yardstick")
        throw std::invalid_argument("--method must be library or yardstick");
    const bool lib = method == "library";

    std::vector<double> w, z, sqgrad, loss, pred;
    double secs = 0.0;
    int64_t nrow = 0, values = 0;
    if (zb::read_kind(train) == "sparse") {
        zb::SparseSet s = zb::read_sparse(train);
        nrow = s.nrow;
        values = s.nnz();
        // Each method keeps only the layout it trains on.
        if (lib) {
            s.row_ptr = {}, s.row_col = {}, s.row_val = {};
        } else {
            s.col_ptr = {}, s.col_row = {}, s.col_val = {};
        }
        w.assign(s.ncol, 0.0), z.assign(s.ncol, 0.0), sqgrad.assign(s.ncol, 0.0);
        loss.assign(save_loss ? s.nrow * epochs : 1, 0.0);
        const int nobs = static_cast<int>(s.nrow), nfeat = static_cast<int>(s.ncol);
        const auto t0 = std::chrono::steady_clock::now();
        if (lib)
            splognet_qorvax(s.col_val.data(), s.col_ptr.data(), s.col_row.data(), w.data(), s.y.data(),
                            &nobs, &nfeat, z.data(), sqgrad.data(), loss.data(), &epochs, &h.alpha,
                            &h.beta, &h.lambda1, &h.lambda2, &save_loss);
        else
            zb::yardstick_sparse(s.row_ptr.data(), s.row_col.data(), s.row_val.data(), s.y.data(),
                                 s.nrow, w.data(), z.data(), sqgrad.data(), loss.data(), epochs, h,
                                 save_loss != 0, false);
        secs = seconds_since(t0);
        s = zb::SparseSet{};
        pred = score(zb::read_sparse(test), w);
    } else {
        zb::DenseSet d = zb::read_dense(train);
        nrow = d.nrow;
        values = d.nrow * d.ncol;
        w.assign(d.ncol, 0.0), z.assign(d.ncol, 0.0), sqgrad.assign(d.ncol, 0.0);
        loss.assign(save_loss ? d.nrow * epochs : 1, 0.0);
        const int nobs = static_cast<int>(d.nrow), nfeat = static_cast<int>(d.ncol);
        const auto t0 = std::chrono::steady_clock::now();
        if (lib)
            lognet_qorvax(d.x.data(), w.data(), d.y.data(), &nobs, &nfeat, z.data(), sqgrad.data(),
                          loss.data(), &epochs, &h.alpha, &h.beta, &h.lambda1, &h.lambda2,
                          &save_loss);
        else
            zb::yardstick_dense(d.x.data(), d.y.data(), d.nrow, d.ncol, w.data(), z.data(),
                                sqgrad.data(), loss.data(), epochs, h, save_loss != 0);
        secs = seconds_since(t0);
        d = zb::DenseSet{};
        pred = score(zb::read_dense(test), w);
    }

    std::FILE* f = std::fopen(opt.str("pred").c_str(), "wb");
    if (!f || std::fwrite(pred.data(), sizeof(double), pred.size(), f) != pred.size())
        throw std::runtime_error("cannot write " + opt.str("pred"));
    std::fclose(f);
    int64_t nonzero = 0;
    for (double v : w) nonzero += v != 0.0;
    f = std::fopen(opt.str("json").c_str(), "w");
    if (!f) throw std::runtime_error("cannot write " + opt.str("json"));
    std::fprintf(f,
                 "{\"train_seconds\": %.6f, \"rows\": %lld, \"values\": %lld, \"epochs\": %d, "
                 "\"nonzero_weights\": %lld}\n",
                 secs, static_cast<long long>(nrow), static_cast<long long>(values), epochs,
                 static_cast<long long>(nonzero));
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
