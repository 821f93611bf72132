// The R package's way into the engine: .Call entry points that read R's
// vectors where they lie (a dense matrix, the slots of a dgCMatrix or a
// dgRMatrix, labels, weights) and return fresh R vectors. The only file of
// the library that includes R's headers.
//
// An R error is a long jump. So every R object a call returns is allocated
// and protected before the engine runs, the engine takes its scratch memory
// and gives it back within zendrel::train(), and the only R code that runs
// while it holds memory (the interrupt check and the progress report) runs
// inside R_ToplevelExec, which stops any long jump there. Nothing with a
// destructor lives in these functions.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <R.h>
#include <Rinternals.h>
#include <R_ext/Altrep.h>
#include <R_ext/Rdynload.h>

#include "encode.h"
#include "hash.h"
#include "levels.h"
#include "svmlight.h"
#include "train.h"
#include "zendrel.h"

// Set by R's SIGINT handler; declared by R for front ends and graphics
// devices. Read between steps, never cleared here, so that R raises the
// interrupt itself once training has let go of everything.
extern "C" int R_interrupts_pending;

namespace {

// Layout codes, as R/native.R passes them.
constexpr int kDense = 0, kCsc = 1, kCsr = 2, kEncoded = 3;

// The element of list x named `name`, or R_NilValue.
SEXP element(SEXP x, const char* name) {
    const SEXP names = Rf_getAttrib(x, R_NamesSymbol);
    if (TYPEOF(names) != STRSXP) return R_NilValue;
    for (R_xlen_t k = 0; k < XLENGTH(names); ++k)
        if (std::strcmp(CHAR(STRING_ELT(names, k)), name) == 0) return VECTOR_ELT(x, k);
    return R_NilValue;
}

// A count held as a double (or an integer) scalar, or -1 when it is not a
// whole number in 0 .. most.
int64_t count_in(SEXP v, double most) {
    if ((TYPEOF(v) != REALSXP && TYPEOF(v) != INTSXP) || XLENGTH(v) != 1) return -1;
    const double c = Rf_asReal(v);
    if (!(c >= 0 && c <= most) || c != std::floor(c)) return -1;
    return static_cast<int64_t>(c);
}

const char* const kKinds[] = {"numeric", "categorical", "tokens"};

// Whether codes[0 .. n - 1] all lie in NA, 0 .. levels.
bool codes_in_range(const int* codes, int64_t n, int64_t levels) {
    int64_t bad = 0;
    for (int64_t k = 0; k < n; ++k)
        bad += (codes[k] != NA_INTEGER) & ((codes[k] < 0) | (codes[k] > levels));
    return bad == 0;
}

// Whether map's entries all lie in -1 .. ncol - 1.
bool map_in_range(SEXP map, int64_t ncol) {
    const int* m = INTEGER(map);
    int64_t bad = 0;
    for (R_xlen_t k = 0; k < XLENGTH(map); ++k) bad += (m[k] < -1) | (m[k] >= ncol);
    return bad == 0;
}

// What is wrong with an encoded design, written into msg; or null. Reads
// only: allocates nothing, so a call can raise its error before it holds
// anything.
const char* check_encoded(SEXP x, char* msg, size_t size) {
    if (TYPEOF(x) != VECSXP) return "the design must be a list";
    // Rows and features index R vectors of 32-bit lengths, and the intercept
    // comes on top of the features.
    const int64_t nobs = count_in(element(x, "nobs"), 2147483646.0);
    const int64_t ncol = count_in(element(x, "ncol"), 2147483646.0);
    if (nobs < 0) return "`nobs` must be a whole number in 0 .. 2^31 - 2";
    if (ncol < 0) return "`ncol` must be a whole number in 0 .. 2^31 - 2";
    const SEXP terms = element(x, "terms");
    if (TYPEOF(terms) != VECSXP) return "`terms` must be a list";
    for (R_xlen_t t = 0; t < XLENGTH(terms); ++t) {
        const SEXP term = VECTOR_ELT(terms, t);
        const long long at = static_cast<long long>(t + 1);
        const SEXP kind = TYPEOF(term) == VECSXP ? element(term, "kind") : R_NilValue;
        int which = -1;
        if (TYPEOF(kind) == STRSXP && XLENGTH(kind) == 1)
            for (int k = 0; k < 3; ++k)
                if (std::strcmp(CHAR(STRING_ELT(kind, 0)), kKinds[k]) == 0) which = k;
        if (which < 0) {
            std::snprintf(msg, size, "term %lld must be a list whose `kind` is \"numeric\", "
                          "\"categorical\" or \"tokens\"", at);
            return msg;
        }
        const SEXP values = element(term, "values");
        const bool values_ok = TYPEOF(values) == REALSXP && XLENGTH(values) == nobs;
        if (which == 0) {
            const SEXP feature = element(term, "feature");
            if (TYPEOF(feature) != INTSXP || XLENGTH(feature) != 1 || INTEGER(feature)[0] < 0 ||
                INTEGER(feature)[0] >= ncol) {
                std::snprintf(msg, size,
                              "term %lld: `feature` must be one integer in 0 .. ncol - 1 = %lld", at,
                              static_cast<long long>(ncol - 1));
                return msg;
            }
            if (!values_ok) {
                std::snprintf(msg, size, "term %lld: `values` must hold nobs = %lld doubles", at,
                              static_cast<long long>(nobs));
                return msg;
            }
            continue;
        }
        const SEXP map = element(term, "map");
        if (TYPEOF(map) != INTSXP || !map_in_range(map, ncol)) {
            std::snprintf(msg, size, "term %lld: `map` must hold integers in -1 .. ncol - 1 = %lld",
                          at, static_cast<long long>(ncol - 1));
            return msg;
        }
        const int64_t levels = XLENGTH(map);
        const SEXP codes = element(term, "codes");
        if (which == 1) {
            if (values != R_NilValue && !values_ok) {
                std::snprintf(msg, size, "term %lld: `values` must be NULL or hold nobs = %lld "
                              "doubles", at, static_cast<long long>(nobs));
                return msg;
            }
            if (TYPEOF(codes) != INTSXP || XLENGTH(codes) != nobs ||
                !codes_in_range(INTEGER(codes), nobs, levels)) {
                std::snprintf(msg, size, "term %lld: `codes` must hold nobs = %lld integers, each "
                              "NA or in 0 .. %lld", at, static_cast<long long>(nobs),
                              static_cast<long long>(levels));
                return msg;
            }
            const SEXP na = element(term, "na");
            if (na != R_NilValue && !(TYPEOF(na) == INTSXP && XLENGTH(na) == 1 &&
                                      INTEGER(na)[0] >= 0 && INTEGER(na)[0] <= levels)) {
                std::snprintf(msg, size, "term %lld: `na` must be NULL or one integer in 0 .. %lld",
                              at, static_cast<long long>(levels));
                return msg;
            }
            continue;
        }
        const SEXP offsets = element(term, "offsets");
        bool offsets_ok = TYPEOF(offsets) == INTSXP && XLENGTH(offsets) == nobs + 1 &&
                          TYPEOF(codes) == INTSXP && INTEGER(offsets)[0] == 0 &&
                          INTEGER(offsets)[nobs] == XLENGTH(codes);
        if (offsets_ok) {
            const int* o = INTEGER(offsets);
            int64_t bad = 0;
            for (int64_t r = 0; r < nobs; ++r) bad += o[r + 1] < o[r];
            offsets_ok = bad == 0;
        }
        if (!offsets_ok) {
            std::snprintf(msg, size, "term %lld: `offsets` must hold nobs + 1 = %lld integers "
                          "rising from 0 to the number of `codes`", at,
                          static_cast<long long>(nobs + 1));
            return msg;
        }
        if (!codes_in_range(INTEGER(codes), XLENGTH(codes), levels)) {
            std::snprintf(msg, size,
                          "term %lld: `codes` must hold integers, each NA or in 0 .. %lld", at,
                          static_cast<long long>(levels));
            return msg;
        }
    }
    return nullptr;
}

// The terms of a sound encoded design, in R memory (returned unprotected),
// so that nothing needs releasing if R jumps.
SEXP read_terms(SEXP x, zendrel::Design& d) {
    const SEXP terms = element(x, "terms");
    d.nterms = XLENGTH(terms);
    const SEXP store = Rf_allocVector(
        RAWSXP, static_cast<R_xlen_t>(d.nterms > 0 ? d.nterms : 1) *
                    static_cast<R_xlen_t>(sizeof(zendrel::Term)));
    auto* out = reinterpret_cast<zendrel::Term*>(RAW(store));
    for (int64_t t = 0; t < d.nterms; ++t) {
        const SEXP term = VECTOR_ELT(terms, t);
        zendrel::Term u;
        const char* kind = CHAR(STRING_ELT(element(term, "kind"), 0));
        const SEXP values = element(term, "values");
        u.values = values == R_NilValue ? nullptr : REAL(values);
        if (std::strcmp(kind, "numeric") == 0) {
            u.kind = zendrel::TermKind::numeric;
            u.feature = INTEGER(element(term, "feature"))[0];
        } else {
            u.kind = std::strcmp(kind, "tokens") == 0 ? zendrel::TermKind::tokens
                                                      : zendrel::TermKind::categorical;
            const SEXP map = element(term, "map");
            u.map = INTEGER(map);
            u.levels = XLENGTH(map);
            u.codes = INTEGER(element(term, "codes"));
            const SEXP na = element(term, "na");
            if (u.kind == zendrel::TermKind::categorical && na != R_NilValue)
                u.na_code = INTEGER(na)[0];
            if (u.kind == zendrel::TermKind::tokens) {
                u.offsets = INTEGER(element(term, "offsets"));
                u.values = nullptr;
            }
        }
        out[t] = u;
    }
    d.terms = out;
    return store;
}

// The matrix behind x, read in place, with one object left protected (the
// terms of an encoded design, R_NilValue for the others). The R layer has
// checked a matrix's class, slots and values; an encoded design is checked
// here, since a wrong feature id or code would reach past the model or the
// map: `entry` names the caller in the error.
zendrel::Design read_design(SEXP x, int layout, const char* entry) {
    zendrel::Design d;
    if (layout == kEncoded) {
        char msg[256];
        const char* wrong = check_encoded(x, msg, sizeof msg);
        if (wrong) Rf_error("%s: %s", entry, wrong);
        d.layout = zendrel::Layout::encoded;
        d.nobs = count_in(element(x, "nobs"), 2147483646.0);
        d.ncol = count_in(element(x, "ncol"), 2147483646.0);
        PROTECT(read_terms(x, d));
        return d;
    }
    PROTECT(R_NilValue);
    if (layout == kDense) {
        d.layout = zendrel::Layout::dense;
        d.nobs = Rf_nrows(x);
        d.ncol = Rf_ncols(x);
        d.x = REAL(x);
        return d;
    }
    const SEXP dim = R_do_slot(x, Rf_install("Dim"));
    d.nobs = INTEGER(dim)[0];
    d.ncol = INTEGER(dim)[1];
    d.x = REAL(R_do_slot(x, Rf_install("x")));
    d.ptr = INTEGER(R_do_slot(x, Rf_install("p")));
    if (layout == kCsc) {
        d.layout = zendrel::Layout::csc;
        d.idx = INTEGER(R_do_slot(x, Rf_install("i")));
    } else {
        d.layout = zendrel::Layout::csr;
        d.idx = INTEGER(R_do_slot(x, Rf_install("j")));
    }
    return d;
}

double seconds_now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

struct Watch {
    SEXP report;         // the call progress(done), or R_NilValue
    SEXP done;           // its argument, updated in place
    double next_report;  // when to call it next, in seconds_now() time
    bool interrupted;    // the user pressed Ctrl-C (or the process got SIGINT)
    bool failed;         // R raised an error while checking for events
};

void check_interrupt(void*) { R_CheckUserInterrupt(); }

void report_progress(void* call) { Rf_eval(static_cast<SEXP>(call), R_GlobalEnv); }

// Asked by the engine about every tenth of a second. A pending interrupt is
// left pending; R_CheckUserInterrupt, run where it cannot jump past the
// engine, also enforces setTimeLimit() and serves R's event loop.
bool keep_going(void* context, int64_t steps_done) {
    Watch& watch = *static_cast<Watch*>(context);
    if (R_interrupts_pending) {
        watch.interrupted = true;
        return false;
    }
    if (!R_ToplevelExec(check_interrupt, nullptr)) {
        watch.failed = true;
        return false;
    }
    if (watch.report != R_NilValue) {
        const double now = seconds_now();
        if (now >= watch.next_report) {
            watch.next_report = now + 1.0;
            REAL(watch.done)[0] = static_cast<double>(steps_done);
            if (!R_ToplevelExec(report_progress, watch.report)) {
                watch.failed = true;
                return false;
            }
        }
    }
    return true;
}

SEXP copy_doubles(SEXP from) {
    const R_xlen_t n = XLENGTH(from);
    SEXP to = Rf_allocVector(REALSXP, n);
    if (n > 0) std::memcpy(REAL(to), REAL(from), static_cast<size_t>(n) * sizeof(double));
    return to;
}

SEXP zero_doubles(int64_t n) {
    SEXP to = Rf_allocVector(REALSXP, static_cast<R_xlen_t>(n));
    if (n > 0) std::memset(REAL(to), 0, static_cast<size_t>(n) * sizeof(double));
    return to;
}

// Whether compressed offsets and indices are sound: offsets that never
// decrease, indices in 0 .. minor - 1, strictly increasing within each major
// slice. Written as counts over straight loops rather than a walk slice by
// slice: with a million short columns the walk's branches cost more than the
// reads. Every place where an index does not exceed the one before it must
// be the first value of a slice.
bool compressed_sound(const int* ptr, const int* ix, int64_t major, int64_t minor,
                      int64_t stored) {
    int64_t bad = 0;
    for (int64_t m = 0; m < major; ++m) bad += ptr[m + 1] < ptr[m];
    if (bad) return false;
    // Range and order in one read of the indices. Unsigned, a negative
    // index (NA included) is beyond every range.
    int64_t descents = 0, at_starts = 0;
    const uint32_t limit = static_cast<uint32_t>(minor);
    if (stored > 0) bad += static_cast<uint32_t>(ix[0]) >= limit;
    for (int64_t k = 1; k < stored; ++k) {
        bad += static_cast<uint32_t>(ix[k]) >= limit;
        descents += ix[k] <= ix[k - 1];
    }
    if (bad) return false;
    for (int64_t m = 1; m < major; ++m) {
        const int64_t k = ptr[m];
        at_starts += (k > 0) & (k < ptr[m + 1]) && ix[k] <= ix[k - 1];
    }
    return descents == at_starts;
}

// Loss mode codes: none, one summary per block of epochs, and also every step.
constexpr int kLossNone = 0, kLossBlocks = 1, kLossSteps = 2;

// Columns of the block table returned to R.
constexpr int kBlockColumns = 5;

}  // namespace

