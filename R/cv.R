#' Cross-validate settings over a grid
#'
#' Fits the model on all but one fold of the rows, for every fold and every
#' setting of a grid, and scores the held-out fold after each epoch: one run
#' of `epochs` passes per fold and setting gives the whole curve of the
#' metric against the number of epochs (training continues, it does not
#' start again). The setting and epoch count with the best mean over folds
#' is chosen, beside a 1-SE choice as in `cv.glmnet`: the simplest model
#' whose mean lies within one standard error of the best (fewest epochs,
#' then the largest `lambda1`, `lambda2`, `beta`, and smallest `alpha`).
#' The chosen model is then fitted on all the rows.
#'
#' With no settings, the grid comes from the data: `alpha` takes 0.05, 0.2
#' and 0.5 (for gaussian times the root mean square of `y`: a squared-loss
#' model's weights are in the units of `y`); `lambda1` a path from its top
#' down to a thousandth of it
#' (\eqn{10^{-0.5}, 10^{-1}, \ldots, 10^{-3}} times the top) and 0; `beta`
#' is 1 and `lambda2` 0. The top is the largest total gradient of a feature
#' at the model without features,
#' \eqn{\max_j |\sum_i w_i (y_i - \mu) x_{ij}|}, \eqn{\mu} the mean the
#' intercept alone learns (the mean label; the mean count per exposure
#' for poisson with an offset; for multinomial each class's share, with
#' \eqn{y_i} its indicator, the largest over the classes), or the mean of a
#' zero score without an intercept (0.5, 0, 1, 1/K), times the share of the rows
#' each fold trains on: FTRL's penalties are totals over the rows trained,
#' so the path grows with the rows, as glmnet's `lambda_max` would if its
#' penalty were a sum rather than a mean (for a formula the rows are
#' encoded once for this, with the settings given in `...`). `epochs` is
#' chosen by the evaluations after each epoch, up to `epochs`.
#'
#' The default grid then follows its best setting over its edges, in rounds
#' (at most 8). When the best lies on the top of the `lambda1` path, the
#' round adds `lambda1` \eqn{\sqrt{10}} and 10 times larger; at the smallest
#' `alpha`, a quarter of it; at the largest, four times it (a column that
#' nearly separates the classes needs weights far larger than the default
#' `alpha` reaches in a few epochs). When the best epoch is the last of its
#' run (and `epochs` was not given), the best setting, its neighbours in
#' `alpha` and the settings beyond it are run for twice `epochs`, or for
#' four times their run while its second half still improved the metric
#' by more than 1% of its value; a run on one fold grows to at most \eqn{10^7} stored values
#' trained (rows times their stored values times epochs, about a tenth of a
#' second; for a formula, one value a row and term), or twice `epochs`
#' where that is more. A longer run's first
#' epochs score exactly as the shorter run's did. What the rounds find is
#' chosen only when it beats the first grid's best by more than a tenth of
#' that best's standard error over the folds: the more settings are tried,
#' the more one of them wins on the folds by chance. Small tables can thus be
#' trained for hundreds of epochs, wide ones for twice `epochs` at most;
#' the rounds cost time only where the best lies on an edge. `print()`
#' says how the grid was extended, and when the result still lies on an
#' edge, says that too. Any of `alpha`, `lambda1`, `lambda2` given replaces its
#' part of the default grid.
#'
#' Interleaved folds (the default) suit rows in no particular order. For
#' rows in time order (clicks, ratings, prices) use `folds = "forward"`:
#' the rows are cut into `nfolds + 1` blocks in order, and fold k trains on
#' blocks 1 to k and scores block k + 1 (a rolling origin), so no model is
#' scored on rows older than those it learned from; interleaved folds
#' flatter such data.
#'
#' The folds and settings run through the future framework when
#' future is installed: sequentially by default, on every core with
#' `future::plan(future::multisession)`, on other machines with
#' `future::plan(future::cluster, workers = ...)`. Each fold and setting is
#' trained from scratch on its own, with no random numbers, so the result
#' is identical, bit for bit, whatever the plan and the number of workers.
#' The work is cut into one task per worker, fold after fold: each worker
#' receives the data once and takes the rows of each of its folds once
#' (checked once, a sparse matrix's as compressed rows; a formula's frame
#' encoded once per fold under the fold's own encoding), and all the
#' task's settings on a fold train in one native call, each setting all
#' its epochs from the model of zeros, the held-out fold scored after every
#' epoch, exactly as [zendrel()] with `validation` does for that setting
#' alone. The call trains `threads` settings side by side (an argument in
#' `...`, or the option `zendrel.threads`, default 2; one for a dense
#' matrix, whose held-out scores are a BLAS product); results do not
#' depend on it. With an `offset`, a `family` other than binomial, or other
#' settings of [zendrel()] in `...`, each setting trains through
#' [zendrel()] itself. A `validation`, `holdout_every` or `early_stopping`
#' given in `...` is for the final fit only.
#'
#' What a plan costs besides the work: the calling process first puts the
#' data in its compact form (a sparse matrix as plain compressed rows, of
#' one value as its pattern, whole numbers as integers or, from 0 to 255,
#' single bytes: about 7 MB and 0.05-0.07 s for 40,000 rows of 41 words),
#' then sends each worker its task and the data as one message, one worker
#' after the other without waiting for an answer (some 25 ms a worker on
#' one machine); the grid's later rounds send the same data again. The
#' workers start when `future::plan()` is called (about a second for 4);
#' on its first call each also loads future and Zendrel, and future's
#' first message waits for the loading of future, about 0.1 s a worker, one
#' worker after the other (Matrix too, over a second, when a sparse matrix
#' goes with an offset or other settings of [zendrel()]). A pool kept
#' between calls (the same `future::plan()`) pays only the packing and the
#' sending; on remote `cluster` workers or a batchtools scheduler the
#' sending crosses the network or the file system, and each batchtools job
#' starts a new R process. Each worker trains on `threads` threads too, so
#' 4 workers take up to 8 cores by default; set `threads = 1` to give each
#' worker one. Cross-validating 24 settings x 5 folds x 5 epochs on 40,000
#' rows of word counts (bench/cv_words.R, `threads = 1`) took a median of
#' 6.9 s in one process, 2.6 s on the first call of a fresh pool of 4
#' multisession workers and 2.1 s on the next call, on a 15-core machine
#' shared with other work.
#'
#' @param x The features, as [zendrel()] takes them, or a formula with
#'   `data`.
#' @param ... For the default method, further arguments of [zendrel()]
#'   shared by every setting: `intercept`, and for the formula method also
#'   `hash_bits`, `na_numeric`, `standardize`.
#' @param y The labels, as [zendrel()] takes them.
#' @param alpha,beta,lambda1,lambda2 Vectors of values; every combination
#'   is a setting. `NULL` (the default for `alpha`, `lambda1` and
#'   `lambda2`) takes the default grid's values (see Details), for every
#'   `family` (see [zendrel()]).
#' @param grid Instead, a data frame of settings, one per row, with columns
#'   among `alpha`, `beta`, `lambda1`, `lambda2` (the others take
#'   [zendrel()]'s defaults).
#' @param epochs The number of epochs of each run; every epoch from 1 to it
#'   is scored. With the default grid and `epochs` not given, the best
#'   setting's runs may grow beyond it (see Details).
#' @param nfolds The number of folds, at least 2. By default row `i` is in
#'   fold `(i - 1) %% nfolds + 1`: rows keep their stored order within each
#'   fold, and no random numbers are drawn. Shuffle ordered data first, or
#'   give `foldid`.
#' @param foldid Instead, the fold of every row: whole numbers 1 .. k.
#' @param folds `"interleaved"` (the default, or `foldid`) or `"forward"`
#'   for rows in time order (see Details).
#' @param metric `"logloss"` (lower is better) or `"auc"` (higher is better).
#'   With a `family` in `...` (see [zendrel()]), one of that family's
#'   held-out figures, by default its first: `"logloss"` or `"accuracy"`
#'   (multinomial), `"rmse"` (gaussian), `"deviance"` (poisson). An
#'   `offset` in `...` holds one offset per row (a row per row for
#'   multinomial) and is split with the folds.
#' @param weights `NULL`, or one weight per row, as in [zendrel()]; each
#'   fold's model trains with its rows' weights (the metrics are unweighted).
#' @param progress `TRUE` to report each fold and setting as it finishes.
#' @return An object of class `zendrel_cv`: `results`, a data frame with one
#'   row per setting and epoch (the setting's parameters, `epochs`, `mean`
#'   and `se` of the metric over folds); `best` and `one_se`, its rows of the
#'   two choices; `metric`; `folds` (the fold of every row; with forward
#'   folds its block); `grid`, what the default grid derived (`auto`, with
#'   `top` the top of the `lambda1` path), whether it was `extended`, and
#'   the `edge` note; and `fit`, the
#'   model of the best choice fitted on all the rows. `predict()` and
#'   `coef()` use `fit`; `plot()` draws the metric against the epochs, a
#'   line per setting.
#' @examples
#' set.seed(1)
#' x <- matrix(rnorm(6000), ncol = 6)
#' y <- rbinom(1000, 1, plogis(x %*% c(1, -1, 0.5, 0, 0, 0)))
#' cv <- zendrel_cv(x, y, alpha = c(0.1, 0.5), lambda1 = c(0, 1), epochs = 3,
#'                  nfolds = 3, progress = FALSE)
#' cv
#' head(predict(cv, x))
#' @export
zendrel_cv <- function(x, ...) {
  UseMethod("zendrel_cv")
}

