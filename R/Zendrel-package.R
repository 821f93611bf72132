#' Zendrel: online logistic regression with FTRL-Proximal
#'
#' Fits binary logistic regression online, one row at a time, with the
#' per-coordinate FTRL-Proximal update under L1 and L2 regularisation, on
#' dense matrices, data frames and sparse matrices. The model lives in
#' plain R vectors, so training continues exactly where it stopped.
#'
#' Start with [zendrel()]; train further with [zendrel_continue()]; use the
#' fit with [predict()][predict.zendrel()], [coef()][coef.zendrel()],
#' [summary()][summary.zendrel()] and [plot()][plot.zendrel()].
#'
#' Sparse matrices come from the Matrix package, which Zendrel does not
#' load itself: it handles their objects when they are given.
#'
#' @keywords internal
#' @useDynLib Zendrel
"_PACKAGE"