// The live learner (R/learner.R): a model trained and scored a few rows at
// a time in place. A learner is an R environment holding its own model
// vectors, counts and loss log; these entry points read them from it by
// name and write them where they lie, so that a call costs what its rows
// cost rather than three fresh copies of the model.

namespace {

// Layout code of one row given by its entries (from a numeric vector):
// list(j = 0-based integer columns, strictly increasing, x = doubles).
constexpr int kEntries = 4;

// Columns of the learner's loss log, one row per training call: rows,
// weight, loss, saturated, nan, and the hashing counts of an encoded call
// (names, buckets; NA when the call had none).
constexpr int kLogColumns = 7;

// The learner's vector `name`, unshared: when something else references it
// too (a fit, a variable of the user's), the learner gets its own copy
// first, so that writing in place can change nothing but the learner.
SEXP learner_vector(SEXP learner, const char* name, SEXPTYPE type) {
    const SEXP sym = Rf_install(name);
    SEXP v = Rf_findVarInFrame(learner, sym);
    if (v == R_UnboundValue || TYPEOF(v) != static_cast<int>(type))
        Rf_error("the learner has lost its `%s`: it cannot be used", name);
    if (MAYBE_SHARED(v)) {
        v = PROTECT(Rf_duplicate(v));
        Rf_defineVar(sym, v, learner);
        UNPROTECT(1);
    }
    return v;
}

// The design of x for a model of ncol columns, with one object left
// protected, as read_design does. A row of entries is checked here (its
// columns index the model); ptr, two ints of the caller's, holds its
// offsets.
zendrel::Design learner_design(SEXP x, int layout, int64_t ncol, int* ptr, const char* entry) {
    if (layout != kEntries) {
        const zendrel::Design d = read_design(x, layout, entry);
        if (d.ncol != ncol) {
            UNPROTECT(1);
            Rf_error("%s: the rows have %lld columns, the model %lld", entry,
                     static_cast<long long>(d.ncol), static_cast<long long>(ncol));
        }
        return d;
    }
    const SEXP j = TYPEOF(x) == VECSXP ? element(x, "j") : R_NilValue;
    const SEXP v = TYPEOF(x) == VECSXP ? element(x, "x") : R_NilValue;
    if (TYPEOF(j) != INTSXP || TYPEOF(v) != REALSXP || XLENGTH(j) != XLENGTH(v))
        Rf_error("%s: a row's entries must be list(j = integers, x = as many doubles)", entry);
    const int* col = INTEGER(j);
    const int64_t k = XLENGTH(j);
    int64_t bad = 0;
    for (int64_t a = 0; a < k; ++a)
        bad += (col[a] < 0) | (col[a] >= ncol) | (a > 0 && col[a] <= col[a - 1]);
    if (bad)
        Rf_error("%s: a row's columns must strictly increase within 0 .. %lld", entry,
                 static_cast<long long>(ncol - 1));
    PROTECT(R_NilValue);
    ptr[0] = 0;
    ptr[1] = static_cast<int>(k);
    zendrel::Design d;
    d.layout = zendrel::Layout::csr;
    d.nobs = 1;
    d.ncol = ncol;
    d.x = REAL(v);
    d.ptr = ptr;
    d.idx = col;
    return d;
}

// One epoch over ex in place on a learner's unshared vectors, checked to
// fit ex (see zendrel_learner_train): the model, the counts, the call's row
// of the log, and with a steplog every step's loss. 0, or 1 when scratch
// memory could not be had (nothing written). Raises no R error.
int train_in_place(const zendrel::Examples& ex, SEXP w, SEXP z, SEXP sqgrad, SEXP counts,
                   SEXP log_table, SEXP steplog, SEXP hyper, SEXP extra) {
    double* c = REAL(counts);
    const int64_t nobs = ex.X.nobs;
    const int64_t calls = static_cast<int64_t>(c[2]);
    const int64_t logged = static_cast<int64_t>(c[3]);
    const int64_t cap = INTEGER(Rf_getAttrib(log_table, R_DimSymbol))[0];
    const double* h = REAL(hyper);
    const zendrel::Rates rates{h[0], h[1], h[2], h[3]};
    int64_t nonfinite = static_cast<int64_t>(c[0]);
    const zendrel::State state{REAL(w), REAL(z), REAL(sqgrad), &nonfinite};
    zendrel::LossBlock block;
    zendrel::LossRecord record;
    record.blocks = &block;
    record.epochs_per_block = 1;
    record.steps = steplog == R_NilValue ? nullptr : REAL(steplog) + logged;
    const zendrel::Outcome out = zendrel::train(ex, state, rates, 1, record, zendrel::Poll{});
    if (out.status != zendrel::Status::ok) return 1;
    c[0] = static_cast<double>(nonfinite);
    c[1] += static_cast<double>(nobs);
    c[2] += 1;
    if (steplog != R_NilValue) c[3] += static_cast<double>(nobs);
    double* row = REAL(log_table) + calls;
    row[0 * cap] = static_cast<double>(block.steps);
    row[1 * cap] = block.weight;
    row[2 * cap] = block.loss;
    row[3 * cap] = static_cast<double>(block.saturated);
    row[4 * cap] = static_cast<double>(block.nan);
    row[5 * cap] = extra == R_NilValue ? NA_REAL : REAL(extra)[0];
    row[6 * cap] = extra == R_NilValue ? NA_REAL : REAL(extra)[1];
    return 0;
}

// The feature index: a table of 2^b positions of feature names, keyed by
// the address of each name's CHARSXP in R's string cache (ASCII strings,
// and strings of one encoding, have exactly one), probed linearly; -1 is
// an empty slot. The memory belongs to an external pointer and is freed
// with it; a saved learner comes back with a null address, and the R layer
// builds the index again.
uint64_t name_slot(SEXP s, uint64_t mask) {
    uint64_t a = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(s));
    a ^= a >> 33;
    a *= 0xff51afd7ed558ccdULL;
    a ^= a >> 33;
    return a & mask;
}

void free_name_index(SEXP p) {
    void* table = R_ExternalPtrAddr(p);
    if (table) {
        std::free(table);
        R_ClearExternalPtr(p);
    }
}

// The position of name s in the index (table, mask) of `features`, or -1.
int32_t indexed_position(const int32_t* table, uint64_t mask, SEXP features, SEXP s) {
    const R_xlen_t nfeat = XLENGTH(features);
    for (uint64_t slot = name_slot(s, mask); table[slot] >= 0; slot = (slot + 1) & mask)
        if (table[slot] < nfeat && STRING_ELT(features, table[slot]) == s) return table[slot];
    return -1;
}

// What zendrel_learner_step and zendrel_learner_score return to R/learner.R.
constexpr int kStepDone = 0, kStepNoMemory = 1, kStepDiverged = 2, kStepLogFull = 3,
              kStepDeclined = -1;

// No class and no dim: what the R layer's checks ask of a plain vector.
bool plain(SEXP v) { return !OBJECT(v) && Rf_getAttrib(v, R_DimSymbol) == R_NilValue; }

bool plain_doubles(SEXP v, int64_t n) {
    return TYPEOF(v) == REALSXP && plain(v) && XLENGTH(v) == n;
}

bool single_flag(SEXP v) {
    return TYPEOF(v) == LGLSXP && XLENGTH(v) == 1 && LOGICAL(v)[0] != NA_LOGICAL &&
           ATTRIB(v) == R_NilValue;
}

// A learner's fields, read by name from its environment.
struct Fields {
    SEXP base, w, z, sqgrad, counts, log, steplog, hyper, index;
    bool intercept;
    int64_t ncol;  // the columns of its rows: its features less the intercept
};

SEXP field(SEXP learner, const char* name) { return Rf_findVarInFrame(learner, Rf_install(name)); }

// Whether the learner holds all that check_learner() in R/learner.R asks
// of it, and the settings the trainer reads; fills f if so. Reads only.
bool read_fields(SEXP learner, Fields& f) {
    if (TYPEOF(learner) != ENVSXP || !Rf_inherits(learner, "zendrel_learner")) return false;
    f.base = field(learner, "base");
    if (TYPEOF(f.base) != VECSXP) return false;
    const SEXP nfeat = element(f.base, "nfeat");
    const SEXP icpt = element(f.base, "intercept");
    const SEXP own = field(learner, "intercept");
    const int64_t ncol = count_in(nfeat, 2147483646.0);
    if (ncol < 0 || !plain(nfeat) || !single_flag(icpt) || !single_flag(own) ||
        LOGICAL(own)[0] != LOGICAL(icpt)[0])
        return false;
    f.intercept = LOGICAL(icpt)[0] == TRUE;
    f.ncol = ncol;
    const int64_t n = ncol + (f.intercept ? 1 : 0);
    f.w = field(learner, "w");
    f.z = field(learner, "z");
    f.sqgrad = field(learner, "sqgrad");
    f.counts = field(learner, "counts");
    f.log = field(learner, "log");
    f.steplog = field(learner, "steplog");
    f.hyper = field(learner, "hyper");
    f.index = field(learner, "index");
    if (!plain_doubles(f.w, n) || !plain_doubles(f.z, n) || !plain_doubles(f.sqgrad, n) ||
        !plain_doubles(f.counts, 4) || TYPEOF(f.log) != REALSXP ||
        (f.steplog != R_NilValue && TYPEOF(f.steplog) != REALSXP) ||
        TYPEOF(f.hyper) != REALSXP || XLENGTH(f.hyper) != 4)
        return false;
    const SEXP dim = Rf_getAttrib(f.log, R_DimSymbol);
    return TYPEOF(dim) == INTSXP && XLENGTH(dim) == 2 && INTEGER(dim)[1] == kLogColumns;
}

