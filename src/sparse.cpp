/*
 * Adapts a flat call, every argument a pointer, to zendrel::train by handing over the caller's
 * compressed-sparse-column arrays, labels and model state as pointers.
 */
#include <cstdint>

#include "train.h"
#include "zendrel.h"

void splognet_qorvax(const double* xval, const int* colptr, const int* rowidx, double* w,
                     const double* y, const int* nobs, const int* nfeat, double* z,
                     double* sqgrad, double* loss, const int* epochs, const double* alpha,
                     const double* beta, const double* lambda1, const double* lambda2,
                     const int* save_loss) {
    // Returns with w, z, sqgrad and loss untouched; zero features still goes on to train.
    if (*nobs <= 0 || *nfeat < 0 || *epochs <= 0) return;
    zendrel::Examples ex;
    ex.X.layout = zendrel::Layout::csc;
    ex.X.nobs = *nobs;
    ex.X.ncol = *nfeat;
    ex.X.x = xval;
    ex.X.ptr = colptr;
    ex.X.idx = rowidx;
    ex.y = y;
    zendrel::LossRecord record;
    // With save_loss 0 the loss pointer is never passed on, so that buffer stays unwritten.
    if (*save_loss != 0) record.steps = loss;
    zendrel::train(ex, {w, z, sqgrad}, {*alpha, *beta, *lambda1, *lambda2}, *epochs, record,
                   zendrel::Poll{});
}

void splognet_predict(void) {}
