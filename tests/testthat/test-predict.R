# predict(): probabilities, scores and classes for new rows.

d <- make_data(n = 40)
fit <- zendrel(d$x, d$y, alpha = 0.5, epochs = 2, progress = FALSE)
X1 <- cbind(1, d$x)

test_that("probabilities of dense data are the library's prediction", {
  withr::local_options(CBoundsCheck = TRUE)
  direct <- .C("lognet_predict", X = unname(X1), w = closed_weights(fit), out = double(40), nobs = 40L,
               nfeat = 5L, PACKAGE = "Zendrel")$out
  expect_identical(predict(fit, d$x), direct)
  expect_identical(predict(fit, d$x, type = "response"), direct)
})

test_that("each type follows from the scores", {
  link <- drop(X1 %*% closed_weights(fit))
  p <- predict(fit, d$x)
  expect_equal(predict(fit, d$x, type = "link"), link, tolerance = 1e-14)
  expect_equal(p, stats::plogis(link), tolerance = 1e-14)
  expect_identical(predict(fit, d$x, type = "class"), as.integer(p > 0.5))
  levels <- c("spam", "ham")
  ffit <- zendrel(d$x, factor(levels[d$y + 1], levels = levels), alpha = 0.5, epochs = 2,
                  progress = FALSE)
  expect_identical(predict(ffit, d$x, type = "class"),
                   factor(levels[(p > 0.5) + 1], levels = levels))
})

test_that("every form of newx gives the same predictions", {
  S <- methods::as(d$x, "CsparseMatrix")
  forms <- list(
    `data frame` = as.data.frame(d$x),
    dgCMatrix = S,
    `columns in another order` = d$x[, 4:1],
    `an extra column` = cbind(extra = 9, d$x),
    `no column names` = unname(d$x)
  )
  for (type in c("response", "link", "class")) {
    expected <- predict(fit, d$x, type = type)
    for (name in names(forms)) {
      expect_equal(predict(fit, forms[[name]], type = type), expected, tolerance = 1e-14,
                   label = paste(name, type))
    }
  }
})

test_that("a model without intercept or column names predicts by position", {
  plain <- zendrel(unname(d$x), d$y, intercept = FALSE, progress = FALSE)
  expect_identical(predict(plain, d$x),
                   .C("lognet_predict", X = unname(d$x), w = closed_weights(plain), out = double(nrow(d$x)),
                      nobs = nrow(d$x), nfeat = ncol(d$x), PACKAGE = "Zendrel")$out)
})

test_that("predictions carry the row names and zero rows predict nothing", {
  x <- d$x[1:3, ]
  rownames(x) <- c("a", "b", "c")
  expect_named(predict(fit, x), c("a", "b", "c"))
  expect_named(predict(fit, x, type = "class"), c("a", "b", "c"))
  expect_named(predict(fit, as.data.frame(x)), c("a", "b", "c"))
  expect_named(predict(fit, methods::as(x, "CsparseMatrix")), c("a", "b", "c"))
  expect_null(names(predict(fit, as.data.frame(d$x))))
  for (type in c("response", "link", "class")) {
    expect_length(predict(fit, d$x[0, ], type = type), 0)
  }
})

test_that("a few sparse rows of a wide model score as with every weight", {
  # A model of 400 features; rows storing far fewer values than that take
  # the weights of their own features only, and must give the bits that
  # every weight gives: dgRMatrix and dgCMatrix rows, with and without an
  # intercept, and models whose weights are not all finite, or may not be
  # (which score with every weight: NaN where a row lacks such a feature).
  set.seed(41)
  p <- 400
  train <- Matrix::rsparsematrix(300, p, density = 0.02)
  y <- rbinom(300, 1, 0.5)
  rows <- methods::as(Matrix::rsparsematrix(6, p, density = 0.01), "RsparseMatrix")
  rows[3, ] <- 0
  every_weight <- function(fit, x, type) {
    data <- getFromNamespace("check_x", "Zendrel")(x, "newx")
    getFromNamespace("native_predict", "Zendrel")(data, closed_weights(fit), fit$intercept,
                                                  probability = type != "link")
  }
  fits <- list(
    intercept = zendrel(train, y, alpha = 0.5, lambda1 = 0.01, progress = FALSE),
    `no intercept` = zendrel(train, y, alpha = 0.5, intercept = FALSE, progress = FALSE)
  )
  nonfinite <- fits$intercept
  nonfinite$z[p] <- Inf
  fits$`an infinite z` <- nonfinite
  overflow <- fits$intercept
  overflow$alpha <- 1e300  # finite z, but weights that overflow to infinity
  fits$`weights that overflow` <- overflow
  free <- zendrel(train, y, alpha = 0.5, beta = 0, lambda2 = 0, progress = FALSE)
  fits$`no beta nor lambda2` <- free
  for (name in names(fits)) {
    for (form in list(rows, methods::as(rows, "CsparseMatrix"))) {
      for (type in c("response", "link")) {
        expect_identical(suppressWarnings(predict(fits[[name]], form, type = type)),
                         every_weight(fits[[name]], form, type), info = paste(name, type))
      }
    }
  }
  expect_true(is.nan(suppressWarnings(predict(fits$`an infinite z`, rows)[3])))
})
