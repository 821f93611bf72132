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
    want <- if (std) (gappy$size - mean(ok)) / sd(ok) else gappy$size
    want[is.na(want)] <- if (std) 0 else mean(ok)
    expect_identical(unname(x[, "size"]), want, label = paste("standardize", std))
    expect_identical(unname(x[, "size=NA"]), as.double(is.na(gappy$size)))
  }
  expect_error(formula_fit(label ~ size, gappy, na_numeric = "error"),
               "`data` column `size` holds NA at row 3")
  zero <- formula_fit(label ~ size, gappy, na_numeric = "zero")
  expect_identical(unname(as.matrix(zendrel_encode(zero, gappy))[3, "size"]),
                   (0 - mean(ok)) / sd(ok))
})

test_that("NA in a column that had none in training is scored with one warning", {
  fit <- formula_fit(label ~ size + count + colour, df)
  later <- df[1:10, ]
  later$count[c(2, 5)] <- NA
  later$size[4] <- NA
  filled <- later
  filled$count[c(2, 5)] <- mean(df$count)
  filled$size[4] <- mean(df$size)
  expect_warning(p <- predict(fit, later),
                 "column `size` \\(1 row\\), column `count` \\(2 rows\\), which held no NA in training")
  expect_identical(p, predict(fit, filled))
  # Training on adds the indicators as new features; NA is then known.
  expect_warning(more <- zendrel_continue(fit, data = later, progress = FALSE), "held no NA")
  expect_true(all(c("size=NA", "count=NA") %in% more$features))
  expect_silent(predict(more, later))
})
