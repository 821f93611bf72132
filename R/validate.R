# Validation while training: a held-out set scored by the library within
# the training call, at every epoch end and, with `validation_every`, after
# every so many steps within an epoch; and early stopping on it, which the
# library does too, returning the model of the best evaluation. Without
# early stopping the model is bit for bit the one of the same epochs
# trained without validation.

# The validation settings of a training call, or NULL when none is asked:
# list(set, holdout, every, patience), `set` filled in later for holdout.
check_validation <- function(validation, holdout_every, early_stopping,
                             validation_every = NULL) {
  if (!is.null(validation) && !is.null(holdout_every)) {
    stop_arg("`validation` and `holdout_every` cannot both be given.")
  }
  if (!is.null(holdout_every) && (!is_count(holdout_every) || holdout_every < 2)) {
    stop_arg("`holdout_every` must be a whole number >= 2, not ", describe(holdout_every), ".")
  }
  if (!is.null(early_stopping) && (!is_count(early_stopping) || early_stopping < 1)) {
    stop_arg("`early_stopping` must be a whole number >= 1, not ", describe(early_stopping), ".")
  }
  if (!is.null(validation_every) && (!is_count(validation_every) || validation_every < 1)) {
    stop_arg("`validation_every` must be a whole number >= 1, not ",
             describe(validation_every), ".")
  }
  # A set of no rows scores NaN and would keep the first model: refused.
  set_rows <- if (is.data.frame(validation)) nrow(validation)
              else if (is.list(validation) && !is.null(validation$x)) NROW(validation$x)
  if (identical(as.double(set_rows), 0)) {
    stop_arg("`validation` must hold at least one row; it has none.")
  }
  held <- !is.null(validation) || !is.null(holdout_every)
  if (!is.null(early_stopping) && !held) {
    stop_arg("`early_stopping` needs a held-out set: give `validation` or `holdout_every`.")
  }
  if (!is.null(validation_every) && !held) {
    stop_arg("`validation_every` needs a held-out set: give `validation` or `holdout_every`.")
  }
  if (!held) {
    return(NULL)
  }
  list(set = validation, holdout = holdout_every, every = validation_every,
       patience = early_stopping)
}

# Rows k, 2k, 3k, ... of n: the rows held out by holdout_every = k.
held_rows <- function(n, every) {
  if (n < every) integer(0) else seq(every, n, by = every)
}

# The rows held out of n, which must be some.
checked_held_rows <- function(n, every) {
  held <- held_rows(n, every)
  if (length(held) == 0) {
    stop_arg("`holdout_every` = ", every, " holds out no row of ", n, ".")
  }
  held
}

# For a formula: takes the held-out rows out of the data frame and the
# weights and makes them the validation set; a validation set given must be
# a data frame.
split_holdout_frame <- function(val, frame, weights) {
  if (!is.null(val) && is.null(val$holdout) && !is.data.frame(val$set)) {
    stop_arg("`validation` must be a data frame for a formula, not ", describe(val$set), ".")
  }
  if (is.null(val$holdout)) {
    return(list(val = val, frame = frame, weights = weights))
  }
  held <- checked_held_rows(nrow(frame), val$holdout)
  val$set <- frame[held, , drop = FALSE]
  list(val = val, frame = frame[-held, , drop = FALSE],
       weights = if (is.null(weights)) NULL else weights[-held])
}

# For matrix data: takes the held-out rows out of x, y and weights, and
# makes them the validation set.
split_holdout <- function(val, x, y, weights) {
  if (is.null(val) || is.null(val$holdout)) {
    return(list(val = val, x = x, y = y, weights = weights))
  }
  held <- checked_held_rows(NROW(x), val$holdout)
  keep <- -held
  val$set <- list(x = x[held, , drop = FALSE], y = if (is.null(dim(y))) y[held] else y[held])
  list(val = val, x = x[keep, , drop = FALSE], y = y[keep],
       weights = if (is.null(weights)) NULL else weights[keep])
}

