# Validation while training and early stopping.

d <- make_data(n = 150, p = 4)
tr <- 1:100
ho <- 101:150
a <- list(alpha = 0.8, lambda1 = 0.01, progress = FALSE)

test_that("held-out scores are predict() on the held-out set at each epoch, and the model is unchanged", {
  fit <- do.call(zendrel, c(list(d$x[tr, ], d$y[tr], epochs = 4,
                                 validation = list(x = d$x[ho, ], y = d$y[ho])), a))
  plain <- do.call(zendrel, c(list(d$x[tr, ], d$y[tr], epochs = 4), a))
  expect_identical(unclass(fit)[names(plain)], unclass(plain))
  expect_identical(fit$validation$epoch, as.double(1:4))
  expect_identical(fit$validation$step, as.double(100 * 1:4))
  for (e in 1:4) {
    at <- do.call(zendrel, c(list(d$x[tr, ], d$y[tr], epochs = e), a))
    p <- predict(at, d$x[ho, ])
    expect_identical(fit$validation$logloss[e], Zendrel:::eval_log_loss(p, d$y[ho]))
    expect_identical(fit$validation$auc[e], Zendrel:::eval_auc(p, d$y[ho]))
  }
  expect_output(print(summary(fit)), "Held-out log loss and AUC")
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_invisible(plot(fit))
})

test_that("holdout_every rows are never trained on", {
  fit <- do.call(zendrel, c(list(d$x, d$y, epochs = 2, holdout_every = 3), a))
  held <- seq(3, 150, by = 3)
  other <- do.call(zendrel, c(list(d$x[-held, ], d$y[-held], epochs = 2), a))
  expect_identical(fit[c("w", "z", "sqgrad", "steps")], other[c("w", "z", "sqgrad", "steps")])
  p <- predict(other, d$x[held, ])
  expect_identical(fit$validation$logloss[2], Zendrel:::eval_log_loss(p, d$y[held]))
})

test_that("early stopping returns the model of the best evaluation", {
  # Labels of pure noise and a large step: the held-out loss soon worsens.
  set.seed(3)
  noise <- list(x = matrix(rnorm(800), 80), y = rbinom(80, 1, 0.5))
  tr <- 1:40
  ho <- 41:80
  a <- list(alpha = 0.05, progress = FALSE)
  fit <- do.call(zendrel, c(list(noise$x[tr, ], noise$y[tr], epochs = 30, early_stopping = 2,
                                 validation = list(x = noise$x[ho, ], y = noise$y[ho])), a))
  d <- noise
  v <- fit$validation
  best <- which.min(v$logloss)
  expect_lt(nrow(v), 30)
  expect_identical(nrow(v), best + 2L)
  expect_identical(fit$epochs, v$epoch[best])
  by_hand <- do.call(zendrel, c(list(d$x[tr, ], d$y[tr], epochs = v$epoch[best]), a))
  expect_identical(fit[c("w", "z", "sqgrad", "steps", "history")],
                   by_hand[c("w", "z", "sqgrad", "steps", "history")])
  expect_match(fit$stopping$reason, "did not improve for 2 evaluations")
})

test_that("a formula fit validates on a data frame, continuing too", {
  df <- make_frame(n = 90)
  fit <- formula_fit(label ~ colour + size, df[1:60, ], validation = df[61:90, ])
  expect_identical(nrow(fit$validation), 2L)
  more <- zendrel_continue(fit, data = df[1:60, ], epochs = 2, holdout_every = 4,
                           progress = FALSE)
  expect_identical(nrow(more$validation), 4L)
  expect_identical(more$steps, fit$steps + 2 * 45)
})

test_that("bad validation settings stop with a message", {
  cases <- list(
    list(quote(zendrel(d$x, d$y, holdout_every = 1)), "`holdout_every` must be a whole number >= 2"),
    list(quote(zendrel(d$x, d$y, early_stopping = 2)), "needs a held-out set"),
    list(quote(zendrel(d$x, d$y, holdout_every = 3, validation = list(x = d$x, y = d$y))),
         "cannot both be given"),
    list(quote(zendrel(d$x, d$y, holdout_every = 3, early_stopping = 0)),
         "`early_stopping` must be a whole number >= 1"),
    list(quote(zendrel(d$x[1:2, ], d$y[1:2], holdout_every = 3)), "holds out no row")
  )
  for (c in cases) expect_error(eval(c[[1]]), c[[2]], label = deparse1(c[[1]]))
})
