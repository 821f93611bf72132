# The methods that read a fit: coef, print, summary and plot.

# The names of the model's features, the intercept first.
feature_labels <- function(fit) {
  cols <- fit$features
  # sprintf(), not paste0(): paste0("V", integer(0)) is "V", not no names.
  if (is.null(cols)) cols <- sprintf("V%d", seq_len(fit$nfeat))
  c(if (fit$intercept) "(Intercept)", cols)
}

#' Weights of a fit
#'
#' @param object A fit made by [zendrel()] or [zendrel_continue()].
#' @param scale `"trained"` for the weights as trained; `"original"` for a
#'   formula fit made with `standardize = TRUE` (the default): each weight
#'   of a standardised numeric column divided by that column's scale, so
#'   that it applies to the column's original values, and the intercept
#'   less each such weight times its column's training mean (the others as
#'   trained). An NA read as the mean then reads as that mean on the
#'   original scale, with the `"col=NA"` weight beside it. A hashed fit
#'   mixes columns in its buckets and has no original scale, nor has an
#'   interaction of a centred column (not a linear function of the raw
#'   columns).
#' @param ... Not used.
#' @return The weights `w` of the model, named by feature with the intercept
#'   (`"(Intercept)"`) first when the model has one. Columns of an `x`
#'   without names are called `V1`, `V2`, ... (and so are the buckets of a
#'   hashed formula fit). Each weight is the one the model's final state
#'   defines: the lazy weight computed from the feature's final `z` and
#'   `sqgrad`, the weight the next training step would use (not `fit$w`,
#'   the weight of the last step in which the feature was active, before
#'   that step's update). For a multinomial
#'   fit, a matrix of one row per feature and one column per class, named
#'   by the classes.
#' @seealso [zendrel()]
#' @importFrom stats coef deviance fitted logLik nobs predict residuals
#' @export
coef.zendrel <- function(object, scale = c("trained", "original"), ...) {
  object <- check_fit(object, "object", for_training = FALSE)
  scale <- match.arg(scale)
  w <- model_weights(object)
  if (scale == "original" && fit_classes(object) > 1) {
    stop_arg("`scale = \"original\"` is not yet available for a multinomial fit.")
  }
  if (scale == "original") {
    divisors <- feature_divisors(object)
    if (is.null(divisors)) {
      stop_arg("`scale = \"original\"` needs one scale per weight, which a hashed fit ",
               "with standardised columns does not have.")
    }
    w <- w / divisors
    centers <- feature_centers(object)
    if (anyNA(centers)) {
      stop_arg("`scale = \"original\"` maps weights of numeric columns alone and of levels; ",
               "this fit has interactions of centred numeric columns, which are no linear ",
               "function of the raw columns (fit it with `standardize = FALSE` for raw ",
               "weights).")
    }
    if (any(centers != 0)) {
      if (!object$intercept) {
        stop_arg("`scale = \"original\"` of a fit with centred columns needs its intercept.")
      }
      # Each centred feature's weight times its center leaves the intercept.
      w[1] <- w[1] - sum(w[-1] * centers[-1])
    }
  }
  w <- family_weights(object, w)
  if (is.matrix(w)) {
    rownames(w) <- feature_labels(object)
    return(w)
  }
  stats::setNames(w, feature_labels(object))
}

#' Print a fit
#'
#' @param x A fit made by [zendrel()] or [zendrel_continue()].
#' @param ... Not used.
#' @return `x`, invisibly.
#' @seealso [summary.zendrel()]
#' @method print zendrel
#' @export
print.zendrel <- function(x, ...) {
  x <- check_fit(x, "x")
  cat("Zendrel fit: ", family_title(fit_family(x)), " (FTRL-Proximal)\n", sep = "")
  if (trains_as_family(x)) cat("  family:    ", family_text(x), "\n", sep = "")
  cat("  features:  ", feature_text(x), "\n", sep = "")
  cat("  trained:   ", format_count(x$epochs), " epochs, ", format_count(x$steps),
      " steps\n", sep = "")
  cat("  ", params_text(x), "\n", sep = "")
  blocks <- epoch_losses(x)
  if (nrow(blocks) > 0) {
    last <- blocks[nrow(blocks), ]
    span <- if (last$first_epoch == last$last_epoch) {
      "last epoch"
    } else {
      paste0("epochs ", format_count(last$first_epoch), "-", format_count(last$last_epoch))
    }
    cat("  ", last$loss, " ", family_loss_name(fit_family(x)), ", ", span, ": ",
        format(last$mean_loss, digits = 4),
        if (last$loss == "progressive") " (an estimate for new rows)",
        "\n", sep = "")
  }
  invisible(x)
}

