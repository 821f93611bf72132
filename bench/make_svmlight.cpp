// Writes n rows (default 10^7) of svmlight text to stdout, for
// bench/svmlight.R: labels +1 or -1, 15 .. 25 distinct increasing indices
// in 1 .. 2^20 (about 20 active features a row), values of three decimals;
// seeded, so every run writes the same file.
//   g++ -O2 -o make_svmlight bench/make_svmlight.cpp && ./make_svmlight 10000000 > big.svm
#include <cstdio>
#include <cstdint>
#include <algorithm>
#include <vector>
int main(int argc, char** argv) {
  long n = argc > 1 ? atol(argv[1]) : 10000000;
  uint64_t s = 20260101;
  auto next = [&]() { s ^= s << 13; s ^= s >> 7; s ^= s << 17; return s; };
  std::vector<int> idx;
  static char buf[1 << 16];
  setvbuf(stdout, buf, _IOFBF, sizeof buf);
  for (long r = 0; r < n; ++r) {
    int k = 15 + next() % 11;
    idx.clear();
    while ((int)idx.size() < k) {
      int j = 1 + next() % (1 << 20);
      if (std::find(idx.begin(), idx.end(), j) == idx.end()) idx.push_back(j);
    }
    std::sort(idx.begin(), idx.end());
    fputs(next() % 2 ? "1" : "-1", stdout);
    for (int j : idx) printf(" %d:%.3f", j, (double)(next() % 2000) / 1000.0 - 1.0);
    fputc('\n', stdout);
  }
}
