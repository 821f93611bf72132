# Argument checks shared by every exported function. The library checks
# nothing, so everything it relies on is established here, before any
# native call: storage types, dimensions, finiteness, ranges and the
# 32-bit limits. Each check either returns the value in the form the
# caller needs or stops with a message that names the argument.

stop_arg <- function(...) {
  stop(paste0(...), call. = FALSE)
}

# A short description of a value for error messages: the value itself when
# it is a single number or string, its kind and length otherwise.
describe <- function(x) {
  if (is.null(x)) {
    return("NULL")
  }
  if (is.atomic(x) && length(x) == 1 && is.null(dim(x)) && !is.factor(x)) {
    if (is.character(x)) {
      return(encodeString(x, quote = "\""))
    }
    if (is.numeric(x) || is.logical(x)) {
      return(format(x, digits = 15))
    }
  }
  if (is.object(x) && !is.factor(x)) {
    return(paste0("an object of class <", class(x)[1], ">"))
  }
  kind <- if (is.factor(x)) {
    "factor"
  } else if (is.matrix(x) && is.atomic(x)) {
    paste(typeof(x), "matrix")
  } else if (is.atomic(x)) {
    paste(typeof(x), "vector")
  } else {
    typeof(x)
  }
  kind <- paste(if (grepl("^[aeiou]", kind)) "an" else "a", kind)
  if (is.null(dim(x))) paste(kind, "of length", length(x)) else kind
}

quote_names <- function(x, max = 5) {
  shown <- encodeString(utils::head(x, max), quote = "\"")
  if (length(x) > max) shown <- c(shown, "...")
  paste(shown, collapse = ", ")
}

# Small predicates, shared by the argument checks and validate_zendrel().
is_single_number <- function(x) {
  is.numeric(x) && length(x) == 1 && is.null(dim(x)) && !is.na(x)
}

is_flag <- function(x) {
  is.logical(x) && length(x) == 1 && is.null(dim(x)) && !is.na(x)
}

is_count <- function(x) {
  is_single_number(x) && is.finite(x) && x >= 0 && x == trunc(x)
}

# The threads a call may use (at most 64 are started). Results are the same
# for any number, so the default is about the machine, not the model: the
# option zendrel.threads when set, else 2, the most that R's package
# checks let a package take unasked.
default_threads <- function() {
  getOption("zendrel.threads", 2L)
}

check_threads <- function(threads) {
  if (!is_count(threads) || threads < 1) {
    stop_arg("`threads` must be a whole number >= 1, not ", describe(threads), ".")
  }
  as.integer(min(threads, 64))
}

# Whole numbers >= 0, every one of them (TRUE for none).
all_counts <- function(x) {
  is.numeric(x) && !anyNA(x) && all(x >= 0 & x == trunc(x))
}

# alpha must be finite and > 0; beta, lambda1 and lambda2 finite and >= 0.
is_rate <- function(x, positive) {
  is_single_number(x) && is.finite(x) && (if (positive) x > 0 else x >= 0)
}

is_loss_mode <- function(x) {
  is.character(x) && length(x) == 1 && !is.na(x) && x %in% c("none", "summaries", "steps")
}

# A plain double vector of length n: no dim, no class.
is_double_vector <- function(x, n) {
  is.double(x) && is.null(dim(x)) && !is.object(x) && length(x) == n
}

# No value below zero; NaN and NA pass. min() reads the vector once and
# allocates nothing, where `any(x < 0)` would allocate its length in logicals.
all_nonnegative <- function(x) {
  length(x) == 0 || !isTRUE(suppressWarnings(min(x, na.rm = TRUE)) < 0)
}

check_rate <- function(x, arg, positive) {
  if (!is_rate(x, positive)) {
    stop_arg("`", arg, "` must be a finite number ", if (positive) "> 0" else ">= 0",
             ", not ", describe(x), ".")
  }
  as.double(x)
}

check_params <- function(alpha, beta, lambda1, lambda2) {
  list(
    alpha = check_rate(alpha, "alpha", positive = TRUE),
    beta = check_rate(beta, "beta", positive = FALSE),
    lambda1 = check_rate(lambda1, "lambda1", positive = FALSE),
    lambda2 = check_rate(lambda2, "lambda2", positive = FALSE)
  )
}

