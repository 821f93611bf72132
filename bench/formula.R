# Formula fits against fits of the matrix the same formula encodes to, one
# process, rounds interleaved, medians reported: zendrel(y ~ ., df) against
# zendrel(x, y) with x = zendrel_encode(y ~ ., df) made before the clock
# (a dgCMatrix, the encoder's default), one epoch and five; and
# zendrel_cv() through the formula against zendrel_cv() on the matrix
# (4 settings x 5 folds x 3 epochs, sequential). Two generated frames:
#   wide: 8,190 rows, 1,500 numeric columns of counts (95% zeros), one
#         Gaussian column, a factor of 26 levels and a character column of 3
#   long: 500,000 rows of 8 character columns of 10 to 10^4 levels
# Prints a markdown table: seconds of each and the ratio formula / matrix
# (goal: at most 1.3).
#
#   Rscript bench/formula.R [ROUNDS]
args <- commandArgs(trailingOnly = TRUE)
rounds <- if (length(args)) as.integer(args[1]) else 3L
suppressPackageStartupMessages({
  library(Zendrel)
  library(Matrix)
})
set.seed(20261226)
n <- 8190
wide <- as.data.frame(matrix(rpois(n * 1500, 0.05) * 1.0, n))
wide$f1 <- factor(sample(letters, n, TRUE))
wide$f2 <- sample(c("a", "b", "c"), n, TRUE)
wide$n3 <- rnorm(n)
wide$y <- rbinom(n, 1, 0.4)
n <- 5e5
long <- as.data.frame(lapply(stats::setNames(1:8, paste0("c", 1:8)), function(k) {
  sample(paste0("v", seq_len(round(10^(1 + (k - 1) * 3 / 7)))), n, TRUE)
}))
long$y <- rbinom(n, 1, 0.4)
frames <- list(wide = wide, long = long)
mats <- lapply(frames, function(df) zendrel_encode(y ~ ., df))
time <- function(f) {
  gc()
  t <- proc.time()[["elapsed"]]
  f()
  proc.time()[["elapsed"]] - t
}
grid <- list(alpha = c(0.1, 0.3), lambda1 = c(0, 1))
runs <- list(
  "fit, 1 epoch" = list(
    formula = function(df) zendrel(y ~ ., df, progress = FALSE),
    matrix = function(df, x) zendrel(x, df$y, progress = FALSE)),
  "fit, 5 epochs" = list(
    formula = function(df) zendrel(y ~ ., df, epochs = 5, progress = FALSE),
    matrix = function(df, x) zendrel(x, df$y, epochs = 5, progress = FALSE)),
  "cv, 4 settings x 5 folds x 3 epochs" = list(
    formula = function(df) do.call(zendrel_cv, c(list(y ~ ., data = df, epochs = 3,
                                                       progress = FALSE), grid)),
    matrix = function(df, x) do.call(zendrel_cv, c(list(x, df$y, epochs = 3,
                                                        progress = FALSE), grid)))
)
cat("| frame | call | formula s | matrix s | formula / matrix |\n|---|---|---|---|---|\n")
for (fr in names(frames)) {
  df <- frames[[fr]]
  x <- mats[[fr]]
  for (call in names(runs)) {
    tf <- tm <- double(rounds)
    for (r in seq_len(rounds)) {
      tf[r] <- time(function() runs[[call]]$formula(df))
      tm[r] <- time(function() runs[[call]]$matrix(df, x))
    }
    cat(sprintf("| %s | %s | %.3f | %.3f | %.2f |\n", fr, call, median(tf), median(tm),
                median(tf) / median(tm)))
  }
}
