#' Fit an online logistic regression with FTRL-Proximal
#'
#' Trains a binary logistic-regression model online, one row at a time in
#' stored order, with the per-coordinate FTRL-Proximal update under L1 and
#' L2 regularisation, starting from a model of zeros. Dense data is trained
#' by the library's dense routine, sparse data by its sparse routine.
#'
#' Each step takes one row: the weights of the row's active features are
#' computed from their accumulators, the row is predicted, its log loss is
#' recorded, and the accumulators of the active features are updated. A
#' feature is active in a row when its value is not zero (dense data) or
#' when the value is stored (sparse data: a stored zero is active too, with
#' a zero gradient). Each of the `epochs` passes walks every row once, in
#' order; nothing is shuffled.
#'
#' The per-coordinate learning rate is `alpha / (beta + sqrt(sqgrad[j]))`,
#' where `sqgrad[j]` sums the squared gradients of feature `j`.
#'
#' Training that exceeds what one library call may take (2^31 - 1 steps, or
#' 2^31 - 1 matrix elements) is split into several calls, by epochs or by
#' blocks of consecutive rows; the model is the same, bit for bit.
#'
#' @param x The features, one row per example: a numeric, integer or
#'   logical matrix, a data frame of such columns, or a sparse matrix from
#'   the Matrix package. A `dgCMatrix` is trained as it is, other sparse
#'   classes are converted to one, and dense Matrix classes are trained as
#'   dense matrices. Factor or character columns must be encoded first, for
#'   example with [stats::model.matrix()] or [Matrix::sparse.model.matrix()].
#'   No value may be `NA`, `NaN` or infinite. Column names, when present,
#'   travel with the model.
#' @param y The labels, one per row of `x`: numbers in \[0, 1\] (0/1 labels,
#'   or soft labels used as they are), logical, or a factor with exactly
#'   two levels, whose second level is the event (as in [stats::glm()]).
#' @param alpha Learning-rate scale, a finite number > 0.
#' @param beta Learning-rate smoothing, a finite number >= 0.
#' @param lambda1 L1 strength, a finite number >= 0. Weights whose
#'   accumulator stays within `lambda1` of zero are exactly zero.
#' @param lambda2 L2 strength, a finite number >= 0.
#' @param epochs Number of passes over the rows, a whole number >= 0.
#' @param intercept `TRUE` to add a constant feature of value 1 named
#'   `"(Intercept)"` in front of the columns of `x`. It is regularised by
#'   `lambda1` and `lambda2` like every other feature. `x` must not already
#'   have a column of that name.
#' @param save_loss `TRUE` to keep the progressive log loss of every step
#'   (8 bytes per step), used by [summary()][summary.zendrel()] and
#'   [plot()][plot.zendrel()].
#' @param progress `TRUE` to show a text progress bar while training. The
#'   model is the same with or without it.
#' @return An object of class `zendrel`, a list holding:
#'   \describe{
#'     \item{`w`, `z`, `sqgrad`}{The model vectors, one element per feature
#'       (the intercept first): the weights, the FTRL accumulators and the
#'       sums of squared gradients. A weight is computed when its feature is
#'       active, just before the row is predicted, so `w[j]` is the weight
#'       used at the last step in which feature `j` was active; `z` and
#'       `sqgrad` include that step's update.}
#'     \item{`alpha`, `beta`, `lambda1`, `lambda2`}{The hyper-parameters.}
#'     \item{`intercept`}{Whether the first feature is the intercept.}
#'     \item{`features`, `nfeat`}{The column names of `x` (`NULL` when it
#'       had none) and its number of columns.}
#'     \item{`levels`}{The two levels of a factor `y`, or `NULL`.}
#'     \item{`steps`, `epochs`}{Steps and epochs trained so far.}
#'     \item{`history`}{A data frame with one row per training call
#'       (`zendrel()` and each [zendrel_continue()]): its number of rows and
#'       epochs.}
#'     \item{`save_loss`, `loss`}{Whether losses are kept, and the log loss
#'       of every step so far in the order trained (`NULL` when not kept).
#'       Each step's loss is that of its row predicted before the update,
#'       the progressive validation loss. A step whose probability rounds
#'       to exactly 0 or 1 records `NaN` when the label agrees and `Inf`
#'       when it does not.}
#'   }
#'   A fit is plain R data: it can be saved with [saveRDS()] and trained
#'   further after [readRDS()].
#' @seealso [zendrel_continue()] to train further, [predict.zendrel()],
#'   [coef.zendrel()], [summary.zendrel()], [plot.zendrel()].
#' @examples
#' set.seed(1)
#' x <- matrix(rnorm(2000), ncol = 4, dimnames = list(NULL, paste0("x", 1:4)))
#' y <- rbinom(500, 1, plogis(x %*% c(1, -1, 0.5, 0)))
#' fit <- zendrel(x, y, alpha = 0.5, epochs = 2)
#' fit
#' coef(fit)
#' head(predict(fit, x))
#' @export
zendrel <- function(x, y, alpha = 0.1, beta = 1, lambda1 = 0, lambda2 = 0, epochs = 1,
                    intercept = TRUE, save_loss = TRUE, progress = interactive()) {
  params <- check_params(alpha, beta, lambda1, lambda2)
  epochs <- check_epochs(epochs)
  intercept <- check_flag(intercept, "intercept")
  save_loss <- check_flag(save_loss, "save_loss")
  progress <- check_flag(progress, "progress")
  data <- check_training_x(check_x(x, "x"), intercept, "x")
  labels <- check_y(y, data$nobs)

  nfeat <- data$ncol + intercept
  fit <- new_zendrel(
    w = double(nfeat), z = double(nfeat), sqgrad = double(nfeat),
    params = params, intercept = intercept, features = data$names, nfeat = data$ncol,
    levels = labels$levels, save_loss = save_loss
  )
  train_zendrel(fit, data, labels$y, epochs, progress)
}

