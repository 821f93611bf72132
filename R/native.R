# The only file that calls into the library. The package goes through the
# .Call entry points, which read the data where R holds it: a dense double
# matrix, the slots of a dgCMatrix or of a dgRMatrix, or the terms of an
# encoded design. They return fresh vectors and never change their
# arguments. Inputs are checked before they get here, except an encoded
# design, which the library checks itself (its feature ids and codes index
# the model and the level maps).

layout_code <- function(layout) {
  match(layout, c("dense", "csc", "csr", "encoded")) - 1L
}

loss_mode_code <- function(save_loss) {
  match(save_loss, c("none", "summaries", "steps")) - 1L
}

# Trains a copy of `model` (w, z, sqgrad; NULL for the model of zeros) for
# `epochs` passes over the rows of `data` (from check_x(); for layout
# "encoded", data$x is the design list of native_encode()). Returns
# list(w, z, sqgrad, blocks, loss): blocks a matrix of one row per block
# of `epochs_per_block` epochs with columns steps, weight, loss, saturated,
# nan (no rows when save_loss is "none"); loss every step's loss when
# save_loss is "steps", else NULL.
# `tick`, NULL or a function of the number of steps done, is called about
# once a second. An interrupt stops training and is raised as R's own
# interrupt condition; an error while checking for it (a time limit) stops
# training too and is raised here.
# `holdout`, NULL or list(data, y, every, patience): a held-out set (data
# from check_x() or an encoded design, with the model's columns; y its 0/1
# or soft labels as doubles) scored at every epoch end and after every
# `every` steps within an epoch (0: epoch ends only), with early stopping
# after `patience` evaluations without improvement (0: none). Then
# `evaluations` is list(step, logloss, auc) of the evaluations made (step
# counted within the call), `kept_steps` the steps of the call in the
# model, blocks and loss returned (fewer than epochs * nobs when early
# stopping kept an earlier model), and `early_stopped` whether it ended
# training.
# With `into`, the model is trained in place and returned as itself (its
# vectors written, not copied; see zendrel_train_into): only for a model
# that its caller owns and no one else sees.
native_train <- function(data, y, weights, model, params, epochs, intercept, save_loss,
                         epochs_per_block, tick = NULL, holdout = NULL,
                         threads = default_threads(), into = FALSE) {
  held <- if (!is.null(holdout)) {
    list(x = holdout$data$x, layout = layout_code(holdout$data$layout), y = as.double(holdout$y),
         block_rows = as.double(predict_block_rows(holdout$data$ncol + intercept)),
         every = as.double(holdout$every), patience = as.double(holdout$patience))
  }
  # The library reads the call's threads from the option (see
  # call_threads() in src/r/train.cpp), set until this function returns.
  old <- options(zendrel.threads = as.integer(threads))
  on.exit(options(old), add = TRUE)
  res <- .Call(if (into) "zendrel_train_into" else "zendrel_train",
    data$x, layout_code(data$layout), intercept, y, weights,
    model$w, model$z, model$sqgrad,
    c(params$alpha, params$beta, params$lambda1, params$lambda2),
    as.double(epochs), loss_mode_code(save_loss), as.double(epochs_per_block), tick, held,
    PACKAGE = "Zendrel"
  )
  if (res$status == 1L) {
    stop_arg("not enough memory to train: the call needs about ",
             format(ceiling(res$scratch_bytes / 2^20), big.mark = ","), " MB.")
  }
  if (res$status == 2L) {
    why <- sub("^Error[^:]*: *", "", sub("\n+$", "", res$message))
    stop_arg("training stopped: ", why)
  }
  colnames(res$blocks) <- c("steps", "weight", "loss", "saturated", "nan")
  res[c("w", "z", "sqgrad", "blocks", "loss", "evaluations", "kept_steps", "early_stopped",
        "nonfinite", "model_nan")]
}

