#' Fit an online logistic regression with FTRL-Proximal
#'
#' Trains a binary logistic-regression model online, one row at a time in
#' stored order, with the per-coordinate FTRL-Proximal update under L1 and
#' L2 regularisation, starting from a model of zeros. The library reads the
#' data where R holds it (a dense double matrix, or the slots of a
#' `dgCMatrix` or `dgRMatrix`) without copying it, and trains every epoch in
#' one call, which can be interrupted with Ctrl-C (the fit is then not
#' returned; nothing passed in has changed).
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
#' With `weights`, a row's gradient is multiplied by its weight before it
#' enters the update (an importance weight): weight 2 counts like the row
#' twice in the sum of squared gradients, weight 0 leaves the accumulators
#' as they were (the row is still scored, and its active features' weights
#' are still refreshed). All weights 1 give exactly the model of no weights.
#'
#' @param x The features, one row per example: a numeric, integer or
#'   logical matrix, a data frame of such columns, or a sparse matrix from
#'   the Matrix package. A `dgCMatrix` is trained as it is, other sparse
#'   classes other than `dgRMatrix` (also read as it is) are converted to
#'   one, and dense Matrix classes are trained as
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
#' @param weights `NULL`, or one finite weight >= 0 per row of `x`.
#' @param save_loss How much of the progressive log loss to keep, for
#'   [summary()][summary.zendrel()] and [plot()][plot.zendrel()]:
#'   `"summaries"` (or `TRUE`, the default) keeps, for each training call,
#'   at most 1,000 blocks of consecutive steps (one per epoch, or equal
#'   groups of whole epochs when a call has more), each with its sum of
#'   losses and counts, so the record does not grow with the number of
#'   steps; `"steps"` keeps in addition every step's loss (8 bytes a step);
#'   `"none"` (or `FALSE`) keeps nothing.
#' @param progress `TRUE` to show a progress bar (from cli, when it is
#'   installed) while training, with rows per second; it moves about once a
#'   second. The model is the same with or without it.
#' @param validation A held-out set scored while training: `list(x =,
#'   y =)` in the forms `x` and `y` take (for the formula method, a data
#'   frame with the label column). The library scores it within the
#'   training call, with the weights as they stand at the end of every epoch
#'   (and within epochs, see `validation_every`), exactly as
#'   [predict()][predict.zendrel()] would, and computes its log loss and AUC
#'   as [zendrel_eval()] does, to the bit. They are kept in the fit as
#'   `validation`, a data frame of `epoch` (epochs trained so far, counted
#'   over the fit; a fraction within an epoch), `step` (steps trained so
#'   far), `logloss` and `auc`, shown by [summary()][summary.zendrel()] and
#'   [plot()][plot.zendrel()]. The model is the same, bit for bit, as
#'   without validation.
#' @param holdout_every Instead of `validation`, a whole number k >= 2: rows
#'   k, 2k, 3k, ... of the data are never trained on and form the held-out
#'   set.
#' @param early_stopping With a held-out set, a whole number n: training
#'   stops once the held-out log loss has not improved for n evaluations in
#'   a row, and the fit of the best evaluation is returned (the model as it
#'   was then, not retrained: the library keeps a copy of `w`, `z` and
#'   `sqgrad` at each improvement). Its loss record and `history` end at
#'   that evaluation; one kept within an epoch has that epoch's rows so far
#'   as a `history` row of its own. `stopping` in the fit gives the
#'   `kept_epoch`, `kept_step`, `epochs_trained` and the `reason` training
#'   stopped.
#' @param validation_every With a held-out set, `NULL` (the default) to
#'   evaluate it at the end of every epoch only; or a whole number k >= 1 to
#'   evaluate it also after steps k, 2k, ... of every epoch (counted from the
#'   epoch's first row), for long epochs. Each evaluation scores every
#'   held-out row, so k much smaller than the held-out set makes training
#'   slower.
#' @param standardize For a dense matrix, `TRUE` to centre each column on
#'   its mean and divide it by its standard deviation (1 for a constant
#'   column), both kept in the fit as `scaling` and applied to every later
#'   matrix ([predict()][predict.zendrel()], [zendrel_continue()], the
#'   held-out set); `coef(fit, scale = "original")` maps the weights back.
#'   Sparse matrices are never centred (it would fill them): `TRUE` is an
#'   error for them. A formula fit standardises by default (see
#'   [zendrel.formula()]).
#' @param threads The most threads the call may use: to build the row index
#'   of a `dgCMatrix` (in windows of rows, two held at a time, the next one
#'   built while the last trains; held whole for several epochs on one
#'   thread), to encode the rows of a formula's data and to score a
#'   held-out set. Training itself is one sequential pass, and every result
#'   is identical for any number of threads. The default is the option
#'   `zendrel.threads` when set, otherwise 2: the most R's package checks
#'   let a package take unasked, and results never depend on it.
#' @param family The model: `"binomial"` (the default: binary logistic
#'   regression, exactly the model described above), `"multinomial"` (a
#'   softmax over the classes of a factor or character `y`, one weight and
#'   one FTRL state per feature and class, all classes trained in the same
#'   pass over the rows), `"gaussian"` (squared loss, identity link: a
#'   numeric `y`) or `"poisson"` (log link: counts `y` >= 0, the mean
#'   `exp(min(eta, 40))`, a cap that keeps `exp()` from overflowing to
#'   infinity). Each step's gradient with respect to the score is the mean
#'   minus the label, and the loss record holds the family's loss (log loss,
#'   multiclass log loss, squared error, Poisson deviance). A held-out set
#'   of a family fit (or of a fit with offsets; `offset =` in
#'   `list(x =, y =, offset =)`) is scored inside the training call, as a
#'   binary fit's is (after every epoch and, with `validation_every`, within
#'   epochs), with the family's figures in `validation`: `logloss` and `accuracy`
#'   (multinomial), `rmse` (gaussian), `deviance` (mean Poisson deviance);
#'   early stopping watches the first. The README says how multinomial
#'   relates to one-versus-rest.
#' @param offset `NULL`, or a fixed part of every row's score, added before
#'   the link: one finite number per row (a matrix of one column per class
#'   for multinomial), such as `log(exposure)` for counts per exposure. A
#'   formula takes `offset(log(exposure))` among its terms instead.
#' @param ... Arguments of the method: for a formula, see
#'   [zendrel.formula()]; the default method takes none beyond those above.
#' @return An object of class `zendrel`, a list holding:
#'   \describe{
#'     \item{`w`, `z`, `sqgrad`}{The model vectors, one element per feature
#'       (the intercept first): the weights, the FTRL accumulators and the
#'       sums of squared gradients. A weight is computed when its feature is
#'       active, just before the row is predicted, so `w[j]` is the weight
#'       used at the last step in which feature `j` was active (the
#'       last-step weights, as the training entry point returns them); `z`
#'       and `sqgrad` include that step's update. [coef()][coef.zendrel()],
#'       [predict()][predict.zendrel()], `print()`, `summary()`,
#'       [zendrel_eval()] and the held-out evaluations use instead the
#'       weights the final `z` and `sqgrad` define (the lazy weight each
#'       feature would take at its next step).}
#'     \item{`alpha`, `beta`, `lambda1`, `lambda2`}{The hyper-parameters.}
#'     \item{`intercept`}{Whether the first feature is the intercept.}
#'     \item{`features`, `nfeat`}{The column names of `x` (`NULL` when it
#'       had none) and its number of columns; for a fit of a formula, the
#'       feature names (`NULL` when hashing) and their number.}
#'     \item{`levels`}{The two levels of a factor `y`, or `NULL`.}
#'     \item{`steps`, `epochs`}{Steps and epochs trained so far.}
#'     \item{`history`}{A data frame with one row per training call
#'       (`zendrel()` and each [zendrel_continue()]): its number of rows and
#'       epochs.}
#'     \item{`save_loss`, `loss_blocks`, `loss`}{What is kept of the losses
#'       (`"none"`, `"summaries"` or `"steps"`); the loss record, a data
#'       frame with one row per block of consecutive steps: the training
#'       `call` it belongs to (the row of `history`), its `first_epoch`
#'       (counted over the fit), `epochs` and `rows` per epoch, `steps`, the
#'       sum of its rows' `weight`s, the `loss` (the weighted sum of the
#'       steps' log losses), the number of `saturated` steps (probability
#'       exactly equal to the 0/1 label: loss 0 by the limit) and of `nan`
#'       steps (probability NaN: the block's mean is then NaN); and, with
#'       `"steps"`, the log loss of every step in the order trained, as the
#'       formula gives it (`NaN` for a saturated step, `Inf` for a
#'       probability of exactly the wrong label). Each step's loss is that
#'       of its row predicted before the update.}
#'     \item{`encoding`}{Only in a fit of a formula ([zendrel.formula()]):
#'       how its data frame columns became features, applied again by
#'       [zendrel_continue()], [predict()][predict.zendrel()] and
#'       [zendrel_encode()].}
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
zendrel <- function(x, ...) {
  UseMethod("zendrel")
}

