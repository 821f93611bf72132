# zendrel_continue(): training in pieces is training at once.

d <- make_data(n = 50)
S <- methods::as(d$x, "CsparseMatrix")
a <- train_args(alpha = 0.4, lambda1 = 0.05, lambda2 = 0.1)

fit_once <- function(x, epochs) {
  zendrel(x, d$y, alpha = a$alpha, lambda1 = a$lambda1, lambda2 = a$lambda2,
          epochs = epochs, progress = FALSE)
}

continue_with <- function(fit, x, rows, epochs) {
  zendrel_continue(fit, x[rows, , drop = FALSE], d$y[rows], epochs = epochs, progress = FALSE)
}

test_that("continuing in pieces equals training at once", {
  n <- nrow(d$x)
  pieces <- list(
    list(name = "1 + 2 epochs", epochs = 3,
         steps = list(list(rows = 1:n, epochs = 1), list(rows = 1:n, epochs = 2))),
    list(name = "rows in three blocks", epochs = 1,
         steps = list(list(rows = 1:17, epochs = 1), list(rows = 18:40, epochs = 1),
                      list(rows = 41:n, epochs = 1))),
    list(name = "one row, then the rest, then two more epochs", epochs = 3,
         steps = list(list(rows = 1, epochs = 1), list(rows = 2:n, epochs = 1),
                      list(rows = 1:n, epochs = 2))),
    list(name = "zero epochs in between", epochs = 2,
         steps = list(list(rows = 1:n, epochs = 1), list(rows = 1:n, epochs = 0),
                      list(rows = 1:n, epochs = 1)))
  )
  for (x in list(dense = d$x, sparse = S)) {
    for (p in pieces) {
      first <- p$steps[[1]]
      fit <- zendrel(x[first$rows, , drop = FALSE], d$y[first$rows], alpha = a$alpha,
                     lambda1 = a$lambda1, lambda2 = a$lambda2, epochs = first$epochs,
                     progress = FALSE)
      for (s in p$steps[-1]) fit <- continue_with(fit, x, s$rows, s$epochs)
      once <- fit_once(x, p$epochs)
      expect_identical(model_of(fit), model_of(once), label = p$name)
      expect_identical(fit$steps, once$steps, label = p$name)
    }
  }
})

test_that("a fit continues on sparse data as on dense data", {
  fit <- fit_once(d$x, 1)
  expect_identical(continue_with(fit, S, seq_len(nrow(S)), 2),
                   continue_with(fit, d$x, seq_len(nrow(S)), 2))
})

test_that("a saveRDS round trip continues identically", {
  fit <- fit_once(d$x, 1)
  path <- withr::local_tempfile(fileext = ".rds")
  saveRDS(fit, path)
  back <- readRDS(path)
  expect_identical(back, fit)
  rows <- seq_len(nrow(d$x))
  expect_identical(continue_with(back, d$x, rows, 2), continue_with(fit, d$x, rows, 2))
})

test_that("continuing leaves the fit it was given as it was", {
  fit <- fit_once(d$x, 1)
  before <- unserialize(serialize(fit, NULL))
  more <- continue_with(fit, d$x, seq_len(nrow(d$x)), 1)
  expect_identical(fit, before)
  expect_false(identical(more$z, fit$z))
})

test_that("the history and the loss grow with every call", {
  fit <- continue_with(fit_once(d$x, 2), d$x, 1:10, 3)
  expect_identical(fit$history, data.frame(rows = c(50, 10), epochs = c(2, 3)))
  expect_identical(fit$steps, 130)
  expect_identical(fit$epochs, 5)
  expect_identical(fit$loss_blocks$call, c(1, 1, 2, 2, 2))
  expect_identical(fit$loss_blocks$first_epoch, as.double(1:5))
  expect_identical(fit$loss_blocks$steps, c(50, 50, 10, 10, 10))
})

test_that("columns are matched by name, by position when names are missing", {
  fit <- fit_once(d$x, 1)
  rows <- seq_len(nrow(d$x))
  expected <- continue_with(fit, d$x, rows, 1)
  shuffled <- d$x[, c(3, 1, 4, 2)]
  extra <- cbind(d$x, unused = 1)
  expect_identical(continue_with(fit, shuffled, rows, 1), expected)
  expect_identical(continue_with(fit, extra, rows, 1), expected)
  expect_identical(continue_with(fit, unname(d$x), rows, 1), expected)
  expect_identical(continue_with(fit, S[, c(2, 4, 1, 3)], rows, 1), expected)
})

