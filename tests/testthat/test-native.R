# The library as R sees it: loaded by name, entry points found by symbol,
# called through .C with R's own vectors.

test_that("the package loads the library and R finds every entry point", {
  for (entry in c("lognet_predict", "sigmoid", "print_matrix")) {
    expect_true(is.loaded(entry, PACKAGE = "Zendrel"), label = entry)
  }
})

test_that("lognet_predict scores a dense matrix through .C", {
  withr::local_options(CBoundsCheck = TRUE)
  X <- matrix(c(1, 2, 3, 4), nrow = 2)
  res <- .C("lognet_predict",
    X = X, w = c(0.5, -0.25), out = double(2),
    nobs = 2L, nfeat = 2L, PACKAGE = "Zendrel"
  )
  expect_identical(res$out, c(0.43782349911420193, 0.5))
  expect_identical(res$X, X)
})

test_that("lognet_predict agrees with plogis on a random matrix", {
  set.seed(20261222)
  X <- matrix(rnorm(60), nrow = 12)
  w <- rnorm(5)
  p <- .C("lognet_predict", X = X, w = w, out = double(12), nobs = 12L, nfeat = 5L,
          PACKAGE = "Zendrel")$out
  expect_equal(p, plogis(drop(X %*% w)), tolerance = 1e-14)
})

test_that("scores flow through NaN with NAOK and zero rows score nothing", {
  dense_predict <- function(X, w) {
    .C("lognet_predict", X = X, w = w, out = double(nrow(X)), nobs = nrow(X), nfeat = ncol(X),
       NAOK = TRUE, PACKAGE = "Zendrel")$out
  }
  p <- dense_predict(matrix(c(1, NaN, 0, 1), nrow = 2), c(Inf, 0))
  expect_identical(p[1], 1)
  expect_true(is.nan(p[2]))
  expect_identical(dense_predict(matrix(0, 0, 3), c(1, 2, 3)), double(0))
  expect_identical(dense_predict(matrix(0, 2, 0), double(0)), c(0.5, 0.5))
})

test_that("the standalone build loads into a plain R session", {
  so <- Sys.getenv("ZENDREL_STANDALONE_SO")
  skip_if(!nzchar(so) || !file.exists(so), "no standalone build given")
  # A fresh R process: the package's own copy must not be loaded beside it.
  out <- callr::r(function(so) {
    dll <- dyn.load(so)
    on.exit(dyn.unload(so))
    res <- .C("lognet_predict", X = c(1, 2, 3, 4), w = c(0.5, -0.25),
              out = double(2), nobs = 2L, nfeat = 2L, PACKAGE = "Zendrel")
    list(out = res$out, loaded = is.loaded("print_matrix", PACKAGE = "Zendrel"))
  }, args = list(so = so))
  expect_identical(out$out, c(0.43782349911420193, 0.5))
  expect_true(out$loaded)
})