check_epochs <- function(epochs) {
  if (!is_count(epochs)) {
    stop_arg("`epochs` must be a whole number >= 0, not ", describe(epochs), ".")
  }
  as.double(epochs)
}

# Steps are counted in doubles, exactly up to 2^53: a fit's step count must
# stay countable, whatever the epochs and rows.
check_steps <- function(done, nobs, epochs) {
  if (done + nobs * epochs > 2^53) {
    stop_arg("`epochs` = ", format(epochs), " over ", format(nobs), " rows makes more than ",
             "2^53 steps, more than can be counted.")
  }
  invisible(TRUE)
}

check_flag <- function(x, arg) {
  if (!is_flag(x)) {
    stop_arg("`", arg, "` must be TRUE or FALSE, not ", describe(x), ".")
  }
  x
}

# How much of the progressive loss a fit keeps: "none", "summaries" (sums
# per block of epochs, the default, TRUE) or "steps" (also every step's
# loss, 8 bytes a step). FALSE means "none".
check_save_loss <- function(x) {
  modes <- c("none", "summaries", "steps")
  if (isTRUE(x)) {
    return("summaries")
  }
  if (isFALSE(x)) {
    return("none")
  }
  if (!(is.character(x) && length(x) == 1 && !is.na(x) && x %in% modes)) {
    stop_arg("`save_loss` must be TRUE, FALSE, \"none\", \"summaries\" or \"steps\", not ",
             describe(x), ".")
  }
  x
}

# Row weights: NULL, or one finite number >= 0 per row, as doubles.
check_weights <- function(weights, nobs) {
  if (is.null(weights)) {
    return(NULL)
  }
  if (!is.null(dim(weights)) && length(dim(weights)) == 1) weights <- as.vector(weights)
  if (!(is.numeric(weights) || is.logical(weights)) || !is.null(dim(weights)) ||
      is.object(weights)) {
    stop_arg("`weights` must be NULL or a numeric vector, not ", describe(weights), ".")
  }
  if (length(weights) != nobs) {
    stop_arg("`weights` must have one weight per row of `x` (", nobs, "), not ",
             length(weights), ".")
  }
  fault <- native_check_values(weights, "weights")
  if (!is.null(fault)) {
    k <- fault[2]
    stop_arg("`weights` must be finite numbers >= 0; found ", format(weights[k]),
             " at position ", k, ".")
  }
  as.double(weights)
}

# Whether numbers hold NA, NaN or an infinity. anyNA(), min() and max() each
# read the values once and allocate nothing (is.finite() would allocate a
# logical vector as long as the data, and range() copies it); only an error
# needs to find the position.
has_nonfinite <- function(values) {
  anyNA(values) || (length(values) > 0 && (is.infinite(min(values)) || is.infinite(max(values))))
}

# The value of a matrix at (1-based) position k, and where it lies, as text.
where_nonfinite <- function(values, nobs, k) {
  k <- k - 1
  paste0(format(values[k + 1]), " at row ", k %% nobs + 1, ", column ", k %/% nobs + 1)
}

encode_hint <- function(arg) {
  paste0("encode it as numbers first, e.g. with `model.matrix(~ ., ", arg,
         ")` or `Matrix::sparse.model.matrix(~ ., ", arg, ")`")
}

