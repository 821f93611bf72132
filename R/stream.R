#' Train from data larger than memory
#'
#' Trains a fit, or continues `fit`, on the rows of a source read chunk by
#' chunk, each chunk through the usual training path: with a formula, the
#' first chunk starts the fit as `zendrel(formula, data = chunk, epochs = 1,
#' ...)` and each later chunk continues it with
#' `zendrel_continue(fit, data = chunk)`; a chunk of a matrix and labels goes
#' through `zendrel(x, y, weights = )` and `zendrel_continue(fit, x, y,
#' weights = )`. Only one chunk is held at a time.
#'
#' Every training call is one pass over consecutive rows, and training in
#' pieces is training at once, so the model (`w`, `z`, `sqgrad`, and with
#' `save_loss = "steps"` every step's loss) is bit for bit the one that
#' `zendrel(epochs = epochs)` gives on all the rows in memory. The fit
#' records the stream as one training call of `epochs` epochs; its loss
#' record has the blocks of such a call, their sums added chunk by chunk
#' (so their last bits may differ from a single call's).
#'
#' With several epochs the source is rewound between passes. With a
#' dictionary (a formula without `hash_bits`), the features are the ones
#' the first pass grew, in order of first appearance, as in memory. A new
#' formula fit centres and scales its numeric columns (`standardize =
#' TRUE`, the default): when the source can rewind, the stream first reads
#' it once to measure every numeric column's mean and standard deviation,
#' so the model equals the in-memory fit bit for bit; a source that cannot
#' rewind takes them from its first chunk (then the model differs from the
#' in-memory one). To skip that extra pass give the means and scales
#' (`standardize = ` a fit or a list, see [zendrel.formula()]) or
#' `standardize = FALSE`.
#'
#' Chunks of a sparse matrix without column names (as
#' [svmlight_source()] gives) may differ in width: the columns are feature
#' numbers. A chunk narrower than the fit is padded with empty columns; a
#' wider one grows the fit with features of zero state. Either way the fit
#' equals one made as wide from the start, bit for bit, since a feature
#' never active has zero state and no weight.
#'
#' @section The source protocol:
#' A source is a list (or environment) of four functions, which hold its
#' state themselves, and an optional fifth:
#' \describe{
#'   \item{`open()`}{Starts reading from the first row.}
#'   \item{`next_chunk()`}{The next rows: a data frame (for a formula fit),
#'     or `list(x =, y =, weights = NULL)` with a matrix `x` of any kind
#'     [zendrel()] takes, its labels and optional weights; `NULL` once the
#'     rows are exhausted. A chunk of no rows is skipped.}
#'   \item{`rewind()`}{Starts again from the first row, for the next epoch;
#'     or `NULL` when the source cannot be read twice (then `epochs` must be
#'     1).}
#'   \item{`close()`}{Releases what `open()` took; called however the stream
#'     ends, an error or an interrupt included.}
#'   \item{`progress()`}{Optional: the fraction of the current pass read so
#'     far, a number in \[0, 1\], or `NA` when the source cannot tell. Shown
#'     by the progress bar only.}
#' }
#' A pulling reader (such as DBI's `dbFetch()`) fits this directly; see
#' [csv_source()], [svmlight_source()], [dbi_source()] and
#' [chunk_source()].
#'
#' @section Checkpoints and resuming:
#' With `checkpoint = path`, the stream saves its state after the last
#' complete chunk, at most every `checkpoint_every` seconds and once more at
#' the end, as a file [readRDS()] reads. Each save is written to a
#' temporary file in the folder of `path`, checked (its size against the
#' bytes serialized, its first and last bytes read back), flushed to the
#' disk, and only then renamed over `path`, so `path` always holds a whole
#' checkpoint, even if the process is killed while saving. A save that
#' fails (a full disk, a quota) stops the stream with an error that names
#' `path` and the last good checkpoint it still holds; temporary files left
#' by a killed save are removed by the next. A
#' checkpoint is an object of class `zendrel_checkpoint`: `fit` (the fit of
#' the rows trained so far, an ordinary fit whose `history` has one row per
#' chunk), `epochs` (the stream's), `epoch` and `rows` (the pass under way
#' and how many of its rows `fit` has covered) and `done`.
#'
#' `zendrel_stream(source, resume = path)` (or the object read from it)
#' carries on from there: it opens the source, skips the `rows` rows of
#' the pass already trained (cutting a chunk if it must), trains the rest
#' of the stream's `epochs` and returns the fit the uninterrupted stream
#' would have returned: `w`, `z`, `sqgrad`, every step's loss (with
#' `save_loss = "steps"`), the history and the loss blocks' counts
#' (`steps`, `saturated`, `nan`) are the same bit for bit. The source must
#' give the same rows in the same order as the first run; its chunk size may
#' differ, and then only the loss blocks' sums `loss` and `weight` (added
#' chunk by chunk) may differ in their last bits. The settings, the
#' formula and `epochs` come from the checkpoint. A checkpoint that is
#' `done` returns its fit without reading the source.
#'
#' A checkpoint records its source's fingerprint (a file's path, size and
#' modification time; a query's text and parameters) and a hash of the rows
#' of the pass it trained, which does not depend on the chunk size. A
#' resume whose source has another fingerprint is refused, saying what
#' differs, and so is one whose skipped rows do not hash as the
#' checkpoint's rows did (a source of a function, say, that gives other
#' rows).
#'
#' @section Progress:
#' The bar (cli's, when installed) shows the epoch, the rows done, rows per
#' second, the fraction of the pass read when the source knows it, and the
#' mean log loss of the pass so far: in the first pass, the progressive log
#' loss (each row scored before it is trained on); in later passes, the
#' training loss. With `save_loss = "none"` the loss is not shown.
#'
#' @param source A source: see the protocol below and [csv_source()],
#'   [svmlight_source()], [dbi_source()], [chunk_source()].
#' @param formula For data frame chunks and a new fit, the formula of
#'   [zendrel.formula()]; `NULL` for matrix chunks or when `fit` is given.
#' @param ... For a new fit, the settings of [zendrel()] (`alpha`, `beta`, `family`,
#'   `lambda1`, `lambda2`, `intercept`, `save_loss`) and, with a formula,
#'   of [zendrel.formula()] (`hash_bits`, `na_numeric`, `standardize`).
#'   Weights come with the chunks. Must be empty when `fit` is given: a fit
#'   keeps its own settings.
#' @param epochs Passes over the whole source, a whole number >= 1.
#' @param fit `NULL` for a new fit, or a fit to continue; it is not changed.
#' @param progress `TRUE` to show cli's progress bar, updated after each
#'   chunk (see Progress below).
#' @param checkpoint `NULL`, or a file to save checkpoints to (see below).
#' @param checkpoint_every The least number of seconds between two
#'   checkpoints, a number >= 0 (0: after every chunk).
#' @param resume `NULL`, or a checkpoint to carry on from: the file a
#'   stream saved with `checkpoint =`, or the object read from it. Then
#'   `formula`, `...` and `fit` must be left out.
#' @param validation,validation_every,early_stopping A held-out set (as in
#'   [zendrel()]: `list(x =, y =)`, or a data frame for a formula fit)
#'   scored with [predict()][predict.zendrel()] at every pass end and, with
#'   `validation_every = k`, after each chunk that takes its pass past a
#'   multiple of k rows, with the family's figures (see [zendrel()]; an
#'   `offset` in `list(x =, y =, offset =)`); with `early_stopping = n`,
#'   reading stops once n evaluations in a row have not improved the first
#'   (the held-out log loss for binomial), and the fit of the best
#'   evaluation is returned. Within a pass, `epoch` in the
#'   fit's `validation` counts the rows of that pass as a fraction of the
#'   first pass's (NA while the first pass has not ended). `holdout_every` is
#'   not taken: a stream's rows are held out by giving them as `validation`.
#'   A checkpoint does not keep the evaluations, so `validation` cannot be
#'   combined with `checkpoint` or `resume`.
#' @return A `zendrel` fit.
#' @seealso [zendrel()], [zendrel_continue()]
#' @examples
#' path <- tempfile(fileext = ".csv")
#' set.seed(1)
#' df <- data.frame(colour = sample(c("red", "blue"), 200, TRUE), size = round(rnorm(200), 2))
#' df$label <- rbinom(200, 1, plogis(df$size + (df$colour == "red")))
#' utils::write.csv(df, path, row.names = FALSE)
#' if (requireNamespace("readr", quietly = TRUE)) {
#'   saved <- tempfile(fileext = ".rds")
#'   fit <- zendrel_stream(csv_source(path, chunk_rows = 50), label ~ colour + size,
#'                         alpha = 0.5, epochs = 2, progress = FALSE, checkpoint = saved)
#'   coef(fit)
#'   # After a crash, the same call with `resume = saved` would carry on.
#'   identical(zendrel_stream(csv_source(path), resume = saved)$w, fit$w)
#' }
#' @export
zendrel_stream <- function(source, formula = NULL, ..., epochs = 1, fit = NULL,
                           progress = interactive(), checkpoint = NULL, checkpoint_every = 60,
                           resume = NULL, validation = NULL, validation_every = NULL,
                           early_stopping = NULL) {
  source <- check_source(source)
  val <- check_validation(validation, NULL, early_stopping, validation_every)
  if (!is.null(val) && (!is.null(checkpoint) || !is.null(resume))) {
    stop_arg("`validation` cannot be combined with `checkpoint` or `resume`: a checkpoint ",
             "does not keep the held-out evaluations.")
  }
  progress <- check_flag(progress, "progress")
  checkpoint <- check_checkpoint_path(checkpoint)
  checkpoint_every <- check_checkpoint_every(checkpoint_every)
  args <- list(...)
  if (!is.null(resume)) {
    resume <- read_checkpoint(resume)
    if (length(args) || !is.null(formula) || !is.null(fit)) {
      stop_arg("`formula`, `...` and `fit` must be left out with `resume`: ",
               "the checkpoint holds them.")
    }
    if (!missing(epochs) && !identical(as.double(epochs), resume$epochs)) {
      stop_arg("`epochs` must be the checkpoint's ", resume$epochs, " or left out, not ",
               describe(epochs), ".")
    }
    epochs <- resume$epochs
  }
  epochs <- check_epochs(epochs)
  if (epochs < 1) stop_arg("`epochs` must be a whole number >= 1, not ", epochs, ".")
  if (epochs > 1 && is.null(source$rewind)) {
    stop_arg("`epochs` must be 1 for a source that cannot rewind (its `rewind` is NULL).")
  }
  if (!is.null(fit)) {
    fit <- check_fit(fit, "fit")
    if (length(args)) {
      stop_arg("`...` must be empty when `fit` is given: a fit keeps its own settings.")
    }
    if (!is.null(formula)) stop_arg("`formula` must be NULL when `fit` is given.")
  }
  if (length(args) && (is.null(names(args)) || !all(nzchar(names(args))))) {
    stop_arg("`...` must hold named settings of `zendrel()`.")
  }
  if ("holdout_every" %in% names(args)) {
    stop_arg("`holdout_every` is not taken by zendrel_stream(): give the held-out rows as ",
             "`validation`.")
  }
  bad <- intersect(names(args), c("weights", "epochs", "progress", "x", "y", "data"))
  if (length(bad)) {
    stop_arg("`...` must not hold ", quote_names(bad), ": ",
             "weights come with the chunks, and `epochs` and `progress` are the stream's.")
  }
  if (!is.null(formula) && !inherits(formula, "formula")) {
    stop_arg("`formula` must be a formula or NULL, not ", describe(formula), ".")
  }

  # Where the stream stands: what as_one_call() needs at the end, and the
  # pass and rows a checkpoint records.
  state <- if (is.null(resume)) {
    list(start = start_counts(fit), epochs = epochs, epoch = 1, rows = 0,
         pass_rows = double(epochs), pass_of_call = integer(0))
  } else {
    resume[c("start", "epochs", "epoch", "rows", "pass_rows", "pass_of_call")]
  }
  # What a checkpoint knows of the source: its fingerprint, and a hash of
  # the rows of the pass trained so far, checked against the rows a resume
  # skips.
  hashing <- !is.null(checkpoint) || !is.null(resume$rows_hash)
  if (hashing) {
    state$source <- source_fingerprint(source)
    state$rows_hash <- c(0, 0)
  }
  check_resumed_source(resume, state$source)
  last_good <- NULL
  if (!is.null(resume)) fit <- resume$fit
  # Whether the model vectors of `fit` are the stream's own, seen by no one
  # else, so that a chunk trains them in place. Not the fit the stream was
  # given (the caller's, or a checkpoint's): the first chunk trains a copy
  # of it, and the stream owns that copy from then on. A fit kept as the
  # best evaluation shares them until the next chunk copies them again.
  owned <- FALSE
  # The chunks' record, apart from the fit until the end (stream_record.R).
  apart <- new_stream_record(fit, state$start)
  rec <- apart$rec
  fit <- apart$fit
  if (!is.null(resume) && resume$done) {
    if (hashing) state$rows_hash <- resume$rows_hash
    if (!is.null(checkpoint)) save_checkpoint(checkpoint, chunk_record(fit, rec), state, TRUE)
    return(finish_stream(fit, state, rec))
  }
  skip <- state$rows
  tr <- if (!is.null(val)) new_stream_tracker(val, fit)
  saved_at <- Sys.time()
  bar <- stream_bar(progress, epochs, source$progress)
  if (!is.null(fit$encoding) && is.function(source$want_types)) {
    source$want_types(lapply(fit$encoding$columns, `[[`, "kind"))
  }
  source$open()
  on.exit(source$close(), add = TRUE)
  if (!is.null(bar)) on.exit(bar$done(), add = TRUE)
  if (is.null(fit) && !is.null(formula) && !is.null(source$rewind) &&
      (is.null(args$standardize) || isTRUE(args$standardize))) {
    # The means and scales of the whole first pass, as in memory.
    args$standardize <- stream_moments(source, formula)
    source$rewind()
  }
  if (!is.null(bar) && !is.null(resume)) {
    bar$resume(state$epoch, state$rows, pass_loss(rec, fit, state$pass_of_call, state$epoch))
  }
  # Chunks of sparse rows as the source holds them when it can give them
  # so (no Matrix object made: svmlight_source()); the checkpoint's hash
  # and a resume's cut of a chunk read Matrix objects.
  pull <- if (is.function(source$next_rows) && !hashing && is.null(resume)) {
    source$next_rows
  } else {
    source$next_chunk
  }
  withCallingHandlers({
    for (e in seq(state$epoch, epochs)) {
      if (e > state$epoch) {
        source$rewind()
        state$epoch <- e
        state$rows <- 0
        if (hashing) state$rows_hash <- c(0, 0)
      }
      repeat {
        chunk <- pull()
        if (is.null(chunk)) break
        n <- chunk_rows(chunk)
        if (skip > 0) {
          if (n <= skip) {
            if (hashing) state$rows_hash <- add_rows_hash(state$rows_hash, chunk, state$rows - skip + 1)
            skip <- skip - n
            if (skip == 0) check_skipped_rows(resume, state)
            next
          }
          if (hashing) {
            state$rows_hash <- add_rows_hash(state$rows_hash, keep_rows(chunk, skip),
                                             state$rows - skip + 1)
          }
          chunk <- drop_rows(chunk, skip)
          n <- n - skip
          skip <- 0
          check_skipped_rows(resume, state)
        }
        if (n == 0) next
        if (hashing) state$rows_hash <- add_rows_hash(state$rows_hash, chunk, state$rows + 1)
        if (!is.null(bar)) bar$before()
        fit <- if (is.function(source$where)) {
          in_chunk_of(source, train_chunk(fit, chunk, formula, args, owned))
        } else {
          tryCatch(train_chunk(fit, chunk, formula, args, owned),
                   error = function(e) stop(locate_in_source(e, source, state$rows)))
        }
        owned <- TRUE
        fit <- take_chunk(rec, fit)
        state$rows <- state$rows + n
        state$pass_rows[e] <- state$pass_rows[e] + n
        state$pass_of_call <- c(state$pass_of_call, e)
        if (!is.null(bar)) bar$tick(e, n, chunk_loss(rec, fit))
        if (!is.null(checkpoint) &&
            as.numeric(difftime(Sys.time(), saved_at, units = "secs")) >= checkpoint_every) {
          save_checkpoint(checkpoint, chunk_record(fit, rec), state, FALSE, last_good)
          last_good <- state
          saved_at <- Sys.time()
        }
        if (!is.null(tr) &&
            crosses_every(val$every, state$pass_rows[e] - n, state$pass_rows[e])) {
          # Scored as a whole fit, with the record of its chunks.
          tr <- stream_evaluate(tr, chunk_record(fit, rec), e, state$pass_rows,
                                state$pass_of_call, end = FALSE)
          owned <- owned && !kept_best(tr)
          if (tr$stop) break
        }
      }
      if (skip > 0) {
        stop_arg("`source` gave fewer rows than the checkpoint covered (", format(state$rows),
                 " in epoch ", state$epoch, "): it must give the rows of the first run.")
      }
      if (!is.null(tr) && !is.null(fit) && !tr$stop) {
        tr <- stream_evaluate(tr, chunk_record(fit, rec), e, state$pass_rows,
                              state$pass_of_call, end = TRUE)
        owned <- owned && !kept_best(tr)
      }
      if (!is.null(tr) && tr$stop) break
    }
  }, interrupt = function(cnd) {
    if (!is.null(checkpoint) && file.exists(checkpoint)) say_resume(checkpoint)
  })
  if (is.null(fit)) {
    stop_arg("`source` gave no rows to train on.")
  }
  if (!is.null(checkpoint)) {
    save_checkpoint(checkpoint, chunk_record(fit, rec), state, TRUE, last_good)
  }
  if (is.null(tr) || !length(state$pass_of_call)) {
    return(finish_stream(fit, state, rec))
  }
  kept <- stream_kept(tr, fit, state$pass_rows, state$pass_of_call)
  fit <- as_one_call(kept$fit, rec, kept$pass_rows, kept$pass_of_call)
  stream_record(tr, fit, state$start$epochs, epochs)
}

