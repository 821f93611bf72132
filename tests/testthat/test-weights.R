# The weights a fit's state defines (the lazy weights of the final z and
# sqgrad) are the ones coef(), predict(), the counts, the held-out
# evaluations and the live learner use; fit$w stays the last-step weights.

d <- make_data(n = 50)

test_that("a feature seen once has its weight in coef(), not the 0 of fit$w", {
  x <- cbind(a = c(1, 0, 0, 0), b = c(0, 1, 1, 1))
  fit <- zendrel(x, c(1, 0, 1, 0), alpha = 0.5, progress = FALSE)
  expect_identical(fit$w[2], 0)
  expect_true(coef(fit)[["a"]] > 0)
  expect_identical(unname(coef(fit)), closed_weights(fit))
  expect_match(capture.output(print(fit))[2], "3 non-zero weights")
  expect_identical(summary(fit)$nonzero, 3L)
})

test_that("predict() scores with the closed-form weights on every layout", {
  fit <- zendrel(d$x, d$y, alpha = 0.5, lambda1 = 0.3, epochs = 2, progress = FALSE)
  w <- closed_weights(fit)
  X1 <- cbind(1, d$x)
  dense <- .C("lognet_predict", X = unname(X1), w = w, out = double(50), nobs = 50L,
              nfeat = 5L, PACKAGE = "Zendrel")$out
  expect_identical(predict(fit, d$x), dense)
  # Sparse rows sum their stored values in column order, the intercept first.
  sparse <- vapply(seq_len(50), function(r) {
    s <- 0 + 1 * w[1]
    for (j in which(d$x[r, ] != 0)) s <- s + d$x[r, j] * w[j + 1]
    stats::plogis(s)
  }, 0)
  S <- methods::as(d$x, "CsparseMatrix")
  expect_identical(predict(fit, S), sparse)
  expect_identical(predict(fit, methods::as(S, "RsparseMatrix")), sparse)
  frame <- data.frame(d$x, label = d$y)
  ffit <- zendrel(label ~ ., frame, alpha = 0.5, epochs = 2, progress = FALSE)
  enc <- zendrel_encode(ffit, frame)
  fw <- closed_weights(ffit)
  expect_identical(unname(predict(ffit, frame, type = "link")),
                   vapply(seq_len(50), function(r) {
                     s <- 0 + 1 * fw[1]
                     for (j in which(enc[r, ] != 0)) s <- s + enc[r, j] * fw[j + 1]
                     s
                   }, 0))
})

test_that("a fit continued by zero rows predicts what the fit predicts", {
  fit <- zendrel(d$x, d$y, alpha = 0.5, epochs = 2, progress = FALSE)
  more <- zendrel_continue(fit, d$x[0, , drop = FALSE], d$y[0], progress = FALSE)
  expect_identical(predict(more, d$x), predict(fit, d$x))
  # One more step from the state uses exactly these weights for its row.
  one <- zendrel_continue(fit, d$x[1, , drop = FALSE], d$y[1], progress = FALSE)
  active <- c(1, which(d$x[1, ] != 0) + 1)
  expect_identical(one$w[active], coef(fit)[active], ignore_attr = TRUE)
})

test_that("held-out evaluations and the learner score with the closed-form weights", {
  fit <- zendrel(d$x[1:35, ], d$y[1:35], alpha = 0.5, epochs = 3, progress = FALSE,
                 validation = list(x = d$x[36:50, ], y = d$y[36:50]))
  plain <- zendrel(d$x[1:35, ], d$y[1:35], alpha = 0.5, epochs = 3, progress = FALSE)
  expect_identical(fit$validation$logloss[3], zendrel_eval(plain, d$x[36:50, ], d$y[36:50])$logloss)
  learner <- zendrel_learner(plain)
  S <- methods::as(methods::as(d$x[36:50, ], "CsparseMatrix"), "RsparseMatrix")
  expect_identical(predict(learner, S), predict(plain, S))
  expect_identical(predict(learner, d$x[36, ]), predict(plain, d$x[36:36, , drop = FALSE]),
                   ignore_attr = TRUE)
  expect_identical(predict(learner, d$x[36:50, ]), predict(plain, d$x[36:50, ]))
})