# Trains every setting of `settings` (a list or data frame of alpha, beta,
# lambda1, lambda2, one value per setting) from the model of zeros for `epochs` passes over the rows of
# `data`, scoring the held-out rows `held` (the model's columns, in any
# layout; `held_y` 0/1 or soft doubles) after every epoch, in one native
# call that shares the settings out among `threads` threads (see
# zendrel_cv_fold in src/r/cv.cpp). Each setting's scores are, bit for bit,
# those of native_train() with that held-out set. Returns list(logloss,
# auc) as epochs x settings matrices, `blocks` (one row per setting of
# steps, weight, loss, saturated, nan; zeros unless `losses`) and
# `nonfinite` (the weights of each setting's w that are not finite); with
# `auc` FALSE the AUC is not computed (NA).
native_cv_fold <- function(data, y, weights, held, held_y, intercept, settings, epochs,
                           losses, auc = TRUE, threads = default_threads()) {
  hyper <- as.double(rbind(settings$alpha, settings$beta, settings$lambda1, settings$lambda2))
  res <- .Call("zendrel_cv_fold",
    data$x, layout_code(data$layout), intercept, y, weights,
    held$x, layout_code(held$layout), as.double(held_y),
    as.double(predict_block_rows(held$ncol + intercept)), hyper, as.double(epochs),
    isTRUE(losses), isTRUE(auc), as.double(threads),
    PACKAGE = "Zendrel"
  )
  if (any(res$status == 1L)) {
    stop_arg("not enough memory to train: the call needs about ",
             format(ceiling(max(res$scratch_bytes) / 2^20), big.mark = ","), " MB.")
  }
  if (any(res$status == 2L)) {
    why <- sub("^Error[^:]*: *", "", sub("\n+$", "", res$message))
    stop_arg("training stopped: ", why)
  }
  colnames(res$blocks) <- c("steps", "weight", "loss", "saturated", "nan")
  res[c("logloss", "auc", "blocks", "nonfinite")]
}

# The rows `keep` (logical, one per row) of compressed rows p, j, x, as
# list(p, j, x).
native_cv_take_rows <- function(p, j, x, keep) {
  .Call("zendrel_cv_take_rows", p, j, x, as.logical(keep), PACKAGE = "Zendrel")
}

# Trains a family's model (see zendrel_train_family in src/r/family.cpp):
# the arguments and results of native_train() without a held-out set, with
# the family, its number of classes and the offsets (NULL, or nobs * classes
# doubles); `into` as there.
native_train_family <- function(data, y, weights, offset, model, params, epochs, intercept,
                                save_loss, epochs_per_block, tick, family, classes,
                                holdout = NULL, threads = default_threads(), into = FALSE) {
  held <- if (!is.null(holdout)) {
    list(x = holdout$data$x, layout = layout_code(holdout$data$layout), y = as.double(holdout$y),
         block_rows = as.double(predict_block_rows(holdout$data$ncol + intercept)),
         every = as.double(holdout$every), patience = as.double(holdout$patience),
         offset = if (!is.null(holdout$offset)) as.double(holdout$offset))
  }
  old <- options(zendrel.threads = as.integer(threads))
  on.exit(options(old), add = TRUE)
  res <- .Call(if (into) "zendrel_train_family_into" else "zendrel_train_family",
    data$x, layout_code(data$layout), intercept, y, weights, offset,
    model$w, model$z, model$sqgrad,
    c(params$alpha, params$beta, params$lambda1, params$lambda2),
    as.double(epochs), loss_mode_code(save_loss), as.double(epochs_per_block), tick,
    family_code(family), as.integer(classes), held,
    PACKAGE = "Zendrel"
  )
  if (res$status == 1L) {
    stop_arg("not enough memory to train: the call needs about ",
             format(ceiling(res$scratch_bytes / 2^20), big.mark = ","), " MB.")
  }
  if (res$status == 2L) {
    why <- sub("^Error[^:]*: *", "", sub("\n+$", "", res$message))
    stop_arg("training stopped: ", why)
  }
  colnames(res$blocks) <- c("steps", "weight", "loss", "saturated", "nan")
  res[c("w", "z", "sqgrad", "blocks", "loss", "evaluations", "kept_steps", "early_stopped")]
}

# NULL when a dgCMatrix or dgRMatrix is sound and holds only finite values;
# otherwise what is wrong with its slots (a string) or the position of its
# first value that is not finite (a number).
native_check_sparse <- function(x, layout) {
  .Call("zendrel_check_sparse", x, layout_code(layout), PACKAGE = "Zendrel")
}