# What an interrupted stream with a checkpoint prints: how to go on.
say_resume <- function(path) {
  ck <- tryCatch(readRDS(path), error = function(e) NULL)
  where <- if (!is.null(ck)) {
    paste0(" (saved in pass ", ck$epoch, " after ", format_count(ck$rows), " rows of it)")
  } else {
    ""
  }
  message("Interrupted. The checkpoint ", encodeString(path, quote = "\""), where,
          " keeps the stream; go on with zendrel_stream(<the same source>, resume = ",
          encodeString(path, quote = "\""), ").")
}

# The means and standard deviations of a formula's numeric columns over
# every chunk of the source, in order (the same bits as the whole columns
# in memory), for the new fit's standardising.
stream_moments <- function(source, formula) {
  acc <- NULL
  repeat {
    chunk <- source$next_chunk()
    if (is.null(chunk)) break
    if (!is.data.frame(chunk) || !nrow(chunk)) next
    if (is.null(acc)) {
      vars <- unique(unlist(parse_formula(formula, chunk)$terms, use.names = FALSE))
      vars <- vars[vars %in% names(chunk)]
      vars <- vars[vapply(vars, function(v) column_kind(chunk[[v]], v, "data") == "numeric", NA)]
      acc <- stats::setNames(vector("list", length(vars)), vars)
      # The chunks after the first need hold only these columns.
      if (length(vars) && is.function(source$only_columns)) source$only_columns(vars)
    }
    for (v in names(acc)) {
      acc[[v]] <- native_moments(column_as_double(chunk[[v]], v, "data"), acc[[v]]$acc)
    }
  }
  structure(Filter(Negate(is.null), acc), class = "zendrel_moments")
}

