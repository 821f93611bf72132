# zendrel_cv(): folds x settings x epochs, the same whatever runs them.

d <- make_data(n = 90, p = 4)

# The literal loop the cross-validation stands for: each fold and setting
# trained epoch by epoch, the held-out fold scored after each.
by_hand <- function(x, y, setting, epochs, folds, metric) {
  t(sapply(sort(unique(folds)), function(k) {
    tr <- folds != k
    fit <- NULL
    sapply(seq_len(epochs), function(e) {
      fit <<- if (is.null(fit)) {
        zendrel(x[tr, ], y[tr], alpha = setting$alpha, lambda1 = setting$lambda1,
                progress = FALSE)
      } else {
        zendrel_continue(fit, x[tr, ], y[tr], progress = FALSE)
      }
      p <- predict(fit, x[!tr, ])
      if (metric == "logloss") {
        p <- pmin(pmax(p, 1e-15), 1 - 1e-15)
        -mean(y[!tr] * log(p) + (1 - y[!tr]) * log(1 - p))
      } else {
        Zendrel:::eval_auc(p, y[!tr])
      }
    })
  }))
}

test_that("the table is the mean and standard error of a hand-written loop", {
  for (metric in c("logloss", "auc")) {
    cv <- zendrel_cv(d$x, d$y, alpha = c(0.1, 0.5), lambda1 = c(0, 0.5), epochs = 3,
                     nfolds = 3, metric = metric, progress = FALSE)
    expect_identical(cv$folds, rep_len(1:3, 90))
    for (s in 1:4) {
      setting <- cv$results[(s - 1) * 3 + 1, ]
      m <- by_hand(d$x, d$y, setting, 3, cv$folds, metric)
      rows <- cv$results[(s - 1) * 3 + 1:3, ]
      expect_identical(rows$mean, colMeans(m), label = paste(metric, s))
      expect_identical(rows$se, apply(m, 2, sd) / sqrt(3), label = paste(metric, s))
    }
    best <- cv$best
    expect_identical(best$mean, if (metric == "logloss") min(cv$results$mean) else max(cv$results$mean))
    refit <- zendrel(d$x, d$y, alpha = best$alpha, lambda1 = best$lambda1, epochs = best$epochs,
                     progress = FALSE)
    expect_identical(coef(cv), coef(refit))
    expect_identical(predict(cv, d$x), predict(refit, d$x))
  }
})

test_that("sparse columns without values change no score", {
  # The first, a middle and the last column hold nothing; then the second
  # holds only stored zeros.
  sx <- methods::as(cbind(0, d$x[, 1:2], 0, d$x[, 3:4], 0), "CsparseMatrix")
  stored <- sx
  stored@x[seq(sx@p[2] + 1, sx@p[3])] <- 0
  named <- sx
  dimnames(named) <- list(paste0("r", 1:90), paste0("c", 1:7))
  for (m in list(sx, stored, named)) {
    kept <- diff(m@p) > 0
    expect_identical(Zendrel:::cv_drop_empty(list(x = m))$x, m[, kept, drop = FALSE])
  }
  for (m in list(sx, stored)) {
    cv <- zendrel_cv(m, d$y, alpha = c(0.1, 0.5), lambda1 = 0, epochs = 3, nfolds = 3,
                     progress = FALSE)
    for (s in 1:2) {
      rows <- cv$results[(s - 1) * 3 + 1:3, ]
      expect_identical(rows$mean, colMeans(by_hand(m, d$y, rows[1, ], 3, cv$folds, "logloss")))
    }
    expect_identical(cv$fit$nfeat, 7L)
  }
})

test_that("a sparse fold of more than 2^31 cells cross-validates", {
  # 35,000 rows of 70,000 columns a fold: rows x columns overflows an
  # integer, as a wide encoding's does.
  n <- 7e4
  x <- Matrix::sparseMatrix(i = seq_len(n), j = seq_len(n), x = 1)
  y <- rep(c(0, 1), n / 2)
  cv <- zendrel_cv(x, y, alpha = 0.1, lambda1 = 0, epochs = 1, nfolds = 2, progress = FALSE)
  expect_identical(cv$fit$nfeat, as.integer(n))
  expect_true(is.finite(cv$results$mean))
})

