# zendrel(): what it trains, on what, and what the fit holds.

d <- make_data()

settings <- list(
  list(name = "defaults", a = train_args(), intercept = TRUE),
  list(name = "no intercept", a = train_args(), intercept = FALSE),
  list(name = "L1 and L2, 3 epochs", a = train_args(0.5, 0.5, 0.2, 0.3, 3L), intercept = TRUE),
  list(name = "beta 0", a = train_args(0.05, 0, 0, 1, 2L), intercept = FALSE)
)

test_that("zendrel() trains what one direct .C call trains, bit for bit", {
  withr::local_options(CBoundsCheck = TRUE)
  for (s in settings) {
    X <- if (s$intercept) cbind(1, d$x) else d$x
    fit <- fit_with(d$x, d$y, s$a, intercept = s$intercept)
    expect_identical(model_of(fit), direct_dense(unname(X), d$y, s$a), label = s$name)
  }
})

test_that("a dgCMatrix goes to the sparse entry point as it is", {
  withr::local_options(CBoundsCheck = TRUE)
  S <- methods::as(d$x, "CsparseMatrix")
  for (s in settings) {
    S1 <- if (s$intercept) methods::as(cbind(1, d$x), "CsparseMatrix") else S
    fit <- fit_with(S, d$y, s$a, intercept = s$intercept)
    expect_identical(model_of(fit), direct_sparse(S1, d$y, s$a), label = s$name)
  }
})

test_that("dense data and the same data as a dgCMatrix without stored zeros agree", {
  S <- methods::as(d$x, "CsparseMatrix")
  expect_false(any(S@x == 0))
  for (s in settings) {
    expect_identical(fit_with(S, d$y, s$a, intercept = s$intercept),
                     fit_with(d$x, d$y, s$a, intercept = s$intercept), label = s$name)
  }
})

test_that("every accepted form of x gives the same model as its double matrix", {
  xi <- matrix(as.integer(round(d$x * 3)), nrow(d$x), dimnames = dimnames(d$x))
  xd <- xi * 1.0
  mixed <- data.frame(as.data.frame(xi[, 1:3]), f4 = xi[, 4] != 0)
  forms <- list(
    list(name = "integer matrix", x = xi, same_as = xd),
    list(name = "logical matrix", x = xi > 0, same_as = (xi > 0) * 1.0),
    list(name = "data frame", x = as.data.frame(xi), same_as = xd),
    list(name = "data frame of integer and logical columns", x = mixed,
         same_as = cbind(xd[, 1:3], f4 = (xi[, 4] != 0) * 1.0)),
    list(name = "dgCMatrix", x = methods::as(xd, "CsparseMatrix"), same_as = xd),
    list(name = "dgTMatrix", x = methods::as(methods::as(xd, "CsparseMatrix"), "TsparseMatrix"),
         same_as = xd),
    list(name = "dgeMatrix", x = Matrix::Matrix(xd, sparse = FALSE), same_as = xd)
  )
  for (f in forms) {
    expect_identical(fit_with(f$x, d$y), fit_with(f$same_as, d$y), label = f$name)
  }
})

test_that("every accepted form of y gives the same model", {
  reference <- fit_with(d$x, d$y)
  labels <- c("no", "yes")
  forms <- list(
    integer = as.integer(d$y),
    logical = d$y == 1,
    factor = factor(labels[d$y + 1], levels = labels),
    `factor, levels out of alphabetical order` = factor(c("b", "a")[d$y + 1], levels = c("b", "a")),
    `1-d array` = array(d$y)
  )
  for (name in names(forms)) {
    fit <- fit_with(d$x, forms[[name]])
    expect_identical(model_of(fit), model_of(reference), label = name)
  }
  expect_identical(fit_with(d$x, forms$factor)$levels, labels)
  expect_null(reference$levels)
})

test_that("soft labels are used as they are", {
  y <- seq(0, 1, length.out = nrow(d$x))
  expect_identical(model_of(fit_with(d$x, y)), direct_dense(unname(cbind(1, d$x)), y))
})

test_that("the fit holds the hyper-parameters, the features and the training done", {
  fit <- zendrel(d$x, d$y, alpha = 0.3, beta = 2, lambda1 = 0.01, lambda2 = 0.02,
                 epochs = 2, progress = FALSE)
  expect_s3_class(fit, "zendrel")
  expect_identical(fit[c("alpha", "beta", "lambda1", "lambda2")],
                   list(alpha = 0.3, beta = 2, lambda1 = 0.01, lambda2 = 0.02))
  expect_identical(fit$features, colnames(d$x))
  expect_identical(fit$nfeat, ncol(d$x))
  expect_identical(fit$steps, 2 * nrow(d$x))
  expect_identical(fit$epochs, 2)
  expect_identical(fit$history, data.frame(rows = 60, epochs = 2))
  expect_null(fit$loss)
  expect_identical(nrow(fit$loss_blocks), 2L)
  quiet <- zendrel(d$x, d$y, save_loss = FALSE, progress = FALSE)
  expect_null(quiet$loss)
  expect_identical(nrow(quiet$loss_blocks), 0L)
  expect_null(zendrel(unname(d$x), d$y, progress = FALSE)$features)
})