# The fit a stream returns: its chunks' calls recorded as one call, or the
# fit it was given when no chunk had rows.
finish_stream <- function(fit, state, rec) {
  if (!length(state$pass_of_call)) {
    return(if (is.null(fit)) NULL else chunk_record(fit, rec, 0))
  }
  as_one_call(fit, rec, state$pass_rows, state$pass_of_call)
}

# Whether `source` follows the protocol, as a list of its functions.
check_source <- function(source) {
  if (!(is.list(source) || is.environment(source))) {
    stop_arg("`source` must be a source (a list of `open`, `next_chunk`, `rewind` and `close`), ",
             "not ", describe(source), ".")
  }
  for (f in c("open", "next_chunk", "close")) {
    if (!is.function(source[[f]])) {
      stop_arg("`source$", f, "` must be a function.")
    }
  }
  for (f in c("rewind", "progress")) {
    if (!is.null(source[[f]]) && !is.function(source[[f]])) {
      stop_arg("`source$", f, "` must be a function or NULL.")
    }
  }
  source
}

# An error about row k of a chunk told as the row of the source: the row
# of the query or the source's own word for it (`attr(source, "row")`, a
# function of the row of the pass), `before` the pass's rows before the
# chunk. Any other error is left as it is.
locate_in_source <- function(e, source, before) {
  msg <- conditionMessage(e)
  at <- regmatches(msg, regexec("\\b(row|position) ([0-9]+)", msg))[[1]]
  if (!length(at) || !inherits(e, "simpleError") || !is.null(conditionCall(e))) {
    return(e)
  }
  k <- as.double(at[3])
  name <- attr(source, "row")
  where <- if (is.function(name)) name(before + k)
           else paste("row", format(before + k, scientific = FALSE), "of the source")
  told <- sub(at[1], paste0(where, " (", at[2], " ", at[3], " of its chunk)"), msg, fixed = TRUE)
  simpleError(told)
}

