# Checkpoints of zendrel_stream(): the stream's state after a complete
# chunk, saved so that a killed run can carry on where it stopped and end
# with the fit of the uninterrupted run.

check_checkpoint_path <- function(path) {
  if (is.null(path)) {
    return(NULL)
  }
  if (!is.character(path) || length(path) != 1 || is.na(path) || !nzchar(path)) {
    stop_arg("`checkpoint` must be NULL or one file name, not ", describe(path), ".")
  }
  if (!dir.exists(dirname(path))) {
    stop_arg("`checkpoint` ", path, " must be in a folder that exists.")
  }
  normalizePath(path, mustWork = FALSE)
}

check_checkpoint_every <- function(secs) {
  if (!is_single_number(secs) || secs < 0) {
    stop_arg("`checkpoint_every` must be a number of seconds >= 0, not ", describe(secs), ".")
  }
  as.double(secs)
}

# The temporary files of checkpoints of `path`: ".name.tmp-<pid>-<n>" beside
# it (and ".name-<hex>", as earlier versions named them).
checkpoint_temps <- function(path) {
  name <- gsub("([][{}()+*^$|\\\\?.])", "\\\\\\1", basename(path))
  list.files(dirname(path), pattern = paste0("^\\.", name, "(\\.tmp-[0-9]+-[0-9]+|-[0-9a-f]+)$"),
             all.files = TRUE, full.names = TRUE)
}

# Writes the checkpoint to a temporary file beside `path`, checks it (its
# size against the bytes serialized, its first and last bytes read back),
# flushes it to the disk, and only then renames it over `path`: a rename
# within a folder is atomic, so `path` holds either the last checkpoint or
# the one before, never part of one. A write that fails (a full disk, a
# quota) is an error that leaves `path` as it was; `last` says what it
# holds (NULL: nothing saved by this stream). Temporary files left by a
# save that was killed are removed.
save_checkpoint <- function(path, fit, state, done, last = NULL) {
  ck <- structure(c(list(fit = fit, done = done), state), class = "zendrel_checkpoint")
  unlink(checkpoint_temps(path))
  bytes <- serialize(ck, NULL)
  tmp <- file.path(dirname(path), sprintf(".%s.tmp-%d-%d", basename(path), Sys.getpid(),
                                          sample.int(.Machine$integer.max, 1)))
  on.exit(unlink(tmp), add = TRUE)
  failed <- function(why) {
    held <- if (!is.null(last)) {
      paste0("it still holds the last good checkpoint (epoch ", last$epoch, ", ",
             format(last$rows, big.mark = ",", scientific = FALSE), " rows of it trained)")
    } else if (file.exists(path)) {
      "it still holds the checkpoint it held before this stream"
    } else {
      "no checkpoint was saved before"
    }
    stop_arg("`checkpoint` ", path, " could not be written (", why, "); ", held, ".")
  }
  why <- write_whole(bytes, tmp)
  if (!is.null(why)) failed(why)
  if (!file.rename(tmp, path)) failed(paste("the rename of", tmp, "failed"))
  native_sync_folder(dirname(path))
  invisible(path)
}

# Writes `bytes` to the new file `tmp` and checks it: NULL when the file
# holds them, flushed to the disk; otherwise what went wrong.
write_whole <- function(bytes, tmp) {
  n <- length(bytes)
  # What went wrong in `expr`, if anything: a warning is noted and muffled,
  # so that close() goes on to free the connection after a failed flush.
  caught <- function(expr) {
    said <- NULL
    tryCatch(withCallingHandlers(expr, warning = function(w) {
      said <<- c(said, conditionMessage(w))
      invokeRestart("muffleWarning")
    }), error = function(e) said <<- c(said, conditionMessage(e)))
    said[1]
  }
  con <- file(tmp, open = "wb")
  wrote <- caught(writeBin(bytes, con))
  closed <- caught(close(con))
  if (!is.null(wrote) || !is.null(closed)) {
    return(sub("\n+$", "", c(wrote, closed)[1]))
  }
  # A full disk can let writeBin() and close() return as if all went well.
  size <- file.size(tmp)
  if (is.na(size) || size != n) {
    return(paste0("the temporary file holds ", format(size, big.mark = ","), " bytes of ",
                  format(n, big.mark = ","), ": is the disk full?"))
  }
  k <- min(n, 64)
  con <- file(tmp, open = "rb")
  head <- readBin(con, "raw", k)
  seek(con, n - k)
  tail <- readBin(con, "raw", k)
  close(con)
  if (!identical(head, bytes[seq_len(k)]) || !identical(tail, bytes[n - k + seq_len(k)])) {
    return("the temporary file does not read back as written")
  }
  if (!native_sync_file(tmp)) {
    return("the temporary file could not be flushed to the disk")
  }
  NULL
}

# A checkpoint from its file or as read from it, checked.
read_checkpoint <- function(resume) {
  if (is.character(resume) && length(resume) == 1 && !is.na(resume)) {
    if (!file.exists(resume)) stop_arg("`resume` ", resume, " does not exist.")
    file <- resume
    resume <- tryCatch(readRDS(file), error = function(e) {
      stop_arg("`resume` ", file, " cannot be read as a checkpoint: ", conditionMessage(e))
    })
  }
  fields <- c("fit", "done", "start", "epochs", "epoch", "rows", "pass_rows", "pass_of_call")
  if (!inherits(resume, "zendrel_checkpoint") || !all(fields %in% names(resume))) {
    stop_arg("`resume` must be a checkpoint saved by `zendrel_stream(checkpoint = )` or its ",
             "file, not ", describe(resume), ".")
  }
  resume$fit <- check_fit(resume$fit, "resume$fit")
  ok <- is_flag(resume$done) && is_count(resume$epochs) && resume$epochs >= 1 &&
    is_count(resume$epoch) && resume$epoch >= 1 && resume$epoch <= resume$epochs &&
    is_count(resume$rows) && is.double(resume$pass_rows) &&
    length(resume$pass_rows) == resume$epochs && is.numeric(resume$pass_of_call) &&
    (is.null(resume$rows_hash) || (is.double(resume$rows_hash) && length(resume$rows_hash) == 2))
  if (!ok) stop_arg("`resume` must be a whole checkpoint: its counts do not add up.")
  unclass(resume)
}