// The rows of a dgRMatrix of ncol columns without column names, in the
// form check_x() and match_features() would pass on, checked as they and
// the library check it: sound slots and finite values. False for anything
// else (a dgRMatrix with column names is matched by name in R).
bool read_csr(SEXP x, int64_t ncol, zendrel::Design& d) {
    if (!Rf_isS4(x)) return false;
    const SEXP cls = Rf_getAttrib(x, R_ClassSymbol);
    if (TYPEOF(cls) != STRSXP || XLENGTH(cls) < 1 ||
        std::strcmp(CHAR(STRING_ELT(cls, 0)), "dgRMatrix") != 0)
        return false;
    const SEXP dim = Rf_getAttrib(x, Rf_install("Dim"));
    const SEXP p = Rf_getAttrib(x, Rf_install("p"));
    const SEXP j = Rf_getAttrib(x, Rf_install("j"));
    const SEXP v = Rf_getAttrib(x, Rf_install("x"));
    const SEXP names = Rf_getAttrib(x, Rf_install("Dimnames"));
    if (TYPEOF(dim) != INTSXP || XLENGTH(dim) != 2 || INTEGER(dim)[0] < 1 ||
        INTEGER(dim)[1] != ncol || TYPEOF(p) != INTSXP || TYPEOF(j) != INTSXP ||
        TYPEOF(v) != REALSXP || XLENGTH(j) != XLENGTH(v) || TYPEOF(names) != VECSXP ||
        XLENGTH(names) != 2 || VECTOR_ELT(names, 1) != R_NilValue)
        return false;
    const int64_t nrow = INTEGER(dim)[0];
    const SEXP rows = VECTOR_ELT(names, 0);
    if (rows != R_NilValue && (TYPEOF(rows) != STRSXP || XLENGTH(rows) != nrow)) return false;
    const int64_t stored = XLENGTH(j);
    if (XLENGTH(p) != nrow + 1 || INTEGER(p)[0] != 0 || INTEGER(p)[nrow] != stored ||
        !compressed_sound(INTEGER(p), INTEGER(j), nrow, ncol, stored))
        return false;
    const double* val = REAL(v);
    int64_t bad = 0;
    for (int64_t k = 0; k < stored; ++k) bad += !std::isfinite(val[k]);
    if (bad) return false;
    d.layout = zendrel::Layout::csr;
    d.nobs = nrow;
    d.ncol = ncol;
    d.x = val;
    d.ptr = INTEGER(p);
    d.idx = INTEGER(j);
    return true;
}

// A plain double vector as one row, as vector_row() in R/learner.R makes
// it: its non-zero values, unnamed one per column in order, or named by
// features (through the learner's index) in the order of the features.
// The row's columns and values are written into a list it returns
// protected (R_NilValue, unprotected, for anything it does not cover: a
// name the index cannot place, names repeated, values not finite, no
// index yet); ptr is the caller's two offsets.
SEXP read_vector(SEXP x, const Fields& f, int* ptr, zendrel::Design& d) {
    if (TYPEOF(x) != REALSXP || !plain(x)) return R_NilValue;
    const R_xlen_t k = XLENGTH(x);
    const double* v = REAL(x);
    int64_t bad = 0, active = 0;
    for (R_xlen_t a = 0; a < k; ++a) {
        bad += !std::isfinite(v[a]);
        active += v[a] != 0.0;
    }
    if (bad) return R_NilValue;
    const SEXP names = k ? Rf_getAttrib(x, R_NamesSymbol) : R_NilValue;
    if (names == R_NilValue && k && k != f.ncol) return R_NilValue;
    const int32_t* table = nullptr;
    uint64_t mask = 0;
    SEXP features = R_NilValue;
    if (names != R_NilValue) {
        features = element(f.base, "features");
        if (TYPEOF(f.index) != EXTPTRSXP || TYPEOF(features) != STRSXP) return R_NilValue;
        table = static_cast<const int32_t*>(R_ExternalPtrAddr(f.index));
        const SEXP tag = R_ExternalPtrTag(f.index);
        if (!table || TYPEOF(tag) != REALSXP || XLENGTH(tag) != 1) return R_NilValue;
        mask = static_cast<uint64_t>(REAL(tag)[0]) - 1;
    }
    // Sorting keys (the feature above the value's place) when named.
    const SEXP out = PROTECT(Rf_allocVector(VECSXP, 3));
    SET_VECTOR_ELT(out, 0, Rf_allocVector(INTSXP, active));
    SET_VECTOR_ELT(out, 1, Rf_allocVector(REALSXP, active));
    SET_VECTOR_ELT(out, 2, Rf_allocVector(REALSXP, names == R_NilValue ? 0 : k));
    int* col = INTEGER(VECTOR_ELT(out, 0));
    double* val = REAL(VECTOR_ELT(out, 1));
    if (names == R_NilValue) {
        int64_t n = 0;
        for (R_xlen_t a = 0; a < k; ++a) {
            if (v[a] == 0.0) continue;
            col[n] = static_cast<int>(a);
            val[n++] = v[a];
        }
    } else {
        auto* keys = reinterpret_cast<uint64_t*>(REAL(VECTOR_ELT(out, 2)));
        static_assert(sizeof(uint64_t) == sizeof(double), "keys live in a double vector");
        for (R_xlen_t a = 0; a < k; ++a) {
            const int32_t pos = indexed_position(table, mask, features, STRING_ELT(names, a));
            if (pos < 0) {
                UNPROTECT(1);
                return R_NilValue;
            }
            keys[a] = (uint64_t{static_cast<uint32_t>(pos)} << 32) | static_cast<uint64_t>(a);
        }
        std::sort(keys, keys + k);
        int64_t n = 0;
        for (R_xlen_t a = 0; a < k; ++a) {
            const uint32_t pos = static_cast<uint32_t>(keys[a] >> 32);
            // Features are distinct, so a repeated position is a repeated name.
            if (a > 0 && pos == static_cast<uint32_t>(keys[a - 1] >> 32)) {
                UNPROTECT(1);
                return R_NilValue;
            }
            const double value = v[keys[a] & 0xffffffffu];
            if (value == 0.0) continue;
            col[n] = static_cast<int>(pos);
            val[n++] = value;
        }
    }
    ptr[0] = 0;
    ptr[1] = static_cast<int>(active);
    d.layout = zendrel::Layout::csr;
    d.nobs = 1;
    d.ncol = f.ncol;
    d.x = val;
    d.ptr = ptr;
    d.idx = col;
    return out;
}

// The rows x of a learner call (a dgRMatrix, a plain double vector, or
// when `prepared` the entries R/learner.R made of a data frame's row),
// with one object left protected; false (nothing protected) for rows the
// R layer's checked path must take.
bool read_rows(SEXP x, bool prepared, const Fields& f, int* ptr, zendrel::Design& d) {
    if (prepared) {
        d = learner_design(x, kEntries, f.ncol, ptr, "zendrel_learner_step");
        return true;
    }
    if (read_csr(x, f.ncol, d)) {
        PROTECT(R_NilValue);
        return true;
    }
    return read_vector(x, f, ptr, d) != R_NilValue;
}

// Labels as check_y() passes them for a learner of numeric labels
// (levels R_NilValue) or of factor labels, written as doubles to out;
// false for anything it would refuse or read otherwise.
bool read_labels(SEXP y, SEXP levels, int64_t nobs, double* out) {
    if ((TYPEOF(y) != REALSXP && TYPEOF(y) != INTSXP && TYPEOF(y) != LGLSXP) ||
        XLENGTH(y) != nobs || Rf_getAttrib(y, R_DimSymbol) != R_NilValue) return false;
    if (levels != R_NilValue) {
        if (TYPEOF(levels) != STRSXP || XLENGTH(levels) != 2 || TYPEOF(y) != INTSXP ||
            !Rf_inherits(y, "factor"))
            return false;
        const SEXP own = Rf_getAttrib(y, R_LevelsSymbol);
        if (TYPEOF(own) != STRSXP || XLENGTH(own) != 2 || ATTRIB(own) != R_NilValue ||
            STRING_ELT(own, 0) != STRING_ELT(levels, 0) ||
            STRING_ELT(own, 1) != STRING_ELT(levels, 1))
            return false;
        int64_t bad = 0;
        for (int64_t r = 0; r < nobs; ++r) {
            const int c = INTEGER(y)[r];
            bad += (c != 1) & (c != 2);
            out[r] = c - 1.0;
        }
        return bad == 0;
    }
    if (OBJECT(y)) return false;
    int64_t bad = 0;
    if (TYPEOF(y) == REALSXP) {
        for (int64_t r = 0; r < nobs; ++r) {
            const double v = REAL(y)[r];
            bad += !(v >= 0.0 && v <= 1.0);
            out[r] = v;
        }
    } else if (TYPEOF(y) == INTSXP || TYPEOF(y) == LGLSXP) {
        const int* v = TYPEOF(y) == INTSXP ? INTEGER(y) : LOGICAL(y);
        for (int64_t r = 0; r < nobs; ++r) {
            bad += (v[r] != 0) & (v[r] != 1);
            out[r] = v[r];
        }
    } else {
        return false;
    }
    return bad == 0;
}

// Weights as check_weights() passes them, written as doubles to out.
bool read_weights(SEXP weights, int64_t nobs, double* out) {
    if ((TYPEOF(weights) != REALSXP && TYPEOF(weights) != INTSXP &&
         TYPEOF(weights) != LGLSXP) ||
        OBJECT(weights) || XLENGTH(weights) != nobs ||
        Rf_getAttrib(weights, R_DimSymbol) != R_NilValue)
        return false;
    int64_t bad = 0;
    if (TYPEOF(weights) == REALSXP) {
        for (int64_t r = 0; r < nobs; ++r) {
            const double v = REAL(weights)[r];
            bad += !(v >= 0.0 && std::isfinite(v));
            out[r] = v;
        }
    } else if (TYPEOF(weights) == INTSXP || TYPEOF(weights) == LGLSXP) {
        const int* v = TYPEOF(weights) == INTSXP ? INTEGER(weights) : LOGICAL(weights);
        for (int64_t r = 0; r < nobs; ++r) {
            bad += v[r] < 0;  // NA is INT_MIN
            out[r] = v[r];
        }
    } else {
        return false;
    }
    return bad == 0;
}

}  // namespace

