# The sources of zendrel_stream(): each a list of open(), next_chunk(),
# rewind(), close() and progress() sharing one environment of state, and
# holding at most one chunk of rows at a time.

# `progress` is the fraction of the pass read so far; by default unknown.
# A source is read only by the process that opened it: a forked child
# shares its file offset or its connection, so a read there would take
# rows from the parent's pass (close() in another process does nothing).
# With `open_here`, it is opened only by the process that made it (a
# database connection belongs to that process). `next_rows`, when given, is
# next_chunk() with sparse rows as the reader holds them ("zendrel_rows",
# see check_compressed()), which a stream trains on without Matrix.
new_source <- function(open, next_chunk, rewind, close, progress = function() NA_real_,
                       open_here = FALSE, next_rows = NULL) {
  owner <- new.env(parent = emptyenv())
  owner$made <- Sys.getpid()
  owner$opened <- NA_integer_
  refuse <- function(by, what) {
    stop_arg("`source` was ", what, " by process ", by, " and cannot be read by process ",
             Sys.getpid(), " (a fork shares its file or connection); ",
             if (open_here) "make a new source with a connection of this process."
             else "call its `open()` again in this process.")
  }
  mine <- function() identical(owner$opened, Sys.getpid())
  guarded <- function(f) {
    force(f)
    function() {
      if (!is.na(owner$opened) && !mine()) refuse(owner$opened, "opened")
      f()
    }
  }
  src <- list(
    open = function() {
      if (open_here && owner$made != Sys.getpid()) refuse(owner$made, "made")
      owner$opened <- Sys.getpid()
      open()
    },
    next_chunk = guarded(next_chunk),
    rewind = if (!is.null(rewind)) guarded(rewind),
    close = function() {
      if (is.na(owner$opened) || mine()) close()
      owner$opened <- NA_integer_
      invisible(NULL)
    },
    progress = progress
  )
  if (!is.null(next_rows)) src$next_rows <- guarded(next_rows)
  structure(src, class = "zendrel_source")
}

#' @export
print.zendrel_source <- function(x, ...) {
  cat("<zendrel source: ", attr(x, "what") %||% "chunks", ">\n", sep = "")
  invisible(x)
}

`%||%` <- function(a, b) if (is.null(a)) b else a

need_package <- function(pkg, what) {
  need_installed(pkg, what)
  # Installed but not loadable (a broken install, too little memory): say why.
  failed <- tryCatch({
    loadNamespace(pkg)
    NULL
  }, error = conditionMessage)
  if (!is.null(failed)) {
    stop_arg("the ", pkg, " package is installed but could not be loaded for ", what, ": ",
             sub("\n+$", "", failed))
  }
}

