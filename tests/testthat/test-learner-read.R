# The learner's quick path reads rows as users slice them and refuses what
# the checked path refuses: one set of readers behind both.

sliced_data <- function(n = 30, p = 12, seed = 11) {
  set.seed(seed)
  x <- matrix(rnorm(n * p), n, dimnames = list(NULL, paste0("t", seq_len(p))))
  x[abs(x) < 0.8] <- 0
  csc <- methods::as(x, "CsparseMatrix")
  csr <- methods::as(methods::as(x, "RsparseMatrix"), "generalMatrix")
  list(x = x, y = rbinom(n, 1, 0.5), w = runif(n, 0, 2), csc = csc, csr = csr)
}

drop_names <- function(m) {
  m@Dimnames <- list(NULL, NULL)
  m
}

# Row i of the data in each form a user slices it into.
sliced_forms <- function(d) {
  list(
    dgCMatrix = function(i) d$csc[i, , drop = FALSE],
    dgCMatrix_unnamed = function(i) drop_names(d$csc[i, , drop = FALSE]),
    dgTMatrix = function(i) d$csr[i, , drop = FALSE],
    dgRMatrix = function(i) methods::as(d$csr[i, , drop = FALSE], "RsparseMatrix"),
    named = function(i) rev(d$x[i, d$x[i, ] != 0]),
    named_full = function(i) d$x[i, ],
    unnamed = function(i) unname(d$x[i, ]),
    named_integer = function(i) {
      v <- round(d$x[i, ] * 3)
      v <- v[v != 0]
      stats::setNames(as.integer(v), names(v))
    },
    named_logical = function(i) {
      v <- d$x[i, ] > 0
      v[v]
    }
  )
}

learner_state <- function(learner) {
  mget(c("w", "z", "sqgrad", "counts", "log", "steplog"), envir = learner)
}

test_that("the quick path takes every sliced form, and trains and scores as the checked path", {
  # 12 columns are read one by one; 70 also sixteen offsets at a time.
  for (width in c(12, 70)) {
  d <- sliced_data(p = width)
  forms <- sliced_forms(d)
  # The quick path covers each form: the learner is trained by one native call.
  probe <- zendrel_learner(features = colnames(d$x))
  zendrel_update(probe, c(t1 = 1), 1)
  for (form in names(forms)) {
    status <- Zendrel:::native_learner_step(probe, forms[[form]](2), FALSE, 1, 0.5, NULL)
    expect_identical(status, 0L, label = form)
  }
  for (form in names(forms)) {
    quick <- zendrel_learner(features = colnames(d$x), alpha = 0.3, lambda1 = 0.01)
    checked <- zendrel_learner(features = colnames(d$x), alpha = 0.3, lambda1 = 0.01)
    for (i in seq_len(nrow(d$x))) {
      row <- forms[[form]](i)
      zendrel_update(quick, row, d$y[i], weights = d$w[i])
      Zendrel:::checked_update(checked, row, d$y[i], d$w[i])
      expect_identical(predict(quick, row, type = "link"),
                       Zendrel:::checked_predict(checked, row, , "link"), label = form)
    }
    expect_identical(as_zendrel(quick), as_zendrel(checked), label = form)
  }
  # The sliced dgCMatrix rows give one zendrel() fit of the whole matrix.
  learner <- zendrel_learner(features = colnames(d$x))
  for (i in seq_len(nrow(d$x))) zendrel_update(learner, forms$dgCMatrix(i), d$y[i])
  ref <- zendrel(d$csc, d$y, progress = FALSE)
  expect_identical(as_zendrel(learner)[c("w", "z", "sqgrad")], ref[c("w", "z", "sqgrad")])
  }
})

