#' Predict with a fit
#'
#' Scores new rows with the weights of the model, `coef(object)`.
#'
#' Probabilities of dense data come from the library's prediction routine,
#' the one training uses. Sparse data is scored with the sparse matrix
#' product of Matrix and [stats::plogis()], which evaluates the same
#' logistic function. The last bits of a score depend on the order in
#' which its products are summed, which is the BLAS's for dense data (and
#' may change with the number of rows scored together) and the Matrix
#' package's for sparse data.
#'
#' @param object A fit made by [zendrel()] or [zendrel_continue()].
#' @param newx The rows to score, in any form [zendrel()] takes, with the
#'   model's columns: matched by name when both the model and `newx` have
#'   column names (other columns are ignored), by position otherwise.
#' @param type `"response"` for the probability of the event, `"link"` for
#'   the linear score (its log-odds), `"class"` for the predicted label: the
#'   event where its probability exceeds 0.5. Classes are 0/1 integers, or a
#'   factor with the levels of the labels when the model was fitted on a
#'   factor.
#' @param ... Not used.
#' @return A vector with one element per row of `newx`, named by its row
#'   names when it has them.
#' @seealso [zendrel()], [coef.zendrel()]
#' @examples
#' set.seed(1)
#' x <- matrix(rnorm(2000), ncol = 4)
#' y <- factor(rbinom(500, 1, plogis(x %*% c(1, -1, 0.5, 0))), labels = c("no", "yes"))
#' fit <- zendrel(x, y, alpha = 0.5, epochs = 2)
#' head(predict(fit, x))
#' head(predict(fit, x, type = "link"))
#' table(predicted = predict(fit, x, type = "class"), actual = y)
#' @export
predict.zendrel <- function(object, newx, type = c("response", "link", "class"), ...) {
  object <- check_fit(object, "object")
  type <- check_type(type)
  data <- match_features(object, check_x(newx, "newx"), "newx")
  w <- object$w
  out <- if (data$sparse) {
    x <- if (object$intercept) sparse_with_intercept(data$x) else data$x
    link <- as.vector(x %*% w)
    if (type == "link") link else stats::plogis(link)
  } else if (type == "link") {
    x <- if (object$intercept) dense_with_intercept(data$x) else data$x
    as.vector(x %*% w)
  } else {
    dense_response(data, w, object$intercept)
  }
  if (type == "class") {
    event <- out > 0.5
    out <- if (is.null(object$levels)) {
      as.integer(event)
    } else {
      factor(object$levels[event + 1L], levels = object$levels)
    }
  }
  names(out) <- rownames(data$x)
  out
}

check_type <- function(type) {
  types <- c("response", "link", "class")
  if (identical(type, types)) {
    return(types[1])
  }
  if (!(is.character(type) && length(type) == 1 && type %in% types)) {
    stop_arg("`type` must be one of ", quote_names(types), ", not ", describe(type), ".")
  }
  type
}

# Probabilities through the library, in blocks of rows that keep each
# call's matrix within 2^31 - 1 elements.
dense_response <- function(data, w, intercept) {
  nfeat <- length(w)
  size <- max(1, floor(call_limits()$cells / nfeat))
  out <- double(data$nobs)
  if (data$nobs == 0) {
    return(out)
  }
  for (first in seq(1, data$nobs, by = size)) {
    last <- min(first + size - 1, data$nobs)
    x <- if (first == 1 && last == data$nobs) data$x else data$x[first:last, , drop = FALSE]
    if (intercept) x <- dense_with_intercept(x)
    out[first:last] <- native_predict(x, w)
  }
  out
}

dense_with_intercept <- function(x) {
  cbind(matrix(1, nrow(x), 1), x)
}

# A constant column of ones in front of a dgCMatrix.
sparse_with_intercept <- function(x) {
  n <- x@Dim[1]
  methods::new("dgCMatrix", x = c(rep(1, n), x@x), i = c(seq_len(n) - 1L, x@i),
               p = c(0L, x@p + as.integer(n)), Dim = c(n, x@Dim[2] + 1L),
               Dimnames = list(x@Dimnames[[1]], NULL))
}
