# Model families beside the binary logistic one: multinomial (softmax),
# gaussian (squared loss, identity link) and poisson (log link), and offsets
# for every family. A fit of the default family without an offset is
# today's fit, field for field and bit for bit; every other fit carries a
# `family` field and trains through native_train_family().
#
# The multinomial model has one weight and one FTRL state (z, sqgrad) per
# feature and class, all trained in the same pass over the rows: each step
# computes the softmax of the row's K scores and updates every class of
# every active feature with its own gradient (p_c - y_c) * x_j. One-versus-
# rest instead trains K binary models, one pass each, whose probabilities
# need not add up to one and are calibrated against each other by nothing;
# the softmax reads the row once, shares its work between the classes and
# gives probabilities that sum to one by construction. With two classes it
# is the binary model in another form (see the C++ tests): the scores of
# the two classes are opposite, and twice class 2's score is the binary
# log-odds.

families <- c("binomial", "multinomial", "gaussian", "poisson")

# The loss each family records per step and reports: its name and what a
# block's mean of it is.
family_loss_name <- function(family) {
  switch(family,
    binomial = "log loss",
    multinomial = "multiclass log loss",
    gaussian = "squared error",
    poisson = "Poisson deviance"
  )
}

family_link_name <- function(family) {
  switch(family,
    binomial = "logit",
    multinomial = "softmax",
    gaussian = "identity",
    poisson = "log"
  )
}

family_title <- function(family) {
  switch(family,
    binomial = "online logistic regression",
    multinomial = "online multinomial (softmax) regression",
    gaussian = "online linear regression",
    poisson = "online Poisson regression"
  )
}

family_code <- function(family) match(family, families) - 1L

check_family <- function(family) {
  if (identical(family, families)) {
    return(families[1])
  }
  if (!(is.character(family) && length(family) == 1 && !is.na(family) && family %in% families)) {
    stop_arg("`family` must be one of ", quote_names(families), ", not ", describe(family), ".")
  }
  family
}

# The family of a fit: fits without the field are binomial.
fit_family <- function(fit) {
  if (is.null(fit$family)) "binomial" else fit$family
}

# How many coordinates each feature has: the classes of a multinomial fit,
# 1 for the others.
fit_classes <- function(fit) {
  if (identical(fit$family, "multinomial")) length(fit$levels) else 1L
}

# The labels of a family, checked: list(y = doubles for the library,
# levels = the classes of a multinomial fit, the two levels of a binomial
# factor, or NULL). `levels` and `fit_labels` come from the fit when
# training continues.
check_family_y <- function(y, nobs, family, levels = NULL, fit_labels = "none") {
  if (family == "binomial") {
    return(check_y(y, nobs, levels, fit_labels))
  }
  if (!is.null(dim(y)) && (length(dim(y)) == 1 || (length(dim(y)) == 2 && ncol(y) == 1))) {
    y <- y[, drop = TRUE]
    if (!is.null(dim(y))) y <- as.vector(y)
  }
  if (family == "multinomial") {
    if (!(is.factor(y) || is.character(y)) || !is.null(dim(y))) {
      stop_arg("`y` must be a factor or character vector of classes for ",
               "`family = \"multinomial\"`, not ", describe(y),
               if (is.numeric(y)) "; use `factor(y)` if the numbers are class codes", ".")
    }
    if (length(y) != nobs) {
      stop_arg("`y` must have one label per row of `x` (", nobs, "), not ", length(y), ".")
    }
    if (anyNA(y)) {
      stop_arg("`y` must not contain NA; found one at position ", which(is.na(y))[1], ".")
    }
    if (is.null(levels)) {
      levels <- if (is.factor(y)) levels(y) else sort(unique(y))
      if (length(levels) < 2) {
        stop_arg("`y` must have at least two classes for `family = \"multinomial\"`, not ",
                 length(levels), if (length(levels)) paste0(" (", quote_names(levels), ")"), ".")
      }
    }
    codes <- match(as.character(y), levels)
    if (anyNA(codes)) {
      new <- unique(as.character(y)[is.na(codes)])
      stop_arg("`y` holds ", if (length(new) == 1) "a class" else "classes", " that the fit ",
               "does not have: ", quote_names(new), "; a multinomial fit's classes (",
               quote_names(levels), ") are fixed when it is first trained.")
    }
    return(list(y = as.double(codes - 1L), levels = levels))
  }
  if (!(is.numeric(y) && !is.factor(y)) || !is.null(dim(y))) {
    stop_arg("`y` must be a numeric vector for `family = \"", family, "\"`, not ",
             describe(y), ".")
  }
  if (length(y) != nobs) {
    stop_arg("`y` must have one label per row of `x` (", nobs, "), not ", length(y), ".")
  }
  values <- as.double(y)
  if (has_nonfinite(values)) {
    bad <- which(!is.finite(values))
    stop_arg("`y` must not contain NA, NaN or infinite values; found ", format(y[bad[1]]),
             " at position ", bad[1], ".")
  }
  if (family == "poisson" && length(values) && min(values) < 0) {
    bad <- which(values < 0)
    stop_arg("`y` must be counts >= 0 for `family = \"poisson\"`; found ", format(y[bad[1]]),
             " at position ", bad[1], ".")
  }
  list(y = values, levels = NULL)
}