#' @rdname zendrel_cv
#' @export
zendrel_cv.default <- function(x, y, ..., alpha = NULL, beta = 1, lambda1 = NULL,
                               lambda2 = NULL, grid = NULL, epochs = 10, nfolds = 5,
                               foldid = NULL, folds = c("interleaved", "forward"),
                               metric = c("logloss", "auc"), weights = NULL,
                               progress = interactive()) {
  data <- check_x(x, "x")
  shared <- list(...)
  family <- check_family(if (is.null(shared$family)) "binomial" else shared$family)
  labels <- check_family_y(y, data$nobs, family)
  weights <- check_weights(weights, data$nobs)
  offset <- shared$offset
  shared$offset <- NULL
  inputs <- list(x = x, y = y, weights = weights, offset = offset)
  folds <- cv_folds(foldid, nfolds, data$nobs, match_choice(folds, c("interleaved", "forward"), "folds"))
  run_cv(inputs, labels$y, data$nobs, shared, formula = NULL,
         grid = cv_settings(grid, inputs, labels$y, NULL, shared, folds, alpha, beta,
                            lambda1, lambda2),
         epochs = check_cv_epochs(epochs), folds = folds, auto_epochs = missing(epochs),
         metric = cv_metric(metric, family), progress = check_flag(progress, "progress"))
}