extern "C" {

// Trains the learner's model in place on the rows of x, one epoch.
//   learner  the learner's environment: w, z, sqgrad (nfeat doubles),
//            counts (4 doubles: non-finite weights, steps, calls, logged
//            steps), log (a double matrix of kLogColumns columns and more
//            rows than calls), steplog (NULL or a double vector with room
//            for logged steps + nobs), hyper (alpha, beta, lambda1,
//            lambda2), intercept (TRUE or FALSE)
//   x        a double matrix (layout 0), a dgCMatrix (1), a dgRMatrix (2),
//            an encoded design (3) or a row's entries (4), of nfeat -
//            intercept columns
//   y, weights  nobs doubles each; weights may be NULL
//   extra    NULL, or the two hashing counts of the call, for the log
// Writes the model, the count of non-finite weights, steps and calls, the
// call's row of the log (its loss block) and, with a steplog, every step's
// loss. Returns 0, or 1 when scratch memory could not be had (nothing
// written). Wrong shapes are R errors, raised before anything is written.
// Not interruptible: a learner takes a few rows at a time, and a stopped
// call would leave the model half trained.
ZENDREL_EXPORT SEXP zendrel_learner_train(SEXP learner, SEXP x, SEXP layout, SEXP y,
                                          SEXP weights, SEXP extra) {
    if (TYPEOF(learner) != ENVSXP) Rf_error("zendrel_learner_train: `learner` must be an environment");
    const SEXP w = learner_vector(learner, "w", REALSXP);
    const SEXP z = learner_vector(learner, "z", REALSXP);
    const SEXP sqgrad = learner_vector(learner, "sqgrad", REALSXP);
    const SEXP counts = learner_vector(learner, "counts", REALSXP);
    const SEXP log_table = learner_vector(learner, "log", REALSXP);
    SEXP steplog = Rf_findVarInFrame(learner, Rf_install("steplog"));
    if (steplog != R_NilValue) steplog = learner_vector(learner, "steplog", REALSXP);
    const SEXP hyper = Rf_findVarInFrame(learner, Rf_install("hyper"));
    const SEXP icpt = Rf_findVarInFrame(learner, Rf_install("intercept"));
    if (TYPEOF(hyper) != REALSXP || XLENGTH(hyper) != 4 || TYPEOF(icpt) != LGLSXP ||
        XLENGTH(icpt) != 1 || XLENGTH(counts) != 4)
        Rf_error("the learner has lost its settings: it cannot be used");
    zendrel::Examples ex;
    ex.intercept = LOGICAL(icpt)[0] == TRUE;
    const int64_t nfeat = XLENGTH(w);
    int ptr[2];
    ex.X = learner_design(x, Rf_asInteger(layout), nfeat - (ex.intercept ? 1 : 0), ptr,
                          "zendrel_learner_train");
    double* c = REAL(counts);
    const int64_t nobs = ex.X.nobs;
    const int64_t calls = static_cast<int64_t>(c[2]);
    const int64_t logged = static_cast<int64_t>(c[3]);
    const SEXP dim = Rf_getAttrib(log_table, R_DimSymbol);
    if (XLENGTH(z) != nfeat || XLENGTH(sqgrad) != nfeat || TYPEOF(y) != REALSXP ||
        XLENGTH(y) != nobs ||
        (weights != R_NilValue && (TYPEOF(weights) != REALSXP || XLENGTH(weights) != nobs)) ||
        TYPEOF(dim) != INTSXP || XLENGTH(dim) != 2 || INTEGER(dim)[1] != kLogColumns ||
        INTEGER(dim)[0] <= calls ||
        (steplog != R_NilValue && XLENGTH(steplog) < logged + nobs) ||
        (extra != R_NilValue && (TYPEOF(extra) != REALSXP || XLENGTH(extra) != 2))) {
        UNPROTECT(1);
        Rf_error("zendrel_learner_train: arguments of inconsistent lengths");
    }
    ex.y = REAL(y);
    ex.weight = weights == R_NilValue ? nullptr : REAL(weights);
    SEXP res = PROTECT(Rf_ScalarInteger(0));
    INTEGER(res)[0] = train_in_place(ex, w, z, sqgrad, counts, log_table, steplog, hyper, extra);
    UNPROTECT(2);
    return res;
}

// Scores sparse rows (layouts 1 to 4, as zendrel_learner_train) under the
// learner's weights with the engine's sparse scorer, taking the learner's
// count of non-finite weights instead of counting all of w: the bits of
// zendrel_predict on the same rows and weights. Returns nobs doubles, or
// NULL when scratch memory could not be had.
ZENDREL_EXPORT SEXP zendrel_learner_predict(SEXP learner, SEXP x, SEXP layout,
                                            SEXP probability) {
    if (TYPEOF(learner) != ENVSXP) Rf_error("zendrel_learner_predict: `learner` must be an environment");
    const SEXP w = Rf_findVarInFrame(learner, Rf_install("w"));
    const SEXP counts = Rf_findVarInFrame(learner, Rf_install("counts"));
    const SEXP icpt = Rf_findVarInFrame(learner, Rf_install("intercept"));
    if (TYPEOF(w) != REALSXP || TYPEOF(counts) != REALSXP || XLENGTH(counts) != 4 ||
        TYPEOF(icpt) != LGLSXP || XLENGTH(icpt) != 1)
        Rf_error("the learner has lost its model: it cannot be used");
    const int code = Rf_asInteger(layout);
    if (code == kDense) Rf_error("zendrel_learner_predict: dense rows go through zendrel_predict");
    const bool intercept = LOGICAL(icpt)[0] == TRUE;
    int ptr[2];
    const zendrel::Design d = learner_design(x, code, XLENGTH(w) - (intercept ? 1 : 0), ptr,
                                             "zendrel_learner_predict");
    SEXP out = PROTECT(Rf_allocVector(REALSXP, static_cast<R_xlen_t>(d.nobs)));
    const int64_t nonfinite = static_cast<int64_t>(REAL(counts)[0]);
    const bool ok = zendrel::predict_sparse(d, intercept, REAL(w), Rf_asLogical(probability) == TRUE,
                                            REAL(out), &nonfinite);
    UNPROTECT(2);
    return ok ? out : R_NilValue;
}

// A feature index of the strings `features` (fewer than 2^31), for
// zendrel_learner_lookup; NULL when its memory cannot be had.
ZENDREL_EXPORT SEXP zendrel_learner_index(SEXP features) {
    if (TYPEOF(features) != STRSXP) Rf_error("zendrel_learner_index: `features` must be strings");
    const R_xlen_t n = XLENGTH(features);
    uint64_t size = 2;
    while (size < 2 * static_cast<uint64_t>(n)) size <<= 1;
    SEXP tag = PROTECT(Rf_ScalarReal(static_cast<double>(size)));
    SEXP index = PROTECT(R_MakeExternalPtr(nullptr, tag, R_NilValue));
    R_RegisterCFinalizer(index, free_name_index);
    auto* table = static_cast<int32_t*>(std::malloc(size * sizeof(int32_t)));
    if (!table) {
        UNPROTECT(2);
        return R_NilValue;
    }
    for (uint64_t s = 0; s < size; ++s) table[s] = -1;
    R_SetExternalPtrAddr(index, table);
    const uint64_t mask = size - 1;
    for (R_xlen_t k = 0; k < n; ++k) {
        const SEXP s = STRING_ELT(features, k);
        uint64_t slot = name_slot(s, mask);
        while (table[slot] >= 0 && STRING_ELT(features, table[slot]) != s) slot = (slot + 1) & mask;
        if (table[slot] < 0) table[slot] = static_cast<int32_t>(k);
    }
    UNPROTECT(2);
    return index;
}

// The 0-based position in `features` (the strings the index was built
// from) of each of `names`, or -1 where the index has none: a name not
// among the features, or one held in another encoding (the R layer asks
// match() about those). NULL when the index has lost its memory (a learner
// read back from a file), so that the R layer builds it again.
ZENDREL_EXPORT SEXP zendrel_learner_lookup(SEXP index, SEXP features, SEXP names) {
    if (TYPEOF(index) != EXTPTRSXP || TYPEOF(features) != STRSXP || TYPEOF(names) != STRSXP)
        Rf_error("zendrel_learner_lookup: wrong argument types");
    const auto* table = static_cast<const int32_t*>(R_ExternalPtrAddr(index));
    const SEXP tag = R_ExternalPtrTag(index);
    if (!table || TYPEOF(tag) != REALSXP || XLENGTH(tag) != 1) return R_NilValue;
    const uint64_t mask = static_cast<uint64_t>(REAL(tag)[0]) - 1;
    const R_xlen_t n = XLENGTH(names);
    SEXP out = PROTECT(Rf_allocVector(INTSXP, n));
    int* pos = INTEGER(out);
    const R_xlen_t nfeat = XLENGTH(features);
    for (R_xlen_t k = 0; k < n; ++k) {
        const SEXP s = STRING_ELT(names, k);
        uint64_t slot = name_slot(s, mask);
        pos[k] = -1;
        for (; table[slot] >= 0; slot = (slot + 1) & mask) {
            if (table[slot] < nfeat && STRING_ELT(features, table[slot]) == s) {
                pos[k] = table[slot];
                break;
            }
        }
    }
    UNPROTECT(1);
    return out;
}


// One update of a learner (zendrel_update()'s usual call) in one pass:
// the learner's fields, the rows, the labels and the weights are checked
// here as the R layer's checks would check them, and the learner trained
// in place as zendrel_learner_train would train it.
//   learner   the learner's environment (see zendrel_learner_train; also
//             base, the fit it was made from, and index, NULL or the
//             index of base$features from zendrel_learner_index)
//   x         a dgRMatrix without column names, or a plain double vector
//             (named by features, or one value per column); or, when
//             `prepared` is TRUE, a row's entries list(j, x) (layout 4)
//   y         labels: numbers or logicals in [0, 1], or a factor of the
//             learner's two levels (base$levels)
//   weights   NULL, or finite numbers >= 0
//   extra     NULL, or the two hashing counts of the call, for the log
// Returns 0 (trained), 1 (no scratch memory: nothing written), 2 (trained,
// and the model's weights are not all finite), 3 (the log or the steplog
// is full: nothing written; grow it and call again) or -1: nothing done,
// for anything else, valid or not, which the R layer's checked path takes
// and reports on.
ZENDREL_EXPORT SEXP zendrel_learner_step(SEXP learner, SEXP x, SEXP prepared, SEXP y,
                                         SEXP weights, SEXP extra) {
    Fields f;
    if (!read_fields(learner, f)) return Rf_ScalarInteger(kStepDeclined);
    if (extra != R_NilValue && (TYPEOF(extra) != REALSXP || XLENGTH(extra) != 2))
        return Rf_ScalarInteger(kStepDeclined);
    zendrel::Examples ex;
    ex.intercept = f.intercept;
    int ptr[2];
    if (!read_rows(x, Rf_asLogical(prepared) == TRUE, f, ptr, ex.X))
        return Rf_ScalarInteger(kStepDeclined);
    const int64_t nobs = ex.X.nobs;
    const SEXP conv = PROTECT(Rf_allocVector(REALSXP, 2 * nobs));
    double* labels = REAL(conv);
    if (!read_labels(y, element(f.base, "levels"), nobs, labels) ||
        (weights != R_NilValue && !read_weights(weights, nobs, labels + nobs)) ||
        REAL(f.counts)[1] + static_cast<double>(nobs) > 9007199254740992.0) {
        UNPROTECT(2);
        return Rf_ScalarInteger(kStepDeclined);
    }
    ex.y = labels;
    ex.weight = weights == R_NilValue ? nullptr : labels + nobs;
    const double calls = REAL(f.counts)[2], logged = REAL(f.counts)[3];
    if (INTEGER(Rf_getAttrib(f.log, R_DimSymbol))[0] <= calls ||
        (f.steplog != R_NilValue && XLENGTH(f.steplog) < logged + static_cast<double>(nobs))) {
        UNPROTECT(2);
        return Rf_ScalarInteger(kStepLogFull);
    }
    // Written in place from here: each vector is the learner's own first.
    const SEXP w = learner_vector(learner, "w", REALSXP);
    const SEXP z = learner_vector(learner, "z", REALSXP);
    const SEXP sqgrad = learner_vector(learner, "sqgrad", REALSXP);
    const SEXP counts = learner_vector(learner, "counts", REALSXP);
    const SEXP log_table = learner_vector(learner, "log", REALSXP);
    const SEXP steplog =
        f.steplog == R_NilValue ? R_NilValue : learner_vector(learner, "steplog", REALSXP);
    SEXP res = PROTECT(Rf_ScalarInteger(kStepDone));
    if (train_in_place(ex, w, z, sqgrad, counts, log_table, steplog, f.hyper, extra) != 0)
        INTEGER(res)[0] = kStepNoMemory;
    else if (REAL(counts)[0] > 0)
        INTEGER(res)[0] = kStepDiverged;
    UNPROTECT(3);
    return res;
}

// Scores rows under a learner's weights in one pass, as
// zendrel_learner_predict scores them: x as zendrel_learner_step takes it,
// the learner checked as there. Returns one double per row, or NULL for
// anything the R layer's checked path must take (including no scratch
// memory, which it reports).
ZENDREL_EXPORT SEXP zendrel_learner_score(SEXP learner, SEXP x, SEXP prepared,
                                          SEXP probability) {
    Fields f;
    if (!read_fields(learner, f)) return R_NilValue;
    int ptr[2];
    zendrel::Design d;
    if (!read_rows(x, Rf_asLogical(prepared) == TRUE, f, ptr, d)) return R_NilValue;
    SEXP out = PROTECT(Rf_allocVector(REALSXP, static_cast<R_xlen_t>(d.nobs)));
    const int64_t nonfinite = static_cast<int64_t>(REAL(f.counts)[0]);
    const bool ok = zendrel::predict_sparse(d, f.intercept, REAL(f.w),
                                            Rf_asLogical(probability) == TRUE, REAL(out),
                                            &nonfinite);
    UNPROTECT(2);
    return ok ? out : R_NilValue;
}
}  // extern "C"
// The live learner ends here.

