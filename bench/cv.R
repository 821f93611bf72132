# Cross-validation over a grid, as zendrel_cv() runs it and as cv.glmnet
# runs its own path, on the 10^5-row click-through-like set: 24 settings
# (alpha x lambda1 x lambda2) x 5 folds x up to 10 epochs, sequentially and
# on 2, 4 and 8 worker processes (future's multisession plan), each timed
# whole; cv.glmnet (binomial, deviance, the same folds) beside it. Prints a
# small markdown table: the time, the speed-up over one process, that the
# result is identical to the sequential one, how many of the machine's cores
# were busy during the run on average (this run's own processes included:
# on a shared machine, the excess over the workers is other people's work,
# which slows the workers), and the holdout log loss of each chosen model on
# the test set.
#
#   Rscript bench/cv.R DATA_DIR [WORKERS...]
args <- commandArgs(trailingOnly = TRUE)
here <- dirname(normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))))
source(file.path(here, "read.R"))
suppressPackageStartupMessages({
  library(Zendrel)
  library(Matrix)
})
data_dir <- args[1]
workers <- if (length(args) > 1) as.integer(args[-1]) else c(2L, 4L, 8L)
train <- read_set(file.path(data_dir, "ctr_100k"))
test <- read_set(file.path(data_dir, "ctr_test"))
folds <- (seq_len(nrow(train$x)) - 1L) %% 5L + 1L
log_loss <- function(y, p) {
  p <- pmin(pmax(p, 1e-15), 1 - 1e-15)
  -mean(y * log(p) + (1 - y) * log(1 - p))
}
grid <- list(alpha = c(0.05, 0.1, 0.2), lambda1 = c(0, 0.5, 1, 2), lambda2 = c(0, 1))
# The machine's busy and total CPU time so far (Linux: the first line of
# /proc/stat, in ticks; idle and iowait count as not busy), or NULL.
cpu_ticks <- function() {
  if (!file.exists("/proc/stat")) return(NULL)
  v <- as.double(strsplit(readLines("/proc/stat", n = 1), " +")[[1]][-1])
  c(busy = sum(v[1:8]) - v[4] - v[5], total = sum(v[1:8]))
}
# The mean number of busy cores between two readings of cpu_ticks().
busy_cores <- function(from, to) {
  if (is.null(from)) return(NA)
  d <- to - from
  parallel::detectCores() * d[["busy"]] / d[["total"]]
}
run <- function() {
  ticks <- cpu_ticks()
  t0 <- proc.time()[["elapsed"]]
  cv <- zendrel_cv(train$x, train$y, alpha = grid$alpha, lambda1 = grid$lambda1,
                   lambda2 = grid$lambda2, epochs = 10, foldid = folds, intercept = FALSE,
                   progress = FALSE)
  list(cv = cv, seconds = proc.time()[["elapsed"]] - t0, busy = busy_cores(ticks, cpu_ticks()))
}
future::plan(future::sequential)
serial <- run()
rows <- list(data.frame(contestant = "zendrel_cv, sequential", workers = 1,
                        seconds = serial$seconds, speedup = 1, identical = TRUE,
                        busy = serial$busy))
# Each worker count twice: the first call on fresh workers (which load
# Zendrel and Matrix and receive the data while the clock runs), then a
# second call on the same workers, as a session that cross-validates
# again finds them.
for (w in workers) {
  future::plan(future::multisession, workers = w)
  for (call in c("first call", "second call")) {
    r <- run()
    rows[[length(rows) + 1]] <- data.frame(
      contestant = paste0("zendrel_cv, multisession, ", call), workers = w, seconds = r$seconds,
      speedup = serial$seconds / r$seconds, identical = identical(r$cv, serial$cv),
      busy = r$busy)
  }
  future::plan(future::sequential)
}
best <- serial$cv$best
zendrel_loss <- log_loss(test$y, predict(serial$cv, test$x))
glmnet_loss <- NA
if (requireNamespace("glmnet", quietly = TRUE)) {
  ticks <- cpu_ticks()
  t0 <- proc.time()[["elapsed"]]
  g <- glmnet::cv.glmnet(train$x, train$y, family = "binomial", foldid = folds,
                         type.measure = "deviance")
  s <- proc.time()[["elapsed"]] - t0
  busy <- busy_cores(ticks, cpu_ticks())
  glmnet_loss <- log_loss(test$y, as.vector(stats::predict(g, test$x, s = "lambda.min",
                                                           type = "response")))
  rows[[length(rows) + 1]] <- data.frame(contestant = "cv.glmnet, 5 folds", workers = 1,
                                         seconds = s, speedup = NA, identical = NA,
                                         busy = busy)
}
tab <- do.call(rbind, rows)
cat("| contestant | workers | seconds | speed-up | identical to sequential | busy cores |\n")
cat("|---|---|---|---|---|---|\n")
for (i in seq_len(nrow(tab))) {
  cat(sprintf("| %s | %d | %.1f | %s | %s | %.1f |\n", tab$contestant[i], tab$workers[i],
              tab$seconds[i], if (is.na(tab$speedup[i])) "" else sprintf("%.2f", tab$speedup[i]),
              if (is.na(tab$identical[i])) "" else tab$identical[i], tab$busy[i]))
}
cat(sprintf("\nChosen: alpha %g, lambda1 %g, lambda2 %g, %d epochs (CV log loss %.4f); holdout log loss %.4f (zendrel) vs %.4f (cv.glmnet, lambda.min).\n",
            best$alpha, best$lambda1, best$lambda2, as.integer(best$epochs), best$mean,
            zendrel_loss, glmnet_loss))