# A chunk without its first `k` rows, for resuming within a chunk. Rows of
# a dgRMatrix are cut from its slots, keeping its class and every stored
# value.
drop_rows <- function(chunk, k) {
  if (is.data.frame(chunk)) {
    return(chunk[-seq_len(k), , drop = FALSE])
  }
  x <- chunk$x
  n <- NROW(x)
  if (methods::is(x, "dgRMatrix")) {
    first <- x@p[k + 1]
    kept <- seq_len(x@p[n + 1] - first) + first
    x@j <- x@j[kept]
    x@x <- x@x[kept]
    x@p <- x@p[-seq_len(k)] - first
    x@Dim <- c(as.integer(n - k), x@Dim[2])
    if (!is.null(x@Dimnames[[1]])) x@Dimnames[[1]] <- x@Dimnames[[1]][-seq_len(k)]
  } else {
    x <- x[-seq_len(k), , drop = FALSE]
  }
  chunk$x <- x
  chunk$y <- chunk$y[-seq_len(k)]
  if (!is.null(chunk$weights)) chunk$weights <- chunk$weights[-seq_len(k)]
  chunk
}

chunk_rows <- function(chunk) {
  if (is.data.frame(chunk)) {
    return(nrow(chunk))
  }
  if (is.list(chunk) && !is.null(chunk$x) && "y" %in% names(chunk)) {
    return(if (inherits(chunk$x, "zendrel_rows")) attr(chunk$x, "Dim")[1] else NROW(chunk$x))
  }
  stop_arg("`source$next_chunk()` must return a data frame, list(x =, y =, weights =) or NULL, ",
           "not ", describe(chunk), ".")
}

