# The record of a stream's chunks (their rows, loss blocks and step
# losses), kept apart from the stream's fit while it trains, so that no
# chunk copies the record of the chunks before it: each chunk adds its rows,
# its one loss block and its step losses to buffers that grow by doubling,
# and a fit's record is written once, at the end as one training call
# (as_one_call()), or as one call per chunk for a checkpoint
# (chunk_record()).

block_columns <- c("steps", "weight", "loss", "saturated", "nan")

# The record of a stream that starts from `fit` (NULL for a new fit), with
# `start` (start_counts()) its training calls, loss blocks and epochs from
# before the stream; a checkpoint's fit also holds one call per chunk
# trained since, which go into the record. Returns list(rec, fit): the
# record (an environment) and the fit without its record.
new_stream_record <- function(fit, start) {
  rec <- new.env(parent = emptyenv())
  rec$n <- 0
  rec$rows <- double(16)
  rec$blocks <- matrix(0, 16, length(block_columns), dimnames = list(NULL, block_columns))
  rec$loss <- list()
  rec$base <- list(history = empty_history(), loss_blocks = empty_loss_blocks(), loss = NULL,
                   epochs = 0)
  if (is.null(fit)) {
    return(list(rec = rec, fit = NULL))
  }
  h <- fit$history
  b <- fit$loss_blocks
  chunks <- nrow(h) - start$history
  rows <- h$rows[start$history + seq_len(chunks)]
  before <- length(fit$loss) - if (fit$save_loss == "steps") sum(rows) else 0
  rec$base <- list(history = h[seq_len(start$history), , drop = FALSE],
                   loss_blocks = b[seq_len(start$blocks), , drop = FALSE],
                   loss = if (chunks > 0 && !is.null(fit$loss)) fit$loss[seq_len(before)]
                          else fit$loss,
                   epochs = start$epochs)
  at <- before
  for (k in seq_len(chunks)) {
    block <- if (fit$save_loss != "none") unlist(b[start$blocks + k, block_columns])
    loss <- if (fit$save_loss == "steps") fit$loss[at + seq_len(rows[k])]
    at <- at + rows[k]
    add_chunk(rec, rows[k], block, loss)
  }
  list(rec = rec, fit = strip_record(fit))
}

# A fit without its record (no calls, blocks or step losses), for the next
# chunk to train: the chunk's call is then all that the fit records.
strip_record <- function(fit) {
  fit$history <- empty_history()
  fit$loss_blocks <- empty_loss_blocks()
  if (fit$save_loss == "steps") fit$loss <- double(0)
  fit
}

add_chunk <- function(rec, rows, block, loss) {
  k <- rec$n + 1
  if (k > length(rec$rows)) {
    rec$rows <- c(rec$rows, double(length(rec$rows)))
    rec$blocks <- rbind(rec$blocks, array(0, dim(rec$blocks)))
  }
  rec$rows[k] <- rows
  if (!is.null(block)) rec$blocks[k, ] <- block
  if (!is.null(loss)) rec$loss[[k]] <- loss
  rec$n <- k
}

# The chunk `fit` has just trained (its record is that call alone) added to
# the record; the fit returned without it.
take_chunk <- function(rec, fit) {
  b <- fit$loss_blocks
  add_chunk(rec, fit$history$rows[1],
            if (fit$save_loss != "none") unlist(b[1, block_columns]),
            if (fit$save_loss == "steps") fit$loss)
  strip_record(fit)
}

# The loss and weight of the last chunk (its one loss block), or NULL when
# the fit keeps no losses.
chunk_loss <- function(rec, fit) {
  if (fit$save_loss == "none" || rec$n == 0) {
    return(NULL)
  }
  c(loss = rec$blocks[rec$n, "loss"], weight = rec$blocks[rec$n, "weight"])
}

# The summed loss and weight of the chunks of pass `epoch` so far.
pass_loss <- function(rec, fit, pass_of_call, epoch) {
  if (is.null(fit) || fit$save_loss == "none" || rec$n == 0) {
    return(c(loss = 0, weight = 0))
  }
  mine <- which(pass_of_call[seq_len(rec$n)] == epoch)
  c(loss = sum(rec$blocks[mine, "loss"]), weight = sum(rec$blocks[mine, "weight"]))
}

# The fit with the record of its first `k` chunks written as one training
# call each, after the calls from before the stream: what a checkpoint
# holds.
chunk_record <- function(fit, rec, k = rec$n) {
  base <- rec$base
  chunks <- seq_len(k)
  rows <- rec$rows[chunks]
  fit$history <- append_rows(base$history, list(rows = rows, epochs = rep(1, k)))
  if (fit$save_loss != "none") {
    b <- rec$blocks[chunks, , drop = FALSE]
    fit$loss_blocks <- append_rows(base$loss_blocks, list(
      call = nrow(base$history) + chunks, first_epoch = base$epochs + chunks,
      epochs = rep(1, k), rows = rows, steps = b[, "steps"], weight = b[, "weight"],
      loss = b[, "loss"], saturated = b[, "saturated"], nan = b[, "nan"]
    ))
  } else {
    fit$loss_blocks <- base$loss_blocks
  }
  fit["loss"] <- list(step_losses(fit, rec, k))
  fit
}

# The step losses of the fit before the stream and of its first k chunks.
step_losses <- function(fit, rec, k) {
  if (fit$save_loss != "steps") {
    return(rec$base$loss)
  }
  c(rec$base$loss, unlist(rec$loss[seq_len(k)], use.names = FALSE))
}

# The stream's chunks recorded as one training call of `epochs` passes, as
# zendrel(epochs = ) on all the rows would record it: one history row (one
# per pass if the passes gave different numbers of rows) and the loss
# blocks of each group of passes summed; `pass_of_call` the pass of each
# chunk kept.
as_one_call <- function(fit, rec, pass_rows, pass_of_call) {
  base <- rec$base
  k <- length(pass_of_call)
  h0 <- nrow(base$history)
  e0 <- base$epochs
  epochs <- length(pass_rows)
  same_rows <- all(pass_rows == pass_rows[1])
  fit$history <- append_rows(base$history, if (same_rows) list(rows = pass_rows[1], epochs = epochs)
                                           else list(rows = pass_rows, epochs = rep(1, epochs)))
  if (fit$save_loss != "none") {
    b <- rec$blocks[seq_len(k), , drop = FALSE]
    group <- if (same_rows) epochs_per_block(epochs) else 1
    g <- (pass_of_call - 1) %/% group + 1
    sums <- function(col) as.double(tapply(b[, col], g, sum))
    first <- (sort(unique(g)) - 1) * group + 1
    calls <- if (same_rows) rep(h0 + 1, length(first)) else h0 + first
    fit$loss_blocks <- append_rows(base$loss_blocks, list(
      call = calls, first_epoch = e0 + first, epochs = pmin(group, epochs + 1 - first),
      rows = pass_rows[first], steps = sums("steps"), weight = sums("weight"),
      loss = sums("loss"), saturated = sums("saturated"), nan = sums("nan")
    ))
  } else {
    fit$loss_blocks <- base$loss_blocks
  }
  fit["loss"] <- list(step_losses(fit, rec, k))
  fit$epochs <- e0 + epochs
  fit
}