test_that("foldid is honoured, and the 1-SE choice is no more complex than the best", {
  folds <- rep(c(2, 5, 9), each = 30)
  cv <- zendrel_cv(d$x, d$y, grid = data.frame(alpha = c(0.1, 0.3), lambda1 = c(0, 1)),
                   epochs = 4, foldid = folds, progress = FALSE)
  expect_identical(cv$folds, rep(1:3, each = 30))
  expect_lte(cv$one_se$epochs, cv$best$epochs)
  expect_lte(cv$one_se$mean, cv$best$mean + cv$best$se)
  expect_output(print(cv), "1-SE")
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_invisible(plot(cv))
  expect_invisible(plot(cv, against = "lambda1"))
})

test_that("the result is the same on socket workers and on a batchtools plan", {
  skip_if_not_installed("future")
  # batchtools keeps its jobs' files here, not in the working folder.
  withr::local_options(future.cache.path = withr::local_tempfile())
  df <- make_frame(n = 60)
  calls <- list(
    list(name = "a sparse matrix", args = list(methods::as(d$x, "CsparseMatrix"), d$y,
                                               alpha = c(0.1, 0.4), epochs = 2, nfolds = 3,
                                               progress = FALSE)),
    list(name = "a formula", args = list(label ~ colour + size + tags, data = df,
                                         lambda1 = c(0, 0.3), epochs = 2, nfolds = 3,
                                         progress = FALSE))
  )
  oplan <- future::plan(future::sequential)
  on.exit(future::plan(oplan), add = TRUE)
  want <- lapply(calls, function(c) do.call(zendrel_cv, c$args))
  # Socket workers, the form that workers on other machines take.
  cl <- parallel::makePSOCKcluster(2)
  on.exit(parallel::stopCluster(cl), add = TRUE)
  plans <- list(cluster = function() future::plan(future::cluster, workers = cl))
  if (requireNamespace("future.batchtools", quietly = TRUE)) {
    plans$batchtools <- function() future::plan(future.batchtools::batchtools_local)
  }
  for (p in names(plans)) {
    plans[[p]]()
    for (k in seq_along(calls)) {
      expect_identical(do.call(zendrel_cv, calls[[k]]$args), want[[k]],
                       label = paste(calls[[k]]$name, "on", p))
    }
  }
})

test_that("the result is the same, bit for bit, on 1, 2 and 4 workers", {
  skip_if_not_installed("future")
  args <- list(d$x, d$y, alpha = c(0.1, 0.4), lambda1 = c(0, 0.3), epochs = 2, nfolds = 3,
               progress = FALSE)
  oplan <- future::plan(future::sequential)
  on.exit(future::plan(oplan), add = TRUE)
  serial <- do.call(zendrel_cv, args)
  sparse_args <- args
  sparse_args[[1]] <- methods::as(d$x, "CsparseMatrix")
  sparse_serial <- do.call(zendrel_cv, sparse_args)
  for (workers in c(2, 4)) {
    future::plan(future::multisession, workers = workers)
    expect_identical(do.call(zendrel_cv, args), serial, label = paste(workers, "workers"))
  }
  # The default grid's rounds call the workers again with the data made
  # ready for the first call.
  rounds_args <- list(sparse_args[[1]], d$y, nfolds = 3, progress = FALSE)
  rounds_serial <- do.call(zendrel_cv, rounds_args)
  expect_false(is.null(rounds_serial$grid$extended))
  future::plan(future::multisession, workers = 2)
  expect_identical(do.call(zendrel_cv, sparse_args), sparse_serial, label = "sparse, 2 workers")
  expect_identical(do.call(zendrel_cv, rounds_args), rounds_serial, label = "rounds, 2 workers")
  # Indicator features travel to the workers as their pattern alone.
  indicator_args <- args
  indicator_args[[1]] <- methods::as(methods::as(d$x != 0, "CsparseMatrix"), "dgCMatrix")
  future::plan(future::sequential)
  indicator_serial <- do.call(zendrel_cv, indicator_args)
  future::plan(future::multisession, workers = 2)
  expect_identical(do.call(zendrel_cv, indicator_args), indicator_serial,
                   label = "indicators, 2 workers")
})