# Turns x into one of the three forms the engine reads in place and checks
# its values. Returns list(layout, x, nobs, ncol, names): layout "dense"
# (x a double matrix), "csc" (a dgCMatrix) or "csr" (a dgRMatrix); names
# the column names or NULL.
check_x <- function(x, arg = "x") {
  if (inherits(x, "zendrel_rows")) {
    return(check_compressed(x, arg))
  }
  if (inherits(x, "simple_triplet_matrix")) {
    x <- triplet_as_dgc(x)
  }
  if (is.data.frame(x)) {
    x <- data_frame_matrix(x, arg)
  }
  # Matrix is loaded whenever one of its objects exists.
  if (isS4(x) && class(x)[1] %in% c("dgCMatrix", "dgRMatrix")) {
    return(check_compressed(x, arg))
  }
  if (isS4(x) && methods::is(x, "Matrix")) {
    # Converting an object with inconsistent slots can read past its arrays
    # inside Matrix's own code, so nothing touches it before it is checked.
    valid <- methods::validObject(x, test = TRUE, complete = TRUE)
    if (!isTRUE(valid)) {
      stop_arg("`", arg, "` is not a valid ", class(x)[1], ": ", valid)
    }
    if (methods::is(x, "sparseMatrix")) {
      return(check_sparse(as_compressed(x), arg))
    }
    x <- as.matrix(x)
  }
  if (!is.matrix(x)) {
    stop_arg("`", arg, "` must be a matrix, a data frame or a sparse matrix from ",
             "Matrix, not ", describe(x), ".")
  }
  if (is.object(x) && !identical(class(x), c("matrix", "array"))) {
    stop_arg("`", arg, "` must be a plain matrix, not one of class <", class(x)[1],
             ">; convert it with `as.matrix()` or `unclass()` if its numbers mean what ",
             "they say.")
  }
  if (!typeof(x) %in% c("double", "integer", "logical")) {
    hint <- if (is.character(x)) "; convert it to numbers first" else ""
    stop_arg("`", arg, "` must be a numeric, integer or logical matrix, not ",
             describe(x), hint, ".")
  }
  fault <- native_check_values(x, "row")
  if (!is.null(fault)) {
    stop_arg("`", arg, "` must not contain NA, NaN or infinite values; found ",
             where_nonfinite(x, nrow(x), fault[2]), ".")
  }
  if (!is.double(x)) storage.mode(x) <- "double"
  list(layout = "dense", x = x, nobs = nrow(x), ncol = ncol(x), names = colnames(x))
}

data_frame_matrix <- function(x, arg) {
  cols <- lapply(names(x), function(name) column_as_double(x[[name]], name, arg))
  names <- if (length(x)) names(x) else NULL
  rows <- if (.row_names_info(x) > 0) rownames(x) else NULL
  matrix(as.double(unlist(cols, use.names = FALSE)), nrow = nrow(x), ncol = length(x),
         dimnames = list(rows, names))
}

# One data frame column as doubles. A classed column is read only when its
# class says what its numbers mean: integer64 (bit64) through its own
# as.double(), exact below 2^53; dates, times and anything unknown are
# refused rather than read as raw bits.
column_as_double <- function(col, name, arg) {
  what <- paste0("`", arg, "` column `", name, "`")
  if (is.factor(col) || is.character(col)) {
    stop_arg(what, " is ", if (is.factor(col)) "a factor" else "character", "; ",
             encode_hint(arg), ".")
  }
  if (inherits(col, c("Date", "POSIXt", "difftime"))) {
    stop_arg(what, " is a ", class(col)[1], "; encode it as numbers or a factor first ",
             "(e.g. `as.numeric()` or `factor(format())`).")
  }
  if (inherits(col, "integer64")) {
    # bit64 warns of the precision it loses; the check below says more.
    values <- suppressWarnings(as.double(col))
    # Past 2^53 doubles skip integers, and the conversion rounds silently:
    # 2^53 + 1 comes back as 2^53.
    big <- which(abs(values) >= 2^53)
    if (length(big)) {
      stop_arg(what, " holds integers of 2^53 or more, which doubles cannot hold exactly; ",
               "found one at row ", big[1], ".")
    }
    return(values)
  }
  if (is.object(col) || !(is.numeric(col) || is.logical(col)) || !is.null(dim(col))) {
    stop_arg(what, " must be numeric, integer or logical, not ", describe(col),
             if (is.object(col)) "; convert it with `as.numeric()` if its numbers mean what they say",
             ".")
  }
  col
}

# A slam simple_triplet_matrix (tm's document-term matrices) as a dgCMatrix;
# repeated entries are summed, as slam does.
triplet_as_dgc <- function(x) {
  dn <- x$dimnames
  Matrix::sparseMatrix(i = x$i, j = x$j, x = as.double(x$v), dims = c(x$nrow, x$ncol),
                       dimnames = if (is.null(dn)) NULL else unname(dn), repr = "C")
}

# Any sparse Matrix class as a dgCMatrix or a dgRMatrix, the two the engine
# reads in place: a dgRMatrix stays as it is, everything else becomes
# compressed sparse columns with double values.
as_compressed <- function(x) {
  if (methods::is(x, "dgCMatrix") || methods::is(x, "dgRMatrix")) {
    return(x)
  }
  methods::as(methods::as(methods::as(x, "CsparseMatrix"), "generalMatrix"), "dMatrix")
}

