# The generated data frame of the encoding benchmarks, written as an RDS
# file: 10^6 rows of 8 factor columns c1 .. c8 of 10 to 10^5 levels
# (log-spaced), each level drawn with a Zipf-like skew (weight 1 / rank),
# 0.1% of each column NA; 2 Gaussian numeric columns n1, n2 (n2 with 0.1%
# NA); and a 0/1 label from a logistic ground truth over the first four
# factors' levels and both numbers. From a fixed seed.
#
#   Rscript frame.R FILE

file <- commandArgs(trailingOnly = TRUE)[1]
set.seed(20260107)
n <- 1e6
levels_of <- round(10^seq(1, 5, length.out = 8))
df <- list()
score <- double(n)
for (k in seq_along(levels_of)) {
  L <- levels_of[k]
  codes <- sample.int(L, n, replace = TRUE, prob = 1 / seq_len(L))
  if (k <= 4) score <- score + stats::rnorm(L, sd = 0.6)[codes]
  codes[sample.int(n, n / 1000)] <- NA
  df[[paste0("c", k)]] <- factor(codes, levels = seq_len(L), labels = paste0("v", seq_len(L)))
}
df$n1 <- stats::rnorm(n)
df$n2 <- stats::rnorm(n)
score <- score + 0.8 * df$n1 - 0.5 * df$n2 - 0.3
df$n2[sample.int(n, n / 1000)] <- NA
df$label <- as.double(stats::runif(n) < stats::plogis(score))
df <- as.data.frame(df)
saveRDS(df, file, compress = FALSE)