# The one constructor: a fit that has trained `steps` steps over `history`.
new_zendrel <- function(w, z, sqgrad, params, intercept, features, nfeat, levels,
                        save_loss, steps = 0, epochs = 0,
                        history = data.frame(rows = double(0), epochs = double(0)),
                        loss = if (save_loss) double(0) else NULL) {
  structure(
    list(
      w = w, z = z, sqgrad = sqgrad,
      alpha = params$alpha, beta = params$beta,
      lambda1 = params$lambda1, lambda2 = params$lambda2,
      intercept = intercept, features = features, nfeat = nfeat, levels = levels,
      steps = steps, epochs = epochs, history = history,
      save_loss = save_loss, loss = loss
    ),
    class = "zendrel"
  )
}

# The one validator: everything the methods and the library rely on. A fit
# read back from disk or edited by hand goes through here before use.
validate_zendrel <- function(fit, arg = "fit") {
  bad <- function(what) {
    stop_arg("`", arg, "` is not a valid zendrel fit: ", what, ".")
  }
  fields <- c("w", "z", "sqgrad", "alpha", "beta", "lambda1", "lambda2", "intercept",
              "features", "nfeat", "levels", "steps", "epochs", "history", "save_loss",
              "loss")
  if (!is.list(fit) || !all(fields %in% names(fit))) {
    bad(paste("it must be a list with the fields", paste(fields, collapse = ", ")))
  }
  if (!(isTRUE(fit$intercept) || isFALSE(fit$intercept))) bad("`intercept` must be TRUE or FALSE")
  if (!(isTRUE(fit$save_loss) || isFALSE(fit$save_loss))) bad("`save_loss` must be TRUE or FALSE")
  if (!is_single_number(fit$nfeat) || fit$nfeat < 0) bad("`nfeat` must be a count")
  nfeat <- fit$nfeat + fit$intercept
  for (v in c("w", "z", "sqgrad")) {
    if (!is.double(fit[[v]]) || !is.null(dim(fit[[v]])) || length(fit[[v]]) != nfeat) {
      bad(paste0("`", v, "` must be a vector of ", nfeat, " doubles"))
    }
  }
  # Sums of squares: never below zero (NaN and +Inf arise from overflow).
  if (any(fit$sqgrad < 0, na.rm = TRUE)) bad("`sqgrad` must not be negative")
  for (p in c("alpha", "beta", "lambda1", "lambda2")) {
    positive <- p == "alpha"
    x <- fit[[p]]
    if (!(is_single_number(x) && is.finite(x) && (if (positive) x > 0 else x >= 0))) {
      bad(paste0("`", p, "` must be a finite number ", if (positive) "> 0" else ">= 0"))
    }
  }
  if (!is.null(fit$features) &&
      (!is.character(fit$features) || length(fit$features) != fit$nfeat)) {
    bad(paste("`features` must be NULL or", fit$nfeat, "names"))
  }
  lv <- fit$levels
  if (!is.null(lv) && (!is.character(lv) || length(lv) != 2 || anyNA(lv) || lv[1] == lv[2])) {
    bad("`levels` must be NULL or two distinct levels")
  }
  h <- fit$history
  if (!is.data.frame(h) || !identical(names(h), c("rows", "epochs"))) {
    bad("`history` must be a data frame of rows and epochs")
  }
  counts <- c(h$rows, h$epochs)
  if (!is.numeric(counts) || anyNA(counts) || any(counts < 0 | counts != trunc(counts))) {
    bad("`history` must hold whole numbers >= 0")
  }
  if (!is_single_number(fit$steps) || !is_single_number(fit$epochs) ||
      fit$steps != sum(h$rows * h$epochs) || fit$epochs != sum(h$epochs)) {
    bad("`steps` and `epochs` must agree with `history`")
  }
  if (fit$save_loss && (!is.double(fit$loss) || length(fit$loss) != fit$steps)) {
    bad("`loss` must hold one double per step")
  }
  if (!fit$save_loss && !is.null(fit$loss)) bad("`loss` must be NULL when `save_loss` is FALSE")
  fit
}
