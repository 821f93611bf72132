# The sources of zendrel_stream(): each a list of open(), next_chunk(),
# rewind(), close() and progress() sharing one environment of state, and
# holding at most one chunk of rows at a time.

# `progress` is the fraction of the pass read so far; by default unknown.
new_source <- function(open, next_chunk, rewind, close, progress = function() NA_real_) {
  structure(list(open = open, next_chunk = next_chunk, rewind = rewind, close = close,
                 progress = progress),
            class = "zendrel_source")
}

#' @export
print.zendrel_source <- function(x, ...) {
  cat("<zendrel source: ", attr(x, "what") %||% "chunks", ">\n", sep = "")
  invisible(x)
}

`%||%` <- function(a, b) if (is.null(a)) b else a

need_package <- function(pkg, what) {
  if (!requireNamespace(pkg, quietly = TRUE)) {
    stop_arg("the ", pkg, " package must be installed for ", what, ".")
  }
}

check_chunk_rows <- function(chunk_rows) {
  if (!is_single_number(chunk_rows) || chunk_rows < 1 || chunk_rows != floor(chunk_rows) ||
      chunk_rows > 2^31 - 1) {
    stop_arg("`chunk_rows` must be a whole number in 1 .. 2^31 - 1, not ", describe(chunk_rows),
             ".")
  }
  as.double(chunk_rows)
}

check_path <- function(path) {
  if (!is.character(path) || length(path) != 1 || is.na(path)) {
    stop_arg("`path` must be one file name, not ", describe(path), ".")
  }
  if (!file.exists(path)) stop_arg("`path` ", path, " does not exist.")
  normalizePath(path)
}

#' A source of delimited text, plain or gzip-compressed
#'
#' Reads a CSV file (or any delimited text that [readr::read_delim()]
#' reads) `chunk_rows` lines at a time, for [zendrel_stream()]. The file is
#' opened once per pass as a connection ([gzfile()], which reads plain and
#' `.gz` files alike) and read with [readLines()] `chunk_rows` lines at a
#' time, each chunk parsed by readr: memory holds one chunk, whatever the
#' size of the file. (readr's own chunked reader pushes every chunk through
#' a callback in one call, which cannot serve one chunk per request.)
#'
#' The first line holds the column names. The column types are fixed once,
#' from `col_types` or, when it is `NULL`, guessed by readr from the first
#' 1,000 data lines, so they do not depend on `chunk_rows` and every chunk
#' has the same columns. Since chunks are cut at line ends, a quoted field
#' must not hold a line break. A value that does not parse as its column's
#' type is an error naming the file, line and column.
#'
#' Its `progress()` is the share of the file's bytes read so far (lines
#' handed out and the ones held for guessing the types); `NA` for a gzip
#' file, whose connection tells only the position in the uncompressed text.
#'
#' @param path The file.
#' @param chunk_rows Lines per chunk.
#' @param col_types `NULL` to guess, or column types as
#'   [readr::read_delim()] takes them (a [readr::cols()] specification or a
#'   string such as `"cdd"`).
#' @param ... Further arguments of [readr::read_delim()], such as `delim`
#'   (default `","`), `na` or `quote`.
#' @return A source for [zendrel_stream()], giving data frames (tibbles).
#' @seealso [zendrel_stream()]
#' @export
csv_source <- function(path, chunk_rows = 1e5, col_types = NULL, ...) {
  need_package("readr", "csv_source()")
  path <- check_path(path)
  chunk_rows <- check_chunk_rows(chunk_rows)
  opts <- list(...)
  if (is.null(opts$delim)) opts$delim <- ","
  bad <- intersect(names(opts), c("file", "col_names", "col_types", "skip", "n_max"))
  if (length(bad)) stop_arg("`...` must not hold ", quote_names(bad), ": csv_source() sets them.")
  guess_lines <- 1000
  s <- new.env(parent = emptyenv())
  s$con <- NULL
  size <- file.size(path)
  gzipped <- identical(readBin(path, "raw", 2), as.raw(c(0x1f, 0x8b)))
  parse <- function(lines, types, names, first_line) {
    args <- c(list(I(lines), col_names = names %||% TRUE, col_types = types, progress = FALSE,
                   show_col_types = FALSE, guess_max = length(lines)), opts)
    df <- withCallingHandlers(do.call(readr::read_delim, args),
                              warning = function(w) invokeRestart("muffleWarning"))
    p <- readr::problems(df)
    if (nrow(p)) {
      stop_arg("`path` ", path, ", line ", first_line + p$row[1], ", column ", p$col[1],
               ": expected ", p$expected[1], ", found \"", p$actual[1], "\".")
    }
    df
  }
  start <- function() {
    s$con <- gzfile(path, open = "rt")
    header <- readLines(s$con, n = 1, warn = FALSE)
    if (!length(header)) stop_arg("`path` ", path, " is empty: it must start with a line of names.")
    s$line <- 1
    s$pending <- character(0)
    if (is.null(s$names)) {
      if (is.null(col_types)) {
        s$pending <- readLines(s$con, n = guess_lines, warn = FALSE)
        head <- parse(c(header, s$pending), NULL, NULL, 0)
        s$types <- readr::spec(head)
      } else {
        head <- parse(header, readr::cols(.default = "c"), NULL, 0)
        s$types <- col_types
      }
      s$names <- names(head)
    }
  }
  # A failed start leaves no connection open.
  open <- function() {
    tryCatch(start(), error = function(e) {
      close_con()
      stop(e)
    })
  }
  next_chunk <- function() {
    repeat {
      take <- min(length(s$pending), chunk_rows)
      lines <- s$pending[seq_len(take)]
      s$pending <- s$pending[-seq_len(take)]
      if (take < chunk_rows) {
        lines <- c(lines, readLines(s$con, n = chunk_rows - take, warn = FALSE))
      }
      if (!length(lines)) {
        return(NULL)
      }
      df <- parse(lines, s$types, s$names, s$line)
      s$line <- s$line + length(lines)
      if (nrow(df)) {
        return(df)
      }
    }
  }
  close_con <- function() {
    if (!is.null(s$con)) base::close(s$con)
    s$con <- NULL
  }
  rewind <- function() {
    close_con()
    open()
  }
  progress <- function() {
    if (gzipped || is.null(s$con) || !(size > 0)) {
      return(NA_real_)
    }
    min(1, seek(s$con) / size)
  }
  structure(new_source(open, next_chunk, rewind, close_con, progress),
            what = paste("csv", path))
}

