# NA in numeric columns: read as the training mean with a "col=NA"
# indicator by default, at fit, continue and predict.

df <- make_frame()
gappy <- df
gappy$size[c(3, 8, 20)] <- NA

test_that("an NA reads as the training mean (0 once centred) beside its indicator", {
  ok <- gappy$size[!is.na(gappy$size)]
  for (std in c(TRUE, FALSE)) {
    fit <- formula_fit(label ~ size + colour, gappy, standardize = std)
    x <- as.matrix(zendrel_encode(fit, gappy))
    col <- fit$encoding$columns$size
    want <- if (std) (gappy$size - col$center) / col$scale else gappy$size
    want[is.na(want)] <- if (std) 0 else col$mean
    expect_identical(unname(x[, "size"]), want, label = paste("standardize", std))
    expect_identical(unname(x[, "size=NA"]), as.double(is.na(gappy$size)))
  }
  expect_error(formula_fit(label ~ size, gappy, na_numeric = "error"),
               "`data` column `size` holds NA at row 3")
  zero <- formula_fit(label ~ size, gappy, na_numeric = "zero")
  col <- zero$encoding$columns$size
  expect_identical(unname(as.matrix(zendrel_encode(zero, gappy))[3, "size"]),
                   (0 - col$center) / col$scale)
  expect_equal(c(col$center, col$scale), c(mean(ok), sd(ok)), tolerance = 1e-14)
})

test_that("NA in a column that had none in training is scored with one warning", {
  fit <- formula_fit(label ~ size + count + colour, df)
  later <- df[1:10, ]
  later$count[c(2, 5)] <- NA
  later$size[4] <- NA
  filled <- later
  filled$count[c(2, 5)] <- fit$encoding$columns$count$mean
  filled$size[4] <- fit$encoding$columns$size$mean
  expect_warning(p <- predict(fit, later),
                 "column `size` \\(1 row\\), column `count` \\(2 rows\\), which held no NA in training")
  expect_identical(p, predict(fit, filled))
  # Training on adds the indicators as new features; NA is then known.
  expect_warning(more <- zendrel_continue(fit, data = later, progress = FALSE), "held no NA")
  expect_true(all(c("size=NA", "count=NA") %in% more$features))
  expect_silent(predict(more, later))
})

test_that("means and scales summed in pieces are those of the whole column", {
  x <- c(3.1, NA, 1e6 + 0.25, -2, 7, Inf, 0.5)
  whole <- Zendrel:::native_moments(x)
  acc <- NULL
  for (piece in list(1:2, 3, 4:7)) acc <- Zendrel:::native_moments(x[piece], acc$acc)
  expect_identical(acc[-1], whole[-1])
  ok <- x[is.finite(x)]
  expect_equal(c(whole$mean, whole$sd), c(mean(ok), sd(ok)), tolerance = 1e-14)
  expect_true(whole$na)
})
