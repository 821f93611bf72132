# Cross-validation's units: one setting trained on one fold and scored on
# the fold's held-out rows after every epoch. A worker's task (see
# cv_tasks() in R/cv.R) takes the rows of each of its folds once and, where
# the fold's data allow it, trains all its settings on that fold in one
# native call (native_cv_fold()), with the very steps and held-out scores
# that zendrel(..., validation = the fold) gives each setting alone, bit
# for bit; other folds (offsets, families, settings in `...` that only
# zendrel() reads) train each setting through zendrel() itself.

# The units of one task, in fold order: each fold's rows are taken once for
# all the task's settings on that fold, and folds of the same settings
# whose rows are small train in one native call, their settings side by
# side on the threads (settings of one fold alone may be fewer than the
# threads, or of uneven lengths). `cache`, an environment or NULL, keeps
# small ready folds for the next call in the same process (the grid's
# extensions).
cv_task <- function(task, inputs, formula, shared, epochs, folds, metric, progress,
                    cache = NULL) {
  inputs <- cv_unpack(inputs)
  out <- vector("list", length(task))
  fold_of <- vapply(task, `[[`, 0L, "fold")
  index <- vapply(task, `[[`, 0L, "index")
  parsed <- NULL
  waiting <- list()
  for (fold in unique(fold_of)) {
    mine <- which(fold_of == fold)
    key <- as.character(fold)
    ready <- if (!is.null(cache)) cache[[key]]
    if (is.null(ready)) {
      rows <- fold_rows(folds, fold)
      split <- if (!inherits(inputs$x, "cv_rows")) cv_split(inputs, formula, rows$held, rows$train)
      if (is.null(split)) {
        ready <- cv_fold_ready(cv_rows_data(inputs$x, rows$train), inputs$y[rows$train],
                               inputs$weights[rows$train], cv_rows_data(inputs$x, rows$held),
                               inputs$y[rows$held], shared)
      } else if (!is.null(formula) && is.null(split_offsets(formula)$offsets)) {
        # Every fold has the frame's columns: the formula reads the same.
        if (is.null(parsed)) parsed <- parse_formula(formula, split$data)
        ready <- cv_encode_split(split, formula, shared, parsed)
      } else if (is.null(formula) && is.null(split$offset)) {
        ready <- cv_check_split(split, shared)
      }
      if (!is.null(cache) && !is.null(ready) && cv_small(ready)) {
        assign(key, ready, envir = cache)
      }
    }
    if (!is.null(ready)) {
      if (length(waiting) && !identical(index[waiting[[1]]$mine], index[mine])) {
        out <- cv_train_waiting(out, waiting, task, epochs, metric, progress, cache)
        waiting <- list()
      }
      waiting[[length(waiting) + 1]] <- list(ready = ready, mine = mine, fold = fold)
      # A large fold's copy goes before the next is made, unless cached.
      if (!cv_small(ready)) {
        out <- cv_train_waiting(out, waiting, task, epochs, metric, progress, cache)
        waiting <- list()
      }
    } else {
      for (i in mine) out[[i]] <- cv_unit(task[[i]]$setting, split, formula, shared, epochs, metric)
      if (progress) cv_said(task[mine], fold)
    }
    split <- ready <- NULL
  }
  if (length(waiting)) out <- cv_train_waiting(out, waiting, task, epochs, metric, progress, cache)
  out
}

# Whether a ready fold is small enough to keep: cv_cache_cells.
cv_small <- function(ready) as.double(ready$x$nobs) * ready$x$ncol <= cv_cache_cells

