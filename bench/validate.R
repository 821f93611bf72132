# Validation inside the training call against validation by R between
# epochs (one training call per epoch, predict() and the R metrics after
# each, whole fits kept as snapshots for early stopping), side by side in
# one process on seeded synthetic data: a click-through-like sparse set and
# a dense one. Checks that both give the same evaluations and model, bit
# for bit, and prints a small markdown table of the best of ROUNDS times.
#
#   Rscript bench/validate.R [ROUNDS]
args <- commandArgs(trailingOnly = TRUE)
rounds <- if (length(args)) as.integer(args[1]) else 3L
suppressPackageStartupMessages({
  library(Zendrel)
  library(Matrix)
})

sparse_set <- function(n, p, per_row, seed) {
  set.seed(seed)
  j <- as.vector(replicate(n, sort(sample.int(p, per_row))))
  x <- sparseMatrix(i = rep(seq_len(n), each = per_row), j = j, x = 1, dims = c(n, p))
  beta <- rnorm(p, sd = 0.5)
  list(x = x, y = rbinom(n, 1, plogis(as.vector(x %*% beta) - 1)))
}
dense_set <- function(n, p, seed) {
  set.seed(seed)
  x <- matrix(rnorm(n * p), n, p)
  list(x = x, y = rbinom(n, 1, plogis(drop(x %*% rnorm(p, sd = 0.3)))))
}

# The R-level mechanism: an epoch per call, scored after each.
by_epoch <- function(x, y, held, epochs, patience, ...) {
  fit <- NULL
  record <- NULL
  best <- NULL
  best_loss <- Inf
  since <- 0
  for (e in seq_len(epochs)) {
    fit <- if (is.null(fit)) zendrel(x, y, epochs = 1, progress = FALSE, ...)
           else zendrel_continue(fit, x, y, progress = FALSE)
    p <- predict(fit, held$x)
    loss <- Zendrel:::eval_log_loss(p, held$y)
    record <- rbind(record, c(fit$steps, loss, Zendrel:::eval_auc(p, held$y)))
    if (loss < best_loss) {
      best_loss <- loss
      best <- fit
      since <- 0
    } else {
      since <- since + 1
    }
    if (!is.null(patience) && since >= patience) break
  }
  list(fit = if (is.null(patience)) fit else best, record = record)
}

in_call <- function(x, y, held, epochs, patience, ...) {
  fit <- zendrel(x, y, epochs = epochs, validation = held, early_stopping = patience,
                 progress = FALSE, ...)
  v <- fit$validation
  list(fit = fit, record = cbind(v$step, v$logloss, v$auc))
}

best_time <- function(f) {
  min(vapply(seq_len(rounds), function(i) system.time(f())[["elapsed"]], 0))
}

ctr <- sparse_set(100000, 20000, 15, 20261401)
dn <- dense_set(20000, 50, 20261402)
small <- sparse_set(2000, 500, 10, 20261403)
cases <- list(
  list(name = "sparse 80,000 x 20,000 (15 per row), 20,000 held out, 10 epochs", d = ctr,
       tr = 1:80000, ho = 80001:100000, epochs = 10, patience = NULL),
  list(name = "the same, early_stopping = 2, up to 30 epochs", d = ctr,
       tr = 1:80000, ho = 80001:100000, epochs = 30, patience = 2),
  list(name = "dense 16,000 x 50, 4,000 held out, 10 epochs", d = dn,
       tr = 1:16000, ho = 16001:20000, epochs = 10, patience = NULL),
  list(name = "sparse 1,600 x 500, 400 held out, 50 epochs", d = small,
       tr = 1:1600, ho = 1601:2000, epochs = 50, patience = NULL)
)
cat("| case | by epoch in R (s) | in the call (s) | ratio | identical |\n")
cat("|---|---|---|---|---|\n")
for (c in cases) {
  x <- c$d$x[c$tr, , drop = FALSE]
  y <- c$d$y[c$tr]
  held <- list(x = c$d$x[c$ho, , drop = FALSE], y = c$d$y[c$ho])
  a <- by_epoch(x, y, held, c$epochs, c$patience, alpha = 0.1, lambda1 = 1, lambda2 = 1)
  b <- in_call(x, y, held, c$epochs, c$patience, alpha = 0.1, lambda1 = 1, lambda2 = 1)
  same <- identical(unname(a$record), unname(b$record)) &&
    identical(a$fit[c("w", "z", "sqgrad", "steps")], b$fit[c("w", "z", "sqgrad", "steps")])
  t_old <- best_time(function() by_epoch(x, y, held, c$epochs, c$patience, alpha = 0.1,
                                         lambda1 = 1, lambda2 = 1))
  t_new <- best_time(function() in_call(x, y, held, c$epochs, c$patience, alpha = 0.1,
                                        lambda1 = 1, lambda2 = 1))
  cat(sprintf("| %s | %.3f | %.3f | %.1fx | %s |\n", c$name, t_old, t_new, t_old / t_new, same))
}
