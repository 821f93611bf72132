// The model families beside the binary logistic one, as loss policies of the
// one training loop (engine.h): the logistic link with an offset, squared
// loss with the identity link (gaussian), the Poisson log-likelihood with
// the log link (poisson), and the softmax over several classes
// (multinomial). Nothing here knows of R.
//
// Every canonical link's loss has the gradient mean - y with respect to the
// score, so the three one-score families share the binary step
// (train_step) and differ only in how the score becomes the mean and in the
// loss they record. The multinomial step is its own: a feature has one
// weight and one FTRL state (z, sqgrad) per class.

#ifndef ZENDREL_FAMILIES_H
#define ZENDREL_FAMILIES_H

#include <cmath>
#include <cstdint>
#include <limits>

#include "engine.h"
#include "kernels.h"
#include "train.h"

namespace zendrel {

// What a family's training call adds to Examples.
//   classes  multinomial: the number of classes K >= 2, the labels y the
//            class codes 0 .. K - 1 as doubles; 1 for the other families.
//            The model then holds nfeat * K coordinates: feature j's weight,
//            z and sqgrad for class c at j * K + c (a feature's classes side
//            by side, since a step reads them all).
//   offset   null, or a fixed part of every score: nobs doubles (nobs * K,
//            column-major, for multinomial), added to the row's score before
//            the link. With an offset, binomial takes the path of the other
//            families (the same bits as no offset when every offset is 0).
struct FamilyModel {
    Family family = Family::binomial;
    int64_t classes = 1;
    const double* offset = nullptr;
};

// The largest score the log link takes: the mean is exp(min(eta, 40)). An
// eta above 709.78 would make exp() +inf, the gradient +inf and that
// feature's z and sqgrad NaN for good; a capped mean of e^40 (2.4e17) keeps
// the squared gradient finite (below 1e35). No count table comes near:
// counts above 2^53 (about e^36.7) are not even whole numbers in a double.
// A NaN eta stays NaN.
constexpr double kPoissonMaxEta = 40.0;

inline double poisson_mean(double eta) { return std::exp(eta > kPoissonMaxEta ? kPoissonMaxEta : eta); }

// The logistic link with an offset: the probability sigmoid(score + offset).
struct LogisticOffset {
    static double mean(double score, double offset) { return sigmoid(score + offset); }
    static double loss(double p, double y) { return log_loss(p, y); }
    static bool saturated(double p, double y) { return p == y; }
};

// The identity link of the squared loss (y - mu)^2 / 2, whose gradient is
// mu - y. The recorded loss is the squared error (y - mu)^2, the unit
// deviance, so that the mean of a block is the mean squared error.
struct Identity {
    static double mean(double score, double offset) { return score + offset; }
    static double loss(double mu, double y) { return (y - mu) * (y - mu); }
    static bool saturated(double, double) { return false; }
};

// The log link of the Poisson log-likelihood mu - y * log(mu), whose
// gradient is mu - y. The recorded loss is the unit deviance
// 2 * (y * log(y / mu) - (y - mu)), and 2 * mu for y = 0.
struct LogLink {
    static double mean(double score, double offset) { return poisson_mean(score + offset); }
    static double loss(double mu, double y) {
        return y > 0.0 ? 2.0 * (y * std::log(y / mu) - (y - mu)) : 2.0 * mu;
    }
    static bool saturated(double, double) { return false; }
};

// A one-score family as a loss policy: the binary step with Link's mean.
template <class Link>
struct ScalarLoss {
    const double* offset = nullptr;  // nobs doubles, or null: 0

    template <bool kWeighted, class St>
    double step(StepScratch& s, const St& st, const Row& row, int64_t r, double y,
                double wt) const {
        return train_step<kWeighted, St, Link>(s, st, row, y, wt, offset ? offset[r] : 0.0);
    }
    static double loss(double mu, double y) { return Link::loss(mu, y); }
    static bool saturated(double mu, double y) { return Link::saturated(mu, y); }
};

// The model of `classes` classes in the caller's three arrays, coordinate
// (j, c) at j * classes + c. Feature j of a row is the model's feature j,
// or column[j] when the row source numbers its features locally (CSC). A
// row may come with feat null: its features are 0 .. k - 1.
class ClassState {
  public:
    // coords: the model's nfeat * classes coordinates.
    ClassState(State s, int64_t classes, const int32_t* column, int64_t coords)
        : w_(s.w), z_(s.z), sqgrad_(s.sqgrad), classes_(classes), column_(column),
          coords_(coords) {}