#' A source of svmlight (LIBSVM) text, plain or gzip-compressed
#'
#' Reads a file of lines `label index:value index:value ...` `chunk_rows`
#' rows at a time, for [zendrel_stream()], with the package's own streaming
#' reader in C++, straight into the slots of a `dgRMatrix`. A file that
#' starts with gzip's magic bytes is decompressed as it is read, whatever
#' its name.
#'
#' Reading overlaps training: while R works on one chunk, a thread of the
#' reader parses the next. The chunks are the same whatever the timing, and
#' an error in a chunk is raised when that chunk is asked for. The reader
#' lives from `open()` to `close()`; a source saved and read back, or used
#' in a forked process, must be opened again.
#'
#' Labels are -1, 0 or 1 (-1 is read as 0); indices strictly increase
#' within a line; values are finite numbers (a stored 0 is kept: it is an
#' active feature, as in any sparse matrix). `#` starts a comment to the end
#' of the line, blank lines are skipped, and "\\r\\n" line ends are read as
#' "\\n". A malformed line is an error naming the file, the line number and
#' what was wrong.
#'
#' With `zero_based = NULL` the numbering is found as LIBSVM's readers find
#' it: the file is zero-based if any index is 0. To keep that independent
#' of `chunk_rows`, the first `open()` scans the whole file once for an
#' index 0 (a quick pass that parses nothing else); give `zero_based` to
#' skip the scan.
#'
#' Each chunk is as wide as the largest index seen so far (plus one when
#' zero-based), so widths grow along the file; [zendrel_stream()] grows the
#' fit to match (see there). Columns are unnamed.
#'
#' Besides the functions of every source, this one has `progress()`: the
#' fraction of the file read through the last chunk given, in \[0, 1\]
#' (bytes over the file's size; compressed bytes for gzip), 1 once the rows
#' are exhausted.
#'
#' @param path The file, plain or gzip-compressed.
#' @param chunk_rows Rows per chunk.
#' @param zero_based `TRUE` when index 0 is the first column, `FALSE` when
#'   index 1 is, `NULL` to find out from the file.
#' @return A source for [zendrel_stream()], giving `list(x, y)` chunks.
#' @seealso [zendrel_stream()]
#' @export
svmlight_source <- function(path, chunk_rows = 1e5, zero_based = NULL) {
  path <- check_path(path)
  chunk_rows <- check_chunk_rows(chunk_rows)
  if (!is.null(zero_based)) zero_based <- check_flag(zero_based, "zero_based")
  need_package("Matrix", "svmlight_source()")
  s <- new.env(parent = emptyenv())
  s$zero_based <- zero_based
  s$width <- 0
  s$handle <- NULL
  s$fraction <- 0
  fail <- function(...) stop_arg("`path` ", path, ...)
  open <- function() {
    close()
    if (is.null(s$zero_based)) {
      found <- native_svmlight_zero(path)
      if (found < 0) fail(" cannot be read.")
      s$zero_based <- found == 1
    }
    handle <- native_svmlight_open(path, s$zero_based, chunk_rows)
    if (is.character(handle)) fail(": ", handle, ".")
    s$handle <- handle
    s$fraction <- 0
  }
  next_chunk <- function() {
    if (is.null(s$handle)) fail(": the source is not open; call its `open()` first.")
    r <- native_svmlight_next(s$handle)
    if (r$status != 0L) {
      fail(switch(r$status,
        paste0(", line ", format(r$bad_line, scientific = FALSE), ": ", r$message, "."),
        paste0(": ", r$message, "."),
        ": not enough memory to read a chunk; try a smaller `chunk_rows`.",
        ": a chunk holds more than 2^31 - 1 values; try a smaller `chunk_rows`.",
        paste0(": the reader is gone (the source was closed, saved and read back, or is used ",
               "in another process); call its `open()` again.")
      ))
    }
    s$fraction <- r$fraction
    rows <- length(r$y)
    if (rows == 0) {
      return(NULL)
    }
    s$width <- max(s$width, r$max_index + s$zero_based)
    cls <- methods::getClass("dgRMatrix", where = asNamespace("Matrix"))
    x <- methods::new(cls, p = r$p, j = r$j, x = r$x, Dim = c(as.integer(rows), as.integer(s$width)))
    list(x = x, y = r$y)
  }
  close <- function() {
    if (!is.null(s$handle)) native_svmlight_close(s$handle)
    s$handle <- NULL
    invisible(NULL)
  }
  src <- new_source(open, next_chunk, open, close)
  src$progress <- function() s$fraction
  structure(src, what = paste("svmlight", path))
}

