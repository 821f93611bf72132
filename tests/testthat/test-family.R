fams <- c("binomial", "gaussian", "poisson", "multinomial")

family_fit <- function(x, y, family, ..., epochs = 2, alpha = 0.3, save_loss = "steps") {
  zendrel(x, y, family = family, alpha = alpha, lambda1 = 0.01, lambda2 = 0.1, epochs = epochs,
          save_loss = save_loss, progress = FALSE, ...)
}

test_that("every family trains the bits of its literal reference, with offsets and weights", {
  for (family in fams) {
    d <- family_data(family)
    K <- if (family == "multinomial") 3 else 1
    off <- if (K > 1) matrix(log(d$exposure) * c(1, -1, 0.5)[col(matrix(0, 40, K))], 40, K)
           else log(d$exposure)
    wt <- rep(c(1, 0, 2.5, 1), 10)
    cases <- list(list(offset = NULL, weights = NULL), list(offset = off, weights = NULL),
                  list(offset = off, weights = wt))
    for (c in cases) {
      fit <- family_fit(d$x, d$y, family, offset = c$offset, weights = c$weights)
      ref <- ref_family(d$x, family_codes(d$y), family, K, offset = c$offset,
                        weights = c$weights, alpha = 0.3, lambda1 = 0.01, lambda2 = 0.1,
                        epochs = 2)
      expect_identical(fit[c("w", "z", "sqgrad", "loss")], ref,
                       label = paste(family, if (!is.null(c$offset)) "offset",
                                     if (!is.null(c$weights)) "weights"))
    }
  }
})

test_that("family = \"binomial\" is today's fit, and offsets of 0 give its bits", {
  d <- make_data()
  today <- fit_with(d$x, d$y)
  expect_identical(fit_with(d$x, d$y, family = "binomial"), today)
  zero <- fit_with(d$x, d$y, offset = double(nrow(d$x)))
  expect_identical(model_of(zero), model_of(today))
  expect_identical(zero$family, "binomial")
  expect_identical(predict(zero, d$x), predict(today, d$x))
})

test_that("every layout trains the same bits, and pieces equal one pass", {
  for (family in fams) {
    d <- family_data(family)
    off <- if (family == "multinomial") NULL else log(d$exposure)
    dense <- family_fit(d$x, d$y, family, offset = off)
    csc <- family_fit(Matrix::Matrix(d$x, sparse = TRUE), d$y, family, offset = off)
    csr <- family_fit(methods::as(Matrix::Matrix(d$x, sparse = TRUE), "RsparseMatrix"), d$y,
                      family, offset = off)
    frame <- data.frame(d$x, y = d$y, exposure = d$exposure)
    f <- if (is.null(off)) y ~ f1 + f2 + f3 else y ~ f1 + f2 + f3 + offset(log(exposure))
    # Uncentred, so that the encoded rows are the matrix's own values.
    formula <- zendrel(f, frame, family = family, alpha = 0.3, lambda1 = 0.01, lambda2 = 0.1,
                       epochs = 2, save_loss = "steps", progress = FALSE, standardize = FALSE)
    for (other in list(csc, csr, formula)) {
      expect_identical(other[c("w", "z", "sqgrad", "loss")], dense[c("w", "z", "sqgrad", "loss")],
                       label = family)
    }
    one <- family_fit(d$x, d$y, family, offset = off, epochs = 1)
    first <- family_fit(d$x[1:15, ], d$y[1:15], family, offset = off[1:15], epochs = 1)
    rest <- zendrel_continue(first, d$x[16:40, ], d$y[16:40], offset = off[16:40],
                             progress = FALSE)
    expect_identical(rest[c("w", "z", "sqgrad", "loss")], one[c("w", "z", "sqgrad", "loss")],
                     label = family)
    again <- zendrel_continue(unserialize(serialize(one, NULL)), d$x, d$y, offset = off,
                              progress = FALSE)
    expect_identical(again[c("w", "z", "sqgrad", "loss")], dense[c("w", "z", "sqgrad", "loss")],
                     label = family)
    expect_identical(fit_family(again), family)
  }
})