test_that("a fold's rows taken from plain rows are the rows of the matrix", {
  x <- methods::as(cbind(d$x, 0), "CsparseMatrix")
  colnames(x) <- paste0("c", 1:5)
  x[3, ] <- 0
  x <- Matrix::drop0(x)
  rows <- Zendrel:::cv_rows(x)
  for (keep in list(rep_len(c(TRUE, FALSE, TRUE), 90), seq_len(90) > 80, rep(FALSE, 90),
                   rep(TRUE, 90))) {
    want <- Zendrel:::check_x(methods::as(x[keep, , drop = FALSE], "RsparseMatrix"), "x")
    got <- Zendrel:::cv_rows_data(rows, keep)
    expect_identical(got[c("layout", "nobs", "ncol", "names")],
                     want[c("layout", "nobs", "ncol", "names")])
    for (slot in c("p", "j", "x", "Dim")) {
      expect_identical(attr(got$x, slot), methods::slot(want$x, slot), label = slot)
    }
  }
})

test_that("a fold's rows are taken from plain rows only when their slots agree", {
  take <- function(p, j, x, keep) .Call("zendrel_cv_take_rows", p, j, x, keep, PACKAGE = "Zendrel")
  expect_identical(take(c(0L, 1L, 2L, 3L), c(0L, 1L, 0L), double(0), c(TRUE, NA, TRUE)),
                   list(p = c(0L, 1L, 2L), j = c(0L, 0L), x = double(0)))
  bad <- list(
    list(c(0L, 2L, 1L, 3L), c(0L, 1L, 0L), double(0), c(TRUE, TRUE, TRUE)),
    list(c(0L, 1L, 2L, 4L), c(0L, 1L, 0L), double(0), c(TRUE, TRUE, TRUE)),
    list(c(0L, 1L, 2L, 3L), c(0L, 1L, 0L), c(1, 2), c(TRUE, TRUE, TRUE)),
    list(c(0L, 1L, 2L, 3L), c(0L, 1L, 0L), double(0), c(TRUE, TRUE)),
    list(c(0, 1, 2, 3), c(0L, 1L, 0L), double(0), c(TRUE, TRUE, TRUE))
  )
  for (k in seq_along(bad)) expect_error(do.call(take, bad[[k]]), "zendrel_cv_take_rows", label = k)
})

test_that("tasks take every unit once, fold after fold, in runs of nearly equal length", {
  for (case in list(c(settings = 4, folds = 3, tasks = 1), c(4, 3, 2), c(4, 3, 5),
                    c(24, 5, 8), c(2, 2, 9))) {
    units <- list()
    for (s in seq_len(case[1])) for (k in seq_len(case[2])) {
      units[[length(units) + 1]] <- list(fold = k, index = s)
    }
    plan <- Zendrel:::cv_tasks(units, case[3])
    label <- paste(case, collapse = " x ")
    flat <- unlist(plan$tasks, recursive = FALSE)
    expect_identical(flat, units[plan$order], label = label)
    expect_identical(sort(plan$order), seq_along(units), label = label)
    folds <- vapply(flat, `[[`, 0, "fold")
    expect_false(is.unsorted(folds), label = label)
    sizes <- lengths(plan$tasks)
    expect_length(sizes, min(case[3], length(units)))
    expect_lte(max(sizes) - min(sizes), 1, label = label)
  }
})

