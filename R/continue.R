#' Train a fit further
#'
#' Continues online training from the state of `fit`, with its
#' hyper-parameters, on new or the same data. Training in pieces gives the
#' model that training at once gives, bit for bit: `zendrel(x, y, epochs = 3)`
#' equals `zendrel_continue(zendrel(x, y, epochs = 1), x, y, epochs = 2)`,
#' and continuing with the rows of a data set in consecutive blocks equals
#' one pass over all of them. The same holds after a [saveRDS()] and
#' [readRDS()] round trip of `fit`.
#'
#' The model of a fit of 2^17 or more features that this returns (its `w`,
#' `z` and `sqgrad`) is held in memory outside R's heap, given back when R
#' collects the fit: training a wide model a few rows a call then does not
#' set off a collection of R's heap every call. Such memory that R has not
#' collected yet is bounded: a new model that would take it past what is
#' held plus as much again (at least 512 MB) runs a full collection first.
#' The fit reads, copies on change and saves as any other.
#'
#' @param fit A fit made by [zendrel()] or by `zendrel_continue()`. It is
#'   not changed: the result is a new fit.
#' @param x The features, in any form [zendrel()] takes, with the model's
#'   columns: matched by name when both the model and `x` have column names
#'   (other columns of `x` are ignored), by position otherwise.
#' @param y The labels, in the kind the model was fitted on, so that 1
#'   keeps its meaning: a factor with the same levels for a fit on a factor,
#'   numbers in \[0, 1\] or logical for a fit on numbers or logicals.
#' @param epochs Number of further passes over the rows of `x`, a whole
#'   number >= 0.
#' @param weights `NULL`, or one finite weight >= 0 per row of `x`, as in
#'   [zendrel()].
#' @param progress `TRUE` to show a text progress bar while training.
#' @param threads As in [zendrel()].
#' @param validation,holdout_every,early_stopping,validation_every A held-out
#'   set scored while training and early stopping on it, as in [zendrel()].
#' @param offset `NULL`, or the offsets of the rows of `x`, as in
#'   [zendrel()]. A fit keeps its family; a fit of a formula computes its
#'   `offset()` terms from `data` instead.
#' @param ... Not used.
#' @param data For a fit of a formula, a data frame with the formula's
#'   columns, encoded as in training (given as `x`, a data frame is read the
#'   same way). Levels first seen here become new features with a model of
#'   zeros, so training in pieces still equals training at once. The labels
#'   are its label column, unless `y` is given.
#' @return A new `zendrel` fit: `fit` trained further. Its steps, epochs and
#'   history count all the training so far, and its loss record continues
#'   the one of `fit`.
#' @seealso [zendrel()]
#' @examples
#' set.seed(1)
#' x <- matrix(rnorm(2000), ncol = 4)
#' y <- rbinom(500, 1, plogis(x %*% c(1, -1, 0.5, 0)))
#' fit <- zendrel(x[1:250, ], y[1:250], alpha = 0.5)
#' fit <- zendrel_continue(fit, x[251:500, ], y[251:500])
#' identical(coef(fit), coef(zendrel(x, y, alpha = 0.5)))
#' @export
zendrel_continue <- function(fit, x, y, epochs = 1, weights = NULL, progress = interactive(),
                             ..., data = NULL, validation = NULL, holdout_every = NULL,
                             early_stopping = NULL, validation_every = NULL,
                             threads = default_threads(), offset = NULL) {
  fit <- check_fit(fit, "fit")
  check_dots_empty(...)
  threads <- check_threads(threads)
  val <- check_validation(validation, holdout_every, early_stopping, validation_every)
  continue_checked(fit, x, y, epochs, weights, progress, data, val, threads, offset)
}

