#include <cstdint>

#include "host.h"
#include "zendrel.h"

// One Rprintf call per fragment, nothing buffered: the console sees each
// label, element and line end as it is produced.
void print_matrix(const double* m, uint64_t nrow, uint64_t ncol) {
    for (uint64_t i = 0; i < nrow; ++i) {
        // The label is the row index's low 32 bits read as two's complement.
        const int label = static_cast<int>(static_cast<uint32_t>(i));
        Rprintf("%d:", label);
        for (uint64_t j = 0; j < ncol; ++j) Rprintf("\t%.4f", m[i + nrow * j]);
        Rprintf("\n");
    }
    Rprintf("\n");
}