test_that("predict gives each family's mean, link and class", {
  d <- family_data("multinomial")
  fit <- family_fit(d$x, d$y, "multinomial")
  p <- predict(fit, d$x)
  expect_identical(dim(p), c(40L, 3L))
  expect_identical(colnames(p), c("b", "a", "c"))
  expect_equal(rowSums(p), rep(1, 40), tolerance = 1e-12)
  link <- predict(fit, d$x, type = "link")
  wm <- coef(fit)
  expect_identical(dim(wm), c(4L, 3L))
  expect_identical(dimnames(wm), list(c("(Intercept)", "f1", "f2", "f3"), c("b", "a", "c")))
  expect_equal(unname(link), unname(cbind(1, d$x) %*% wm), tolerance = 1e-12)
  cls <- predict(fit, d$x, type = "class")
  expect_identical(levels(cls), c("b", "a", "c"))
  expect_identical(as.character(cls), colnames(p)[max.col(p, ties.method = "first")])

  g <- family_data("gaussian")
  gfit <- family_fit(g$x, g$y, "gaussian")
  expect_identical(predict(gfit, g$x), predict(gfit, g$x, type = "link"))
  expect_error(predict(gfit, g$x, type = "class"), "for classifiers")

  po <- family_data("poisson")
  off <- log(po$exposure)
  pfit <- family_fit(po$x, po$y, "poisson", offset = off)
  eta <- predict(pfit, po$x, type = "link", newoffset = off)
  expect_identical(eta, predict(pfit, po$x, type = "link") + off)
  expect_identical(predict(pfit, po$x, newoffset = off), exp(eta))
  # The rate is capped where training caps it, so a huge offset gives e^40.
  expect_identical(predict(pfit, po$x[1:2, ], newoffset = c(1000, 0))[1], exp(40))
  frame <- data.frame(po$x, y = po$y, exposure = po$exposure)
  ffit <- zendrel(y ~ f1 + f2 + f3 + offset(log(exposure)), frame, family = "poisson",
                  alpha = 0.3, lambda1 = 0.01, lambda2 = 0.1, epochs = 2, progress = FALSE,
                  standardize = FALSE)
  # The encoded rows score as a sparse matrix of the same values does.
  expect_identical(predict(ffit, frame),
                   predict(pfit, Matrix::Matrix(po$x, sparse = TRUE), newoffset = off))
})

test_that("print, summary and plot name the family and its loss", {
  cases <- list(
    list("multinomial", "multinomial \\(softmax link, multiclass log loss\\), 3 classes: b, a, c"),
    list("gaussian", "gaussian \\(identity link, squared error\\)"),
    list("poisson", "poisson \\(log link, Poisson deviance\\)")
  )
  for (c in cases) {
    d <- family_data(c[[1]])
    fit <- family_fit(d$x, d$y, c[[1]])
    expect_output(print(fit), c[[2]])
    expect_output(print(summary(fit)), c[[2]])
    expect_output(print(summary(fit)), paste("Mean", family_loss_name(c[[1]]), "per epoch"))
    grDevices::pdf(NULL)
    expect_invisible(plot(fit))
    grDevices::dev.off()
  }
})

test_that("bad labels, offsets and arguments of a family stop with a message", {
  m <- family_data("multinomial")
  mfit <- family_fit(m$x, m$y, "multinomial")
  p <- family_data("poisson")
  g <- family_data("gaussian")
  with_na <- g$y
  with_na[3] <- NaN
  cases <- list(
    list(quote(zendrel(m$x, as.double(m$y), family = "multinomial")),
         "`y` must be a factor or character vector of classes.*use `factor\\(y\\)`"),
    list(quote(zendrel(m$x, factor(rep("a", 40)), family = "multinomial")),
         "at least two classes"),
    list(quote(zendrel_continue(mfit, m$x[1:2, ], factor(c("a", "z")))),
         "`y` holds a class that the fit does not have: \"z\".*fixed when it is first trained"),
    list(quote(zendrel(p$x, -p$y, family = "poisson")), "`y` must be counts >= 0"),
    list(quote(zendrel(g$x, with_na, family = "gaussian")), "must not contain NA, NaN or infinite"),
    list(quote(zendrel(g$x, factor(g$y > 0), family = "gaussian")), "`y` must be a numeric vector"),
    list(quote(zendrel(g$x, g$y, family = "gamma")), "`family` must be one of"),
    list(quote(zendrel(g$x, g$y, family = "gaussian", offset = 1:3)), "`offset` must be NULL or 40 numbers"),
    list(quote(zendrel(g$x, g$y, family = "gaussian", offset = c(Inf, double(39)))),
         "`offset` must not contain NA"),
    list(quote(zendrel(m$x, m$y, family = "multinomial", offset = double(40))),
         "a numeric matrix of 40 rows and 3 columns")
  )
  for (c in cases) {
    expect_error(eval(c[[1]]), c[[2]], label = deparse(c[[1]]))
  }
})

