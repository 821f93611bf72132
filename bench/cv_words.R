# Cross-validation's fixed costs on a bag of words: 24 settings (alpha x
# lambda1 x lambda2) x 5 folds x 5 epochs on 40,000 rows of word counts
# (a generated vocabulary of 2^15 words drawn with a Zipf skew, about 41
# words a row, no intercept), sequential and on 4 multisession workers:
# the first call of a fresh pool (its workers started by future::plan()
# before the clock starts; their loading of future and Zendrel and the
# sending of the data while it runs) and a second call on the same workers. ROUNDS rounds, each on a pool of its own; medians. Prints a
# markdown table (goals: a fresh pool at least 2.5x sequential, a warm one
# at least 3.2x) with the mean number of busy cores of the machine during
# the rounds (other people's work included). THREADS (default 1) is each
# process's `threads`: 1 measures the workers alone; the package default (2)
# lets the sequential run train two settings of a fold side by side too.
#
#   Rscript bench/cv_words.R [ROUNDS] [THREADS]
args <- commandArgs(trailingOnly = TRUE)
rounds <- if (length(args)) as.integer(args[1]) else 3L
threads <- if (length(args) >= 2) as.integer(args[2]) else 1L
suppressPackageStartupMessages({
  library(Zendrel)
  library(Matrix)
})
set.seed(20261226)
n <- 40000
vocab <- 2^15
len <- stats::rpois(n, 40) + 1
words <- sample.int(vocab, sum(len), replace = TRUE, prob = 1 / seq_len(vocab))
x <- Matrix::sparseMatrix(i = rep(seq_len(n), len), j = words, x = 1, dims = c(n, vocab))
y <- stats::rbinom(n, 1, 0.4)
grid <- list(alpha = c(0.05, 0.1, 0.2), lambda1 = c(0, 0.5, 1, 2), lambda2 = c(0, 1))
ticks <- function() {
  v <- as.double(strsplit(readLines("/proc/stat", n = 1), " +")[[1]][-1])
  c(busy = sum(v[1:8]) - v[4] - v[5], total = sum(v[1:8]))
}
run <- function() {
  t0 <- proc.time()[["elapsed"]]
  cv <- do.call(zendrel_cv, c(list(x, y, epochs = 5, intercept = FALSE, progress = FALSE,
                                    threads = threads), grid))
  list(cv = cv, seconds = proc.time()[["elapsed"]] - t0)
}
seq_s <- first <- warm <- double(rounds)
same <- TRUE
from <- ticks()
for (r in seq_len(rounds)) {
  future::plan(future::sequential)
  s <- run()
  seq_s[r] <- s$seconds
  future::plan(future::multisession, workers = 4)
  a <- run()
  b <- run()
  first[r] <- a$seconds
  warm[r] <- b$seconds
  same <- same && identical(a$cv, s$cv) && identical(b$cv, s$cv)
  future::plan(future::sequential)
}
d <- ticks() - from
busy <- parallel::detectCores() * d[["busy"]] / d[["total"]]
cat(sprintf("threads = %d in every process\n\n", threads))
cat("| run | seconds | speed-up |\n|---|---|---|\n")
cat(sprintf("| sequential | %.2f | 1 |\n", median(seq_s)))
cat(sprintf("| 4 workers, first call of a fresh pool | %.2f | %.2f |\n", median(first),
            median(seq_s) / median(first)))
cat(sprintf("| 4 workers, second call | %.2f | %.2f |\n", median(warm),
            median(seq_s) / median(warm)))
cat(sprintf("\nIdentical to sequential: %s. Busy cores during the rounds: %.1f of %d.\n", same,
            busy, parallel::detectCores()))
