#' Fit from a formula and a data frame
#'
#' Encodes the columns of a data frame named by a formula into sparse
#' features, trains on them as [zendrel()] does, and keeps the encoding in
#' the fit, so that [zendrel_continue()] and [predict()][predict.zendrel()]
#' read later data frames the same way.
#'
#' Each column becomes features by its class:
#' \describe{
#'   \item{numeric, integer}{one feature named by the column, the value as
#'     it is (a value 0 is absent, as in dense data). Classed numbers with a
#'     known meaning (integer64 of bit64, exactly below 2^53) are read
#'     through their own `as.double()`; dates, times, durations and other
#'     classes are refused.}
#'   \item{factor, character, logical}{one feature of value 1 per level,
#'     named `"col=level"`; NA is a level of its own, `"col=NA"`. No level
#'     is dropped.}
#'   \item{list of character vectors}{a bag of tokens: one feature per
#'     distinct token, `"col=token"`, valued by its count in the row.}
#' }
#' Interactions `a:b` (and `a:b:c`) of factors have one feature per
#' combination of levels, `"a=x:b=y"`; of a number and a factor, the number
#' under each level, `"x:b=y"`; of numbers, their product, `"x:z"`. `.`
#' stands for every column but the label, `-` drops terms, and `- 1` or
#' `+ 0` removes the intercept (otherwise `intercept` holds). The columns of
#' an interaction are named in the order of [stats::terms()]' label (the
#' order in which the columns first appear in the formula), as in
#' [stats::model.matrix()]. Functions of columns (such as `log(x)`) are
#' not supported as terms: compute the column first. `offset(expr)` terms
#' of the top-level sum (such as `offset(log(exposure))`) are evaluated
#' among the data frame's columns, with base R's functions, and added to
#' each row's score (for every family; see `offset` in [zendrel()]); the
#' fit keeps the expressions and computes them again from the data frames
#' of [zendrel_continue()] and [predict()][predict.zendrel()].
#'
#' Without `hash_bits` the features form a dictionary, in order of their
#' first appearance in the rows (row by row, terms in formula order, tokens
#' in order; a numeric term appears in every row, even where its value is
#' 0); `coef()` is named by them. Levels first seen when training
#' continues become new features, with a model of zeros, so training in
#' pieces equals training at once. Levels never seen in training have no
#' feature when predicting (they add nothing to the score; `predict()`
#' warns). With `hash_bits = b` the model has 2^b features and each feature
#' name falls in the bucket of its hash; names may share a bucket
#' (collisions).
#'
#' @param formula A formula `label ~ terms`; the label column is read as
#'   `y` of [zendrel()] is.
#' @param data A data frame (a data.frame, tibble or data.table) holding the
#'   columns of the formula.
#' @param ... Further arguments of the default method: `alpha`, `beta`,
#'   `lambda1`, `lambda2`, `epochs`, `intercept`, `weights`, `save_loss`,
#'   `progress`, `family`.
#' @param hash_bits `NULL` for a dictionary of features, or a whole number
#'   from 1 to 30: the model then has 2^`hash_bits` hashed features.
#' @param na_numeric What an NA in a numeric column does: `"error"` stops,
#'   naming the column and row; `"zero"` reads it as 0 (in interactions
#'   too) and adds, to the column's own term, an indicator feature
#'   `"col=NA"` of value 1 in those rows.
#' @param standardize `TRUE` to divide each numeric column by its standard
#'   deviation in `data` (not centred; a column of standard deviation 0 or
#'   NA is left as it is). The scales are stored and applied to later data.
#' @return A `zendrel` fit as from [zendrel()], with its `encoding`.
#' @seealso [zendrel_encode()] for the encoded matrix.
#' @examples
#' df <- data.frame(colour = c("red", "blue", "red", "green"), size = c(1, 3, 2, 5),
#'                  label = c(1, 0, 1, 0))
#' fit <- zendrel(label ~ colour + size, df, alpha = 0.5, epochs = 5, progress = FALSE)
#' coef(fit)
#' predict(fit, df)
#' @export
zendrel.formula <- function(formula, data, ..., hash_bits = NULL,
                            na_numeric = c("error", "zero"), standardize = FALSE) {
  args <- formula_args(...)
  frame <- check_data_frame(data, "data")
  val <- check_validation(args[["validation"]], args$holdout_every, args$early_stopping,
                          args$validation_every)
  args$validation <- args$holdout_every <- args$early_stopping <- args$validation_every <- NULL
  sp <- split_holdout_frame(val, frame, args$weights)
  val <- sp$val
  frame <- sp$frame
  args$weights <- sp$weights
  hash_bits <- check_hash_bits(hash_bits)
  na_numeric <- check_na_numeric(na_numeric)
  standardize <- check_flag(standardize, "standardize")
  family <- check_family(args$family)
  args$family <- NULL
  split <- split_offsets(formula)
  made <- new_encoding(split$formula, frame, hash_bits, na_numeric, standardize)
  if (!is.null(split$offsets)) made$encoding$offsets <- split$offsets
  # As in glm(), `- 1` or `+ 0` in the formula removes the intercept.
  if (!made$intercept) args$intercept <- FALSE
  weights <- args$weights
  args$weights <- NULL
  args <- do.call(check_fit_args, args)
  coded <- encode_frame(made$encoding, character(0), frame, "data", grow = TRUE)
  enc <- record_encoding(made$encoding, coded)
  x <- check_training_x(encoded_data(coded$design, coded$features), args$intercept, "data")
  if (family != "binomial" || !is.null(split$offsets)) {
    return(start_family_fit(args, x, data_labels(enc, frame, NULL), weights, family,
                            frame_offset(split$offsets, frame, "data"), enc, val = val))
  }
  start_fit(args, x, data_labels(enc, frame, NULL), weights, enc, val = val)
}