    bool in_place(int64_t) const { return false; }
    double* w() const { return nullptr; }
    double* z() const { return nullptr; }
    double* sqgrad() const { return nullptr; }

    static constexpr int kArrays = 3;
    const void* at(int i, int64_t j) const {
        return (i == 0 ? w_ : i == 1 ? z_ : sqgrad_) + model(j) * classes_;
    }

    // The one-class forms, as train_step asks for them (classes == 1): as
    // ArrayState's, through the feature numbering.
    int64_t weights(const Rates& h, const int32_t* feat, int64_t k, double* zb, double* nb,
                    double* rb, double* wb, int64_t* was_nonfinite) const {
        int64_t old = 0;
        for (int64_t a = 0; a < k; ++a) {
            const int64_t j = feature(feat, a);
            zb[a] = z_[j];
            nb[a] = sqgrad_[j];
            old += !std::isfinite(w_[j]);
        }
        *was_nonfinite += old;
        roots(nb, rb, k);
        const int64_t nonfinite = lazy_weights(h, zb, rb, wb, k);
        for (int64_t a = 0; a < k; ++a) w_[feature(feat, a)] = wb[a];
        return nonfinite;
    }
    void put(const int32_t* feat, const double*, const double* zb, const double* nb,
             const double*, int64_t k) const {
        for (int64_t a = 0; a < k; ++a) {
            const int64_t j = feature(feat, a);
            z_[j] = zb[a];
            sqgrad_[j] = nb[a];
        }
    }

    // The class forms: class c of active feature a at c * k + a of the
    // buffers, so that each class's features are contiguous for the
    // kernels. was[c] receives how many of class c's weights are non-finite.
    void gather_classes(const int32_t* feat, int64_t k, double* zb, double* nb,
                        int64_t* was) const {
        for (int64_t c = 0; c < classes_; ++c) was[c] = 0;
        for (int64_t a = 0; a < k; ++a) {
            const int64_t base = feature(feat, a) * classes_;
            for (int64_t c = 0; c < classes_; ++c) {
                zb[c * k + a] = z_[base + c];
                nb[c * k + a] = sqgrad_[base + c];
                was[c] += !std::isfinite(w_[base + c]);
            }
        }
    }
    void put_class_weights(const int32_t* feat, const double* wb, int64_t k) const {
        for (int64_t a = 0; a < k; ++a) {
            const int64_t base = feature(feat, a) * classes_;
            for (int64_t c = 0; c < classes_; ++c) w_[base + c] = wb[c * k + a];
        }
    }
    void put_class_accumulators(const int32_t* feat, const double* zb, const double* nb,
                                int64_t k) const {
        for (int64_t a = 0; a < k; ++a) {
            const int64_t base = feature(feat, a) * classes_;
            for (int64_t c = 0; c < classes_; ++c) {
                z_[base + c] = zb[c * k + a];
                sqgrad_[base + c] = nb[c * k + a];
            }
        }
    }

    // The arrays are the model itself: w is always the model's weights.
    void sync_weights() const {}
    // The lazy weights of the final z and sqgrad of the first n coordinates.
    int64_t final_weights(const Rates& h, double* out, int64_t n) const {
        int64_t nonfinite = 0;
        for (int64_t u = 0; u < n && u < coords_; ++u) {
            out[u] = final_weight(h, z_[u], sqgrad_[u]);
            nonfinite += !std::isfinite(out[u]);
        }
        return nonfinite;
    }
    void copy_model(double* w, double* z, double* sqgrad) const {
        for (int64_t u = 0; u < coords_; ++u) {
            w[u] = w_[u];
            z[u] = z_[u];
            sqgrad[u] = sqgrad_[u];
        }
    }

  private:
    int64_t model(int64_t j) const { return column_ ? column_[j] : j; }
    int64_t feature(const int32_t* feat, int64_t a) const {
        const int64_t j = feat ? feat[a] : a;
        return column_ ? column_[j] : j;
    }

    double* w_;
    double* z_;
    double* sqgrad_;
    int64_t classes_;
    const int32_t* column_;
    int64_t coords_;
};

// The model of `classes` classes in interleaved records, one per feature:
// w of every class, then z, then sqgrad (3 * classes doubles), so that a
// step's reads of one feature fall on two or three adjacent cache lines
// rather than on one or two lines of each of three arrays. Record u holds
// the caller's feature column[u], or u itself when column is null; load()
// copies the caller's arrays in and store() copies them back.
class ClassRecords {
  public:
    ClassRecords(double* rec, int64_t classes, const int32_t* column, int64_t count,
                 State caller)
        : rec_(rec), classes_(classes), column_(column), count_(count), caller_(caller) {}