# The family of a family fit, its link and loss, and its classes.
family_text <- function(fit) {
  family <- fit_family(fit)
  paste0(family, " (", family_link_name(family), " link, ", family_loss_name(family), ")",
         if (family == "multinomial") {
           paste0(", ", length(fit$levels), " classes: ", paste(fit$levels, collapse = ", "))
         })
}

feature_text <- function(fit, w = model_weights(fit)) {
  nonzero <- sum(w != 0 | is.na(w))
  bad <- sum(!is.finite(w))
  paste0(fit$nfeat, if (fit$intercept) " + intercept", ", ", nonzero, " non-zero weight",
         if (nonzero != 1) "s",
         if (bad) paste0(", ", bad, " not finite (the model has diverged)"))
}

params_text <- function(fit) {
  p <- vapply(c("alpha", "beta", "lambda1", "lambda2"),
              function(n) format(fit[[n]], digits = 6), "")
  paste(names(p), p, sep = " = ", collapse = ", ")
}

format_count <- function(n) {
  format(n, big.mark = ",", scientific = FALSE, trim = TRUE)
}

# Means of the per-step progressive losses over steps from + 1 to to, for
# vectors of bounds. A step whose probability rounded to exactly its 0/1
# label records NaN (0 times the log of 0); it counts as 0, its limit, when
# the loss record says that every NaN of the fit is such a step
# (`nan_steps` = 0). A step certain of the wrong label records Inf, and so
# does every mean that includes it.
loss_means <- function(loss, from, to, nan_steps = 0) {
  inf <- is.infinite(loss)
  nan <- is.nan(loss)
  loss[inf | (nan & nan_steps == 0)] <- 0
  sums <- c(0, cumsum(loss))
  infs <- c(0, cumsum(inf))
  means <- (sums[to + 1] - sums[from + 1]) / (to - from)
  means[infs[to + 1] > infs[from + 1]] <- Inf
  means
}

# The mean progressive loss of every block of the loss record: a data frame
# of first_epoch, last_epoch, rows (per epoch), steps, mean_loss, saturated
# and nan. A block's mean is its weighted sum over its weight; saturated
# steps count with loss 0, and a block with a NaN step has mean NaN.
#
# `loss` says what the mean measures. The first epoch of a training call
# predicts every row before learning from it: its loss is progressive, an
# honest estimate of the loss on new rows (as long as the call's rows are
# new to the model). Every later epoch predicts rows the model has already
# learned from, so its loss is a training loss and flatters the model.
epoch_losses <- function(fit) {
  b <- fit$loss_blocks
  mean_loss <- b$loss / b$weight
  mean_loss[b$nan > 0] <- NaN
  call_start <- stats::ave(b$first_epoch, b$call, FUN = min)
  first_pass <- b$first_epoch == call_start & b$epochs == 1
  data.frame(first_epoch = b$first_epoch, last_epoch = b$first_epoch + b$epochs - 1,
             rows = b$rows, steps = b$steps,
             loss = ifelse(first_pass, "progressive", "training"), mean_loss = mean_loss,
             saturated = b$saturated, nan = b$nan)
}

