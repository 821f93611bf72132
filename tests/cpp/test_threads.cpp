// Training and prediction from eight threads at once, each call on arrays
// of its own, give exactly the bits that the same calls give one after
// another. The library keeps no state between calls but the blocks of
// scratch memory given back (memory.cpp, which holds no contents), so any
// cache, scratch buffer or counter shared between calls shows up here as a
// wrong bit, and under ThreadSanitizer as a race.
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bits.h"
#include "random_inputs.h"
#include "zendrel.h"

using zendrel_test::Outcome;
using zendrel_test::Problem;
using zendrel_test::Rng;
using zendrel_test::SameBits;

namespace {

const int kThreads = 8;
const int kRounds = 3;

enum class Kind { kDense, kSparse, kPredict };

// One call: a training problem, or a matrix and weights to score.
struct Job {
    std::string name;
    Kind kind;
    Problem p;
};

struct Result {
    Outcome train;
    std::vector<double> out;
};

// The scores of every row of p.X under p.w, in an out array that starts
// full of NaN (its incoming contents must not matter).
std::vector<double> predict(const Problem& p) {
    const std::vector<double> X = p.X, w = p.w;
    std::vector<double> out(static_cast<size_t>(p.nobs), std::nan(""));
    int nobs = p.nobs, nfeat = p.nfeat;
    lognet_predict(X.data(), w.data(), out.data(), &nobs, &nfeat);
    return out;
}

Result run(const Job& job) {
    Result r;
    switch (job.kind) {
        case Kind::kDense: r.train = zendrel_test::run_dense(lognet_qorvax, job.p); break;
        case Kind::kSparse: r.train = zendrel_test::run_sparse(splognet_qorvax, job.p); break;
        case Kind::kPredict: r.out = predict(job.p); break;
    }
    return r;
}

::testing::AssertionResult SameResult(const Result& got, const Result& want) {
    if (!got.train.fault.empty()) return ::testing::AssertionFailure() << got.train.fault;
    const std::pair<const char*, std::pair<const std::vector<double>*, const std::vector<double>*>>
        outputs[] = {{"w", {&got.train.w, &want.train.w}},
                     {"z", {&got.train.z, &want.train.z}},
                     {"sqgrad", {&got.train.sqgrad, &want.train.sqgrad}},
                     {"loss", {&got.train.loss, &want.train.loss}},
                     {"out", {&got.out, &want.out}}};
    for (const auto& o : outputs) {
        const ::testing::AssertionResult same = SameBits(*o.second.first, *o.second.second);
        if (!same) return ::testing::AssertionFailure() << o.first << ", " << same.message();
    }
    return ::testing::AssertionSuccess();
}

struct JobKind {
    const char* name;
    Kind kind;
    zendrel_test::Shape shape;
    bool rough;
};

// Shapes that differ from one another, so that calls running side by side
// need scratch of different sizes. Every product stays below 9216 cells:
// OpenBLAS scores such a matrix on the calling thread alone, so the order of
// its sums, and with it every bit, is the same however many threads it has.
std::vector<Job> make_jobs() {
    const JobKind kinds[] = {
        {"dense, 2000 rows of 40", Kind::kDense, {2000, 40, 2}, false},
        {"dense, 300 rows of 300", Kind::kDense, {300, 300, 1}, false},
        {"dense, 5000 rows of 3, rough", Kind::kDense, {5000, 3, 2}, true},
        {"dense, 64 rows of 1500, rough", Kind::kDense, {64, 1500, 1}, true},
        {"sparse, 3000 rows of 60", Kind::kSparse, {3000, 60, 2}, false},
        {"sparse, 200 rows of 2000", Kind::kSparse, {200, 2000, 1}, false},
        {"sparse, 8000 rows of 5, rough", Kind::kSparse, {8000, 5, 1}, true},
        {"sparse, 500 rows of 400, rough", Kind::kSparse, {500, 400, 2}, true},
        {"predict, 300 rows of 30", Kind::kPredict, {300, 30, 1}, false},
        {"predict, 64 rows of 120, rough", Kind::kPredict, {64, 120, 1}, true},
        {"predict, 1 row of 2000", Kind::kPredict, {1, 2000, 1}, false},
        {"predict, 9000 rows of 1", Kind::kPredict, {9000, 1, 1}, false},
    };
    Rng g(0x7ead0001);
    zendrel_test::Roughness tame, rough;
    rough.awkward_share = 1e-3;
    rough.bad_rows = true;
    rough.odd_start = true;
    rough.odd_labels = true;
    std::vector<Job> jobs;
    for (const JobKind& s : kinds) {
        const zendrel_test::Roughness& r = s.rough ? rough : tame;
        Problem p = s.kind == Kind::kSparse ? zendrel_test::random_sparse_problem(g, r, s.shape)
                                            : zendrel_test::random_dense_problem(g, r, s.shape);
        p.save_loss = 1;
        jobs.push_back({s.name, s.kind, std::move(p)});
    }
    return jobs;
}

// Holds every thread at the start until all of them are there, so that the
// calls overlap rather than run one after another.
class Gate {
  public:
    explicit Gate(int n) : waiting_(n) {}
    void arrive_and_wait() {
        std::unique_lock<std::mutex> lock(m_);
        if (--waiting_ == 0) cv_.notify_all();
        cv_.wait(lock, [this] { return waiting_ == 0; });
    }

  private:
    std::mutex m_;
    std::condition_variable cv_;
    int waiting_;
};

TEST(Threads, EightThreadsGetTheSerialBits) {
    const std::vector<Job> jobs = make_jobs();
    const size_t n = jobs.size();
    std::vector<Result> serial;
    for (const Job& job : jobs) serial.push_back(run(job));

    // Thread t runs every job kRounds times, starting at job t, so that at
    // any moment the threads are inside different calls.
    std::vector<std::vector<Result>> results(kThreads, std::vector<Result>(kRounds * n));
    Gate gate(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            gate.arrive_and_wait();
            for (size_t k = 0; k < kRounds * n; ++k) results[t][k] = run(jobs[(t + k) % n]);
        });
    }
    for (std::thread& th : threads) th.join();

    for (int t = 0; t < kThreads; ++t) {
        for (size_t k = 0; k < kRounds * n; ++k) {
            const size_t j = (t + k) % n;
            SCOPED_TRACE("thread " + std::to_string(t) + ", call " + std::to_string(k) + ": " +
                         jobs[j].name);
            EXPECT_TRUE(SameResult(results[t][k], serial[j]));
        }
    }
}

}  // namespace
