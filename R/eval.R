#' Evaluate a fit on held-out data
#'
#' Scores rows the model has not been trained on and reports what people
#' check before they use a model: the log loss, the AUC and the calibration
#' (the mean prediction against the observed rate of the event in bins of
#' the prediction).
#'
#' The AUC is the Mann-Whitney rank statistic (ties counted as half), the
#' probability that a random event row scores above a random non-event row;
#' it needs no package beyond R. The log loss clips probabilities to
#' \[1e-15, 1 - 1e-15\], so that one certain mistake gives a large, finite
#' loss rather than `Inf`. Calibration bins are the deciles of the
#' predictions (fewer when predictions tie).
#'
#' @param fit A fit made by [zendrel()] or [zendrel_continue()].
#' @param newdata The rows to score: for a fit of a formula, a data frame
#'   holding the response column unless `y` is given; otherwise anything
#'   [predict()][predict.zendrel()] takes.
#' @param y The labels of the rows, in the kind the fit was trained on; for
#'   a formula fit, by default the response column of `newdata`.
#' @param bins The number of calibration bins, a whole number >= 1.
#' @param newoffset `NULL`, or the offsets of the rows, as in
#'   [predict()][predict.zendrel()].
#' @return An object of class `zendrel_eval`: a list of `logloss`, `auc`,
#'   `n` (rows scored) and `calibration`, a data frame of `bin`, `rows`,
#'   `mean_prediction` and `observed_rate`. It has `print()` and `plot()`
#'   methods (the plot is the calibration curve against the diagonal).
#'   For the other families (see `family` in [zendrel()]) it holds
#'   `family`, `n` and the family's figures: multinomial `logloss`
#'   (multiclass), `accuracy`, `confusion` (a table of predicted against
#'   actual classes) and `calibration` of the top class (the mean
#'   probability of the predicted class against how often it is right, by
#'   bin of that probability); gaussian `rmse`, `mae` and `r_squared`
#'   (against the mean of `y`); poisson `deviance` (the mean Poisson
#'   deviance), `mean_rate` and `mean_count`. The plot of a gaussian or
#'   poisson evaluation draws the observed values against the predicted
#'   ones (means of bins of the prediction).
#' @examples
#' set.seed(1)
#' x <- matrix(rnorm(4000), ncol = 4)
#' y <- rbinom(1000, 1, plogis(x %*% c(1, -1, 0.5, 0)))
#' fit <- zendrel(x[1:700, ], y[1:700], alpha = 0.5, progress = FALSE)
#' zendrel_eval(fit, x[701:1000, ], y[701:1000])
#' @export
zendrel_eval <- function(fit, newdata, y = NULL, bins = 10, newoffset = NULL) {
  fit <- check_fit(fit, "fit", for_training = FALSE)
  if (!is_count(bins) || bins < 1) {
    stop_arg("`bins` must be a whole number >= 1, not ", describe(bins), ".")
  }
  if (is.null(y)) {
    if (is.null(fit$encoding) || !is.data.frame(newdata)) {
      stop_arg("`y` must be given: the labels of the rows of `newdata`.")
    }
    y <- data_labels(fit$encoding, newdata, NULL)
  }
  if (trains_as_family(fit) || !is.null(newoffset)) {
    return(family_eval(fit, newdata, y, bins, newoffset))
  }
  p <- suppressWarnings(predict(fit, newdata))
  labels <- check_y(y, length(p), fit$levels, if (is.null(fit$levels)) "numbers" else "factor")
  y01 <- labels$y
  structure(
    list(logloss = eval_log_loss(p, y01), auc = eval_auc(p, y01), n = length(p),
         calibration = calibration_table(p, y01, bins)),
    class = "zendrel_eval"
  )
}

eval_log_loss <- function(p, y) {
  p <- pmin(pmax(p, 1e-15), 1 - 1e-15)
  -mean(y * log(p) + (1 - y) * log(1 - p))
}

# The rank form of the AUC: the mean rank of the events, less its value
# under no skill, over the number of non-events. Soft labels are rounded to
# their nearer class, as for any 0/1 statistic. NA when one class is absent.
eval_auc <- function(p, y) {
  event <- y >= 0.5
  # Counted in doubles: their product passes 2^31 from about 46,000 rows
  # of each class.
  n1 <- as.double(sum(event))
  n0 <- length(y) - n1
  if (n1 == 0 || n0 == 0) {
    return(NA_real_)
  }
  r <- rank(p)
  (sum(r[event]) - n1 * (n1 + 1) / 2) / (n1 * n0)
}

calibration_table <- function(p, y, bins) {
  if (length(p) == 0) {
    return(data.frame(bin = integer(0), rows = integer(0), mean_prediction = double(0),
                      observed_rate = double(0)))
  }
  breaks <- unique(stats::quantile(p, seq(0, 1, length.out = bins + 1), names = FALSE,
                                   type = 7))
  bin <- if (length(breaks) < 2) rep(1L, length(p)) else findInterval(p, breaks, rightmost.closed = TRUE, all.inside = TRUE)
  rows <- tabulate(bin, nbins = max(bin))
  keep <- rows > 0
  data.frame(bin = seq_along(rows)[keep], rows = rows[keep],
             mean_prediction = (tapply(p, factor(bin, seq_along(rows)), mean))[keep],
             observed_rate = (tapply(y, factor(bin, seq_along(rows)), mean))[keep],
             row.names = NULL)
}

#' @rdname zendrel_eval
#' @param x A `zendrel_eval` object.
#' @param ... Not used by `print()`; further graphical parameters for
#'   `plot()`.
#' @method print zendrel_eval
#' @export
print.zendrel_eval <- function(x, ...) {
  cat("Zendrel evaluation on ", format_count(x$n), " rows\n", sep = "")
  if (!is.null(x$family)) {
    return(print_family_eval(x))
  }
  cat("  log loss: ", format(x$logloss, digits = 4), "\n", sep = "")
  cat("  AUC:      ", format(x$auc, digits = 4), "\n", sep = "")
  cat("\nCalibration (mean prediction against observed rate, by bin of prediction):\n")
  print(x$calibration, row.names = FALSE, digits = 3)
  invisible(x)
}

#' @rdname zendrel_eval
#' @method plot zendrel_eval
#' @export
plot.zendrel_eval <- function(x, ...) {
  if (!is.null(x$family)) {
    return(plot_family_eval(x, ...))
  }
  cal <- x$calibration
  args <- utils::modifyList(
    list(x = cal$mean_prediction, y = cal$observed_rate, type = "b", pch = 19,
         xlim = c(0, 1), ylim = c(0, 1), xlab = "mean prediction", ylab = "observed rate",
         main = sprintf("Calibration (log loss %.4g, AUC %.4g)", x$logloss, x$auc)),
    list(...)
  )
  do.call(graphics::plot, args)
  graphics::abline(0, 1, lty = 3, col = "grey40")
  invisible(x)
}