#' @rdname zendrel
#' @export
zendrel.default <- function(x, y, alpha = 0.1, beta = 1, lambda1 = 0, lambda2 = 0, epochs = 1,
                            intercept = TRUE, weights = NULL, save_loss = TRUE,
                            progress = interactive(), validation = NULL,
                            holdout_every = NULL, early_stopping = NULL,
                            validation_every = NULL, standardize = FALSE,
                            threads = default_threads(),
                            family = c("binomial", "multinomial", "gaussian", "poisson"),
                            offset = NULL, ...) {
  check_dots_empty(...)
  args <- check_fit_args(alpha, beta, lambda1, lambda2, epochs, intercept, save_loss, progress,
                         threads)
  # The library's checks of the data read the call's threads from the
  # option (see native_train()).
  old <- options(zendrel.threads = args$threads)
  on.exit(options(old), add = TRUE)
  val <- check_validation(validation, holdout_every, early_stopping, validation_every)
  family <- check_family(family)
  sp <- split_holdout(val, x, y, weights)
  if (family != "binomial" || !is.null(offset)) {
    if (isTRUE(standardize)) {
      stop_arg("`standardize = TRUE` on a matrix is for family \"binomial\" without an offset; ",
               "centre and scale the columns beforehand, or use the formula method.")
    }
    so <- split_offset(sp$val, offset, NROW(x))
    data <- check_training_x(check_x(sp$x, "x"), args$intercept, "x")
    return(start_family_fit(args, data, sp$y, sp$weights, family, so$offset, val = so$val))
  }
  data <- check_training_x(check_x(sp$x, "x"), args$intercept, "x")
  scaling <- NULL
  if (check_flag(standardize, "standardize")) {
    if (data$layout != "dense") {
      stop_arg("`standardize = TRUE` takes a dense matrix: sparse matrices are never centred ",
               "(it would fill them); divide their columns beforehand, or use the formula method.")
    }
    moments <- lapply(seq_len(data$ncol), function(j) native_moments(data$x[, j]))
    sd <- vapply(moments, `[[`, 0, "sd")
    scaling <- list(center = vapply(moments, `[[`, 0, "mean"),
                    scale = ifelse(is.finite(sd) & sd > 0, sd, 1))
    data <- scale_dense(data, scaling, "x")
  }
  start_fit(args, data, sp$y, sp$weights, val = sp$val, scaling = scaling)
}

