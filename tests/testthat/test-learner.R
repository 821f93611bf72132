# The live learner: updates in place equal the fits of zendrel() and
# zendrel_continue() bit for bit, and bad input changes nothing.

learner_data <- function(n = 40, p = 5, seed = 7) {
  set.seed(seed)
  x <- matrix(rnorm(n * p), n, dimnames = list(NULL, paste0("f", seq_len(p))))
  x[abs(x) < 0.6] <- 0
  list(x = x, y = rbinom(n, 1, 0.5), csr = methods::as(methods::as(x, "RsparseMatrix"), "generalMatrix"),
       csc = methods::as(x, "CsparseMatrix"))
}

model_of <- function(fit) fit[c("w", "z", "sqgrad")]

test_that("updates row by row give one zendrel() fit, whatever the form of the row", {
  d <- learner_data()
  ref <- zendrel(d$x, d$y, alpha = 0.3, lambda1 = 0.05, progress = FALSE)
  forms <- list(
    dense = function(i) d$x[i, , drop = FALSE],
    csr = function(i) d$csr[i, , drop = FALSE],
    csc = function(i) d$csc[i, , drop = FALSE],
    unnamed = function(i) unname(d$x[i, ]),
    named = function(i) rev(d$x[i, d$x[i, ] != 0])
  )
  for (form in names(forms)) {
    learner <- zendrel_learner(features = colnames(d$x), alpha = 0.3, lambda1 = 0.05)
    for (i in seq_len(nrow(d$x))) zendrel_update(learner, forms[[form]](i), d$y[i])
    expect_identical(model_of(as_zendrel(learner)), model_of(ref), label = form)
  }
})

test_that("a learner made from a fit gives the fit of the chain of zendrel_continue() calls", {
  d <- learner_data()
  first <- zendrel(d$x[1:10, ], d$y[1:10], alpha = 0.2, save_loss = "steps", progress = FALSE)
  chain <- first
  learner <- zendrel_learner(first)
  for (i in 11:40) {
    chain <- zendrel_continue(chain, d$csr[i, , drop = FALSE], d$y[i], progress = FALSE)
    zendrel_update(learner, d$csr[i, , drop = FALSE], d$y[i])
  }
  zendrel_update(learner, d$x[1:5, ], d$y[1:5], weights = c(1, 0, 2, 1, 0.5))
  chain <- zendrel_continue(chain, d$x[1:5, ], d$y[1:5], weights = c(1, 0, 2, 1, 0.5),
                            progress = FALSE)
  expect_identical(as_zendrel(learner), chain)
  expect_identical(first, zendrel(d$x[1:10, ], d$y[1:10], alpha = 0.2, save_loss = "steps",
                                  progress = FALSE))
})

test_that("predict() of a learner is predict() of its fit", {
  d <- learner_data()
  learner <- zendrel_learner(features = colnames(d$x), alpha = 0.5)
  for (i in 1:20) zendrel_update(learner, d$x[i, ], d$y[i])
  fit <- as_zendrel(learner)
  for (type in c("response", "link", "class")) {
    expect_identical(predict(learner, d$x, type = type), predict(fit, d$x, type = type))
    expect_identical(predict(learner, d$csr, type = type), predict(fit, d$csr, type = type))
    expect_identical(predict(learner, d$csc, type = type), predict(fit, d$csc, type = type))
  }
  row <- d$x[3, ]
  expect_identical(predict(learner, row[row != 0]), predict(fit, d$csr[3, , drop = FALSE]))
  expect_identical(predict(learner, unname(row)), predict(fit, d$csr[3, , drop = FALSE]))
})

test_that("a formula learner updates as zendrel_continue(data =) does, new levels included", {
  set.seed(11)
  df <- data.frame(colour = sample(c("red", "blue"), 30, TRUE), size = round(runif(30), 2),
                   label = rbinom(30, 1, 0.5))
  df$colour[25] <- "green"
  for (bits in list(NULL, 12)) {
    chain <- zendrel(label ~ colour + size + colour:size, df[1:10, ], hash_bits = bits,
                     progress = FALSE)
    learner <- zendrel_learner(chain)
    for (i in 11:30) {
      chain <- zendrel_continue(chain, data = df[i, ], progress = FALSE)
      zendrel_update(learner, df[i, ])
    }
    expect_identical(as_zendrel(learner), chain)
    expect_identical(predict(learner, df), predict(chain, df))
  }
  once <- zendrel(label ~ colour + size, df, progress = FALSE, standardize = FALSE)
  learner <- zendrel_learner(zendrel(label ~ colour + size, df[1, ], progress = FALSE,
                                     standardize = FALSE))
  for (i in 2:30) zendrel_update(learner, df[i, ])
  expect_identical(model_of(as_zendrel(learner)), model_of(once))
  expect_identical(as_zendrel(learner)$features, once$features)
})

