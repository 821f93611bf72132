# Multinomial speed: one epoch of 5 classes on 10^6 sparse rows of 2^20
# features (20 indicator features a row), Zendrel's softmax (one pass over
# the rows, every class updated in it) beside scikit-learn's SGDClassifier
# one-versus-rest (log loss, one epoch: one pass per class). Each contestant
# runs ROUNDS times in a fresh process, interleaved; the report gives the
# median time of each and their ratio.
#
#   Rscript bench/families_speed.R OUT [ROUNDS]
#
# OUT is a folder for the data (made once) and the results.
args <- commandArgs(trailingOnly = TRUE)
out <- if (length(args) >= 1) args[[1]] else "build/bench/families"
rounds <- if (length(args) >= 2) as.integer(args[[2]]) else 3L
dir.create(out, recursive = TRUE, showWarnings = FALSE)
n <- 1e6
p <- 2^20
k <- 20
classes <- 5
data <- file.path(out, "speed")
if (!file.exists(file.path(data, "done"))) {
  dir.create(data, showWarnings = FALSE)
  set.seed(20261226)
  # Each row: k distinct features drawn with replacement from a skewed
  # popularity (as hashed categorical data), kept sorted.
  pop <- rexp(p)^2
  j <- sample.int(p, n * k, replace = TRUE, prob = pop) - 1L
  rows <- rep(seq_len(n) - 1L, each = k)
  key <- unique(as.double(rows) * p + j)
  key <- sort(key)
  rows <- as.integer(key %/% p)
  j <- as.integer(key %% p)
  ptr <- c(0L, cumsum(tabulate(rows + 1L, n)))
  beta <- matrix(rnorm(p * classes, sd = 0.5), p, classes)
  score <- matrix(0, n, classes)
  for (c in seq_len(classes)) score[, c] <- rowsum(beta[j + 1, c], rows, reorder = TRUE)[, 1]
  y <- max.col(score + matrix(-log(-log(runif(n * classes))), n, classes)) - 1L
  writeBin(as.integer(ptr), file.path(data, "ptr.i32"), size = 4)
  writeBin(j, file.path(data, "idx.i32"), size = 4)
  writeBin(as.double(y), file.path(data, "y.f64"))
  writeLines(format(c(n, p, length(j)), scientific = FALSE), file.path(data, "info.txt"))
  file.create(file.path(data, "done"))
}

zendrel_round <- function() {
  script <- sprintf('
    suppressPackageStartupMessages({library(Zendrel); library(Matrix)})
    d <- "%s"
    info <- as.numeric(readLines(file.path(d, "info.txt")))
    ptr <- readBin(file.path(d, "ptr.i32"), "integer", info[1] + 1, size = 4)
    idx <- readBin(file.path(d, "idx.i32"), "integer", info[3], size = 4)
    y <- readBin(file.path(d, "y.f64"), "double", info[1])
    x <- new("dgRMatrix", p = ptr, j = idx, x = rep(1, info[3]), Dim = as.integer(info[1:2]))
    cls <- factor(y, levels = 0:4, labels = paste0("c", 0:4))
    t <- system.time(fit <- zendrel(x, cls, family = "multinomial", epochs = 1,
                                    progress = FALSE, save_loss = FALSE))[["elapsed"]]
    cat(t, "\\n")', data)
  f <- tempfile(fileext = ".R")
  writeLines(script, f)
  as.numeric(system2("Rscript", f, stdout = TRUE, env = "OPENBLAS_NUM_THREADS=1"))
}

sklearn_round <- function() {
  script <- sprintf('
import time, numpy as np, scipy.sparse as sp
from sklearn.linear_model import SGDClassifier
d = "%s"
n, p, nnz = [int(float(v)) for v in open(d + "/info.txt").read().split()]
ptr = np.fromfile(d + "/ptr.i32", dtype="<i4")
idx = np.fromfile(d + "/idx.i32", dtype="<i4")
y = np.fromfile(d + "/y.f64", dtype="<f8")
x = sp.csr_matrix((np.ones(nnz), idx, ptr), shape=(n, p))
m = SGDClassifier(loss="log_loss", penalty=None, max_iter=1, tol=None, shuffle=False,
                  learning_rate="optimal", n_jobs=1)
import warnings
warnings.simplefilter("ignore")
t0 = time.perf_counter()
m.fit(x, y)
print(time.perf_counter() - t0)', data)
  f <- tempfile(fileext = ".py")
  writeLines(script, f)
  as.numeric(system2("/usr/bin/python3", f, stdout = TRUE, env = "OMP_NUM_THREADS=1"))
}

times <- data.frame(round = integer(0), zendrel = double(0), sklearn_ovr = double(0))
for (r in seq_len(rounds)) {
  times[r, ] <- list(r, zendrel_round(), sklearn_round())
}
res <- data.frame(contestant = c("Zendrel multinomial (1 pass, 5 classes)",
                                 "scikit-learn SGD one-versus-rest (5 passes)"),
                  median_seconds = c(stats::median(times$zendrel), stats::median(times$sklearn_ovr)))
res$ratio <- res$median_seconds / res$median_seconds[2]
print(times, row.names = FALSE)
print(res, row.names = FALSE, digits = 3)
write.csv(times, file.path(out, "speed_rounds.csv"), row.names = FALSE)
write.csv(res, file.path(out, "speed.csv"), row.names = FALSE)