# The arguments every new fit takes, checked.
check_fit_args <- function(alpha, beta, lambda1, lambda2, epochs, intercept, save_loss,
                           progress, threads = default_threads()) {
  list(
    params = check_params(alpha, beta, lambda1, lambda2),
    epochs = check_epochs(epochs),
    intercept = check_flag(intercept, "intercept"),
    save_loss = check_save_loss(save_loss),
    progress = check_flag(progress, "progress"),
    threads = check_threads(threads)
  )
}

# Trains a new fit on checked data: labels and weights are checked here.
start_fit <- function(args, data, y, weights, encoding = NULL, val = NULL, scaling = NULL) {
  labels <- check_y(y, data$nobs)
  weights <- check_weights(weights, data$nobs)
  # The model vectors of an untrained fit are NULL until training fills
  # them: the library makes the zeros itself, so a new fit's model exists
  # once, not twice.
  fit <- new_zendrel(
    w = NULL, z = NULL, sqgrad = NULL,
    params = args$params, intercept = args$intercept, features = data$names,
    nfeat = data$ncol, levels = labels$levels, save_loss = args$save_loss,
    encoding = encoding
  )
  fit$scaling <- scaling
  train_zendrel(fit, data, labels$y, weights, args$epochs, args$progress, val, args$threads)
}

