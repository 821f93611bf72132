# The live learner's per-call cost at 2^20 features: the median time of a
# one-row zendrel_update() and predict() from R, the row prepared
# beforehand, for a one-row dgRMatrix, a named numeric vector and (through
# a hashed formula encoding) a one-row data frame; one-row
# zendrel_continue() (median, and mean with the collections it sets off)
# and predict() on a fit beside them, and predict() of all the rows at
# once; then rows sliced
# as users slice them from a 2^18-feature bag of words with column names
# (X[i, , drop = FALSE] of a dgCMatrix and of a dgRMatrix, which is a
# dgTMatrix; X[i, ] as a named vector, and its non-zeros), each beside the
# checked path it took before, and a dgCMatrix row sliced in the call. Run as
# `Rscript bench/learner.R` with R_LIBS naming the library Zendrel is
# installed in; prints one line per case, in microseconds.
suppressPackageStartupMessages({
  library(Zendrel)
  library(Matrix)
})
set.seed(20)
nfeat <- 2^20
calls <- as.integer(Sys.getenv("ZENDREL_BENCH_CALLS", "2000"))
active <- 20
features <- paste0("f", seq_len(nfeat))

# A sparse training set of `n` rows with `active` features each.
rows <- function(n) {
  j <- as.vector(replicate(n, sort(sample.int(nfeat, active)))) - 1L
  new("dgRMatrix", p = as.integer(seq(0, n * active, by = active)), j = j,
      x = rnorm(n * active), Dim = c(as.integer(n), as.integer(nfeat)))
}
x <- rows(calls)
y <- rbinom(calls, 1, 0.5)
# Built by hand: Matrix's own row subsetting may return another class.
one_row <- lapply(seq_len(calls), function(i) {
  k <- (x@p[i] + 1L):x@p[i + 1L]
  new("dgRMatrix", p = c(0L, length(k)), j = x@j[k], x = x@x[k], Dim = c(1L, x@Dim[2]))
})
named <- lapply(seq_len(calls), function(i) {
  r <- one_row[[i]]
  setNames(r@x, features[r@j + 1L])
})

# Median seconds of f(i) over i = 1 .. n, each call timed alone.
median_call <- function(f, n = calls) {
  t <- numeric(n)
  for (i in seq_len(n)) {
    s <- Sys.time()
    f(i)
    t[i] <- as.double(Sys.time()) - as.double(s)
  }
  median(t)
}
report <- function(what, seconds) {
  cat(sprintf("%-48s %10.1f us\n", what, seconds * 1e6))
}

fit <- zendrel(rows(200), rbinom(200, 1, 0.5), progress = FALSE)
fit$features <- features
learner <- zendrel_learner(fit)
invisible(predict(learner, named[[1]]))  # builds the index of names once

report("update, one-row dgRMatrix", median_call(function(i) zendrel_update(learner, one_row[[i]], y[i])))
report("update, named numeric vector", median_call(function(i) zendrel_update(learner, named[[i]], y[i])))
report("predict, one-row dgRMatrix", median_call(function(i) predict(learner, one_row[[i]])))
report("predict, named numeric vector", median_call(function(i) predict(learner, named[[i]])))

# One-row calls on a fit: the median, and the mean with the collections of
# R's heap that the calls set off (a continued fit is a new 24 MB model).
# Several rounds of calls, each row once.
slow <- min(calls, 200)
mean_call <- function(f, n) {
  s <- Sys.time()
  for (i in seq_len(n)) f(i)
  (as.double(Sys.time()) - as.double(s)) / n
}
continue_one <- function(i) zendrel_continue(fit, one_row[[i]], y[i], progress = FALSE)
report("zendrel_continue(), one-row dgRMatrix", median_call(continue_one, slow))
report("  mean, collections included", mean_call(continue_one, slow))
report("predict(fit), one-row dgRMatrix", median_call(function(i) predict(fit, one_row[[i]]), slow))
# A one-row dgCMatrix of 2^20 columns carries 4 MB of column offsets: a
# few of them made beforehand.
one_csc <- lapply(one_row[1:20], function(r) methods::as(r, "CsparseMatrix"))
report("predict(fit), one-row dgCMatrix", median_call(function(i) predict(fit, one_csc[[i]]), 20))
rm(one_csc)
report("predict(fit), all rows of x at once (per call)", median_call(function(i) predict(fit, x), 20))

