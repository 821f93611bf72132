// Writes the generated data sets of the peer comparison to DIR, one
// directory each (see data.h for the format):
//   ctr_1m      10^6 click-through-like rows, 2^20 features (training)
//   ctr_100k    its first 10^5 rows (for the slow peers)
//   ctr_test    10^5 rows of another stream of the same generator (holdout)
//   dense       10^5 x 100 Gaussian rows (training)
//   dense_test  10^5 rows of another stream (holdout)
//
//   zendrel_make_data --dir=DIR

#include <cstdio>

#include "data.h"
#include "options.h"

namespace zb = zendrel_bench;

int main(int argc, char** argv) {
    try {
        const zb::Options opt(argc, argv);
        const std::string dir = opt.str("dir");
        const int64_t nfeat = 1 << 20;
        {
            const zb::SparseSet train = zb::make_ctr(1000000, nfeat, zb::kSeedCtrTrain);
            zb::write_sparse(train, dir + "/ctr_1m");
            zb::write_sparse(zb::head(train, 100000), dir + "/ctr_100k");
        }
        zb::write_sparse(zb::make_ctr(100000, nfeat, zb::kSeedCtrTest), dir + "/ctr_test");
        zb::write_dense(zb::make_dense(100000, 100, zb::kSeedDenseTrain), dir + "/dense");
        zb::write_dense(zb::make_dense(100000, 100, zb::kSeedDenseTest), dir + "/dense_test");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "zendrel_make_data: %s\n", e.what());
        return 2;
    }
    return 0;
}