# Methods take `...` to match their generic; nothing may hide in it.
check_dots_empty <- function(...) {
  if (...length()) {
    dots <- names(list(...))
    named <- if (is.null(dots)) character(0) else dots[nzchar(dots)]
    stop_arg("`...` must be empty; ",
             if (length(named)) paste0("unknown argument ", quote_names(named))
             else paste(...length(), "unnamed argument(s) given"), ".")
  }
  invisible(TRUE)
}

empty_history <- function() {
  data.frame(rows = double(0), epochs = double(0))
}

empty_loss_blocks <- function() {
  data.frame(call = double(0), first_epoch = double(0), epochs = double(0), rows = double(0),
             steps = double(0), weight = double(0), loss = double(0), saturated = double(0),
             nan = double(0))
}

# Their columns, for validate_zendrel(): data.frame() costs more than a
# one-row prediction.
history_columns <- c("rows", "epochs")
loss_block_columns <- c("call", "first_epoch", "epochs", "rows", "steps", "weight", "loss",
                        "saturated", "nan")

# The one constructor: a fit that has trained `steps` steps over `history`.
new_zendrel <- function(w, z, sqgrad, params, intercept, features, nfeat, levels,
                        save_loss, encoding = NULL, steps = 0, epochs = 0,
                        history = empty_history(),
                        loss_blocks = empty_loss_blocks(),
                        loss = if (save_loss == "steps") double(0) else NULL) {
  fit <- structure(
    list(
      w = w, z = z, sqgrad = sqgrad,
      alpha = params$alpha, beta = params$beta,
      lambda1 = params$lambda1, lambda2 = params$lambda2,
      intercept = intercept, features = features, nfeat = nfeat, levels = levels,
      steps = steps, epochs = epochs, history = history,
      save_loss = save_loss, loss_blocks = loss_blocks, loss = loss
    ),
    class = "zendrel"
  )
  # Only a fit of a formula has an encoding: a fit of a matrix is as it was.
  if (!is.null(encoding)) fit$encoding <- encoding
  fit
}