need_installed <- function(pkg, what) {
  if (!nzchar(system.file(package = pkg))) {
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
#' reads) `chunk_rows` records at a time, for [zendrel_stream()]. The
#' package's own reader, in C++, cuts the file into records: plain or
#' gzip-compressed (a file that starts with gzip's magic bytes is
#' decompressed as it is read, whatever its name; several gzip members one
#' after the other read as one text). While R parses and trains on one
#' chunk, a thread of the reader reads the next; each chunk's records are
#' parsed by readr. Memory holds one chunk, whatever the size of the file.
#'
#' With readr's default rules (no argument in `...` but `delim`), the
#' thread also splits the character columns out of a chunk whose records
#' are plain: the number of fields of the header, no quote, backslash,
#' carriage return, tab or byte outside ASCII, and no space at either end of
#' a character field. Such a field reads the same under every rule of
#' readr's, so R then makes one string per distinct value and readr parses
#' only the other columns; the chunk is the one readr would give. Any other
#' chunk is parsed by readr whole. A chunk's text goes to readr through a
#' temporary file (two per open source, in [tempdir()], removed when it is
#' closed), which readr maps instead of copying.
#'
#' A record ends at a line end outside quotes, so a quoted field may hold
#' line breaks (it is read as one field, and the chunk ends after its
#' record). The first record holds the column names. The column types are
#' fixed once, from `col_types` or, when it is `NULL`, guessed by readr from
#' the first 1,000 data records, so they do not depend on `chunk_rows` and
#' every chunk has the same columns; a stream that continues a formula fit
#' reads the columns its encoding reads as numbers as doubles and those it
#' reads as levels as strings, whatever the guess (an id of digits stays a
#' level). A value that does not parse as its column's type is an error
#' naming the file, line and column.
#'
#' A file that cannot be read whole is an error that says why, when the
#' chunk that reaches the fault is asked for: a gzip file cut short,
#' corrupt, or followed by bytes that are not gzip data; a NUL byte (a
#' binary file); a quote left open at the end of the file; a record longer
#' than `max_line` bytes. Each names the line where it can. The limit keeps
#' memory bounded when a file holds a huge line (a quote never closed
#' makes one).
#'
#' Its `progress()` is the share of the file's bytes read through the last
#' chunk given (the header, before the first); `NA` for a gzip file.
#'
#' @param path The file.
#' @param chunk_rows Records per chunk.
#' @param col_types `NULL` to guess, or column types as
#'   [readr::read_delim()] takes them (a [readr::cols()] specification or a
#'   string such as `"cdd"`).
#' @param max_line The longest record taken, in bytes: 2^26 (64 MiB) by
#'   default. A chunk's memory is at most `chunk_rows` records of this size.
#' @param ... Further arguments of [readr::read_delim()], such as `delim`
#'   (default `","`), `na`, `quote` (one character, or `""` for none) or
#'   `locale`.
#' @param transform `NULL`, or a function of a chunk (a data frame) that
#'   returns the data frame of the same rows to train on: columns derived
#'   per chunk, such as a list column of tokens split from a string
#'   (`function(d) { d$genres <- strsplit(d$genres, "|", fixed = TRUE); d }`).
#' @return A source for [zendrel_stream()], giving data frames (tibbles).
#' @seealso [zendrel_stream()]
#' @export
csv_source <- function(path, chunk_rows = 1e5, col_types = NULL, max_line = 2^26, ...,
                       transform = NULL) {
  need_package("readr", "csv_source()")
  path <- check_path(path)
  chunk_rows <- check_chunk_rows(chunk_rows)
  max_line <- check_max_line(max_line)
  if (!is.null(transform) && !is.function(transform)) {
    stop_arg("`transform` must be NULL or a function of a chunk, not ", describe(transform), ".")
  }
  opts <- list(...)
  if (is.null(opts$delim)) opts$delim <- ","
  bad <- intersect(names(opts), c("file", "col_names", "col_types", "skip", "n_max"))
  if (length(bad)) stop_arg("`...` must not hold ", quote_names(bad), ": csv_source() sets them.")
  quote <- opts$quote %||% "\""
  if (!is.character(quote) || length(quote) != 1 || is.na(quote) || nchar(quote, "bytes") > 1) {
    stop_arg("`quote` must be one character or \"\", not ", describe(quote), ".")
  }
  escape_backslash <- isTRUE(opts$escape_backslash)
  # readr on one thread: the reader's thread is the one that overlaps, and
  # threads of readr's own fail first when memory is short.
  if (is.null(opts$num_threads)) opts$num_threads <- 1
  guess_lines <- 1000
  s <- new.env(parent = emptyenv())
  s$handle <- NULL
  s$fraction <- NA_real_
  size <- file.size(path)
  gzipped <- identical(readBin(path, "raw", 2), as.raw(c(0x1f, 0x8b)))
  fail <- function(...) stop_arg("`path` ", path, ...)
  # The character columns the reader's thread splits out of plain chunks
  # (a plain field reads the same under any of readr's rules), with the
  # delimiter and quoting as readr's defaults and no other rule of its
  # asked for.
  split_levels <- identical(setdiff(names(opts), c("delim", "num_threads")), character()) &&
    is.character(opts$delim) && length(opts$delim) == 1 && nchar(opts$delim, "bytes") == 1 &&
    !opts$delim %in% c("\"", " ", "\\")
  reader <- function(skip, rows, spill = "", levels = NULL) {
    handle <- native_csv_open(path, skip, rows, quote, escape_backslash, max_line, spill,
                              opts$delim, length(s$names), levels)
    if (is.character(handle)) fail(": ", handle, ".")
    handle
  }
  take <- function(handle, levels = TRUE) {
    r <- native_csv_next(handle, levels)
    if (r$status != 0L) {
      fail(switch(r$status,
        paste0(", line ", format(r$bad_line, scientific = FALSE), ": ", r$message, "."),
        paste0(": ", r$message, "."),
        ": not enough memory to read a chunk; try a smaller `chunk_rows`.",
        ": a chunk's text is 2^31 bytes or more; try a smaller `chunk_rows`.",
        paste0(": the reader is gone (the source was closed, saved and read back, or is used ",
               "in another process); call its `open()` again.")
      ))
    }
    r
  }
  # The file line of row `row` of a chunk (readr skips blank records).
  line_of <- function(r, row) {
    if (is.null(r$row_line)) r$first_line + row else r$row_line[row]
  }
  # A chunk's text is parsed from the file the reader's thread wrote it to
  # when it has one: readr maps a file, where text in memory it first copies
  # to a file of its own on this thread.
  # `at`: the file's column of each column of the text (NULL: the same).
  parse <- function(r, types, names, at = NULL) {
    args <- c(list(r$file %||% r$text, col_names = names %||% TRUE, col_types = types,
                   progress = FALSE, show_col_types = FALSE, guess_max = r$records), opts)
    df <- withCallingHandlers(
      tryCatch(do.call(readr::read_delim, args), error = function(e) {
        # Memory too short for readr shows as its own words (an allocation
        # that failed, or a thread it could not start).
        if (grepl("cannot allocate|bad_alloc|Resource temporarily unavailable",
                  conditionMessage(e), ignore.case = TRUE)) {
          fail(", lines ", format(r$first_line + 1, scientific = FALSE), " to ",
               format(r$first_line + r$lines, scientific = FALSE),
               ": not enough memory to parse the chunk; try a smaller `chunk_rows`.")
        }
        stop(e)
      }),
      warning = function(w) invokeRestart("muffleWarning"))
    p <- readr::problems(df)
    if (nrow(p)) {
      col <- if (is.null(at)) p$col[1] else at[p$col[1]]
      fail(", line ", format(line_of(r, p$row[1]), scientific = FALSE), ", column ", col,
           ": expected ", p$expected[1], ", found \"", p$actual[1], "\".")
    }
    df
  }
  close_con <- function() {
    if (!is.null(s$handle)) native_csv_close(s$handle)
    s$handle <- NULL
    invisible(NULL)
  }
  # The names and types, once: from the header and the records readr
  # guesses from, read by a reader of their own.
  learn <- function() {
    head <- reader(0, if (is.null(col_types)) 1 + guess_lines else 1)
    on.exit(native_csv_close(head))
    r <- take(head)
    if (r$records == 0) fail(" is empty: it must start with a line of names.")
    if (is.null(col_types)) {
      df <- parse(r, NULL, NULL)
      s$types <- readr::spec(df)
      # The types a fit's encoding reads, in place of guesses.
      for (v in intersect(names(s$want), names(s$types$cols))) {
        s$types$cols[[v]] <- switch(s$want[[v]], numeric = readr::col_double(),
                                    levels = readr::col_character(), s$types$cols[[v]])
      }
    } else {
      df <- parse(r, readr::cols(.default = "c"), NULL)
      s$types <- col_types
    }
    s$names <- names(df)
    s$header_bytes <- match(as.raw(10), r$text)
    # The types resolved for every column by name.
    s$resolved <- readr::spec(parse(r, s$types, NULL))
    s$levels <- if (split_levels && identical(names(s$resolved$cols), s$names)) {
      which(vapply(s$resolved$cols, inherits, NA, "collector_character"))
    }
    # Some other column to parse is needed: rows are the lines of its text.
    if (length(s$levels) == length(s$names)) s$levels <- NULL
  }
  # A chunk whose level columns the reader's thread split: its spill file
  # holds the other columns, which readr parses (as many rows: no row of it
  # is blank), and the columns are put back in their order; until the
  # source is opened again, only those of `only_columns()`.
  parse_split <- function(r) {
    rest <- s$names[-s$levels]
    types <- s$resolved
    types$cols <- types$cols[-s$levels]
    keep <- s$names
    if (!is.null(s$only_names)) {
      types <- skip_columns(types, s$only_names)
      keep <- intersect(s$names, s$only_names)
    }
    n <- r$rows
    cols <- stats::setNames(vector("list", length(s$names)), s$names)
    if (length(r$levels)) cols[s$levels] <- r$levels
    if (any(rest %in% keep)) {
      df <- parse(r, types, rest, seq_along(s$names)[-s$levels])
      if (nrow(df) != n) stop("csv_source(): the reader split ", n, " rows but readr read ",
                              nrow(df), " (a fault of the package).", call. = FALSE)
      cols[names(df)] <- as.list(df)
    }
    structure(cols[keep], class = c("spec_tbl_df", "tbl_df", "tbl", "data.frame"),
              row.names = .set_row_names(n), spec = s$resolved)
  }
  open <- function() {
    close_con()
    if (is.null(s$names)) learn()
    s$handle <- reader(1, chunk_rows, tempfile("zendrel-csv-"), s$levels - 1L)
    s$only <- s$only_names <- NULL
    s$fraction <- if (size > 0) min(1, s$header_bytes / size) else NA_real_
  }
  next_chunk <- function() {
    if (is.null(s$handle)) fail(": the source is not open; call its `open()` first.")
    repeat {
      # The level columns' strings, unless only other columns are asked for.
      r <- take(s$handle, is.null(s$only_names) || any(s$names[s$levels] %in% s$only_names))
      s$fraction <- r$fraction
      if (r$records == 0) {
        return(NULL)
      }
      df <- if (!is.null(r$levels)) {
        parse_split(r)
      } else if (!is.null(s$only)) {
        parse(r, s$only, s$names)
      } else {
        parse(r, s$types, s$names)
      }
      if (nrow(df)) {
        r$text <- NULL
        s$last <- r
        if (is.null(transform)) return(df)
        out <- transform(df)
        if (!is.data.frame(out) || nrow(out) != nrow(df)) {
          stop_arg("`transform` must return a data frame of the chunk's ", nrow(df), " rows, not ",
                   describe(out), ".")
        }
        return(out)
      }
    }
  }
  progress <- function() {
    if (gzipped || is.null(s$handle)) NA_real_ else s$fraction
  }
  # Where row `row` (NA: the whole chunk) of the last chunk given lies in
  # the file.
  where <- function(row) {
    r <- s$last
    if (is.null(r)) {
      return(NULL)
    }
    if (is.na(row)) {
      return(paste0("lines ", format(r$first_line + 1, scientific = FALSE), " to ",
                    format(r$first_line + r$lines, scientific = FALSE), " of ", path))
    }
    paste0("line ", format(line_of(r, row), scientific = FALSE), " of ", path)
  }
  src <- new_source(open, next_chunk, open, close_con, progress)
  src$where <- where
  # zendrel_stream() continuing a fit tells the source the kind of each
  # column its encoding reads ("numeric", "levels"), before opening it.
  src$want_types <- function(kinds) s$want <- kinds
  # zendrel_stream()'s pass for the means and scales reads a few columns:
  # until the source is opened again, chunks hold only the columns named
  # (parsed as they always are; the others skipped unparsed). Not with a
  # transform, which may read any column.
  src$only_columns <- function(vars) {
    if (!is.null(transform)) return(invisible(FALSE))
    s$only <- skip_columns(s$resolved, vars)
    s$only_names <- vars
    invisible(TRUE)
  }
  structure(src, what = paste("csv", path), fingerprint = function() file_fingerprint(path))
}

# The longest record or line a reader takes, in bytes.
check_max_line <- function(max_line) {
  if (!is_single_number(max_line) || max_line < 1 || max_line != floor(max_line) ||
      max_line > 2^40) {
    stop_arg("`max_line` must be a whole number of bytes in 1 .. 2^40, not ", describe(max_line),
             ".")
  }
  as.double(max_line)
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
#' Matrix must be installed; it is loaded when `next_chunk()` first makes a
#' `dgRMatrix`. [zendrel_stream()] trains on the reader's rows themselves
#' (the same slots, without the class) and does not load it, unless it
#' checkpoints or resumes, which read the chunks as `dgRMatrix`: loading
#' Matrix takes about 150 MB of memory, more than a stream of 2^20 features
#' needs for itself.
#'
#' @param path The file, plain or gzip-compressed.
#' @param chunk_rows Rows per chunk.
#' @param zero_based `TRUE` when index 0 is the first column, `FALSE` when
#'   index 1 is, `NULL` to find out from the file.
#' @param max_line The longest line taken, in bytes: 2^26 (64 MiB) by
#'   default. A longer line is an error naming it, raised before memory
#'   grows much past the limit.
#' @return A source for [zendrel_stream()], giving `list(x, y)` chunks.
#' @seealso [zendrel_stream()]
#' @export
svmlight_source <- function(path, chunk_rows = 1e5, zero_based = NULL, max_line = 2^26) {
  path <- check_path(path)
  chunk_rows <- check_chunk_rows(chunk_rows)
  max_line <- check_max_line(max_line)
  if (!is.null(zero_based)) zero_based <- check_flag(zero_based, "zero_based")
  # Matrix is loaded when a chunk is made a dgRMatrix: a stream reads the
  # rows as they come (`next_rows`) and never needs it.
  need_installed("Matrix", "svmlight_source()")
  s <- new.env(parent = emptyenv())
  s$zero_based <- zero_based
  s$width <- 0
  s$handle <- NULL
  s$fraction <- 0
  fail <- function(...) stop_arg("`path` ", path, ...)
  open <- function() {
    close()
    if (is.null(s$zero_based)) {
      found <- native_svmlight_zero(path, max_line)
      if (found < 0) {
        # The scan tells only that it failed; the byte reader, asked again,
        # says why (cut, corrupt or trailing gzip data, a line too long).
        why <- native_file_fault(path, max_line)
        fail(if (nzchar(why)) paste0(": ", why, ".") else " cannot be read.")
      }
      s$zero_based <- found == 1
    }
    handle <- native_svmlight_open(path, s$zero_based, chunk_rows, max_line)
    if (is.character(handle)) fail(": ", handle, ".")
    s$handle <- handle
    s$fraction <- 0
  }
  # The next chunk's rows as the reader gives them: list(x, y), x a
  # "zendrel_rows" object (the slots p, j, x and Dim of a dgRMatrix without
  # the class), or NULL at the end.
  next_rows <- function() {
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
    x <- structure(list(), p = r$p, j = r$j, x = r$x,
                   Dim = c(as.integer(rows), as.integer(s$width)), Dimnames = list(NULL, NULL),
                   class = "zendrel_rows")
    list(x = x, y = r$y)
  }
  next_chunk <- function() {
    chunk <- next_rows()
    if (is.null(chunk)) {
      return(NULL)
    }
    need_package("Matrix", "svmlight_source()")
    cls <- methods::getClass("dgRMatrix", where = asNamespace("Matrix"))
    rows <- chunk$x
    chunk$x <- methods::new(cls, p = attr(rows, "p"), j = attr(rows, "j"), x = attr(rows, "x"),
                            Dim = attr(rows, "Dim"))
    chunk
  }
  close <- function() {
    if (!is.null(s$handle)) native_svmlight_close(s$handle)
    s$handle <- NULL
    invisible(NULL)
  }
  src <- new_source(open, next_chunk, open, close, progress = function() s$fraction,
                    next_rows = next_rows)
  structure(src, what = paste("svmlight", path), fingerprint = function() file_fingerprint(path))
}

#' A source of rows of a SQL query
#'
#' Runs `query` on a DBI connection once per pass and fetches its rows
#' `chunk_rows` at a time, for [zendrel_stream()]: [DBI::dbSendQuery()]
#' (with `params` bound by its `params` argument), [DBI::dbFetch()] until
#' no rows are left, [DBI::dbClearResult()]. An error of the database (a
#' server stopped, a connection lost) names the query row the pass had
#' reached. The source is read only in the process that made it: a forked
#' process shares its connection.
#'
#' How much of a result is held at once is the backend's choice: RSQLite
#' steps through it, while RPostgreSQL (libpq) receives the whole result
#' when the query is sent. Rewinding runs the query again, so it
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
    # A result of a lost connection cannot be cleared any further.
    if (!is.null(s$res)) tryCatch(DBI::dbClearResult(s$res), error = function(e) NULL)
    s$res <- NULL
  }
  # Errors of the database (a server gone, a connection lost) say where
  # the pass was.
  failed <- function(e) {
    stop_arg("`source` (SQL query) failed ",
             if (s$rows) paste0("after query row ", format(s$rows, scientific = FALSE))
             else "before its first row", ": ", sub("\n+$", "", conditionMessage(e)))
  }
  open <- function() {
    s$rows <- 0
    # `params` of dbSendQuery() binds as dbBind() does, and is also taken by
    # backends without dbBind() (RPostgreSQL).
    s$res <- tryCatch(if (is.null(params)) DBI::dbSendQuery(conn, query)
                      else DBI::dbSendQuery(conn, query, params = params), error = failed)
  }
  next_chunk <- function() {
    df <- tryCatch({
      if (DBI::dbHasCompleted(s$res)) NULL else DBI::dbFetch(s$res, n = chunk_rows)
    }, error = failed)
    if (is.null(df) || !nrow(df)) {
      return(NULL)
    }
    s$rows <- s$rows + nrow(df)
    df
  }
  rewind <- function() {
    close_res()
    open()
  }
  structure(new_source(open, next_chunk, rewind, close_res, open_here = TRUE), what = "SQL query",
            fingerprint = function() list(query = query, params = params),
            row = function(k) paste("query row", format(k, scientific = FALSE)))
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

# readr's column types `types` with every column not named in `vars`
# skipped unparsed.
skip_columns <- function(types, vars) {
  skip <- !(names(types$cols) %in% vars)
  types$cols[skip] <- rep(list(readr::col_skip()), sum(skip))
  types
}