# A dgCMatrix or dgRMatrix as the engine reads it, checked by the library in
# one pass over its slots: what validObject() would establish for the
# engine (offsets, indices in range and strictly increasing, lengths, slot
# types) and the finiteness of every value, at a fraction of the cost.
# Also rows as a reader holds them ("zendrel_rows": a list with the slots p,
# j, x and Dim of a dgRMatrix as attributes), which need no Matrix: the
# slots are read as attributes, as the library reads them.
check_compressed <- function(x, arg) {
  csr <- class(x)[1] %in% c("dgRMatrix", "zendrel_rows")
  layout <- if (csr) "csr" else "csc"
  problem <- native_check_sparse(x, layout)
  if (is.character(problem)) {
    stop_arg("`", arg, "` is not a valid ", class(x)[1], ": ", problem, ".")
  }
  if (is.numeric(problem)) {
    k <- problem
    major <- findInterval(k - 1, attr(x, "p"), left.open = FALSE, rightmost.closed = FALSE)
    minor <- attr(x, if (csr) "j" else "i")[k] + 1
    stop_arg("`", arg, "` must not contain NA, NaN or infinite values; found ",
             format(attr(x, "x")[k]), " at row ", if (csr) major else minor, ", column ",
             if (csr) minor else major, ".")
  }
  dim <- attr(x, "Dim")
  list(layout = layout, x = x, nobs = dim[1], ncol = dim[2], names = attr(x, "Dimnames")[[2]])
}

check_sparse <- function(x, arg) {
  check_compressed(x, arg)
}

# Training data also needs a feature the model can hold: at least one
# column or the intercept, room for the intercept in a 32-bit count, and no
# second intercept.
check_training_x <- function(data, intercept, arg = "x") {
  if (data$ncol == 0 && !intercept) {
    stop_arg("`", arg, "` must have at least one column when `intercept = FALSE`.")
  }
  if (data$ncol + intercept > .Machine$integer.max) {
    stop_arg("`", arg, "` must have fewer than ", .Machine$integer.max, " columns.")
  }
  if (intercept && "(Intercept)" %in% data$names) {
    stop_arg("`", arg, "` already has an \"(Intercept)\" column; drop it or use ",
             "`intercept = FALSE`.")
  }
  data
}

# Labels as doubles in [0, 1]. A factor's second level is the event; a fit
# made on a factor keeps its levels, and later factor labels must have them.
# `fit_labels` says what a fit being continued was trained on: "none" (a new
# fit), "factor" or "numbers"; labels keep their meaning, so a factor fit
# takes only that factor and a fit on numbers only numbers or logicals.
# Returns list(y, levels).
check_y <- function(y, nobs, levels = NULL, fit_labels = "none") {
  if (!is.null(dim(y)) && length(dim(y)) == 1) y <- as.vector(y)
  if (fit_labels == "factor" && !is.factor(y)) {
    stop_arg("`y` must be a factor with the levels of the fit's labels (", quote_names(levels),
             "), not ", describe(y), "; for 0/1 numbers use `factor(y, levels = 0:1, labels = c(",
             quote_names(levels), "))`.")
  }
  if (fit_labels == "numbers" && is.factor(y)) {
    stop_arg("`y` must be numbers in [0, 1] or logical, as the labels the fit was trained ",
             "on, not a factor; convert it with `as.integer(y == \"", levels(y)[nlevels(y)],
             "\")` or similar.")
  }
  if (is.factor(y)) {
    if (nlevels(y) != 2) {
      stop_arg("`y` must be a factor with exactly two levels, not ", nlevels(y),
               if (nlevels(y) > 0) paste0(" (", quote_names(levels(y)), ")"), ".")
    }
    if (!is.null(levels) && !identical(levels(y), levels)) {
      stop_arg("`y` must have the levels of the fit's labels (", quote_names(levels),
               "), not ", quote_names(levels(y)), ".")
    }
    levels <- levels(y)
    values <- as.double(unclass(y)) - 1
  } else if ((is.numeric(y) || is.logical(y)) && is.null(dim(y))) {
    values <- as.double(y)
  } else {
    hint <- if (is.character(y)) "; use `factor(y)` for text labels" else ""
    stop_arg("`y` must be numeric in [0, 1], logical, or a factor with two levels, not ",
             describe(y), hint, ".")
  }
  if (length(values) != nobs) {
    stop_arg("`y` must have one label per row of `x` (", nobs, "), not ", length(values), ".")
  }
  # The reader the learner's quick path reads labels with.
  fault <- native_check_values(values, "labels")
  if (!is.null(fault) && fault[1] == 1) {
    stop_arg("`y` must not contain NA, NaN or infinite values; found ",
             format(y[fault[2]]), " at position ", fault[2], ".")
  }
  if (!is.null(fault)) {
    stop_arg("`y` must lie in [0, 1] (0/1 labels or soft labels); found ",
             format(values[fault[2]], digits = 17), " at position ", fault[2], ".")
  }
  list(y = values, levels = levels)
}