#' Summarise a fit
#'
#' @param object A fit made by [zendrel()] or [zendrel_continue()].
#' @param x A `summary.zendrel` object.
#' @param ... Not used.
#' @return `summary()` returns an object of class `summary.zendrel`, a list
#'   of `steps`, `epochs`, `features` (the number of model features, the
#'   intercept included), `nonzero` (the number of non-zero weights), the
#'   hyper-parameters, `history` (one row per training call) and
#'   `epoch_loss`: a data frame with one row per block of the loss record
#'   (an epoch, or a group of whole epochs of a call of more than 1,000
#'   epochs): its `first_epoch` and `last_epoch`, `rows` per epoch, `steps`,
#'   `loss` (`"progressive"` for the first pass of a training call, whose
#'   rows are predicted before they are learned; `"training"` for later
#'   passes, over rows already learned, whose loss is optimistic),
#'   the mean of its progressive log losses (`mean_loss`, weighted by the
#'   row weights), and its numbers of `saturated` steps (probability
#'   exactly equal to the 0/1 label, loss 0 by the limit) and of `nan`
#'   steps (probability NaN, which makes the mean NaN). A step certain of
#'   the wrong label has loss `Inf`, and so has its block's mean. No rows
#'   when the fit keeps no losses. Its `print()` method shows them, with
#'   the largest weights, and returns `x` invisibly.
#' @seealso [zendrel()], [plot.zendrel()]
#' @method summary zendrel
#' @export
summary.zendrel <- function(object, ...) {
  object <- check_fit(object, "object")
  w <- model_weights(object)
  structure(
    list(
      steps = object$steps, epochs = object$epochs,
      features = length(w), nonzero = sum(w != 0 | is.na(w)),
      alpha = object$alpha, beta = object$beta,
      lambda1 = object$lambda1, lambda2 = object$lambda2,
      feature_text = feature_text(object, w), params_text = params_text(object),
      history = object$history, save_loss = object$save_loss,
      epoch_loss = epoch_losses(object),
      validation = object$validation, stopping = object$stopping,
      collisions = hash_collisions(object),
      hash_bits = object$encoding$hash_bits,
      coefficients = coef.zendrel(object),
      family = fit_family(object),
      family_text = if (trains_as_family(object)) family_text(object)
    ),
    class = "summary.zendrel"
  )
}

#' @rdname summary.zendrel
#' @method print summary.zendrel
#' @export
print.summary.zendrel <- function(x, ...) {
  family <- if (is.null(x$family)) "binomial" else x$family
  cat("Zendrel fit: ", family_title(family), " (FTRL-Proximal)\n", sep = "")
  if (!is.null(x$family_text)) cat("  family:    ", x$family_text, "\n", sep = "")
  cat("  features:  ", x$feature_text, "\n", sep = "")
  cat("  trained:   ", format_count(x$epochs), " epochs, ", format_count(x$steps),
      " steps in ", nrow(x$history), " call", if (nrow(x$history) != 1) "s", "\n", sep = "")
  cat("  ", x$params_text, "\n", sep = "")
  if (!is.null(x$collisions) && nrow(x$collisions) > 0) {
    last <- x$collisions[nrow(x$collisions), ]
    cat("  hashing:   2^", x$hash_bits, " buckets; in the last training call ",
        format_count(last$names), " distinct features fell into ", format_count(last$buckets),
        " buckets (", format_count(last$collisions), " collisions)\n", sep = "")
  }
  if (x$save_loss == "none") {
    cat("\nNo progressive loss kept (fitted with `save_loss = FALSE`).\n")
  } else if (nrow(x$epoch_loss) > 0) {
    cat("\nMean ", family_loss_name(family), " per epoch (progressive: the first pass of a ",
        "call, each row ",
        "predicted before it is learned; training: later passes over rows already learned):\n",
        sep = "")
    el <- x$epoch_loss
    if (all(el$first_epoch == el$last_epoch)) {
      el <- cbind(epoch = el$first_epoch, el[-(1:2)])
    }
    if (all(el$saturated == 0)) el$saturated <- NULL
    if (all(el$nan == 0)) el$nan <- NULL
    shown <- if (nrow(el) > 20) el[c(1:10, (nrow(el) - 9):nrow(el)), ] else el
    print(shown, row.names = FALSE, digits = 4)
    if (nrow(el) > 20) cat("(", nrow(el) - 20, " rows not shown)\n", sep = "")
  }
  if (!is.null(x$validation) && nrow(x$validation) > 0) {
    cat(if (family == "binomial") "\nHeld-out log loss and AUC after each evaluation:\n"
        else "\nHeld-out figures after each evaluation:\n")
    v <- x$validation
    shown <- if (nrow(v) > 20) v[c(1:10, (nrow(v) - 9):nrow(v)), ] else v
    print(shown, row.names = FALSE, digits = 4)
    if (!is.null(x$stopping)) cat("Stopped: ", x$stopping$reason, ".\n", sep = "")
  }
  w <- x$coefficients
  if (is.matrix(w)) {
    w <- stats::setNames(as.vector(w), outer(rownames(w), colnames(w), paste, sep = " | "))
  }
  w <- w[w != 0]
  if (length(w)) {
    top <- w[order(-abs(w))][seq_len(min(length(w), 10))]
    cat("\nLargest weights:\n")
    print(round(top, 4))
  }
  invisible(x)
}