test_that("the library refuses multinomial labels that are not class codes", {
  # Its own guard beneath R's checks, for training rows and held-out rows:
  # the engine indexes a class's probability by the code.
  m <- family_data("multinomial")
  data <- Zendrel:::check_x(m$x, "x")
  codes <- family_codes(m$y)
  train <- function(y, held_y = codes) {
    holdout <- list(data = data, y = held_y, every = 0, patience = 0)
    Zendrel:::native_train_family(data, y, NULL, NULL, NULL,
                                  list(alpha = 0.1, beta = 1, lambda1 = 0, lambda2 = 0), 1, TRUE,
                                  "none", 1, NULL, "multinomial", 3L, holdout)
  }
  expect_identical(length(train(codes)$w), 12L)
  for (bad in list(replace(codes, 5, 3), replace(codes, 5, 0.5), replace(codes, 5, NaN),
                   replace(codes, 5, -1))) {
    expect_error(train(bad), "multinomial labels must be class codes 0 .. 2")
    expect_error(train(codes, bad), "multinomial labels must be class codes 0 .. 2")
  }
})

test_that("character classes are sorted levels, and a fit keeps its classes", {
  m <- family_data("multinomial")
  chr <- family_fit(m$x, as.character(m$y), "multinomial")
  expect_identical(chr$levels, c("a", "b", "c"))
  # A factor with the same classes in another level order trains the same
  # classes as the fit's own.
  more <- zendrel_continue(chr, m$x, factor(as.character(m$y), levels = c("c", "b", "a")),
                           progress = FALSE)
  ref <- zendrel_continue(chr, m$x, as.character(m$y), progress = FALSE)
  expect_identical(more$w, ref$w)
})

test_that("a family's held-out set is scored after each epoch with its figures, the model unchanged", {
  for (family in c("multinomial", "gaussian", "poisson")) {
    d <- family_data(family, n = 60)
    off <- if (family == "poisson") log(d$exposure) else NULL
    held <- 41:60
    set <- c(list(x = d$x[held, ], y = d$y[held]), if (!is.null(off)) list(offset = off[held]))
    fit <- family_fit(d$x[1:40, ], d$y[1:40], family, offset = off[1:40], epochs = 3,
                      validation = set)
    plain <- family_fit(d$x[1:40, ], d$y[1:40], family, offset = off[1:40], epochs = 3)
    expect_identical(fit[c("w", "z", "sqgrad", "loss", "loss_blocks", "history")],
                     plain[c("w", "z", "sqgrad", "loss", "loss_blocks", "history")])
    expect_identical(names(fit$validation), c("epoch", "step", family_metric_names(family)))
    # The figures of epoch 2 are those of the two-epoch fit's predictions.
    two <- family_fit(d$x[1:40, ], d$y[1:40], family, offset = off[1:40], epochs = 2)
    mu <- predict(two, d$x[held, ], newoffset = off[held])
    want <- family_metrics(family, mu, family_codes(d$y[held]))
    expect_identical(as.list(fit$validation[2, -(1:2), drop = FALSE]), want, label = family)
    # Early stopping keeps the model of the best epoch.
    stop <- family_fit(d$x[1:40, ], d$y[1:40], family, offset = off[1:40], epochs = 6,
                       validation = set, early_stopping = 1, alpha = 3)
    best <- stop$stopping$kept_epoch
    again <- family_fit(d$x[1:40, ], d$y[1:40], family, offset = off[1:40], epochs = best,
                        alpha = 3)
    expect_identical(stop[c("w", "z", "sqgrad")], again[c("w", "z", "sqgrad")], label = family)
  }
})