test_that("bad input is refused by zendrel_update() as by zendrel_continue(), and changes nothing", {
  d <- sliced_data()
  matrix_forms <- sliced_forms(d)[c("dgCMatrix", "dgCMatrix_unnamed", "dgTMatrix", "dgRMatrix")]
  # Each case: rows (NULL for row 1 as it is), label, weight, and what the
  # refusal says.
  bad_x <- d$x[1:2, , drop = FALSE]
  bad_x[1, 3] <- NaN
  inf_x <- d$x[1:2, , drop = FALSE]
  inf_x[2, 5] <- Inf
  cases <- list(
    list(name = "infinite weight", x = NULL, y = 1, w = Inf, says = "`weights` must be finite"),
    list(name = "negative weight", x = NULL, y = 1, w = -1, says = "`weights` must be finite"),
    list(name = "NA weight", x = NULL, y = 1, w = NA_real_, says = "`weights` must be finite"),
    list(name = "integer NA weight", x = NULL, y = 1, w = NA_integer_, says = "`weights` must be finite"),
    list(name = "NA label", x = NULL, y = NA_real_, w = NULL, says = "`y` must not contain NA"),
    list(name = "label above 1", x = NULL, y = 2, w = NULL, says = "`y` must lie in \\[0, 1\\]"),
    list(name = "label below 0", x = NULL, y = -0.5, w = NULL, says = "`y` must lie in \\[0, 1\\]"),
    list(name = "logical NA label", x = NULL, y = NA, w = NULL, says = "`y` must not contain NA"),
    list(name = "too many labels", x = NULL, y = c(1, 0), w = NULL, says = "one label per row"),
    list(name = "too many weights", x = NULL, y = 1, w = c(1, 1), says = "one weight per row"),
    list(name = "NaN value", x = bad_x, y = c(1, 0), w = NULL, says = "must not contain NA, NaN"),
    list(name = "infinite value", x = inf_x, y = c(1, 0), w = NULL, says = "must not contain NA, NaN")
  )
  fit <- zendrel(d$x[3:10, ], d$y[3:10], progress = FALSE)
  for (case in cases) {
    for (form in names(matrix_forms)) {
      x <- if (is.null(case$x)) {
        matrix_forms[[form]](1)
      } else {
        sparse <- methods::as(case$x, "CsparseMatrix")
        switch(form,
               dgCMatrix = sparse, dgCMatrix_unnamed = drop_names(sparse),
               dgTMatrix = methods::as(sparse, "TsparseMatrix"),
               dgRMatrix = methods::as(sparse, "RsparseMatrix"))
      }
      label <- paste(case$name, form, sep = ", ")
      learner <- zendrel_learner(fit)
      before <- learner_state(learner)
      update_error <- tryCatch(zendrel_update(learner, x, case$y, weights = case$w),
                               error = conditionMessage)
      continue_error <- tryCatch(zendrel_continue(fit, x, case$y, weights = case$w,
                                                  progress = FALSE),
                                 error = conditionMessage)
      expect_match(update_error, case$says, label = label)
      expect_identical(update_error, continue_error, label = label)
      expect_identical(learner_state(learner), before, label = label)
    }
  }
  # The same refusals for a row given as a vector, named or not.
  row <- d$x[1, ]
  vector_cases <- list(
    list(x = row[row != 0], y = 1, w = Inf), list(x = row, y = 1, w = -1),
    list(x = unname(row), y = NA, w = NULL), list(x = row[row != 0], y = 2, w = NULL),
    list(x = replace(row, 2, NaN), y = 1, w = NULL), list(x = replace(row, 4, -Inf), y = 1, w = NULL),
    list(x = c(t1 = 1L, t2 = NA), y = 1, w = NULL), list(x = c(t1 = NA, t2 = TRUE), y = 1, w = NULL),
    list(x = unname(row)[-1], y = 1, w = NULL), list(x = row, y = c(0, 1), w = NULL)
  )
  for (case in vector_cases) {
    learner <- zendrel_learner(fit)
    before <- learner_state(learner)
    expect_error(zendrel_update(learner, case$x, case$y, weights = case$w),
                 label = deparse1(case))
    expect_identical(learner_state(learner), before)
  }
})

