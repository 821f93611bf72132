# Training as a sequence of library calls. One call may run at most
# 2^31 - 1 steps on at most 2^31 - 1 matrix elements, and .C takes no long
# vectors, so larger work is split: into calls of whole epochs when all
# rows fit in one call, otherwise into blocks of consecutive rows, each
# block once per pass, in order. The library keeps nothing between calls
# but the model vectors and walks the rows one at a time, so any such
# split gives the model bit for bit that one call would give.

# The limits of one call. Options, so that a test can force tiny blocks:
# Zendrel.max_steps (steps per call) and Zendrel.max_cells (elements of a
# dense matrix, stored values of a sparse one, per call).
call_limits <- function() {
  limit <- function(name) {
    value <- getOption(name, .Machine$integer.max)
    max(1, min(floor(as.double(value)), .Machine$integer.max))
  }
  list(steps = limit("Zendrel.max_steps"), cells = limit("Zendrel.max_cells"))
}

# Consecutive row ranges, each within the limits of one call (a single row
# always makes a block, whatever it holds). Returns list(first, last).
row_blocks <- function(data, intercept, limits) {
  nobs <- data$nobs
  if (data$sparse) {
    cells <- length(data$x@x) + intercept * nobs
    if (nobs <= limits$steps && cells <= limits$cells) {
      return(list(first = 1, last = nobs))
    }
    cost <- tabulate(data$x@i + 1L, nbins = nobs) + intercept
    cum <- cumsum(as.double(cost))
    first <- last <- double(0)
    start <- 1
    while (start <= nobs) {
      base <- if (start > 1) cum[start - 1] else 0
      end <- findInterval(base + limits$cells, cum)
      end <- min(max(end, start), start + limits$steps - 1, nobs)
      first <- c(first, start)
      last <- c(last, end)
      start <- end + 1
    }
    return(list(first = first, last = last))
  }
  nfeat <- data$ncol + intercept
  size <- max(1, min(limits$steps, floor(limits$cells / nfeat)))
  first <- seq(1, nobs, by = size)
  list(first = first, last = pmin(first + size - 1, nobs))
}

# The arrays of one call for rows first..last, the intercept in front.
block_arrays <- function(data, y, first, last, intercept) {
  nobs <- last - first + 1
  whole <- first == 1 && last == data$nobs
  x <- data$x
  ones <- if (intercept) rep(1, nobs) else double(0)
  if (!data$sparse) {
    if (!whole) x <- x[first:last, , drop = FALSE]
    return(list(X = c(ones, x), y = y[first:last], nobs = nobs))
  }
  if (whole) {
    xval <- x@x
    rowidx <- x@i
    colptr <- x@p
  } else {
    keep <- x@i >= first - 1 & x@i <= last - 1
    xval <- x@x[keep]
    rowidx <- x@i[keep] - as.integer(first - 1)
    colptr <- c(0L, cumsum(keep))[x@p + 1L]
  }
  if (intercept) {
    xval <- c(ones, xval)
    rowidx <- c(seq_len(nobs) - 1L, rowidx)
    colptr <- c(0L, colptr + as.integer(nobs))
  }
  list(xval = xval, colptr = colptr, rowidx = rowidx, y = y[first:last], nobs = nobs)
}

train_block <- function(part, sparse, model, epochs, params, save_loss) {
  nfeat <- length(model$w)
  if (sparse) {
    native_train_sparse(part$xval, part$colptr, part$rowidx, part$y, part$nobs, nfeat,
                        model, epochs, params, save_loss)
  } else {
    native_train_dense(part$X, part$y, part$nobs, nfeat, model, epochs, params, save_loss)
  }
}

# Trains `fit` further on checked data and labels and returns the new fit.
train_zendrel <- function(fit, data, y, epochs, progress) {
  nobs <- data$nobs
  check_steps(fit$steps, nobs, epochs)
  total <- nobs * epochs
  if (epochs == 0) {
    return(fit)
  }
  params <- fit[c("alpha", "beta", "lambda1", "lambda2")]
  model <- fit[c("w", "z", "sqgrad")]
  save_loss <- fit$save_loss
  loss <- if (save_loss) double(total) else NULL
  if (total > 0) {
    limits <- call_limits()
    blocks <- row_blocks(data, fit$intercept, limits)
    bar <- NULL
    if (progress) {
      bar <- utils::txtProgressBar(min = 0, max = total, style = 3)
      on.exit(close(bar))
    }
    done <- 0
    if (length(blocks$first) == 1) {
      part <- block_arrays(data, y, 1, nobs, fit$intercept)
      per_call <- floor(limits$steps / nobs)
      # With a bar, up to a hundred calls so that it moves, but at least
      # 20 epochs each: a call costs a copy of the data (and, for sparse
      # data, a row index) worth up to two thirds of an epoch, so the bar
      # adds at most a few percent to the time.
      if (progress) per_call <- min(per_call, max(20, ceiling(epochs / 100)))
      left <- epochs
      while (left > 0) {
        k <- min(per_call, left)
        res <- train_block(part, data$sparse, model, k, params, save_loss)
        model <- res[c("w", "z", "sqgrad")]
        if (save_loss) loss[done + seq_len(k * nobs)] <- res$loss
        done <- done + k * nobs
        left <- left - k
        if (!is.null(bar)) utils::setTxtProgressBar(bar, done)
      }
    } else {
      left <- epochs
      while (left > 0) {
        for (b in seq_along(blocks$first)) {
          part <- block_arrays(data, y, blocks$first[b], blocks$last[b], fit$intercept)
          res <- train_block(part, data$sparse, model, 1, params, save_loss)
          model <- res[c("w", "z", "sqgrad")]
          if (save_loss) loss[done + seq_len(part$nobs)] <- res$loss
          done <- done + part$nobs
          if (!is.null(bar)) utils::setTxtProgressBar(bar, done)
        }
        left <- left - 1
      }
    }
  }
  fit$w <- model$w
  fit$z <- model$z
  fit$sqgrad <- model$sqgrad
  fit$steps <- fit$steps + total
  fit$epochs <- fit$epochs + epochs
  fit$history <- rbind(fit$history, data.frame(rows = as.double(nobs), epochs = epochs))
  if (save_loss) fit$loss <- c(fit$loss, loss)
  validate_zendrel(fit)
}