# zendrel_continue() of a fit already checked (by the caller, or made by
# training since): a stream trains each chunk from its own fit through
# here, without a check of the whole fit per chunk, and with `into` in
# place (fit's w, z and sqgrad written, see train_zendrel()).
continue_checked <- function(fit, x, y, epochs = 1, weights = NULL, progress = FALSE,
                             data = NULL, val = NULL, threads = default_threads(),
                             offset = NULL, into = FALSE) {
  epochs <- check_epochs(epochs)
  progress <- check_flag(progress, "progress")
  if (!is.null(fit$encoding) && (!is.null(data) || (!missing(x) && is.data.frame(x)))) {
    if (!is.null(data) && !missing(x)) {
      stop_arg("`x` and `data` cannot both be given: a fit of a formula reads `data`.")
    }
    arg <- if (is.null(data)) "x" else "data"
    frame <- check_data_frame(if (is.null(data)) x else data, arg)
    sp <- split_holdout_frame(val, frame, weights)
    val <- sp$val
    frame <- sp$frame
    weights <- sp$weights
    coded <- encode_frame(fit$encoding, fit$features, frame, arg, grow = TRUE)
    fit <- grow_fit(fit, coded)
    x <- check_training_x(encoded_rows(coded$design, fit$features, epochs, threads), fit$intercept, arg)
    y <- data_labels(fit$encoding, frame, if (missing(y)) NULL else y)
    if (!is.null(fit$encoding$offsets)) offset <- frame_offset(fit$encoding$offsets, frame, arg)
  } else {
    if (!is.null(data)) {
      stop_arg("`data` is only for fits made from a formula; give `x` and `y`.")
    }
    sp <- split_holdout(val, x, if (missing(y)) NULL else y, weights)
    so <- split_offset(sp$val, offset, NROW(x))
    val <- so$val
    offset <- so$offset
    weights <- sp$weights
    if (!missing(y)) y <- sp$y
    x <- match_features(fit, check_x(sp$x, "x"), "x")
  }
  # An offset on a binary fit of today's kind trains it as a family fit from
  # here on: the same model, with the offset added to each score.
  if (!is.null(offset) && !trains_as_family(fit)) fit$family <- "binomial"
  if (trains_as_family(fit)) {
    # The binary training call finds NaN as it copies the model (see
    # train_zendrel()); a family's model is read for it here.
    if (anyNA(fit$z) || anyNA(fit$sqgrad)) warn_model_nan()
    values <- continue_family_labels(fit, y, x$nobs)
    weights <- check_weights(weights, x$nobs)
    offset <- check_offset(offset, x$nobs, fit_classes(fit))
    return(train_family(fit, x, values, weights, epochs, progress, offset, val, into))
  }
  labels <- check_y(y, x$nobs, fit$levels, if (is.null(fit$levels)) "numbers" else "factor")
  weights <- check_weights(weights, x$nobs)
  if (epochs == 0 && (anyNA(fit$z) || anyNA(fit$sqgrad))) warn_model_nan()
  train_zendrel(fit, x, labels$y, weights, epochs, progress, val, threads, into = into)
}

# A formula fit made ready for an encoded chunk: the features first seen
# in it appended with a model of zeros (so that training on from here
# equals training on all the rows at once), and its hashing counts kept.
grow_fit <- function(fit, coded) {
  fit$encoding <- record_encoding(fit$encoding, coded)
  if (is.null(fit$encoding$hash_bits)) {
    added <- length(coded$features) - fit$nfeat
    if (added > 0) {
      check_model_size(length(coded$features) + fit$intercept, 2, fit)
      if (!is.null(fit$w)) {
        # Feature-major: a new feature's classes come after every old one's.
        more <- double(added * fit_classes(fit))
        fit$w <- c(fit$w, more)
        fit$z <- c(fit$z, more)
        fit$sqgrad <- c(fit$sqgrad, more)
      }
      fit$features <- coded$features
      fit$nfeat <- length(coded$features)
    }
  }
  fit
}

warn_model_nan <- function() {
  warning("`fit` holds NaN in `z` or `sqgrad`: its model has diverged, and training ",
          "it further keeps NaN in every feature it touches.", call. = FALSE)
}
