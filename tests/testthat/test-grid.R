# The default grid of zendrel_cv(): a lambda1 path from the gradient at the
# zero model, scaled by the rows each fold trains on; forward folds.

test_that("the path's top is the largest total gradient at the zero model", {
  # Known gradients: with mean(y) = 3/8, sum_i (y_i - 3/8) x_ij is 15/8 for
  # a and -12/8 for b.
  x <- cbind(a = c(1, 1, 1, 0, 0, 0, 0, 0), b = c(0, 0, 0, 0, 1, 1, 1, 1))
  y <- c(1, 1, 1, 0, 0, 0, 0, 0)
  expect_identical(Zendrel:::lambda_top(x, y, NULL, TRUE), 1.875)
  # Without an intercept the zero model predicts 0.5: 1.5 and -2.
  expect_identical(Zendrel:::lambda_top(x, y, NULL, FALSE), 2)
  # Weights weigh each row's gradient.
  expect_identical(Zendrel:::lambda_top(x, y, rep(2, 8), TRUE), 3.75)
  # Totals over the rows a fold trains on (3/4 of them with 4 folds).
  path <- Zendrel:::lambda_path(x, y, NULL, TRUE, 0.75)
  expect_identical(path, c(signif(1.40625 * 10^-c(0.5, 1, 1.5, 2, 2.5, 3), 3), 0))
})

test_that("zendrel_cv() with no settings uses the path, scaled by the training rows", {
  d <- make_data(n = 90)
  cv <- zendrel_cv(d$x, d$y, epochs = 2, nfolds = 3, progress = FALSE)
  top <- Zendrel:::lambda_top(d$x, d$y, NULL, TRUE) * 2 / 3
  tried <- sort(unique(cv$results$lambda1))
  expect_true(all(c(signif(top * 10^-c(0.5, 3), 3), 0) %in% tried))
  expect_true(all(c(0.05, 0.2, 0.5) %in% cv$results$alpha))
  out <- paste(capture.output(print(cv)), collapse = "\n")
  expect_match(out, "lambda1 from the data: log-spaced from")
  expect_true(cv$grid$default)
  # The limit on longer runs counts the values a fold trains on: every
  # value of a dense matrix (or data frame), the stored ones of a sparse
  # matrix, one a row and term of a formula.
  expect_identical(cv$grid$auto$values, 2 / 3 * length(d$x))
  df <- data.frame(d$x, y = d$y)
  cv <- zendrel_cv(df[1:4], d$y, epochs = 2, nfolds = 3, progress = FALSE)
  expect_identical(cv$grid$auto$values, 2 / 3 * length(d$x))
  cv <- zendrel_cv(y ~ f1 + f2:f3, df, epochs = 2, nfolds = 3, progress = FALSE)
  expect_identical(cv$grid$auto$values, 2 / 3 * 90 * 2)
  if (requireNamespace("Matrix", quietly = TRUE)) {
    m <- Matrix::Matrix(d$x, sparse = TRUE)
    cv <- zendrel_cv(m, d$y, epochs = 2, nfolds = 3, progress = FALSE)
    expect_identical(cv$grid$auto$values, 2 / 3 * sum(d$x != 0))
  }
  # A best setting on the grid's top edge gets settings beyond it.
  b <- Zendrel:::grid_beyond(list(alpha = 0.2, beta = 1, lambda1 = 5, lambda2 = 0),
                             expand.grid(alpha = c(0.05, 0.2, 0.5), beta = 1,
                                         lambda1 = c(5, 1, 0), lambda2 = 0),
                             list(alpha = TRUE, lambda1 = TRUE))
  expect_identical(b$grid$lambda1, signif(5 * c(sqrt(10), 10), 3))
  expect_identical(b$note, "lambda1 beyond the top of the path")
})

# A made-up cross-validation for extend_grid(): the mean of a setting after
# epoch e is (log4(alpha) - log4(target))^2 + 1 + slope / e + lambda1, so
# the best alpha is `target` and every run still improves at its last
# epoch, by a share of its value that shrinks with e; every standard error
# is `se`. `calls` records each run's settings and length.
fake_cv <- function(target, slope = 10, se = 0) {
  calls <- list()
  run <- function(g, e) {
    calls[[length(calls) + 1]] <<- list(alpha = sort(g$alpha), epochs = e)
    do.call(rbind, lapply(seq_len(nrow(g)), function(i) {
      data.frame(g[rep(i, e), , drop = FALSE], epochs = seq_len(e),
                 mean = (log(g$alpha[i], 4) - log(target, 4))^2 + 1 + slope / seq_len(e) +
                   g$lambda1[i],
                 se = se, row.names = NULL)
    }))
  }
  list(run = run, calls = function() calls)
}

