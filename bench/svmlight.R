# Reading an svmlight file alone (every chunk of svmlight_source(), nothing
# else) beside training one epoch on it with zendrel_stream(), in one R
# process, best of `rounds` each, interleaved; for each file given.
#
#   Rscript bench/svmlight.R ROUNDS FILE...
#
# The files come from bench/make_svmlight.cpp (10^7 rows of about 20
# active features out of 2^20: `make_svmlight 10000000 > big.svm`, and
# `gzip -1 -k big.svm` for the compressed one).
args <- commandArgs(TRUE)
rounds <- as.integer(args[1])
files <- args[-1]
suppressPackageStartupMessages(library(Zendrel))

read_all <- function(path) {
  src <- svmlight_source(path)
  src$open()
  on.exit(src$close())
  rows <- 0
  repeat {
    chunk <- src$next_chunk()
    if (is.null(chunk)) break
    rows <- rows + nrow(chunk$x)
  }
  rows
}
train_all <- function(path) zendrel_stream(svmlight_source(path), progress = FALSE)$steps

secs <- function(f) {
  gc()
  t <- system.time(r <- f())[["elapsed"]]
  c(secs = t, out = as.numeric(r))
}

for (path in files) {
  best <- c(read = Inf, train = Inf)
  for (r in seq_len(rounds)) {
    a <- secs(function() read_all(path))
    b <- secs(function() train_all(path))
    best <- pmin(best, c(a[["secs"]], b[["secs"]]))
    cat(sprintf("%s round %d: read %.2f s (%.0f rows), train %.2f s (%.0f steps)\n",
                basename(path), r, a[["secs"]], a[["out"]], b[["secs"]], b[["out"]]))
  }
  cat(sprintf("%s best: read %.2f s, train %.2f s, training adds %.0f%%\n", basename(path),
              best[["read"]], best[["train"]], 100 * (best[["train"]] / best[["read"]] - 1)))
}
