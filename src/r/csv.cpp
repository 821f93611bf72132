// The CSV reader's entry points (csv_source() in R/sources.R): the threaded
// record reader of csv.h behind a handle, which gives each chunk's text as a
// raw vector for readr to parse; and the reason a file cannot be read, for
// readers whose scan failed without one.

#include <cstring>

#include <R.h>
#include <Rinternals.h>

#include "../csv.h"
#include "../file_bytes.h"
#include "../zendrel.h"
#include "handle.h"

namespace {

// The reader behind a handle (handle.h).
using CsvHandle = zendrel::glue::Handle<zendrel::CsvStream, zendrel::csv_stream_ours,
                                        zendrel::csv_stream_close>;

bool one_string(SEXP x) {
    return TYPEOF(x) == STRSXP && XLENGTH(x) == 1 && STRING_ELT(x, 0) != NA_STRING;
}

}  // namespace

extern "C" {

// Opens the reader of the delimited file at `path`, plain or gzip, and
// starts reading its first chunk.
//   path              the file's name, one string, already expanded
//   skip              records to pass over first (1: the header), a whole double >= 0
//   max_rows          records per chunk, a whole double >= 1
//   quote             the quote character, one string of one byte, or "" for none
//   escape_backslash  TRUE: a backslash takes the byte after it literally
//   max_line          the longest record in bytes, a whole double >= 1
//   spill             "" or a path prefix: each chunk is then written, on the
//                     reader's thread, to the file spill + "1" or spill + "2"
//                     in turn (removed when the reader is freed), and given by
//                     its name instead of its text
//   delim, ncol, levels  the field delimiter (one byte), the fields of a
//                     record and NULL or the level columns (an integer
//                     vector of zero-based, increasing column numbers):
//                     the fields of these columns are then also split out
//                     on the reader's thread where a chunk is plain (see
//                     CsvChunk::levels in csv.h)
// Returns the handle, or a string saying why the file cannot be read.
ZENDREL_EXPORT SEXP zendrel_csv_open(SEXP path, SEXP skip, SEXP max_rows, SEXP quote,
                                     SEXP escape_backslash, SEXP max_line, SEXP spill,
                                     SEXP delim, SEXP ncol, SEXP levels) {
    if (!one_string(path)) Rf_error("zendrel_csv_open: `path` must be one string");
    if (!one_string(quote) || std::strlen(CHAR(STRING_ELT(quote, 0))) > 1)
        Rf_error("zendrel_csv_open: `quote` must be one byte or empty");
    if (!one_string(spill)) Rf_error("zendrel_csv_open: `spill` must be one string");
    if (!one_string(delim) || std::strlen(CHAR(STRING_ELT(delim, 0))) != 1)
        Rf_error("zendrel_csv_open: `delim` must be one byte");
    if (levels != R_NilValue && TYPEOF(levels) != INTSXP)
        Rf_error("zendrel_csv_open: `levels` must be NULL or an integer vector");
    const double first = Rf_asReal(skip), most = Rf_asReal(max_rows), longest = Rf_asReal(max_line);
    if (!(first >= 0 && first < 9e15)) Rf_error("zendrel_csv_open: `skip` must be >= 0");
    if (!(most >= 1 && most < 9e15)) Rf_error("zendrel_csv_open: `max_rows` must be >= 1");
    if (!(longest >= 1 && longest < 9e15)) Rf_error("zendrel_csv_open: `max_line` must be >= 1");
    zendrel::CsvOptions opts;
    opts.quote = CHAR(STRING_ELT(quote, 0))[0];
    opts.escape_backslash = Rf_asLogical(escape_backslash) == TRUE;
    opts.max_line = static_cast<int64_t>(longest);
    const char* prefix = CHAR(STRING_ELT(spill, 0));
    if (*prefix) opts.spill = prefix;
    opts.delim = CHAR(STRING_ELT(delim, 0))[0];
    const double fields = Rf_asReal(ncol);
    if (levels != R_NilValue && XLENGTH(levels) > 0) {
        if (!(fields >= 1 && fields < 2e9)) Rf_error("zendrel_csv_open: `ncol` must be >= 1");
        opts.ncol = static_cast<int64_t>(fields);
        opts.level_cols = INTEGER(levels);
        opts.nlevel = XLENGTH(levels);
        for (int64_t m = 0; m < opts.nlevel; ++m)
            if (opts.level_cols[m] < 0 || opts.level_cols[m] >= opts.ncol ||
                (m > 0 && opts.level_cols[m] <= opts.level_cols[m - 1]))
                Rf_error("zendrel_csv_open: `levels` must be increasing columns below `ncol`");
    }
    const char* name = CHAR(STRING_ELT(path, 0));
    return CsvHandle::open([&](char* why, size_t size) {
        return zendrel::csv_stream_open(name, opts, static_cast<int64_t>(first),
                                        static_cast<int64_t>(most), why, size);
    });
}

// The reader's next chunk (want_levels: TRUE or FALSE, whether to make the
// level columns' strings), its text copied into a fresh raw vector (or left
// in its spill file), after
// which the chunk after it is read on the reader's thread. Returns
// list(status, text, records, first_line, lines, row_line, bad_line,
// message, fraction, file, levels, rows): status 0 read (no records: the file is done), 1 a bad
// record (bad_line and message say where and what: a NUL byte, a record
// longer than max_line, a quote left open), 2 the file cannot be read
// (message: cut, corrupt or trailing gzip data, a failed read, a spill file
// that cannot be written), 3 not
// enough memory, 4 the chunk's text is 2^31 bytes or more, 5 the reader is
// gone (closed, read back from a file, or of another process). text: the
// chunk's records, each ended by "\n"; first_line: the lines before the
// chunk; lines: the lines it took; row_line: NULL when row k (the k-th
// record that is not blank, 1-based) starts on line first_line + k, else
// the line each row starts on (doubles); file: the name of the spill file
// holding the text (then text is NULL), as it is until the next call, or
// NULL; levels: NULL, or the level columns' values split on the reader's
// thread, a list of one character vector per level column (rows long), or
// an empty list when `want_levels` is FALSE; rows: the chunk's rows.
// The end and errors stay: asked again, the reader gives them again.
ZENDREL_EXPORT SEXP zendrel_csv_next(SEXP handle, SEXP want_levels) {
    zendrel::CsvStream* s = CsvHandle::stream(handle, "zendrel_csv_next");
    const zendrel::CsvChunk* c = s ? zendrel::csv_stream_take(s) : nullptr;
    int code = 5;
    if (c) {
        switch (c->status) {
            case zendrel::CsvStatus::ok: code = 0; break;
            case zendrel::CsvStatus::bad_record: code = 1; break;
            case zendrel::CsvStatus::cannot_read: code = 2; break;
            case zendrel::CsvStatus::no_memory: code = 3; break;
            case zendrel::CsvStatus::too_large: code = 4; break;
        }
    }
    const R_xlen_t bytes = code == 0 ? static_cast<R_xlen_t>(c->bytes) : 0;
    const R_xlen_t records = code == 0 ? static_cast<R_xlen_t>(c->records) : 0;
    const R_xlen_t rows = code == 0 ? static_cast<R_xlen_t>(c->rows) : 0;
    const bool spilled = code == 0 && c->file;
    SEXP res = PROTECT(Rf_allocVector(VECSXP, 12));
    SEXP names = Rf_allocVector(STRSXP, 12);
    Rf_setAttrib(res, R_NamesSymbol, names);
    const char* fields[] = {"status",   "text",     "records", "first_line", "lines",
                            "row_line", "bad_line", "message", "fraction", "file",
                            "levels",   "rows"};
    for (int k = 0; k < 12; ++k) SET_STRING_ELT(names, k, Rf_mkChar(fields[k]));
    SET_VECTOR_ELT(res, 0, Rf_ScalarInteger(code));
    SEXP text = spilled ? R_NilValue : Rf_allocVector(RAWSXP, bytes);
    SET_VECTOR_ELT(res, 1, text);
    SET_VECTOR_ELT(res, 2, Rf_ScalarReal(static_cast<double>(records)));
    SET_VECTOR_ELT(res, 3, Rf_ScalarReal(c ? static_cast<double>(c->first_line) : 0));
    SET_VECTOR_ELT(res, 4, Rf_ScalarReal(code == 0 ? static_cast<double>(c->lines) : 0));
    SEXP starts = R_NilValue;
    if (code == 0 && c->row_line) {
        starts = Rf_allocVector(REALSXP, rows);
        SET_VECTOR_ELT(res, 5, starts);
    }
    SET_VECTOR_ELT(res, 6, Rf_ScalarReal(c ? static_cast<double>(c->bad_line) : 0));
    SET_VECTOR_ELT(res, 7, Rf_mkString(c ? c->message : ""));
    SET_VECTOR_ELT(res, 8, Rf_ScalarReal(c ? c->fraction : 0));
    if (spilled) SET_VECTOR_ELT(res, 9, Rf_mkString(c->file));
    SET_VECTOR_ELT(res, 11, Rf_ScalarReal(code == 0 ? static_cast<double>(rows) : 0));
    if (code == 0 && c->levels && Rf_asLogical(want_levels) != TRUE) {
        SET_VECTOR_ELT(res, 10, Rf_allocVector(VECSXP, 0));
    } else if (code == 0 && c->levels) {
        // One string per distinct value, then each row's by its code: the
        // strings a field parser makes of these plain fields (ASCII, so the
        // same cached strings whatever their marked encoding).
        const int64_t nl = c->nlevel;
        SEXP cols = Rf_allocVector(VECSXP, nl);
        SET_VECTOR_ELT(res, 10, cols);
        for (int64_t m = 0; m < nl; ++m) {
            const int64_t first = c->level_first[m], count = c->level_first[m + 1] - first;
            SEXP distinct = PROTECT(Rf_allocVector(STRSXP, count));
            for (int64_t j = 0; j < count; ++j)
                SET_STRING_ELT(distinct, j,
                               Rf_mkCharLenCE(c->level_text + c->level_start[first + j],
                                              c->level_length[first + j], CE_UTF8));
            SEXP col = Rf_allocVector(STRSXP, rows);
            SET_VECTOR_ELT(cols, m, col);
            const int32_t* code_of = c->codes + m * rows;
            for (R_xlen_t k = 0; k < rows; ++k)
                SET_STRING_ELT(col, k,
                               code_of[k] < 0 ? NA_STRING : STRING_ELT(distinct, code_of[k]));
            UNPROTECT(1);
        }
    }
    if (code == 0) {
        if (!spilled && bytes > 0) std::memcpy(RAW(text), c->text, static_cast<size_t>(bytes));
        if (starts != R_NilValue)
            for (R_xlen_t k = 0; k < rows; ++k)
                REAL(starts)[k] = static_cast<double>(c->row_line[k]);
        // Copied (or in its spill file): the next chunk is read while R
        // parses this one.
        zendrel::csv_stream_next(s);
    }
    UNPROTECT(1);
    return res;
}

// Stops the reader's thread and frees it; nothing for a reader gone.
ZENDREL_EXPORT SEXP zendrel_csv_close(SEXP handle) {
    if (TYPEOF(handle) != EXTPTRSXP) Rf_error("zendrel_csv_close: `handle` must be a reader");
    CsvHandle::release(handle);
    return R_NilValue;
}

// Why the file at `path` (one string, already expanded) cannot be read
// through the byte reader, decompressing gzip and with lines of at most
// `max_line` bytes (a whole double >= 1): "" when it can be read to its
// end, else the reason. A whole pass over the file, for the error path.
ZENDREL_EXPORT SEXP zendrel_file_fault(SEXP path, SEXP max_line) {
    if (!one_string(path)) Rf_error("zendrel_file_fault: `path` must be one string");
    const double longest = Rf_asReal(max_line);
    if (!(longest >= 1 && longest < 9e15)) Rf_error("zendrel_file_fault: `max_line` must be >= 1");
    char why[200] = {};
    zendrel::file_fault(CHAR(STRING_ELT(path, 0)), static_cast<int64_t>(longest), why, sizeof why);
    return Rf_mkString(why);
}

}  // extern "C"
