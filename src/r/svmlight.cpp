// The svmlight reader's entry points (R/sources.R): the scan for index 0,
// and the threaded reader behind a handle.

#include <cstring>

#include "../svmlight.h"
#include "../zendrel.h"
#include "glue.h"
#include "handle.h"

extern "C" {

// Whether the svmlight file at `path` (one string, already expanded) holds
// an index 0 anywhere: 1 yes, 0 no, -1 it cannot be read. A quick scan of
// the whole file, for files whose numbering is not given, its lines up to
// `max_line` bytes (a whole double >= 1).
ZENDREL_EXPORT SEXP zendrel_svmlight_zero(SEXP path, SEXP max_line) {
    if (TYPEOF(path) != STRSXP || XLENGTH(path) != 1 || STRING_ELT(path, 0) == NA_STRING)
        Rf_error("zendrel_svmlight_zero: `path` must be one string");
    const double longest = Rf_asReal(max_line);
    if (!(longest >= 1 && longest < 9e15)) Rf_error("zendrel_svmlight_zero: `max_line` must be >= 1");
    const int found = zendrel::svmlight_file_has_zero_index(CHAR(STRING_ELT(path, 0)),
                                                            static_cast<int64_t>(longest));
    return Rf_ScalarInteger(found);
}

}  // extern "C"

namespace {

// The threaded svmlight reader (svmlight.h's SvmStream) behind a handle
// (handle.h).
using SvmHandle = zendrel::glue::Handle<zendrel::SvmStream, zendrel::svmlight_stream_ours,
                                        zendrel::svmlight_stream_close>;

}  // namespace

extern "C" {

// Opens the threaded reader of the svmlight file at `path`, plain or gzip,
// and starts parsing its first chunk.
//   path        the file's name, one string, already expanded
//   zero_based  TRUE: indices count from 0; FALSE: from 1
//   max_rows    rows per chunk, a whole double >= 1
//   max_line    the longest line in bytes, a whole double >= 1
// Returns the handle, or a string saying why the file cannot be read.
ZENDREL_EXPORT SEXP zendrel_svmlight_open(SEXP path, SEXP zero_based, SEXP max_rows,
                                          SEXP max_line) {
    if (TYPEOF(path) != STRSXP || XLENGTH(path) != 1 || STRING_ELT(path, 0) == NA_STRING)
        Rf_error("zendrel_svmlight_open: `path` must be one string");
    const double most = Rf_asReal(max_rows);
    if (!(most >= 1 && most < 9e15)) Rf_error("zendrel_svmlight_open: `max_rows` must be >= 1");
    const double longest = Rf_asReal(max_line);
    if (!(longest >= 1 && longest < 9e15)) Rf_error("zendrel_svmlight_open: `max_line` must be >= 1");
    const bool zero = Rf_asLogical(zero_based) == TRUE;
    const char* name = CHAR(STRING_ELT(path, 0));
    return SvmHandle::open([&](char* why, size_t size) {
        return zendrel::svmlight_stream_open(name, zero, static_cast<int64_t>(most), why, size,
                                             static_cast<int64_t>(longest));
    });
}

// The reader's next chunk, copied into fresh R vectors, after which the
// chunk after it is parsed on the reader's thread. Returns list(status, p,
// j, x, y, max_index, bad_line, message, fraction): status 0 read (no rows:
// the file is done), 1 a malformed line (bad_line and message say which and
// why), 2 the file cannot be read (message), 3 not enough memory, 4 the
// chunk holds more than 2^31 - 1 values, 5 the reader is gone (closed, read
// back from a file, or of another process). p, j, x are the slots of a
// dgRMatrix of the rows read (j 0-based columns), y their 0/1 labels;
// max_index the largest index read as the file writes it (-1: none);
// fraction how much of the file is read through this chunk (svmlight.h's
// SvmChunk).
// A chunk of no rows is the end; the end and errors stay: asked again,
// the reader gives them again.
ZENDREL_EXPORT SEXP zendrel_svmlight_next(SEXP handle) {
    zendrel::SvmStream* s = SvmHandle::stream(handle, "zendrel_svmlight_next");
    const zendrel::SvmChunk* c = s ? zendrel::svmlight_stream_take(s) : nullptr;
    int code = 5;
    if (c) {
        switch (c->res.status) {
            case zendrel::SvmStatus::ok: code = 0; break;
            case zendrel::SvmStatus::bad_line: code = 1; break;
            case zendrel::SvmStatus::cannot_read: code = 2; break;
            case zendrel::SvmStatus::no_memory: code = 3; break;
            case zendrel::SvmStatus::too_many: code = 4; break;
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
    SvmHandle::release(handle);
    return R_NilValue;
}
// The svmlight reader ends here.

}  // extern "C"
