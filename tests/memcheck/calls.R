# Every entry point that R can call through .C, on dense, sparse and empty
# inputs, then the exported functions on top of them; run under valgrind by
# tests/memcheck/run. Each call's results are checked only for shape: what
# matters here is what valgrind sees. sigmoid() and print_matrix() take
# their arguments by value and cannot be called through .C.
suppressPackageStartupMessages(library(Zendrel))

lib <- function(name, ...) .C(name, ..., NAOK = TRUE, PACKAGE = "Zendrel")

train_dense <- function(X, y, epochs = 2L, save_loss = 1L) {
  nobs <- nrow(X)
  nfeat <- ncol(X)
  lib("lognet_qorvax", X = as.double(X), w = double(nfeat), y = as.double(y),
      nobs = as.integer(nobs), nfeat = as.integer(nfeat), z = double(nfeat),
      sqgrad = double(nfeat), loss = double(if (save_loss) epochs * nobs else 0),
      epochs = as.integer(epochs), alpha = 0.1, beta = 1, lambda1 = 0.01, lambda2 = 0.01,
      save_loss = as.integer(save_loss))
}

# colptr and rowidx zero-based, as the library takes them.
train_sparse <- function(xval, colptr, rowidx, y, nobs, epochs = 2L, save_loss = 1L) {
  nfeat <- length(colptr) - 1L
  lib("splognet_qorvax", xval = as.double(xval), colptr = as.integer(colptr),
      rowidx = as.integer(rowidx), w = double(nfeat), y = as.double(y),
      nobs = as.integer(nobs), nfeat = as.integer(nfeat), z = double(nfeat),
      sqgrad = double(nfeat), loss = double(if (save_loss) epochs * nobs else 0),
      epochs = as.integer(epochs), alpha = 0.1, beta = 1, lambda1 = 0.01, lambda2 = 0.01,
      save_loss = as.integer(save_loss))
}

# A dense matrix in compressed-sparse-column form, every non-zero stored.
to_csc <- function(X) {
  nz <- X != 0
  list(xval = X[nz], rowidx = (row(X)[nz]) - 1L,
       colptr = c(0L, cumsum(colSums(nz))))
}

predict_dense <- function(X, w) {
  lib("lognet_predict", X = as.double(X), w = as.double(w), out = double(nrow(X)),
      nobs = as.integer(nrow(X)), nfeat = as.integer(ncol(X)))
}

set.seed(1)
X <- matrix(rnorm(300 * 12) * rbinom(300 * 12, 1, 0.4), 300, 12)
y <- rbinom(300, 1, 0.5)
full <- matrix(rnorm(200 * 6), 200, 6)  # no zeros: every feature active in every row
odd <- X[1:40, ]
odd[3, 2] <- NaN
odd[5, 4] <- Inf

stopifnot(
  length(train_dense(X, y)$loss) == 600,
  length(train_dense(X, y, save_loss = 0L)$loss) == 0,
  length(train_dense(full, y[1:200])$w) == 6,
  length(train_dense(odd, y[1:40])$w) == 12,
  length(train_dense(X[0, , drop = FALSE], double(0))$w) == 12,  # no rows
  length(train_dense(X, y, epochs = 0L)$w) == 12,                 # no passes
  length(train_dense(X[, 0, drop = FALSE], y)$loss) == 600        # no features
)

s <- to_csc(X)
stopifnot(
  length(train_sparse(s$xval, s$colptr, s$rowidx, y, 300)$loss) == 600,
  length(train_sparse(s$xval, s$colptr, s$rowidx, y, 300, save_loss = 0L)$w) == 12,
  # rows backwards, repeated and out of range; an empty column; a stored 0
  length(train_sparse(c(1, 2, 0, 3, 4, 5, 6), c(0L, 3L, 3L, 7L), c(0L, 2L, 1L, 1L, 1L, -1L, 9L),
                      c(1, 0, 1), 3)$w) == 3,
  length(train_sparse(double(0), 0L, integer(0), double(0), 0)$w) == 0,  # nothing at all
  length(train_sparse(double(0), integer(13), integer(0), y, 300)$w) == 12  # no values
)
# Large enough that the row index takes its scratch in big blocks.
big <- matrix(rnorm(40000 * 8), 40000, 8)
b <- to_csc(big)
stopifnot(length(train_sparse(b$xval, b$colptr, b$rowidx, rbinom(40000, 1, 0.5), 40000,
                              epochs = 1L)$w) == 8)

