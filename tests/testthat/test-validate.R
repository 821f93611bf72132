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

# The fit that has trained `steps` steps over the rows of x (passes in
# order, the last perhaps a part of one), made by hand with zendrel() and
# zendrel_continue().
fit_at_step <- function(x, y, steps, args, ...) {
  n <- NROW(x)
  whole <- steps %/% n
  part <- steps %% n
  fit <- if (whole > 0) do.call(zendrel, c(list(x, y, epochs = whole, ...), args))
  if (part > 0) {
    rows <- seq_len(part)
    fit <- if (is.null(fit)) do.call(zendrel, c(list(x[rows, , drop = FALSE], y[rows], ...), args))
           else zendrel_continue(fit, x[rows, , drop = FALSE], y[rows], progress = FALSE)
  }
  fit
}

test_that("evaluations within and at the end of epochs are predict() and the eval functions of the model then, in every layout", {
  dup <- c(ho, ho[1:10])  # repeated rows: tied probabilities for the AUC
  sx <- Matrix::Matrix(d$x, sparse = TRUE)
  cases <- list(
    list(name = "dense", x = d$x, held = d$x[dup, ]),
    list(name = "dgCMatrix", x = sx, held = sx[dup, ]),
    list(name = "dgRMatrix", x = as(sx, "RsparseMatrix"), held = as(sx[dup, ], "RsparseMatrix")),
    list(name = "dgCMatrix, dense held out", x = sx, held = d$x[dup, ]),
    list(name = "dense, no intercept", x = d$x, held = d$x[dup, ], intercept = FALSE)
  )
  for (c in cases) {
    args <- c(a, list(intercept = if (is.null(c$intercept)) TRUE else c$intercept))
    fit <- do.call(zendrel, c(list(c$x[tr, ], d$y[tr], epochs = 2, validation_every = 30,
                                   validation = list(x = c$held, y = d$y[dup])), args))
    plain <- do.call(zendrel, c(list(c$x[tr, ], d$y[tr], epochs = 2), args))
    expect_identical(unclass(fit)[names(plain)], unclass(plain), label = c$name)
    v <- fit$validation
    expect_identical(v$step, c(30, 60, 90, 100, 130, 160, 190, 200), label = c$name)
    expect_identical(v$epoch, v$step / 100, label = c$name)
    for (k in seq_len(nrow(v))) {
      at <- fit_at_step(c$x[tr, ], d$y[tr], v$step[k], args)
      p <- predict(at, c$held)
      expect_identical(v$logloss[k], Zendrel:::eval_log_loss(p, d$y[dup]), label = c$name)
      expect_identical(v$auc[k], Zendrel:::eval_auc(p, d$y[dup]), label = c$name)
    }
  }
})

