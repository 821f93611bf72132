# The live learner: a model held in an environment and trained a row (or a
# few) at a time in place. Its fields:
#   w, z, sqgrad   its own model vectors, made once and referenced by nothing
#                  else: the library writes them in place (and copies one
#                  first should anything else come to reference it)
#   counts         non-finite weights, steps, training calls and logged step
#                  losses since creation, kept current by the library
#   log            one row per training call (see kLogColumns in
#                  src/r/learner.h), a matrix grown by doubling
#   steplog        with save_loss "steps", every step's loss, grown likewise
#   hyper, intercept   what the library reads
#   base           the fit it was made from, without its model vectors: its
#                  settings, features, encoding and record up to creation
#   index          NULL, or the index of the feature names (built on the
#                  first named vector or data frame row)
#   plan           NULL, or how frame_entries() reads a data frame's row
#                  under the encoding (made on the first one)

#' A live learner, trained one row at a time
#'
#' Makes a learner: a model that [zendrel_update()] trains in place, a row
#' (or a few rows) at a time, at the cost of the rows' active features
#' rather than of the whole model, and that [predict()][predict.zendrel_learner()]
#' scores at the same cost. [as_zendrel()] returns an ordinary fit.
#'
#' A learner is a reference object (an environment): `zendrel_update()`
#' changes it, and every variable naming it sees the change. It holds its
#' own copy of the model, so the fit it was made from is never changed. It
#' is plain R data: [saveRDS()] and [readRDS()] keep everything, and
#' training continues after it exactly as without. A forked worker (such as
#' [parallel::mclapply()]) gets its own copy of the learner: updates made
#' there stay in the worker.
#'
#' Updates are exactly [zendrel_continue()] calls of one epoch:
#' `as_zendrel()` of a learner updated row by row has the model vectors of
#' one [zendrel()] fit on the same rows in the same order, bit for bit, and
#' its history and loss record have one row per update, as a chain of
#' `zendrel_continue()` calls would. The record costs about 60 bytes per
#' update (plus 8 per row with `save_loss = "steps"`). An update cannot be
#' interrupted.
#'
#' @param fit A fit made by [zendrel()] or [zendrel_continue()], or `NULL`
#'   to start from a model of zeros with the settings below.
#' @param nfeat The number of features (columns of the rows), a whole
#'   number >= 0; may be left out when `features` is given.
#' @param alpha,beta,lambda1,lambda2,intercept,save_loss As in [zendrel()].
#' @param features `NULL`, or the `nfeat` feature names.
#' @param levels `NULL` for labels given as numbers, or the two levels of
#'   the factor labels.
#' @param family As in [zendrel()]: a learner of another family (or made
#'   from a fit of one) trains each update through [zendrel_continue()]
#'   (the same model as one batch of all its rows); for multinomial,
#'   `levels` gives the classes. `zendrel_update(offset = )` and
#'   `predict(newoffset = )` take the rows' offsets.
#' @return A learner, of class `zendrel_learner`.
#' @seealso [zendrel_update()], [predict.zendrel_learner()], [as_zendrel()]
#' @examples
#' set.seed(1)
#' x <- matrix(rnorm(400), ncol = 4, dimnames = list(NULL, paste0("x", 1:4)))
#' y <- rbinom(100, 1, plogis(x %*% c(1, -1, 0.5, 0)))
#' learner <- zendrel_learner(features = colnames(x), alpha = 0.5)
#' for (i in 1:100) zendrel_update(learner, x[i, ], y[i])
#' predict(learner, c(x1 = 1, x3 = -1))
#' identical(coef(as_zendrel(learner)), coef(zendrel(x, y, alpha = 0.5)))
#' @export
zendrel_learner <- function(fit = NULL, nfeat = NULL, alpha = 0.1, beta = 1, lambda1 = 0,
                            lambda2 = 0, intercept = TRUE, features = NULL, levels = NULL,
                            save_loss = TRUE,
                            family = c("binomial", "multinomial", "gaussian", "poisson")) {
  family <- check_family(family)
  if (family != "binomial" && is.null(fit)) {
    return(family_learner(new_family_learner_fit(nfeat, alpha, beta, lambda1, lambda2,
                                                 intercept, features, levels, save_loss, family)))
  }
  if (!is.null(fit) && trains_as_family(check_fit(fit, "fit"))) {
    return(family_learner(fit))
  }
  if (is.null(fit)) {
    fit <- new_learner_fit(nfeat, alpha, beta, lambda1, lambda2, intercept, features, levels,
                           save_loss)
  } else {
    if (!is.null(fit$scaling)) {
      stop_arg("`fit` standardises its dense columns (`standardize = TRUE`) and a learner reads ",
               "rows as they come: make the learner from a fit without it.")
    }
    settings <- c("nfeat", "alpha", "beta", "lambda1", "lambda2", "intercept", "features",
                  "levels", "save_loss")
    given <- intersect(settings, names(match.call())[-1])
    if (length(given)) {
      stop_arg("`fit` and the settings (", quote_names(given), ") cannot both be given: a ",
               "learner made from a fit has the fit's settings.")
    }
    fit <- check_fit(fit, "fit")
  }
  e <- new.env(parent = emptyenv())
  # c() makes new vectors: the learner's model is its own from the start.
  e$w <- c(fit$w)
  e$z <- c(fit$z)
  e$sqgrad <- c(fit$sqgrad)
  e$counts <- c(sum(!is.finite(fit$w)), fit$steps, 0, 0)
  e$log <- matrix(0, 16, 7)
  e$steplog <- if (fit$save_loss == "steps") double(16) else NULL
  e$hyper <- c(fit$alpha, fit$beta, fit$lambda1, fit$lambda2)
  e$intercept <- fit$intercept
  # Emptied in place, so that the fields of as_zendrel()'s fit keep their order.
  fit[c("w", "z", "sqgrad")] <- list(NULL)
  e$base <- fit
  e$index <- NULL
  class(e) <- "zendrel_learner"
  e
}