#' @rdname zendrel_cv
#' @param data For the formula method, the data frame.
#' @export
zendrel_cv.formula <- function(x, data, ..., alpha = NULL, beta = 1, lambda1 = NULL,
                               lambda2 = NULL, grid = NULL, epochs = 10, nfolds = 5,
                               foldid = NULL, folds = c("interleaved", "forward"),
                               metric = c("logloss", "auc"), weights = NULL,
                               progress = interactive()) {
  frame <- check_data_frame(data, "data")
  if (length(x) != 3 || !is.name(x[[2]])) {
    stop_arg("`x` must be a formula with a label column on its left, as in `y ~ .`.")
  }
  response <- as.character(x[[2]])
  if (is.null(frame[[response]])) stop_arg("`data` lacks the label column `", response, "`.")
  shared <- list(...)
  family <- check_family(if (is.null(shared$family)) "binomial" else shared$family)
  y01 <- check_family_y(frame[[response]], nrow(frame), family)$y
  weights <- check_weights(weights, nrow(frame))
  inputs <- list(data = frame, weights = weights)
  folds <- cv_folds(foldid, nfolds, nrow(frame), match_choice(folds, c("interleaved", "forward"), "folds"))
  run_cv(inputs, y01, nrow(frame), shared, formula = x,
         grid = cv_settings(grid, inputs, y01, x, shared, folds, alpha, beta, lambda1,
                            lambda2),
         epochs = check_cv_epochs(epochs), folds = folds, auto_epochs = missing(epochs),
         metric = cv_metric(metric, family), progress = check_flag(progress, "progress"))
}

# The figure cross-validation chooses by: the family's first by default.
cv_metric <- function(metric, family) {
  allowed <- family_metric_names(family)
  if (identical(metric, c("logloss", "auc"))) {
    return(allowed[1])
  }
  if (!(is.character(metric) && length(metric) == 1 && metric %in% allowed)) {
    stop_arg("`metric` must be one of ", quote_names(allowed), " for `family = \"", family,
             "\"`, not ", describe(metric), ".")
  }
  metric
}

