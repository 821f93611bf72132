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
#' the first pass grew, in order of first appearance, as in memory; with
#' `standardize = TRUE` the scales are those of the first chunk.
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
#' state themselves:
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
#' }
#' A pulling reader (such as DBI's `dbFetch()`) fits this directly; see
#' [csv_source()], [svmlight_source()], [dbi_source()] and
#' [chunk_source()].
#'
#' @param source A source: see the protocol below and [csv_source()],
#'   [svmlight_source()], [dbi_source()], [chunk_source()].
#' @param formula For data frame chunks and a new fit, the formula of
#'   [zendrel.formula()]; `NULL` for matrix chunks or when `fit` is given.
#' @param ... For a new fit, the settings of [zendrel()] (`alpha`, `beta`,
#'   `lambda1`, `lambda2`, `intercept`, `save_loss`) and, with a formula,
#'   of [zendrel.formula()] (`hash_bits`, `na_numeric`, `standardize`).
#'   Weights come with the chunks. Must be empty when `fit` is given: a fit
#'   keeps its own settings.
#' @param epochs Passes over the whole source, a whole number >= 1.
#' @param fit `NULL` for a new fit, or a fit to continue; it is not changed.
#' @param progress `TRUE` to show cli's progress bar (rows done and rows per
#'   second, updated after each chunk).
#' @param validation,validation_every,early_stopping A held-out set (as in
#'   [zendrel()]: `list(x =, y =)`, or a data frame for a formula fit)
#'   scored with [predict()][predict.zendrel()] at every pass end and, with
#'   `validation_every = k`, after each chunk that takes its pass past a
#'   multiple of k rows; with `early_stopping = n`, reading stops once n
#'   evaluations in a row have not improved the held-out log loss, and the
#'   fit of the best evaluation is returned. Within a pass, `epoch` in the
#'   fit's `validation` counts the rows of that pass as a fraction of the
#'   first pass's (NA while the first pass has not ended). `holdout_every` is
#'   not taken: a stream's rows are held out by giving them as `validation`.
#' @return A `zendrel` fit.
#' @seealso [zendrel()], [zendrel_continue()]
#' @examples
#' path <- tempfile(fileext = ".csv")
#' set.seed(1)
#' df <- data.frame(colour = sample(c("red", "blue"), 200, TRUE), size = round(rnorm(200), 2))
#' df$label <- rbinom(200, 1, plogis(df$size + (df$colour == "red")))
#' utils::write.csv(df, path, row.names = FALSE)
#' if (requireNamespace("readr", quietly = TRUE)) {
#'   fit <- zendrel_stream(csv_source(path, chunk_rows = 50), label ~ colour + size,
#'                         alpha = 0.5, epochs = 2, progress = FALSE)
#'   coef(fit)
#' }
#' @export
zendrel_stream <- function(source, formula = NULL, ..., epochs = 1, fit = NULL,
                           progress = interactive(), validation = NULL,
                           validation_every = NULL, early_stopping = NULL) {
  source <- check_source(source)
  val <- check_validation(validation, NULL, early_stopping, validation_every)
  epochs <- check_epochs(epochs)
  if (epochs < 1) stop_arg("`epochs` must be a whole number >= 1, not ", epochs, ".")
  if (epochs > 1 && is.null(source$rewind)) {
    stop_arg("`epochs` must be 1 for a source that cannot rewind (its `rewind` is NULL).")
  }
  progress <- check_flag(progress, "progress")
  args <- list(...)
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

  start <- fit
  bar <- stream_bar(progress, epochs)
  source$open()
  on.exit(source$close(), add = TRUE)
  if (!is.null(bar)) on.exit(bar$done(), add = TRUE)
  pass_rows <- double(epochs)
  pass_of_call <- integer(0)
  tr <- if (!is.null(val)) new_stream_tracker(val, start)
  for (e in seq_len(epochs)) {
    if (e > 1) source$rewind()
    repeat {
      chunk <- source$next_chunk()
      if (is.null(chunk)) break
      n <- chunk_rows(chunk)
      if (n == 0) next
      fit <- train_chunk(fit, chunk, formula, args)
      pass_rows[e] <- pass_rows[e] + n
      pass_of_call <- c(pass_of_call, e)
      if (!is.null(bar)) bar$tick(e, n)
      if (!is.null(tr) && crosses_every(val$every, pass_rows[e] - n, pass_rows[e])) {
        tr <- stream_evaluate(tr, fit, e, pass_rows, pass_of_call, end = FALSE)
        if (tr$stop) break
      }
    }
    if (!is.null(tr) && !is.null(fit) && !tr$stop) {
      tr <- stream_evaluate(tr, fit, e, pass_rows, pass_of_call, end = TRUE)
    }
    if (!is.null(tr) && tr$stop) break
  }
  if (is.null(fit)) {
    stop_arg("`source` gave no rows to train on.")
  }
  if (!length(pass_of_call)) {
    return(fit)
  }
  if (is.null(tr)) {
    return(as_one_call(fit, start, pass_rows, pass_of_call))
  }
  kept <- stream_kept(tr, fit, pass_rows, pass_of_call)
  fit <- as_one_call(kept$fit, start, kept$pass_rows, kept$pass_of_call)
  stream_record(tr, fit, if (is.null(start)) 0 else start$epochs, epochs)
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
  if (!is.null(source$rewind) && !is.function(source$rewind)) {
    stop_arg("`source$rewind` must be a function or NULL.")
  }
  source
}

