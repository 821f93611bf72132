# coef, print, summary and plot.

d <- make_data(n = 30)
fit <- zendrel(d$x, d$y, alpha = 0.5, lambda1 = 0.5, epochs = 2, progress = FALSE)
more <- zendrel_continue(fit, d$x[1:10, ], d$y[1:10], epochs = 3, progress = FALSE)

test_that("coef names the weights, the intercept first", {
  expect_identical(coef(fit), stats::setNames(closed_weights(fit), c("(Intercept)", colnames(d$x))))
  plain <- zendrel(unname(d$x), d$y, intercept = FALSE, progress = FALSE)
  expect_identical(coef(plain), stats::setNames(closed_weights(plain), paste0("V", 1:4)))
})

test_that("print shows the fit and returns it invisibly", {
  expect_output(expect_invisible(print(fit)))
  expect_output(expect_identical(withVisible(print(fit))$value, fit))
  out <- paste(capture.output(print(fit)), collapse = "\n")
  for (pattern in c("4 \\+ intercept", "2 epochs, 60 steps", "alpha = 0\\.5",
                    "lambda1 = 0\\.5", "last epoch")) {
    expect_match(out, pattern, label = pattern)
  }
})

test_that("summary gives the mean progressive loss of every epoch from the loss record", {
  s <- summary(more)
  expect_s3_class(s, "summary.zendrel")
  steps <- zendrel_continue(zendrel(d$x, d$y, alpha = 0.5, lambda1 = 0.5, epochs = 2,
                                    save_loss = "steps", progress = FALSE),
                            d$x[1:10, ], d$y[1:10], epochs = 3, progress = FALSE)
  starts <- c(0, 30, 60, 70, 80)
  sizes <- c(30, 30, 10, 10, 10)
  means <- mapply(function(from, n) sum(steps$loss[from + seq_len(n)]) / n, starts, sizes)
  expect_equal(s$epoch_loss$mean_loss, means, tolerance = 1e-14)
  expect_identical(s$epoch_loss$mean_loss, summary(steps)$epoch_loss$mean_loss)
  expect_identical(s$epoch_loss$steps, sizes)
  expect_identical(s$epoch_loss$first_epoch, as.double(1:5))
  expect_identical(s[c("steps", "epochs", "nonzero")],
                   list(steps = 90, epochs = 5, nonzero = sum(more$w != 0)))
  expect_output(expect_invisible(print(s)), "Mean log loss per epoch")
  # Honest names: each call's first pass is progressive, later passes training.
  expect_identical(s$epoch_loss$loss,
                   c("progressive", "training", "progressive", "training", "training"))
  expect_output(print(more), "training log loss, last epoch")
  expect_output(print(zendrel(d$x, d$y, progress = FALSE)), "progressive log loss, last epoch")
})

test_that("a certain right prediction counts as loss 0, a certain wrong one as Inf", {
  # Separable data and a large step size: probabilities round to 0 and 1,
  # and the formula gives NaN for a certain right label.
  x <- matrix(rep(c(50, -50), 10), ncol = 1)
  sat <- zendrel(x, rep(c(1, 0), 10), alpha = 100, intercept = FALSE, epochs = 3,
                 save_loss = "steps", progress = FALSE)
  expect_true(all(is.nan(sat$loss[-1])))
  expect_identical(sat$loss_blocks$saturated, c(19, 20, 20))
  expect_identical(sat$loss_blocks$nan, c(0, 0, 0))
  expect_equal(summary(sat)$epoch_loss$mean_loss, c(log(2) / 20, 0, 0), tolerance = 1e-14)
  wrong <- zendrel_continue(sat, x, rep(c(0, 1), 10), progress = FALSE)
  expect_identical(summary(wrong)$epoch_loss$mean_loss[4], Inf)
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_invisible(plot(wrong))
})

test_that("a model gone NaN reports a NaN loss, not a small number", {
  # Gradients of 1e200 square to Inf; the next weights are NaN, and so is
  # every probability after them.
  x <- cbind(a = c(1e200, -1e200))
  expect_warning(fit <- zendrel(x, c(1, 0), epochs = 3, progress = FALSE),
                 "training ended with 2 weights that are not finite")
  diverged_again <- function(w) {
    if (grepl("^training ended", conditionMessage(w))) invokeRestart("muffleWarning")
  }
  expect_warning(withCallingHandlers(zendrel_continue(fit, x, c(1, 0), progress = FALSE),
                                     warning = diverged_again),
                 "`fit` holds NaN in `z` or `sqgrad`")
  expect_warning(p <- predict(fit, x), "returns NaN for 2 of 2 rows: 2 of the model's weights")
  expect_true(all(is.nan(p)))
  el <- summary(fit)$epoch_loss
  expect_true(is.nan(el$mean_loss[3]))
  expect_gt(el$nan[3], 0)
  expect_output(print(fit), "NaN")
  expect_output(print(summary(fit)), "NaN")
})

test_that("weights weight the summaries; all weights 1 change nothing", {
  w <- seq(0, 2, length.out = nrow(d$x))
  weighted <- zendrel(d$x, d$y, weights = w, save_loss = "steps", progress = FALSE)
  expect_equal(weighted$loss_blocks$loss, sum(w * weighted$loss), tolerance = 1e-14)
  expect_identical(weighted$loss_blocks$weight, sum(w))
  ones <- zendrel(d$x, d$y, weights = rep(1, nrow(d$x)), progress = FALSE)
  expect_identical(ones, zendrel(d$x, d$y, progress = FALSE))
})

test_that("summary without kept losses says so", {
  quiet <- zendrel(d$x, d$y, save_loss = FALSE, progress = FALSE)
  expect_identical(nrow(summary(quiet)$epoch_loss), 0L)
  expect_output(print(summary(quiet)), "save_loss = FALSE")
})

test_that("plot draws the progressive loss on a pdf(NULL) device", {
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_invisible(plot(more))
  steps <- zendrel(d$x, d$y, epochs = 2, save_loss = "steps", progress = FALSE)
  expect_invisible(plot(steps, window = 1, main = "loss", col = "red"))
  expect_error(plot(more, window = 0), "`window` must be a whole number >= 1, not 0")
  quiet <- zendrel(d$x, d$y, save_loss = FALSE, progress = FALSE)
  expect_error(plot(quiet), "save_loss = TRUE")
})

test_that("methods that need the training data say so; nobs() counts the steps", {
  for (f in list(fitted, residuals, stats::deviance, stats::logLik)) {
    expect_error(f(more), "needs the training data, which a zendrel fit does not keep")
  }
  expect_identical(stats::nobs(more), 90)
})

test_that("a fit whose weights are not finite prints and says so", {
  x <- cbind(a = c(1e200, -1e200))
  fit <- suppressWarnings(zendrel(x, c(1, 0), epochs = 3, progress = FALSE))
  expect_output(print(fit), "not finite")
  expect_output(print(summary(fit)), "not finite")
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_invisible(plot(fit))
})

test_that("coef and print of a fit of no columns name the intercept alone", {
  svm <- withr::local_tempfile()
  writeLines(c("1", "-1", "1"), svm)
  fits <- list(
    matrix = zendrel(matrix(0, 3, 0), c(1, 0, 1), progress = FALSE),
    svmlight = zendrel_stream(svmlight_source(svm), progress = FALSE)
  )
  for (fit in fits) {
    expect_identical(names(coef(fit)), "(Intercept)")
    expect_output(print(fit), "0 \\+ intercept")
    expect_identical(names(summary(fit)$coefficients), "(Intercept)")
  }
})