# NULL when the numbers (or logicals) x hold what `kind` allows: "row" finite
# values, "weights" finite values >= 0, "labels" finite values in [0, 1];
# otherwise c(fault, position): fault 1 the first value that is NA, NaN or
# infinite, 2 (all finite) the first value outside what is allowed, at the
# 1-based position. The reader the learner's quick path reads them with.
native_check_values <- function(x, kind) {
  .Call("zendrel_check_values", x, match(kind, c("row", "weights", "labels")) - 1L,
        PACKAGE = "Zendrel")
}

# Scores the rows of `data` under weights `w`: probabilities of the event,
# or the linear scores when `probability` is FALSE. An encoded design
# (layout "encoded", data$x the design list) scores as its native_encode()
# matrix would. Dense data goes through the BLAS product of
# lognet_predict(); dense data with an intercept is copied behind a column
# of ones in blocks of about 32 MB of rows (a multiple of 64 rows, so that
# each row keeps its place in the BLAS's unrolled loops).
native_predict <- function(data, w, intercept, probability = TRUE,
                           block_rows = predict_block_rows(length(w)),
                           threads = default_threads()) {
  old <- options(zendrel.threads = as.integer(threads))
  on.exit(options(old), add = TRUE)
  out <- .Call("zendrel_predict", data$x, layout_code(data$layout), intercept, w,
               probability, as.double(block_rows), PACKAGE = "Zendrel")
  if (is.null(out)) {
    stop_arg("not enough memory to predict.")
  }
  out
}

# The scores native_predict() gives sparse `data` under the final weights
# of `fit`'s state, computing the weights of the features the rows store
# only; NULL where that does not pay or may not hold (see
# zendrel_predict_state in src/r/weights.cpp): score with every weight then.
native_predict_state <- function(data, fit, probability = TRUE) {
  if (!(data$layout %in% c("csc", "csr"))) {
    return(NULL)
  }
  .Call("zendrel_predict_state", data$x, layout_code(data$layout), fit$intercept, fit$z,
        fit$sqgrad, c(fit$alpha, fit$beta, fit$lambda1, fit$lambda2), probability,
        PACKAGE = "Zendrel")
}

predict_block_rows <- function(nfeat) {
  max(64, floor(2^22 / max(1, nfeat) / 64) * 64)
}

# The rows of an encoded design as a sparse matrix of nobs rows and ncol
# columns: a dgRMatrix, or a dgCMatrix when `csc` is TRUE, holding every
# value that training on the design sees (no intercept column). `design` is
# list(nobs, ncol, terms) with terms of kind "numeric" (feature, values),
# "categorical" (codes, map, values or NULL, na) or "tokens" (offsets,
# codes, map); codes are 1-based levels (0: none; NA: the level `na`, none
# when `na` is NULL or 0), map the 0-based feature of each level (-1:
# none). The library checks the design and says in an error what is wrong.
# The matrix's indices and values are held outside R's heap (see
# zendrel_encode in src/r/encode.cpp); they read, copy and save as any vector.
native_encode <- function(design, csc = FALSE, threads = default_threads()) {
  # The library reads the threads from the option, as in native_train().
  old <- options(zendrel.threads = as.integer(threads))
  on.exit(options(old), add = TRUE)
  res <- .Call("zendrel_encode", design, isTRUE(csc), PACKAGE = "Zendrel")
  if (is.null(res)) {
    stop_arg("not enough memory to encode the rows.")
  }
  # Matrix is only suggested: its classes are found in its namespace, which
  # loading makes available without attaching it.
  if (!requireNamespace("Matrix", quietly = TRUE)) {
    stop_arg("the Matrix package must be installed to return the encoded rows as a matrix.")
  }
  # The slots are set one by one: new() with them would run the class's
  # validity method, a pass over every index, on what is sound by
  # construction.
  x <- methods::new(methods::getClass(if (isTRUE(csc)) "dgCMatrix" else "dgRMatrix",
                                      where = asNamespace("Matrix")))
  if (isTRUE(csc)) x@i <- res$idx else x@j <- res$idx
  x@p <- res$p
  x@x <- res$x
  x@Dim <- c(res$nrow, res$ncol)
  x
}