test_that("the default grid follows its best over the edges, runs growing fourfold", {
  cases <- list(
    # alpha beyond the top (x4 a step), runs of 10, 40, 160 then the limit:
    # 1e7 values / 5e4 values an epoch = 200 epochs.
    list(name = "larger alpha, epochs to the limit", target = 8, values = 5e4, auto_epochs = TRUE,
         alphas = c(0.05, 0.2, 0.5, 2, 8, 32), longest = 200,
         note = "extended to a larger alpha, the best setting's epochs up to 200"),
    # Below the bottom (/4), and no longer runs when the epochs were given.
    list(name = "smaller alpha, epochs given", target = 0.0125, values = 5e4, auto_epochs = FALSE,
         alphas = c(0.003125, 0.0125, 0.05, 0.2, 0.5), longest = 10,
         note = "extended to a smaller alpha"),
    # A wide table: the limit is twice the epochs asked for.
    list(name = "wide: twice the epochs", target = 0.2, values = 1e7, auto_epochs = TRUE,
         alphas = c(0.05, 0.2, 0.5), longest = 20,
         note = "extended to the best setting's epochs up to 20"),
    # Runs grow while the second half of the best's run gains more than 1%:
    # 1/20 - 1/40 of 1.025 does, 1/80 - 1/160 of 1.006 does not.
    list(name = "until the gain is small", target = 0.2, values = 1, auto_epochs = TRUE, slope = 1,
         alphas = c(0.05, 0.2, 0.5), longest = 160,
         note = "extended to the best setting's epochs up to 160"),
    # Gaining little: twice the epochs once, no more.
    list(name = "flat from the start", target = 0.2, values = 1, auto_epochs = TRUE, slope = 0.05,
         alphas = c(0.05, 0.2, 0.5), longest = 20,
         note = "extended to the best setting's epochs up to 20"),
    # What the rounds find must beat the first best by a tenth of its
    # standard error: 1/10 - 1/20 of 0.05 is less than 0.1.
    list(name = "a gain within the noise", target = 0.2, values = 1, auto_epochs = TRUE,
         slope = 0.05, se = 1, alphas = c(0.05, 0.2, 0.5), longest = 20, chosen = 10,
         note = paste0("extended to the best setting's epochs up to 20; kept the first grid's ",
                       "best (gained less than 0.1 of its standard error)"))
  )
  for (c in cases) {
    fake <- fake_cv(c$target, if (is.null(c$slope)) 10 else c$slope,
                    if (is.null(c$se)) 0 else c$se)
    grid <- expand.grid(alpha = c(0.05, 0.2, 0.5), beta = 1, lambda1 = c(1, 0), lambda2 = 0)
    auto <- list(alpha = TRUE, lambda1 = FALSE, epochs = c$auto_epochs, values = c$values)
    out <- Zendrel:::extend_grid(fake$run(grid, 10), grid, auto, 10, fake$run)
    r <- out$results
    best <- r[out$best, ]
    expect_identical(sort(unique(out$grid$alpha)), c$alphas, info = c$name)
    expect_identical(best$alpha, c$target, info = c$name)
    expect_identical(max(r$epochs), as.integer(c$longest), info = c$name)
    expect_identical(as.integer(best$epochs),
                     as.integer(if (is.null(c$chosen)) c$longest else c$chosen), info = c$name)
    expect_identical(out$note, c$note, info = c$name)
    # Each setting appears once, with every epoch of its longest run.
    key <- paste(r$alpha, r$lambda1)
    for (k in unique(key)) expect_identical(r$epochs[key == k], seq_len(max(r$epochs[key == k])))
    # Longer runs are of the best and its neighbours in alpha: three at most.
    longer <- Filter(function(cl) cl$epochs > 10, fake$calls())
    expect_true(all(vapply(longer, function(cl) length(cl$alpha) <= 3, NA)), info = c$name)
  }
  # With the best inside the grid and before its last epoch, nothing runs.
  fake <- fake_cv(0.2)
  grid <- expand.grid(alpha = c(0.05, 0.2, 0.5), beta = 1, lambda1 = 0, lambda2 = 0)
  first <- fake$run(grid, 10)
  first$mean[first$epochs == 10] <- 5
  out <- Zendrel:::extend_grid(first, grid, list(alpha = TRUE, lambda1 = FALSE, epochs = TRUE,
                                                 values = 1), 10, fake$run)
  expect_identical(out$results, first)
  expect_identical(out$best, which.min(first$mean))
  expect_null(out$note)
  # Standard errors that are NA (a fold scored NaN) keep the first best.
  fake <- fake_cv(0.2, slope = 0.05, se = NA_real_)
  first <- fake$run(grid, 10)
  out <- Zendrel:::extend_grid(first, grid, list(alpha = TRUE, lambda1 = FALSE, epochs = TRUE,
                                                 values = 1), 10, fake$run)
  expect_identical(max(out$results$epochs), 20L)
  expect_identical(out$results[out$best, c("alpha", "epochs")],
                   first[which.min(first$mean), c("alpha", "epochs")], ignore_attr = TRUE)
  expect_match(out$note, "kept the first grid's best")
})

