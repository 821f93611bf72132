# kernlab's spam data as two dense benchmark sets, written in the format of
# data.h, with the split and transformation of demo/demo.R: a training set
# of 3000 rows in a fixed random order (the file lists all spam first, which
# online training must not see in that order) and a holdout of the other
# 1601. Every feature is log1p-transformed and standardised with the
# training rows' means and standard deviations; the label is 1 for spam.
#
#   Rscript spam.R DIR

dir <- commandArgs(trailingOnly = TRUE)[1]
data("spam", package = "kernlab", envir = environment())
set.seed(20261222)  # the demo's seed
order <- sample(nrow(spam))
train <- order[1:3000]
test <- order[-(1:3000)]
x <- log1p(as.matrix(spam[, -ncol(spam)]))
center <- colMeans(x[train, ])
scale <- apply(x[train, ], 2, stats::sd)
x <- sweep(sweep(x, 2, center), 2, scale, "/")
y <- as.double(spam$type == "spam")

write_set <- function(rows, name) {
  out <- file.path(dir, name)
  dir.create(out, recursive = TRUE, showWarnings = FALSE)
  writeBin(y[rows], file.path(out, "y.f64"), size = 8, endian = "little")
  writeBin(as.vector(x[rows, ]), file.path(out, "x.f64"), size = 8, endian = "little")
  writeLines(c("kind dense", paste("nrow", length(rows)), paste("ncol", ncol(x)),
               paste("nnz", length(rows) * ncol(x))), file.path(out, "info.txt"))
}
write_set(train, "spam")
write_set(test, "spam_test")