# The default method's arguments given through `...`, with its defaults.
formula_args <- function(...) {
  args <- list(...)
  defaults <- list(alpha = 0.1, beta = 1, lambda1 = 0, lambda2 = 0, epochs = 1,
                   intercept = TRUE, save_loss = TRUE, progress = interactive())
  known <- c(names(defaults), "weights", "validation", "holdout_every", "early_stopping",
             "validation_every", "family")
  given <- names(args)
  if (length(args) && (is.null(given) || !all(nzchar(given)))) {
    stop_arg("`...` must hold named arguments of `zendrel()` (", quote_names(known, 9), ").")
  }
  unknown <- setdiff(given, known)
  if (length(unknown)) {
    stop_arg("`...` holds ", quote_names(unknown), ", not an argument of `zendrel()`.")
  }
  out <- utils::modifyList(defaults, args[setdiff(given, c("weights", "validation"))])
  out$weights <- args$weights
  out$validation <- args[["validation"]]
  out$family <- if (is.null(args$family)) "binomial" else args$family
  out
}

# The new names and scales of an encoded chunk kept in the encoding, and
# the hashing counts of a training call.
record_encoding <- function(enc, coded) {
  if (is.null(enc$hash_bits)) {
    enc$feature_scale <- coded$feature_scale
  } else {
    enc$hash_calls <- append_rows(enc$hash_calls, as.list(coded$stats))
  }
  enc
}

# The labels of a formula fit: `y` when given, else the label column of
# the data frame.
data_labels <- function(enc, frame, y) {
  if (!is.null(y)) {
    return(y)
  }
  y <- frame[[enc$response]]
  if (is.null(y)) {
    stop_arg("`data` lacks the label column `", enc$response, "`.")
  }
  y
}

#' The encoded matrix of a data frame
#'
#' The sparse matrix of features that a formula fit trains on and scores:
#' the rows of `data` under the encoding of a fit (levels it has not seen
#' have no feature), or under a new encoding of a formula and `data`. It is
#' exactly what the library trains on, value for value; the intercept is
#' not included. `zendrel(formula, data)` equals `zendrel()` on this matrix
#' and the label column, bit for bit.
#'
#' @param fit_or_formula A fit made from a formula, or a formula.
#' @param data A data frame with the columns of the formula.
#' @param sparse `"csc"` for a `dgCMatrix`, `"csr"` for a `dgRMatrix`.
#' @param ... With a formula, `hash_bits`, `na_numeric` and `standardize`
#'   as in [zendrel.formula()].
#' @return A sparse matrix of one row per row of `data`, its columns named
#'   by feature (unnamed when hashing).
#' @seealso [zendrel.formula()]
#' @examples
#' df <- data.frame(colour = c("red", "blue", "red"), size = c(1, 0, 2), label = c(1, 0, 1))
#' zendrel_encode(label ~ colour + size, df)
#' @export
zendrel_encode <- function(fit_or_formula, data, sparse = c("csc", "csr"), ...) {
  sparse <- match_choice(sparse, c("csc", "csr"), "sparse")
  data <- check_data_frame(data, "data")
  if (inherits(fit_or_formula, "formula")) {
    opts <- list(...)
    unknown <- setdiff(names(opts), c("hash_bits", "na_numeric", "standardize"))
    if (length(unknown) || (length(opts) && is.null(names(opts)))) {
      stop_arg("`...` must hold only `hash_bits`, `na_numeric` and `standardize`.")
    }
    enc <- new_encoding(fit_or_formula, data, check_hash_bits(opts$hash_bits),
                        check_na_numeric(if (is.null(opts$na_numeric)) "error" else opts$na_numeric),
                        check_flag(if (is.null(opts$standardize)) FALSE else opts$standardize,
                                   "standardize"))$encoding
    coded <- encode_frame(enc, character(0), data, "data", grow = TRUE)
  } else {
    check_dots_empty(...)
    if (!inherits(fit_or_formula, "zendrel") || is.null(fit_or_formula$encoding)) {
      stop_arg("`fit_or_formula` must be a formula or a fit made from one, not ",
               describe(fit_or_formula), ".")
    }
    fit <- check_fit(fit_or_formula, "fit_or_formula", for_training = FALSE)
    coded <- encode_frame(fit$encoding, fit$features, data, "data", grow = FALSE)
    warn_unseen(coded$unseen, "data")
  }
  x <- native_encode(coded$design, csc = sparse == "csc")
  x@Dimnames <- list(NULL, coded$features)
  x
}

match_choice <- function(x, choices, arg) {
  if (identical(x, choices)) {
    return(choices[1])
  }
  if (!(is.character(x) && length(x) == 1 && !is.na(x) && x %in% choices)) {
    stop_arg("`", arg, "` must be one of ", quote_names(choices), ", not ", describe(x), ".")
  }
  x
}