# The ready folds of `waiting` (each list(ready, mine, fold): the fold, its
# units in the task, all of the same settings) trained in one call; their
# units' scores into `out`.
cv_train_waiting <- function(out, waiting, task, epochs, metric, progress, cache) {
  mine <- waiting[[1]]$mine
  settings <- lapply(c(alpha = "alpha", beta = "beta", lambda1 = "lambda1", lambda2 = "lambda2"),
                     function(p) vapply(task[mine], function(u) u$setting[[p]], 0))
  saved <- if (!is.null(cache)) lapply(waiting, function(w) cv_saved(cache, w$fold))
  scores <- cv_folds_scores(lapply(waiting, `[[`, "ready"), settings, epochs, metric, saved)
  for (w in seq_along(waiting)) {
    out[waiting[[w]]$mine] <- scores[[w]]
    if (progress) cv_said(task[waiting[[w]]$mine], waiting[[w]]$fold)
  }
  out
}

cv_said <- function(units, fold) {
  for (u in units) message("setting ", u$index, ", fold ", fold, " done")
}

# One fold's rows: the others to train on (with their weights), the fold
# itself as the validation set, in the form zendrel() takes them.
cv_split <- function(inputs, formula, held, train = !held) {
  if (is.null(formula)) {
    off <- inputs$offset
    rows <- function(v, r) if (is.null(v)) NULL else if (is.matrix(v)) v[r, , drop = FALSE] else v[r]
    list(x = inputs$x[train, , drop = FALSE], y = inputs$y[train],
         weights = inputs$weights[train], offset = rows(off, train),
         validation = c(list(x = inputs$x[held, , drop = FALSE], y = inputs$y[held]),
                        if (!is.null(off)) list(offset = rows(off, held))))
  } else {
    list(data = frame_rows(inputs$data, train), weights = inputs$weights[train],
         validation = frame_rows(inputs$data, held))
  }
}

# The rows `keep` (logical) of a data frame, column by column: `[` of a
# data frame also builds row names and checks them, which costs more than
# the columns on a frame of a thousand columns. Each column keeps its
# class, as `[` keeps it.
frame_rows <- function(frame, keep) {
  rows <- which(keep)
  cols <- lapply(frame, function(col) col[rows])
  structure(cols, names = names(frame), row.names = .set_row_names(length(rows)),
            class = "data.frame")
}

# Ready folds of at most this many rows x columns are kept between the calls
# of one cross-validation that runs in one process: a few MB each.
cv_cache_cells <- 2^20

# The metric of every epoch for one setting on one fold's split, through
# zendrel() itself: a single training call of all the epochs, which scores
# the held-out fold after each (its validation record is, bit for bit, the
# metric of predict() on the fold after every epoch of continued training).
cv_unit <- function(setting, split, formula, shared, epochs, metric) {
  args <- c(shared, setting, list(epochs = epochs, progress = FALSE, weights = split$weights,
                                  validation = split$validation),
            if (!is.null(split$offset)) list(offset = split$offset))
  fit <- if (is.null(formula)) {
    do.call(zendrel, c(list(split$x, split$y), args))
  } else {
    do.call(zendrel, c(list(formula, data = split$data), args))
  }
  fit$validation[[metric]]
}

# The fold, read for native_cv_fold() as zendrel() reads it for each
# setting: the training rows checked as start_fit() checks them, the
# held-out rows and labels as holdout_for() reads them, and the settings
# every setting shares (intercept, save_loss, threads) checked once.
cv_fold_ready <- function(x, y, weights, held, held_y, shared, intercept = TRUE,
                          encoding = NULL, arg = "x") {
  args <- utils::modifyList(list(intercept = TRUE, save_loss = TRUE), shared)
  if (!intercept) args$intercept <- FALSE
  args <- check_fit_args(0.1, 1, 0, 0, 1, args$intercept, args$save_loss, FALSE,
                         if (is.null(args$threads)) default_threads() else args$threads)
  x <- check_training_x(x, args$intercept, arg)
  labels <- check_y(y, x$nobs)
  kind <- if (is.null(labels$levels)) "numbers" else "factor"
  list(x = x, y = labels$y, weights = check_weights(weights, x$nobs), held = held,
       held_y = check_y(held_y, held$nobs, labels$levels, kind)$y, intercept = args$intercept,
       save_loss = args$save_loss, threads = args$threads, encoding = encoding)
}