test_that("a learner read back from a file trains on as if never saved", {
  d <- learner_data()
  a <- zendrel_learner(features = colnames(d$x), save_loss = "steps")
  for (i in 1:15) zendrel_update(a, d$x[i, d$x[i, ] != 0], d$y[i])
  path <- withr::local_tempfile(fileext = ".rds")
  saveRDS(a, path)
  b <- readRDS(path)
  for (i in 16:40) {
    zendrel_update(a, d$x[i, d$x[i, ] != 0], d$y[i])
    zendrel_update(b, d$x[i, d$x[i, ] != 0], d$y[i])
  }
  expect_identical(as_zendrel(b), as_zendrel(a))
})

test_that("bad input is an error that leaves the learner unchanged", {
  d <- learner_data()
  fit <- zendrel(d$x, d$y, progress = FALSE)
  kept <- fit
  learner <- zendrel_learner(fit)
  zendrel_update(learner, d$x[1, ], d$y[1])
  before <- as_zendrel(learner)
  nan_row <- d$csr[1, , drop = FALSE]
  nan_row@x[1] <- NaN
  bad <- list(
    list(x = unname(d$x[1, 1:3]), y = 1, msg = "one value per feature"),
    list(x = c(f1 = 1, nope = 2), y = 1, msg = "not features"),
    list(x = c(f1 = 1, f1 = 2), y = 1, msg = "distinct names"),
    list(x = c(f1 = NaN), y = 1, msg = "NA, NaN or infinite"),
    list(x = c(f1 = Inf), y = 1, msg = "NA, NaN or infinite"),
    list(x = d$x[1:2, 1:3], y = c(1, 0), msg = "columns"),
    list(x = d$x[1, ], y = 2, msg = "must lie in"),
    list(x = d$x[1, ], y = NA, msg = "must not contain NA"),
    list(x = d$x[1, ], y = c(0, 1), msg = "one label per row"),
    list(x = d$x[1, ], y = factor("a", levels = c("a", "b")), msg = "numbers"),
    list(x = "a", y = 1, msg = "must be"),
    list(x = nan_row, y = 1, msg = "NA, NaN or infinite"),
    list(x = d$csr[1, , drop = FALSE], y = NaN, msg = "must not contain NA")
  )
  for (b in bad) {
    expect_error(zendrel_update(learner, b$x, b$y), b$msg)
    expect_identical(as_zendrel(learner), before)
  }
  for (weights in list(-1, NA, c(1, 1))) {
    expect_error(zendrel_update(learner, d$x[1, ], 1, weights = weights), "weights")
    expect_identical(as_zendrel(learner), before)
  }
  expect_identical(fit, kept)
  expect_error(zendrel_update(list(), d$x[1, ], 1), "learner made by")
  broken <- zendrel_learner(fit)
  rm("w", envir = broken)
  expect_error(zendrel_update(broken, d$x[1, ], 1), "lost its model")
  expect_error(predict(broken, d$x), "lost its model")
})

test_that("a refused frame with new levels leaves a formula learner ungrown", {
  df <- make_frame(n = 40)
  learner <- zendrel_learner(formula_fit(label ~ colour + shape, df[1:20, ]))
  before <- as_zendrel(learner)
  fresh <- df[21:22, ]
  fresh$shape <- c("hexagon", "oval")
  for (bad in list(list(y = c(2, 0), msg = "must lie in"),
                   list(y = c(0, 1), weights = c(-1, 1), msg = "weights"))) {
    expect_error(zendrel_update(learner, fresh, bad$y, weights = bad$weights), bad$msg)
    expect_identical(as_zendrel(learner), before)
  }
})

test_that("the in-place door never writes a vector that anything else holds", {
  d <- learner_data()
  fit <- zendrel(d$x, d$y, progress = FALSE)
  w <- fit$w + 0
  learner <- zendrel_learner(fit)
  held <- learner$w
  zendrel_update(learner, d$x[2, ], d$y[2])
  expect_identical(fit$w, w)
  expect_identical(held, w)
  snap <- as_zendrel(learner)
  copy <- snap
  zendrel_update(learner, d$x[3, ], d$y[3])
  expect_identical(snap, copy)
})

test_that("labels and weights of every accepted type train as their doubles", {
  d <- learner_data()
  w <- rep(c(1L, 0L, 2L, 1L), 10)
  ref <- zendrel(d$x, d$y, weights = as.double(w), progress = FALSE)
  yes <- factor(c("no", "yes")[d$y + 1], levels = c("no", "yes"))
  labels <- list(double = as.double(d$y), integer = as.integer(d$y), logical = d$y == 1,
                 factor = yes)
  for (kind in names(labels)) {
    learner <- zendrel_learner(features = colnames(d$x),
                               levels = if (kind == "factor") levels(yes))
    y <- labels[[kind]]
    for (i in seq_len(nrow(d$x))) zendrel_update(learner, d$csr[i, , drop = FALSE], y[i], w[i])
    expect_identical(model_of(as_zendrel(learner)), model_of(ref), label = kind)
  }
  expect_error(zendrel_update(learner, d$csr[1, , drop = FALSE], factor("no")), "levels")
})