test_that("the library scores a family's held-out set within epochs as R scores the fit then", {
  # Every family (binomial through its offset path) and layout: with
  # validation_every = 7 the held-out figures after step s are, bit for
  # bit, R's figures of predict() of the fit trained s steps; early
  # stopping keeps the fit of the best evaluation, within an epoch.
  layouts <- list(dense = identity,
                  csc = function(x) Matrix::Matrix(x, sparse = TRUE),
                  csr = function(x) methods::as(Matrix::Matrix(x, sparse = TRUE), "RsparseMatrix"))
  at_step <- function(x, y, off, s, family, ...) {
    whole <- s %/% 40
    part <- s %% 40
    fit <- family_fit(x, y, family, offset = off, epochs = whole, ...)
    if (part == 0) return(fit)
    r <- seq_len(part)
    zendrel_continue(fit, x[r, , drop = FALSE], y[r], offset = if (is.matrix(off)) off[r, ] else off[r],
                     progress = FALSE)
  }
  for (family in fams) {
    d <- family_data(family, n = 60)
    K <- if (family == "multinomial") 3 else 1
    off <- log(d$exposure)
    if (K > 1) off <- cbind(off, -off, 0.5 * off)
    rows <- function(v, r) if (is.matrix(v)) v[r, , drop = FALSE] else v[r]
    for (lay in names(layouts)) {
      x <- layouts[[lay]](d$x)
      tr <- 1:40
      held <- list(x = x[41:60, ], y = d$y[41:60], offset = rows(off, 41:60))
      label <- paste(family, lay)
      fit <- family_fit(x[tr, ], d$y[tr], family, offset = rows(off, tr), epochs = 2,
                        validation = held, validation_every = 7)
      v <- fit$validation
      expect_identical(v$step, c(7, 14, 21, 28, 35, 40, 47, 54, 61, 68, 75, 80), label = label)
      expect_identical(names(v), c("epoch", "step", family_metric_names(family)), label = label)
      for (k in c(1, 6, 9)) {
        at <- at_step(x[tr, ], d$y[tr], rows(off, tr), v$step[k], family)
        mu <- predict(at, held$x, newoffset = held$offset)
        want <- family_metrics(family, mu, family_codes(held$y))
        expect_identical(as.list(v[k, -(1:2), drop = FALSE]), want, label = paste(label, k))
      }
      plain <- family_fit(x[tr, ], d$y[tr], family, offset = rows(off, tr), epochs = 2)
      expect_identical(fit[c("w", "z", "sqgrad", "loss", "history")],
                       plain[c("w", "z", "sqgrad", "loss", "history")], label = label)
      # Large steps: the held-out figure rises within the first epochs.
      stop <- family_fit(x[tr, ], d$y[tr], family, offset = rows(off, tr), epochs = 6,
                         alpha = 3, validation = held, validation_every = 9, early_stopping = 2)
      sv <- stop$validation
      best <- which.min(sv[[3]])
      expect_true(stop$stopping$epochs_trained < 6, label = label)
      expect_identical(stop$stopping$kept_step, sv$step[best], label = label)
      again <- at_step(x[tr, ], d$y[tr], rows(off, tr), sv$step[best], family, alpha = 3)
      expect_identical(stop[c("w", "z", "sqgrad")], again[c("w", "z", "sqgrad")], label = label)
    }
  }
})

test_that("a stream of a family evaluates its held-out set as the fit in memory does", {
  for (family in c("multinomial", "poisson")) {
    d <- family_data(family, n = 60)
    off <- if (family == "poisson") log(d$exposure)
    held <- c(list(x = d$x[41:60, ], y = d$y[41:60]), if (!is.null(off)) list(offset = off[41:60]))
    i <- 0
    source <- chunk_source(function() {
      i <<- i + 1
      if (i > 4) return(NULL)
      r <- (i - 1) * 10 + 1:10
      c(list(x = d$x[r, ], y = d$y[r]), if (!is.null(off)) list(offset = off[r]))
    }, rewind = function() i <<- 0)
    streamed <- zendrel_stream(source, family = family, alpha = 0.3, lambda1 = 0.01,
                               lambda2 = 0.1, epochs = 3, progress = FALSE, validation = held)
    whole <- family_fit(d$x[1:40, ], d$y[1:40], family, offset = off[1:40], epochs = 3,
                        validation = held)
    expect_identical(streamed$validation, whole$validation, label = family)
    expect_identical(streamed[c("w", "z", "sqgrad")], whole[c("w", "z", "sqgrad")], label = family)
  }
})

