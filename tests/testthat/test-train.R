# Training split into several library calls gives what one call gives.

d <- make_data(n = 23, p = 3)
S <- methods::as(d$x, "CsparseMatrix")
a <- train_args(alpha = 0.3, lambda1 = 0.02, epochs = 3L)

limits <- list(
  list(name = "epochs one by one", steps = 23, cells = Inf),
  list(name = "two epochs, then one", steps = 50, cells = Inf),
  list(name = "blocks of 5 rows by steps", steps = 5, cells = Inf),
  list(name = "blocks of 4 rows by cells", steps = Inf, cells = 17),
  list(name = "one row per call", steps = 1, cells = Inf),
  list(name = "cells fewer than one row holds", steps = Inf, cells = 2)
)

test_that("forced splitting changes nothing, dense or sparse, with or without intercept", {
  withr::local_options(CBoundsCheck = TRUE)
  for (x in list(d$x, S)) {
    for (intercept in c(TRUE, FALSE)) {
      once <- fit_with(x, d$y, a, intercept = intercept)
      for (l in limits) {
        withr::local_options(Zendrel.max_steps = l$steps, Zendrel.max_cells = l$cells)
        expect_identical(fit_with(x, d$y, a, intercept = intercept), once, label = l$name)
      }
    }
  }
})

test_that("row blocks are consecutive, cover every row and keep to the limits", {
  S[5, ] <- 0
  S <- Matrix::drop0(S)
  for (data in list(Zendrel:::check_x(d$x), Zendrel:::check_x(S))) {
    per_row <- if (data$sparse) tabulate(data$x@i + 1L, 23) + 1 else rep(4, 23)
    for (l in limits[-(1:2)]) {
      b <- Zendrel:::row_blocks(data, TRUE, list(steps = min(l$steps, 1e9), cells = l$cells))
      expect_identical(b$first, c(1, b$last[-length(b$last)] + 1), label = l$name)
      expect_identical(b$last[length(b$last)], 23, label = l$name)
      rows <- b$last - b$first + 1
      cells <- mapply(function(f, t) sum(per_row[f:t]), b$first, b$last)
      expect_true(all(rows <= l$steps & (cells <= l$cells | rows == 1)), label = l$name)
      expect_gt(length(b$first), 1)
    }
  }
})

test_that("progress = TRUE shows a bar and trains the same model", {
  for (x in list(d$x, S)) {
    quiet <- zendrel(x, d$y, epochs = 45, progress = FALSE)
    out <- capture.output(shown <- zendrel(x, d$y, epochs = 45, progress = TRUE))
    expect_identical(shown, quiet)
    expect_match(paste(out, collapse = ""), "100%")
  }
  withr::local_options(Zendrel.max_steps = 5)
  expect_output(zendrel(d$x, d$y, progress = TRUE), "100%")
})

test_that("predict splits dense data into blocks of rows", {
  # Not bit for bit: the BLAS sums a product of 2 rows in another order
  # than one of 23.
  fit <- fit_with(d$x, d$y, a)
  once <- predict(fit, d$x)
  withr::local_options(Zendrel.max_cells = 9)
  expect_equal(predict(fit, d$x), once, tolerance = 1e-14)
})