# One chunk through the usual training path: a new fit from the first,
# `expr`, training a chunk; an error it raises names the file line of the
# chunk's row it names (by its "position" or "row"), or the chunk's lines,
# when the source can tell them (its optional `where(row)`, NA for none).
in_chunk_of <- function(source, expr) {
  if (!is.function(source$where)) {
    return(expr)
  }
  withCallingHandlers(expr, error = function(e) {
    msg <- conditionMessage(e)
    hit <- regmatches(msg, regexec("(position|row) ([0-9]+)", msg))[[1]]
    where <- source$where(if (length(hit)) as.double(hit[3]) else NA)
    if (!is.null(where)) stop_arg(sub("[.]?$", "", msg), " (", where, ").")
  })
}

# continue_checked() for the others (the fit is the stream's own, checked when
# the stream began or made by training since); `owned`: the fit's model
# vectors are the stream's own, trained in place.
train_chunk <- function(fit, chunk, formula, args, owned = FALSE) {
  if (is.data.frame(chunk)) {
    if (is.null(fit)) {
      if (is.null(formula)) {
        stop_arg("`formula` must be given for a source of data frames.")
      }
      return(do.call(zendrel, c(list(formula, data = chunk, epochs = 1, progress = FALSE), args)))
    }
    if (is.null(fit$encoding)) {
      stop_arg("`source` gave a data frame, but `fit` was not made from a formula.")
    }
    return(continue_checked(fit, data = chunk, into = owned))
  }
  if (!is.null(formula)) {
    stop_arg("`formula` must be NULL for a source of list(x, y) chunks.")
  }
  # A chunk's `offset`, when it has one, goes with its rows (any family).
  if (is.null(fit)) {
    return(do.call(zendrel, c(list(chunk$x, chunk$y, weights = chunk$weights, epochs = 1,
                                   progress = FALSE),
                              if (!is.null(chunk$offset)) list(offset = chunk$offset), args)))
  }
  same <- match_width(fit, chunk$x)
  continue_checked(same$fit, same$x, chunk$y, weights = chunk$weights, offset = chunk$offset,
                   into = owned)
}

