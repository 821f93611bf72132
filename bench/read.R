# Reads a benchmark data directory (see data.h): sparse sets become a
# dgCMatrix straight from their column arrays (or, with layout = "csr", a
# dgRMatrix from their row arrays: the same matrix as as(x, "RsparseMatrix"),
# without a conversion's passing memory), dense ones a matrix.

read_info <- function(dir) {
  kv <- utils::read.table(file.path(dir, "info.txt"), colClasses = "character")
  stats::setNames(kv$V2, kv$V1)
}

read_set <- function(dir, layout = c("csc", "csr")) {
  layout <- match.arg(layout)
  info <- read_info(dir)
  nrow <- as.integer(info[["nrow"]])
  ncol <- as.integer(info[["ncol"]])
  nnz <- as.double(info[["nnz"]])
  bin <- function(name, what, n) {
    readBin(file.path(dir, name), what, n = n, size = if (what == "double") 8 else 4,
            endian = "little")
  }
  y <- bin("y.f64", "double", nrow)
  x <- if (info[["kind"]] == "sparse" && layout == "csr") {
    methods::new("dgRMatrix",
      j = bin("csr_idx.i32", "integer", nnz),
      p = bin("csr_ptr.i32", "integer", nrow + 1),
      x = bin("csr_val.f64", "double", nnz),
      Dim = c(nrow, ncol))
  } else if (info[["kind"]] == "sparse") {
    methods::new("dgCMatrix",
      i = bin("csc_idx.i32", "integer", nnz),
      p = bin("csc_ptr.i32", "integer", ncol + 1),
      x = bin("csc_val.f64", "double", nnz),
      Dim = c(nrow, ncol))
  } else {
    matrix(bin("x.f64", "double", nnz), nrow, ncol)
  }
  list(x = x, y = y, kind = info[["kind"]], values = nnz)
}