# The one validator: everything the methods and the library rely on. A fit
# read back from disk or edited by hand goes through here before use. Its
# checks of the model vectors read each vector once and allocate nothing
# as long as as the vector, so that checking a fit costs far less than the
# copy of its model that every training call makes. Scoring reads only the
# weights, so `for_training = FALSE` leaves out the scan of sqgrad.
validate_zendrel <- function(fit, arg = "fit", for_training = TRUE) {
  bad <- function(what) {
    stop_arg("`", arg, "` is not a valid zendrel fit: ", what, ".")
  }
  fields <- c("w", "z", "sqgrad", "alpha", "beta", "lambda1", "lambda2", "intercept",
              "features", "nfeat", "levels", "steps", "epochs", "history", "save_loss",
              "loss_blocks", "loss")
  if (!is.list(fit) || !all(fields %in% names(fit))) {
    bad(paste("it must be a list with the fields", paste(fields, collapse = ", ")))
  }
  if (!is_flag(fit$intercept)) bad("`intercept` must be TRUE or FALSE")
  if (!is_loss_mode(fit$save_loss)) bad("`save_loss` must be \"none\", \"summaries\" or \"steps\"")
  if (!is_count(fit$nfeat)) bad("`nfeat` must be a count")
  fam <- fit$family
  if (!is.null(fam) && !(is.character(fam) && length(fam) == 1 && fam %in% families)) {
    bad(paste0("`family` must be NULL or one of ", quote_names(families)))
  }
  lv <- fit$levels
  if (identical(fam, "multinomial")) {
    if (!is.character(lv) || length(lv) < 2 || anyNA(lv) || anyDuplicated(lv)) {
      bad("`levels` of a multinomial fit must be its two or more distinct classes")
    }
  } else if (!is.null(lv) && (!is.character(lv) || length(lv) != 2 || anyNA(lv) || lv[1] == lv[2])) {
    bad("`levels` must be NULL or two distinct levels")
  }
  nfeat <- (fit$nfeat + fit$intercept) * fit_classes(fit)
  for (v in c("w", "z", "sqgrad")) {
    if (!is_double_vector(fit[[v]], nfeat)) {
      bad(paste0("`", v, "` must be a vector of ", nfeat, " doubles"))
    }
  }
  # Sums of squares: never below zero (NaN and +Inf arise from overflow).
  if (for_training && !all_nonnegative(fit$sqgrad)) bad("`sqgrad` must not be negative")
  for (p in c("alpha", "beta", "lambda1", "lambda2")) {
    positive <- p == "alpha"
    if (!is_rate(fit[[p]], positive)) {
      bad(paste0("`", p, "` must be a finite number ", if (positive) "> 0" else ">= 0"))
    }
  }
  if (!is.null(fit$features) &&
      (!is.character(fit$features) || length(fit$features) != fit$nfeat)) {
    bad(paste("`features` must be NULL or", fit$nfeat, "names"))
  }
  h <- fit$history
  if (!is.data.frame(h) || !identical(names(h), history_columns)) {
    bad("`history` must be a data frame of rows and epochs")
  }
  if (!all_counts(c(h$rows, h$epochs))) bad("`history` must hold whole numbers >= 0")
  if (!is_single_number(fit$steps) || !is_single_number(fit$epochs) ||
      fit$steps != sum(h$rows * h$epochs) || fit$epochs != sum(h$epochs)) {
    bad("`steps` and `epochs` must agree with `history`")
  }
  b <- fit$loss_blocks
  if (!is.data.frame(b) || !identical(names(b), loss_block_columns) ||
      !all(vapply(b, is.double, TRUE))) {
    bad("`loss_blocks` must be a data frame of the loss record's columns")
  }
  if (!all_counts(unlist(b[c("call", "first_epoch", "epochs", "rows", "steps", "saturated", "nan")],
                         use.names = FALSE))) {
    bad("`loss_blocks` must hold counts in its count columns")
  }
  if (fit$save_loss == "none" && nrow(b) > 0) bad("`loss_blocks` must be empty when `save_loss` is \"none\"")
  if (fit$save_loss == "steps" && !is_double_vector(fit$loss, fit$steps)) {
    bad("`loss` must hold one double per step")
  }
  v <- fit$validation
  figures <- c("epoch", "step", family_metric_names(fit_family(fit)))
  if (!is.null(v) && (!is.data.frame(v) || !identical(names(v), figures))) {
    bad(paste0("`validation` must be NULL or a data frame of ", paste(figures, collapse = ", ")))
  }
  if (fit$save_loss != "steps" && !is.null(fit$loss)) {
    bad("`loss` must be NULL unless `save_loss` is \"steps\"")
  }
  # A fit of a formula carries its encoding; it must agree with the model.
  enc <- fit$encoding
  if (!is.null(enc)) {
    if (!is.list(enc) || !all(c("response", "columns", "terms", "hash_bits") %in% names(enc))) {
      bad("`encoding` must be NULL or the encoding of a formula")
    }
    if (is.null(enc$hash_bits)) {
      if (!is.character(fit$features) || length(enc$feature_scale) != fit$nfeat) {
        bad("`encoding` must have one name and one scale per feature")
      }
    } else if (!identical(as.double(fit$nfeat), 2^enc$hash_bits)) {
      bad("`nfeat` must be 2^`hash_bits` for a hashed encoding")
    }
  }
  fit
}
