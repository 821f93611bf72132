// Training speed of the library's entry points called directly, beside the
// slow literal reference of the tests and the yardstick, in one binary so
// every ratio comes from one run. Single-threaded throughout.
//
// This machine may be shared, and a neighbour's load comes and goes; so the
// contestants on one data set run round-robin, one call each per round
// (each round starting with the next contestant), and every call starts
// from a zero model with only the call itself timed. Each benchmark then
// reports its own calls: Google Benchmark's time is their mean, and the
// counters take the best (best_ms, ns_per_value, rows_per_s; mean_ms too).
//
//   zendrel_bench_train [Google Benchmark flags] [--sparse=a,b,l1,l2]
//                       [--dense=a,b,l1,l2] [--save_loss=0|1]

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "data.h"
#include "options.h"
#include "reference.h"
#include "yardstick.h"
#include "zendrel.h"

namespace zb = zendrel_bench;

namespace {

// main replaces these three defaults from the options before check_yardstick and register_all run.
// An entry copies its hyperparameters when its session is made, but passes the address of
// save_loss itself to the library at call time, so none of the three may change once the
// benchmarks have started.
zb::Hyper sparse_hyper{0.1, 1.0, 1.0, 1.0};
zb::Hyper dense_hyper{0.1, 1.0, 1.0, 1.0};
int save_loss = 1;

// 64-bit, so products such as rows times epochs or rows times columns are computed without int
// overflow.
constexpr int64_t kMillion = 1000000;

// The buffers one training call works on: the weights w, the per-feature state z and sqgrad, and
// the loss. A session has a single Model that its contestants share in turn, so they all work in
// the same memory.
struct Model {
    std::vector<double> w, z, sqgrad, loss;
    // steps is rows times epochs, one loss slot per row visited: two epochs over 20000 rows need
    // 40000. A smaller number would let a call write past the end of loss. The vectors start at
    // zero, so a new Model needs no reset.
    Model(int64_t nfeat, int64_t steps)
        : w(nfeat), z(nfeat), sqgrad(nfeat), loss(static_cast<size_t>(steps)) {}
    // Session::run calls this before starting the clock, so that no contestant continues from the
    // weights of the one before. loss is left alone and holds what the previous call wrote, so it
    // carries no meaning until a call with save_loss on has filled it.
    void reset() {
        std::fill(w.begin(), w.end(), 0.0);
        std::fill(z.begin(), z.end(), 0.0);
        std::fill(sqgrad.begin(), sqgrad.end(), 0.0);
    }
};

// Stricter than comparing with ==: 0.0 and -0.0 differ here, while two NaNs with the same bits
// count as equal. The sizes are tested first so that memcmp stays within both vectors.
bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

// One contestant of a session: the benchmark's name, how many calls it
// makes (the literal reference makes one), what each call counts, and the
// call itself on the session's model.
struct Entry {
    // Also the key into results(). It must equal the name under which add_sparse or add_dense
    // registers the benchmark; with any difference replay finds an empty Result and reports "no
    // timed call".
    std::string name;
    // An upper limit that Session::run compares with the times already stored. The session's
    // rounds must be at least this many for the limit to be reached.
    int calls;
    // Totals for one whole call, epochs included: the two-epoch library entry on 1000000 rows of
    // 27 values counts 54000000 values and 2000000 rows. replay divides by these, so the one-epoch
    // and two-epoch figures can be compared.
    int64_t values, rows;
    // Runs inside the timed span, so buffers are allocated when the entry is built, not here. The
    // csc_to_csr and reference entries get one further untimed call and count their calls to
    // recognise it.
    std::function<void(Model&)> run;
};

// What Session::run leaves behind for replay: one time per timed call, in call order, and the
// counts to divide by. A non-empty error, set by a check after the timing, makes replay report the
// failure in place of the times.
struct Result {
    std::vector<double> seconds;
    int64_t values = 0, rows = 0;
    std::string error;
};

// Shared by the sessions, which write it, and replay, which reads it. Looking up an unknown name
// inserts an empty Result. References into a std::map survive later insertions, so the one held in
// Session::run stays valid while a check adds or changes entries.
std::map<std::string, Result>& results() {
    static std::map<std::string, Result> all;
    return all;
}

// A data set and its contestants: made, run round-robin and dropped the
// first time one of its benchmarks runs.
struct Session {
    // How many passes over the contestants are made; an entry whose calls is smaller drops out
    // early.
    int rounds;
    // Builds the data, appends the entries and hands back a Model made with new, which run takes
    // over. Putting this off until the first run means that registering all the sets does not hold
    // them in memory together.
    std::function<void(std::vector<Entry>&, Model*&)> make;
    bool done = false;