test_that("a named integer or logical row is read by its names", {
  learner <- zendrel_learner(features = c("a", "b", "c"))
  expect_error(zendrel_update(learner, c(a = 1L, zz = 2L), 1),
               "names 1 value\\(s\\) that are not features of the model: \"zz\"")
  expect_error(zendrel_update(learner, c(zz = TRUE), 1), "not features of the model")
  doubles <- zendrel_learner(features = c("a", "b", "c"))
  integers <- zendrel_learner(features = c("a", "b", "c"))
  logicals <- zendrel_learner(features = c("a", "b", "c"))
  for (i in 1:5) {
    zendrel_update(doubles, c(c = 2, a = 1), i %% 2)
    zendrel_update(integers, c(c = 2L, a = 1L), i %% 2)
    zendrel_update(logicals, c(c = TRUE, b = FALSE), i %% 2)
    Zendrel:::checked_update(learner, c(c = 2L, a = 1L), i %% 2, NULL)
  }
  expect_identical(as_zendrel(integers)$w, as_zendrel(doubles)$w)
  expect_identical(as_zendrel(learner)$w, as_zendrel(doubles)$w)
  expect_identical(predict(integers, c(a = 1L)), predict(doubles, c(a = 1)))
  expect_false(identical(as_zendrel(logicals)$w, as_zendrel(doubles)$w))
  # Names repeated among the features place nothing, even all of them in order.
  twice <- zendrel_learner(features = c("a", "a", "b"))
  expect_error(zendrel_update(twice, c(a = 1, a = 2, b = 3), 1), "distinct names")
  expect_error(zendrel_update(twice, c(b = 3), 1), "must be unnamed")
})

test_that("broken slots of a one-row sparse matrix are refused by both paths alike", {
  # 12 columns are read one by one; 70 also sixteen offsets at a time.
  for (width in c(12, 70)) {
  d <- sliced_data(p = width)
  fit <- zendrel(d$x[3:10, ], d$y[3:10], progress = FALSE)
  row <- d$csc[1, , drop = FALSE]
  triplets <- d$csr[1, , drop = FALSE]
  full <- which(diff(row@p) == 1)[1]
  last <- max(which(diff(row@p) == 1))
  broken <- list(
    "row index out of range" = local({ r <- row; r@i[1] <- 1L; r }),
    "row index NA" = local({ r <- row; r@i[2] <- NA_integer_; r }),
    "offsets decreasing" = local({ r <- row; r@p[full + 1L] <- r@p[full + 1L] + 2L; r }),
    "offsets decreasing at the last value" = local({ r <- row; r@p[last] <- r@p[last] + 2L; r }),
    "offsets short of the values" = local({ r <- row; r@p[length(r@p)] <- r@p[length(r@p)] - 1L; r }),
    "two values in a column" = local({
      r <- row; r@p[full + 1L] <- r@p[full + 1L] + 1L; r@p[full + 2L] <- r@p[full + 1L]; r
    }),
    "triplet column out of range" = local({ r <- triplets; r@j[1] <- ncol(d$x); r }),
    "triplet row out of range" = local({ r <- triplets; r@i[1] <- 1L; r })
  )
  for (name in names(broken)) {
    x <- broken[[name]]
    learner <- zendrel_learner(fit)
    before <- learner_state(learner)
    update_error <- tryCatch(zendrel_update(learner, x, 1), error = conditionMessage)
    continue_error <- tryCatch(zendrel_continue(fit, x, 1, progress = FALSE),
                               error = conditionMessage)
    expect_true(is.character(update_error), label = paste(name, width))
    expect_identical(update_error, continue_error, label = paste(name, width))
    expect_identical(learner_state(learner), before, label = paste(name, width))
  }
  # Triplets out of order or repeated are sound: the checked path reads them
  # (summing repeats), as zendrel_continue() does.
  sound <- list(
    reversed = local({ r <- triplets; o <- rev(seq_along(r@x)); r@i <- r@i[o]; r@j <- r@j[o]; r@x <- r@x[o]; r }),
    repeated = local({ r <- triplets; r@i <- c(r@i, r@i[1]); r@j <- c(r@j, r@j[1]); r@x <- c(r@x, 0.25); r })
  )
  for (name in names(sound)) {
    learner <- zendrel_learner(fit)
    zendrel_update(learner, sound[[name]], 1, weights = 2)
    chained <- zendrel_continue(fit, sound[[name]], 1, weights = 2, progress = FALSE)
    expect_identical(as_zendrel(learner)[c("w", "z", "sqgrad")], chained[c("w", "z", "sqgrad")],
                     label = name)
  }
  }
})
