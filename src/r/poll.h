// The engine's poll as training calls answer it from R: interrupts,
// setTimeLimit() and R's event loop, and a progress report about once a
// second. Shared by every .Call entry point that trains.

#ifndef ZENDREL_R_POLL_H
#define ZENDREL_R_POLL_H

#include <cstdint>

#include "glue.h"

namespace zendrel {
namespace glue {

// Seconds on a steady clock.
double seconds_now();

struct Watch {
    SEXP report;         // the call progress(done), or R_NilValue
    SEXP done;           // its argument, updated in place
    double next_report;  // when to call it next, in seconds_now() time
    bool interrupted;    // the user pressed Ctrl-C (or the process got SIGINT)
    bool failed;         // R raised an error while checking for events
};

// Asked by the engine about every tenth of a second, with a Watch as its
// context. A pending interrupt is left pending; R_CheckUserInterrupt, run
// where it cannot jump past the engine, also enforces setTimeLimit() and
// serves R's event loop.
bool keep_going(void* context, int64_t steps_done);

}  // namespace glue
}  // namespace zendrel

#endif
