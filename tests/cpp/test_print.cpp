/*
 * Prints small column-major matrices with print_matrix and compares what the console stub
 * recorded, as joined text and as separate fragments. The record is shared between calls, so each
 * check clears it first.
 */
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rprintf_stub.h"
#include "zendrel.h"

using zendrel_test::console;
using zendrel_test::console_text;

namespace {

struct PrintCase {
    const char* name;
    uint64_t nrow, ncol;
    std::vector<double> m;
    std::string want;
};

TEST(PrintMatrix, WritesTheTextFragmentByFragment) {
    const PrintCase cases[] = {
        {"two by three", 2, 3, {1, 2, 3, 4, 5, 6},
         "0:\t1.0000\t3.0000\t5.0000\n1:\t2.0000\t4.0000\t6.0000\n\n"},
        {"signs and rounding", 1, 4, {-0.5, 1.0 / 3, 2.0 / 3, 250},
         "0:\t-0.5000\t0.3333\t0.6667\t250.0000\n\n"},
        {"no exponent form", 1, 2, {1e20, 1e-20},
         "0:\t100000000000000000000.0000\t0.0000\n\n"},
        {"no rows", 0, 5, {}, "\n"},
        {"no columns", 2, 0, {}, "0:\n1:\n\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        console().clear();
        // A null m when nothing is to be read proves that nothing is.
        const double* m = c.m.empty() ? nullptr : c.m.data();
        print_matrix(m, c.nrow, c.ncol);
        EXPECT_EQ(console_text(), c.want);
        // Each row gives a label, ncol values and a newline, and one more newline ends the matrix:
        // two by three makes 2 * (3 + 2) + 1 = 11 fragments.
        EXPECT_EQ(console().size(), c.nrow * (c.ncol + 2) + 1);
    }
}

TEST(PrintMatrix, EachCallIsOneFragment) {
    console().clear();
    const double m[] = {1, 2};
    print_matrix(m, 1, 2);
    // The tab travels with its value, not as a fragment of its own.
    const std::vector<std::string> want = {"0:", "\t1.0000", "\t2.0000", "\n", "\n"};
    EXPECT_EQ(console(), want);
}

TEST(PrintMatrix, NonFiniteValuesGoThroughTheFormatter) {
    console().clear();
    const double m[] = {std::numeric_limits<double>::infinity(),
                        -std::numeric_limits<double>::infinity()};
    print_matrix(m, 1, 2);
    // No decimals follow inf: the four places apply to finite values only.
    EXPECT_EQ(console_text(), "0:\tinf\t-inf\n\n");
}

}  // namespace
