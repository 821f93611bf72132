# The threads a call may use change its speed and nothing else: fits,
# losses, held-out evaluations, predictions and encodings are identical for
# 1, 2 and 7 threads, given as the argument or the option.

# 100,000 rows of about 25 values among 4,096 columns (a tenth of them in
# the first 32 columns): enough values that a call of one epoch with two
# threads or more builds the row index in windows of rows.
thread_data <- function(seed, nobs = 1e5, ones = FALSE) {
  set.seed(seed)
  # Distinct columns in each row: 3 of the first 32 and 22 of the rest,
  # each a row's own offset plus fixed distinct steps.
  head <- (sample.int(32, nobs, TRUE) + rep(c(0, 11, 23), each = nobs)) %% 32 + 1
  rest <- (sample.int(4064, nobs, TRUE) + rep(seq(0, 21 * 97, by = 97), each = nobs)) %% 4064 + 33
  j <- c(head, rest)
  i <- rep(seq_len(nobs), 25)
  x <- Matrix::sparseMatrix(i, j, x = if (ones) 1 else runif(length(i), -1.5, 1.5),
                            dims = c(nobs, 4096))
  list(x = x, y = rbinom(nobs, 1, 0.3))
}

test_that("fits, evaluations and predictions are identical for 1, 2 and 7 threads", {
  skip_if_not_installed("Matrix")
  for (ones in c(FALSE, TRUE)) {
    d <- thread_data(41 + ones, ones = ones)
    held <- thread_data(51 + ones, nobs = 2e4, ones = ones)
    fits <- lapply(c(1, 2, 7), function(t) {
      zendrel(d$x, d$y, alpha = 0.2, lambda1 = 0.5, epochs = 2, save_loss = "steps",
              validation = list(x = held$x, y = held$y), validation_every = 30000,
              threads = t)
    })
    continued <- lapply(c(1, 7), function(t) {
      one <- zendrel(d$x, d$y, alpha = 0.2, lambda1 = 0.5, save_loss = "steps", threads = t)
      zendrel_continue(one, d$x, d$y, threads = t)
    })
    for (f in fits[-1]) {
      expect_identical(f[c("w", "z", "sqgrad", "loss", "loss_blocks", "validation")],
                       fits[[1]][c("w", "z", "sqgrad", "loss", "loss_blocks", "validation")])
    }
    for (f in continued) {
      expect_identical(f[c("w", "z", "sqgrad", "loss")], fits[[1]][c("w", "z", "sqgrad", "loss")])
    }
    # Tall columns: a dgCMatrix is then scored in parts of its rows.
    tall <- held$x[, 1:32]
    narrow <- zendrel(tall, held$y, alpha = 0.2, threads = 1)
    for (x in list(held$x, methods::as(held$x, "RsparseMatrix"))) {
      want <- predict(fits[[1]], x, threads = 1)
      expect_identical(predict(fits[[1]], x, threads = 2), want)
      expect_identical(predict(fits[[1]], x, threads = 7), want)
    }
    expect_identical(predict(narrow, tall, type = "link", threads = 7),
                     predict(narrow, tall, type = "link", threads = 1))
  }
})

test_that("encodings, dense held-out evaluations and dense scores are identical for 1, 2 and 7 threads", {
  skip_if_not_installed("Matrix")
  # 60,000 rows: enough that the encoder writes rows in parts side by side
  # (by rows and by columns);
  # hashed into few features (features shared by levels and terms) and by
  # a dictionary.
  df <- make_frame(6e4, seed = 71)
  for (hash_bits in list(NULL, 6)) {
    encodings <- lapply(c(1, 2, 7), function(t) {
      withr::local_options(zendrel.threads = t)
      fit <- formula_fit(label ~ ., df, hash_bits = hash_bits, threads = t)
      list(fit = fit[c("w", "z", "sqgrad", "loss")], csr = zendrel_encode(fit, df, sparse = "csr"),
           csc = zendrel_encode(fit, df, sparse = "csc"))
    })
    for (e in encodings[-1]) expect_identical(e, encodings[[1]])
  }
  # Dense rows with an intercept are scored in blocks, whole blocks side by
  # side; without one, in one product.
  set.seed(72)
  x <- matrix(rnorm(4e4 * 12), ncol = 12)
  y <- rbinom(4e4, 1, plogis(x[, 1] - x[, 2]))
  held <- list(x = x[1:15000, ] * 0.5, y = y[1:15000])
  for (intercept in c(TRUE, FALSE)) {
    fits <- lapply(c(1, 2, 7), function(t) {
      zendrel(x, y, alpha = 0.2, lambda1 = 0.1, epochs = 2, intercept = intercept,
              validation = held, validation_every = 10000, progress = FALSE, threads = t)
    })
    for (f in fits[-1]) {
      expect_identical(f[c("w", "z", "sqgrad", "validation")],
                       fits[[1]][c("w", "z", "sqgrad", "validation")])
    }
    want <- predict(fits[[1]], x, threads = 1)
    expect_identical(predict(fits[[1]], x, threads = 2), want)
    expect_identical(predict(fits[[1]], x, threads = 7), want)
  }
})

test_that("a long dgCMatrix is checked alike for 1 and 7 threads", {
  skip_if_not_installed("Matrix")
  # 2.5 million values in two columns: the checks read them in parts.
  n <- 2.5e6
  sound <- methods::new("dgCMatrix", i = rep(0:(n / 2 - 1), 2), p = as.integer(c(0, n / 2, n)),
                        x = rep(1, n), Dim = c(as.integer(n / 2), 2L))
  y <- rep(c(0, 1), n / 4)
  fits <- lapply(c(1, 7), function(t) zendrel(sound, y, threads = t)[c("w", "z", "sqgrad")])
  expect_identical(fits[[2]], fits[[1]])
  broken <- list(sound, sound, sound)
  broken[[1]]@x[2e6] <- NaN
  broken[[2]]@i[2e6] <- broken[[2]]@i[2e6 - 1]
  broken[[3]]@i[2e6] <- -1L
  for (x in broken) {
    msg <- tryCatch(zendrel(x, y, threads = 1), error = conditionMessage)
    expect_type(msg, "character")
    expect_identical(tryCatch(zendrel(x, y, threads = 7), error = conditionMessage), msg)
  }
})

test_that("the option zendrel.threads is the default", {
  skip_if_not_installed("Matrix")
  d <- thread_data(61, nobs = 2e4)
  want <- zendrel(d$x, d$y, epochs = 2, threads = 1)
  withr::local_options(zendrel.threads = 7)
  expect_identical(zendrel(d$x, d$y, epochs = 2)$w, want$w)
  expect_identical(predict(want, d$x), predict(want, d$x, threads = 1))
})

test_that("`threads` must be a whole number >= 1", {
  x <- matrix(c(1, 0, 0, 1), 2)
  for (bad in list(0, 1.5, NA, "2", c(1, 2), -1)) {
    expect_error(zendrel(x, c(0, 1), threads = bad), "`threads` must be a whole number >= 1",
                 fixed = TRUE)
  }
  fit <- zendrel(x, c(0, 1))
  expect_error(predict(fit, x, threads = 0), "`threads` must be a whole number >= 1, not 0.",
               fixed = TRUE)
  expect_error(zendrel_continue(fit, x, c(0, 1), threads = NA),
               "`threads` must be a whole number >= 1", fixed = TRUE)
  withr::local_options(zendrel.threads = 0)
  expect_error(zendrel(x, c(0, 1)), "`threads` must be a whole number >= 1", fixed = TRUE)
})