# A fit of no training from the settings of zendrel_learner().
new_learner_fit <- function(nfeat, alpha, beta, lambda1, lambda2, intercept, features, levels,
                            save_loss) {
  params <- check_params(alpha, beta, lambda1, lambda2)
  intercept <- check_flag(intercept, "intercept")
  save_loss <- check_save_loss(save_loss)
  if (!is.null(features) && (!is.character(features) || !is.null(dim(features)) ||
                             anyNA(features))) {
    stop_arg("`features` must be NULL or a character vector of names, not ",
             describe(features), ".")
  }
  if (is.null(nfeat)) {
    if (is.null(features)) stop_arg("`nfeat` or `features` must be given.")
    nfeat <- length(features)
  }
  if (!is_count(nfeat) || nfeat + intercept > .Machine$integer.max) {
    stop_arg("`nfeat` must be a whole number >= 0 below 2^31 - 1, not ", describe(nfeat), ".")
  }
  if (nfeat == 0 && !intercept) stop_arg("`nfeat` must be at least 1 when `intercept = FALSE`.")
  if (!is.null(features) && length(features) != nfeat) {
    stop_arg("`features` must hold `nfeat` = ", nfeat, " names, not ", length(features), ".")
  }
  if (intercept && any(features == "(Intercept)")) {
    stop_arg("`features` already has an \"(Intercept)\"; drop it or use `intercept = FALSE`.")
  }
  if (!is.null(levels) && (!is.character(levels) || length(levels) != 2 || anyNA(levels) ||
                           levels[1] == levels[2])) {
    stop_arg("`levels` must be NULL or two distinct levels, not ", describe(levels), ".")
  }
  n <- nfeat + intercept
  check_model_size(n, 1, list(intercept = intercept))
  new_zendrel(w = double(n), z = double(n), sqgrad = double(n), params = params,
              intercept = intercept, features = features, nfeat = as.integer(nfeat),
              levels = levels, save_loss = save_loss)
}

