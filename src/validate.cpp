// Scoring the held-out set, its log loss and AUC with R's arithmetic, and
// the best model's snapshot.

#include "validate.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "families.h"
#include "kernels.h"
#include "zendrel.h"

namespace zendrel {
namespace {

bool dense_with_block(const Holdout& h, bool intercept) {
    return h.X.layout == Layout::dense && intercept && h.X.nobs > 0;
}

// One held-out row's term of R's mean: pmin(pmax(p, lo), hi) keeps a NaN,
// which std::fmax would not.
double term_of(double p, double y, double lo, double hi) {
    double q = p < lo ? lo : p;
    q = q > hi ? hi : q;
    return y * std::log(q) + (1 - y) * std::log(1 - q);
}

int64_t block_rows_of(const Holdout& h) {
    int64_t rows = h.block_rows < 1 ? 1 : h.block_rows;
    return rows > h.X.nobs ? h.X.nobs : rows;
}

// The links of the held-out rows under one class's weights w, as
// zendrel_predict gives them (probability FALSE).
bool score_links(const Holdout& h, bool intercept, const double* w, double* block, double* out,
                 int threads) {
    const Design& d = h.X;
    if (d.layout != Layout::dense) return predict_sparse(d, intercept, w, false, out, nullptr, threads);
    const int64_t nfeat = d.ncol + (intercept ? 1 : 0);
    const int nobs = static_cast<int>(d.nobs);
    if (!intercept) {
        dense_scores(d.x, w, out, nobs, static_cast<int>(nfeat));
    } else if (nobs > 0) {
        const int64_t rows = block_rows_of(h);
        dense_block_scores(d, w, rows, block, out, dense_block_parts(d.nobs, d.ncol, rows, threads));
    }
    return true;
}

}  // namespace

// Dense rows take zendrel_predict's own blocked scoring, with the same
// block size, so each row keeps its place in the BLAS's unrolled loops and
// its score its bits.
bool score_holdout(const Holdout& h, bool intercept, const double* w, int64_t nonfinite,
                   double* block, double* out, int threads) {
    const Design& d = h.X;
    if (d.layout != Layout::dense)
        return predict_sparse(d, intercept, w, true, out, &nonfinite, threads);
    score_links(h, intercept, w, block, out, threads);
    for (int64_t r = 0; r < d.nobs; ++r) out[r] = sigmoid(out[r]);
    return true;
}

double r_mean(const double* x, int64_t n) {
    long double s = 0.0L;
    for (int64_t i = 0; i < n; ++i) s += x[i];
    if (std::isfinite(static_cast<double>(s))) {
        s /= n;
    } else {
        // R's retry of an overflowing sum with terms divided first.
        long double t = 0.0L;
        for (int64_t i = 0; i < n; ++i) t += x[i] / n;
        s = t;
    }
    if (std::isfinite(static_cast<double>(s))) {
        long double t = 0.0L;
        for (int64_t i = 0; i < n; ++i) t += (x[i] - s);
        s += t / n;
    }
    return static_cast<double>(s);
}

// Each row's term is written over its links once they are read: the term
// of row r over eta[r], the first class's link of that row.
bool family_figures(const Holdout& h, bool intercept, const double* w, double* block, double* eta,
                    double* class_w, double* row, int64_t* order, int threads, double* first,
                    double* second) {
    const int64_t n = h.X.nobs;
    const int64_t K = h.classes > 1 ? h.classes : 1;
    const int64_t features = h.X.ncol + (intercept ? 1 : 0);
    for (int64_t c = 0; c < K; ++c) {
        const double* wc = w;
        if (K > 1) {
            for (int64_t j = 0; j < features; ++j) class_w[j] = w[j * K + c];
            wc = class_w;
        }
        double* out = eta + c * n;
        if (!score_links(h, intercept, wc, block, out, threads)) return false;
        if (h.offset)
            for (int64_t r = 0; r < n; ++r) out[r] = out[r] + h.offset[c * n + r];
    }
    const double* y = h.y;
    *second = std::nan("");
    switch (h.family) {
        case Family::binomial:
            for (int64_t r = 0; r < n; ++r) eta[r] = sigmoid(eta[r]);
            *first = holdout_log_loss(eta, y, n);
            *second = holdout_auc(eta, y, n, order);
            return true;
        case Family::gaussian:
            for (int64_t r = 0; r < n; ++r) {
                const double d = y[r] - eta[r];
                eta[r] = d * d;
            }
            *first = std::sqrt(r_mean(eta, n));
            return true;
        case Family::poisson:
            for (int64_t r = 0; r < n; ++r) eta[r] = LogLink::loss(poisson_mean(eta[r]), y[r]);
            *first = r_mean(eta, n);
            return true;
        case Family::multinomial:
            break;
    }
    // R: -mean(log(pmax(q, 1e-15))) over each row's class probability q,
    // and the accuracy of max.col(ties "first"), NA for a row holding NaN.
    double* links = row;
    double* prob = row + K;
    int64_t right = 0;
    bool unknown = false;
    for (int64_t r = 0; r < n; ++r) {
        for (int64_t c = 0; c < K; ++c) links[c] = eta[c * n + r];
        bool nan = false;
        for (int64_t c = 0; c < K; ++c) {
            prob[c] = softmax_at(links, K, c);
            nan = nan || std::isnan(prob[c]);
        }
        const int64_t label = static_cast<int64_t>(y[r]);
        if (nan) {
            unknown = true;
        } else {
            int64_t top = 0;
            for (int64_t c = 1; c < K; ++c)
                if (prob[top] < prob[c]) top = c;
            right += top == label;
        }
        const double q = prob[label];
        eta[r] = std::log(q < 1e-15 ? 1e-15 : q);
    }
    *first = -r_mean(eta, n);
    // R's mean of a logical vector: a long double sum over n.
    *second = unknown ? std::nan("")
                      : static_cast<double>(static_cast<long double>(right) /
                                            static_cast<long double>(n));
    return true;
}

// Each term computed twice rather than kept: the same doubles either way.
double holdout_log_loss(const double* p, const double* y, int64_t n) {
    const double lo = 1e-15, hi = 1 - 1e-15;
    long double s = 0.0L;
    for (int64_t i = 0; i < n; ++i) s += term_of(p[i], y[i], lo, hi);
    s /= n;
    if (std::isfinite(static_cast<double>(s))) {
        long double t = 0.0L;
        for (int64_t i = 0; i < n; ++i) t += (term_of(p[i], y[i], lo, hi) - s);
        s += t / n;
    }
    return -static_cast<double>(s);
}

// Ranks as rank(p, ties.method = "average") gives them: the numbers in
// ascending order, a run of equal ones sharing the mean of its places, then
// the NaNs, each its own place, in row order.
double holdout_auc(const double* p, const double* y, int64_t n, int64_t* order) {
    int64_t n1 = 0;
    for (int64_t i = 0; i < n; ++i) n1 += y[i] >= 0.5;
    const int64_t n0 = n - n1;
    if (n1 == 0 || n0 == 0) return std::nan("");
    for (int64_t i = 0; i < n; ++i) order[i] = i;
    std::sort(order, order + n, [p](int64_t a, int64_t b) {
        const bool na = std::isnan(p[a]), nb = std::isnan(p[b]);
        if (na || nb) return na == nb ? a < b : nb;
        return p[a] < p[b];
    });
    long double events = 0.0L;
    for (int64_t i = 0; i < n;) {
        int64_t j = i;
        while (j + 1 < n && p[order[j + 1]] == p[order[i]]) ++j;
        const double rank = static_cast<double>(i + j + 2) / 2.0;
        for (int64_t k = i; k <= j; ++k)
            if (y[order[k]] >= 0.5) events += rank;
        i = j + 1;
    }
    const double n1d = static_cast<double>(n1);
    return (static_cast<double>(events) - n1d * (n1d + 1) / 2) / (n1d * static_cast<double>(n0));
}

// The dense block holds, for each part the rows are scored in side by
// side, block_rows rows of one class's features (nfeat / classes).
int64_t Evaluator::block_doubles() const {
    if (!dense_with_block(h_, intercept_)) return 0;
    const int64_t rows = block_rows_of(h_);
    return dense_block_parts(h_.X.nobs, h_.X.ncol, rows, threads_) * rows * (nfeat_ / classes_);
}

// A model of several classes scores each class with its own weights, of
// nfeat / classes features: the scores, a class's weights and a row's links
// take their own room.
size_t Evaluator::scratch_bytes() const {
    const int64_t n = h_.X.nobs;
    const int64_t features = nfeat_ / classes_;
    int64_t doubles = n * classes_ + nfeat_ + (h_.patience > 0 ? 3 * nfeat_ : 0);
    doubles += block_doubles();
    if (classes_ > 1) doubles += features + 2 * classes_;
    return static_cast<size_t>(doubles) * sizeof(double) + static_cast<size_t>(n) * sizeof(int64_t);
}

void Evaluator::allocate(Scratch& scratch) {
    const int64_t n = h_.X.nobs;
    const int64_t features = nfeat_ / classes_;
    const int64_t block = block_doubles();
    const int64_t snap = h_.patience > 0 ? 3 * nfeat_ : 0;
    const int64_t scores = n * classes_;
    const int64_t per_class = classes_ > 1 ? features + 2 * classes_ : 0;
    double* buf = scratch.take<double>(scores + block + snap + nfeat_ + per_class);
    order_ = scratch.take<int64_t>(n);
    if (!buf) return;
    scores_ = buf;
    final_w_ = buf + scores + block + snap;
    block_buf_ = block ? buf + scores : nullptr;
    if (snap) {
        snap_w_ = buf + scores + block;
        snap_z_ = snap_w_ + nfeat_;
        snap_sqgrad_ = snap_z_ + nfeat_;
    }
    if (per_class) {
        class_w_ = final_w_ + nfeat_;
        row_ = class_w_ + features;
    }
}

void Evaluator::start() {
    h_.evaluations = 0;
    h_.kept_steps = 0;
    h_.stopped = false;
    if (!snap_w_ || nfeat_ <= 0) return;
    const size_t bytes = static_cast<size_t>(nfeat_) * sizeof(double);
    std::memcpy(snap_w_, state_.w, bytes);
    std::memcpy(snap_z_, state_.z, bytes);
    std::memcpy(snap_sqgrad_, state_.sqgrad, bytes);
}

void Evaluator::finish(int64_t steps, int64_t* nonfinite, const LossRecord& record,
                       int64_t nblocks) {
    h_.kept_steps = steps;
    if (!have_snapshot_ || snap_steps_ == steps) return;
    h_.kept_steps = snap_steps_;
    const size_t bytes = static_cast<size_t>(nfeat_) * sizeof(double);
    std::memcpy(state_.w, snap_w_, bytes);
    std::memcpy(state_.z, snap_z_, bytes);
    std::memcpy(state_.sqgrad, snap_sqgrad_, bytes);
    *nonfinite = snap_nonfinite_;
    // The blocks before the snapshot's were complete then and untouched
    // since; the snapshot's own is put back as it stood; later ones go.
    if (record.blocks && snap_block_index_ >= 0) {
        for (int64_t b = snap_block_index_; b < nblocks; ++b) record.blocks[b] = LossBlock{};
        if (snap_block_index_ < nblocks) record.blocks[snap_block_index_] = snap_block_;
    }
}

}  // namespace zendrel