check_cv_epochs <- function(epochs) {
  epochs <- check_epochs(epochs)
  if (epochs < 1) stop_arg("`epochs` must be at least 1 for cross-validation.")
  epochs
}

# The settings: the caller's grid, or the default grid (see R/grid.R) with
# the values the caller gave; a list of the grid and what was derived.
cv_settings <- function(grid, inputs, y01, formula, shared, folds, alpha, beta, lambda1,
                        lambda2) {
  if (!is.null(grid)) {
    return(list(grid = cv_grid(grid), auto = NULL))
  }
  default_grid(inputs, y01, formula, shared, folds, alpha, beta, lambda1, lambda2)
}

# Every setting, as a data frame of the four parameters, each checked.
cv_grid <- function(grid, alpha = 0.1, beta = 1, lambda1 = 0, lambda2 = 0) {
  params <- c("alpha", "beta", "lambda1", "lambda2")
  if (is.null(grid)) {
    values <- list(alpha = alpha, beta = beta, lambda1 = lambda1, lambda2 = lambda2)
    for (p in params) {
      v <- values[[p]]
      if (!is.numeric(v) || length(v) == 0) {
        stop_arg("`", p, "` must be a non-empty numeric vector of settings, not ",
                 describe(v), ".")
      }
    }
    grid <- expand.grid(values, KEEP.OUT.ATTRS = FALSE, stringsAsFactors = FALSE)
  } else {
    if (!is.data.frame(grid) || nrow(grid) == 0) {
      stop_arg("`grid` must be a data frame with one setting per row, not ", describe(grid), ".")
    }
    unknown <- setdiff(names(grid), params)
    if (length(unknown)) {
      stop_arg("`grid` has columns that are not settings: ", quote_names(unknown), ".")
    }
    defaults <- list(alpha = 0.1, beta = 1, lambda1 = 0, lambda2 = 0)
    for (p in setdiff(params, names(grid))) grid[[p]] <- defaults[[p]]
    grid <- as.data.frame(grid)[params]
  }
  for (i in seq_len(nrow(grid))) {
    check_params(grid$alpha[i], grid$beta[i], grid$lambda1[i], grid$lambda2[i])
  }
  grid <- as.data.frame(lapply(grid, as.double))
  if (anyDuplicated(grid)) stop_arg("the settings of the grid must be distinct.")
  grid
}

cv_folds <- function(foldid, nfolds, nobs, kind = "interleaved") {
  if (kind == "forward") {
    if (!is.null(foldid)) stop_arg("`foldid` cannot be given with `folds = \"forward\"`.")
    return(forward_folds(nfolds, nobs))
  }
  if (is.null(foldid)) {
    if (!is_count(nfolds) || nfolds < 2 || nfolds > nobs) {
      stop_arg("`nfolds` must be a whole number from 2 to the number of rows (", nobs,
               "), not ", describe(nfolds), ".")
    }
    return((seq_len(nobs) - 1L) %% as.integer(nfolds) + 1L)
  }
  if (!is.numeric(foldid) || length(foldid) != nobs || anyNA(foldid) ||
      any(foldid != trunc(foldid)) || any(foldid < 1)) {
    stop_arg("`foldid` must hold one fold number (1, 2, ...) per row.")
  }
  foldid <- as.integer(foldid)
  if (length(unique(foldid)) < 2) stop_arg("`foldid` must name at least two folds.")
  match(foldid, sort(unique(foldid)))
}

# The units (fold-major) cut into `n` runs of nearly equal length, one task
# per worker: a task meets few folds, and the data go to each worker once.
cv_tasks <- function(units, n) {
  fold_major <- order(vapply(units, `[[`, 0L, "fold"), vapply(units, `[[`, 0L, "index"))
  n <- max(1, min(n, length(units)))
  cut <- ceiling(seq_along(fold_major) * n / length(fold_major))
  list(order = fold_major, tasks = unname(split(units[fold_major], cut)))
}

