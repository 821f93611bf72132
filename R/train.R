# One training call: checked data in, a new fit out. The library trains
# every epoch of the call in one native call, however many rows, steps or
# epochs (it has no 32-bit limit), so a sparse matrix is indexed by row
# once per call.

# The loss record of a call holds at most this many blocks: each epoch its
# own block, or equal groups of whole epochs when the call has more.
max_loss_blocks <- 1000

epochs_per_block <- function(epochs) {
  max(1, ceiling(epochs / max_loss_blocks))
}

# Trains `fit` further on checked data, labels and weights (NULL: every row
# weighs 1) and returns the new fit; `fit` itself is never changed. With
# `val` (from check_validation(), its set in place), the held-out set is
# evaluated within the same native call (see holdout_for() and record_validation()).
# A fit with a family (see family.R) trains through native_train_family(),
# with `offset` (NULL or checked doubles). With `into`, fit's w, z and
# sqgrad are trained in place (see native_train()): for a stream's own fit.
train_zendrel <- function(fit, data, y, weights, epochs, progress, val = NULL,
                          threads = default_threads(), offset = NULL, into = FALSE) {
  nobs <- data$nobs
  check_steps(fit$steps, nobs, epochs)
  check_model_size(fit$nfeat + fit$intercept, if (is.null(fit$w)) 1 else 2, fit)
  if (epochs == 0) {
    if (is.null(fit$w)) {
      fit$w <- fit$z <- fit$sqgrad <- double((fit$nfeat + fit$intercept) * fit_classes(fit))
    }
    return(fit)
  }
  total <- nobs * epochs
  group <- epochs_per_block(epochs)
  tick <- if (progress && total > 0) progress_bar(total) else NULL
  if (!is.null(tick)) on.exit(attr(tick, "done")(), add = TRUE)
  model <- if (is.null(fit$w)) NULL else fit[c("w", "z", "sqgrad")]
  holdout <- if (!is.null(val)) holdout_for(fit, val)
  params <- fit[c("alpha", "beta", "lambda1", "lambda2")]
  res <- if (trains_as_family(fit)) {
    native_train_family(data, y, weights, offset, model, params, epochs, fit$intercept,
                        fit$save_loss, group, tick, fit_family(fit), fit_classes(fit), holdout,
                        threads, into = into && !is.null(model))
  } else {
    native_train(data, y, weights, model, params, epochs, fit$intercept, fit$save_loss, group,
                 tick, holdout, threads, into = into && !is.null(model))
  }
  if (!is.null(tick)) tick(total)
  if (isTRUE(res$model_nan)) warn_model_nan()
  # The binary training call counts them; otherwise one read of w
  # (has_nonfinite() takes three).
  diverged <- if (is.null(res$nonfinite) || is.na(res$nonfinite)) {
    !is.null(native_check_values(res$w, "row"))
  } else {
    res$nonfinite > 0
  }
  if (diverged) warn_nonfinite(sum(!is.finite(res$w)))
  warn_saturated(res$blocks)
  start <- fit
  fit$w <- res$w
  fit$z <- res$z
  fit$sqgrad <- res$sqgrad
  # The model returned holds `kept` steps: all of them, unless early
  # stopping kept an earlier one, whose last epoch may be a part of one.
  kept <- res$kept_steps
  whole <- if (nobs > 0) kept %/% nobs else epochs
  part <- kept - whole * nobs
  call <- nrow(fit$history) + 1
  if (fit$save_loss != "none") {
    touched <- whole + (part > 0)
    nb <- ceiling(touched / group)
    b <- res$blocks[seq_len(nb), , drop = FALSE]
    first <- fit$epochs + 1 + (seq_len(nb) - 1) * group
    rows <- rep(nobs, nb)
    calls <- rep(call, nb)
    # A block of the part epoch alone belongs to the history row of that
    # part; one that also holds whole epochs (more epochs than blocks) to
    # the row of the whole epochs, with fewer steps than its rows say.
    if (part > 0 && whole %% group == 0) {
      rows[nb] <- part
      calls[nb] <- call + (whole > 0)
    }
    fit$loss_blocks <- append_rows(fit$loss_blocks, list(
      call = calls, first_epoch = first,
      epochs = pmin(group, fit$epochs + touched + 1 - first), rows = rows,
      steps = b[, "steps"], weight = b[, "weight"], loss = b[, "loss"],
      saturated = b[, "saturated"], nan = b[, "nan"]
    ))
  }
  if (fit$save_loss == "steps") {
    kept_loss <- if (kept < total) res$loss[seq_len(kept)] else res$loss
    fit$loss <- if (length(fit$loss)) c(fit$loss, kept_loss) else kept_loss
  }
  fit$steps <- fit$steps + kept
  fit$epochs <- fit$epochs + whole + (part > 0)
  if (whole > 0 || part == 0) {
    fit$history <- append_rows(fit$history, list(rows = as.double(nobs), epochs = whole))
  }
  if (part > 0) {
    fit$history <- append_rows(fit$history, list(rows = as.double(part), epochs = 1))
  }
  if (!is.null(val)) fit <- record_validation(fit, start, res, nobs, epochs, val)
  fit
}