#' Train a learner on a row
#'
#' Trains the learner in place on the rows of `x`, one step per row in
#' order, as [zendrel_continue()] with `epochs = 1` would train a fit. The
#' learner is changed (it is a reference object); nothing else is. Bad input
#' is an error that leaves the learner as it was.
#'
#' @param learner A learner made by [zendrel_learner()].
#' @param x The rows: a `dgRMatrix` or `dgCMatrix`, a matrix or a data
#'   frame of numbers (as [zendrel_continue()] takes them); a numeric vector,
#'   one row: named by features of the model (every other feature 0), or
#'   unnamed with one value per feature in order; for a learner made from a
#'   formula fit, a data frame of the formula's columns, encoded as
#'   [zendrel_continue()] encodes it (new levels grow the model, which costs
#'   a copy of it). In a vector, a value of 0 is absent, as in a dense row.
#' @param y The labels, one per row, of the kind the learner was made with
#'   (see [zendrel_continue()]); for a data frame through the encoding, the
#'   label column unless given.
#' @param weights `NULL`, or one finite weight >= 0 per row.
#' @param offset `NULL`, or the rows' offsets, for a learner of a family (see
#'   [zendrel_learner()]).
#' @return `learner`, invisibly.
#' @seealso [zendrel_learner()]
#' @export
zendrel_update <- function(learner, x, y, weights = NULL, offset = NULL) {
  if (is_family_learner(learner)) {
    return(family_update(learner, x, if (missing(y)) NULL else y, weights, offset))
  }
  if (!is.null(offset)) {
    stop_arg("`offset` is for learners of a family (`zendrel_learner(family = )`) or made ",
             "from a fit trained with offsets.")
  }
  # The usual calls are one native call that checks what the checked path
  # checks; it declines everything else (other forms of rows, and bad
  # input), which the checked path takes and reports on.
  status <- if (is.data.frame(x)) {
    frame_update(learner, x, if (missing(y)) NULL else y, weights)
  } else if (missing(y)) {
    -1L
  } else {
    learner_step(learner, x, FALSE, y, weights, NULL)
  }
  if (status < 0L) checked_update(learner, x, y, weights)
  invisible(learner)
}

# One native update; -1 when the library declines the call.
learner_step <- function(e, x, prepared, y, weights, extra) {
  status <- native_learner_step(e, x, prepared, y, weights, extra)
  if (status == 3L) {
    grow_log(e, length(y))
    status <- native_learner_step(e, x, prepared, y, weights, extra)
    if (status == 3L) status <- -1L
  }
  if (status == 1L) stop_arg("not enough memory to train on the rows.")
  if (status == 2L) warn_diverged(e)
  status
}

# Room in the log for one more call, and in the steplog for `nobs` steps,
# by doubling.
grow_log <- function(e, nobs) {
  if (e$counts[3] >= nrow(e$log)) e$log <- rbind(e$log, matrix(0, nrow(e$log), 7))
  if (!is.null(e$steplog) && e$counts[4] + nobs > length(e$steplog)) {
    e$steplog <- c(e$steplog, double(max(length(e$steplog), nobs)))
  }
  invisible(e)
}

warn_diverged <- function(e) {
  warning("training ended with ", format_count(e$counts[1]), " weights that are not finite: ",
          "the model has diverged (try a smaller `alpha`, or scale the columns).",
          call. = FALSE)
}

# A one-row data frame through the encoding, as one native update; -1 for
# anything frame_entries() does not cover, or the library declines.
frame_update <- function(e, x, y, weights) {
  row <- frame_entries(e, x)
  if (is.null(row)) {
    return(-1L)
  }
  if (is.null(y)) y <- .subset2(x, e$base$encoding$response)
  if (is.null(y)) {
    return(-1L)
  }
  learner_step(e, row$entries, TRUE, y, weights, row$stats)
}