# The inputs the folds train on. Columns of a sparse matrix that hold no
# value leave their weights at zero in every fold's fit and add nothing to
# any score, so the folds train without them: the same scores to the bit,
# and a smaller model to copy in every epoch. (A dense matrix stays whole:
# the BLAS's sums depend on the number of columns.) An empty column is a
# repeat in the column offsets alone, so the matrix without them shares its
# row indices and values with the whole one and costs no copy of them.
cv_drop_empty <- function(inputs) {
  x <- inputs$x
  if (isS4(x) && class(x)[1] == "dgCMatrix") {
    counts <- diff(x@p)
    used <- counts > 0
    if (any(used) && !all(used)) {
      x@p <- c(0L, cumsum(counts[used]))
      x@Dim <- c(x@Dim[1], sum(used))
      x@Dimnames <- list(x@Dimnames[[1]], x@Dimnames[[2]][used])
      x@factors <- list()
      inputs$x <- x
    }
  }
  inputs
}

# The inputs as they travel to the workers. A sparse matrix whose stored
# values are all one nonzero number (indicator features) goes as its
# pattern and that number, a third of its bytes; cv_unpack() puts back the
# very same values. Sending the data to each worker is work the calling
# process does alone, one worker after the other.
cv_pack <- function(inputs) {
  x <- inputs$x
  v <- cv_values(x)
  if (length(v) > 0) {
    # One pass for the range, then at most three for a narrower type: the
    # calling process does this before it sends anything (many passes of
    # tests over the values cost a warm pool of 4 about 0.07 s a call).
    r <- range(v)
    # Equal to a nonzero number means the same bits (NaN was refused before).
    if (r[1] == r[2] && r[1] != 0) {
      inputs$x <- cv_set_values(x, double(0))
      inputs$value <- r[1]
    } else if (r[1] >= -.Machine$integer.max && r[2] <= .Machine$integer.max) {
      # Counts (a bag of words): whole numbers travel as integers, half the
      # bytes, or as single bytes when all lie in 0 .. 255, and come back as
      # the same doubles: kept only if they give back the very bits (so not
      # with -0, nor with fractions, which both conversions cut).
      counts <- if (r[1] >= 0 && r[2] <= 255) as.raw(v) else as.integer(v)
      if (identical(as.double(counts), v, num.eq = FALSE)) {
        inputs$counts <- counts
        inputs$x <- cv_set_values(x, double(0))
      }
    }
  }
  inputs
}

cv_unpack <- function(inputs) {
  if (!is.null(inputs$value)) {
    x <- inputs$x
    n <- if (isS4(x)) x@p[length(x@p)] else length(x$j)
    inputs$x <- cv_set_values(x, rep(inputs$value, n))
    inputs$value <- NULL
  }
  if (!is.null(inputs$counts)) {
    inputs$x <- cv_set_values(inputs$x, as.double(inputs$counts))
    inputs$counts <- NULL
  }
  inputs
}

# The stored values of a sparse matrix or of cv_rows(), or NULL.
cv_values <- function(x) {
  if (isS4(x) && class(x)[1] %in% c("dgCMatrix", "dgRMatrix")) x@x
  else if (inherits(x, "cv_rows")) x$x
}

cv_set_values <- function(x, v) {
  if (isS4(x)) x@x <- v else x$x <- v
  x
}

# A sparse matrix's rows as plain vectors (compressed rows: offsets p,
# columns j, values x), for workers that train a matrix fold's settings in
# one call (see cv_task()): they take each fold's rows from these in one
# native pass, the same rows in the same bits as the matrix's, and never
# load Matrix, whose loading is most of a fresh worker's start.
cv_rows <- function(x) {
  if (class(x)[1] == "dgCMatrix") x <- methods::as(x, "RsparseMatrix")
  structure(list(p = x@p, j = x@j, x = x@x, nobs = x@Dim[1], ncol = x@Dim[2],
                 names = x@Dimnames[[2]]), class = "cv_rows")
}

# The rows `keep` (logical) of cv_rows(), as check_x() gives a dgRMatrix.
cv_rows_data <- function(rows, keep) {
  taken <- native_cv_take_rows(rows$p, rows$j, rows$x, keep)
  nobs <- length(taken$p) - 1L
  x <- structure(list(), p = taken$p, j = taken$j, x = taken$x,
                 Dim = c(nobs, as.integer(rows$ncol)))
  list(layout = "csr", x = x, nobs = nobs, ncol = rows$ncol, names = rows$names)
}