# The rows of an encoded design as the slots of a dgRMatrix that the
# library's CSR reader takes (p, j, x, Dim as attributes of an empty list:
# no Matrix class, so Matrix need not be installed), or NULL when they
# cannot be built (not enough memory, or more than 2^31 - 1 values).
native_encode_rows <- function(design, threads = default_threads()) {
  old <- options(zendrel.threads = as.integer(threads))
  on.exit(options(old), add = TRUE)
  res <- tryCatch(.Call("zendrel_encode", design, FALSE, PACKAGE = "Zendrel"),
                  error = function(e) {
                    if (grepl("2^31 - 1 values", conditionMessage(e), fixed = TRUE)) NULL
                    else stop(e)
                  })
  if (is.null(res)) {
    return(NULL)
  }
  x <- list()
  attr(x, "p") <- res$p
  attr(x, "j") <- res$idx
  attr(x, "x") <- res$x
  attr(x, "Dim") <- c(res$nrow, res$ncol)
  x
}

# The live learner (R/learner.R). `learner` is its environment, whose
# model vectors, counts and loss log the library writes in place; `data`
# comes from check_x(), an encoded design, or layout "entries" (x =
# list(j = 0-based increasing columns, x = doubles): one row). Training
# writes the call's loss block into the log; `extra`, NULL or the call's
# two hashing counts, goes beside it.
learner_layout_code <- function(layout) {
  match(layout, c("dense", "csc", "csr", "encoded", "entries")) - 1L
}

native_learner_train <- function(learner, data, y, weights, extra = NULL) {
  status <- .Call("zendrel_learner_train", learner, data$x, learner_layout_code(data$layout),
                  y, weights, extra, PACKAGE = "Zendrel")
  if (status == 1L) {
    stop_arg("not enough memory to train on the rows.")
  }
  invisible(NULL)
}

# Sparse rows scored under the learner's weights, with its own count of
# non-finite weights: the bits of native_predict() on the same rows.
native_learner_predict <- function(learner, data, probability, w) {
  out <- .Call("zendrel_learner_predict", learner, data$x, learner_layout_code(data$layout),
               probability, w, PACKAGE = "Zendrel")
  if (is.null(out)) {
    stop_arg("not enough memory to predict.")
  }
  out
}

# One update or one scoring of a learner in a single native call, for the
# usual rows: a dgRMatrix without column names, a plain double vector, or
# (`prepared` TRUE) the entries of a data frame's row. The library checks
# the learner, rows, labels and weights as the checked path would, and
# declines anything else. native_learner_step() returns 0 (trained), 1 (no
# memory), 2 (trained; weights not all finite), 3 (the log is full: grow
# it and call again) or -1 (declined: nothing done). native_learner_score()
# returns the scores, or NULL when declined.
native_learner_step <- function(learner, x, prepared, y, weights, extra) {
  .Call("zendrel_learner_step", learner, x, prepared, y, weights, extra, PACKAGE = "Zendrel")
}

native_learner_score <- function(learner, x, prepared, probability) {
  .Call("zendrel_learner_score", learner, x, prepared, probability, PACKAGE = "Zendrel")
}

# An index of feature names for native_learner_lookup(): the 0-based
# position of each name, -1 for a name it cannot place (absent, or held in
# another encoding: ask match()); NULL once the index has lost its memory
# (after readRDS()).
native_learner_index <- function(features) {
  index <- .Call("zendrel_learner_index", features, PACKAGE = "Zendrel")
  if (is.null(index)) {
    stop_arg("not enough memory to index the features.")
  }
  index
}

# The row of a one-row data frame under a learner's frame_plan(): see
# zendrel_frame_row in src/r/frame_row.cpp.
native_frame_row <- function(plan, x, features, index) {
  .Call("zendrel_frame_row", plan, x, features, index, PACKAGE = "Zendrel")
}

native_learner_lookup <- function(index, features, names) {
  .Call("zendrel_learner_lookup", index, features, names, PACKAGE = "Zendrel")
}

# The 0-based bucket among 2^bits (bits in 1 .. 30) of each string's
# feature hash (MurmurHash3 x86_32 of its UTF-8 bytes, seed 0x5A3D1E2F), as
# integers; with bits = 32 the whole 32-bit hash, as doubles. NA strings
# are an error.
native_hash <- function(strings, bits) {
  .Call("zendrel_hash", as.character(strings), as.integer(bits), PACKAGE = "Zendrel")
}

