// The slow, literal model of the two training entry points, kept as the
// oracle for the tests and the fuzzer. Every step rewrites the whole row
// buffer, builds its active list one heap node at a time, and runs the five
// phases of the step (lazy weights, prediction, loss, update, release) one
// after another, with every formula grouped exactly as the library must
// group it. Nothing here is fast, and nothing may be made fast: a shortcut
// taken here is a fault the tests can no longer see.
//
// One deliberate departure from the library: the step's probability is not
// taken from the BLAS but from a plain loop, sigmoid of the row's products
// summed over all nfeat features in ascending order starting from 0.0.
// Settled for this model as well: the step count is formed in 64 bits; a
// negative nobs, nfeat or epochs runs no step and writes nothing; nfeat = 0
// predicts sigmoid(0) = 0.5 in every step.
//
// Self-contained on purpose (only <cmath>, <cstdint>, <cstdlib> and the
// library's header), so that programs other than the test binary can use it.
#ifndef ZENDREL_TESTS_REFERENCE_H
#define ZENDREL_TESTS_REFERENCE_H

#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "zendrel.h"

namespace zendrel_ref {

// One record of a step's active list. The last node of every list is the
// terminal node: its link is null and its feature is never set or read.
struct active_node {
    active_node* link;
    int32_t feature;
};

inline active_node* new_node() {
    void* memory = std::malloc(sizeof(active_node));
    if (memory == nullptr) std::abort();  // a model that cannot allocate has no answer to give
    active_node* node = static_cast<active_node*>(memory);
    node->link = nullptr;
    return node;
}

// Starts a list: a single node, which is both the head and the tail.
inline active_node* start_list() { return new_node(); }

// Appends feature j: j goes into the current tail, a fresh node with a null
// link follows it and becomes the tail. Returns the new tail.
inline active_node* append_feature(active_node* tail, int32_t j) {
    tail->feature = j;
    active_node* node = new_node();
    tail->link = node;
    return node;
}

// The probability of the one row: sigmoid of the products summed over all
// nfeat features in ascending order, inactive ones included (their row value
// is 0, so a non-finite weight there still poisons the sum).
inline double one_row_probability(const double* row_buf, const double* w, int32_t nfeat) {
    double s = 0.0;
    for (int32_t j = 0; j < nfeat; ++j) s += row_buf[j] * w[j];
    return sigmoid(s);
}

// One training step on the row in row_buf with the active list starting at
// head. The step owns the list and releases every node of it, the terminal
// node included. loss_slot is written only when save_loss is non-zero.
inline void train_step(const double* row_buf, active_node* head, double y, double* w, double* z,
                       double* sqgrad, const int* nfeat, double alpha, double beta,
                       double lambda1, double lambda2, int save_loss, double* loss_slot) {
    // Lazy weights, from z and sqgrad as they stand before this step's update.
    for (const active_node* node = head; node->link != nullptr; node = node->link) {
        const int32_t j = node->feature;
        const double a = std::fabs(z[j]);
        if (lambda1 >= a) {  // ordered: a NaN lambda1 or z[j] falls through to the formula
            w[j] = 0.0;
        } else {
            const double s = z[j] < 0.0 ? -1.0 : 1.0;
            const double n = sqgrad[j];
            const double numerator = z[j] - s * lambda1;
            const double denominator = (beta + std::sqrt(n)) / alpha + lambda2;
            w[j] = -numerator / denominator;
        }
    }

    const double p = one_row_probability(row_buf, w, *nfeat);

    // Both terms always, with no clamping of p: p == 1 with y == 1 gives
    // 0 * -inf = NaN, by design.
    if (save_loss != 0) *loss_slot = (-y) * std::log(p) - std::log(1.0 - p) * (1.0 - y);

    if (head->link != nullptr) {
        for (const active_node* node = head; node->link != nullptr; node = node->link) {
            const int32_t j = node->feature;
            const double n = sqgrad[j];
            const double g = (p - y) * row_buf[j];
            const double q = g * g;
            const double sigma = (std::sqrt(n + q) - std::sqrt(n)) / alpha;
            z[j] = (g - sigma * w[j]) + z[j];
            sqgrad[j] = q + n;
        }
    }

    while (head != nullptr) {
        active_node* next = head->link;
        std::free(head);
        head = next;
    }
}

// Row buffer of nfeat doubles; at least one element so that nfeat = 0 still
// gets a real allocation. Returns null only if the heap refuses.
inline double* new_row_buf(int32_t nfeat) {
    const std::size_t n = nfeat > 0 ? static_cast<std::size_t>(nfeat) : 1;
    return static_cast<double*>(std::malloc(n * sizeof(double)));
}

// Dense training: the arguments and results of lognet_qorvax.
inline void ref_lognet_qorvax(const double* X, double* w, const double* y, const int* nobs,
                              const int* nfeat, double* z, double* sqgrad, double* loss,
                              const int* epochs, const double* alpha, const double* beta,
                              const double* lambda1, const double* lambda2,
                              const int* save_loss) {
    const int32_t n_obs = *nobs, n_feat = *nfeat, n_epochs = *epochs;
    if (n_obs < 0 || n_feat < 0 || n_epochs < 0) return;

    double* row_buf = new_row_buf(n_feat);
    if (row_buf == nullptr) return;
    const int64_t count = static_cast<int64_t>(n_epochs) * n_obs;
    for (int64_t i = 0; i < count; ++i) {
        const int64_t r = i % n_obs;
        active_node* head = start_list();
        active_node* tail = head;
        for (int32_t j = 0; j < n_feat; ++j) {
            const double v = X[r + static_cast<int64_t>(j) * n_obs];
            row_buf[j] = v;
            // +0 and -0 are inactive; every other value, NaN and the
            // infinities included, is active.
            if (v != 0.0 || std::isnan(v)) tail = append_feature(tail, j);
        }
        double* loss_slot = *save_loss != 0 ? loss + i : nullptr;
        train_step(row_buf, head, y[r], w, z, sqgrad, nfeat, *alpha, *beta, *lambda1, *lambda2,
                   *save_loss, loss_slot);
    }
    std::free(row_buf);
}

// Sparse training: the arguments and results of splognet_qorvax. Every
// column has a cursor, set back to the column's start when a pass begins
// (row 0), which moves on by one for every value taken. A step looks once at
// each cursor: the value there is taken exactly when it is inside its column
// and stored at this step's row. A value stored at a row that does not come
// later than the row before it, or outside 0 .. nobs - 1, stops its cursor for
// the rest of the pass.
inline void ref_splognet_qorvax(const double* xval, const int* colptr, const int* rowidx,
                                double* w, const double* y, const int* nobs, const int* nfeat,
                                double* z, double* sqgrad, double* loss, const int* epochs,
                                const double* alpha, const double* beta, const double* lambda1,
                                const double* lambda2, const int* save_loss) {
    const int32_t n_obs = *nobs, n_feat = *nfeat, n_epochs = *epochs;
    if (n_obs < 0 || n_feat < 0 || n_epochs < 0) return;

    double* row_buf = new_row_buf(n_feat);
    int32_t* cursor = static_cast<int32_t*>(
        std::malloc((n_feat > 0 ? static_cast<std::size_t>(n_feat) : 1) * sizeof(int32_t)));
    if (row_buf == nullptr || cursor == nullptr) {
        std::free(row_buf);
        std::free(cursor);
        return;
    }
    const int64_t count = static_cast<int64_t>(n_epochs) * n_obs;
    for (int64_t i = 0; i < count; ++i) {
        const int64_t r = i % n_obs;
        if (r == 0)
            for (int32_t j = 0; j < n_feat; ++j) cursor[j] = colptr[j];
        active_node* head = start_list();
        active_node* tail = head;
        for (int32_t j = 0; j < n_feat; ++j) {
            const int32_t k = cursor[j];
            if (k < colptr[j + 1] && rowidx[k] == r) {
                row_buf[j] = xval[k];
                tail = append_feature(tail, j);
                cursor[j] = k + 1;
            } else {
                row_buf[j] = 0.0;
            }
        }
        double* loss_slot = *save_loss != 0 ? loss + i : nullptr;
        train_step(row_buf, head, y[r], w, z, sqgrad, nfeat, *alpha, *beta, *lambda1, *lambda2,
                   *save_loss, loss_slot);
    }
    std::free(cursor);
    std::free(row_buf);
}


// Weighted training: the training of the two functions above with a weight
// per row. Step r's gradient is formed as above and then multiplied by
// weight[r], ((p - y) * row_buf[j]) * weight[r], before anything uses it; a
// row of weight 0 has its lazy weights written and its loss scored but
// skips the update. When prob is not null, prob[i] receives step i's
// probability (epochs * nobs doubles).
inline void train_step_weighted(const double* row_buf, active_node* head, double y,
                                double weight, double* w, double* z, double* sqgrad,
                                const int* nfeat, double alpha, double beta, double lambda1,
                                double lambda2, int save_loss, double* loss_slot,
                                double* prob_slot) {
    for (const active_node* node = head; node->link != nullptr; node = node->link) {
        const int32_t j = node->feature;
        const double a = std::fabs(z[j]);
        if (lambda1 >= a) {
            w[j] = 0.0;
        } else {
            const double s = z[j] < 0.0 ? -1.0 : 1.0;
            const double n = sqgrad[j];
            const double numerator = z[j] - s * lambda1;
            const double denominator = (beta + std::sqrt(n)) / alpha + lambda2;
            w[j] = -numerator / denominator;
        }
    }

    const double p = one_row_probability(row_buf, w, *nfeat);
    if (prob_slot != nullptr) *prob_slot = p;

    if (save_loss != 0) *loss_slot = (-y) * std::log(p) - std::log(1.0 - p) * (1.0 - y);

    if (head->link != nullptr && weight != 0.0) {
        for (const active_node* node = head; node->link != nullptr; node = node->link) {
            const int32_t j = node->feature;
            const double n = sqgrad[j];
            double g = (p - y) * row_buf[j];
            g = g * weight;
            const double q = g * g;
            const double sigma = (std::sqrt(n + q) - std::sqrt(n)) / alpha;
            z[j] = (g - sigma * w[j]) + z[j];
            sqgrad[j] = q + n;
        }
    }

    while (head != nullptr) {
        active_node* next = head->link;
        std::free(head);
        head = next;
    }
}

inline void ref_lognet_qorvax_weighted(const double* X, double* w, const double* y,
                                       const double* weight, const int* nobs, const int* nfeat,
                                       double* z, double* sqgrad, double* loss,
                                       const int* epochs, const double* alpha,
                                       const double* beta, const double* lambda1,
                                       const double* lambda2, const int* save_loss,
                                       double* prob) {
    const int32_t n_obs = *nobs, n_feat = *nfeat, n_epochs = *epochs;
    if (n_obs < 0 || n_feat < 0 || n_epochs < 0) return;

    double* row_buf = new_row_buf(n_feat);
    if (row_buf == nullptr) return;
    const int64_t count = static_cast<int64_t>(n_epochs) * n_obs;
    for (int64_t i = 0; i < count; ++i) {
        const int64_t r = i % n_obs;
        active_node* head = start_list();
        active_node* tail = head;
        for (int32_t j = 0; j < n_feat; ++j) {
            const double v = X[r + static_cast<int64_t>(j) * n_obs];
            row_buf[j] = v;
            if (v != 0.0 || std::isnan(v)) tail = append_feature(tail, j);
        }
        double* loss_slot = *save_loss != 0 ? loss + i : nullptr;
        train_step_weighted(row_buf, head, y[r], weight[r], w, z, sqgrad, nfeat, *alpha, *beta,
                            *lambda1, *lambda2, *save_loss, loss_slot,
                            prob != nullptr ? prob + i : nullptr);
    }
    std::free(row_buf);
}

inline void ref_splognet_qorvax_weighted(const double* xval, const int* colptr,
                                         const int* rowidx, double* w, const double* y,
                                         const double* weight, const int* nobs,
                                         const int* nfeat, double* z, double* sqgrad,
                                         double* loss, const int* epochs, const double* alpha,
                                         const double* beta, const double* lambda1,
                                         const double* lambda2, const int* save_loss,
                                         double* prob) {
    const int32_t n_obs = *nobs, n_feat = *nfeat, n_epochs = *epochs;
    if (n_obs < 0 || n_feat < 0 || n_epochs < 0) return;

    double* row_buf = new_row_buf(n_feat);
    int32_t* cursor = static_cast<int32_t*>(
        std::malloc((n_feat > 0 ? static_cast<std::size_t>(n_feat) : 1) * sizeof(int32_t)));
    if (row_buf == nullptr || cursor == nullptr) {
        std::free(row_buf);
        std::free(cursor);
        return;
    }
    const int64_t count = static_cast<int64_t>(n_epochs) * n_obs;
    for (int64_t i = 0; i < count; ++i) {
        const int64_t r = i % n_obs;
        if (r == 0)
            for (int32_t j = 0; j < n_feat; ++j) cursor[j] = colptr[j];
        active_node* head = start_list();
        active_node* tail = head;
        for (int32_t j = 0; j < n_feat; ++j) {
            const int32_t k = cursor[j];
            if (k < colptr[j + 1] && rowidx[k] == r) {
                row_buf[j] = xval[k];
                tail = append_feature(tail, j);
                cursor[j] = k + 1;
            } else {
                row_buf[j] = 0.0;
            }
        }
        double* loss_slot = *save_loss != 0 ? loss + i : nullptr;
        train_step_weighted(row_buf, head, y[r], weight[r], w, z, sqgrad, nfeat, *alpha, *beta,
                            *lambda1, *lambda2, *save_loss, loss_slot,
                            prob != nullptr ? prob + i : nullptr);
    }
    std::free(cursor);
    std::free(row_buf);
}

}  // namespace zendrel_ref

#endif