#' A source of rows of a SQL query
#'
#' Runs `query` on a DBI connection once per pass and fetches its rows
#' `chunk_rows` at a time, for [zendrel_stream()]: [DBI::dbSendQuery()]
#' (with [DBI::dbBind()] of `params`), [DBI::dbFetch()] until no rows are
#' left, [DBI::dbClearResult()]. Rewinding runs the query again, so it
#' should return its rows in a fixed order (`ORDER BY`) for epochs to agree.
#'
#' `query` is the caller's own SQL and is run as it is; anything that comes
#' from outside belongs in `params`, bound as values, never pasted into the
#' text.
#'
#' Its `progress()` is `NA`: DBI does not tell how many rows a query has.
#'
#' @param conn A DBI connection.
#' @param query The SQL query, one string.
#' @param chunk_rows Rows per chunk.
#' @param params `NULL`, or the values of the query's placeholders, as
#'   [DBI::dbBind()] takes them.
#' @return A source for [zendrel_stream()], giving data frames.
#' @seealso [zendrel_stream()]
#' @export
dbi_source <- function(conn, query, chunk_rows = 1e5, params = NULL) {
  need_package("DBI", "dbi_source()")
  if (!methods::is(conn, "DBIConnection")) {
    stop_arg("`conn` must be a DBI connection, not ", describe(conn), ".")
  }
  if (!is.character(query) || length(query) != 1 || is.na(query)) {
    stop_arg("`query` must be one string of SQL, not ", describe(query), ".")
  }
  chunk_rows <- check_chunk_rows(chunk_rows)
  s <- new.env(parent = emptyenv())
  s$res <- NULL
  close_res <- function() {
    if (!is.null(s$res)) DBI::dbClearResult(s$res)
    s$res <- NULL
  }
  open <- function() {
    s$res <- DBI::dbSendQuery(conn, query)
    if (!is.null(params)) DBI::dbBind(s$res, params)
  }
  next_chunk <- function() {
    if (DBI::dbHasCompleted(s$res)) {
      return(NULL)
    }
    df <- DBI::dbFetch(s$res, n = chunk_rows)
    if (!nrow(df)) NULL else df
  }
  rewind <- function() {
    close_res()
    open()
  }
  structure(new_source(open, next_chunk, rewind, close_res), what = "SQL query")
}

#' A source from a function
#'
#' Wraps any function that returns the next chunk (a data frame, or
#' `list(x =, y =, weights = NULL)`, or `NULL` when done) as a source for
#' [zendrel_stream()]. Its `progress()` is `NA`.
#'
#' @param f A function of no arguments returning the next chunk or `NULL`.
#' @param rewind `NULL` when the chunks cannot be read again (then
#'   [zendrel_stream()] takes only `epochs = 1`), or a function of no
#'   arguments that makes `f` start again from the first chunk.
#' @return A source for [zendrel_stream()].
#' @seealso [zendrel_stream()]
#' @examples
#' set.seed(1)
#' x <- matrix(rnorm(300), ncol = 3)
#' y <- rbinom(100, 1, 0.5)
#' at <- 0
#' f <- function() {
#'   if (at >= 100) return(NULL)
#'   rows <- at + seq_len(25)
#'   at <<- at + 25
#'   list(x = x[rows, ], y = y[rows])
#' }
#' fit <- zendrel_stream(chunk_source(f, rewind = function() at <<- 0), epochs = 2,
#'                       progress = FALSE)
#' identical(fit$w, zendrel(x, y, epochs = 2, progress = FALSE)$w)
#' @export
chunk_source <- function(f, rewind = NULL) {
  if (!is.function(f)) stop_arg("`f` must be a function, not ", describe(f), ".")
  if (!is.null(rewind) && !is.function(rewind)) {
    stop_arg("`rewind` must be a function or NULL, not ", describe(rewind), ".")
  }
  nothing <- function() invisible(NULL)
  structure(new_source(nothing, f, rewind, nothing), what = "chunks of a function")
}