# An offset, checked: NULL, or nobs finite numbers (a matrix of nobs rows
# and one column per class for a multinomial fit), as doubles.
check_offset <- function(offset, nobs, classes = 1L, arg = "offset") {
  if (is.null(offset)) {
    return(NULL)
  }
  want <- if (classes > 1) paste0("a numeric matrix of ", nobs, " rows and ", classes, " columns")
          else paste0(nobs, " numbers, one per row")
  d <- dim(offset)
  ok <- is.numeric(offset) && !is.factor(offset) &&
    (if (classes > 1) length(d) == 2 && d[1] == nobs && d[2] == classes
     else (is.null(d) || (length(d) == 2 && d[2] == 1)) && length(offset) == nobs)
  if (!ok) stop_arg("`", arg, "` must be NULL or ", want, ", not ", describe(offset), ".")
  values <- as.double(offset)
  if (has_nonfinite(values)) {
    stop_arg("`", arg, "` must not contain NA, NaN or infinite values; found one at position ",
             which(!is.finite(values))[1], ".")
  }
  values
}

# A new fit of a family (or of binomial with an offset): labels, offsets
# and weights checked, then trained.
start_family_fit <- function(args, data, y, weights, family, offset, encoding = NULL) {
  labels <- check_family_y(y, data$nobs, family)
  weights <- check_weights(weights, data$nobs)
  classes <- if (family == "multinomial") length(labels$levels) else 1L
  offset <- check_offset(offset, data$nobs, classes)
  fit <- new_zendrel(
    w = NULL, z = NULL, sqgrad = NULL,
    params = args$params, intercept = args$intercept, features = data$names,
    nfeat = data$ncol, levels = labels$levels, save_loss = args$save_loss,
    encoding = encoding
  )
  fit$family <- family
  train_zendrel(fit, data, labels$y, weights, args$epochs, args$progress, offset = offset)
}

# A family fit's labels and offsets when it trains further.
continue_family_labels <- function(fit, y, nobs) {
  family <- fit_family(fit)
  fit_labels <- if (is.null(fit$levels)) "numbers" else "factor"
  check_family_y(y, nobs, family, fit$levels, fit_labels)$y
}

# Fits whose family is recorded train through the families' entry point;
# the others are today's binary fits.
trains_as_family <- function(fit) !is.null(fit$family)

# The weights as a features x classes matrix (multinomial), or a vector.
family_weights <- function(fit, w = fit$w) {
  k <- fit_classes(fit)
  if (k == 1) {
    return(w)
  }
  matrix(w, ncol = k, byrow = TRUE, dimnames = list(NULL, fit$levels))
}

# The link scores of every row under each class's weights: a vector, or a
# matrix of one column per class (multinomial); with the offset added.
family_link <- function(fit, data, offset) {
  k <- fit_classes(fit)
  if (k == 1) {
    eta <- native_predict(data, fit$w, fit$intercept, probability = FALSE)
  } else {
    wm <- family_weights(fit)
    eta <- vapply(seq_len(k), function(c) {
      native_predict(data, wm[, c], fit$intercept, probability = FALSE)
    }, double(data$nobs))
    eta <- matrix(eta, ncol = k, dimnames = list(NULL, fit$levels))
  }
  if (!is.null(offset)) eta <- eta + offset
  eta
}