test_that("zero epochs give the zero model", {
  fit <- zendrel(d$x, d$y, epochs = 0, progress = FALSE)
  expect_identical(fit$w, double(ncol(d$x) + 1))
  expect_identical(fit$steps, 0)
  expect_null(fit$loss)
  expect_identical(nrow(fit$loss_blocks), 0L)
})

test_that("the intercept is regularised like every other feature", {
  # All labels 1: only the intercept carries signal, and a strong L1 holds
  # it at exactly zero all the same.
  x <- matrix(0, 20, 2)
  free <- zendrel(x, rep(1, 20), epochs = 5, progress = FALSE)
  held <- zendrel(x, rep(1, 20), epochs = 5, lambda1 = 100, progress = FALSE)
  expect_gt(coef(free)[["(Intercept)"]], 0)
  expect_identical(coef(held)[["(Intercept)"]], 0)
})

test_that("many epochs without regularisation come close to glm", {
  # Well conditioned, not separable; no intercept on either side.
  set.seed(20261223)
  x <- matrix(rnorm(900), 300, dimnames = list(NULL, paste0("x", 1:3)))
  y <- rbinom(300, 1, stats::plogis(drop(x %*% c(0.8, -0.5, 0.3))))
  reference <- stats::coef(stats::glm(y ~ x - 1, family = stats::binomial))
  fit <- zendrel(x, y, alpha = 0.1, epochs = 500, intercept = FALSE, save_loss = FALSE,
                 progress = FALSE)
  expect_lt(max(abs(coef(fit) / reference - 1)), 1e-2)
})

test_that("classed columns are read by what their class means, or refused", {
  df <- data.frame(a = c(1, 0, 2, 1), b = c(0, 1, 1, 0))
  y <- c(1, 0, 1, 0)
  plain <- zendrel(df, y, progress = FALSE)
  refused <- list(
    list(col = as.Date("2026-01-01") + 0:3, error = "column `b` is a Date; encode it as numbers"),
    list(col = as.POSIXct("2026-01-01", tz = "UTC") + 0:3, error = "column `b` is a POSIXct"),
    list(col = structure(c(0, 1, 1, 0), class = "odd_unit"),
         error = "column `b` must be numeric, integer or logical, not an object of class <odd_unit>")
  )
  for (r in refused) {
    bad <- df
    bad$b <- r$col
    expect_error(zendrel(bad, y, progress = FALSE), r$error)
  }
  expect_error(zendrel(structure(as.matrix(df), class = c("odd_matrix", "matrix")), y),
               "`x` must be a plain matrix, not one of class <odd_matrix>")
  skip_if_not_installed("bit64")
  big <- df
  big$b <- bit64::as.integer64(c(0, 1, 1, 0))
  expect_identical(zendrel(big, y, progress = FALSE), plain)
  big$b <- bit64::as.integer64("9007199254740993") * c(0L, 1L, 1L, 0L)
  expect_error(zendrel(big, y, progress = FALSE), "column `b` holds integers of 2\\^53 or more")
})

test_that("a slam simple_triplet_matrix is trained as the same dgCMatrix", {
  x <- methods::as(d$x, "CsparseMatrix")
  t <- methods::as(x, "TsparseMatrix")
  stm <- structure(list(i = t@i + 1L, j = t@j + 1L, v = t@x, nrow = nrow(x), ncol = ncol(x),
                        dimnames = list(NULL, colnames(x))),
                   class = "simple_triplet_matrix")
  expect_identical(zendrel(stm, d$y, progress = FALSE), zendrel(x, d$y, progress = FALSE))
})

test_that("the columns validate_zendrel() asks of a record are those of an empty record", {
  expect_identical(Zendrel:::history_columns, names(Zendrel:::empty_history()))
  expect_identical(Zendrel:::loss_block_columns, names(Zendrel:::empty_loss_blocks()))
})

test_that("a dense matrix opts in to centring and scaling; a sparse one is refused", {
  d <- make_data(n = 40)
  x <- d$x * 1000 + 50
  fit <- zendrel(x, d$y, alpha = 0.5, epochs = 2, standardize = TRUE, progress = FALSE,
                 validation = list(x = x[1:10, ], y = d$y[1:10]))
  s <- fit$scaling
  scaled <- x
  for (j in seq_len(ncol(x))) scaled[, j] <- (x[, j] - s$center[j]) / s$scale[j]
  plain <- zendrel(scaled, d$y, alpha = 0.5, epochs = 2, progress = FALSE,
                   validation = list(x = scaled[1:10, ], y = d$y[1:10]))
  expect_identical(fit[c("w", "z", "sqgrad", "validation")], plain[c("w", "z", "sqgrad", "validation")])
  expect_equal(s$center, colMeans(x), tolerance = 1e-14, ignore_attr = TRUE)
  expect_identical(predict(fit, x), predict(plain, scaled))
  expect_identical(zendrel_continue(fit, x, d$y, progress = FALSE)$z,
                   zendrel_continue(plain, scaled, d$y, progress = FALSE)$z)
  w <- coef(fit)
  raw <- c(w[1] - sum((w[-1] / s$scale) * s$center), w[-1] / s$scale)
  expect_identical(coef(fit, scale = "original"), raw)
  S <- methods::as(x, "CsparseMatrix")
  expect_error(zendrel(S, d$y, standardize = TRUE), "sparse matrices are never centred")
  expect_error(predict(fit, S), "sparse matrices are never centred")
  expect_error(zendrel_learner(fit), "a learner reads rows as they come")
})
