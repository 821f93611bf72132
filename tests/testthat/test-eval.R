# zendrel_eval(): log loss, AUC and calibration of held-out rows.

d <- make_data(n = 200, p = 4)
fit <- zendrel(d$x[1:120, ], d$y[1:120], alpha = 0.5, progress = FALSE)

test_that("the figures are those of the predictions, computed plainly", {
  e <- zendrel_eval(fit, d$x[121:200, ], d$y[121:200])
  p <- predict(fit, d$x[121:200, ])
  y <- d$y[121:200]
  expect_equal(e$logloss, -mean(y * log(p) + (1 - y) * log(1 - p)), tolerance = 1e-14)
  pairs <- outer(p[y == 1], p[y == 0], ">") + 0.5 * outer(p[y == 1], p[y == 0], "==")
  expect_equal(e$auc, mean(pairs), tolerance = 1e-14)
  expect_identical(sum(e$calibration$rows), 80L)
  expect_equal(sum(e$calibration$mean_prediction * e$calibration$rows) / 80, mean(p),
               tolerance = 1e-14)
  expect_output(expect_invisible(print(e)), "AUC")
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_invisible(plot(e))
})

test_that("a formula fit reads its labels from the data; one class gives AUC NA", {
  df <- make_frame(n = 80)
  ffit <- formula_fit(label ~ colour + size, df[1:50, ])
  e <- zendrel_eval(ffit, df[51:80, ])
  expect_identical(e, zendrel_eval(ffit, df[51:80, ], df$label[51:80]))
  ones <- df[51:80, ]
  ones$label <- 1
  expect_true(is.na(zendrel_eval(ffit, ones)$auc))
  expect_error(zendrel_eval(fit, d$x[121:200, ]), "`y` must be given")
  expect_error(zendrel_eval(fit, d$x[121:200, ], d$y[121:200], bins = 0), "`bins` must be")
})

test_that("the AUC of large sets: class counts whose product passes 2^31", {
  y <- rep(c(0, 1), each = 50000)
  p <- c(seq(0, 0.5, length.out = 50000), seq(0.25, 1, length.out = 50000))
  # Events below 0.5 are outranked by the non-events above them; a tie
  # counts a half.
  q <- p[y == 1]
  outranked <- sum(50000 - findInterval(q[q < 0.5], p[y == 0]))
  tied <- sum(q %in% p[y == 0])
  expected <- 1 - (outranked + tied / 2) / 2.5e9
  expect_equal(Zendrel:::eval_auc(p, y), expected, tolerance = 1e-12)
})
