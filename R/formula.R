#' Fit from a formula and a data frame
#'
#' Encodes the columns of a data frame named by a formula into sparse
#' features, trains on them as [zendrel()] does, and keeps the encoding in
#' the fit, so that [zendrel_continue()] and [predict()][predict.zendrel()]
#' read later data frames the same way.
#'
#' Each column becomes features by its class:
#' \describe{
#'   \item{numeric, integer}{one feature named by the column, its value
#'     centred and scaled by default (see `standardize`; a value that reads
#'     as 0 is absent, as in dense data). Classed numbers with a
#'     known meaning (integer64 of bit64, exactly below 2^53) are read
#'     through their own `as.double()`; dates, times, durations and other
#'     classes are refused.}
#'   \item{factor, character, logical}{one feature of value 1 per level,
#'     named `"col=level"`; NA is a level of its own, `"col=NA"`. No level
#'     is dropped.}
#'   \item{list of character vectors}{a bag of tokens: one feature per
#'     distinct token, `"col=token"`, valued by its count in the row.}
#' }
#' Feature names never collide: a column name holding `=`, `:` or a
#' backtick, a level or token holding `:` or a backtick, and a level or
#' token that is the string `"NA"` (not a missing value) are written in
#' backticks, as `` `a=b`=c `` or `` colour=`NA` ``; other names are as
#' above. The label never becomes a feature: a term holding it is dropped
#' with a warning, as [stats::glm()] drops it.
#'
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
#' Training reads the encoded rows as a compressed matrix built once, held
#' outside R's heap (about 12 bytes per stored value, freed when R collects
#' it after the call), when the rows are read more than once (`epochs`
#' above 1, and a `validation` frame) or the formula has more than 32 terms
#' or a token column; otherwise, and when that memory cannot be had, each
#' row is assembled from the columns as it is trained on. Both give the
#' same bits.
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
#' @param na_numeric What an NA in a numeric column does: `"mean"` (the
#'   default) reads it as the column's mean in the first training data
#'   (0 once centred; in interactions too) and adds, to the column's own
#'   term, an indicator feature `"col=NA"` of value 1 in those rows, so the
#'   model learns what a missing value says; `"zero"` does the same with
#'   the raw value 0 in place of the mean; `"error"` stops, naming the
#'   column and row. A column that held no NA in training and holds some
#'   when predicting or training on is read the same way, with one warning
#'   naming the column and its number of rows (its indicator has no
#'   weight yet when predicting; training on adds it as a new feature).
#' @param standardize `TRUE` (the default) to centre each numeric column on
#'   its mean in `data` and divide it by its standard deviation there (a
#'   constant column keeps the scale 1): raw-scale columns such as incomes
#'   or amounts would otherwise saturate the model's probabilities at 0 or
#'   1. The means and scales are stored in the encoding and applied to all
#'   later data (training on, predicting, growing the dictionary);
#'   `coef(fit, scale = "original")` gives the weights on the raw columns.
#'   `FALSE` reads the numbers as they are, exactly as before centring was
#'   the default. Instead of `TRUE`, the means and scales may be given: a
#'   fit of a formula (its stored ones) or a named list with `c(mean =,
#'   sd =)` for some numeric columns (the others are measured on `data`).
#'   The mean and standard deviation are summed in long double in row
#'   order, so a stream's first pass over its chunks gives the same bits
#'   as the whole column.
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
                            na_numeric = c("mean", "error", "zero"), standardize = TRUE) {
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
  standardize <- check_standardize(standardize)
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
  x <- check_training_x(encoded_rows(coded$design, coded$features, args$epochs, args$threads),
                        args$intercept, "data")
  if (family != "binomial" || !is.null(split$offsets)) {
    return(start_family_fit(args, x, data_labels(enc, frame, NULL), weights, family,
                            frame_offset(split$offsets, frame, "data"), enc, val = val))
  }
  start_fit(args, x, data_labels(enc, frame, NULL), weights, enc, val = val)
}

# `standardize`: TRUE, FALSE, or the means and scales to use, as a fit
# whose encoding holds them or a named list with an element per numeric
# column, `c(mean =, sd =)`; returned as TRUE, FALSE or a list of
# native_moments()-like entries (mean, sd, na) by column.
check_standardize <- function(standardize) {
  if (is_flag(standardize) || inherits(standardize, "zendrel_moments")) {
    return(standardize)
  }
  if (inherits(standardize, "zendrel")) {
    cols <- standardize$encoding$columns
    if (is.null(cols)) stop_arg("`standardize` must be a fit of a formula, TRUE or FALSE.")
    cols <- Filter(function(c) c$kind == "numeric", cols)
    return(lapply(cols, function(c) {
      list(mean = if (is.null(c$center) || c$center == 0) c(c$mean, 0)[1] else c$center,
           sd = c$scale, na = isTRUE(c$na_seen))
    }))
  }
  ok <- is.list(standardize) && length(standardize) && !is.null(names(standardize)) &&
    all(vapply(standardize, function(v) {
      is.numeric(v) && length(v) == 2 && all(c("mean", "sd") %in% names(v)) && all(is.finite(v))
    }, NA))
  if (!ok) {
    stop_arg("`standardize` must be TRUE, FALSE, a fit of a formula or a named list of ",
             "`c(mean =, sd =)` by column, not ", describe(standardize), ".")
  }
  lapply(standardize, function(v) list(mean = v[["mean"]], sd = v[["sd"]], na = FALSE))
}

# The default method's arguments given through `...`, with its defaults.
formula_args <- function(...) {
  args <- list(...)
  defaults <- list(alpha = 0.1, beta = 1, lambda1 = 0, lambda2 = 0, epochs = 1,
                   intercept = TRUE, save_loss = TRUE, progress = interactive(),
                   threads = default_threads())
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
  for (v in coded$na_cols) enc$columns[[v]]$na_seen <- TRUE
  if (is.null(enc$hash_bits)) {
    enc$feature_scale <- coded$feature_scale
    enc$feature_center <- coded$feature_center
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
                        check_na_numeric(if (is.null(opts$na_numeric)) "mean" else opts$na_numeric),
                        check_standardize(if (is.null(opts$standardize)) TRUE else opts$standardize))$encoding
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