test_that("inputs packed for the workers unpack to the same bits", {
  x <- methods::as(methods::as(d$x != 0, "CsparseMatrix"), "dgCMatrix")
  twos <- x
  twos@x <- rep(2.5, length(twos@x))
  zeros <- x
  zeros@x <- rep(0, length(zeros@x))
  counts <- x
  counts@x <- as.double(seq_along(counts@x) %% 7 - 3)
  negative_zero <- counts
  negative_zero@x[counts@x == 0] <- -0
  huge <- counts
  huge@x[1] <- 2^31
  bytes <- x
  bytes@x <- as.double((seq_along(bytes@x) * 37) %% 256)
  cases <- list(
    list(name = "indicators", x = x, packed = TRUE, counts = FALSE),
    list(name = "indicators by rows", x = methods::as(x, "RsparseMatrix"), packed = TRUE,
         counts = FALSE),
    list(name = "one other value", x = twos, packed = TRUE, counts = FALSE),
    list(name = "stored zeros", x = zeros, packed = FALSE, counts = TRUE),
    list(name = "whole numbers", x = counts, packed = FALSE, counts = TRUE),
    list(name = "counts of 0 to 255", x = bytes, packed = FALSE, counts = TRUE),
    list(name = "whole numbers and -0", x = negative_zero, packed = FALSE, counts = FALSE),
    list(name = "a whole number beyond 2^31 - 1", x = huge, packed = FALSE, counts = FALSE),
    list(name = "mixed values", x = methods::as(d$x, "CsparseMatrix"), packed = FALSE,
         counts = FALSE),
    list(name = "dense", x = d$x, packed = FALSE, counts = FALSE),
    list(name = "indicators as plain rows", x = Zendrel:::cv_rows(x), packed = TRUE,
         counts = FALSE),
    list(name = "whole numbers as plain rows", x = Zendrel:::cv_rows(counts), packed = FALSE,
         counts = TRUE),
    list(name = "mixed values as plain rows",
         x = Zendrel:::cv_rows(methods::as(d$x, "CsparseMatrix")), packed = FALSE,
         counts = FALSE)
  )
  for (c in cases) {
    inputs <- list(x = c$x, y = d$y, weights = NULL)
    sent <- Zendrel:::cv_pack(inputs)
    expect_identical(!is.null(sent$value), c$packed, label = c$name)
    expect_identical(!is.null(sent$counts), c$counts, label = c$name)
    expect_identical(Zendrel:::cv_unpack(sent), inputs, label = c$name)
  }
  expect_identical(typeof(Zendrel:::cv_pack(list(x = bytes))$counts), "raw")
  expect_identical(typeof(Zendrel:::cv_pack(list(x = counts))$counts), "integer")
})

test_that("a held-out set given to the cross-validation is the final fit's alone", {
  args <- list(d$x[1:60, ], d$y[1:60], alpha = c(0.1, 0.5), epochs = 2, nfolds = 3,
               progress = FALSE)
  plain <- do.call(zendrel_cv, args)
  held <- do.call(zendrel_cv, c(args, list(validation = list(x = d$x[61:90, ], y = d$y[61:90]))))
  expect_identical(held$results, plain$results)
  expect_identical(coef(held), coef(plain))
  expect_identical(nrow(held$fit$validation), as.integer(plain$best$epochs))
})

test_that("a formula cross-validates through its encoding", {
  df <- make_frame(n = 60)
  cv <- zendrel_cv(label ~ colour + size, data = df, alpha = c(0.2, 0.5), lambda1 = 0,
                   epochs = 2, nfolds = 3, progress = FALSE)
  expect_s3_class(cv$fit, "zendrel")
  expect_false(is.null(cv$fit$encoding))
  expect_length(predict(cv, newdata = df[1:5, ]), 5)
  # Each fold's curve is that of a fit continued epoch by epoch on its rows.
  m <- t(sapply(1:3, function(k) {
    tr <- cv$folds != k
    fit <- zendrel(label ~ colour + size, data = df[tr, ], alpha = 0.5, progress = FALSE)
    first <- Zendrel:::eval_log_loss(predict(fit, newdata = df[!tr, ]), df$label[!tr])
    fit <- zendrel_continue(fit, data = df[tr, ], progress = FALSE)
    c(first, Zendrel:::eval_log_loss(predict(fit, newdata = df[!tr, ]), df$label[!tr]))
  }))
  expect_identical(cv$results$mean[cv$results$alpha == 0.5], colMeans(m))
})

test_that("bad grids and folds stop with a message", {
  one_class <- d$y
  one_class[seq(1, 90, by = 3)] <- 1
  cases <- list(
    list(quote(zendrel_cv(d$x, d$y, alpha = numeric(0))), "`alpha` must be a non-empty numeric vector"),
    list(quote(zendrel_cv(d$x, d$y, alpha = -1)), "`alpha` must be a finite number > 0"),
    list(quote(zendrel_cv(d$x, d$y, lambda1 = c(0, Inf))), "`lambda1` must be a finite number >= 0"),
    list(quote(zendrel_cv(d$x, d$y, grid = data.frame(alpha = 1)[0, , drop = FALSE])), "`grid` must be a data frame with one setting per row"),
    list(quote(zendrel_cv(d$x, d$y, grid = data.frame(gamma = 1))), "`grid` has columns that are not settings: \"gamma\""),
    list(quote(zendrel_cv(d$x, d$y, alpha = c(1, 1))), "distinct"),
    list(quote(zendrel_cv(d$x, d$y, nfolds = 1)), "`nfolds` must be a whole number from 2"),
    list(quote(zendrel_cv(d$x, d$y, foldid = rep(1, 90))), "at least two folds"),
    list(quote(zendrel_cv(d$x, d$y, epochs = 0)), "at least 1"),
    list(quote(zendrel_cv(d$x, one_class, nfolds = 3, metric = "auc")), "fold 1 holds only one class")
  )
  for (c in cases) expect_error(eval(c[[1]]), c[[2]], label = deparse1(c[[1]]))
})