    void load() const {
        const int64_t K = classes_;
        for (int64_t u = 0; u < count_; ++u) {
            const int64_t j = (column_ ? column_[u] : u) * K;
            double* r = rec_ + u * 3 * K;
            for (int64_t c = 0; c < K; ++c) {
                r[c] = caller_.w[j + c];
                r[K + c] = caller_.z[j + c];
                r[2 * K + c] = caller_.sqgrad[j + c];
            }
        }
    }
    void store() const {
        const int64_t K = classes_;
        for (int64_t u = 0; u < count_; ++u) {
            const int64_t j = (column_ ? column_[u] : u) * K;
            const double* r = rec_ + u * 3 * K;
            for (int64_t c = 0; c < K; ++c) {
                caller_.w[j + c] = r[c];
                caller_.z[j + c] = r[K + c];
                caller_.sqgrad[j + c] = r[2 * K + c];
            }
        }
    }

    bool in_place(int64_t) const { return false; }
    double* w() const { return nullptr; }
    double* z() const { return nullptr; }
    double* sqgrad() const { return nullptr; }

    // Three probes no more than a cache line apart from the record's first
    // byte to its last (for up to 5 classes): every line it touches.
    static constexpr int kArrays = 3;
    const void* at(int i, int64_t j) const {
        const char* r = reinterpret_cast<const char*>(rec_ + j * 3 * classes_);
        return r + i * ((3 * classes_ * static_cast<int64_t>(sizeof(double)) - 1) / 2);
    }

    void gather_classes(const int32_t* feat, int64_t k, double* zb, double* nb,
                        int64_t* was) const {
        const int64_t K = classes_;
        for (int64_t c = 0; c < K; ++c) was[c] = 0;
        for (int64_t a = 0; a < k; ++a) {
            const double* r = rec_ + (feat ? feat[a] : a) * 3 * K;
            for (int64_t c = 0; c < K; ++c) {
                zb[c * k + a] = r[K + c];
                nb[c * k + a] = r[2 * K + c];
                was[c] += !std::isfinite(r[c]);
            }
        }
    }
    void put_class_weights(const int32_t* feat, const double* wb, int64_t k) const {
        const int64_t K = classes_;
        for (int64_t a = 0; a < k; ++a) {
            double* r = rec_ + (feat ? feat[a] : a) * 3 * K;
            for (int64_t c = 0; c < K; ++c) r[c] = wb[c * k + a];
        }
    }
    void put_class_accumulators(const int32_t* feat, const double* zb, const double* nb,
                                int64_t k) const {
        const int64_t K = classes_;
        for (int64_t a = 0; a < k; ++a) {
            double* r = rec_ + (feat ? feat[a] : a) * 3 * K;
            for (int64_t c = 0; c < K; ++c) {
                r[K + c] = zb[c * k + a];
                r[2 * K + c] = nb[c * k + a];
            }
        }
    }

    // The caller's w is written back by store() alone: nothing reads it
    // while training runs.
    void sync_weights() const {}
    // The lazy weights of the final z and sqgrad of the first n
    // coordinates (feature j's class c at j * classes + c): a feature
    // without a record has the caller's, a record its own.
    int64_t final_weights(const Rates& h, double* out, int64_t n) const {
        const int64_t K = classes_;
        int64_t nonfinite = 0;
        for (int64_t u = 0; u < n; ++u) {
            out[u] = final_weight(h, caller_.z[u], caller_.sqgrad[u]);
            nonfinite += !std::isfinite(out[u]);
        }
        for (int64_t u = 0; u < count_; ++u) {
            const int64_t j = (column_ ? column_[u] : u) * K;
            const double* r = rec_ + u * 3 * K;
            for (int64_t c = 0; c < K && j + c < n; ++c) {
                const double w = final_weight(h, r[K + c], r[2 * K + c]);
                nonfinite += !std::isfinite(w) - !std::isfinite(out[j + c]);
                out[j + c] = w;
            }
        }
        return nonfinite;
    }
    // The records' coordinates into three arrays of the model's layout
    // (the others are left as they are).
    void copy_model(double* w, double* z, double* sqgrad) const {
        const int64_t K = classes_;
        for (int64_t u = 0; u < count_; ++u) {
            const int64_t j = (column_ ? column_[u] : u) * K;
            const double* r = rec_ + u * 3 * K;
            for (int64_t c = 0; c < K; ++c) {
                w[j + c] = r[c];
                z[j + c] = r[K + c];
                sqgrad[j + c] = r[2 * K + c];
            }
        }
    }