# The combinations of a categorical term's factors numbered in order of
# first appearance: `codes` a list of the factors' integer codes (1 ..
# levels or NA), `levels` their numbers of levels, `na` the code each
# factor's NA reads as (NA: the row's combination is NA), `labels` their
# level labels (UTF-8, no NA), `parts` the term's columns (UTF-8) and
# `factor` the 1-based factor of each part (0: numeric). Returns
# list(codes, first, names, level): each row's combination, the row where
# each first appears and its feature name; NULL when a code falls outside
# its factor's levels. `in_place` (one factor, whose NA codes read as a
# level) leaves `codes` NULL, as the design reads the factor's own codes,
# and gives `level`, the factor's level of each combination.
native_number_levels <- function(codes, levels, na, labels, parts, factor, in_place = FALSE) {
  res <- .Call("zendrel_number_levels", codes, as.integer(levels), as.integer(na), labels,
               as.character(parts), as.integer(factor), isTRUE(in_place), PACKAGE = "Zendrel")
  if (is.integer(res)) {
    if (res == 1L) stop_arg("not enough memory to encode the rows.")
    return(NULL)
  }
  res
}

# A numeric column (doubles) read with NA as 0 and divided by `scale`:
# list(values, na, first_na, first_inf), the values read, NULL or the 0/1
# integer indicator of NA rows, and the rows of the first NA and of the
# first infinite value (0: none).
native_read_numeric <- function(values, scale) {
  .Call("zendrel_read_numeric", values, as.double(scale), PACKAGE = "Zendrel")
}

# Whether the integer codes of a factor (or any integer vector) hold NA,
# read in place: anyNA() of a factor allocates is.na() of it.
native_has_na <- function(codes) {
  .Call("zendrel_has_na", codes, PACKAGE = "Zendrel")
}

# The strings of `x` (as enc2utf8() leaves them) numbered in order of first
# appearance: list(codes, first), each string's number and the 1-based
# place where each number first appears.
native_number_strings <- function(x) {
  res <- .Call("zendrel_number_strings", as.character(x), PACKAGE = "Zendrel")
  if (is.integer(res)) stop_arg("not enough memory to encode the rows.")
  res
}

# `labels` as parts of feature names under the quoting rule: each level
# holding ":" or "`", and the level "NA", in backticks; NA stays NA. The
# library's one-row encoder writes names by the same rule.
native_quote_levels <- function(labels) {
  .Call("zendrel_quote_levels", as.character(labels), PACKAGE = "Zendrel")
}

# The number of rows of an encoded design holding a level without a
# feature (a map entry of -1), as an integer.
native_unseen_rows <- function(design) {
  rows <- .Call("zendrel_unseen_rows", design, PACKAGE = "Zendrel")
  if (is.null(rows)) stop_arg("not enough memory to encode the rows.")
  as.integer(rows)
}

# Whether the svmlight file `path` (expanded, plain or gzip) holds an index
# 0: 1, 0, or -1 when it cannot be read (a line longer than `max_line`
# bytes included).
native_svmlight_zero <- function(path, max_line = 2^26) {
  .Call("zendrel_svmlight_zero", as.character(path), as.double(max_line), PACKAGE = "Zendrel")
}
# The threaded svmlight reader of the file `path` (expanded, plain or
# gzip), `max_rows` rows a chunk, its indices counted from 0 when
# `zero_based`: a handle whose thread parses the next chunk while R uses
# the last, lines of at most `max_line` bytes; or, when the file cannot be
# read, a string saying why.
native_svmlight_open <- function(path, zero_based, max_rows, max_line = 2^26) {
  .Call("zendrel_svmlight_open", as.character(path), isTRUE(zero_based), as.double(max_rows),
        as.double(max_line), PACKAGE = "Zendrel")
}