# A fit and a chunk of unnamed sparse columns made as wide as each other:
# the narrower chunk padded with empty columns, or the fit grown with
# features of zero state. Anything else is left to zendrel_continue().
match_width <- function(fit, x) {
  # The slots of a dgRMatrix or dgCMatrix, or of rows as a reader holds them.
  unnamed <- is.null(fit$features) && is.null(fit$encoding) &&
    (inherits(x, "zendrel_rows") || methods::is(x, "dgRMatrix") || methods::is(x, "dgCMatrix")) &&
    is.null(attr(x, "Dimnames")[[2]])
  width <- if (unnamed) attr(x, "Dim")[2]
  if (!unnamed || width == fit$nfeat) {
    return(list(fit = fit, x = x))
  }
  if (width > fit$nfeat) {
    check_model_size(width + fit$intercept, 2, fit)
    added <- width - fit$nfeat
    more <- double(added * fit_classes(fit))
    fit$w <- c(fit$w, more)
    fit$z <- c(fit$z, more)
    fit$sqgrad <- c(fit$sqgrad, more)
    fit$nfeat <- as.double(width)
    return(list(fit = fit, x = x))
  }
  if (!inherits(x, "zendrel_rows") && methods::is(x, "dgCMatrix")) {
    x@p <- c(x@p, rep(x@p[length(x@p)], fit$nfeat - width))
  }
  attr(x, "Dim") <- c(attr(x, "Dim")[1], as.integer(fit$nfeat))
  list(fit = fit, x = x)
}