# Rows sliced from a bag of words of 2^18 named columns, the slices made
# beforehand; the checked path (every check in R) beside each.
words <- 2^18
bag <- local({
  n <- 400
  j <- as.vector(replicate(n, sort(sample.int(words, active)))) - 1L
  m <- new("dgRMatrix", p = as.integer(seq(0, n * active, by = active)), j = j,
           x = as.double(rpois(n * active, 2) + 1), Dim = c(as.integer(n), as.integer(words)),
           Dimnames = list(NULL, paste0("w", seq_len(words))))
  list(csr = m, csc = as(m, "CsparseMatrix"))
})
by <- rbinom(nrow(bag$csr), 1, 0.5)
bag_fit <- zendrel(bag$csc[1:200, ], by[1:200], progress = FALSE)
bag_learner <- zendrel_learner(bag_fit)
slices <- 201:400
sliced <- list(
  "dgCMatrix X[i, , drop = FALSE]" = lapply(slices, function(i) bag$csc[i, , drop = FALSE]),
  "dgRMatrix X[i, , drop = FALSE] (dgTMatrix)" = lapply(slices, function(i) bag$csr[i, , drop = FALSE]),
  "named vector, non-zeros of X[i, ]" = lapply(slices, function(i) { v <- bag$csc[i, ]; v[v != 0] })
)
invisible(predict(bag_learner, sliced[[3]][[1]]))  # builds the index of names once
checked_update <- getFromNamespace("checked_update", "Zendrel")
checked_predict <- getFromNamespace("checked_predict", "Zendrel")
for (form in names(sliced)) {
  r <- sliced[[form]]
  report(paste("update, sliced", form), median_call(function(i) {
    zendrel_update(bag_learner, r[[i]], by[slices[i]])
  }, length(r)))
  report(paste("  before: checked path"), median_call(function(i) {
    checked_update(bag_learner, r[[i]], by[slices[i]], NULL)
  }, length(r)))
  report(paste("predict, sliced", form), median_call(function(i) predict(bag_learner, r[[i]]),
                                                     length(r)))
  report(paste("  before: checked path"), median_call(function(i) {
    checked_predict(bag_learner, r[[i]], , "response")
  }, length(r)))
}
again <- sliced[[1]][[1]]
report("update, the same dgCMatrix slice again (in cache)", median_call(function(i) {
  zendrel_update(bag_learner, again, by[slices[i]])
}, length(slices)))
# As users write it, the row sliced in the call: the slicing alone beside
# it (it writes the slice's column offsets, which the update then reads
# from the cache).
report("X[i, , drop = FALSE] of the dgCMatrix alone", median_call(function(i) {
  bag$csc[slices[i], , drop = FALSE]
}, length(slices)))
report("update, sliced in the call from the dgCMatrix", median_call(function(i) {
  zendrel_update(bag_learner, bag$csc[slices[i], , drop = FALSE], by[slices[i]])
}, length(slices)))
full <- lapply(slices[1:20], function(i) bag$csc[i, ])
report("update, sliced X[i, ] (all 2^18 named)", median_call(function(i) {
  zendrel_update(bag_learner, full[[i]], by[slices[i]])
}, length(full)))

# A formula fit hashed into 2^20 buckets, fed one-row data frames.
n <- calls
df <- data.frame(
  shop = factor(sample(sprintf("shop%04d", 1:5000), n, TRUE)),
  item = sample(sprintf("item%05d", 1:50000), n, TRUE),
  price = round(rlnorm(n, 3), 2),
  weekend = sample(c(TRUE, FALSE), n, TRUE)
)
df$bought <- rbinom(n, 1, 0.3)
hfit <- zendrel(bought ~ shop + item + price + weekend + shop:weekend, df[1:100, ],
                hash_bits = 20, progress = FALSE)
hlearner <- zendrel_learner(hfit)
frames <- lapply(seq_len(n), function(i) df[i, ])
report("update, one-row data frame (hashed formula)", median_call(function(i) {
  zendrel_update(hlearner, frames[[i]])
}))
report("predict, one-row data frame (hashed formula)", median_call(function(i) {
  predict(hlearner, frames[[i]])
}))