#' Plot the progressive loss of a fit
#'
#' Draws, with base graphics, the log loss of the training so far against
#' the steps trained. The first pass of each training call predicts every
#' row before learning from it, so its loss is *progressive*: an honest
#' estimate of the loss on new rows. Later passes predict rows already
#' learned from, so their loss is a *training* loss, lower than what new
#' data would give: to choose the number of epochs, hold rows out and score
#' them with [predict()][predict.zendrel()] instead (filled points are
#' progressive, open points training). With the default loss record
#' (`save_loss = "summaries"`) each point is the mean loss of one block of
#' the record (an epoch, or a group of epochs), drawn at the block's last
#' step. With `save_loss = "steps"` the curve is a trailing moving average
#' of every step's loss, with dotted lines at the epoch boundaries (when
#' there are at most 100 epochs). Losses that are not finite count as in
#' [summary()][summary.zendrel()]: a saturated step as 0, and a point
#' whose steps hold an `Inf` or a NaN probability is not drawn.
#'
#' @param x A fit that keeps its losses (`save_loss` other than `"none"`).
#' @param window With `save_loss = "steps"`, the number of steps each point
#'   averages, a whole number >= 1; by default a hundredth of the steps.
#'   Not used otherwise.
#' @param ... Further graphical parameters for [graphics::plot()], such as
#'   `main`, `ylim` or `col`.
#' @return `x`, invisibly.
#' @seealso [summary.zendrel()]
#' @examples
#' set.seed(1)
#' x <- matrix(rnorm(2000), ncol = 4)
#' y <- rbinom(500, 1, plogis(x %*% c(1, -1, 0.5, 0)))
#' plot(zendrel(x, y, alpha = 0.5, epochs = 10))
#' plot(zendrel(x, y, alpha = 0.5, epochs = 3, save_loss = "steps"))
#' @export
plot.zendrel <- function(x, window = NULL, ...) {
  x <- check_fit(x, "x")
  if (x$save_loss == "none") {
    stop_arg("`x` holds no progressive loss: fit it with `save_loss = TRUE`.")
  }
  if (x$steps == 0) {
    stop_arg("`x` holds no progressive loss: it has not been trained yet.")
  }
  if (is.null(window)) window <- max(1, round(x$steps / 100))
  if (!(is_single_number(window) && is.finite(window) && window >= 1 &&
        window == trunc(window))) {
    stop_arg("`window` must be a whole number >= 1, not ", describe(window), ".")
  }
  loss_name <- family_loss_name(fit_family(x))
  if (x$save_loss == "summaries") {
    b <- epoch_losses(x)
    training <- b$loss == "training"
    args <- utils::modifyList(
      list(x = cumsum(b$steps), y = b$mean_loss, type = "b", xlab = "step",
           pch = ifelse(training, 1, 19), ylab = paste("mean", loss_name, "of each epoch"),
           main = paste0(toupper(substring(loss_name, 1, 1)), substring(loss_name, 2),
                         " by epoch"),
           ylim = finite_range(b$mean_loss)),
      list(...)
    )
    v <- x$validation
    # The held-out figure drawn is the first: the log loss, the RMSE or the deviance.
    if (!is.null(v) && nrow(v) > 0) args$ylim <- finite_range(c(b$mean_loss, v[[3]]))
    plot_titled(args)
    if (!is.null(v) && nrow(v) > 0) {
      graphics::lines(v$step, v[[3]], type = "b", pch = 17, col = "firebrick")
    }
    if (any(training) || !is.null(v)) {
      graphics::legend("topright", bty = "n", pch = c(19, 1, 17),
                       col = c("black", "black", "firebrick"),
                       legend = c("progressive: rows not yet learned",
                                  "training: rows already learned", "held out"))
    }
    return(invisible(x))
  }
  # At most about 2000 points: a line through every step of a long run
  # would only draw ink.
  at <- unique(round(seq(1, x$steps, length.out = min(x$steps, 2000))))
  avg <- loss_means(x$loss, pmax(0, at - window), at, sum(x$loss_blocks$nan))
  args <- utils::modifyList(
    list(x = at, y = avg, type = "l", xlab = "step",
         ylab = paste0(loss_name, ", mean of the last ", format_count(window), " steps"),
         main = paste("Progressive", loss_name), ylim = finite_range(avg)),
    list(...)
  )
  plot_titled(args)
  if (x$epochs > 1 && x$epochs <= 100) {
    ends <- cumsum(rep(x$history$rows, x$history$epochs))
    graphics::abline(v = ends[-length(ends)] + 0.5, lty = 3, col = "grey40")
  }
  invisible(x)
}

