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