test_that("forward folds train on the blocks before each one and score it", {
  d <- make_data(n = 60)
  cv <- zendrel_cv(d$x, d$y, alpha = 0.5, lambda1 = c(0, 0.5), epochs = 2, nfolds = 3,
                   folds = "forward", progress = FALSE)
  block <- rep(1:4, each = 15)
  expect_identical(as.vector(cv$folds), block)
  for (l1 in c(0, 0.5)) {
    m <- t(sapply(1:3, function(k) {
      tr <- block <= k
      te <- block == k + 1
      fit <- zendrel(d$x[tr, ], d$y[tr], alpha = 0.5, lambda1 = l1, progress = FALSE)
      first <- Zendrel:::eval_log_loss(predict(fit, d$x[te, ]), d$y[te])
      fit <- zendrel_continue(fit, d$x[tr, ], d$y[tr], progress = FALSE)
      c(first, Zendrel:::eval_log_loss(predict(fit, d$x[te, ]), d$y[te]))
    }))
    expect_identical(cv$results$mean[cv$results$lambda1 == l1], colMeans(m))
  }
  expect_match(capture.output(print(cv))[1], "3 forward folds")
  expect_error(zendrel_cv(d$x, d$y, folds = "forward", foldid = block), "`foldid` cannot")
})

test_that("a best setting still improving at the last default epoch runs longer", {
  set.seed(3)
  x <- matrix(rnorm(600), ncol = 3)
  y <- rbinom(200, 1, plogis(2 * x[, 1]))
  # Small steps: the held-out loss still falls at the tenth epoch, and at
  # the 20th and 40th.
  cv <- zendrel_cv(x, y, alpha = 0.01, lambda1 = c(0, 0.1), nfolds = 2, progress = FALSE)
  expect_gt(cv$best$epochs, 10)
  expect_match(cv$grid$extended, "the best setting's epochs up to ")
  # Its first ten epochs score as in a run of ten: one row per epoch.
  ten <- zendrel_cv(x, y, alpha = 0.01, lambda1 = c(0, 0.1), nfolds = 2, epochs = 10,
                    progress = FALSE)
  mine <- cv$results$lambda1 == cv$best$lambda1
  run <- cv$results[mine, ]
  expect_identical(run$epochs, seq_len(max(run$epochs)))
  expect_identical(run$mean[1:10], ten$results$mean[ten$results$lambda1 == cv$best$lambda1])
  expect_identical(max(cv$results$epochs[!mine]), 10L)
  expect_null(ten$grid$extended)
})

test_that("each family's path starts from its gradient at the model without features", {
  # Known gradients: with mean(y) = 2 (gaussian, poisson) the residuals
  # are 3, 1, -2, -2, so sum (y - 2) x is 2 for a and -4 for b.
  x <- cbind(a = c(1, 1, 1, 0), b = c(0, 0, 1, 1))
  y <- c(5, 3, 0, 0)
  expect_identical(Zendrel:::lambda_top(x, y, NULL, TRUE, "gaussian"), 4)
  expect_identical(Zendrel:::lambda_top(x, y, NULL, TRUE, "poisson"), 4)
  # Without an intercept: gaussian's mean is 0 (a 8, b 0), poisson's 1 (a 5, b -2).
  expect_identical(Zendrel:::lambda_top(x, y, NULL, FALSE, "gaussian"), 8)
  expect_identical(Zendrel:::lambda_top(x, y, NULL, FALSE, "poisson"), 5)
  # An offset: gaussian's mean is that of y - offset, poisson's the counts
  # per exp(offset): with exposures 1, 1, 2, 4 the rate is 8 / 8, mu = 1, 1, 2, 4.
  expect_identical(Zendrel:::lambda_top(x, y, NULL, TRUE, "poisson", log(c(1, 1, 2, 4))), 6)
  expect_identical(Zendrel:::lambda_top(x, y, NULL, TRUE, "gaussian", c(1, 1, 1, 1)), 4)
  # Multinomial: each class's indicator less its share (1/2, 1/4, 1/4);
  # the largest is class 0 on b: -1/2 - 1/2.
  codes <- c(0, 0, 1, 2)
  expect_identical(Zendrel:::lambda_top(x, codes, NULL, TRUE, "multinomial"), 1)
  # Without an intercept every class has 1/K (here 4): class 0 on a,
  # 3/4 + 3/4 - 1/4.
  expect_identical(Zendrel:::lambda_top(x, c(0, 0, 1, 3), NULL, FALSE, "multinomial"), 1.25)
  # Binomial stays as it was.
  expect_identical(Zendrel:::lambda_top(x, c(1, 1, 0, 0), NULL, TRUE, "binomial"),
                   Zendrel:::lambda_top(x, c(1, 1, 0, 0), NULL, TRUE))
})