    // The first benchmark of a session to run pays for everything here; the later ones return at
    // once and read their stored times. So picking out one benchmark with a filter still runs all
    // its session's contestants.
    void run() {
        if (done) return;
        // Set before the work starts, so that a session is tried once even if making the data
        // throws.
        done = true;
        std::vector<Entry> entries;
        Model* model = nullptr;
        make(entries, model);
        // Declared after entries, so it is destroyed first; the entries take the model as an
        // argument and keep no pointer to it.
        std::unique_ptr<Model> owner(model);
        const size_t n = entries.size();
        for (int round = 0; round < rounds; ++round) {
            for (size_t t = 0; t < n; ++t) {
                // Rotates the starting place: with 7 contestants, round 3 runs entries 3, 4, 5, 6,
                // 0, 1, 2. A slow spell at the start of a round then does not fall on the same
                // contestant each time.
                Entry& e = entries[(round + t) % n];
                Result& r = results()[e.name];
                // The reference has calls = 1, so in a session of 20 rounds it runs in round 0 and
                // is skipped in the other 19, while its neighbours go on to 20 calls.
                if (static_cast<int>(r.seconds.size()) >= e.calls) continue;
                // Must come before t0: clearing three vectors of 2^24 doubles would otherwise
                // count as training time.
                model->reset();
                const auto t0 = std::chrono::steady_clock::now();
                e.run(*model);
                const auto t1 = std::chrono::steady_clock::now();
                // Together with the clobber below, this makes the compiler treat the weights as
                // read, so it cannot drop the training writes as unused.
                benchmark::DoNotOptimize(model->w.data());
                benchmark::ClobberMemory();
                r.seconds.push_back(std::chrono::duration<double>(t1 - t0).count());
                r.values = e.values;
                r.rows = e.rows;
            }
        }
        // Checks that need the data, after the timed calls.
        for (auto& e : entries)
            if (e.name.find("/reference/") != std::string::npos ||
                e.name.find("/csc_to_csr/") != std::string::npos)
                e.run(*model);
    }
};

// Benchmarks capture raw Session pointers. Holding the sessions through unique_ptr keeps those
// addresses fixed when the vector grows, and the static lifetime keeps them valid until the
// program ends.
std::vector<std::unique_ptr<Session>>& sessions() {
    static std::vector<std::unique_ptr<Session>> all;
    return all;
}

// The body of every registered benchmark. It trains nothing itself: it makes sure the session has
// run, then feeds the recorded times to Google Benchmark as manual times.
void replay(benchmark::State& st, Session* session, const std::string& name) {
    session->run();
    const Result& r = results()[name];
    // An error from a check or a missing time must be reported before the state loop is entered,
    // and the return keeps the code below from dividing by zero values or an empty list.
    if (!r.error.empty() || r.seconds.empty()) {
        st.SkipWithError(r.error.empty() ? "no timed call" : r.error.c_str());
        return;
    }
    size_t k = 0;
    // The iteration count is set to the number of calls, so one pass hands over each stored time
    // once and the reported time is their mean. The modulo keeps the index in range should the
    // loop run longer than that.
    for (auto _ : st) st.SetIterationTime(r.seconds[k++ % r.seconds.size()]);
    // 1e300 is larger than any real time, so the first call replaces it.
    double total = 0.0, best = 1e300;
    for (double t : r.seconds) total += t, best = std::min(best, t);
    // Worked example: a best call of 0.054 s over 27000000 values and 1000000 rows gives 2 ns per
    // value, about 18.5 million rows per second and a best_ms of 54.
    st.counters["ns_per_value"] = best * 1e9 / static_cast<double>(r.values);
    st.counters["rows_per_s"] = static_cast<double>(r.rows) / best;
    st.counters["best_ms"] = best * 1e3;
    st.counters["mean_ms"] = total * 1e3 / static_cast<double>(r.seconds.size());
    st.counters["values"] = static_cast<double>(r.values);
    st.counters["calls"] = static_cast<double>(r.seconds.size());
}

// Builds the names used both for entries and for registration, such as
// sparse/library/rows:1000000/nfeat:1048576/epochs:2. One epoch adds no suffix. The slash after
// what also matters: Session::run finds the entries to check by looking for "/reference/" and
// "/csc_to_csr/".
std::string tag(const char* what, int64_t rows, int64_t cols, int epochs = 1) {
    std::string s = std::string(what) + "/rows:" + std::to_string(rows) + "/nfeat:" + std::to_string(cols);
    if (epochs != 1) s += "/epochs:" + std::to_string(epochs);
    return s;
}

// The contestants of the sparse sets, by kind.
enum Kind { kLibrary, kLibrary2, kYardstick, kPrefetch, kInterleaved, kStateRead, kCscToCsr, kReference };

// The lambdas keep a pointer to s, so the set must outlive the session's calls; add_sparse sees to
// that by freeing it after its last benchmark. The hyperparameters are copied, as h is local to
// this function.
Entry sparse_entry(Kind kind, const zb::SparseSet& s, int calls) {
    const int64_t rows = s.nrow, nfeat = s.ncol, nnz = s.nnz();
    const zb::Hyper h = sparse_hyper;
    const zb::SparseSet* d = &s;
    switch (kind) {
    case kLibrary:
    case kLibrary2: {
        // Captured by value, so the &ep passed to the library points into the lambda and stays
        // valid after this function has returned.
        const int ep = kind == kLibrary ? 1 : 2;
        return {tag("sparse/library", rows, nfeat, ep), calls, nnz * ep, rows * ep, [d, h, ep](Model& m) {
                    // The library takes its counts as pointers to int, hence the narrowing copies.
                    // make_ctr rejects sets whose stored values pass 2^31 - 1, which at 27 per row
                    // limits the rows to 79536431.
                    const int nobs = static_cast<int>(d->nrow), nf = static_cast<int>(d->ncol);
                    // The library reads the column layout, the yardstick below the row layout of
                    // the same set, so each gets the form it works on with no conversion inside
                    // the timed span.
                    splognet_qorvax(d->col_val.data(), d->col_ptr.data(), d->col_row.data(),
                                    m.w.data(), d->y.data(), &nobs, &nf, m.z.data(),
                                    m.sqgrad.data(), m.loss.data(), &ep, &h.alpha, &h.beta,
                                    &h.lambda1, &h.lambda2, &save_loss);
                }};
    }
    case kYardstick:
    case kPrefetch: {
        // The two kinds make the same call and differ in this flag alone, so the gap between their
        // times is the effect of prefetching.
        const bool pre = kind == kPrefetch;
        return {tag(pre ? "sparse/yardstick_prefetch" : "sparse/yardstick", rows, nfeat), calls, nnz,
                rows, [d, h, pre](Model& m) {
                    zb::yardstick_sparse(d->row_ptr.data(), d->row_col.data(), d->row_val.data(),
                                         d->y.data(), d->nrow, m.w.data(), m.z.data(),
                                         m.sqgrad.data(), m.loss.data(), 1, h, save_loss != 0, pre);
                }};
    }
    case kInterleaved:
        // Takes the number of features as well, which the plain yardstick call does without.
        return {tag("sparse/yardstick_interleaved", rows, nfeat), calls, nnz, rows, [d, h](Model& m) {
                    zb::yardstick_sparse_interleaved(d->row_ptr.data(), d->row_col.data(),
                                                     d->row_val.data(), d->y.data(), d->nrow,
                                                     d->ncol, m.w.data(), m.z.data(),
                                                     m.sqgrad.data(), m.loss.data(), 1, h,
                                                     save_loss != 0);
                }};
    case kStateRead:
        return {tag("sparse/state_read", rows, nfeat), calls, nnz, rows, [d](Model& m) {
                    // Given the row structure and the three state arrays but no values, labels or
                    // hyperparameters, so this entry does not train. Its result goes to
                    // DoNotOptimize, because otherwise nothing would use it and the call could be
                    // removed.
                    benchmark::DoNotOptimize(zb::state_read(d->row_ptr.data(), d->row_col.data(),
                                                            d->nrow, m.w.data(), m.z.data(),
                                                            m.sqgrad.data()));
                }};
    case kCscToCsr: {
        // The timed calls convert; the check afterwards (the call made once
        // more, untimed) compares the result with the generator's rows.
        auto out = std::make_shared<std::tuple<std::vector<int32_t>, std::vector<int32_t>, std::vector<double>, int>>(
            std::vector<int32_t>(rows + 1), std::vector<int32_t>(nnz), std::vector<double>(nnz), 0);
        // Held in a variable because the lambda needs it too, to file a mismatch under the key
        // that replay will look up.
        const std::string name = tag("sparse/csc_to_csr", rows, nfeat);
        return {name, calls, nnz, rows, [d, out, name, calls](Model&) {
                    // References into the shared tuple, not copies: the output buffers are
                    // allocated once and reused, and the count lasts from call to call.
                    // std::function copies its target, so the tuple is held by shared_ptr to keep
                    // all copies on one count.
                    auto& [ptr, col, val, count] = *out;
                    zb::csc_to_csr(d->col_ptr.data(), d->col_row.data(), d->col_val.data(), d->nrow,
                                   d->ncol, ptr.data(), col.data(), val.data());
                    // With calls = 9 the timed calls bring the count to 9 and skip the comparison;
                    // the untimed tenth makes it 10 and compares. The short-circuit keeps the cost
                    // of comparing out of the measured times.
                    if (++count > calls && (ptr != d->row_ptr || col != d->row_col))
                        results()[name].error = "csc_to_csr disagrees with the generator";
                }};
    }
    case kReference: {
        // Timed once; the check afterwards runs the library on the same
        // data and compares its bits with the reference's.
        auto state = std::make_shared<std::pair<std::unique_ptr<Model>, int>>(nullptr, 0);
        // Keyed like the csc_to_csr entry: a disagreement is stored under this name and replaces
        // the reference's own timing in the report.
        const std::string name = tag("sparse/reference", rows, nfeat);
        return {name, 1, nnz, rows, [d, h, state, name](Model& m) {
                    const int nobs = static_cast<int>(d->nrow), nf = static_cast<int>(d->ncol), ep = 1;
                    // The first call is the timed one and trains the reference; the second, made
                    // by Session::run after the rounds, falls through to the comparison.
                    if (state->second++ == 0) {
                        zendrel_ref::ref_splognet_qorvax(d->col_val.data(), d->col_ptr.data(),
                                                         d->col_row.data(), m.w.data(), d->y.data(),
                                                         &nobs, &nf, m.z.data(), m.sqgrad.data(),
                                                         m.loss.data(), &ep, &h.alpha, &h.beta,
                                                         &h.lambda1, &h.lambda2, &save_loss);
                        // A copy is needed because the session's model is reset for the next
                        // contestant before the check takes place.
                        state->first = std::make_unique<Model>(m);
                        return;
                    }
                    // A new zeroed model, since run does not reset the shared one before the
                    // checks. It holds one epoch of losses, matching ep = 1.
                    Model lib(d->ncol, d->nrow);
                    splognet_qorvax(d->col_val.data(), d->col_ptr.data(), d->col_row.data(),
                                    lib.w.data(), d->y.data(), &nobs, &nf, lib.z.data(),
                                    lib.sqgrad.data(), lib.loss.data(), &ep, &h.alpha, &h.beta,
                                    &h.lambda1, &h.lambda2, &save_loss);
                    const Model& ref = *state->first;
                    // Weights and both state vectors must match bit for bit, so a change in the
                    // order of floating-point operations in either implementation can show up
                    // here.
                    if (!same_bits(ref.w, lib.w) || !same_bits(ref.z, lib.z) ||
                        !same_bits(ref.sqgrad, lib.sqgrad))
                        results()[name].error = "the library and the reference disagree";
                }};
    }
    }
    return {};
}

// Registers a session on a generated data set and one benchmark per
// contestant; `calls` is each contestant's number of calls (the rounds).
void add_sparse(int64_t rows, int64_t nfeat, int calls, std::vector<Kind> kinds) {
    sessions().push_back(std::make_unique<Session>());
    // Taken after the push_back and captured by the benchmarks below; it points to the Session
    // itself, not to the vector's slot.
    Session* session = sessions().back().get();
    session->rounds = calls;
    // Two levels on purpose: the lambdas share one slot, which is empty at registration, filled by
    // make and emptied by the last benchmark. Capturing the unique_ptr directly would make the
    // lambdas uncopyable, which std::function does not accept.
    auto data = std::make_shared<std::unique_ptr<zb::SparseSet>>();
    session->make = [=](std::vector<Entry>& entries, Model*& model) {
        *data = std::make_unique<zb::SparseSet>(zb::make_ctr(rows, nfeat, zb::kSeedCtrTrain));
        // The entries point into the set just made, so the data has to be assigned before this
        // loop.
        for (Kind k : kinds) entries.push_back(sparse_entry(k, **data, calls));
        // Room for two epochs of losses, as kLibrary2 needs; the one-epoch contestants need half
        // of it. Session::run takes ownership.
        model = new Model(nfeat, rows * 2);
    };
    // The data goes when the session's last benchmark has run.
    for (size_t i = 0; i < kinds.size(); ++i) {
        const Kind k = kinds[i];
        // Must agree with the epochs chosen in sparse_entry, because the number becomes part of
        // the name that links the benchmark to its results.
        const int ep = k == kLibrary2 ? 2 : 1;
        // Indexed by Kind, so the order has to follow the enumerators and a new kind needs a
        // string in the same place. The library appears twice because kLibrary2 is told apart by
        // its epochs suffix.
        const char* what[] = {"sparse/library", "sparse/library", "sparse/yardstick",
                              "sparse/yardstick_prefetch", "sparse/yardstick_interleaved",
                              "sparse/state_read", "sparse/csc_to_csr", "sparse/reference"};
        const std::string name = tag(what[k], rows, nfeat, ep);
        // Freeing the data in the last kind's benchmark works because replay has by then finished
        // the session's calls and needs nothing but stored times.
        const bool last = i + 1 == kinds.size();
        benchmark::RegisterBenchmark(name.c_str(), [=](benchmark::State& st) {
            replay(st, session, name);
            if (last) data->reset();
        })
            ->Unit(benchmark::kMillisecond)
            ->Iterations(k == kReference ? 1 : calls)
            ->UseManualTime();
    }
}

// The dense counterpart of add_sparse with two fixed contestants. A set holds rows * cols doubles,
// so the 10000 by 10000 one takes 800 MB, which is why it is made late and released early.
void add_dense(int64_t rows, int64_t cols, int calls) {
    sessions().push_back(std::make_unique<Session>());
    Session* session = sessions().back().get();
    session->rounds = calls;
    auto data = std::make_shared<std::unique_ptr<zb::DenseSet>>();
    // Built once and used for both entries and registration, so the two cannot drift apart.
    const std::string lib = tag("dense/library", rows, cols), yard = tag("dense/yardstick", rows, cols);
    session->make = [=](std::vector<Entry>& entries, Model*& model) {
        *data = std::make_unique<zb::DenseSet>(zb::make_dense(rows, cols, zb::kSeedDenseTrain));
        // Points into the shared slot and is captured by both entries, so it stays valid until the
        // last benchmark empties the slot.
        const zb::DenseSet* d = data->get();
        const zb::Hyper h = dense_hyper;
        entries.push_back({lib, calls, rows * cols, rows, [d, h](Model& m) {
                               const int nobs = static_cast<int>(d->nrow), nf = static_cast<int>(d->ncol), ep = 1;
                               lognet_qorvax(d->x.data(), m.w.data(), d->y.data(), &nobs, &nf,
                                             m.z.data(), m.sqgrad.data(), m.loss.data(), &ep,
                                             &h.alpha, &h.beta, &h.lambda1, &h.lambda2, &save_loss);
                           }});
        entries.push_back({yard, calls, rows * cols, rows, [d, h](Model& m) {
                               zb::yardstick_dense(d->x.data(), d->y.data(), d->nrow, d->ncol,
                                                   m.w.data(), m.z.data(), m.sqgrad.data(),
                                                   m.loss.data(), 1, h, save_loss != 0);
                           }});
        // Both contestants make one epoch, so one loss slot per row is enough.
        model = new Model(cols, rows);
    };
    for (const std::string& name : {lib, yard}) {
        // yard is registered second, so its benchmark is the one that releases the set.
        const bool last = name == yard;
        benchmark::RegisterBenchmark(name.c_str(), [=](benchmark::State& st) {
            replay(st, session, name);
            if (last) data->reset();
        })
            ->Unit(benchmark::kMillisecond)
            ->Iterations(calls)
            ->UseManualTime();
    }
}

// The yardstick computes the library's bits: checked once on each kind of
// data before anything is timed, and recorded in the report's context.
std::string check_yardstick() {
    // Two epochs, so the comparison also covers a pass that starts from non-zero state; the loss
    // vectors below are sized to match.
    const int ep = 2;
    {
        // Small enough to run at each start: 20000 rows of 27 values are 540000 stored values. The
        // inner braces release the set before the dense one is made.
        const zb::SparseSet s = zb::make_ctr(20000, 1 << 16, zb::kSeedCtrTrain);
        const int nobs = static_cast<int>(s.nrow), nf = static_cast<int>(s.ncol);
        const zb::Hyper h = sparse_hyper;
        // a receives the library's result and b the yardstick's, both from zero. a is kept for the
        // interleaved comparison further down.
        Model a(s.ncol, s.nrow * ep), b(s.ncol, s.nrow * ep);
        splognet_qorvax(s.col_val.data(), s.col_ptr.data(), s.col_row.data(), a.w.data(), s.y.data(),
                        &nobs, &nf, a.z.data(), a.sqgrad.data(), a.loss.data(), &ep, &h.alpha,
                        &h.beta, &h.lambda1, &h.lambda2, &save_loss);
        zb::yardstick_sparse(s.row_ptr.data(), s.row_col.data(), s.row_val.data(), s.y.data(),
                             s.nrow, b.w.data(), b.z.data(), b.sqgrad.data(), b.loss.data(), ep, h,
                             save_loss != 0, false);
        // The losses are compared only when save_loss asks for them.
        if (!same_bits(a.w, b.w) || !same_bits(a.z, b.z) || !same_bits(a.sqgrad, b.sqgrad) ||
            (save_loss && !same_bits(a.loss, b.loss)))
            return "no (sparse)";
        // A third zeroed model, so the interleaved variant is held to the same library result
        // without training the library again.
        Model c(s.ncol, s.nrow * ep);
        zb::yardstick_sparse_interleaved(s.row_ptr.data(), s.row_col.data(), s.row_val.data(),
                                         s.y.data(), s.nrow, s.ncol, c.w.data(), c.z.data(),
                                         c.sqgrad.data(), c.loss.data(), ep, h, save_loss != 0);
        if (!same_bits(a.w, c.w) || !same_bits(a.z, c.z) || !same_bits(a.sqgrad, c.sqgrad) ||
            (save_loss && !same_bits(a.loss, c.loss)))
            return "no (sparse, interleaved)";
    }
    {
        // The dense check has its own hyperparameters and its own library function, so the sparse
        // result says nothing about it.
        const zb::DenseSet d = zb::make_dense(3000, 100, zb::kSeedDenseTrain);
        const int nobs = static_cast<int>(d.nrow), nf = static_cast<int>(d.ncol);
        const zb::Hyper h = dense_hyper;
        Model a(d.ncol, d.nrow * ep), b(d.ncol, d.nrow * ep);
        lognet_qorvax(d.x.data(), a.w.data(), d.y.data(), &nobs, &nf, a.z.data(), a.sqgrad.data(),
                      a.loss.data(), &ep, &h.alpha, &h.beta, &h.lambda1, &h.lambda2, &save_loss);
        zb::yardstick_dense(d.x.data(), d.y.data(), d.nrow, d.ncol, b.w.data(), b.z.data(),
                            b.sqgrad.data(), b.loss.data(), ep, h, save_loss != 0);
        if (!same_bits(a.w, b.w) || !same_bits(a.z, b.z) || !same_bits(a.sqgrad, b.sqgrad) ||
            (save_loss && !same_bits(a.loss, b.loss)))
            return "no (dense)";
    }
    // A "no" does not stop the run: main puts the text in the report's context, where it tells the
    // reader whether the ratios compare equal work.
    return "yes";
}

// Registers without generating data. The order here is the order in the report, and the sets are
// made and dropped one after another as their first and last benchmarks run.
void register_all() {
    const int64_t m = kMillion, f20 = 1 << 20;
    // The kinds used for the feature sweep. The one with the most features, 2^24, needs about 403
    // MB for the model's three state vectors alone.
    const std::vector<Kind> sweep = {kLibrary, kYardstick, kPrefetch, kInterleaved, kStateRead};
    // The main set with the row index's two calls (more rounds: the index's
    // cost is their difference), then its row sweep.
    add_sparse(m, f20, 9, {kLibrary, kLibrary2, kYardstick, kPrefetch, kInterleaved, kStateRead, kCscToCsr});
    // 10000 and then 100000 rows at the same 2^20 features, so these two and the main set differ
    // in rows alone.
    add_sparse(m / 100, f20, 10, {kLibrary, kYardstick});
    add_sparse(m / 10, f20, 10, {kLibrary, kYardstick});
    // The reduced case for the literal reference, then the feature sweep.
    add_sparse(20000, 1 << 16, 20, {kReference, kLibrary, kYardstick});
    // 2^20 is left out because the main set covers it. The explicit int64_t values give the braced
    // list a single type.
    for (int64_t nfeat : {int64_t{1} << 16, int64_t{1} << 18, int64_t{1} << 22, int64_t{1} << 24})
        add_sparse(m, nfeat, 5, sweep);
    // Two shapes: 10 million values in 100 columns, then 100 million in 10000 columns.
    add_dense(100000, 100, 5);
    add_dense(10000, 10000, 5);
}

}  // namespace