# How many tasks the current plan runs at once: its workers, or 1 without
# future.
cv_workers <- function() {
  if (!requireNamespace("future", quietly = TRUE)) return(1)
  n <- future::nbrOfWorkers()
  if (is.finite(n)) n else 1
}

# The tasks run on the plan's workers, one future each, and their results
# in task order. Each future is the call of cv_task_caller() on its task
# with `args` written into the call itself, so that the task and its data
# travel to the worker as one message that the calling process sends
# without waiting for an answer: future sends every global of a future as
# a message of its own and waits for the worker's reply to each, and on a
# socket worker (multisession, cluster) a message of more than a few kB
# waits some 40 ms for the worker's acknowledgement of its last piece
# (measured: 0.2 s a worker through future_lapply(), one worker after the
# other, before the last one started).
cv_on_workers <- function(tasks, args, packages) {
  caller <- cv_task_caller()
  futures <- lapply(tasks, function(task) {
    future::future(as.call(list(caller, task, args)), substitute = FALSE, globals = FALSE,
                   packages = packages, seed = NULL)
  })
  future::value(futures)
}

# The function a worker runs: cv_task() looked up in the worker's own
# Zendrel. Sent as a function of the base environment, not as the
# namespace's own function, whose shipping and lookup cost a warm pool of 4
# workers about 1.5 seconds a call (measured on 24 settings x 5 folds of
# 40,000 rows). `args` are cv_task()'s other arguments, quoted so that a
# formula among them reaches it as itself rather than evaluated again.
cv_task_caller <- function() {
  f <- function(task, args) {
    do.call(get("cv_task", envir = asNamespace("Zendrel")), c(list(task), args), quote = TRUE)
  }
  environment(f) <- baseenv()
  f
}

# Whether the folds run here, in this process: without future, or on its
# sequential plan, whose machinery would cost more than a small table's
# folds.
cv_in_process <- function() {
  !requireNamespace("future", quietly = TRUE) ||
    inherits(future::plan("next"), "sequential")
}

run_cv <- function(inputs, y01, nobs, shared, formula, grid, epochs, folds, metric,
                   progress, auto_epochs = FALSE) {
  settings <- grid
  if (!is.null(settings$auto)) settings$auto$epochs <- auto_epochs
  grid <- settings$grid
  nf <- fold_count(folds)
  if (metric == "auc") {
    for (k in seq_len(nf)) {
      yk <- y01[fold_rows(folds, k)$held] >= 0.5
      if (all(yk) || !any(yk)) {
        stop_arg("fold ", k, " holds only one class, so its AUC is undefined; use other ",
                 "folds (`foldid`) or `metric = \"logloss\"`.")
      }
    }
  }
  # The folds made ready in this process serve the grid's extensions too.
  cache <- new.env(parent = emptyenv())
  results <- cv_results(inputs, shared, formula, grid, epochs, folds, metric, progress, cache)
  best <- cv_best(results, metric)
  note <- NULL
  if (!is.null(settings$auto)) {
    run <- function(g, e) {
      cv_results(inputs, shared, formula, g, e, folds, metric, progress, cache)
    }
    followed <- extend_grid(results, grid, settings$auto, epochs, run,
                            metric_larger_better(metric))
    results <- followed$results
    grid <- followed$grid
    best <- followed$best
    note <- followed$note
  }
  one_se <- cv_one_se(results, best, metric)
  chosen <- as.list(results[best, c("alpha", "beta", "lambda1", "lambda2")])
  final_args <- c(shared, chosen, list(epochs = results$epochs[best], progress = FALSE))
  fit <- if (is.null(formula)) {
    do.call(zendrel, c(list(inputs$x, inputs$y, weights = inputs$weights),
                       if (!is.null(inputs$offset)) list(offset = inputs$offset), final_args))
  } else {
    do.call(zendrel, c(list(formula, data = inputs$data, weights = inputs$weights), final_args))
  }
  grid_info <- list(default = !is.null(settings$auto), auto = settings$auto, extended = note,
                    edge = edge_note(results[best, ], results, max(results$epochs)),
                    forward = isTRUE(attr(folds, "forward")))
  structure(
    list(results = results, best = results[best, ], one_se = results[one_se, ],
         metric = metric, folds = folds, fit = fit, grid = grid_info),
    class = "zendrel_cv"
  )
}