# Rows of make_frame() with a numeric column holding NA, under formulas of
# every kind of term, in a dictionary and in a few hash buckets (so that
# features collide and their values add).
frame_cases <- function() {
  f <- label ~ colour + shape + big + size + count + tags + colour:big + size:count +
    shape:big:size
  g <- label ~ amount + colour:amount + big + tags - 1
  list(
    list(name = "dictionary", formula = f, args = list()),
    list(name = "hashed", formula = f, args = list(hash_bits = 4)),
    list(name = "dictionary, NA as zero, standardised", formula = g,
         args = list(na_numeric = "zero", standardize = TRUE)),
    list(name = "hashed, NA as zero, standardised", formula = g,
         args = list(na_numeric = "zero", standardize = TRUE, hash_bits = 3)),
    list(name = "dictionary, quoted names", formula = quoted_formula, args = list(), data = quoted_frame()),
    list(name = "hashed, quoted names", formula = quoted_formula, args = list(hash_bits = 4),
         data = quoted_frame())
  )
}

# learner_frame() with names the quoting rule writes in backticks: a column
# holding ":", the level "NA" beside missing ones, levels holding ":", "`"
# and "\", and the token "NA" beside a missing token.
quoted_formula <- label ~ `col:our` + shape + big + tags + `col:our`:shape + amount
quoted_frame <- function() {
  df <- learner_frame()
  names(df)[names(df) == "colour"] <- "col:our"
  df$shape[seq(1, nrow(df), 2)] <- rep_len(c("NA", "x:y", "a`b\\c"), length(seq(1, nrow(df), 2)))
  df$tags[seq(2, nrow(df), 4)] <- list(c("NA", NA, "a"))
  df
}

learner_frame <- function() {
  df <- make_frame()
  set.seed(5)
  df$amount <- ifelse(runif(nrow(df)) < 0.25, NA, round(rlnorm(nrow(df)), 2))
  df$colour[55] <- "grey"  # a level first seen after training began
  df
}

test_that("a one-row data frame is read into the entries encode_frame() gives", {
  for (case in frame_cases()) {
    df <- case$data %||% learner_frame()
    fit <- do.call(formula_fit, c(list(case$formula, df[1:40, ]), case$args))
    learner <- zendrel_learner(fit)
    fast <- 0
    for (i in 41:60) {
      row <- df[i, ]
      got <- frame_entries(learner, row)
      coded <- encode_frame(fit$encoding, fit$features, row, "x", grow = FALSE)
      # Names the dictionary lacks are left to encode_frame(): it grows.
      grown <- encode_frame(fit$encoding, fit$features, row, "x", grow = TRUE)
      if (length(grown$features) > length(fit$features)) {
        expect_null(got, label = case$name)
        next
      }
      csr <- native_encode(coded$design)
      expect_identical(got$entries, list(j = csr@j, x = csr@x), label = paste(case$name, i))
      expect_identical(got$stats, if (!is.null(coded$stats)) as.double(coded$stats),
                       label = case$name)
      fast <- fast + 1
    }
    expect_gt(fast, 10)
  }
})

test_that("a formula learner fed one-row frames is the chain of zendrel_continue() calls", {
  for (case in frame_cases()) {
    df <- case$data %||% learner_frame()
    chain <- do.call(formula_fit, c(list(case$formula, df[1:40, ]), case$args))
    learner <- zendrel_learner(chain)
    for (i in 41:60) {
      chain <- zendrel_continue(chain, data = df[i, ], progress = FALSE)
      zendrel_update(learner, df[i, ])
    }
    expect_identical(as_zendrel(learner), chain, label = case$name)
    for (i in 1:60) {
      expect_identical(predict(learner, df[i, ], type = "link"),
                       predict(chain, df[i, ], type = "link"), label = paste(case$name, i))
    }
  }
  df <- learner_frame()
  fit <- formula_fit(label ~ colour + amount, df[1:40, ], na_numeric = "zero")
  learner <- zendrel_learner(fit)
  unseen <- df[1, ]
  unseen$colour <- factor("grey", levels = levels(df$colour))
  expect_warning(got <- predict(learner, unseen), "not seen in training")
  expect_identical(got, suppressWarnings(predict(fit, unseen)))
  bad <- list(
    list(x = transform(df[1, ], label = 2), msg = "must lie in"),
    list(x = transform(df[1, ], amount = Inf), msg = "infinite"),
    list(x = transform(df[1, ], colour = 1), msg = "as in training"),
    list(x = df[1, c("label", "amount")], msg = "lacks")
  )
  before <- as_zendrel(learner)
  for (b in bad) {
    expect_error(zendrel_update(learner, b$x), b$msg)
    expect_identical(as_zendrel(learner), before)
  }
})
