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
  # A best setting on the grid's top edge is extended once beyond it.
  b <- Zendrel:::grid_beyond(list(alpha = 0.2, beta = 1, lambda1 = 5, lambda2 = 0),
                             expand.grid(alpha = c(0.05, 0.2, 0.5), beta = 1,
                                         lambda1 = c(5, 1, 0), lambda2 = 0),
                             list(alpha = TRUE, lambda1 = TRUE), 10)
  expect_identical(b$grid$lambda1, signif(5 * c(sqrt(10), 10), 3))
  expect_match(b$note, "beyond the top of the path")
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

test_that("a best setting still improving at its last epoch runs longer, doubling", {
  set.seed(3)
  x <- matrix(rnorm(600), ncol = 3)
  y <- rbinom(200, 1, plogis(2 * x[, 1]))
  # Small steps: the held-out loss still falls at the tenth epoch, and at
  # the 20th and 40th.
  cv <- zendrel_cv(x, y, alpha = 0.01, lambda1 = c(0, 0.1), nfolds = 2, progress = FALSE)
  expect_identical(as.integer(cv$best$epochs), 80L)
  expect_match(cv$grid$extended, "epochs extended to 80")
  # Its first ten epochs score as in the first run: one row per epoch.
  mine <- cv$results$lambda1 == cv$best$lambda1
  expect_identical(cv$results$epochs[mine], 1:80)
  expect_identical(max(cv$results$epochs[!mine]), 10L)
  # Up to 8 times the epochs, and while a fold's steps stay below 2^24.
  expect_identical(c(Zendrel:::cv_more_epochs(10, 10, 100), Zendrel:::cv_more_epochs(80, 10, 100),
                     Zendrel:::cv_more_epochs(10, 10, 2^20)), c(TRUE, FALSE, FALSE))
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