extern "C" {

// Trains a copy of the model (w, z, sqgrad) for `epochs` passes over x.
//   x          a double matrix (layout 0), a dgCMatrix (1), a dgRMatrix (2)
//              or an encoded design (3, see zendrel_encode)
//   intercept  TRUE: feature 0 is a constant 1 in front of x's columns
//   y, weights nobs doubles each; weights may be NULL
//   w, z, sqgrad  the model, ncol(x) + intercept doubles each, only read; or
//              all three NULL for the model of zeros (a new fit: R then
//              holds no second copy of it)
//   hyper      alpha, beta, lambda1, lambda2
//   epochs     passes, a whole number as a double (no 32-bit limit)
//   loss_mode  0 none, 1 block summaries, 2 block summaries and every step
//   epochs_per_block  epochs summed into one block
//   progress   NULL or a function of the number of steps done, called about
//              once a second
//   holdout    NULL, or a held-out set evaluated while training (see
//              zendrel::Holdout): list(x, layout, y, block_rows, every,
//              patience), x in any layout above with ncol(x) columns too,
//              y its labels (doubles in [0, 1]), the others whole doubles
// Returns list(status, w, z, sqgrad, blocks, loss, scratch_bytes, message,
// evaluations, kept_steps, early_stopped): status 0 trained; 1 not enough
// memory (nothing trained, scratch_bytes says how much the call wanted); 2
// stopped by an error while checking for events (message holds R's text).
// With a holdout, evaluations is list(step, logloss, auc), one element per
// evaluation (step counted within the call, auc NA when a class is
// absent), kept_steps the steps of the call in the model returned (its w,
// z, sqgrad, blocks and loss hold those steps), early_stopped TRUE when
// early stopping ended training; otherwise evaluations is NULL and
// kept_steps all the steps. An interrupt is raised as R's own interrupt
// condition once everything is released.
ZENDREL_EXPORT SEXP zendrel_train(SEXP x, SEXP layout, SEXP intercept, SEXP y, SEXP weights, SEXP w, SEXP z,
                   SEXP sqgrad, SEXP hyper, SEXP epochs, SEXP loss_mode,
                   SEXP epochs_per_block, SEXP progress, SEXP holdout) {
    zendrel::Examples ex;
    ex.X = read_design(x, Rf_asInteger(layout), "zendrel_train");
    // The held-out design, with its one protected object (or R_NilValue).
    zendrel::Holdout held;
    const bool validating = holdout != R_NilValue;
    if (validating) {
        if (TYPEOF(holdout) != VECSXP) {
            UNPROTECT(1);
            Rf_error("zendrel_train: `holdout` must be a list");
        }
        held.X = read_design(element(holdout, "x"), Rf_asInteger(element(holdout, "layout")),
                             "zendrel_train");
    } else {
        PROTECT(R_NilValue);
    }
    ex.intercept = Rf_asLogical(intercept) == TRUE;
    const int64_t nfeat = zendrel::feature_count(ex);
    const bool fresh = w == R_NilValue;
    const SEXP held_y = validating ? element(holdout, "y") : R_NilValue;
    if ((!fresh && (XLENGTH(w) != nfeat || XLENGTH(z) != nfeat || XLENGTH(sqgrad) != nfeat)) ||
        XLENGTH(y) != ex.X.nobs || (weights != R_NilValue && XLENGTH(weights) != ex.X.nobs) ||
        XLENGTH(hyper) != 4 ||
        (validating && (held.X.ncol != ex.X.ncol || TYPEOF(held_y) != REALSXP ||
                        XLENGTH(held_y) != held.X.nobs))) {
        UNPROTECT(2);
        Rf_error("zendrel_train: arguments of inconsistent lengths");
    }
    ex.y = REAL(y);
    ex.weight = weights == R_NilValue ? nullptr : REAL(weights);
    const double* h = REAL(hyper);
    const zendrel::Rates rates{h[0], h[1], h[2], h[3]};
    const int64_t passes = static_cast<int64_t>(Rf_asReal(epochs));
    const int mode = Rf_asInteger(loss_mode);
    const int64_t group = static_cast<int64_t>(Rf_asReal(epochs_per_block));
    const int64_t nblocks = mode == kLossNone ? 0 : zendrel::block_count(passes, group);
    const R_xlen_t nsteps = static_cast<R_xlen_t>(passes * ex.X.nobs);
    if (validating) {
        held.y = REAL(held_y);
        held.block_rows = static_cast<int64_t>(Rf_asReal(element(holdout, "block_rows")));
        held.every = static_cast<int64_t>(Rf_asReal(element(holdout, "every")));
        held.patience = static_cast<int64_t>(Rf_asReal(element(holdout, "patience")));
        held.capacity = zendrel::evaluation_count(ex.X.nobs, passes, held.every);
    }

    // Every R object first.
    SEXP res = PROTECT(Rf_allocVector(VECSXP, 11));
    SEXP names = Rf_allocVector(STRSXP, 11);
    Rf_setAttrib(res, R_NamesSymbol, names);
    const char* fields[] = {"status", "w", "z", "sqgrad", "blocks", "loss", "scratch_bytes",
                            "message", "evaluations", "kept_steps", "early_stopped"};
    for (int k = 0; k < 11; ++k) SET_STRING_ELT(names, k, Rf_mkChar(fields[k]));
    // The evaluations are written in place, as many as there may be, and
    // cut to those made once the engine has let go of its memory.
    SEXP evals = R_NilValue;
    if (validating) {
        evals = Rf_allocVector(VECSXP, 3);
        SET_VECTOR_ELT(res, 8, evals);
        SEXP evals_names = Rf_allocVector(STRSXP, 3);
        Rf_setAttrib(evals, R_NamesSymbol, evals_names);
        const char* eval_fields[] = {"step", "logloss", "auc"};
        for (int k = 0; k < 3; ++k) {
            SET_STRING_ELT(evals_names, k, Rf_mkChar(eval_fields[k]));
            SET_VECTOR_ELT(evals, k, Rf_allocVector(REALSXP, static_cast<R_xlen_t>(held.capacity)));
        }
        held.at_step = REAL(VECTOR_ELT(evals, 0));
        held.logloss = REAL(VECTOR_ELT(evals, 1));
        held.auc = REAL(VECTOR_ELT(evals, 2));
    }
    SEXP status = Rf_allocVector(INTSXP, 1);
    SET_VECTOR_ELT(res, 0, status);
    INTEGER(status)[0] = 0;
    SET_VECTOR_ELT(res, 1, fresh ? zero_doubles(nfeat) : copy_doubles(w));
    SET_VECTOR_ELT(res, 2, fresh ? zero_doubles(nfeat) : copy_doubles(z));
    SET_VECTOR_ELT(res, 3, fresh ? zero_doubles(nfeat) : copy_doubles(sqgrad));
    SEXP blocks = Rf_allocMatrix(REALSXP, static_cast<int>(nblocks), kBlockColumns);
    SET_VECTOR_ELT(res, 4, blocks);
    if (mode == kLossSteps) SET_VECTOR_ELT(res, 5, Rf_allocVector(REALSXP, nsteps));
    SEXP bytes = Rf_allocVector(REALSXP, 1);
    SET_VECTOR_ELT(res, 6, bytes);
    REAL(bytes)[0] = 0;
    // The engine's block records live in R memory, so that nothing of the
    // call's own needs releasing if R jumps.
    SEXP block_store =
        PROTECT(Rf_allocVector(RAWSXP, static_cast<R_xlen_t>(nblocks > 0 ? nblocks : 1) *
                                           static_cast<R_xlen_t>(sizeof(zendrel::LossBlock))));
    Watch watch{R_NilValue, R_NilValue, 0.0, false, false};
    if (progress != R_NilValue) {
        watch.done = PROTECT(Rf_ScalarReal(0.0));
        watch.report = PROTECT(Rf_lang2(progress, watch.done));
        watch.next_report = seconds_now() + 1.0;
    } else {
        PROTECT(R_NilValue);
        PROTECT(R_NilValue);
    }

    zendrel::State state{REAL(VECTOR_ELT(res, 1)), REAL(VECTOR_ELT(res, 2)),
                         REAL(VECTOR_ELT(res, 3))};
    auto* store = reinterpret_cast<zendrel::LossBlock*>(RAW(block_store));
    for (int64_t b = 0; b < nblocks; ++b) store[b] = zendrel::LossBlock{};
    zendrel::LossRecord record;
    record.blocks = nblocks > 0 ? store : nullptr;
    record.epochs_per_block = group > 0 ? group : 1;
    record.steps = mode == kLossSteps ? REAL(VECTOR_ELT(res, 5)) : nullptr;
    zendrel::Poll poll;
    poll.ask = keep_going;
    poll.context = &watch;

    const zendrel::Outcome out =
        zendrel::train(ex, state, rates, passes, record, poll, validating ? &held : nullptr);

    REAL(bytes)[0] = static_cast<double>(out.scratch_bytes);
    if (out.status == zendrel::Status::ok) {
        SET_VECTOR_ELT(res, 9, Rf_ScalarReal(static_cast<double>(
                                   validating ? held.kept_steps : out.steps)));
        SET_VECTOR_ELT(res, 10, Rf_ScalarLogical(validating && held.stopped));
        if (validating) {
            for (int k = 0; k < 3; ++k)
                SET_VECTOR_ELT(evals, k, Rf_lengthgets(VECTOR_ELT(evals, k),
                                                       static_cast<R_xlen_t>(held.evaluations)));
            // NaN only when a class is absent, which R's eval_auc() gives as NA.
            double* auc = REAL(VECTOR_ELT(evals, 2));
            for (int64_t e = 0; e < held.evaluations; ++e)
                if (std::isnan(auc[e])) auc[e] = NA_REAL;
        }
        double* table = REAL(blocks);
        for (int64_t b = 0; b < nblocks; ++b) {
            const zendrel::LossBlock& lb = store[b];
            table[b + 0 * nblocks] = static_cast<double>(lb.steps);
            table[b + 1 * nblocks] = lb.weight;
            table[b + 2 * nblocks] = lb.loss;
            table[b + 3 * nblocks] = static_cast<double>(lb.saturated);
            table[b + 4 * nblocks] = static_cast<double>(lb.nan);
        }
    } else if (out.status == zendrel::Status::no_memory) {
        INTEGER(status)[0] = 1;
    } else if (watch.interrupted) {
        UNPROTECT(6);
        R_CheckUserInterrupt();
        // Only reached if R would not take the interrupt now.
        Rf_error("training interrupted");
    } else {
        INTEGER(status)[0] = 2;
        SET_VECTOR_ELT(res, 7, Rf_mkString(R_curErrorBuf()));
    }
    UNPROTECT(6);
    return res;
}

// Scores the rows of x under weights w (ncol(x) + intercept of them).
//   x            a double matrix (layout 0), a dgCMatrix (1), a dgRMatrix (2)
//                or an encoded design (3, see zendrel_encode)
//   probability  TRUE: the probability of the event; FALSE: the linear score
//   block_rows   dense data with an intercept is scored in blocks of this
//                many rows, each copied behind a column of ones
// Dense data goes through the one BLAS product that lognet_predict makes;
// sparse data through the engine's sparse scorer. Returns nobs doubles, or
// NULL when scratch memory could not be had.
ZENDREL_EXPORT SEXP zendrel_predict(SEXP x, SEXP layout, SEXP intercept, SEXP w, SEXP probability,
                     SEXP block_rows) {
    const int code = Rf_asInteger(layout);
    const zendrel::Design d = read_design(x, code, "zendrel_predict");
    const bool icpt = Rf_asLogical(intercept) == TRUE;
    const bool prob = Rf_asLogical(probability) == TRUE;
    const int64_t nfeat = d.ncol + (icpt ? 1 : 0);
    if (XLENGTH(w) != nfeat) Rf_error("zendrel_predict: `w` has the wrong length");
    SEXP out = PROTECT(Rf_allocVector(REALSXP, static_cast<R_xlen_t>(d.nobs)));
    double* o = REAL(out);
    if (code != kDense) {
        const bool ok = zendrel::predict_sparse(d, icpt, REAL(w), prob, o);
        UNPROTECT(2);
        return ok ? out : R_NilValue;
    }
    const int nobs = static_cast<int>(d.nobs);
    if (!icpt) {
        zendrel::dense_scores(d.x, REAL(w), o, nobs, static_cast<int>(nfeat));
    } else if (nobs > 0) {
        int64_t rows = static_cast<int64_t>(Rf_asReal(block_rows));
        if (rows < 1) rows = 1;
        if (rows > nobs) rows = nobs;
        SEXP store = PROTECT(Rf_allocVector(
            RAWSXP, static_cast<R_xlen_t>(rows * nfeat) * static_cast<R_xlen_t>(sizeof(double))));
        zendrel::dense_block_scores(d, REAL(w), rows, reinterpret_cast<double*>(RAW(store)), o);
        UNPROTECT(1);
    }
    if (prob) {
        for (int r = 0; r < nobs; ++r) o[r] = sigmoid(o[r]);
    }
    UNPROTECT(2);
    return out;
}

// Checks a dgCMatrix (layout 1) or dgRMatrix (layout 2) as the engine will
// read it: slot types and lengths, offsets from 0 that never decrease and end
// at the number of values, indices within range and strictly increasing
// within each column (row), Dimnames of the right shape; then the values'
// finiteness. One pass in C over the slots, where R's validity methods
// dispatch through every class the object inherits from.
// Returns NULL when all is well, a string saying what is wrong, or the
// (1-based, double) position of the first value that is NA, NaN or infinite.
ZENDREL_EXPORT SEXP zendrel_check_sparse(SEXP x, SEXP layout) {
    const bool csr = Rf_asInteger(layout) == kCsr;
    char msg[256];
    const SEXP dim = R_do_slot(x, Rf_install("Dim"));
    if (TYPEOF(dim) != INTSXP || XLENGTH(dim) != 2 || INTEGER(dim)[0] < 0 ||
        INTEGER(dim)[1] < 0) {
        return Rf_mkString("slot Dim must hold two counts");
    }
    const int64_t nrow = INTEGER(dim)[0], ncol = INTEGER(dim)[1];
    const int64_t major = csr ? nrow : ncol, minor = csr ? ncol : nrow;
    const char* major_name = csr ? "row" : "column";
    const char* index_slot = csr ? "j" : "i";
    const SEXP p = R_do_slot(x, Rf_install("p"));
    const SEXP idx = R_do_slot(x, Rf_install(index_slot));
    const SEXP val = R_do_slot(x, Rf_install("x"));
    if (TYPEOF(p) != INTSXP || XLENGTH(p) != major + 1) {
        std::snprintf(msg, sizeof msg, "slot p must hold %lld integers, one per %s and one more",
                      static_cast<long long>(major + 1), major_name);
        return Rf_mkString(msg);
    }
    if (TYPEOF(idx) != INTSXP || TYPEOF(val) != REALSXP || XLENGTH(idx) != XLENGTH(val)) {
        std::snprintf(msg, sizeof msg, "slots %s and x must hold as many integers as doubles",
                      index_slot);
        return Rf_mkString(msg);
    }
    const int* ptr = INTEGER(p);
    const int* ix = INTEGER(idx);
    const int64_t stored = XLENGTH(idx);
    if (ptr[0] != 0 || ptr[major] != stored) {
        std::snprintf(msg, sizeof msg, "slot p must run from 0 to the number of values, %lld",
                      static_cast<long long>(stored));
        return Rf_mkString(msg);
    }
    if (!compressed_sound(ptr, ix, major, minor, stored)) {
        // Sound matrices never come here: find what is wrong, in order.
        for (int64_t m = 0; m < major; ++m) {
            const int64_t begin = ptr[m], end = ptr[m + 1];
            if (end < begin || end > stored) {
                std::snprintf(msg, sizeof msg, "slot p decreases or passes the values at %s %lld",
                              major_name, static_cast<long long>(m + 1));
                return Rf_mkString(msg);
            }
            int64_t prev = -1;
            for (int64_t k = begin; k < end; ++k) {
                const int64_t v = ix[k];  // NA is INT_MIN: below 0
                if (v < 0 || v >= minor || v <= prev) {
                    std::snprintf(msg, sizeof msg,
                                  "slot %s must hold strictly increasing indices in 0 .. %lld "
                                  "within each %s; position %lld breaks this",
                                  index_slot, static_cast<long long>(minor - 1), major_name,
                                  static_cast<long long>(k + 1));
                    return Rf_mkString(msg);
                }
                prev = v;
            }
        }
    }
    const SEXP dn = R_do_slot(x, Rf_install("Dimnames"));
    bool names_ok = TYPEOF(dn) == VECSXP && XLENGTH(dn) == 2;
    for (int k = 0; names_ok && k < 2; ++k) {
        const SEXP n = VECTOR_ELT(dn, k);
        names_ok = n == R_NilValue ||
                   (TYPEOF(n) == STRSXP && XLENGTH(n) == INTEGER(dim)[k]);
    }
    if (!names_ok) return Rf_mkString("slot Dimnames must be a list of two NULL or name vectors");
    const double* xv = REAL(val);
    int64_t nonfinite = 0;
    for (int64_t k = 0; k < stored; ++k) nonfinite += !std::isfinite(xv[k]);
    if (nonfinite == 0) return R_NilValue;
    int64_t k = 0;
    while (std::isfinite(xv[k])) ++k;
    return Rf_ScalarReal(static_cast<double>(k + 1));
}

// Vectors whose elements live outside R's heap, in memory of their own that
// the vector owns through an external pointer and gives back when R
// collects it. An encoded matrix is the largest thing a call makes; as an
// ordinary vector it makes R grow its heap, and R grows its heap only after
// a full collection, which with many packages loaded costs more than the
// encoding. Elements are read and written through the data pointer;
// duplicating or serialising one gives an ordinary vector.
R_altrep_class_t g_outside_int, g_outside_real;
bool g_outside_made = false;

void free_outside(SEXP handle) {
    std::free(R_ExternalPtrAddr(handle));
    R_ClearExternalPtr(handle);
}

R_xlen_t outside_length(SEXP x) { return static_cast<R_xlen_t>(REAL(R_altrep_data2(x))[0]); }
void* outside_dataptr(SEXP x, Rboolean) { return R_ExternalPtrAddr(R_altrep_data1(x)); }
const void* outside_dataptr_or_null(SEXP x) { return R_ExternalPtrAddr(R_altrep_data1(x)); }
int outside_int_elt(SEXP x, R_xlen_t k) {
    return static_cast<const int*>(R_ExternalPtrAddr(R_altrep_data1(x)))[k];
}
double outside_real_elt(SEXP x, R_xlen_t k) {
    return static_cast<const double*>(R_ExternalPtrAddr(R_altrep_data1(x)))[k];
}
Rboolean outside_inspect(SEXP x, int, int, int, void (*)(SEXP, int, int, int)) {
    Rprintf(" zendrel outside-heap vector of %lld\n", static_cast<long long>(outside_length(x)));
    return TRUE;
}

void make_outside_classes() {
    if (g_outside_made) return;
    DllInfo* dll = R_getDllInfo("Zendrel");
    g_outside_int = R_make_altinteger_class("zendrel_outside_int", "Zendrel", dll);
    g_outside_real = R_make_altreal_class("zendrel_outside_real", "Zendrel", dll);
    for (R_altrep_class_t c : {g_outside_int, g_outside_real}) {
        R_set_altrep_Length_method(c, outside_length);
        R_set_altrep_Inspect_method(c, outside_inspect);
        R_set_altvec_Dataptr_method(c, outside_dataptr);
        R_set_altvec_Dataptr_or_null_method(c, outside_dataptr_or_null);
    }
    R_set_altinteger_Elt_method(g_outside_int, outside_int_elt);
    R_set_altreal_Elt_method(g_outside_real, outside_real_elt);
    g_outside_made = true;
}

// A vector of n ints (INTSXP) or doubles (REALSXP) outside R's heap, its
// elements unset; or R_NilValue when the memory cannot be had. The handle
// owns nothing until the memory is in it, and nothing R can raise an error
// in runs between the two.
SEXP outside_vector(SEXPTYPE type, R_xlen_t n) {
    make_outside_classes();
    SEXP handle = PROTECT(R_MakeExternalPtr(nullptr, R_NilValue, R_NilValue));
    R_RegisterCFinalizerEx(handle, free_outside, TRUE);
    SEXP length = PROTECT(Rf_ScalarReal(static_cast<double>(n)));
    SEXP v = PROTECT(R_new_altrep(type == INTSXP ? g_outside_int : g_outside_real, handle, length));
    const size_t bytes = static_cast<size_t>(n > 0 ? n : 1) * (type == INTSXP ? sizeof(int) : sizeof(double));
    void* memory = std::malloc(bytes);
    R_SetExternalPtrAddr(handle, memory);
    UNPROTECT(3);
    return memory == nullptr ? R_NilValue : v;
}

// The rows of an encoded design as a compressed matrix, every value that
// training on it would see (the intercept is the model's and is left out).
//   x    an encoded design: list(nobs, ncol, terms), nobs rows of ncol
//        features (both whole doubles), terms a list of
//          list(kind = "numeric", feature = <0-based integer>, values = <nobs doubles>)
//          list(kind = "categorical", codes = <nobs integers, 1-based level, 0 or NA
//               for none>, map = <integer feature of each level, -1 for none>,
//               values = NULL or <nobs doubles>, na = NULL or <the level an NA
//               code reads as, 0 for none>)
//          list(kind = "tokens", offsets = <nobs + 1 integers from 0>,
//               codes = <integer level of each token>, map = <as above>)
//        checked here: an R error says what is wrong
//   csc  FALSE: by rows (dgRMatrix slots: p has nobs + 1 row offsets, idx the
//        0-based column of each value); TRUE: by columns (dgCMatrix slots:
//        p has ncol + 1 column offsets, idx the 0-based row)
// Returns list(p, idx, x, nrow, ncol), idx and x vectors outside R's heap
// (see outside_vector), or NULL when memory could not be had. More than
// 2^31 - 1 values is an R error.
ZENDREL_EXPORT SEXP zendrel_encode(SEXP x, SEXP csc) {
    const zendrel::Design d = read_design(x, kEncoded, "zendrel_encode");
    const bool by_column = Rf_asLogical(csc) == TRUE;
    const int64_t major = by_column ? d.ncol : d.nobs;
    SEXP res = PROTECT(Rf_allocVector(VECSXP, 5));
    SEXP names = Rf_allocVector(STRSXP, 5);
    Rf_setAttrib(res, R_NamesSymbol, names);
    const char* fields[] = {"p", "idx", "x", "nrow", "ncol"};
    for (int k = 0; k < 5; ++k) SET_STRING_ELT(names, k, Rf_mkChar(fields[k]));
    SEXP p = Rf_allocVector(INTSXP, static_cast<R_xlen_t>(major + 1));
    SET_VECTOR_ELT(res, 0, p);
    SET_VECTOR_ELT(res, 3, Rf_ScalarInteger(static_cast<int>(d.nobs)));
    SET_VECTOR_ELT(res, 4, Rf_ScalarInteger(static_cast<int>(d.ncol)));
    int* ptr = INTEGER(p);
    if (!zendrel::count_encoded(d, by_column, ptr + 1)) {
        UNPROTECT(2);
        return R_NilValue;
    }
    ptr[0] = 0;
    int64_t total = 0;
    for (int64_t m = 1; m <= major; ++m) {
        total += ptr[m];
        if (total > 2147483647) {
            UNPROTECT(2);
            Rf_error("zendrel_encode: the rows hold more than 2^31 - 1 values");
        }
        ptr[m] = static_cast<int>(total);
    }
    // Outside R's heap: see outside_vector.
    SEXP val = outside_vector(REALSXP, static_cast<R_xlen_t>(total));
    SET_VECTOR_ELT(res, 2, val);
    SEXP idx = outside_vector(INTSXP, static_cast<R_xlen_t>(total));
    SET_VECTOR_ELT(res, 1, idx);
    if (val == R_NilValue || idx == R_NilValue) {
        UNPROTECT(2);
        return R_NilValue;
    }
    const bool ok = zendrel::encode_rows(d, by_column, ptr, INTEGER(idx), REAL(val));
    UNPROTECT(2);
    return ok ? res : R_NilValue;
}

// Feature hashes of strings: MurmurHash3 x86_32 under seed 0x5A3D1E2F of
// each string's UTF-8 bytes (see hash.h).
//   strings  a character vector without NA
//   bits     1 .. 30: the 0-based bucket of each string among 2^bits, as
//            integers; 32: the whole hash, as doubles (for tests)
// Anything else is an R error.
ZENDREL_EXPORT SEXP zendrel_hash(SEXP strings, SEXP bits) {
    if (TYPEOF(strings) != STRSXP) Rf_error("zendrel_hash: `strings` must be a character vector");
    const int b = Rf_asInteger(bits);
    if (b == NA_INTEGER || ((b < 1 || b > 30) && b != 32))
        Rf_error("zendrel_hash: `bits` must be a whole number in 1 .. 30 (or 32)");
    const R_xlen_t n = XLENGTH(strings);
    for (R_xlen_t k = 0; k < n; ++k)
        if (STRING_ELT(strings, k) == NA_STRING)
            Rf_error("zendrel_hash: `strings` must not hold NA; element %lld does",
                     static_cast<long long>(k + 1));
    const bool whole = b == 32;
    SEXP out = PROTECT(Rf_allocVector(whole ? REALSXP : INTSXP, n));
    for (R_xlen_t k = 0; k < n; ++k) {
        // Translation may take R memory for each string: give it back each time.
        const void* vmax = vmaxget();
        const char* s = Rf_translateCharUTF8(STRING_ELT(strings, k));
        const uint32_t h = zendrel::feature_hash(s, std::strlen(s));
        vmaxset(vmax);
        if (whole)
            REAL(out)[k] = static_cast<double>(h);
        else
            INTEGER(out)[k] = static_cast<int>(zendrel::bucket(h, b));
    }
    UNPROTECT(1);
    return out;
}

// The level combinations of a categorical term numbered in order of first
// appearance, and the feature name of each combination.
//   codes   a list of the term's factors: nobs integer codes each, 1 ..
//           levels or NA
//   levels  integer: each factor's number of levels
//   na      integer: the code each factor's NA reads as; NA when NA stays
//           NA, and then a row holding it has the one combination "NA"
//   labels  a list of each factor's level labels: levels strings, UTF-8,
//           no NA
//   parts   the term's columns in order: names, UTF-8
//   factor  integer, one per part: the 1-based factor it is, 0 for a
//           numeric column
//   in_place  TRUE for one factor whose codes the design reads in place:
//           no combination numbers are written, and each combination is
//           the factor's level (an NA code must then read as a level)
// Returns list(codes, first, names, level): each row's combination number
// (nobs integers; NULL in place), the 1-based row where each combination
// first appears, its name, the parts joined by ":", a factor's part
// "name=label" (label "NA" for an NA that stays NA), a numeric column's its
// name; and in place the level of each combination (else NULL). Or one
// integer: 1 not enough memory, 2 a code outside NA, 1 .. levels. Wrong
// arguments are an R error, raised before anything is held.
ZENDREL_EXPORT SEXP zendrel_number_levels(SEXP codes, SEXP levels, SEXP na, SEXP labels,
                                          SEXP parts, SEXP factor, SEXP in_place) {
    const R_xlen_t nf = TYPEOF(codes) == VECSXP ? XLENGTH(codes) : 0;
    const bool own = Rf_asLogical(in_place) == TRUE;
    if (nf < 1 || nf > 64 || TYPEOF(levels) != INTSXP || XLENGTH(levels) != nf ||
        TYPEOF(na) != INTSXP || XLENGTH(na) != nf || TYPEOF(labels) != VECSXP ||
        XLENGTH(labels) != nf || TYPEOF(parts) != STRSXP || TYPEOF(factor) != INTSXP ||
        XLENGTH(factor) != XLENGTH(parts) || (own && nf != 1))
        Rf_error("zendrel_number_levels: malformed arguments");
    const R_xlen_t nobs = TYPEOF(VECTOR_ELT(codes, 0)) == INTSXP ? XLENGTH(VECTOR_ELT(codes, 0)) : -1;
    if (nobs < 0 || nobs > 2147483646) Rf_error("zendrel_number_levels: `codes` must be integers");
    auto* f = reinterpret_cast<zendrel::Factor*>(R_alloc(nf, sizeof(zendrel::Factor)));
    for (R_xlen_t k = 0; k < nf; ++k) {
        const SEXP c = VECTOR_ELT(codes, k);
        const SEXP lab = VECTOR_ELT(labels, k);
        const int nl = INTEGER(levels)[k];
        const int nc = INTEGER(na)[k];
        if (TYPEOF(c) != INTSXP || XLENGTH(c) != nobs || TYPEOF(lab) != STRSXP ||
            nl == NA_INTEGER || XLENGTH(lab) != nl || (nc != NA_INTEGER && (nc < 1 || nc > nl)))
            Rf_error("zendrel_number_levels: factor %lld is malformed", static_cast<long long>(k + 1));
        for (R_xlen_t l = 0; l < nl; ++l)
            if (STRING_ELT(lab, l) == NA_STRING)
                Rf_error("zendrel_number_levels: labels must not hold NA");
        f[k].codes = INTEGER(c);
        f[k].levels = nl;
        f[k].na_code = nc == NA_INTEGER ? zendrel::kNaCode : nc;
    }
    for (R_xlen_t p = 0; p < XLENGTH(parts); ++p) {
        const int which = INTEGER(factor)[p];
        if (STRING_ELT(parts, p) == NA_STRING || which == NA_INTEGER || which < 0 || which > nf)
            Rf_error("zendrel_number_levels: `parts` or `factor` is malformed");
    }
    // Room for the first rows of every combination there can be: each of
    // the product of the levels, and "NA".
    double product = 1;
    for (R_xlen_t k = 0; k < nf; ++k) product *= static_cast<double>(f[k].levels);
    const R_xlen_t room =
        product + 1 < static_cast<double>(nobs) ? static_cast<R_xlen_t>(product + 1) : nobs;
    SEXP renumbered = PROTECT(own ? R_NilValue : Rf_allocVector(INTSXP, nobs));
    SEXP first_rows = PROTECT(Rf_allocVector(INTSXP, room));
    int64_t n = 0;
    const zendrel::NumberStatus status = zendrel::number_combinations(
        f, static_cast<int>(nf), nobs, own ? nullptr : INTEGER(renumbered), INTEGER(first_rows),
        &n);
    if (status != zendrel::NumberStatus::ok) {
        UNPROTECT(2);
        return Rf_ScalarInteger(status == zendrel::NumberStatus::no_memory ? 1 : 2);
    }
    SEXP res = PROTECT(Rf_allocVector(VECSXP, 4));
    SEXP fields = Rf_allocVector(STRSXP, 4);
    Rf_setAttrib(res, R_NamesSymbol, fields);
    SET_STRING_ELT(fields, 0, Rf_mkChar("codes"));
    SET_STRING_ELT(fields, 1, Rf_mkChar("first"));
    SET_STRING_ELT(fields, 2, Rf_mkChar("names"));
    SET_STRING_ELT(fields, 3, Rf_mkChar("level"));
    SET_VECTOR_ELT(res, 0, renumbered);
    SEXP first = first_rows;
    if (n < room) {
        first = Rf_allocVector(INTSXP, static_cast<R_xlen_t>(n));
        if (n) std::memcpy(INTEGER(first), INTEGER(first_rows), static_cast<size_t>(n) * sizeof(int));
    }
    SET_VECTOR_ELT(res, 1, first);
    if (own) {
        SEXP level = Rf_allocVector(INTSXP, static_cast<R_xlen_t>(n));
        SET_VECTOR_ELT(res, 3, level);
        for (int64_t k = 0; k < n; ++k) {
            int c = f[0].codes[INTEGER(first)[k] - 1];
            if (c == NA_INTEGER) c = f[0].na_code;
            if (c == NA_INTEGER) Rf_error("zendrel_number_levels: an NA code must read as a level");
            INTEGER(level)[k] = c;
        }
    }
    SEXP names = Rf_allocVector(STRSXP, static_cast<R_xlen_t>(n));
    SET_VECTOR_ELT(res, 2, names);
    // Each name is gathered in buf, which grows (in R memory, given back
    // when the call returns) when a name needs more: sizing it by every
    // label's length up front would read all the labels of a large factor
    // where only the used ones need reading.
    size_t room_bytes = 256;
    char* buf = R_alloc(room_bytes, 1);
    const R_xlen_t nparts = XLENGTH(parts);
    const int* which_factor = INTEGER(factor);
    for (int64_t k = 0; k < n; ++k) {
        const int64_t r = INTEGER(first)[k] - 1;
        size_t len = 0;
        for (R_xlen_t p = 0; p < nparts; ++p) {
            const SEXP part = STRING_ELT(parts, p);
            SEXP label = R_NilValue;
            size_t need = static_cast<size_t>(LENGTH(part)) + 1;
            const int which = which_factor[p];
            if (which != 0) {
                const zendrel::Factor& fk = f[which - 1];
                int c = fk.codes[r];
                if (c == NA_INTEGER) c = fk.na_code;
                if (c != NA_INTEGER) label = STRING_ELT(VECTOR_ELT(labels, which - 1), c - 1);
                need += 1 + (label == R_NilValue ? 2 : static_cast<size_t>(LENGTH(label)));
            }
            if (len + need > room_bytes) {
                const size_t bigger = 2 * (len + need);
                char* grown = R_alloc(bigger, 1);
                std::memcpy(grown, buf, len);
                buf = grown;
                room_bytes = bigger;
            }
            if (p) buf[len++] = ':';
            std::memcpy(buf + len, CHAR(part), static_cast<size_t>(LENGTH(part)));
            len += static_cast<size_t>(LENGTH(part));
            if (which == 0) continue;
            buf[len++] = '=';
            if (label == R_NilValue) {
                buf[len++] = 'N';
                buf[len++] = 'A';
            } else {
                std::memcpy(buf + len, CHAR(label), static_cast<size_t>(LENGTH(label)));
                len += static_cast<size_t>(LENGTH(label));
            }
        }
        SET_STRING_ELT(names, static_cast<R_xlen_t>(k),
                       Rf_mkCharLenCE(buf, static_cast<int>(len), CE_UTF8));
    }
    UNPROTECT(3);
    return res;
}

// A numeric column as its terms read it: each value divided by scale, an
// NA or NaN read as 0 and its row marked.
//   values  doubles
//   scale   one double, the divisor
// Returns list(values, na, first_na, first_inf): the values read (`values`
// itself when none is NA and scale is 1, else a new vector with values'
// attributes), NULL or the 0/1 integer indicator of the NA rows, and the
// 1-based rows of the first NA and of the first infinite value (0: none).
// With an infinite value the values are returned unread.
ZENDREL_EXPORT SEXP zendrel_read_numeric(SEXP values, SEXP scale) {
    if (TYPEOF(values) != REALSXP || TYPEOF(scale) != REALSXP || XLENGTH(scale) != 1)
        Rf_error("zendrel_read_numeric: `values` and `scale` must be doubles");
    const R_xlen_t n = XLENGTH(values);
    if (n > 2147483646) Rf_error("zendrel_read_numeric: `values` is too long");
    const double s = REAL(scale)[0];
    const double* v = REAL(values);
    R_xlen_t first_na = 0, first_inf = 0, nas = 0;
    for (R_xlen_t r = 0; r < n; ++r) {
        const bool na = std::isnan(v[r]);
        nas += na;
        if (na && first_na == 0) first_na = r + 1;
        if (std::isinf(v[r]) && first_inf == 0) first_inf = r + 1;
    }
    SEXP res = PROTECT(Rf_allocVector(VECSXP, 4));
    SEXP fields = Rf_allocVector(STRSXP, 4);
    Rf_setAttrib(res, R_NamesSymbol, fields);
    const char* names[] = {"values", "na", "first_na", "first_inf"};
    for (int k = 0; k < 4; ++k) SET_STRING_ELT(fields, k, Rf_mkChar(names[k]));
    SET_VECTOR_ELT(res, 2, Rf_ScalarInteger(static_cast<int>(first_na)));
    SET_VECTOR_ELT(res, 3, Rf_ScalarInteger(static_cast<int>(first_inf)));
    SET_VECTOR_ELT(res, 0, values);
    if (first_inf || (nas == 0 && s == 1)) {
        UNPROTECT(1);
        return res;
    }
    SEXP out = Rf_allocVector(REALSXP, n);
    SET_VECTOR_ELT(res, 0, out);
    DUPLICATE_ATTRIB(out, values);
    double* o = REAL(out);
    // As R reads it: NA set to 0, then every value divided unless scale is 1.
    for (R_xlen_t r = 0; r < n; ++r) o[r] = std::isnan(v[r]) ? 0.0 : v[r];
    if (s != 1)
        for (R_xlen_t r = 0; r < n; ++r) o[r] = o[r] / s;
    if (nas) {
        SEXP na = Rf_allocVector(INTSXP, n);
        SET_VECTOR_ELT(res, 1, na);
        int* a = INTEGER(na);
        for (R_xlen_t r = 0; r < n; ++r) a[r] = std::isnan(v[r]);
    }
    UNPROTECT(1);
    return res;
}

// Whether the integer vector x (a factor's codes, read in place whatever
// its class) holds NA: TRUE or FALSE. R's anyNA() of a factor goes through
// is.na(), a logical vector as long as the factor.
ZENDREL_EXPORT SEXP zendrel_has_na(SEXP x) {
    if (TYPEOF(x) != INTSXP) Rf_error("zendrel_has_na: `x` must be integers");
    const int* v = INTEGER(x);
    const R_xlen_t n = XLENGTH(x);
    R_xlen_t r = 0;
    while (r < n && v[r] != NA_INTEGER) ++r;
    return Rf_ScalarLogical(r < n);
}

// The strings of x (a character vector whose equal strings are one string
// of R's cache: all ASCII or UTF-8, as enc2utf8() leaves them) numbered in
// order of first appearance, NA a string of its own. Returns list(codes,
// first): each element's 1-based number, and the 1-based place where each
// number first appears; or the integer 1 when memory ran out.
ZENDREL_EXPORT SEXP zendrel_number_strings(SEXP x) {
    if (TYPEOF(x) != STRSXP) Rf_error("zendrel_number_strings: `x` must be a character vector");
    const R_xlen_t n = XLENGTH(x);
    if (n > 2147483646) Rf_error("zendrel_number_strings: `x` is too long");
    SEXP codes = PROTECT(Rf_allocVector(INTSXP, n));
    SEXP first_at = PROTECT(Rf_allocVector(INTSXP, n));
    int64_t distinct = 0;
    const zendrel::NumberStatus status = zendrel::number_items(
        reinterpret_cast<const void* const*>(STRING_PTR_RO(x)), n, INTEGER(codes),
        INTEGER(first_at), &distinct);
    if (status != zendrel::NumberStatus::ok) {
        UNPROTECT(2);
        return Rf_ScalarInteger(1);
    }
    SEXP res = PROTECT(Rf_allocVector(VECSXP, 2));
    SEXP fields = Rf_allocVector(STRSXP, 2);
    Rf_setAttrib(res, R_NamesSymbol, fields);
    SET_STRING_ELT(fields, 0, Rf_mkChar("codes"));
    SET_STRING_ELT(fields, 1, Rf_mkChar("first"));
    SET_VECTOR_ELT(res, 0, codes);
    SEXP first = Rf_allocVector(INTSXP, static_cast<R_xlen_t>(distinct));
    SET_VECTOR_ELT(res, 1, first);
    if (distinct)
        std::memcpy(INTEGER(first), INTEGER(first_at), static_cast<size_t>(distinct) * sizeof(int));
    UNPROTECT(3);
    return res;
}

// The number of rows of an encoded design (as zendrel_encode takes it) in
// which some categorical code or token above 0 has no feature (its map
// entry is -1): the rows with levels the dictionary lacks. A double, or
// NULL when memory ran out.
ZENDREL_EXPORT SEXP zendrel_unseen_rows(SEXP x) {
    const zendrel::Design d = read_design(x, kEncoded, "zendrel_unseen_rows");
    SEXP out = PROTECT(Rf_allocVector(REALSXP, 1));
    const int64_t rows = zendrel::count_unseen_rows(d);
    UNPROTECT(2);
    if (rows < 0) return R_NilValue;
    REAL(out)[0] = static_cast<double>(rows);
    return out;
}

// The svmlight reader: the next chunk of a file, read by svmlight.h's
// reader from a byte position. It is called twice per chunk, to count and
// then to fill, and holds nothing of its own between the two: the R results
// are allocated in between, while only plain counts are alive.
//   path        the file's name, one string, already expanded
//   offset      the byte to start at, a whole double
//   line        the number of lines before that byte, a whole double
//   max_rows    the most rows to read, a whole double >= 0
//   zero_based  TRUE: indices count from 0; FALSE: from 1
// Returns list(status, p, j, x, y, next_offset, next_line, max_index,
// bad_line, message): status 0 read (no rows: the file is done), 1 a
// malformed line (bad_line and message say which and why), 2 the file
// cannot be read (message), 3 not enough memory, 4 the file changed between
// the two passes, 5 the chunk holds more than 2^31 - 1 values. p, j, x are
// the slots of a dgRMatrix of the rows read (j 0-based columns), y their
// 0/1 labels; max_index the largest index read as the file writes it (-1:
// none); next_offset and next_line where the next chunk starts.
ZENDREL_EXPORT SEXP zendrel_svmlight_read(SEXP path, SEXP offset, SEXP line, SEXP max_rows,
                                          SEXP zero_based) {
    if (TYPEOF(path) != STRSXP || XLENGTH(path) != 1 || STRING_ELT(path, 0) == NA_STRING)
        Rf_error("zendrel_svmlight_read: `path` must be one string");
    const char* file = CHAR(STRING_ELT(path, 0));
    const int64_t from = static_cast<int64_t>(Rf_asReal(offset));
    const int64_t before = static_cast<int64_t>(Rf_asReal(line));
    const double most = Rf_asReal(max_rows);
    const int64_t rows_wanted = most >= 0 && most < 9e15 ? static_cast<int64_t>(most) : 0;
    const bool zero = Rf_asLogical(zero_based) == TRUE;

    const zendrel::SvmResult count =
        zendrel::svmlight_read_file(file, from, zero, rows_wanted, before, zendrel::SvmOut{});

    SEXP res = PROTECT(Rf_allocVector(VECSXP, 10));
    SEXP names = Rf_allocVector(STRSXP, 10);
    Rf_setAttrib(res, R_NamesSymbol, names);
    const char* fields[] = {"status",   "p",         "j",        "x",       "y",
                            "next_offset", "next_line", "max_index", "bad_line", "message"};
    for (int k = 0; k < 10; ++k) SET_STRING_ELT(names, k, Rf_mkChar(fields[k]));
    SEXP status = Rf_ScalarInteger(0);
    SET_VECTOR_ELT(res, 0, status);
    int code = 0;
    zendrel::SvmResult got = count;
    if (count.status == zendrel::SvmStatus::cannot_read) code = 2;
    else if (count.status == zendrel::SvmStatus::no_memory) code = 3;
    else if (count.values > 2147483647) code = 5;
    if (code == 0) {
        SEXP p = Rf_allocVector(INTSXP, static_cast<R_xlen_t>(count.rows + 1));
        SET_VECTOR_ELT(res, 1, p);
        SEXP j = Rf_allocVector(INTSXP, static_cast<R_xlen_t>(count.values));
        SET_VECTOR_ELT(res, 2, j);
        SEXP x = Rf_allocVector(REALSXP, static_cast<R_xlen_t>(count.values));
        SET_VECTOR_ELT(res, 3, x);
        SEXP y = Rf_allocVector(REALSXP, static_cast<R_xlen_t>(count.rows));
        SET_VECTOR_ELT(res, 4, y);
        zendrel::SvmOut out;
        out.p = INTEGER(p);
        out.j = INTEGER(j);
        out.x = REAL(x);
        out.y = REAL(y);
        out.max_rows = count.rows;
        out.max_values = count.values;
        // The same rows wanted as when counting, so that both passes read
        // the same lines, trailing blank lines included.
        got = zendrel::svmlight_read_file(file, from, zero, rows_wanted, before, out);
        switch (got.status) {
            case zendrel::SvmStatus::ok:
                // Fewer rows than counted: the file shrank in between.
                if (got.rows != count.rows) code = 4;
                break;
            case zendrel::SvmStatus::bad_line: code = 1; break;
            case zendrel::SvmStatus::cannot_read: code = 2; break;
            case zendrel::SvmStatus::no_memory: code = 3; break;
            case zendrel::SvmStatus::changed: code = 4; break;
            case zendrel::SvmStatus::too_many: code = 5; break;
        }
    }
    INTEGER(status)[0] = code;
    SET_VECTOR_ELT(res, 5, Rf_ScalarReal(static_cast<double>(from + got.bytes)));
    SET_VECTOR_ELT(res, 6, Rf_ScalarReal(static_cast<double>(before + got.lines)));
    SET_VECTOR_ELT(res, 7, Rf_ScalarReal(static_cast<double>(got.max_index)));
    SET_VECTOR_ELT(res, 8, Rf_ScalarReal(static_cast<double>(got.bad_line)));
    SET_VECTOR_ELT(res, 9, Rf_mkString(got.message));
    UNPROTECT(1);
    return res;
}

// Whether the svmlight file at `path` (one string, already expanded) holds
// an index 0 anywhere: 1 yes, 0 no, -1 it cannot be read. A quick scan of
// the whole file, for files whose numbering is not given.
ZENDREL_EXPORT SEXP zendrel_svmlight_zero(SEXP path) {
    if (TYPEOF(path) != STRSXP || XLENGTH(path) != 1 || STRING_ELT(path, 0) == NA_STRING)
        Rf_error("zendrel_svmlight_zero: `path` must be one string");
    const int found = zendrel::svmlight_file_has_zero_index(CHAR(STRING_ELT(path, 0)));
    return Rf_ScalarInteger(found);
}

// The threaded svmlight reader (svmlight.h's SvmStream) behind an
// external pointer, which owns it: the finalizer, or
// zendrel_svmlight_close, stops its thread and frees it. A pointer saved
// and read back has a null address, and one inherited by a forked child
// points at a stream whose thread is not there: both read as gone, and a
// child leaves the memory to the parent that owns it.
}  // extern "C"