int main(int argc, char** argv) {
    // Comes first because it removes the flags Google Benchmark knows from argc and argv, leaving
    // the rest for Options.
    benchmark::Initialize(&argc, argv);
    try {
        const zb::Options opt(argc, argv);
        // The current values serve as defaults, so an option that is not given leaves its set
        // unchanged.
        sparse_hyper = opt.hyper("sparse", sparse_hyper);
        dense_hyper = opt.hyper("dense", dense_hyper);
        save_loss = static_cast<int>(opt.num("save_loss", save_loss));
    } catch (const std::exception& e) {
        // A bad option ends the program with status 2 before any data is generated.
        std::fprintf(stderr, "zendrel_bench_train: %s\n", e.what());
        return 2;
    }
    // Ample for four %g numbers of at most 13 characters and three commas; snprintf would cut
    // longer text, not overrun. AddCustomContext stores its own copy, so the buffer can be used
    // again for the dense values.
    char buf[200];
    std::snprintf(buf, sizeof buf, "%g,%g,%g,%g", sparse_hyper.alpha, sparse_hyper.beta,
                  sparse_hyper.lambda1, sparse_hyper.lambda2);
    benchmark::AddCustomContext("sparse_hyper", buf);
    std::snprintf(buf, sizeof buf, "%g,%g,%g,%g", dense_hyper.alpha, dense_hyper.beta,
                  dense_hyper.lambda1, dense_hyper.lambda2);
    benchmark::AddCustomContext("dense_hyper", buf);
    benchmark::AddCustomContext("save_loss", std::to_string(save_loss));
    // Runs after the options are read, so the check uses the same hyperparameters and save_loss as
    // the timed calls, and before RunSpecifiedBenchmarks, which prints the context.
    benchmark::AddCustomContext("yardstick_matches_library", check_yardstick());
    register_all();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