# The held-out set as the library takes it: its rows read as predict()
# reads them for `fit` (whose features stay as they are through a training
# call), its labels as 0/1 or soft doubles; and the evaluation settings.
holdout_for <- function(fit, val) {
  set <- val$set
  if (trains_as_family(fit)) {
    h <- if (!is.null(val$data)) val[c("data", "y", "offset")] else family_holdout(fit, set)
    return(c(h, list(every = if (is.null(val$every)) 0 else val$every,
                     patience = if (is.null(val$patience)) 0 else val$patience)))
  }
  if (!is.null(val$data)) {
    # Rows read already, as below, by the caller (a cross-validation fold's).
    data <- val$data
    y <- val$y
  } else if (is.data.frame(set)) {
    coded <- encode_frame(fit$encoding, fit$features, set, "validation", grow = FALSE)
    data <- encoded_rows(coded$design, fit$features)
    y <- data_labels(fit$encoding, set, NULL)
  } else {
    if (!is.list(set) || is.null(set$x) || !("y" %in% names(set))) {
      stop_arg("`validation` must be list(x =, y =): held-out rows and their labels, not ",
               describe(set), ".")
    }
    data <- match_features(fit, check_x(set$x, "validation$x"), "validation$x")
    y <- set$y
  }
  kind <- if (is.null(fit$levels)) "numbers" else "factor"
  list(data = data, y = check_y(y, data$nobs, fit$levels, kind)$y,
       every = if (is.null(val$every)) 0 else val$every,
       patience = if (is.null(val$patience)) 0 else val$patience)
}

# The evaluations of a training call from `start` to `fit` appended to the
# fit's validation record, epochs counted over the fit (a fraction of one
# within an epoch); and how the call ended.
# A validation record of no evaluations: epoch, step and the figures.
empty_validation <- function(figures) {
  as.data.frame(c(list(epoch = double(0), step = double(0)),
                  stats::setNames(rep(list(double(0)), length(figures)), figures)))
}

# A family fit's evaluations hold its figures (family_metric_names()) as
# `first` and `second`.
record_validation <- function(fit, start, res, nobs, epochs, val) {
  at_epoch <- function(steps) start$epochs + if (nobs > 0) steps / nobs else epochs
  ev <- res$evaluations
  if (trains_as_family(fit)) {
    figures <- family_metric_names(fit_family(fit))
    ev <- c(list(step = ev$step), stats::setNames(list(ev$first, ev$second)[seq_along(figures)],
                                                  figures))
    what <- figures[1]
  } else {
    figures <- c("logloss", "auc")
    what <- "log loss"
  }
  record <- start$validation
  if (is.null(record)) {
    record <- empty_validation(figures)
  }
  fit$validation <- append_rows(record, c(list(epoch = at_epoch(ev$step), step = start$steps + ev$step),
                                          ev[figures]))
  run <- if (isTRUE(res$early_stopped)) ev$step[length(ev$step)] else nobs * epochs
  kept <- res$kept_steps
  reason <- if (isTRUE(res$early_stopped)) {
    paste0("the held-out ", what, " did not improve for ", val$patience, " evaluation",
           if (val$patience != 1) "s")
  } else {
    "all epochs trained"
  }
  if (kept < run) {
    e <- at_epoch(kept)
    reason <- paste0(reason, "; the model of epoch ", format(e, digits = 4),
                     if (e != round(e)) paste0(" (step ", format_count(start$steps + kept), ")"),
                     " is kept")
  }
  fit$stopping <- list(kept_epoch = at_epoch(kept), kept_step = start$steps + kept,
                       epochs_trained = at_epoch(run), reason = reason)
  fit
}

# Scores a held-out set with the fit as it stands (predict() and the R
# metrics, which the library's evaluations equal to the bit): for training
# that is not one library call, such as zendrel_stream().
validation_scores <- function(fit, set) {
  if (trains_as_family(fit)) {
    h <- family_holdout(fit, set)
    mu <- family_mean(fit_family(fit), family_link(fit, h$data, h$offset))
    return(unlist(family_metrics(fit_family(fit), mu, h$y)))
  }
  if (is.data.frame(set)) {
    p <- suppressWarnings(predict(fit, newdata = set))
    y <- data_labels(fit$encoding, set, NULL)
  } else {
    p <- suppressWarnings(predict(fit, newx = set$x))
    y <- set$y
  }
  y01 <- check_y(y, length(p), fit$levels, if (is.null(fit$levels)) "numbers" else "factor")$y
  c(logloss = eval_log_loss(p, y01), auc = eval_auc(p, y01))
}