test_that("continuing keeps the fit's hyper-parameters and label levels", {
  y <- factor(c("no", "yes")[d$y + 1])
  fit <- zendrel(d$x, y, alpha = 0.7, epochs = 1, progress = FALSE)
  more <- zendrel_continue(fit, d$x, y, progress = FALSE)
  expect_identical(more$alpha, 0.7)
  expect_identical(more$levels, c("no", "yes"))
})

test_that("labels keep their meaning: a factor fit takes its factor, a numeric fit numbers", {
  y <- factor(c("yes", "no")[d$y + 1], levels = c("yes", "no"))
  on_factor <- zendrel(d$x, y, progress = FALSE)
  on_numbers <- zendrel(d$x, d$y, progress = FALSE)
  cases <- list(
    list(fit = on_factor, y = d$y, error = "`y` must be a factor with the levels of the fit's labels \\(\"yes\", \"no\"\\)"),
    list(fit = on_factor, y = d$y == 1, error = "must be a factor"),
    list(fit = on_numbers, y = y, error = "`y` must be numbers in \\[0, 1\\] or logical, as the labels the fit was trained on"),
    list(fit = on_factor, y = factor(c("no", "yes")[d$y + 1]), error = "must have the levels of the fit's labels")
  )
  for (c in cases) {
    before <- c$fit
    expect_error(zendrel_continue(c$fit, d$x, c$y, progress = FALSE), c$error)
    expect_identical(c$fit, before)
  }
  expect_identical(zendrel_continue(on_numbers, d$x, d$y == 1, progress = FALSE)$steps,
                   2 * nrow(d$x))
})

test_that("a wide model continued a few rows at a time equals training at once", {
  # 2^17 features and more: the model each call returns lives outside R's
  # heap; it must train, copy on change, save and predict as any fit.
  set.seed(43)
  x <- methods::as(Matrix::rsparsematrix(30, 2^17, density = 2e-4), "RsparseMatrix")
  y <- rbinom(30, 1, 0.5)
  whole <- zendrel(x, y, alpha = 0.5, progress = FALSE)
  piece <- zendrel(x[1:10, , drop = FALSE], y[1:10], alpha = 0.5, progress = FALSE)
  for (r in 11:30) piece <- zendrel_continue(piece, x[r, , drop = FALSE], y[r], progress = FALSE)
  for (v in c("w", "z", "sqgrad")) expect_identical(piece[[v]], whole[[v]], info = v)
  expect_identical(predict(piece, x), predict(whole, x))
  copy <- piece
  copy$z[2] <- 7
  expect_identical(piece$z, whole$z)
  path <- withr::local_tempfile(fileext = ".rds")
  saveRDS(piece, path)
  back <- readRDS(path)
  expect_identical(zendrel_continue(back, x, y, progress = FALSE)$z,
                   zendrel(x, y, alpha = 0.5, epochs = 2, progress = FALSE)$z)
})

test_that("continuing a model with weights that are not finite says how many, and NaN", {
  # Nine features: the counts are taken four values at a time and one at
  # a time at the end, so the faults sit in both parts.
  set.seed(44)
  x <- matrix(rnorm(90), 10, 9)
  y <- rbinom(10, 1, 0.5)
  fit <- zendrel(x, y, alpha = 0.5, progress = FALSE)
  row <- x[1, , drop = FALSE]
  row[c(2, 9)] <- 0
  row <- methods::as(row, "RsparseMatrix")
  row <- Matrix::drop0(row)
  fit$w[c(3, 10)] <- c(Inf, NaN)
  fit$z[10] <- NaN
  warnings <- character()
  continued <- withCallingHandlers(zendrel_continue(fit, row, 1, progress = FALSE),
                                   warning = function(w) {
                                     warnings <<- c(warnings, conditionMessage(w))
                                     invokeRestart("muffleWarning")
                                   })
  expect_match(warnings[1], "`fit` holds NaN in `z` or `sqgrad`", fixed = TRUE)
  expect_match(warnings[2], "training ended with 2 weights that are not finite", fixed = TRUE)
  expect_length(warnings, 2)
  fit$w[c(3, 10)] <- 1
  fit$z[10] <- 0
  expect_no_warning(zendrel_continue(fit, row, 1, progress = FALSE))
})
