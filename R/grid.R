# The default grid of zendrel_cv(): settings derived from the data, so that
# nobody has to guess a penalty whose scale depends on the number of rows.
#
# FTRL's penalties are totals: lambda1 is compared with |z|, the sum of a
# feature's gradients over every step trained. In the first pass over the
# rows from the zero model the sum of feature j's gradients is
# sum_i (p - y_i) x_ij with p the mean label once the intercept has learned
# it, so lambda1 above max_j |sum_i (y_i - mean(y)) x_ij| keeps every weight
# at zero through that pass: the top of the path, as glmnet's lambda_max is
# the top of its own (there a mean over rows, here a total, so the path
# grows with the rows each fold trains on).

# The settings of the default grid besides the lambda1 path.
default_alphas <- c(0.05, 0.2, 0.5)
default_path_ratios <- 10^-c(0.5, 1, 1.5, 2, 2.5, 3)

# The data-driven lambda1 path: the top (max_j |sum_i w_i r_ij x_ij| over
# the features and classes, r the residuals of the family's model without
# features, see family_zero_residuals()), times the share of the rows each
# fold trains on, then log-spaced below it down to a thousandth, then 0.
lambda_path <- function(x, y01, weights, intercept, train_share, family = "binomial",
                        offset = NULL) {
  top <- lambda_top(x, y01, weights, intercept, family, offset) * train_share
  if (!is.finite(top) || top <= 0) {
    return(0)
  }
  c(signif(top * default_path_ratios, 3), 0)
}

lambda_top <- function(x, y01, weights, intercept, family = "binomial", offset = NULL) {
  w <- if (is.null(weights)) rep(1, length(y01)) else weights
  g <- as.vector(Matrix::crossprod(x, family_zero_residuals(family, y01, w, intercept, offset)))
  g <- g[is.finite(g)]
  if (length(g)) max(abs(g)) else 0
}

# The features a formula's default fit trains on, for the path's top: the
# rows encoded once under the settings shared by every setting.
cv_design <- function(inputs, formula, shared) {
  if (is.null(formula)) {
    x <- inputs$x
    if (is.data.frame(x)) x <- as.matrix(x)
    return(x)
  }
  opts <- shared[intersect(names(shared), c("hash_bits", "na_numeric", "standardize"))]
  formula <- split_offsets(formula)$formula
  suppressWarnings(do.call(zendrel_encode, c(list(formula, inputs$data), opts)))
}

# The offsets of the rows, for the path's top: `offset =` of a matrix, or
# the sum of a formula's offset() terms; NULL without.
cv_offset <- function(inputs, formula) {
  if (is.null(formula)) {
    return(inputs$offset)
  }
  frame_offset(split_offsets(formula)$offsets, inputs$data, "data")
}

# The default grid: every alpha of default_alphas (or the caller's) with
# every lambda1 of the path (or the caller's), lambda2 0 (or the caller's)
# and beta 1 (or the caller's).
default_grid <- function(inputs, y01, formula, shared, folds, alpha, beta, lambda1, lambda2) {
  auto <- list(alpha = is.null(alpha), lambda1 = is.null(lambda1), top = NA_real_)
  family <- if (is.null(shared$family)) "binomial" else shared$family
  if (is.null(lambda1)) {
    intercept <- if (is.null(shared$intercept)) TRUE else isTRUE(shared$intercept)
    if (!is.null(formula) && !attr(stats::terms(formula, data = inputs$data), "intercept")) {
      intercept <- FALSE
    }
    nf <- max(folds)
    share <- if (isTRUE(attr(folds, "forward"))) 1 else (nf - 1) / nf
    lambda1 <- lambda_path(cv_design(inputs, formula, shared), y01, inputs$weights, intercept,
                           share, family, cv_offset(inputs, formula))
    auto$top <- max(lambda1)
  }
  if (is.null(alpha)) alpha <- family_alpha_grid(family, y01, default_alphas)
  if (is.null(lambda2)) lambda2 <- 0
  list(grid = cv_grid(NULL, alpha, beta, lambda1, lambda2), auto = auto)
}

# When the best setting of a default grid lies on its edge, settings one
# step beyond: a larger lambda1 than the path's top, a smaller or larger
# alpha, each with the best's other parameters. Edges that cannot move
# (lambda1 = 0, the largest number of epochs) are said in `note`.
grid_beyond <- function(best, grid, auto, epochs) {
  extra <- list()
  notes <- character(0)
  if (auto$lambda1 && best$lambda1 == max(grid$lambda1) && best$lambda1 > 0) {
    for (f in c(sqrt(10), 10)) extra[[length(extra) + 1]] <- utils::modifyList(best, list(lambda1 = signif(best$lambda1 * f, 3)))
    notes <- c(notes, "lambda1 beyond the top of the path")
  }
  if (auto$alpha && length(unique(grid$alpha)) > 1) {
    if (best$alpha == min(grid$alpha)) {
      extra[[length(extra) + 1]] <- utils::modifyList(best, list(alpha = best$alpha / 4))
      notes <- c(notes, "a smaller alpha")
    } else if (best$alpha == max(grid$alpha)) {
      extra[[length(extra) + 1]] <- utils::modifyList(best, list(alpha = best$alpha * 2))
      notes <- c(notes, "a larger alpha")
    }
  }
  extra <- if (length(extra)) {
    g <- as.data.frame(do.call(rbind, lapply(extra, function(e) as.data.frame(e[names(grid)]))))
    g[!duplicated(rbind(grid, g))[-seq_len(nrow(grid))], , drop = FALSE]
  } else {
    grid[0, , drop = FALSE]
  }
  list(grid = extra, note = if (length(notes)) paste0("extended once to ", paste(notes, collapse = " and ")))
}

# What the chosen setting's place in the grid says, for print().
edge_note <- function(best, results, epochs) {
  notes <- character(0)
  if (best$epochs == epochs) {
    notes <- c(notes, paste0("the most epochs tried (", epochs, "); more may help"))
  }
  if (best$lambda1 == max(results$lambda1) && best$lambda1 > 0) {
    notes <- c(notes, "the largest lambda1 tried")
  }
  if (length(unique(results$alpha)) > 1 &&
      (best$alpha == min(results$alpha) || best$alpha == max(results$alpha))) {
    notes <- c(notes, paste0("alpha at the edge of those tried (", best$alpha, ")"))
  }
  if (length(notes)) paste0("the best setting lies at ", paste(notes, collapse = "; "))
}