# zendrel_update() with every check in R: any rows, and the errors.
checked_update <- function(learner, x, y, weights) {
  e <- check_learner(learner)
  b <- e$base
  extra <- NULL
  if (!is.null(b$encoding) && is.data.frame(x)) {
    frame <- x
    coded <- encode_frame(b$encoding, b$features, frame, "x", grow = TRUE)
    data <- check_training_x(encoded_data(coded$design, coded$features), e$intercept, "x")
    y <- data_labels(b$encoding, frame, if (missing(y)) NULL else y)
    if (!is.null(coded$stats)) extra <- as.double(coded$stats)
  } else {
    coded <- NULL
    data <- learner_rows(e, x, "x")
  }
  labels <- check_y(y, data$nobs, b$levels, if (is.null(b$levels)) "numbers" else "factor")
  weights <- check_weights(weights, data$nobs)
  # The counts are read in place, never bound to a variable here: the
  # library copies a vector that something else references before writing.
  check_steps(e$counts[2], data$nobs, 1)
  # New levels grow the learner only once every check has passed, so a
  # refused update leaves it as it was.
  if (!is.null(coded)) grow_learner(e, coded)
  grow_log(e, data$nobs)
  native_learner_train(e, data, labels$y, weights, extra)
  if (e$counts[1] > 0) warn_diverged(e)
  invisible(learner)
}

# The learner, checked to hold what the library reads; in O(1), so an
# update costs what its rows cost.
check_learner <- function(learner, arg = "learner") {
  if (!inherits(learner, "zendrel_learner") || !is.environment(learner)) {
    stop_arg("`", arg, "` must be a learner made by `zendrel_learner()`, not ",
             describe(learner), ".")
  }
  b <- learner$base
  n <- if (is.list(b) && is_count(b$nfeat) && is_flag(b$intercept)) b$nfeat + b$intercept else -1
  ok <- n >= 0 && is_double_vector(learner$w, n) && is_double_vector(learner$z, n) &&
    is_double_vector(learner$sqgrad, n) && is_double_vector(learner$counts, 4) &&
    is.double(learner$log) && identical(ncol(learner$log), 7L) &&
    identical(learner$intercept, b$intercept)
  if (!ok) {
    stop_arg("`", arg, "` has lost its model (its fields were changed or removed): ",
             "it cannot be used.")
  }
  learner
}

# A formula learner made ready for an encoded chunk, as grow_fit() makes a
# fit: features first seen here get a model of zeros. Growing copies the
# model, once per chunk that brings new features.
grow_learner <- function(e, coded) {
  b <- e$base
  # When hashing, the call's counts go into the learner's log instead of
  # the encoding: appending to a data frame per update would cost the
  # whole record each time.
  if (!is.null(b$encoding$hash_bits)) {
    return(invisible(e))
  }
  added <- length(coded$features) - b$nfeat
  if (added > 0) {
    check_model_size(length(coded$features) + b$intercept, 2, b)
    b$encoding <- record_encoding(b$encoding, coded)
    e$w <- c(e$w, double(added))
    e$z <- c(e$z, double(added))
    e$sqgrad <- c(e$sqgrad, double(added))
    b$features <- coded$features
    b$nfeat <- length(coded$features)
    e$index <- NULL
    e$base <- b
  }
  invisible(e)
}

# The rows `x` (anything but a data frame through the encoding) in the
# form the library reads, lined up with the learner's features.
learner_rows <- function(e, x, arg) {
  b <- e$base
  if ((is.numeric(x) || is.logical(x)) && is.null(dim(x)) && !is.object(x)) {
    return(vector_row(e, x, arg))
  }
  match_features(b, check_x(x, arg), arg)
}

# A numeric vector as one row of entries: its non-zero values in the
# order of the model's features.
vector_row <- function(e, x, arg) {
  b <- e$base
  fault <- native_check_values(x, "row")
  if (!is.null(fault)) {
    k <- fault[2]
    stop_arg("`", arg, "` must not contain NA, NaN or infinite values; found ", format(x[k]),
             " at position ", k, ".")
  }
  # as.double() drops the names of integers and logicals.
  nm <- names(x)
  if (!is.double(x)) x <- as.double(x)
  # No values at all is a row of zeros, named or not.
  if (!length(x)) {
    return(entries_data(integer(0), double(0), b))
  }
  if (is.null(nm)) {
    if (length(x) != b$nfeat) {
      stop_arg("`", arg, "` must have one value per feature of the model (", b$nfeat,
               "), not ", length(x), "; or be named by features.")
    }
    j <- which(x != 0)
    return(entries_data(j - 1L, x[j], b))
  }
  j <- feature_positions(e, nm, arg)
  keep <- x != 0
  j <- j[keep]
  v <- x[keep]
  o <- order(j)
  entries_data(j[o], v[o], b)
}