#' @export
print.zendrel_checkpoint <- function(x, ...) {
  cat("<zendrel checkpoint: epoch ", x$epoch, " of ", x$epochs, ", ",
      format(x$rows, big.mark = ",", scientific = FALSE), " rows of it trained",
      if (x$done) ", done" else "", ">\n", sep = "")
  invisible(x)
}

# What identifies a source's data without reading it: for a file its path,
# size and modification time; for a query its text. NULL when the source
# does not say (a function, a source of the caller's own).
source_fingerprint <- function(source) {
  f <- attr(source, "fingerprint")
  if (is.function(f)) f() else NULL
}

file_fingerprint <- function(path) {
  info <- file.info(path, extra_cols = FALSE)
  list(path = path, size = as.double(info$size), mtime = as.double(info$mtime))
}

# Why `now`, the fingerprint of the source given to a resume, is not the
# one the checkpoint recorded, or NULL when they agree (or either is
# unknown).
fingerprint_differs <- function(was, now) {
  if (is.null(was) || is.null(now)) {
    return(NULL)
  }
  said <- character(0)
  show <- function(field, v) {
    if (field == "mtime") return(format(as.POSIXct(v, origin = "1970-01-01"), "%Y-%m-%d %H:%M:%OS3"))
    if (field == "size") return(paste(format(v, big.mark = ",", scientific = FALSE), "bytes"))
    if (is.character(v) && length(v) == 1) return(paste0("\"", v, "\""))
    describe(v)
  }
  what <- c(path = "its path", size = "its size", mtime = "its modification time",
            query = "its query", params = "its parameters")
  for (field in union(names(was), names(now))) {
    if (!identical(was[[field]], now[[field]])) {
      said <- c(said, paste0(what[[field]] %||% field, " is ", show(field, now[[field]]),
                             ", not ", show(field, was[[field]])))
    }
  }
  if (!length(said)) NULL else paste(said, collapse = "; ")
}

# A hash of rows that does not depend on how they are cut into chunks (see
# native_rows_hash()): `h` the hash of the rows before, `first` the place
# of the chunk's first row in the pass (1-based).
add_rows_hash <- function(h, chunk, first) {
  sparse <- NULL
  if (is.data.frame(chunk)) {
    cols <- lapply(chunk, hash_column)
  } else {
    x <- chunk$x
    if (methods::is(x, "sparseMatrix")) {
      if (!methods::is(x, "dgRMatrix")) {
        x <- methods::as(methods::as(methods::as(x, "RsparseMatrix"), "generalMatrix"),
                         "dMatrix")
      }
      sparse <- list(x@p, x@j, x@x)
      cols <- list()
    } else {
      if (is.matrix(x) && !is.double(x)) storage.mode(x) <- "double"
      cols <- list(if (is.matrix(x)) x else hash_column(x))
    }
    cols <- c(cols, list(hash_column(chunk$y)))
    if (!is.null(chunk$weights)) cols <- c(cols, list(hash_column(chunk$weights)))
  }
  native_rows_hash(cols, sparse, first, h)
}

# A column as the hash reads it: a plain double, integer, logical or
# character vector (a factor by its labels, tokens joined).
hash_column <- function(x) {
  if (is.factor(x)) {
    return(levels(x)[x])
  }
  if (is.list(x)) {
    return(vapply(x, function(v) paste(v, collapse = "\x1f"), ""))
  }
  x <- unclass(x)
  if (!is.null(dim(x))) x <- as.vector(x)
  if (!(is.double(x) || is.integer(x) || is.logical(x) || is.character(x))) x <- as.character(x)
  x
}

# A resume refuses a source whose fingerprint is not the checkpoint's.
check_resumed_source <- function(resume, now) {
  if (is.null(resume)) {
    return(invisible())
  }
  why <- fingerprint_differs(resume$source, now)
  if (!is.null(why)) {
    stop_arg("`source` is not the one the checkpoint was made from: ", why, ".")
  }
  invisible()
}

# Once a resume has skipped the rows the checkpoint covered: they must be
# the rows it was made from.
check_skipped_rows <- function(resume, state) {
  if (!is.null(resume$rows_hash) && !identical(state$rows_hash, resume$rows_hash)) {
    stop_arg("`source` is not the one the checkpoint was made from: the ",
             format(state$rows, big.mark = ",", scientific = FALSE), " rows of epoch ",
             state$epoch, " it skips differ from the rows the checkpoint trained on.")
  }
  invisible()
}

# The first `k` rows of a chunk.
keep_rows <- function(chunk, k) {
  if (is.data.frame(chunk)) {
    return(chunk[seq_len(k), , drop = FALSE])
  }
  chunk$x <- chunk$x[seq_len(k), , drop = FALSE]
  chunk$y <- chunk$y[seq_len(k)]
  if (!is.null(chunk$weights)) chunk$weights <- chunk$weights[seq_len(k)]
  chunk
}