chunk_rows <- function(chunk) {
  if (is.data.frame(chunk)) {
    return(nrow(chunk))
  }
  if (is.list(chunk) && !is.null(chunk$x) && "y" %in% names(chunk)) {
    return(NROW(chunk$x))
  }
  stop_arg("`source$next_chunk()` must return a data frame, list(x =, y =, weights =) or NULL, ",
           "not ", describe(chunk), ".")
}

# One chunk through the usual training path: a new fit from the first,
# zendrel_continue() for the others.
train_chunk <- function(fit, chunk, formula, args) {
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
    return(zendrel_continue(fit, data = chunk, progress = FALSE))
  }
  if (!is.null(formula)) {
    stop_arg("`formula` must be NULL for a source of list(x, y) chunks.")
  }
  if (is.null(fit)) {
    return(do.call(zendrel, c(list(chunk$x, chunk$y, weights = chunk$weights, epochs = 1,
                                   progress = FALSE), args)))
  }
  same <- match_width(fit, chunk$x)
  zendrel_continue(same$fit, same$x, chunk$y, weights = chunk$weights, progress = FALSE)
}

# A fit and a chunk of unnamed sparse columns made as wide as each other:
# the narrower chunk padded with empty columns, or the fit grown with
# features of zero state. Anything else is left to zendrel_continue().
match_width <- function(fit, x) {
  unnamed <- is.null(fit$features) && is.null(fit$encoding) &&
    (methods::is(x, "dgRMatrix") || methods::is(x, "dgCMatrix")) && is.null(colnames(x))
  if (!unnamed || ncol(x) == fit$nfeat) {
    return(list(fit = fit, x = x))
  }
  if (ncol(x) > fit$nfeat) {
    added <- ncol(x) - fit$nfeat
    fit$w <- c(fit$w, double(added))
    fit$z <- c(fit$z, double(added))
    fit$sqgrad <- c(fit$sqgrad, double(added))
    fit$nfeat <- as.double(ncol(x))
    return(list(fit = fit, x = x))
  }
  if (methods::is(x, "dgCMatrix")) {
    x@p <- c(x@p, rep(x@p[length(x@p)], fit$nfeat - ncol(x)))
  }
  x@Dim <- c(x@Dim[1], as.integer(fit$nfeat))
  list(fit = fit, x = x)
}

# The training calls of a stream recorded as one call of `epochs` passes,
# as zendrel(epochs = ) on all the rows would record it: one history row
# (one per pass if the passes gave different numbers of rows) and the loss
# blocks of each group of passes summed.
as_one_call <- function(fit, start, pass_rows, pass_of_call) {
  h0 <- if (is.null(start)) 0 else nrow(start$history)
  b0 <- if (is.null(start)) 0 else nrow(start$loss_blocks)
  e0 <- if (is.null(start)) 0 else start$epochs
  epochs <- length(pass_rows)
  same_rows <- all(pass_rows == pass_rows[1])
  history <- fit$history[seq_len(h0), , drop = FALSE]
  history <- append_rows(history, if (same_rows) list(rows = pass_rows[1], epochs = epochs)
                                  else list(rows = pass_rows, epochs = rep(1, epochs)))
  if (fit$save_loss != "none") {
    blocks <- fit$loss_blocks
    new <- blocks[seq_len(nrow(blocks)) > b0, , drop = FALSE]
    group <- if (same_rows) epochs_per_block(epochs) else 1
    pass <- pass_of_call[new$call - h0]
    g <- (pass - 1) %/% group + 1
    sums <- function(col) as.double(tapply(new[[col]], g, sum))
    first <- (sort(unique(g)) - 1) * group + 1
    calls <- if (same_rows) rep(h0 + 1, length(first)) else h0 + first
    fit$loss_blocks <- append_rows(blocks[seq_len(b0), , drop = FALSE], list(
      call = calls, first_epoch = e0 + first, epochs = pmin(group, epochs + 1 - first),
      rows = pass_rows[first], steps = sums("steps"), weight = sums("weight"),
      loss = sums("loss"), saturated = sums("saturated"), nan = sums("nan")
    ))
  }
  fit$history <- history
  fit$epochs <- e0 + epochs
  fit
}

# cli's progress bar of a stream: rows done and rows per second, moved after
# each chunk. NULL without progress or without cli.
stream_bar <- function(progress, epochs) {
  if (!progress || !requireNamespace("cli", quietly = TRUE)) {
    return(NULL)
  }
  env <- new.env()
  env$epoch <- 1
  env$rows <- 0
  env$started <- Sys.time()
  env$rate <- function() {
    secs <- as.numeric(difftime(Sys.time(), env$started, units = "secs"))
    format(round(if (secs > 0) env$rows / secs else 0), big.mark = ",")
  }
  id <- cli::cli_progress_bar(
    total = NA, .envir = env, clear = FALSE,
    format = paste0("streaming {cli::pb_spin} epoch {epoch}/", epochs,
                    " | {format(rows, big.mark = \",\")} rows | {rate()} rows/s | {cli::pb_elapsed}")
  )
  list(
    tick = function(epoch, n) {
      env$epoch <- epoch
      env$rows <- env$rows + n
      cli::cli_progress_update(set = env$rows, id = id, .envir = env)
    },
    done = function() cli::cli_progress_done(id = id, .envir = env)
  )
}
