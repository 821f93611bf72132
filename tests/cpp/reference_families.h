// The slow, literal model of a training call of every family, kept as the
// oracle for the engine's loss policies. As in reference.h, every step
// rewrites the whole row buffer, builds its active list one heap node at a
// time and runs its phases one after another: lazy weights of every active
// feature and class, the scores of every class over all nfeat features, the
// mean, the loss, the update, the release. Nothing here may be made fast.
//
// The model holds nfeat * K coordinates, feature j's class c at j * K + c
// (K = 1 for the one-score families). A score is the sum over all features
// in ascending order from 0.0, then the offset added (0.0 without one).
// The means: binomial sigmoid(eta); gaussian eta; poisson exp(eta), with eta
// taken as 40 when it is above 40; multinomial, for class c,
// 1 / (1 + the sum over the other classes d, in order, of exp(eta_d - eta_c)).
// The gradient of every coordinate is (mean_c - y_c) * row_buf[j], times
// the row weight when there is one, where y_c is 1 for the row's class and
// 0 for the others (multinomial) or the label itself.
#ifndef ZENDREL_TESTS_REFERENCE_FAMILIES_H
#define ZENDREL_TESTS_REFERENCE_FAMILIES_H

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "reference.h"
#include "zendrel.h"

namespace zendrel_ref {

enum class Fam { binomial, gaussian, poisson, multinomial };

// The loss of a step, as each family records it.
inline double family_loss(Fam f, const std::vector<double>& mean, double y) {
    switch (f) {
        case Fam::binomial: {
            const double p = mean[0];
            return (-y) * std::log(p) - std::log(1.0 - p) * (1.0 - y);
        }
        case Fam::gaussian: return (y - mean[0]) * (y - mean[0]);
        case Fam::poisson: {
            const double mu = mean[0];
            if (y > 0.0) return 2.0 * (y * std::log(y / mu) - (y - mu));
            return 2.0 * mu;
        }
        case Fam::multinomial: return -std::log(mean[static_cast<size_t>(y)]);
    }
    return 0.0;
}

// One step of family f with K classes on the row in row_buf and the active
// list at head; weight is used only when weighted. offset holds the row's K
// offsets. Releases the list.
inline void family_step(Fam f, int K, const double* row_buf, active_node* head, double y,
                        bool weighted, double weight, const double* offset, double* w,
                        double* z, double* sqgrad, int32_t nfeat, double alpha, double beta,
                        double lambda1, double lambda2, double* loss_slot) {
    for (const active_node* node = head; node->link != nullptr; node = node->link) {
        for (int c = 0; c < K; ++c) {
            const int64_t j = static_cast<int64_t>(node->feature) * K + c;
            const double a = std::fabs(z[j]);
            if (lambda1 >= a) {
                w[j] = 0.0;
            } else {
                const double s = z[j] < 0.0 ? -1.0 : 1.0;
                const double numerator = z[j] - s * lambda1;
                const double denominator = (beta + std::sqrt(sqgrad[j])) / alpha + lambda2;
                w[j] = -numerator / denominator;
            }
        }
    }

    std::vector<double> eta(static_cast<size_t>(K));
    for (int c = 0; c < K; ++c) {
        double s = 0.0;
        for (int32_t j = 0; j < nfeat; ++j) s += row_buf[j] * w[static_cast<int64_t>(j) * K + c];
        eta[c] = s + offset[c];
    }
    std::vector<double> mean(static_cast<size_t>(K));
    for (int c = 0; c < K; ++c) {
        switch (f) {
            case Fam::binomial: mean[c] = sigmoid(eta[c]); break;
            case Fam::gaussian: mean[c] = eta[c]; break;
            case Fam::poisson: mean[c] = eta[c] > 40.0 ? std::exp(40.0) : std::exp(eta[c]); break;
            case Fam::multinomial: {
                double sum = 1.0;
                for (int d = 0; d < K; ++d)
                    if (d != c) sum = sum + std::exp(eta[d] - eta[c]);
                mean[c] = 1.0 / sum;
                break;
            }
        }
    }
    if (loss_slot != nullptr) *loss_slot = family_loss(f, mean, y);

    if (head->link != nullptr && !(weighted && weight == 0.0)) {
        for (const active_node* node = head; node->link != nullptr; node = node->link) {
            for (int c = 0; c < K; ++c) {
                const int64_t j = static_cast<int64_t>(node->feature) * K + c;
                const double yc =
                    f == Fam::multinomial ? (static_cast<double>(c) == y ? 1.0 : 0.0) : y;
                const double n = sqgrad[j];
                double g = (mean[c] - yc) * row_buf[node->feature];
                if (weighted) g = g * weight;
                const double q = g * g;
                const double sigma = (std::sqrt(n + q) - std::sqrt(n)) / alpha;
                z[j] = (g - sigma * w[j]) + z[j];
                sqgrad[j] = q + n;
            }
        }
    }

    while (head != nullptr) {
        active_node* next = head->link;
        std::free(head);
        head = next;
    }
}

// A whole training call of family f on the dense matrix X (nobs x nfeat,
// column-major; +0 and -0 inactive, every other value active). weight and
// offset may be null; offset holds nobs * K doubles, column-major. loss
// receives epochs * nobs doubles.
inline void ref_family_train(Fam f, int K, const double* X, const double* y,
                             const double* weight, const double* offset, int32_t nobs,
                             int32_t nfeat, int32_t epochs, double* w, double* z,
                             double* sqgrad, double alpha, double beta, double lambda1,
                             double lambda2, double* loss) {
    if (nobs <= 0 || nfeat < 0 || epochs <= 0) return;
    double* row_buf = new_row_buf(nfeat);
    std::vector<double> off(static_cast<size_t>(K));
    const int64_t count = static_cast<int64_t>(epochs) * nobs;
    for (int64_t i = 0; i < count; ++i) {
        const int64_t r = i % nobs;
        active_node* head = start_list();
        active_node* tail = head;
        for (int32_t j = 0; j < nfeat; ++j) {
            const double v = X[r + static_cast<int64_t>(j) * nobs];
            row_buf[j] = v;
            if (v != 0.0 || std::isnan(v)) tail = append_feature(tail, j);
        }
        for (int c = 0; c < K; ++c) off[c] = offset ? offset[r + static_cast<int64_t>(c) * nobs] : 0.0;
        family_step(f, K, row_buf, head, y[r], weight != nullptr, weight ? weight[r] : 1.0,
                    off.data(), w, z, sqgrad, nfeat, alpha, beta, lambda1, lambda2, loss + i);
    }
    std::free(row_buf);
}

}  // namespace zendrel_ref

#endif