# The table of every setting's metric after every epoch, means and standard
# errors over the folds.
cv_results <- function(inputs, shared, formula, grid, epochs, folds, metric, progress,
                       cache = NULL) {
  nf <- fold_count(folds)
  units <- list()
  for (s in seq_len(nrow(grid))) {
    for (k in seq_len(nf)) {
      units[[length(units) + 1]] <- list(setting = lapply(grid, `[`, s), fold = k, index = s)
    }
  }
  # A held-out set or early stopping given by the caller is for the final
  # fit: each fold's fits are scored on the fold.
  for_final <- names(shared) %in% c("validation", "holdout_every", "early_stopping")
  unit_shared <- if (any(for_final)) shared[!for_final] else shared
  plan <- cv_tasks(units, cv_workers())
  folds_inputs <- cv_drop_empty(inputs)
  done <- if (cv_in_process()) {
    lapply(plan$tasks, cv_task, inputs = folds_inputs, formula = formula, shared = unit_shared,
           epochs = epochs, folds = folds, metric = metric, progress = progress, cache = cache)
  } else {
    # Only the task's arguments travel to a worker, once per task, in the
    # form made once for all the calls of one cross-validation (the grid's
    # rounds call again). A worker needs Matrix's methods to take the rows
    # of a sparse matrix, unless it goes as plain rows.
    sparse <- is.null(formula) && isS4(inputs$x)
    plain <- sparse && class(inputs$x)[1] %in% c("dgCMatrix", "dgRMatrix") &&
      is.null(inputs$offset) && all(names(unit_shared) %in% cv_fold_shared)
    sent <- if (!is.null(cache)) cache$.sent
    if (is.null(sent)) {
      if (plain) folds_inputs$x <- cv_rows(folds_inputs$x)
      sent <- cv_pack(folds_inputs)
      if (!is.null(cache)) assign(".sent", sent, envir = cache)
    }
    if (plain) sparse <- FALSE
    cv_on_workers(plan$tasks, list(inputs = sent, formula = formula, shared = unit_shared,
                                   epochs = epochs, folds = folds, metric = metric,
                                   progress = progress),
                  packages = c("Zendrel", if (sparse) "Matrix"))
  }
  folds_inputs <- sent <- NULL
  scores <- vector("list", length(units))
  scores[plan$order] <- unlist(done, recursive = FALSE)
  cv_table(grid, units, scores, epochs, nf)
}

cv_table <- function(grid, units, scores, epochs, nf) {
  index <- vapply(units, `[[`, 0L, "index")
  per <- lapply(seq_len(nrow(grid)), function(s) do.call(rbind, scores[index == s]))  # folds x epochs
  at <- rep(seq_len(nrow(grid)), each = epochs)
  cols <- c(lapply(grid, `[`, at),
            list(epochs = rep(seq_len(epochs), nrow(grid)),
                 mean = unlist(lapply(per, colMeans)),
                 se = unlist(lapply(per, function(m) apply(m, 2, stats::sd) / sqrt(nf)))))
  structure(cols, row.names = .set_row_names(length(at)), class = "data.frame")
}

cv_best <- function(results, metric) {
  if (metric_larger_better(metric)) which.max(results$mean) else which.min(results$mean)
}

# Within one standard error of the best, the simplest model: fewest epochs,
# then the most regularised.
cv_one_se <- function(results, best, metric) {
  lower <- !metric_larger_better(metric)
  bound <- results$mean[best] + (if (lower) 1 else -1) * results$se[best]
  near <- if (lower) results$mean <= bound else results$mean >= bound
  near[is.na(near)] <- FALSE
  near[best] <- TRUE
  cand <- which(near)
  o <- order(results$epochs[cand], -results$lambda1[cand], -results$lambda2[cand],
             -results$beta[cand], results$alpha[cand])
  cand[o[1]]
}

#' @rdname zendrel_cv
#' @param object A `zendrel_cv` object.
#' @param newdata,newx,type As for [predict.zendrel()], with the model of the
#'   best choice fitted on all the rows.
#' @method predict zendrel_cv
#' @export
predict.zendrel_cv <- function(object, newdata, newx, type = c("response", "link", "class"),
                               ...) {
  predict.zendrel(object$fit, newdata, newx, type, ...)
}

#' @rdname zendrel_cv
#' @method coef zendrel_cv
#' @export
coef.zendrel_cv <- function(object, ...) {
  coef.zendrel(object$fit, ...)
}