# What the fit a stream starts from already holds: its training calls,
# loss blocks and epochs (none for a new fit).
start_counts <- function(fit) {
  if (is.null(fit)) {
    return(list(history = 0, blocks = 0, epochs = 0))
  }
  list(history = nrow(fit$history), blocks = nrow(fit$loss_blocks), epochs = fit$epochs)
}

# The status line of a stream: the epoch, the rows done, rows per second,
# the fraction of the pass read (when known) and the mean loss of the pass
# so far (when kept), progressive in the first pass.
stream_status <- function(epoch, epochs, rows, secs, fraction, loss, weight) {
  big <- function(v) format(round(v), big.mark = ",", scientific = FALSE)
  parts <- c(paste0("epoch ", epoch, "/", epochs), paste(big(rows), "rows"),
             paste(big(if (secs > 0) rows / secs else 0), "rows/s"))
  if (length(fraction) == 1 && is.numeric(fraction) && !is.na(fraction)) {
    parts <- c(parts, sprintf("%.0f%% read", 100 * min(max(fraction, 0), 1)))
  }
  if (!is.na(loss) && weight > 0) {
    what <- if (epoch == 1) "progressive loss" else "training loss"
    parts <- c(parts, sprintf("%s %.4f", what, loss / weight))
  }
  paste(parts, collapse = " | ")
}