# The settings in `...` that a matrix fold trained in one call takes.
cv_fold_shared <- c("intercept", "save_loss", "threads")

# A matrix fold's rows checked once for all its settings, and a dgCMatrix's
# turned into a dgRMatrix of the same rows: each setting then reads the rows
# where they lie instead of indexing the columns by row again (the same
# bits: a row's values come in the order of their columns either way). NULL
# when `shared` holds settings other than `intercept`, `save_loss` and
# `threads`: the fold then goes through zendrel() itself.
cv_check_split <- function(split, shared) {
  if (length(setdiff(names(shared), cv_fold_shared))) {
    return(NULL)
  }
  x <- split$x
  held <- split$validation$x
  if (isS4(x) && class(x)[1] == "dgCMatrix") {
    x <- methods::as(x, "RsparseMatrix")
    held <- methods::as(held, "RsparseMatrix")
  }
  cv_fold_ready(check_x(x, "x"), split$y, split$weights, check_x(held, "validation$x"),
                split$validation$y, shared)
}

# A formula fold's rows encoded once for all its settings, as
# zendrel(formula, data = the fold's training rows, validation = the fold)
# encodes them for each: the training rows under a new encoding (its
# dictionary and scales are the fold's own), built into compressed rows,
# and the held-out rows under that encoding. NULL when `shared` holds
# settings that zendrel() would refuse: the fold then goes through
# zendrel() itself, which says so.
cv_encode_split <- function(split, formula, shared, parsed) {
  opts <- c("hash_bits", "na_numeric", "standardize")
  known <- c(opts, "intercept", "save_loss", "threads", "alpha", "beta", "lambda1", "lambda2")
  if (length(setdiff(names(shared), known))) {
    return(NULL)
  }
  # zendrel.formula()'s own defaults, read from its arguments.
  defaults <- formals(zendrel.formula)
  na_numeric <- if (is.null(shared$na_numeric)) eval(defaults$na_numeric) else shared$na_numeric
  standardize <- if (is.null(shared$standardize)) eval(defaults$standardize)
                 else shared$standardize
  made <- new_encoding(formula, split$data, check_hash_bits(shared$hash_bits),
                       check_na_numeric(na_numeric), check_standardize(standardize),
                       parsed = parsed)
  coded <- encode_frame(made$encoding, character(0), split$data, "data", grow = TRUE)
  enc <- record_encoding(made$encoding, coded)
  held <- encode_frame(enc, coded$features, split$validation, "validation", grow = FALSE)
  cv_fold_ready(encoded_rows(coded$design, coded$features), data_labels(enc, split$data, NULL),
                split$weights, encoded_rows(held$design, coded$features),
                data_labels(enc, split$validation, NULL), shared[setdiff(names(shared), opts)],
                intercept = made$intercept, encoding = enc, arg = "data")
}

# The metric of every epoch for each setting (`settings`: a list or data
# frame of alpha, beta, lambda1, lambda2, one value per setting) on a
# ready fold: one native call for them all, then the warnings that
# train_zendrel() gives a fit, setting by setting.
cv_fold_scores <- function(ready, settings, epochs, metric, saved = NULL) {
  cv_folds_scores(list(ready), settings, epochs, metric, if (!is.null(saved)) list(saved))[[1]]
}

