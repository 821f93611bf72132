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
start_family_fit <- function(args, data, y, weights, family, offset, encoding = NULL,
                             val = NULL) {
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
  train_family(fit, data, labels$y, weights, args$epochs, args$progress, offset, val)
}

# One training call of a family fit, with or without a held-out set (which
# the library scores with the family's figures, see holdout_for()); `into`
# as in train_zendrel().
train_family <- function(fit, data, y, weights, epochs, progress, offset, val, into = FALSE) {
  train_zendrel(fit, data, y, weights, epochs, progress, val = val, offset = offset, into = into)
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
  w <- model_weights(fit)
  if (k == 1) {
    eta <- native_predict(data, w, fit$intercept, probability = FALSE)
  } else {
    wm <- family_weights(fit, w)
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

# The held-out figures of each family, the first the one early stopping
# and cross-validation minimise: log loss and AUC (binomial), multiclass log
# loss and accuracy (multinomial), root mean squared error (gaussian), mean
# Poisson deviance (poisson).
family_metric_names <- function(family) {
  switch(family,
    binomial = c("logloss", "auc"),
    multinomial = c("logloss", "accuracy"),
    gaussian = "rmse",
    poisson = "deviance"
  )
}

# Whether a larger value of the metric is better.
metric_larger_better <- function(metric) metric %in% c("auc", "accuracy")

# The mean multiclass log loss of class probabilities p (a matrix) for
# class codes y (0-based), probabilities clipped below at 1e-15 as in
# eval_log_loss().
multiclass_log_loss <- function(p, y) {
  q <- p[cbind(seq_along(y), y + 1)]
  -mean(log(pmax(q, 1e-15)))
}

# The mean Poisson deviance of rates mu for counts y: 2 (y log(y / mu) -
# (y - mu)), 2 mu where y is 0.
poisson_deviance <- function(mu, y) {
  d <- ifelse(y > 0, 2 * (y * log(y / mu) - (y - mu)), 2 * mu)
  mean(d)
}

family_metrics <- function(family, mu, y) {
  switch(family,
    binomial = list(logloss = eval_log_loss(mu, y), auc = eval_auc(mu, y)),
    multinomial = list(logloss = multiclass_log_loss(mu, y),
                       accuracy = mean(max.col(mu, ties.method = "first") - 1 == y)),
    gaussian = list(rmse = sqrt(mean((y - mu)^2))),
    poisson = list(deviance = poisson_deviance(mu, y))
  )
}

# The held-out set of a family fit: its rows as predict() reads them, its
# labels as the library reads them, and its offsets (`offset` in
# list(x =, y =, offset =), or a formula fit's offset() terms).
family_holdout <- function(fit, set) {
  family <- fit_family(fit)
  if (is.data.frame(set)) {
    coded <- encode_frame(fit$encoding, fit$features, set, "validation", grow = FALSE)
    data <- encoded_data(coded$design, fit$features)
    y <- data_labels(fit$encoding, set, NULL)
    offset <- frame_offset(fit$encoding$offsets, set, "validation")
  } else {
    if (!is.list(set) || is.null(set$x) || !("y" %in% names(set))) {
      stop_arg("`validation` must be list(x =, y =): held-out rows and their labels, not ",
               describe(set), ".")
    }
    data <- match_features(fit, check_x(set$x, "validation$x"), "validation$x")
    y <- set$y
    offset <- set$offset
  }
  fit_labels <- if (is.null(fit$levels)) "numbers" else "factor"
  k <- fit_classes(fit)
  offset <- check_offset(offset, data$nobs, k, "validation$offset")
  if (!is.null(offset) && k > 1) offset <- matrix(offset, ncol = k)
  list(data = data, y = check_family_y(y, data$nobs, family, fit$levels, fit_labels)$y,
       offset = offset)
}

# The offsets of rows k, 2k, ... (held out by holdout_every = k, after
# split_holdout() has made val$set) go with the held-out set; the others
# stay with the rows trained on.
split_offset <- function(val, offset, nobs) {
  if (is.null(val) || is.null(val$holdout) || is.null(offset)) {
    return(list(val = val, offset = offset))
  }
  held <- checked_held_rows(nobs, val$holdout)
  if (is.matrix(offset)) {
    val$set$offset <- offset[held, , drop = FALSE]
    offset <- offset[-held, , drop = FALSE]
  } else {
    val$set$offset <- offset[held]
    offset <- offset[-held]
  }
  list(val = val, offset = offset)
}

# zendrel_eval() of a family fit (or of a fit given offsets).
family_eval <- function(fit, newdata, y, bins, newoffset) {
  family <- fit_family(fit)
  mu <- suppressWarnings(predict(fit, newdata, newoffset = newoffset))
  n <- NROW(mu)
  fit_labels <- if (is.null(fit$levels)) "numbers" else "factor"
  yv <- check_family_y(y, n, family, fit$levels, fit_labels)$y
  out <- c(list(family = family, n = n), family_metrics(family, mu, yv))
  if (family == "binomial") {
    out$calibration <- calibration_table(mu, yv, bins)
  } else if (family == "multinomial") {
    top <- max.col(mu, ties.method = "first")
    lv <- fit$levels
    out$confusion <- table(predicted = factor(lv[top], levels = lv),
                           actual = factor(lv[yv + 1], levels = lv))
    confidence <- mu[cbind(seq_len(n), top)]
    out$calibration <- calibration_table(confidence, as.double(top - 1 == yv), bins)
  } else {
    out$calibration <- calibration_table(mu, yv, bins)
    if (family == "gaussian") {
      out$mae <- mean(abs(yv - mu))
      out$r_squared <- 1 - sum((yv - mu)^2) / sum((yv - mean(yv))^2)
    } else {
      out$mean_rate <- mean(mu)
      out$mean_count <- mean(yv)
    }
  }
  structure(out, class = "zendrel_eval")
}

print_family_eval <- function(x) {
  f <- function(v) format(v, digits = 4)
  cat("  family:   ", x$family, "\n", sep = "")
  switch(x$family,
    binomial = cat("  log loss: ", f(x$logloss), "\n  AUC:      ", f(x$auc), "\n", sep = ""),
    multinomial = cat("  multiclass log loss: ", f(x$logloss), "\n  accuracy:            ",
                      f(x$accuracy), "\n", sep = ""),
    gaussian = cat("  RMSE: ", f(x$rmse), "\n  MAE:  ", f(x$mae), "\n  R^2:  ", f(x$r_squared),
                   "\n", sep = ""),
    poisson = cat("  mean Poisson deviance: ", f(x$deviance), "\n  mean rate: ", f(x$mean_rate),
                  ", mean count: ", f(x$mean_count), "\n", sep = "")
  )
  if (!is.null(x$confusion)) {
    cat("\nConfusion (predicted against actual):\n")
    print(x$confusion)
  }
  cat(switch(x$family,
    multinomial = "\nCalibration of the top class (its mean probability against how often it is right):\n",
    binomial = "\nCalibration (mean prediction against observed rate, by bin of prediction):\n",
    "\nObserved against predicted, by bin of prediction:\n"))
  cal <- x$calibration
  if (x$family %in% c("gaussian", "poisson")) names(cal)[4] <- "mean_observed"
  print(cal, row.names = FALSE, digits = 3)
  invisible(x)
}

plot_family_eval <- function(x, ...) {
  cal <- x$calibration
  probability <- x$family %in% c("binomial", "multinomial")
  lim <- if (probability) c(0, 1) else finite_range(c(cal$mean_prediction, cal$observed_rate))
  args <- utils::modifyList(
    list(x = cal$mean_prediction, y = cal$observed_rate, type = "b", pch = 19, xlim = lim,
         ylim = lim, xlab = "mean prediction",
         ylab = if (probability) "observed rate" else "mean observed",
         main = paste0("Calibration (", x$family, ")")),
    list(...)
  )
  do.call(graphics::plot, args)
  graphics::abline(0, 1, lty = 3, col = "grey40")
  invisible(x)
}

# zendrel_cv()'s alpha when none is given: the binary default as it is;
# for gaussian the default scaled to the labels (the weights follow the
# scale of y there, and FTRL's step is alpha over the root of the summed
# squared gradients, which grow with y): sqrt(mean(y^2)).
family_alpha_grid <- function(family, y, default) {
  scale <- if (family == "gaussian" && length(y)) sqrt(mean(y^2)) else 1
  if (!is.finite(scale) || scale <= 0) scale <- 1
  default * scale
}

# The residuals y - mu of a family's model without features, weighted by
# the row weights w, for the top of the lambda1 path: z_j after a first
# pass from that model is about minus the sum over the rows of these times
# x_ij. mu is the mean the intercept learns (the weighted mean label;
# poisson: the weighted mean count per exp(offset); multinomial: each
# class's weighted share, a column per class), or the mean of a zero score
# without an intercept (0.5, 0, exp(offset), 1 / K). An offset moves the
# gaussian and poisson means exactly; the binomial and multinomial ones
# have no closed form with offsets and take the means without them.
family_zero_residuals <- function(family, y, w, intercept, offset = NULL) {
  if (family == "binomial") {
    m <- if (intercept) sum(w * y) / sum(w) else 0.5
    return(w * (y - m))
  }
  if (family == "multinomial") {
    k <- max(y) + 1
    onehot <- outer(y, seq_len(k) - 1, `==`) + 0
    m <- if (intercept) colSums(w * onehot) / sum(w) else rep(1 / k, k)
    return(w * sweep(onehot, 2, m))
  }
  off <- if (is.null(offset)) 0 else offset
  if (family == "gaussian") {
    r <- y - off
    return(w * (if (intercept) r - sum(w * r) / sum(w) else r))
  }
  base <- exp(off) * rep(1, length(y))
  mu <- if (intercept) base * (sum(w * y) / sum(w * base)) else base
  w * (y - mu)
}

# A learner of a family: its fit in an environment, trained in place by
# continue_checked() of each update's rows (one batch per update, the same
# model as all the rows at once; the fit, made by training, is not checked
# whole again at each update, as zendrel_continue() would).
family_learner <- function(fit) {
  e <- new.env(parent = emptyenv())
  e$fit <- fit
  e$family_fit <- TRUE
  class(e) <- "zendrel_learner"
  e
}

is_family_learner <- function(x) is.environment(x) && isTRUE(x$family_fit)

new_family_learner_fit <- function(nfeat, alpha, beta, lambda1, lambda2, intercept, features,
                                   levels, save_loss, family) {
  if (family == "multinomial") {
    if (!is.character(levels) || length(levels) < 2 || anyNA(levels) || anyDuplicated(levels)) {
      stop_arg("`levels` must give the two or more distinct classes of a multinomial ",
               "learner, not ", describe(levels), ".")
    }
  } else if (!is.null(levels)) {
    stop_arg("`levels` is for binomial and multinomial learners.")
  }
  fit <- new_learner_fit(nfeat, alpha, beta, lambda1, lambda2, intercept, features, NULL,
                         save_loss)
  fit$family <- family
  fit["levels"] <- list(levels)
  n <- (fit$nfeat + fit$intercept) * fit_classes(fit)
  fit$w <- fit$z <- fit$sqgrad <- double(n)
  fit
}

family_update <- function(learner, x, y, weights, offset) {
  fit <- learner$fit
  learner$fit <- if (!is.null(fit$encoding) && is.data.frame(x)) {
    continue_checked(fit, data = x, y = y, weights = weights)
  } else {
    continue_checked(fit, x, y, weights = weights, offset = offset)
  }
  invisible(learner)
}