# plot() with its title drawn after, shrunk to the width of the device
# when it would not fit (a title is never clipped).
plot_titled <- function(args) {
  main <- args$main
  args$main <- NULL
  do.call(graphics::plot, args)
  if (!is.null(main) && nzchar(main)) {
    width <- graphics::strwidth(main, units = "inches", cex = graphics::par("cex.main"))
    room <- graphics::par("din")[1] * 0.95
    cex <- graphics::par("cex.main") * min(1, room / width)
    graphics::title(main = main, cex.main = cex)
  }
}

nonfinite_weights_text <- function(fit, w = model_weights(fit)) {
  bad <- sum(!is.finite(w))
  if (bad) {
    paste0(format_count(bad), " of the model's weights are not finite")
  } else {
    "the data hold values whose products overflow"
  }
}

# The range of the finite values, for a plot's ylim; a model gone NaN or
# infinite everywhere still gets an (empty) plot.
finite_range <- function(y) {
  y <- y[is.finite(y)]
  if (length(y)) range(y) else c(0, 1)
}

# What a fit cannot give: it keeps no training data.
no_training_data <- function(what) {
  stop_arg("`", what, "()` needs the training data, which a zendrel fit does not keep; ",
           "use `predict(fit, newdata)` on the data you want.")
}

#' Methods that need the training data
#'
#' A zendrel fit keeps its model, not its training data, so `fitted()`,
#' `residuals()`, `deviance()` and `logLik()` stop with a message; score the
#' data with [predict()][predict.zendrel()] instead. `nobs()` gives the
#' number of training steps (rows times epochs, over every call).
#'
#' @param object A fit made by [zendrel()] or [zendrel_continue()].
#' @param ... Not used.
#' @name zendrel-generics
#' @return `nobs()`: the number of training steps. The others do not return.
NULL

#' @rdname zendrel-generics
#' @export
fitted.zendrel <- function(object, ...) no_training_data("fitted")

#' @rdname zendrel-generics
#' @export
residuals.zendrel <- function(object, ...) no_training_data("residuals")

#' @rdname zendrel-generics
#' @export
deviance.zendrel <- function(object, ...) no_training_data("deviance")

#' @rdname zendrel-generics
#' @export
logLik.zendrel <- function(object, ...) no_training_data("logLik")

#' @rdname zendrel-generics
#' @export
nobs.zendrel <- function(object, ...) {
  check_fit(object, "object", for_training = FALSE)$steps
}