w <- rnorm(12)
stopifnot(
  length(predict_dense(X, w)$out) == 300,
  length(predict_dense(X[0, , drop = FALSE], w)$out) == 0,
  all(predict_dense(X[, 0, drop = FALSE], double(0))$out == 0.5)
)
invisible(.C("splognet_predict", PACKAGE = "Zendrel"))

# The exported functions, dense and sparse.
colnames(X) <- paste0("x", 1:12)
fit <- zendrel(X, y, epochs = 2)
fit2 <- zendrel_continue(fit, X, y)
stopifnot(length(predict(fit2, X)) == 300, length(coef(fit2)) == 13)
capture.output(print(fit2), summary(fit2))
if (requireNamespace("Matrix", quietly = TRUE)) {
  sx <- Matrix::Matrix(X, sparse = TRUE)
  sfit <- zendrel(sx, y)
  sfit <- zendrel_continue(sfit, sx, y, epochs = 2)
  stopifnot(length(predict(sfit, sx)) == 300)
}
empty <- zendrel(X, y, epochs = 0)
stopifnot(length(predict(empty, X[0, , drop = FALSE])) == 0)

# Held-out evaluations and early stopping inside the training call.
vfit <- zendrel(X[1:200, ], y[1:200], epochs = 4, validation = list(x = X[201:300, ], y = y[201:300]),
                validation_every = 50, early_stopping = 2)
stopifnot(nrow(vfit$validation) > 0)

# A data frame through the encoder: factors, NA levels, tokens, an
# interaction, dictionary and hashed; its matrix; the live learner.
df <- data.frame(colour = factor(sample(c("red", "blue", NA), 120, TRUE)),
                 size = round(rnorm(120), 2), label = rbinom(120, 1, 0.5))
df$tags <- lapply(sample(0:2, 120, TRUE), function(k) sample(c("a", "b", "c"), k, TRUE))
ffit <- zendrel(label ~ colour + size + tags + colour:size, df[1:80, ])
ffit <- zendrel_continue(ffit, data = df[81:120, ])
hfit <- zendrel(label ~ ., df, hash_bits = 6)
stopifnot(length(predict(ffit, newdata = df)) == 120, length(predict(hfit, newdata = df)) == 120)
if (requireNamespace("Matrix", quietly = TRUE)) {
  stopifnot(nrow(zendrel_encode(ffit, df)) == 120)
}
learner <- zendrel_learner(ffit)
for (i in 1:5) zendrel_update(learner, df[i, ], df$label[i])
v <- zendrel_learner(fit)
for (i in 1:5) zendrel_update(v, X[i, ], y[i])
stopifnot(length(predict(learner, newdata = df[1, ])) == 1, length(predict(v, X[1, ])) == 1)

# The svmlight reader, plain and gzip, on its thread.
svm <- tempfile(fileext = ".svm")
writeLines(c("1 1:0.5 3:1", "-1 2:1", "# a comment", "0 1:2 4:-1.5"), svm)
gz <- tempfile(fileext = ".svm.gz")
con <- gzfile(gz, "w")
writeLines(readLines(svm), con)
close(con)
if (requireNamespace("Matrix", quietly = TRUE)) {
  for (f in c(svm, gz)) {
    stopifnot(zendrel_stream(svmlight_source(f, chunk_rows = 2), epochs = 2,
                             progress = FALSE)$steps == 6)
  }
}

# The CSV reader, plain and gzip, on its thread; and its errors (a cut
# gzip file, a quote left open), whose reader must still be freed.
csv <- tempfile(fileext = ".csv")
writeLines(c("colour,size,label", "red,1,1", "\"bl\nue\",2,0", "red,3,0"), csv)
csv_gz <- tempfile(fileext = ".csv.gz")
con <- gzfile(csv_gz, "w")
writeLines(readLines(csv), con)
close(con)
if (requireNamespace("readr", quietly = TRUE)) {
  for (f in c(csv, csv_gz)) {
    stopifnot(zendrel_stream(csv_source(f, chunk_rows = 2), label ~ ., epochs = 2,
                             progress = FALSE)$steps == 6)
  }
  cut <- tempfile(fileext = ".csv.gz")
  writeBin(readBin(csv_gz, "raw", 1e4)[1:30], cut)
  open_quote <- tempfile(fileext = ".csv")
  writeLines(c("colour,size,label", "red,1,1", "\"blue,2,0"), open_quote)
  for (f in c(cut, open_quote)) {
    stopifnot(inherits(try(zendrel_stream(csv_source(f, chunk_rows = 1), label ~ .,
                                          progress = FALSE), silent = TRUE), "try-error"))
  }
}

cat("memcheck calls: done\n")