test_that("no weight leaves zero in a first pass at the top of each family's path", {
  # Without an intercept the mean of the zero model holds through the
  # first pass while every weight is 0, so z_j ends at the total gradient;
  # on its way it may pass the total a little (partial sums), hence the
  # margin. Well below the top the largest moves.
  for (family in c("gaussian", "poisson", "multinomial")) {
    d <- family_data(family, n = 60)
    codes <- Zendrel:::check_family_y(d$y, 60, family)$y
    top <- Zendrel:::lambda_top(d$x, codes, NULL, FALSE, family)
    at <- zendrel(d$x, d$y, family = family, intercept = FALSE, lambda1 = top * 1.5,
                  progress = FALSE)
    below <- zendrel(d$x, d$y, family = family, intercept = FALSE, lambda1 = top * 0.5,
                     progress = FALSE)
    expect_true(all(at$w == 0), info = family)
    expect_true(any(below$w != 0), info = family)
  }
  # zendrel_cv() takes the path for every family, the top scaled by the
  # rows a fold trains on, and extends at the edges.
  d <- family_data("poisson", n = 60)
  cv <- zendrel_cv(d$x, d$y, family = "poisson", epochs = 2, nfolds = 3, progress = FALSE)
  top <- Zendrel:::lambda_top(d$x, d$y, NULL, TRUE, "poisson") * 2 / 3
  expect_true(all(c(signif(top * 10^-c(0.5, 3), 3), 0) %in% cv$results$lambda1))
  expect_true(cv$grid$auto$alpha && cv$grid$auto$lambda1)
  expect_match(paste(capture.output(print(cv)), collapse = "\n"), "lambda1 from the data")
})

test_that("runs the rounds make longer score as runs from the zero model, bit for bit", {
  # The rounds go on from the models their settings' shorter runs left:
  # here a larger alpha, then 40 epochs of the best and its neighbours.
  set.seed(3)
  x <- matrix(rnorm(600), ncol = 3)
  y <- rbinom(200, 1, plogis(4 * x[, 1] - 3 * x[, 2]))
  d <- data.frame(y = factor(y), x, g = sample(c("a", "b", "c", NA), 200, TRUE))
  cases <- list(
    dense = function(...) zendrel_cv(x, y, ..., nfolds = 2, progress = FALSE),
    sparse = function(...) zendrel_cv(Matrix::Matrix(x, sparse = TRUE), y, ..., nfolds = 2,
                                      progress = FALSE),
    formula = function(...) zendrel_cv(y ~ ., d, ..., nfolds = 3, progress = FALSE)
  )
  params <- c("alpha", "beta", "lambda1", "lambda2")
  for (name in names(cases)) {
    cv <- suppressWarnings(cases[[name]](alpha = if (name != "formula") 0.01))
    r <- cv$results
    expect_gt(max(r$epochs), 10)
    key <- do.call(paste, r[params])
    for (k in unique(key)) {
      mine <- r[key == k, ]
      alone <- suppressWarnings(cases[[name]](grid = mine[1, params], epochs = max(mine$epochs)))
      expect_identical(mine, alone$results, ignore_attr = TRUE, info = paste(name, k))
    }
    fit <- if (name == "formula") {
      zendrel(y ~ ., d, alpha = cv$best$alpha, lambda1 = cv$best$lambda1,
              epochs = cv$best$epochs, progress = FALSE)
    } else {
      zendrel(x, y, alpha = cv$best$alpha, lambda1 = cv$best$lambda1, epochs = cv$best$epochs,
              progress = FALSE)
    }
    expect_identical(cv$fit$w, fit$w, info = name)
  }
})
