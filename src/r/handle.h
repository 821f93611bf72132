// A threaded file reader of the core (svmlight.h's SvmStream, csv.h's
// CsvStream) behind an external pointer, which owns it: the finalizer, or
// the reader's close entry point, stops its thread and frees it. A pointer
// saved and read back has a null address, and one inherited by a forked
// child points at a stream whose thread is not there: both read as gone,
// and a child leaves the memory to the parent that owns it.

#ifndef ZENDREL_R_HANDLE_H
#define ZENDREL_R_HANDLE_H

#include <R.h>
#include <Rinternals.h>

namespace zendrel {
namespace glue {

// S the stream; ours() whether this process opened it; close() stops and
// frees it.
template <class S, bool (*ours)(const S*), void (*close)(S*)>
struct Handle {
    // The stream behind `handle`, or null when it is gone; `who` names the
    // entry point in the error for anything but a handle.
    static S* stream(SEXP handle, const char* who) {
        if (TYPEOF(handle) != EXTPTRSXP) Rf_error("%s: `handle` must be a reader", who);
        auto* s = static_cast<S*>(R_ExternalPtrAddr(handle));
        return s && ours(s) ? s : nullptr;
    }

    // Closes the stream of this process behind `handle`; nothing for one
    // gone. The finalizer.
    static void release(SEXP handle) {
        auto* s = static_cast<S*>(R_ExternalPtrAddr(handle));
        if (s && ours(s)) close(s);
        R_ClearExternalPtr(handle);
    }

    // A handle to the stream that open(why, size) opens (R calls nothing
    // while it runs), or the string it wrote into `why` when it gave null.
    template <class Open>
    static SEXP open(Open open_stream) {
        SEXP handle = PROTECT(R_MakeExternalPtr(nullptr, R_NilValue, R_NilValue));
        R_RegisterCFinalizerEx(handle, release, TRUE);
        char why[200] = {};
        S* s = open_stream(why, sizeof why);
        if (s) R_SetExternalPtrAddr(handle, s);
        SEXP out = s ? handle : Rf_mkString(why);
        UNPROTECT(1);
        return out;
    }
};

}  // namespace glue
}  // namespace zendrel

#endif