# The mean of each family from its link scores, as training computes it:
# the softmax of class c as 1 / (1 + sum over the other classes of
# exp(eta_d - eta_c)); the Poisson rate exp(min(eta, 40)) (the cap that
# keeps training's exp() from overflowing, see families.h).
family_mean <- function(family, eta) {
  switch(family,
    binomial = stats::plogis(eta),
    gaussian = eta,
    poisson = exp(ifelse(eta > 40, 40, eta)),
    multinomial = {
      k <- ncol(eta)
      p <- eta
      for (c in seq_len(k)) {
        s <- 1
        for (d in seq_len(k)[-c]) s <- s + exp(eta[, d] - eta[, c])
        p[, c] <- 1 / s
      }
      p
    }
  )
}

# predict() of a family fit.
predict_family <- function(object, data, rows, type, offset) {
  family <- fit_family(object)
  k <- fit_classes(object)
  offset <- check_offset(offset, data$nobs, k, "newoffset")
  if (!is.null(offset) && k > 1) offset <- matrix(offset, ncol = k)
  if (type == "class" && !(family %in% c("binomial", "multinomial"))) {
    stop_arg("`type = \"class\"` is for classifiers; a ", family, " fit predicts ",
             "`\"response\"` (its mean) or `\"link\"`.")
  }
  eta <- family_link(object, data, offset)
  out <- if (type == "link") eta else family_mean(family, eta)
  if (anyNA(out)) {
    bad <- if (is.matrix(out)) sum(rowSums(is.na(out)) > 0) else sum(is.na(out))
    warning("predict() returns NaN for ", format_count(bad), " of ",
            format_count(data$nobs), " rows: ", nonfinite_weights_text(object), ".",
            call. = FALSE)
  }
  if (type == "class") {
    if (family == "multinomial") {
      out <- factor(object$levels[max.col(out, ties.method = "first")], levels = object$levels)
    } else {
      event <- out > 0.5
      out <- if (is.null(object$levels)) as.integer(event)
             else factor(object$levels[event + 1L], levels = object$levels)
    }
  }
  if (is.matrix(out)) rownames(out) <- rows else names(out) <- rows
  out
}

# The offset() terms of a formula's right-hand side, taken out: list(formula
# without them, offsets = their expressions). Only terms of the top-level
# sum are offsets, as in glm().
split_offsets <- function(formula) {
  offsets <- list()
  strip <- function(e) {
    if (is.call(e) && identical(e[[1]], as.name("offset"))) {
      offsets[[length(offsets) + 1]] <<- e[[2]]
      return(NULL)
    }
    if (is.call(e) && identical(e[[1]], as.name("+")) && length(e) == 3) {
      l <- strip(e[[2]])
      r <- strip(e[[3]])
      if (is.null(l)) return(r)
      if (is.null(r)) return(l)
      e[[2]] <- l
      e[[3]] <- r
    }
    e
  }
  rhs <- strip(formula[[length(formula)]])
  if (!length(offsets)) {
    return(list(formula = formula, offsets = NULL))
  }
  if (is.null(rhs)) rhs <- 1
  formula[[length(formula)]] <- rhs
  list(formula = formula, offsets = offsets)
}

# The sum of a formula fit's offsets on a data frame: evaluated among its
# columns, with base R's functions (log, exp, ...). NULL without offsets.
frame_offset <- function(offsets, frame, arg) {
  if (is.null(offsets)) {
    return(NULL)
  }
  total <- 0
  for (e in offsets) {
    v <- tryCatch(eval(e, frame, baseenv()), error = function(err) {
      stop_arg("the offset `", deparse(e), "` cannot be computed from `", arg, "`: ",
               conditionMessage(err))
    })
    if (!is.numeric(v) || !(length(v) %in% c(1, nrow(frame)))) {
      stop_arg("the offset `", deparse(e), "` must give one number per row of `", arg, "`.")
    }
    total <- total + as.double(v)
  }
  rep_len(total, nrow(frame))
}

# Held-out sets are scored with the binary loss only, so far.
refuse_family_validation <- function(val, family) {
  if (!is.null(val)) {
    stop_arg("`validation`, `holdout_every` and `early_stopping` are not yet available with ",
             "`family = \"", family, "\"` or an offset.")
  }
}