# cli's progress bar of a stream, moved after each chunk; `fraction` is the
# source's progress() or NULL. NULL without progress or without cli.
stream_bar <- function(progress, epochs, fraction) {
  if (!progress || !requireNamespace("cli", quietly = TRUE)) {
    return(NULL)
  }
  env <- new.env()
  env$rows <- 0
  env$started <- Sys.time()
  env$status <- stream_status(1, epochs, 0, 0, NA, NA, 0)
  pass <- c(epoch = 1, loss = 0, weight = 0)
  id <- cli::cli_progress_bar(
    total = NA, .envir = env, clear = FALSE,
    format = "{status}"
  )
  list(
    # After a resume: the pass's rows and loss so far come from the fit, and
    # the clock starts with the first chunk trained, not with the skipping.
    resume = function(epoch, rows, loss) {
      pass <<- c(epoch = epoch, loss = loss[["loss"]], weight = loss[["weight"]])
      env$rows <- rows
      env$base <- rows
      env$clock <- TRUE
    },
    # Called just before a chunk trains: after a resume the clock starts here.
    before = function() {
      if (isTRUE(env$clock)) {
        env$started <- Sys.time()
        env$clock <- FALSE
      }
    },
    tick = function(epoch, n, loss) {
      if (epoch != pass[["epoch"]]) pass <<- c(epoch = epoch, loss = 0, weight = 0)
      if (!is.null(loss)) pass[c("loss", "weight")] <<- pass[c("loss", "weight")] + loss
      env$rows <- env$rows + n
      secs <- as.numeric(difftime(Sys.time(), env$started, units = "secs"))
      # The rate counts the rows trained since the clock started.
      base <- if (is.null(env$base)) 0 else env$base
      env$status <- stream_status(epoch, epochs, env$rows, secs * env$rows / max(1, env$rows - base),
                                  if (is.null(fraction)) NA else fraction(),
                                  if (is.null(loss)) NA else pass[["loss"]], pass[["weight"]])
      cli::cli_progress_update(set = env$rows, id = id, .envir = env)
    },
    done = function() cli::cli_progress_done(id = id, .envir = env)
  )
}