entries_data <- function(j, v, b) {
  list(layout = "entries", x = list(j = as.integer(j), x = v), nobs = 1, ncol = b$nfeat,
       names = b$features)
}

# The 0-based feature of each name, through the learner's index of names
# (built on first use, and again after readRDS() or when features grow).
feature_positions <- function(e, nm, arg) {
  features <- e$base$features
  if (is.null(features)) {
    stop_arg("`", arg, "` must be unnamed, one value per feature: the model's features have ",
             "no names.")
  }
  if (anyNA(nm) || anyDuplicated(nm)) {
    stop_arg("`", arg, "` must have distinct names, not NA, each a feature of the model.")
  }
  pos <- indexed_positions(e, features, nm)
  if (is.null(pos)) {
    stop_arg("`", arg, "` must be unnamed: the model's feature names are not distinct.")
  }
  absent <- nm[is.na(pos)]
  if (length(absent)) {
    stop_arg("`", arg, "` names ", length(absent), " value(s) that are not features of the ",
             "model: ", quote_names(absent), ".")
  }
  pos
}

# The 0-based position of each name among `features` (the learner's), NA
# where there is none; NULL when the features are not distinct, so that no
# index can be made of them.
indexed_positions <- function(e, features, nm) {
  pos <- if (is.null(e$index)) NULL else native_learner_lookup(e$index, features, nm)
  if (is.null(pos)) {
    if (anyDuplicated(features)) {
      return(NULL)
    }
    e$index <- native_learner_index(features)
    pos <- native_learner_lookup(e$index, features, nm)
  }
  miss <- pos < 0
  if (any(miss)) {
    # Names the index cannot place may be features held in another encoding.
    pos[miss] <- match(nm[miss], features) - 1L
  }
  pos
}

