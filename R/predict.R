#' Predict with a fit
#'
#' Scores new rows with the weights of the model, `coef(object)`.
#'
#' Dense data is scored with the BLAS product of the library's prediction
#' routine; a `dgCMatrix` or `dgRMatrix` by the library's sparse scorer,
#' which reads it in place and sums each row's products over its stored
#' values in ascending column order (the intercept first), so both sparse
#' forms give the same bits. The last bits of a dense score are the BLAS's
#' (its order of summation), so dense and sparse scores of the same rows
#' may differ in the last bits.
#'
#' @param object A fit made by [zendrel()] or [zendrel_continue()].
#' @param newdata The rows to score. For a fit of a formula, a data frame
#'   with the formula's columns (the label column need not be there),
#'   encoded as in training: levels never seen in training have no feature
#'   and add nothing to the score, with a warning naming their terms and
#'   counting their rows. Otherwise as `newx`.
#' @param newx The rows to score, in any form [zendrel()] takes, with the
#'   model's columns: matched by name when both the model and `newx` have
#'   column names (other columns are ignored), by position otherwise.
#' @param type `"response"` for the probability of the event, `"link"` for
#'   the linear score (its log-odds), `"class"` for the predicted label: the
#'   event where its probability exceeds 0.5. Classes are 0/1 integers, or a
#'   factor with the levels of the labels when the model was fitted on a
#'   factor. For the other families (see `family` in [zendrel()]):
#'   `"response"` is a matrix of class probabilities (one column per class,
#'   named by the levels; each row sums to 1) for multinomial, the mean for
#'   gaussian, the rate `exp(min(eta, 40))` for poisson; `"link"` the linear
#'   scores (a matrix of one column per class for multinomial), offsets
#'   included; `"class"`, for multinomial, a factor of the most probable
#'   class (the first on a tie).
#' @param threads The most threads that may score the rows; the scores
#'   are identical for any number (see [zendrel()] for the default).
#' @param newoffset `NULL`, or the offsets of the rows, as `offset` in
#'   [zendrel()]; without it a fit trained with offsets scores with offsets
#'   of 0. A fit of a formula computes its `offset()` terms from `newdata`.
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
predict.zendrel <- function(object, newdata, newx, type = c("response", "link", "class"),
                            threads = default_threads(), ..., newoffset = NULL) {
  object <- check_fit(object, "object", for_training = FALSE)
  type <- check_type(type)
  threads <- check_threads(threads)
  given <- rows_to_score(newdata, newx)
  x <- given$x
  if (!is.null(object$encoding) && is.data.frame(x)) {
    arg <- given$arg
    coded <- encode_frame(object$encoding, object$features, x, arg, grow = FALSE)
    warn_unseen(coded$unseen, arg)
    data <- encoded_data(coded$design, object$features)
    rows <- if (.row_names_info(x) > 0) rownames(x) else NULL
  } else {
    data <- match_features(object, check_x(x, "newx"), "newx")
    rows <- rownames(data$x)
  }
  if (trains_as_family(object) || !is.null(newoffset)) {
    if (!is.null(object$encoding$offsets) && is.data.frame(x)) {
      newoffset <- frame_offset(object$encoding$offsets, x, given$arg)
    }
    return(predict_family(object, data, rows, type, newoffset))
  }
  # A few sparse rows are scored with the weights of their own features.
  out <- if (!is.null(object$z)) native_predict_state(data, object, type != "link")
  if (is.null(out)) {
    out <- native_predict(data, model_weights(object), object$intercept,
                          probability = type != "link", threads = threads)
  }
  if (anyNA(out)) {
    warning("predict() returns NaN for ", format_count(sum(is.na(out))), " of ",
            format_count(length(out)), " rows: ", nonfinite_weights_text(object), ".",
            call. = FALSE)
  }
  if (type == "class") {
    event <- out > 0.5
    out <- if (is.null(object$levels)) {
      as.integer(event)
    } else {
      factor(object$levels[event + 1L], levels = object$levels)
    }
  }
  names(out) <- rows
  out
}

# The rows a predict() method scores, from its `newdata` or (the older name)
# `newx`, and which of the two names it came by. Either may be missing.
rows_to_score <- function(newdata, newx) {
  if (!missing(newdata) && !missing(newx)) {
    stop_arg("`newdata` and `newx` cannot both be given.")
  }
  if (missing(newdata) && missing(newx)) {
    stop_arg("`newdata` must be given: the rows to score.")
  }
  if (missing(newx)) list(x = newdata, arg = "newdata") else list(x = newx, arg = "newx")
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