# The same for several ready folds (all with the same `threads`) in one
# native call, a list of each fold's scores. With `saved` (for each fold,
# see cv_saved()), a setting that an earlier call trained for fewer epochs
# goes on from the model that call left instead of starting again: an
# epoch depends only on the model it starts from, so the scores, the loss
# summary behind the warnings and the model are those of a run from the
# zero model, bit for bit. The models the call leaves are kept in turn.
cv_folds_scores <- function(readies, settings, epochs, metric, saved = NULL) {
  n <- length(settings$alpha)
  cells <- vapply(readies, function(r) 3 * (r$x$ncol + r$intercept), 0)
  folds <- lapply(seq_along(readies), function(f) {
    ready <- readies[[f]]
    check_steps(0, ready$x$nobs, epochs)
    check_model_size(ready$x$ncol + ready$intercept, 1,
                     list(encoding = ready$encoding, intercept = ready$intercept))
    prior <- if (!is.null(saved)) saved[[f]]$get(settings, cells[f], epochs)
    list(data = ready$x, y = ready$y, weights = ready$weights, held = ready$held,
         held_y = ready$held_y, start = if (length(prior)) cv_start(prior, n, cells[f]),
         prior = prior)
  })
  first <- readies[[1]]
  res <- native_cv_fold(folds, first$intercept, settings, epochs, first$save_loss != "none",
                        auc = metric == "auc", threads = first$threads,
                        keep = !is.null(saved) && saved[[1]]$room(n * sum(cells)))
  lapply(seq_along(readies), function(f) {
    r <- res[[f]]
    scores <- r[[metric]]
    prior <- folds[[f]]$prior
    for (k in names(prior)) {
      scores[seq_len(prior[[k]]$done), as.integer(k)] <- prior[[k]]$scores
    }
    if (!is.null(r$models)) saved[[f]]$put(settings, r$models, r$blocks, scores, cells[f])
    lapply(seq_len(n), function(k) {
      warn_nonfinite(r$nonfinite[k])
      if (readies[[f]]$save_loss != "none") warn_saturated(r$blocks[k, , drop = FALSE])
      scores[, k]
    })
  })
}

# The start of native_cv_fold() for the settings of `prior` (named by
# their place among the n settings), the others from the zero model.
cv_start <- function(prior, n, cells) {
  at <- as.integer(names(prior))
  models <- matrix(0, cells, n)
  models[, at] <- unlist(lapply(prior, `[[`, "model"), use.names = FALSE)
  blocks <- matrix(0, n, 5)
  blocks[at, ] <- matrix(unlist(lapply(prior, `[[`, "block"), use.names = FALSE), ncol = 5,
                         byrow = TRUE)
  done <- double(n)
  done[at] <- vapply(prior, `[[`, 0, "done")
  list(models = as.double(models), blocks = as.double(blocks), done = done)
}

# The models that one fold's settings were left with, kept for the next
# calls of one cross-validation in this process (the grid's extensions run
# a setting again for more epochs), up to cv_saved_cells doubles in all
# folds: `cache` is run_cv()'s environment, `fold` the fold. get() gives,
# for the settings that have a model of fewer than `epochs` epochs (and
# `cells` doubles), that model, its loss summary, its epochs `done` and
# the scores of those epochs, named by the setting's place; put() keeps the
# models of a call; room() says whether `cells` more doubles fit.
cv_saved <- function(cache, fold) {
  if (is.null(cache$saved)) {
    cache$saved <- new.env(parent = emptyenv())
    cache$saved_cells <- 0
  }
  store <- cache$saved
  keys <- function(settings) {
    paste(fold, sprintf("%a", settings$alpha), sprintf("%a", settings$beta),
          sprintf("%a", settings$lambda1), sprintf("%a", settings$lambda2))
  }
  list(
    get = function(settings, cells, epochs) {
      found <- mget(keys(settings), envir = store, ifnotfound = list(NULL))
      names(found) <- seq_along(found)
      Filter(function(s) !is.null(s) && s$done < epochs && length(s$model) == cells, found)
    },
    room = function(cells) cache$saved_cells + cells <= cv_saved_cells,
    put = function(settings, models, blocks, scores, cells) {
      k <- keys(settings)
      for (i in seq_along(k)) {
        old <- store[[k[i]]]
        if (!is.null(old)) cache$saved_cells <- cache$saved_cells - length(old$model)
        assign(k[i], list(model = models[(i - 1) * cells + seq_len(cells)],
                          block = blocks[i, ], done = nrow(scores), scores = scores[, i]),
               envir = store)
        cache$saved_cells <- cache$saved_cells + cells
      }
    }
  )
}

# The most doubles of models cv_saved() keeps: 64 MB.
cv_saved_cells <- 2^23