namespace {

zendrel::SvmStream* stream_of(SEXP handle) {
    if (TYPEOF(handle) != EXTPTRSXP) Rf_error("zendrel_svmlight: `handle` must be a reader");
    auto* s = static_cast<zendrel::SvmStream*>(R_ExternalPtrAddr(handle));
    return s && zendrel::svmlight_stream_ours(s) ? s : nullptr;
}

void close_stream(SEXP handle) {
    auto* s = static_cast<zendrel::SvmStream*>(R_ExternalPtrAddr(handle));
    if (s && zendrel::svmlight_stream_ours(s)) zendrel::svmlight_stream_close(s);
    R_ClearExternalPtr(handle);
}

}  // namespace

extern "C" {

// Opens the threaded reader of the svmlight file at `path`, plain or gzip,
// and starts parsing its first chunk.
//   path        the file's name, one string, already expanded
//   zero_based  TRUE: indices count from 0; FALSE: from 1
//   max_rows    rows per chunk, a whole double >= 1
// Returns the handle, or a string saying why the file cannot be read.
ZENDREL_EXPORT SEXP zendrel_svmlight_open(SEXP path, SEXP zero_based, SEXP max_rows) {
    if (TYPEOF(path) != STRSXP || XLENGTH(path) != 1 || STRING_ELT(path, 0) == NA_STRING)
        Rf_error("zendrel_svmlight_open: `path` must be one string");
    const double most = Rf_asReal(max_rows);
    if (!(most >= 1 && most < 9e15)) Rf_error("zendrel_svmlight_open: `max_rows` must be >= 1");
    const bool zero = Rf_asLogical(zero_based) == TRUE;
    SEXP handle = PROTECT(R_MakeExternalPtr(nullptr, R_NilValue, R_NilValue));
    R_RegisterCFinalizerEx(handle, close_stream, TRUE);
    char why[200] = {};
    zendrel::SvmStream* s = zendrel::svmlight_stream_open(CHAR(STRING_ELT(path, 0)), zero,
                                                          static_cast<int64_t>(most), why,
                                                          sizeof why);
    if (!s) {
        UNPROTECT(1);
        return Rf_mkString(why);
    }
    R_SetExternalPtrAddr(handle, s);
    UNPROTECT(1);
    return handle;
}

// The reader's next chunk, copied into fresh R vectors, after which the
// chunk after it is parsed on the reader's thread. Returns list(status, p,
// j, x, y, max_index, bad_line, message, fraction) with the fields and
// status codes of zendrel_svmlight_read, and 6: the reader is gone
// (closed, read back from a file, or of another process). fraction is how
// much of the file is read through this chunk (svmlight.h's SvmChunk).
// A chunk of no rows is the end; the end and errors stay: asked again,
// the reader gives them again.
ZENDREL_EXPORT SEXP zendrel_svmlight_next(SEXP handle) {
    zendrel::SvmStream* s = stream_of(handle);
    const zendrel::SvmChunk* c = s ? zendrel::svmlight_stream_take(s) : nullptr;
    int code = 6;
    if (c) {
        switch (c->res.status) {
            case zendrel::SvmStatus::ok: code = 0; break;
            case zendrel::SvmStatus::bad_line: code = 1; break;
            case zendrel::SvmStatus::cannot_read: code = 2; break;
            case zendrel::SvmStatus::no_memory: code = 3; break;
            case zendrel::SvmStatus::changed: code = 4; break;
            case zendrel::SvmStatus::too_many: code = 5; break;
        }
    }
    const R_xlen_t rows = code == 0 ? static_cast<R_xlen_t>(c->res.rows) : 0;
    const R_xlen_t values = code == 0 ? static_cast<R_xlen_t>(c->res.values) : 0;
    SEXP res = PROTECT(Rf_allocVector(VECSXP, 9));
    SEXP names = Rf_allocVector(STRSXP, 9);
    Rf_setAttrib(res, R_NamesSymbol, names);
    const char* fields[] = {"status", "p",        "j",       "x",       "y",
                            "max_index", "bad_line", "message", "fraction"};
    for (int k = 0; k < 9; ++k) SET_STRING_ELT(names, k, Rf_mkChar(fields[k]));
    SET_VECTOR_ELT(res, 0, Rf_ScalarInteger(code));
    SEXP p = Rf_allocVector(INTSXP, rows + 1);
    SET_VECTOR_ELT(res, 1, p);
    SEXP j = Rf_allocVector(INTSXP, values);
    SET_VECTOR_ELT(res, 2, j);
    SEXP x = Rf_allocVector(REALSXP, values);
    SET_VECTOR_ELT(res, 3, x);
    SEXP y = Rf_allocVector(REALSXP, rows);
    SET_VECTOR_ELT(res, 4, y);
    SET_VECTOR_ELT(res, 5, Rf_ScalarReal(c ? static_cast<double>(c->res.max_index) : -1));
    SET_VECTOR_ELT(res, 6, Rf_ScalarReal(c ? static_cast<double>(c->res.bad_line) : 0));
    SET_VECTOR_ELT(res, 7, Rf_mkString(c ? c->res.message : ""));
    SET_VECTOR_ELT(res, 8, Rf_ScalarReal(c ? c->fraction : 0));
    if (code == 0) {
        std::memcpy(INTEGER(p), c->p, static_cast<size_t>(rows + 1) * sizeof(int));
        if (values > 0) {
            std::memcpy(INTEGER(j), c->j, static_cast<size_t>(values) * sizeof(int));
            std::memcpy(REAL(x), c->x, static_cast<size_t>(values) * sizeof(double));
        }
        if (rows > 0) std::memcpy(REAL(y), c->y, static_cast<size_t>(rows) * sizeof(double));
        // Copied: the next chunk is parsed while R uses this one.
        zendrel::svmlight_stream_next(s);
    } else {
        INTEGER(p)[0] = 0;
    }
    UNPROTECT(1);
    return res;
}

// Stops the reader's thread and frees it; nothing for a reader gone.
ZENDREL_EXPORT SEXP zendrel_svmlight_close(SEXP handle) {
    if (TYPEOF(handle) != EXTPTRSXP) Rf_error("zendrel_svmlight_close: `handle` must be a reader");
    close_stream(handle);
    return R_NilValue;
}
// The svmlight reader ends here.

}  // extern "C"
