# Validation while training: a held-out set scored after every epoch, and
# early stopping on it. An epoch at a time is a call of its own, and
# training in pieces is training at once, so a validated fit's model is
# bit for bit the one of the same epochs trained without validation.

# The validation settings of a training call, or NULL when none is asked.
check_validation <- function(validation, holdout_every, early_stopping) {
  if (!is.null(validation) && !is.null(holdout_every)) {
    stop_arg("`validation` and `holdout_every` cannot both be given.")
  }
  if (!is.null(holdout_every) && (!is_count(holdout_every) || holdout_every < 2)) {
    stop_arg("`holdout_every` must be a whole number >= 2, not ", describe(holdout_every), ".")
  }
  if (!is.null(early_stopping) && (!is_count(early_stopping) || early_stopping < 1)) {
    stop_arg("`early_stopping` must be a whole number >= 1, not ", describe(early_stopping), ".")
  }
  if (!is.null(early_stopping) && is.null(validation) && is.null(holdout_every)) {
    stop_arg("`early_stopping` needs a held-out set: give `validation` or `holdout_every`.")
  }
  if (is.null(validation) && is.null(holdout_every)) {
    return(NULL)
  }
  list(set = validation, every = holdout_every, patience = early_stopping)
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
  if (!is.null(val) && is.null(val$every) && !is.data.frame(val$set)) {
    stop_arg("`validation` must be a data frame for a formula, not ", describe(val$set), ".")
  }
  if (is.null(val$every)) {
    return(list(val = val, frame = frame, weights = weights))
  }
  held <- checked_held_rows(nrow(frame), val$every)
  val$set <- frame[held, , drop = FALSE]
  list(val = val, frame = frame[-held, , drop = FALSE],
       weights = if (is.null(weights)) NULL else weights[-held])
}

# For matrix data: takes the held-out rows out of x, y and weights, and
# makes them the validation set.
split_holdout <- function(val, x, y, weights) {
  if (is.null(val) || is.null(val$every)) {
    return(list(val = val, x = x, y = y, weights = weights))
  }
  held <- checked_held_rows(NROW(x), val$every)
  keep <- -held
  val$set <- list(x = x[held, , drop = FALSE], y = if (is.null(dim(y))) y[held] else y[held])
  list(val = val, x = x[keep, , drop = FALSE], y = y[keep],
       weights = if (is.null(weights)) NULL else weights[keep])
}

# Scores the validation set with the fit as it stands.
validation_scores <- function(fit, set) {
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

# Trains `fit` for `epochs` epochs, an epoch per call, scoring the
# validation set after each; with patience, stops once the held-out log
# loss has not improved for that many evaluations in a row and returns the
# fit of the best evaluation. The calls are merged into one row of the
# history, so the fit reads as one training call.
train_validated <- function(fit, data, y, weights, epochs, progress, val) {
  call <- nrow(fit$history) + 1
  old_blocks <- nrow(fit$loss_blocks)
  start <- fit
  record <- fit$validation
  if (is.null(record)) {
    record <- data.frame(epoch = double(0), step = double(0), logloss = double(0),
                         auc = double(0))
  }
  best <- NULL
  best_loss <- Inf
  since_best <- 0
  done <- 0
  reason <- "all epochs trained"
  for (e in seq_len(epochs)) {
    fit <- train_zendrel(fit, data, y, weights, 1, progress)
    done <- done + 1
    s <- validation_scores(fit, val$set)
    record <- append_rows(record, list(epoch = fit$epochs, step = fit$steps,
                                       logloss = s[["logloss"]], auc = s[["auc"]]))
    if (!is.na(s[["logloss"]]) && s[["logloss"]] < best_loss) {
      best_loss <- s[["logloss"]]
      best <- list(fit = fit, done = done)
      since_best <- 0
    } else {
      since_best <- since_best + 1
    }
    if (!is.null(val$patience) && since_best >= val$patience) {
      reason <- paste0("the held-out log loss did not improve for ", val$patience,
                       " evaluation", if (val$patience != 1) "s")
      break
    }
  }
  if (!is.null(val$patience) && !is.null(best)) {
    kept <- best$fit
    trained <- best$done
  } else {
    kept <- fit
    trained <- done
  }
  kept <- merge_calls(kept, start, call, old_blocks, data$nobs, trained)
  kept$validation <- record
  kept$stopping <- list(
    kept_epoch = kept$epochs, epochs_trained = start$epochs + done,
    reason = if (!is.null(val$patience) && !is.null(best) && trained < done) {
      paste0(reason, "; the model of epoch ", kept$epochs, " is kept")
    } else {
      reason
    }
  )
  kept
}

# The history and loss record of epoch-at-a-time calls read as one call.
merge_calls <- function(fit, start, call, old_blocks, nobs, epochs) {
  fit$history <- append_rows(start$history, list(rows = as.double(nobs), epochs = epochs))
  b <- fit$loss_blocks
  if (nrow(b) > old_blocks) {
    new <- seq(old_blocks + 1, nrow(b))
    b$call[new] <- call
    fit$loss_blocks <- b
  }
  fit
}