# Appends the columns of `rows` to the data frame `df`, column by column:
# rbind() of data frames costs far more than the copy of the columns.
append_rows <- function(df, rows) {
  cols <- lapply(names(df), function(n) c(df[[n]], as.double(rows[[n]])))
  names(cols) <- names(df)
  structure(cols, row.names = .set_row_names(length(cols[[1]])), class = "data.frame")
}

# A progress bar for `total` steps: a function of the steps done, with a
# "done" attribute that closes the bar. cli's bar when cli is installed
# (it shows rows per second and appears only for calls that take a while),
# otherwise utils' text bar.
progress_bar <- function(total) {
  if (requireNamespace("cli", quietly = TRUE)) {
    env <- new.env()
    id <- cli::cli_progress_bar(
      total = total, .envir = env, clear = FALSE,
      format = paste("training {cli::pb_bar} {cli::pb_percent} |",
                     "{format(round(cli::pb_rate_raw), big.mark = \",\")} rows/s | ETA {cli::pb_eta}")
    )
    tick <- function(done) cli::cli_progress_update(set = done, id = id, .envir = env)
    attr(tick, "done") <- function() cli::cli_progress_done(id = id, .envir = env)
    return(tick)
  }
  bar <- utils::txtProgressBar(min = 0, max = total, style = 3)
  tick <- function(done) utils::setTxtProgressBar(bar, done)
  attr(tick, "done") <- function() {
    utils::setTxtProgressBar(bar, total)
    close(bar)
  }
  tick
}

# A model that ended with `n` weights that are not finite is said.
warn_nonfinite <- function(n) {
  if (n > 0) {
    warning("training ended with ", format_count(n), " weights that are not finite: the ",
            "model has diverged (try a smaller `alpha`, or scale the columns).", call. = FALSE)
  }
  invisible()
}

# Steps whose probability rounded to exactly 0 or 1: a model whose sums grow
# so large that sigmoid() saturates learns nothing from those rows (a
# certain right answer has gradient 0) and loses infinitely on a certain
# wrong one. More than this share of a call's steps, or an infinite
# progressive loss, is said.
saturated_share <- 0.01

warn_saturated <- function(blocks) {
  if (is.null(blocks) || !nrow(blocks)) {
    return(invisible())
  }
  steps <- sum(blocks[, "steps"])
  share <- if (steps > 0) sum(blocks[, "saturated"]) / steps else 0
  infinite <- any(is.infinite(blocks[, "loss"]))
  if (share > saturated_share || infinite) {
    warning("training saturated: ",
            if (share > saturated_share) {
              paste0(format(100 * share, digits = 2), "% of the steps predicted a probability ",
                     "of exactly 0 or 1")
            },
            if (share > saturated_share && infinite) " and ",
            if (infinite) "the progressive log loss is infinite (a certain wrong prediction)",
            "; scale the columns (a formula fit's `standardize = TRUE` centres and scales ",
            "numbers) or use a smaller `alpha`.", call. = FALSE)
  }
  invisible()
}