# A data frame of one row under the learner's encoding, read straight into
# the row the library trains on: list(entries, stats), entries the row's
# features (0-based, increasing) and values, stats NULL or the call's two
# hashing counts. Exactly what encode_frame() gives, entry for entry: the
# same names (a term's columns "col=level" or "col" joined by ":", a
# token "col=token", NA as the level "NA", "col=NA" beside a numeric NA
# read as 0), the same values (numeric values divided by their column's
# scale, multiplied across a term in formula order), an entry of value 0
# absent, and entries of one feature summed in term order as the library
# sums them. NULL for anything else (more rows, a column of another kind,
# values the checks refuse, a name without a feature: the dictionary
# grows, or warns of an unseen level), which goes through encode_frame().
frame_entries <- function(e, x) {
  if (!is.environment(e) || !inherits(e, "zendrel_learner") ||
      .row_names_info(x, 2L) != 1L) {
    return(NULL)
  }
  plan <- e$plan
  if (is.null(plan)) {
    b <- e$base
    if (!is.list(b) || !is.list(b$encoding)) {
      return(NULL)
    }
    plan <- e$plan <- frame_plan(b$encoding)
  }
  vars <- plan$vars
  n <- length(vars)
  # Per column: its part of a term's name, its factor in a term's value
  # (1 for a level), whether it was NA, and its tokens.
  part <- plan$parts
  value <- rep(1, n)
  na <- logical(n)
  tokens <- vector("list", n)
  size <- rep(1, n)
  for (k in seq_len(n)) {
    col <- .subset2(x, vars[k])
    if (length(col) != 1L || !is.null(dim(col))) {
      return(NULL)
    }
    kind <- plan$kinds[k]
    if (kind == "numeric") {
      if (is.object(col) || !(is.double(col) || is.integer(col))) {
        return(NULL)
      }
      v <- as.double(col)
      if (is.na(v)) {
        if (!plan$zero_na) {
          return(NULL)
        }
        v <- plan$fills[k]
        na[k] <- TRUE
      } else if (is.infinite(v)) {
        return(NULL)
      } else {
        if (plan$centers[k] != 0) v <- v - plan$centers[k]
        if (plan$scales[k] != 1) v <- v / plan$scales[k]
      }
      value[k] <- v
    } else if (kind == "levels") {
      if (is.factor(col)) {
        lev <- levels(col)
        code <- as.integer(unclass(col))
        if (!is.character(lev) || (!is.na(code) && (code < 1L || code > length(lev)))) {
          return(NULL)
        }
        label <- if (is.na(code)) NA_character_ else lev[code]
        # The level count bounds the term's combinations, as encode_term()
        # counts them.
        size[k] <- length(lev) + (is.na(code) && !anyNA(lev))
      } else if (is.object(col)) {
        return(NULL)
      } else if (is.logical(col)) {
        label <- if (is.na(col)) NA_character_ else if (col) "TRUE" else "FALSE"
        size[k] <- 2 + is.na(col)
      } else if (is.character(col)) {
        label <- col
      } else {
        return(NULL)
      }
      label <- name_levels(label, plan)
      part[k] <- paste0(plan$parts[k], "=", if (is.na(label)) "NA" else label)
    } else {
      if (!is.list(col) || (is.object(col) && !identical(class(col), "AsIs"))) {
        return(NULL)
      }
      tk <- .subset2(col, 1L)
      if (!is.null(tk) && (!is.character(tk) || is.object(tk))) {
        return(NULL)
      }
      tokens[k] <- list(tk)
    }
  }
  nm <- character(0)
  val <- double(0)
  for (t in plan$terms) {
    k <- t$cols
    if (t$kind == "tokens") {
      tk <- tokens[[k]]
      if (length(tk)) {
        tk <- name_levels(tk, plan)
        tk[is.na(tk)] <- "NA"
        nm <- c(nm, paste0(plan$parts[k], "=", tk))
        val <- c(val, rep(1, length(tk)))
      }
      next
    }
    if (length(k) == 1L) {
      nm <- c(nm, part[k])
      val <- c(val, value[k])
      if (na[k]) {
        nm <- c(nm, paste0(plan$parts[k], "=NA"))
        val <- c(val, 1)
      }
      next
    }
    if (prod(size[k]) > 2^53) {
      return(NULL)
    }
    # A level's factor is 1, which leaves the product of the numeric
    # values exactly as encode_term() multiplies them, left to right.
    v <- value[k[1]]
    for (a in k[-1]) v <- v * value[a]
    nm <- c(nm, paste(part[k], collapse = ":"))
    val <- c(val, v)
  }
  stats <- NULL
  if (is.null(plan$hash_bits)) {
    ids <- indexed_positions(e, e$base$features, nm)
    if (is.null(ids) || anyNA(ids)) {
      return(NULL)
    }
  } else {
    ids <- native_hash(nm, plan$hash_bits)
    stats <- as.double(c(length(unique(nm)), length(unique(ids))))
  }
  keep <- val != 0
  j <- ids[keep]
  v <- val[keep]
  if (length(j) > 1L) {
    # order() keeps ties in place: entries of one feature stay in term order.
    o <- order(j)
    j <- j[o]
    v <- v[o]
    first <- c(TRUE, j[-1L] != j[-length(j)])
    if (!all(first)) {
      sums <- v[first]
      group <- cumsum(first)
      for (a in which(!first)) sums[group[a]] <- sums[group[a]] + v[a]
      j <- j[first]
      v <- sums
    }
  }
  list(entries = list(j = as.integer(j), x = as.double(v)), stats = stats)
}