# Warnings muffled and kept, in the order given.
warnings_of <- function(expr) {
  said <- character(0)
  value <- withCallingHandlers(expr, warning = function(w) {
    said <<- c(said, conditionMessage(w))
    invokeRestart("muffleWarning")
  })
  list(value = value, warnings = said)
}

test_that("a fold's settings trained in one call score as zendrel() scores each, on any threads", {
  df <- make_frame(n = 60)
  df$raw <- round(df$size * 1000)
  dx <- d$x
  dx[, 1] <- dx[, 1] * 1000  # raw-scale values: a large alpha saturates
  huge <- d$x * 1e300  # and these diverge
  cases <- list(
    list(name = "dense", inputs = list(x = dx, y = d$y), shared = list()),
    list(name = "dense, diverging", inputs = list(x = huge, y = d$y), shared = list()),
    list(name = "dgCMatrix, diverging", inputs = list(x = methods::as(huge, "CsparseMatrix"), y = d$y),
         shared = list()),
    list(name = "dense, weights, no intercept",
         inputs = list(x = dx, y = d$y, weights = seq(0.5, 2, length.out = 90)),
         shared = list(intercept = FALSE)),
    list(name = "factor labels, no loss record",
         inputs = list(x = dx, y = factor(d$y, labels = c("no", "yes"))),
         shared = list(save_loss = "none")),
    list(name = "dgCMatrix", inputs = list(x = methods::as(dx, "CsparseMatrix"), y = d$y),
         shared = list()),
    list(name = "dgRMatrix", inputs = list(x = methods::as(dx, "RsparseMatrix"), y = d$y),
         shared = list(save_loss = "steps")),
    list(name = "formula", formula = label ~ ., inputs = list(data = df), shared = list()),
    list(name = "formula, hashed, raw numbers, no intercept", formula = label ~ . - 1,
         inputs = list(data = df), shared = list(hash_bits = 6, standardize = FALSE))
  )
  settings <- data.frame(alpha = c(0.1, 0.5, 1e4), beta = 1, lambda1 = c(0, 1, 0), lambda2 = c(0, 0, 1))
  said <- character(0)
  for (cs in cases) {
    if (!is.null(cs$formula)) nobs <- nrow(cs$inputs$data) else nobs <- 90
    folds <- Zendrel:::cv_folds(NULL, 3, nobs)
    rows <- Zendrel:::fold_rows(folds, 2)
    split <- Zendrel:::cv_split(cs$inputs, cs$formula, rows$held, rows$train)
    for (metric in c("logloss", "auc")) {
      want <- warnings_of(lapply(seq_len(nrow(settings)), function(k) {
        Zendrel:::cv_unit(as.list(settings[k, ]), split, cs$formula, cs$shared, 4, metric)
      }))
      for (threads in c(1, 2, 7)) {
        shared <- c(cs$shared, list(threads = threads))
        ready <- if (is.null(cs$formula)) {
          Zendrel:::cv_check_split(split, shared)
        } else {
          Zendrel:::cv_encode_split(split, cs$formula, shared,
                                    Zendrel:::parse_formula(cs$formula, split$data))
        }
        got <- warnings_of(Zendrel:::cv_fold_scores(ready, settings, 4, metric))
        expect_identical(got, want, label = paste(cs$name, metric, threads))
      }
    }
    said <- c(said, want$warnings)
  }
  # The diverging setting was said, both ways.
  expect_true(any(grepl("saturated", said)) && any(grepl("not finite", said)))
})