check_fit <- function(fit, arg = "fit", for_training = TRUE) {
  if (!inherits(fit, "zendrel")) {
    stop_arg("`", arg, "` must be a zendrel fit made by `zendrel()`, not ", describe(fit), ".")
  }
  validate_zendrel(fit, arg, for_training)
}

# Lines the columns of new data up with the model's features: by name when
# both have unique names (extra columns are dropped, the order follows the
# model), by count otherwise.
match_features <- function(fit, data, arg) {
  data <- match_columns(fit, data, arg)
  if (is.null(fit$scaling)) data else scale_dense(data, fit$scaling, arg)
}

# A dense matrix's columns centred and divided by a fit's `scaling`
# (list(center, scale), one of each per column): (x - center) / scale.
# Sparse rows are refused: centring would fill them.
scale_dense <- function(data, scaling, arg) {
  if (data$layout != "dense") {
    stop_arg("`", arg, "` must be a dense matrix: the model standardises its columns ",
             "(`standardize = TRUE`), and sparse matrices are never centred (it would fill them).")
  }
  x <- data$x
  for (j in seq_len(ncol(x))) x[, j] <- (x[, j] - scaling$center[j]) / scaling$scale[j]
  data$x <- x
  data
}

match_columns <- function(fit, data, arg) {
  model <- fit$features
  # The usual case, and the only check here that does not hash every name.
  if (!is.null(model) && identical(data$names, model)) {
    return(data)
  }
  if (!is.null(model) && !is.null(data$names) && !anyDuplicated(model) &&
      all(nzchar(model))) {
    twice <- intersect(model, data$names[duplicated(data$names)])
    if (length(twice)) {
      stop_arg("`", arg, "` has more than one column named ", quote_names(twice),
               "; the model's columns are matched by name.")
    }
    missing <- setdiff(model, data$names)
    if (length(missing)) {
      stop_arg("`", arg, "` lacks ", length(missing), " of the model's columns: ",
               quote_names(missing), ".")
    }
    if (!identical(data$names, model)) {
      data <- select_columns(data, match(model, data$names))
    }
    return(data)
  }
  if (data$ncol != fit$nfeat) {
    stop_arg("`", arg, "` must have ", fit$nfeat, " columns, the model's features, not ",
             data$ncol, ".")
  }
  data
}

select_columns <- function(data, j) {
  x <- data$x
  # Sparse columns are picked by hand so that every stored value, a stored
  # zero included, keeps its place: the engine treats stored values as
  # active.
  if (data$layout == "csr") {
    x <- csr_as_csc(x)
  }
  if (data$layout != "dense") {
    len <- diff(x@p)[j]
    keep <- sequence(len, from = x@p[j] + 1L)
    x <- methods::new("dgCMatrix", x = x@x[keep], i = x@i[keep],
                      p = c(0L, as.integer(cumsum(len))), Dim = c(x@Dim[1], length(j)),
                      Dimnames = list(x@Dimnames[[1]], x@Dimnames[[2]][j]))
  } else {
    x <- x[, j, drop = FALSE]
  }
  list(layout = if (data$layout == "dense") "dense" else "csc", x = x, nobs = data$nobs,
       ncol = length(j), names = colnames(x))
}

# A dgRMatrix as the dgCMatrix of the same stored values, stored zeros kept.
csr_as_csc <- function(x) {
  row <- rep.int(seq_len(x@Dim[1]) - 1L, diff(x@p))
  o <- order(x@j, row)
  methods::new("dgCMatrix", x = x@x[o], i = row[o],
               p = c(0L, as.integer(cumsum(tabulate(x@j + 1L, nbins = x@Dim[2])))),
               Dim = x@Dim, Dimnames = x@Dimnames)
}