# How frame_entries() reads rows under an encoding: the columns, their
# kinds and scales, and each term's columns (by position) and kind. The
# columns and terms of an encoding never change, so a learner makes it
# once.
frame_plan <- function(enc) {
  vars <- names(enc$columns)
  kinds <- vapply(enc$columns, `[[`, "", "kind", USE.NAMES = FALSE)
  terms <- lapply(enc$terms, function(t) {
    k <- match(t$vars, vars)
    kind <- if (kinds[k[1]] == "tokens") {
      "tokens"
    } else if (any(kinds[k] == "levels")) {
      "levels"
    } else {
      "numeric"
    }
    list(cols = k, kind = kind)
  })
  num <- function(f, default) {
    vapply(enc$columns, function(c) if (is.null(c[[f]])) default else c[[f]], 1,
           USE.NAMES = FALSE)
  }
  fills <- vapply(enc$columns, function(c) {
    if (c$kind == "numeric" && !identical(enc$na_numeric, "error")) {
      numeric_na_value(c, enc$na_numeric)
    } else {
      0
    }
  }, 1, USE.NAMES = FALSE)
  list(vars = vars, parts = name_columns(vars, enc), quoted = isTRUE(enc$quoted), kinds = kinds, scales = num("scale", 1), centers = num("center", 0),
       fills = fills, terms = terms,
       zero_na = enc$na_numeric %in% c("zero", "mean"), hash_bits = enc$hash_bits)
}

#' Predict with a learner
#'
#' Scores rows with the learner's current weights: the same code path and
#' bits as [predict()][predict.zendrel()] on `as_zendrel(learner)`, at the
#' cost of the rows (sparse rows and vectors are scored by the engine's
#' sparse scorer).
#'
#' @param object A learner made by [zendrel_learner()].
#' @param newdata,newx The rows to score, in any form [zendrel_update()]
#'   takes; a data frame through the encoding of a formula learner scores
#'   as [predict.zendrel()] scores it (unseen levels add nothing, with a
#'   warning).
#' @param type `"response"`, `"link"` or `"class"`, as in [predict.zendrel()].
#' @param ... Not used.
#' @return One value per row.
#' @export
predict.zendrel_learner <- function(object, newdata, newx,
                                    type = c("response", "link", "class"), ...) {
  if (is_family_learner(object)) {
    return(predict.zendrel(object$fit, newdata, newx, type = type, ...))
  }
  # As in zendrel_update(): the usual calls are one native call, and the
  # checked path takes whatever it declines.
  if (missing(newx) != missing(newdata) && (missing(type) || is_type(type))) {
    x <- if (missing(newx)) newdata else newx
    if (missing(type)) type <- "response"
    probability <- type != "link"
    if (is.data.frame(x)) {
      row <- frame_entries(object, x)
      out <- if (is.null(row)) NULL else native_learner_score(object, row$entries, TRUE, probability)
      rows <- if (.row_names_info(x) > 0) rownames(x)
    } else {
      out <- native_learner_score(object, x, FALSE, probability)
      rows <- if (isS4(x)) attr(x, "Dimnames")[[1L]]
    }
    if (!is.null(out)) {
      return(learner_scores(object, out, type, rows))
    }
  }
  checked_predict(object, newdata, newx, type)
}

is_type <- function(type) {
  is.character(type) && length(type) == 1L && !is.na(match(type, c("response", "link", "class")))
}

# predict() of a learner with every check in R: any rows, and the errors.
checked_predict <- function(object, newdata, newx, type) {
  e <- check_learner(object, "object")
  b <- e$base
  type <- check_type(type)
  given <- rows_to_score(newdata, newx)
  x <- given$x
  arg <- given$arg
  rows <- NULL
  if (!is.null(b$encoding) && is.data.frame(x)) {
    coded <- encode_frame(b$encoding, b$features, x, arg, grow = FALSE)
    warn_unseen(coded$unseen, arg)
    data <- encoded_data(coded$design, b$features)
    if (.row_names_info(x) > 0) rows <- rownames(x)
  } else {
    data <- learner_rows(e, x, arg)
    if (data$layout != "entries") rows <- rownames(data$x)
  }
  probability <- type != "link"
  w <- native_final_weights(e$z, e$sqgrad, e$hyper)
  out <- if (data$layout == "dense") {
    native_predict(data, w, e$intercept, probability = probability)
  } else {
    native_learner_predict(e, data, probability, w)
  }
  learner_scores(e, out, type, rows)
}