test_that("zendrel_eval() reports each family's figures", {
  m <- family_data("multinomial")
  mfit <- family_fit(m$x, m$y, "multinomial")
  ev <- zendrel_eval(mfit, m$x, m$y)
  p <- predict(mfit, m$x)
  expect_identical(ev$logloss, multiclass_log_loss(p, family_codes(m$y)))
  expect_identical(sum(ev$confusion), 40L)
  expect_identical(sum(diag(ev$confusion)) / 40, ev$accuracy)
  expect_output(print(ev), "Confusion")
  g <- family_data("gaussian")
  gfit <- family_fit(g$x, g$y, "gaussian")
  gev <- zendrel_eval(gfit, g$x, g$y)
  expect_identical(gev$rmse, sqrt(mean((g$y - predict(gfit, g$x))^2)))
  po <- family_data("poisson")
  pfit <- family_fit(po$x, po$y, "poisson", offset = log(po$exposure))
  pev <- zendrel_eval(pfit, po$x, po$y, newoffset = log(po$exposure))
  expect_identical(pev$deviance,
                   poisson_deviance(predict(pfit, po$x, newoffset = log(po$exposure)), po$y))
  grDevices::pdf(NULL)
  for (e in list(ev, gev, pev)) expect_invisible(plot(e))
  grDevices::dev.off()
})

test_that("zendrel_cv() chooses by the family's figure, offsets split with the folds", {
  po <- family_data("poisson", n = 60)
  off <- log(po$exposure)
  cv <- zendrel_cv(po$x, po$y, family = "poisson", offset = off, alpha = c(0.1, 0.4),
                   lambda1 = 0, epochs = 2, nfolds = 3, progress = FALSE)
  expect_identical(cv$metric, "deviance")
  expect_identical(fit_family(cv$fit), "poisson")
  folds <- (seq_len(60) - 1) %% 3 + 1
  by_hand <- vapply(1:3, function(k) {
    tr <- folds != k
    zendrel(po$x[tr, ], po$y[tr], family = "poisson", offset = off[tr], epochs = 2,
            progress = FALSE, alpha = 0.4,
            validation = list(x = po$x[!tr, ], y = po$y[!tr], offset = off[!tr]))$validation$deviance
  }, double(2))
  expect_identical(cv$results$mean[cv$results$alpha == 0.4], rowMeans(by_hand))
  expect_error(zendrel_cv(po$x, po$y, family = "poisson", metric = "auc", progress = FALSE),
               "`metric` must be one of \"deviance\"")
})

test_that("a stream of chunks and a learner of rows train a family's fit of all the rows", {
  for (family in fams) {
    d <- family_data(family)
    off <- if (family == "multinomial") NULL else log(d$exposure)
    whole <- family_fit(d$x, d$y, family, offset = off, epochs = 1, save_loss = TRUE)
    chunks <- split(seq_len(40), rep(1:4, each = 10))
    i <- 0
    source <- chunk_source(function() {
      i <<- i + 1
      if (i > length(chunks)) return(NULL)
      r <- chunks[[i]]
      c(list(x = d$x[r, ], y = d$y[r]), if (!is.null(off)) list(offset = off[r]))
    }, rewind = function() i <<- 0)
    streamed <- zendrel_stream(source, family = family, alpha = 0.3, lambda1 = 0.01,
                               lambda2 = 0.1, progress = FALSE)
    expect_identical(streamed[c("w", "z", "sqgrad", "history")],
                     whole[c("w", "z", "sqgrad", "history")], label = family)
    # The chunks' block sums are summed again: the same up to rounding.
    expect_equal(streamed$loss_blocks, whole$loss_blocks, tolerance = 1e-14)
    lev <- if (family == "multinomial") levels(d$y)
    learner <- if (family == "binomial") {
      # A binary fit of no steps, with offsets: a learner of its family.
      zendrel_learner(family_fit(d$x[1:2, ], d$y[1:2], family, offset = off[1:2], epochs = 0,
                                 save_loss = TRUE))
    } else {
      zendrel_learner(nfeat = 3, features = colnames(d$x), alpha = 0.3, lambda1 = 0.01,
                      lambda2 = 0.1, family = family, levels = lev)
    }
    for (r in chunks) zendrel_update(learner, d$x[r, ], d$y[r], offset = off[r])
    expect_identical(as_zendrel(learner)[c("w", "z", "sqgrad")], whole[c("w", "z", "sqgrad")],
                     label = family)
    expect_identical(predict(learner, d$x, newoffset = off), predict(whole, d$x, newoffset = off))
  }
})