# The handle's next chunk: list(status, p, j, x, y, max_index, bad_line,
# message, fraction), status 0 read (no rows: the end), 1 a malformed line,
# 2 unreadable, 3 no memory, 4 too many values, 5 a handle gone (closed,
# read back from a file, or of another process); fraction, in [0, 1], how
# much of the file is read through the chunk (src/r/svmlight.cpp).
native_svmlight_next <- function(handle) {
  .Call("zendrel_svmlight_next", handle, PACKAGE = "Zendrel")
}

# Stops the handle's thread and frees its memory.
native_svmlight_close <- function(handle) {
  invisible(.Call("zendrel_svmlight_close", handle, PACKAGE = "Zendrel"))
}
# The svmlight reader ends here.

# Flushes a file, or a folder's entries, to the disk (fsync); FALSE when the
# system refuses.
native_sync_file <- function(path) {
  isTRUE(.Call("zendrel_sync", path.expand(path), FALSE, PACKAGE = "Zendrel"))
}

native_sync_folder <- function(path) {
  isTRUE(.Call("zendrel_sync", path.expand(path), TRUE, PACKAGE = "Zendrel"))
}

# The lazy weight of every feature from its z and sqgrad (see
# src/r/weights.cpp): the weights the model's state defines.
native_final_weights <- function(z, sqgrad, params) {
  hyper <- if (is.list(params)) c(params$alpha, params$beta, params$lambda1, params$lambda2)
           else params
  .Call("zendrel_final_weights", z, sqgrad, as.double(hyper), PACKAGE = "Zendrel")
}

# The running sums of a numeric column's values (see src/r/moments.cpp):
# list(acc, n, mean, sd, na), acc to pass with the next piece of the same
# column; the same bits whether the column comes whole or in pieces.
native_moments <- function(values, acc = NULL) {
  .Call("zendrel_moments", as.double(values), acc, PACKAGE = "Zendrel")
}

# The threaded CSV record reader of the file `path` (expanded, plain or
# gzip): passes over `skip` records, then gives `max_rows` records a chunk,
# the next one read on a thread while R parses the last; records of at most
# `max_line` bytes, quotes by `quote` (one character, or "" for none); with
# `spill` a path prefix (not ""), each chunk's text is written by the thread
# to the file spill + "1" or spill + "2" in turn and given by its name; with
# `levels` (zero-based, increasing numbers of columns of a record of `ncol`
# fields split at `delim`), the thread also splits these columns' fields out
# of plain chunks, given as character vectors. A handle, or a string saying
# why the file cannot be read.
native_csv_open <- function(path, skip, max_rows, quote, escape_backslash, max_line,
                            spill = "", delim = ",", ncol = 0, levels = NULL) {
  .Call("zendrel_csv_open", as.character(path), as.double(skip), as.double(max_rows),
        as.character(quote), isTRUE(escape_backslash), as.double(max_line),
        as.character(spill), as.character(delim), as.double(ncol),
        if (length(levels)) as.integer(levels), PACKAGE = "Zendrel")
}

# The handle's next chunk: list(status, text, records, first_line, lines,
# row_line, bad_line, message, fraction, file, levels, rows) as zendrel_csv_next in
# src/r/csv.cpp documents: status 0 read (no records: the end), 1 a bad
# record, 2 unreadable, 3 no memory, 4 too large, 5 the handle is gone.
native_csv_next <- function(handle, levels = TRUE) {
  .Call("zendrel_csv_next", handle, isTRUE(levels), PACKAGE = "Zendrel")
}

# Stops the handle's thread and frees its memory.
native_csv_close <- function(handle) {
  invisible(.Call("zendrel_csv_close", handle, PACKAGE = "Zendrel"))
}

# Why the file `path` (expanded, plain or gzip) cannot be read to its end
# with lines of at most `max_line` bytes: "" when it can.
native_file_fault <- function(path, max_line) {
  .Call("zendrel_file_fault", as.character(path), as.double(max_line), PACKAGE = "Zendrel")
}

# A hash of rows, added to `h` (the hash of the rows before): `cols` plain
# vectors or double matrices of one value per row, `sparse` NULL or the
# list(p, j, x) of CSR rows, `first` the place of the first row. Cutting
# the rows into chunks in any way gives the same hash.
native_rows_hash <- function(cols, sparse, first, h) {
  .Call("zendrel_rows_hash", cols, sparse, as.double(first), as.double(h), PACKAGE = "Zendrel")
}