# The held-out evaluations of zendrel_stream(), made between chunks: after
# each chunk that crosses a multiple of `every` rows of its pass, and at
# every pass end. `tr` is the record so far; `pass_rows` and `pass_of_call`
# are the stream's own counts, kept with the best fit so that the stream
# can end as that fit.
# The record's figures are the fit's family's (family_metric_names()); the
# first is the one early stopping lowers.
new_stream_tracker <- function(val, start) {
  record <- if (!is.null(start)) start$validation
  list(val = val, record = record, pass = double(0), within = double(0), end = logical(0),
       best = NULL, best_loss = Inf, since = 0, stop = FALSE, first_pass = NA_real_)
}

# Whether a chunk that took a pass from `before` to `after` rows crosses a
# multiple of `every` (NULL: never).
crosses_every <- function(every, before, after) {
  !is.null(every) && floor(after / every) > floor(before / every)
}

stream_evaluate <- function(tr, fit, pass, pass_rows, pass_of_call, end) {
  if (end && pass == 1) tr$first_pass <- pass_rows[1]
  # A pass whose last chunk crossed a multiple was evaluated at its end already.
  if (length(tr$pass) && fit$steps == tr$record$step[nrow(tr$record)]) {
    tr$end[length(tr$end)] <- tr$end[length(tr$end)] || end
    return(tr)
  }
  s <- validation_scores(fit, tr$val$set)
  if (is.null(tr$record)) {
    tr$record <- empty_validation(names(s))
  }
  tr$record <- append_rows(tr$record, c(list(epoch = NA_real_, step = fit$steps), as.list(s)))
  tr$pass <- c(tr$pass, pass)
  tr$within <- c(tr$within, pass_rows[pass])
  tr$end <- c(tr$end, end)
  if (!is.na(s[[1]]) && s[[1]] < tr$best_loss) {
    tr$best_loss <- s[[1]]
    tr$since <- 0
    if (!is.null(tr$val$patience)) {
      tr$best <- list(fit = fit, pass_rows = pass_rows[seq_len(pass)],
                      pass_of_call = pass_of_call, at = length(tr$pass))
    }
  } else {
    tr$since <- tr$since + 1
  }
  tr$stop <- !is.null(tr$val$patience) && tr$since >= tr$val$patience
  tr
}

# Whether the last evaluation is the one kept as the best, its fit held by
# the tracker.
kept_best <- function(tr) {
  !is.null(tr$best) && tr$best$at == length(tr$pass)
}

# The fit and counts the stream ends with: the best evaluation's under
# early stopping, else the last ones, cut to the passes begun.
stream_kept <- function(tr, fit, pass_rows, pass_of_call) {
  if (!is.null(tr$best)) {
    return(tr$best[c("fit", "pass_rows", "pass_of_call")])
  }
  passes <- if (tr$stop) tr$pass[length(tr$pass)] else length(pass_rows)
  list(fit = fit, pass_rows = pass_rows[seq_len(passes)], pass_of_call = pass_of_call)
}

# The stream's evaluations and stopping kept in the fit, epochs counted as
# train_zendrel() counts them (within a pass, as a fraction of the first
# pass's rows; NA when the first pass did not end).
stream_record <- function(tr, fit, e0, epochs) {
  n <- length(tr$pass)
  if (is.null(tr$record)) {
    tr$record <- empty_validation(family_metric_names(fit_family(fit)))
  }
  old <- nrow(tr$record) - n
  label <- ifelse(tr$end, e0 + tr$pass, e0 + tr$pass - 1 + tr$within / tr$first_pass)
  tr$record$epoch[old + seq_len(n)] <- label
  fit$validation <- tr$record
  what <- if (trains_as_family(fit)) family_metric_names(fit_family(fit))[1] else "log loss"
  reason <- if (tr$stop) {
    paste0("the held-out ", what, " did not improve for ", tr$val$patience, " evaluation",
           if (tr$val$patience != 1) "s")
  } else {
    "all epochs trained"
  }
  kept <- if (!is.null(tr$best)) tr$best$at else n
  if (kept < n) {
    reason <- paste0(reason, "; the model of epoch ", format(label[kept], digits = 4), " (step ",
                     format_count(tr$record$step[old + kept]), ") is kept")
  }
  fit$stopping <- list(kept_epoch = if (n) label[kept] else e0 + epochs,
                       kept_step = fit$steps,
                       epochs_trained = if (tr$stop) label[n] else e0 + epochs, reason = reason)
  fit
}