  private:
    double* rec_;
    int64_t classes_;
    const int32_t* column_;
    int64_t count_;
    State caller_;
};

// The softmax probability of class c from the scores eta[0 .. K - 1]:
// 1 / (1 + sum over c' != c, in class order, of exp(eta[c'] - eta[c])).
// Written against c rather than through a shared normaliser so that two
// classes give the logistic function's bits: with eta[0] = -eta[1] it is
// 1 / (1 + exp(-2 eta[1])), exactly sigmoid(2 eta[1]). An overflowing
// exp() gives +inf and the probability 0, its limit; no maximum is needed.
inline double softmax_at(const double* eta, int64_t classes, int64_t c) {
    double sum = 1.0;
    for (int64_t d = 0; d < classes; ++d)
        if (d != c) sum = sum + std::exp(eta[d] - eta[c]);
    return 1.0 / sum;
}

// The multinomial loss: -log of the softmax probability of the row's class.
// A step's value is that probability. The scratch arrays hold `classes`
// elements each and belong to the call.
struct Multinomial {
    int64_t classes = 2;
    int64_t nobs = 0;
    const double* offset = nullptr;  // nobs * classes, column-major, or null
    // How many weights of each class are non-finite, over all features: a
    // non-finite weight of an inactive feature makes its class's score NaN.
    int64_t* nonfinite = nullptr;
    int64_t* was = nullptr;
    int64_t* now = nullptr;
    double* eta = nullptr;
    double* prob = nullptr;

    template <bool kWeighted, class St>
    double step(StepScratch& s, const St& st, const Row& row, int64_t r, double y,
                double wt) const {
        const int64_t k = row.k;
        const int64_t K = classes;
        double* const zb = s.zb;
        double* const nb = s.nb;
        double* const wb = s.wb;
        double* const rb = s.rb;
        st.gather_classes(row.feat, k, zb, nb, was);
        roots(nb, rb, K * k);
        for (int64_t c = 0; c < K; ++c)
            now[c] = lazy_weights(s.rates, zb + c * k, rb + c * k, wb + c * k, k);
        st.put_class_weights(row.feat, wb, k);
        const double* const val = row.val;
        for (int64_t c = 0; c < K; ++c) {
            nonfinite[c] += now[c] - was[c];
            s.nonfinite += now[c] - was[c];
            const double* const wc = wb + c * k;
            double score = 0.0;
            for (int64_t a = 0; a < k; ++a) score += val[a] * wc[a];
            if (nonfinite[c] > now[c]) score = std::numeric_limits<double>::quiet_NaN();
            eta[c] = score + (offset ? offset[r + c * nobs] : 0.0);
        }
        for (int64_t c = 0; c < K; ++c) prob[c] = softmax_at(eta, K, c);
        const int64_t label = static_cast<int64_t>(y);
        const double p = prob[label];
        if (kWeighted && wt == 0.0) return p;
        for (int64_t c = 0; c < K; ++c) {
            const double pmy = prob[c] - (c == label ? 1.0 : 0.0);
            if (kWeighted)
                update_weighted(s.rates, pmy, wt, val, wb + c * k, zb + c * k, nb + c * k,
                                rb + c * k, k);
            else
                update(s.rates, pmy, val, wb + c * k, zb + c * k, nb + c * k, rb + c * k, k);
        }
        st.put_class_accumulators(row.feat, zb, nb, k);
        return p;
    }
    static double loss(double p, double) { return -std::log(p); }
    static bool saturated(double, double) { return false; }
};

// Trains the model of family fm on ex, as train() does (the same loss
// record, poll and memory promises). With a holdout (its by_family,
// family, classes and offset those of fm's model), evaluates it and stops
// early as Holdout says, scoring the family's figures. State arrays hold
// feature_count(ex) * fm.classes doubles each (see FamilyModel). Binomial
// without an offset is train() itself. Step i's loss in record.steps is the
// family's: log loss (binomial), squared error (gaussian), unit deviance
// (poisson), -log of the true class's probability (multinomial).
Outcome train_family(const Examples& ex, const FamilyModel& fm, State state, const Rates& rates,
                     int64_t epochs, LossRecord& record, Poll poll, Holdout* holdout = nullptr);

}  // namespace zendrel

#endif
