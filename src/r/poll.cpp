#include "poll.h"

#include <chrono>

// Set by R's SIGINT handler; declared by R for front ends and graphics
// devices. Read between steps, never cleared here, so that R raises the
// interrupt itself once training has let go of everything.
extern "C" int R_interrupts_pending;

namespace zendrel {
namespace glue {
namespace {

void check_interrupt(void*) { R_CheckUserInterrupt(); }

void report_progress(void* call) { Rf_eval(static_cast<SEXP>(call), R_GlobalEnv); }

}  // namespace

double seconds_now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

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

}  // namespace glue
}  // namespace zendrel