#' @rdname zendrel_cv
#' @method print zendrel_cv
#' @export
print.zendrel_cv <- function(x, ...) {
  g <- x$grid
  cat("Zendrel cross-validation: ", fold_count(x$folds),
      if (isTRUE(g$forward)) " forward folds (rolling origin), " else " folds, ",
      nrow(unique(x$results[c("alpha", "beta", "lambda1", "lambda2")])), " settings, up to ",
      max(x$results$epochs), " epochs; metric ", x$metric, "\n", sep = "")
  if (isTRUE(g$default)) {
    a <- g$auto
    cat("  grid:    ", if (a$alpha) "default " else "", "alpha ",
        paste(format(sort(unique(x$results$alpha)), digits = 3), collapse = ", "), "; ",
        if (a$lambda1) {
          paste0("lambda1 from the data: log-spaced from ", format(a$top, digits = 3),
                 " (the largest |gradient| at the zero model, times the rows a fold trains on) ",
                 "down to 1/1000 of it, and 0")
        } else {
          "lambda1 as given"
        }, "\n", sep = "")
    if (!is.null(g$extended)) cat("           ", g$extended, "\n", sep = "")
  }
  if (!is.null(g$edge)) cat("  note:     ", g$edge, "\n", sep = "")
  show <- function(label, r) {
    cat(sprintf("  %-7s alpha = %g, beta = %g, lambda1 = %g, lambda2 = %g, %d epochs: %s %.4g (se %.2g)\n",
                label, r$alpha, r$beta, r$lambda1, r$lambda2, as.integer(r$epochs), x$metric,
                r$mean, r$se))
  }
  show("best", x$best)
  show("1-SE", x$one_se)
  invisible(x)
}

#' @rdname zendrel_cv
#' @param against `"epochs"` to draw the metric against the epochs, a line
#'   per setting; `"lambda1"` to draw, for each other setting, the best
#'   epoch's metric against `lambda1`.
#' @method plot zendrel_cv
#' @export
plot.zendrel_cv <- function(x, against = c("epochs", "lambda1"), ...) {
  against <- match.arg(against)
  r <- x$results
  nm <- if (against == "lambda1") c("alpha", "beta", "lambda2") else c("alpha", "beta", "lambda1", "lambda2")
  keyed <- function(t) do.call(paste, c(lapply(nm, function(n) paste(n, format(t[[n]], digits = 3))), sep = ", "))
  key <- keyed(r)
  if (against == "lambda1") {
    pick <- if (metric_larger_better(x$metric)) max else min
    agg <- stats::aggregate(r$mean, list(key = key, lambda1 = r$lambda1), pick)
    r <- data.frame(key = agg$key, at = agg$lambda1, mean = agg$x)
    xlab <- "lambda1"
  } else {
    r <- data.frame(key = key, at = r$epochs, mean = r$mean)
    xlab <- "epochs"
  }
  groups <- split(r, r$key)
  cols <- grDevices::hcl.colors(max(1, length(groups)), "Dark 3")
  args <- utils::modifyList(
    list(x = range(r$at), y = finite_range(r$mean), type = "n", xlab = xlab,
         ylab = paste("mean", x$metric, "over folds"), main = "Cross-validation"),
    list(...)
  )
  plot_titled(args)
  # The best setting's line is drawn last, thick and red; with many
  # settings the others are grey and the legend names the best alone.
  best_key <- keyed(x$best)
  many <- length(groups) > 6
  if (many) cols[] <- "grey70"
  is_best <- names(groups) == best_key
  for (g in c(which(!is_best), which(is_best))) {
    o <- order(groups[[g]]$at)
    graphics::lines(groups[[g]]$at[o], groups[[g]]$mean[o], type = "b", pch = 20,
                    col = if (is_best[g]) "firebrick" else cols[g], lwd = if (is_best[g]) 2 else 1)
  }
  if (many) {
    text <- c(paste("best:", best_key), paste(length(groups) - 1, "other settings"))
    col <- c("firebrick", "grey70")
  } else {
    text <- ifelse(is_best, paste("best:", names(groups)), names(groups))
    col <- ifelse(is_best, "firebrick", cols)
  }
  graphics::legend("topright", legend = text, col = col, lwd = 2, bty = "n", cex = 0.8)
  invisible(x)
}