test_that("a held-out set of one class has AUC NA, and weights change nothing of the evaluations' form", {
  ones <- which(d$y[ho] == 1) + 100
  w <- rep(c(1, 2), 50)
  fit <- do.call(zendrel, c(list(d$x[tr, ], d$y[tr], weights = w, epochs = 2,
                                 validation = list(x = d$x[ones, ], y = d$y[ones])), a))
  at <- do.call(zendrel, c(list(d$x[tr, ], d$y[tr], weights = w, epochs = 1), a))
  expect_identical(fit$validation$auc, c(NA_real_, NA_real_))
  expect_identical(fit$validation$logloss[1],
                   Zendrel:::eval_log_loss(predict(at, d$x[ones, ]), d$y[ones]))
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

test_that("held-out rows never change the state, whatever they hold", {
  held <- seq(3, 150, by = 3)
  odd <- d
  odd$x[held, ] <- odd$x[held, ] * 100
  odd$y[held] <- 1 - odd$y[held]
  one <- do.call(zendrel, c(list(d$x, d$y, epochs = 2, holdout_every = 3, validation_every = 20), a))
  two <- do.call(zendrel, c(list(odd$x, odd$y, epochs = 2, holdout_every = 3, validation_every = 20), a))
  expect_identical(one[c("w", "z", "sqgrad", "loss_blocks")], two[c("w", "z", "sqgrad", "loss_blocks")])
  expect_false(identical(one$validation$logloss, two$validation$logloss))
})

test_that("early stopping within epochs returns exactly the model, losses and history of its best evaluation", {
  set.seed(3)
  noise <- list(x = matrix(rnorm(800), 80), y = rbinom(80, 1, 0.5))
  tr <- 1:40
  ho <- 41:80
  args <- list(alpha = 0.05, progress = FALSE, save_loss = "steps")
  for (sparse in c(FALSE, TRUE)) {
    x <- if (sparse) Matrix::Matrix(noise$x, sparse = TRUE) else noise$x
    fit <- do.call(zendrel, c(list(x[tr, ], noise$y[tr], epochs = 30, early_stopping = 3,
                                   validation_every = 7,
                                   validation = list(x = x[ho, ], y = noise$y[ho])), args))
    v <- fit$validation
    best <- which.min(v$logloss)
    expect_identical(nrow(v), best + 3L)
    expect_true(v$step[best] %% 40 != 0)
    by_hand <- fit_at_step(x[tr, ], noise$y[tr], v$step[best], args)
    keep <- c("w", "z", "sqgrad", "steps", "epochs", "history", "loss", "loss_blocks")
    expect_identical(unclass(fit)[keep], unclass(by_hand)[keep])
    expect_identical(fit$stopping$kept_step, v$step[best])
    expect_identical(fit$stopping$kept_epoch, v$epoch[best])
    expect_match(fit$stopping$reason, "did not improve for 3 evaluations; the model of epoch")
    # A fit kept within an epoch is a sound fit, and trains on.
    expect_identical(zendrel_continue(fit, x[tr, ], noise$y[tr], progress = FALSE)$steps,
                     fit$steps + 40)
  }
})

test_that("a formula fit validates on a data frame, continuing too", {
  df <- make_frame(n = 90)
  fit <- formula_fit(label ~ colour + size, df[1:60, ], validation = df[61:90, ])
  expect_identical(nrow(fit$validation), 2L)
  more <- zendrel_continue(fit, data = df[1:60, ], epochs = 2, holdout_every = 4,
                           progress = FALSE)
  expect_identical(nrow(more$validation), 4L)
  expect_identical(more$steps, fit$steps + 2 * 45)
  within <- formula_fit(label ~ colour + size, df[1:60, ], validation = df[61:90, ],
                        validation_every = 25)
  expect_identical(within$validation$step, c(25, 50, 60, 85, 110, 120))
  expect_identical(within$validation[c(3, 6), ], fit$validation, ignore_attr = TRUE)
})

test_that("bad validation settings stop with a message", {
  cases <- list(
    list(quote(zendrel(d$x, d$y, holdout_every = 1)), "`holdout_every` must be a whole number >= 2"),
    list(quote(zendrel(d$x, d$y, early_stopping = 2)), "needs a held-out set"),
    list(quote(zendrel(d$x, d$y, holdout_every = 3, validation = list(x = d$x, y = d$y))),
         "cannot both be given"),
    list(quote(zendrel(d$x, d$y, holdout_every = 3, early_stopping = 0)),
         "`early_stopping` must be a whole number >= 1"),
    list(quote(zendrel(d$x[1:2, ], d$y[1:2], holdout_every = 3)), "holds out no row"),
    list(quote(zendrel(d$x, d$y, validation_every = 5)), "`validation_every` needs a held-out set"),
    list(quote(zendrel(d$x, d$y, holdout_every = 3, validation_every = 0)),
         "`validation_every` must be a whole number >= 1"),
    list(quote(zendrel(d$x, d$y, validation = d$x)), "`validation` must be list\\(x =, y =\\)"),
    list(quote(zendrel_stream(chunk_source(function() NULL), holdout_every = 3)),
         "`holdout_every` is not taken by zendrel_stream"),
    list(quote(zendrel_stream(chunk_source(function() NULL), checkpoint = tempfile(),
                              validation = list(x = d$x, y = d$y))),
         "`validation` cannot be combined with `checkpoint` or `resume`")
  )
  for (c in cases) expect_error(eval(c[[1]]), c[[2]], label = deparse1(c[[1]]))
})

test_that("a stream evaluates after chunks that cross validation_every and at pass ends, and stops early", {
  chunks <- function(rows, size) {
    at <- 0
    chunk_source(function() {
      if (at >= length(rows)) return(NULL)
      r <- rows[(at + 1):min(at + size, length(rows))]
      at <<- at + size
      list(x = d$x[r, ], y = d$y[r])
    }, rewind = function() at <<- 0)
  }
  held <- list(x = d$x[ho, ], y = d$y[ho])
  fit <- zendrel_stream(chunks(tr, 30), epochs = 2, alpha = 0.8, lambda1 = 0.01,
                        progress = FALSE, validation = held, validation_every = 45)
  v <- fit$validation
  expect_identical(v$step, c(60, 90, 100, 160, 190, 200))
  expect_identical(v$epoch, v$step / 100)
  for (k in seq_len(nrow(v))) {
    at <- fit_at_step(d$x[tr, ], d$y[tr], v$step[k], a)
    expect_identical(v$logloss[k], Zendrel:::eval_log_loss(predict(at, held$x), held$y))
  }
  plain <- zendrel_stream(chunks(tr, 30), epochs = 2, alpha = 0.8, lambda1 = 0.01,
                          progress = FALSE)
  expect_identical(fit[c("w", "z", "sqgrad", "history")], plain[c("w", "z", "sqgrad", "history")])

  set.seed(3)
  noise <- list(x = matrix(rnorm(800), 80), y = rbinom(80, 1, 0.5))
  d <- noise
  stopped <- zendrel_stream(chunks(1:40, 10), epochs = 30, alpha = 0.05, progress = FALSE,
                            validation = list(x = d$x[41:80, ], y = d$y[41:80]),
                            early_stopping = 2)
  v <- stopped$validation
  best <- which.min(v$logloss)
  expect_identical(nrow(v), best + 2L)
  by_hand <- zendrel(d$x[1:40, ], d$y[1:40], epochs = v$epoch[best], alpha = 0.05, progress = FALSE)
  expect_identical(stopped[c("w", "z", "sqgrad", "steps", "epochs")],
                   by_hand[c("w", "z", "sqgrad", "steps", "epochs")])
})

test_that("`stopping$epochs_trained` counts epochs, whatever the held-out set and the stop", {
  d <- make_data(n = 80, seed = 11)
  v <- make_data(n = 40, seed = 12)
  df <- data.frame(d$x, y = d$y)
  cases <- list(
    list(name = "holdout, all epochs", want = 6, call = function() {
      zendrel(d$x, d$y, epochs = 6, holdout_every = 5, progress = FALSE)
    }),
    list(name = "validation set, all epochs", want = 4, call = function() {
      zendrel(d$x, d$y, epochs = 4, validation = list(x = v$x, y = v$y), progress = FALSE)
    }),
    list(name = "a formula and holdout", want = 3, call = function() {
      zendrel(y ~ ., df, epochs = 3, holdout_every = 4, progress = FALSE)
    }),
    list(name = "stopped early within epochs", want = NA, call = function() {
      zendrel(d$x, d$y, epochs = 20, validation = list(x = v$x, y = 1 - v$y),
              validation_every = 16, early_stopping = 3, alpha = 1, progress = FALSE)
    })
  )
  for (case in cases) {
    fit <- case$call()
    s <- fit$stopping
    if (is.na(case$want)) {
      expect_true(s$epochs_trained < 20, info = case$name)
      expect_identical(s$epochs_trained, fit$validation$epoch[nrow(fit$validation)],
                       info = case$name)
    } else {
      expect_identical(s$epochs_trained, case$want, info = case$name)
      expect_identical(s$reason, "all epochs trained", info = case$name)
    }
  }
})

test_that("a held-out set of no rows is refused", {
  d <- make_data(n = 20)
  df <- data.frame(d$x, y = d$y)
  msg <- "`validation` must hold at least one row; it has none."
  expect_error(zendrel(d$x, d$y, validation = list(x = d$x[0, ], y = d$y[0]), progress = FALSE),
               msg, fixed = TRUE)
  expect_error(zendrel(y ~ ., df, validation = df[0, ], progress = FALSE), msg, fixed = TRUE)
  src <- chunk_source(function() NULL)
  expect_error(zendrel_stream(src, y ~ ., validation = df[0, ], progress = FALSE), msg,
               fixed = TRUE)
})
