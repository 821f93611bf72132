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
  nf <- max(folds)
  share <- if (isTRUE(attr(folds, "forward"))) 1 else (nf - 1) / nf
  # The stored values a fold trains on in one epoch, what the limit on the
  # epochs of extend_grid() counts: every value of a dense matrix (counting
  # its zeros would cost a copy of it), the stored values of a sparse one,
  # and for a formula one value per row and term (a number or a level;
  # counted without encoding the rows).
  values <- if (is.null(formula)) {
    x <- inputs$x
    if (methods::is(x, "sparseMatrix")) Matrix::nnzero(x) else NROW(x) * NCOL(x)
  } else {
    nrow(inputs$data) * length(attr(stats::terms(formula, data = inputs$data), "term.labels"))
  }
  auto$values <- share * values
  if (is.null(lambda1)) {
    x <- cv_design(inputs, formula, shared)
    intercept <- if (is.null(shared$intercept)) TRUE else isTRUE(shared$intercept)
    if (!is.null(formula) && !attr(stats::terms(formula, data = inputs$data), "intercept")) {
      intercept <- FALSE
    }
    lambda1 <- lambda_path(x, y01, inputs$weights, intercept, share, family,
                           cv_offset(inputs, formula))
    auto$top <- max(lambda1)
  }
  x <- NULL
  if (is.null(alpha)) alpha <- family_alpha_grid(family, y01, default_alphas)
  if (is.null(lambda2)) lambda2 <- 0
  list(grid = cv_grid(NULL, alpha, beta, lambda1, lambda2), auto = auto)
}

# When the best setting of a default grid lies on its edge, settings one
# step beyond: a larger lambda1 than the largest tried, a smaller or larger
# alpha, each with the best's other parameters; only settings not in
# `grid` yet. `note` names the directions.
grid_beyond <- function(best, grid, auto) {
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
      extra[[length(extra) + 1]] <- utils::modifyList(best, list(alpha = best$alpha * 4))
      notes <- c(notes, "a larger alpha")
    }
  }
  extra <- if (length(extra)) {
    g <- as.data.frame(do.call(rbind, lapply(extra, function(e) as.data.frame(e[names(grid)]))))
    g[!duplicated(rbind(grid, g))[-seq_len(nrow(grid))], , drop = FALSE]
  } else {
    grid[0, , drop = FALSE]
  }
  list(grid = extra, note = notes)
}

# How far the default grid follows its best setting over its edges: at
# most this many rounds, and a run of one setting on one fold grows to at
# most `extend_values` stored values trained (rows x their stored values x
# epochs: about a tenth of a second), or twice the epochs asked for when
# that is more.
extend_rounds <- 8
extend_values <- 1e7
extend_gain <- 0.01
extend_margin <- 0.1

# The default grid followed over its edges. Each round takes the best
# setting of `results` (the table of run_cv(), a row per setting and
# epoch). At an edge of the grid in lambda1 or alpha it adds the settings
# one step beyond (grid_beyond()), run for as many epochs as the best's
# run. When its best epoch is the last of its run (and `epochs` was not
# given), the best, the settings beyond it and its neighbours in alpha (the
# next smaller and larger alpha with its other parameters) run for four
# times the epochs instead, within the limit above, while the second half
# of the best's run gained more than extend_gain of the metric (and for
# twice `epochs` once, whatever it gained): a larger alpha takes larger
# steps, so runs of one length are compared. A longer run's first
# epochs score as the shorter's (training continues, it does not start
# again), so it replaces the shorter. Rounds stop when the best lies inside
# the grid and before its last epoch, when nothing new fits the limit, or
# after extend_rounds. `run(grid, epochs)` gives the results of settings;
# the value is the results, the grid and a note for print().
extend_grid <- function(results, grid, auto, epochs, run, larger = FALSE) {
  best_of <- function(r) if (larger) which.max(r$mean) else which.min(r$mean)
  params <- names(grid)
  values <- if (is.null(auto$values) || !is.finite(auto$values)) Inf else max(1, auto$values)
  limit <- max(2 * epochs, floor(extend_values / values))
  notes <- character(0)
  longest <- epochs
  rows_of <- function(g) {
    key <- function(d) do.call(paste, c(unname(as.list(d[params])), sep = "\r"))
    key(results) %in% key(g)
  }
  first <- as.list(results[best_of(results), ])
  for (round in seq_len(extend_rounds)) {
    best <- as.list(results[best_of(results), c(params, "epochs")])
    mine <- results[rows_of(as.data.frame(best[params])), , drop = FALSE]
    now <- max(mine$epochs)
    beyond <- grid_beyond(best[params], grid, auto)
    # Still learning: over the second half of its run the metric gained more
    # than extend_gain of its value.
    last <- mine$mean[mine$epochs == now]
    gain <- (last - mine$mean[mine$epochs == ceiling(now / 2)]) * (if (larger) 1 else -1)
    learning <- isTRUE(gain > extend_gain * abs(last))
    longer <- isTRUE(auto$epochs) && best$epochs == now && now < limit &&
      (learning || now < 2 * epochs)
    if (!nrow(beyond$grid) && !longer) break
    grid <- rbind(grid, beyond$grid)
    notes <- union(notes, beyond$note)
    todo <- beyond$grid
    n <- now
    if (longer) {
      n <- if (learning) min(4 * now, limit) else 2 * epochs
      same <- Reduce(`&`, Map(function(col, v) grid[[col]] == v, setdiff(params, "alpha"),
                              best[setdiff(params, "alpha")]))
      a <- sort(unique(grid$alpha[same]))
      k <- match(best$alpha, a)
      near <- if (auto$alpha) a[c(k - 1, k, k + 1)[c(k > 1, TRUE, k < length(a))]] else best$alpha
      todo <- unique(rbind(todo, grid[same & grid$alpha %in% near, , drop = FALSE]))
      longest <- max(longest, n)
    }
    results <- rbind(results[!rows_of(todo), , drop = FALSE], run(todo, n))
  }
  if (longest > epochs) notes <- c(notes, paste0("the best setting's epochs up to ", longest))
  note <- if (length(notes)) paste0("extended to ", paste(notes, collapse = ", "))
  # What the rounds found must beat the first grid's best by more than
  # extend_margin of its standard error: the more settings are tried, the
  # more one of them wins on the folds by chance. The first best's scores
  # are still in the table (a longer run keeps its first epochs' scores).
  chosen <- best_of(results)
  at <- Reduce(`&`, Map(function(col, v) results[[col]] == v, c(params, "epochs"),
                        first[c(params, "epochs")]))
  gained <- (results$mean[chosen] - first$mean) * (if (larger) 1 else -1)
  if (chosen != which(at) && !isTRUE(gained > extend_margin * first$se)) {
    chosen <- which(at)
    if (!is.null(note)) note <- paste0(note, "; kept the first grid's best (gained less than ",
                                       extend_margin, " of its standard error)")
  }
  list(results = results, grid = grid, best = chosen, note = note)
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