# The scores of rows, as `type` asks, named by the rows; with a warning
# when some are NaN.
learner_scores <- function(e, out, type, rows) {
  if (anyNA(out)) {
    why <- if (e$counts[1] > 0) {
      paste0(format_count(e$counts[1]), " of the model's weights are not finite")
    } else {
      "the data hold values whose products overflow"
    }
    warning("predict() returns NaN for ", format_count(sum(is.na(out))), " of ",
            format_count(length(out)), " rows: ", why, ".", call. = FALSE)
  }
  if (type == "class") {
    event <- out > 0.5
    out <- if (is.null(e$base$levels)) {
      as.integer(event)
    } else {
      factor(e$base$levels[event + 1L], levels = e$base$levels)
    }
  }
  names(out) <- rows
  out
}

#' A fit from a learner
#'
#' @param x A learner made by [zendrel_learner()] (a fit is returned as it
#'   is).
#' @return An ordinary `zendrel` fit, a copy: the learner's model, and its
#'   steps, epochs, history and loss record, as the chain of
#'   [zendrel_continue()] calls of its updates would give. Later updates do
#'   not change it.
#' @seealso [zendrel_learner()]
#' @export
as_zendrel <- function(x) {
  if (inherits(x, "zendrel")) {
    return(x)
  }
  if (is_family_learner(x)) {
    return(check_fit(x$fit, "x", for_training = FALSE))
  }
  e <- check_learner(x, "x")
  fit <- e$base
  fit$w <- c(e$w)
  fit$z <- c(e$z)
  fit$sqgrad <- c(e$sqgrad)
  calls <- e$counts[3]
  if (calls > 0) {
    log <- e$log[seq_len(calls), , drop = FALSE]
    rows <- log[, 1]
    first <- fit$epochs + seq_len(calls)
    if (fit$save_loss != "none") {
      fit$loss_blocks <- append_rows(fit$loss_blocks, list(
        call = nrow(fit$history) + seq_len(calls), first_epoch = first, epochs = rep(1, calls),
        rows = rows, steps = rows, weight = log[, 2], loss = log[, 3], saturated = log[, 4],
        nan = log[, 5]
      ))
    }
    if (fit$save_loss == "steps") {
      steps <- e$steplog[seq_len(e$counts[4])]
      fit$loss <- if (length(fit$loss)) c(fit$loss, steps) else steps
    }
    hashed <- !is.na(log[, 6])
    if (!is.null(fit$encoding$hash_bits) && any(hashed)) {
      fit$encoding$hash_calls <- append_rows(fit$encoding$hash_calls,
                                             list(names = log[hashed, 6], buckets = log[hashed, 7]))
    }
    fit$steps <- fit$steps + sum(rows)
    fit$epochs <- fit$epochs + calls
    fit$history <- append_rows(fit$history, list(rows = rows, epochs = rep(1, calls)))
  }
  validate_zendrel(fit, "x", for_training = FALSE)
}

#' @export
print.zendrel_learner <- function(x, ...) {
  if (is_family_learner(x)) {
    cat("Zendrel learner of a family, trained by batches of its updates:\n")
    print(x$fit)
    return(invisible(x))
  }
  e <- check_learner(x, "x")
  b <- e$base
  cat("Zendrel learner: online logistic regression (FTRL-Proximal), trained in place\n")
  cat("  features: ", format_count(b$nfeat), if (b$intercept) " + intercept", "\n", sep = "")
  cat("  trained:  ", format_count(e$counts[2]), " steps, ", format_count(e$counts[3]),
      " updates since it was made\n", sep = "")
  cat("  alpha = ", format(b$alpha), ", beta = ", format(b$beta), ", lambda1 = ",
      format(b$lambda1), ", lambda2 = ", format(b$lambda2), "\n", sep = "")
  invisible(x)
}
