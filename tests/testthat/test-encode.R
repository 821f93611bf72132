# The stored encoding: the features each column class makes, the library's
# encoder against the literal one, hashing into buckets.

test_that("each column class makes its features, in order of first appearance", {
  d <- data.frame(n = c(1.5, 0, NA), f = factor(c("a", NA, "b")), ch = c("x", "x", NA),
                  lg = c(TRUE, NA, FALSE), y = c(1, 0, 1))
  d$tok <- list(c("p", "q", "p"), character(0), "q")
  x <- zendrel_encode(y ~ n + f + ch + lg + tok + f:ch + n:f, d, na_numeric = "zero",
                      standardize = FALSE)
  want <- list(
    c("n", 1, 1.5), c("f=a", 1, 1), c("ch=x", 1, 1), c("lg=TRUE", 1, 1), c("tok=p", 1, 2),
    c("tok=q", 1, 1), c("f=a:ch=x", 1, 1), c("n:f=a", 1, 1.5),
    c("f=NA", 2, 1), c("ch=x", 2, 1), c("lg=NA", 2, 1), c("f=NA:ch=x", 2, 1), c("n:f=NA", 2, 0),
    c("n=NA", 3, 1), c("f=b", 3, 1), c("ch=NA", 3, 1), c("lg=FALSE", 3, 1), c("tok=q", 3, 1),
    c("f=b:ch=NA", 3, 1), c("n:f=b", 3, 0)
  )
  names <- unique(vapply(want, `[`, "", 1))
  dense <- matrix(0, 3, length(names), dimnames = list(NULL, names))
  for (w in want) dense[as.integer(w[2]), w[1]] <- as.double(w[3])
  expect_identical(colnames(x), names)
  expect_identical(as.matrix(x), dense)
  # A value 0 is absent, not stored.
  expect_identical(length(x@x), sum(dense != 0))
})

test_that("the encoder agrees with Matrix::sparse.model.matrix keeping every level", {
  df <- make_frame()
  df <- df[stats::complete.cases(df[c("colour", "shape")]), ]
  df$colour <- droplevels(df$colour)
  df$shape <- factor(df$shape)
  f <- label ~ colour + shape + size + count + colour:shape + size:shape + size:count
  ours <- as.matrix(zendrel_encode(f, df, standardize = FALSE))
  colnames(ours) <- gsub("=", "", colnames(ours))
  every_level <- lapply(df[c("colour", "shape")], stats::contrasts, contrasts = FALSE)
  mm <- as.matrix(Matrix::sparse.model.matrix(f, df, contrasts.arg = every_level))[, -1]
  shared <- intersect(colnames(mm), colnames(ours))
  expect_setequal(shared, colnames(ours))
  expect_identical(unname(ours[, shared]), unname(mm[, shared]))
  # Columns only model.matrix has are combinations no row holds.
  expect_true(all(mm[, setdiff(colnames(mm), shared)] == 0))
})

test_that("the library encodes every design as the literal encoder does, bit for bit", {
  df <- make_frame()
  df$size[c(2, 9)] <- NA
  for (bits in list(NULL, 3, 10)) {
    fit <- zendrel(label ~ . + colour:shape:big + size:count + size:shape, df,
                   hash_bits = bits, na_numeric = "zero", progress = FALSE)
    coded <- Zendrel:::encode_frame(fit$encoding, fit$features, df, "data", grow = FALSE)
    ref <- Zendrel:::encoded_as_csr(coded$design)
    ref@Dimnames <- list(NULL, fit$features)
    expect_identical(zendrel_encode(fit, df, sparse = "csr"), ref)
    expect_identical(zendrel_encode(fit, df), Zendrel:::csr_as_csc(ref))
  }
})

test_that("a hashed feature falls in the bucket of its name's hash", {
  df <- make_frame()
  f <- label ~ colour + shape + big + tags + count + colour:shape
  named <- zendrel_encode(f, df)
  for (bits in c(3, 8)) {
    fit <- zendrel(f, df, hash_bits = bits, progress = FALSE)
    bucket <- Zendrel:::native_hash(colnames(named), bits)
    into <- Matrix::sparseMatrix(i = seq_along(bucket), j = bucket + 1, x = 1,
                                 dims = c(length(bucket), 2^bits))
    expect_identical(as.matrix(zendrel_encode(fit, df)), unname(as.matrix(named %*% into)))
    expect_identical(fit$nfeat, 2^bits)
    used <- length(unique(bucket))
    expect_identical(Zendrel:::hash_collisions(fit),
                     data.frame(names = as.double(ncol(named)), buckets = as.double(used),
                                collisions = as.double(ncol(named) - used)))
  }
})

test_that("strings equal in another encoding are one level, and an NA level and NA codes one", {
  e <- "\u00e9"
  d <- data.frame(ch = c(iconv(e, "UTF-8", "latin1"), "b", e, NA), y = c(1, 0, 1, 0))
  # A factor whose labels hold NA while some of its codes are NA as well.
  d$h <- structure(c(2L, NA, 1L, 2L), levels = c("m", NA), class = "factor")
  d$g <- factor(c("u", "v", "v", "u"))
  x <- zendrel_encode(y ~ ch + h + h:g, d)
  expect_identical(colnames(x), c(paste0("ch=", e), "h=NA", "h=NA:g=u", "ch=b", "h=NA:g=v",
                                  "h=m", "h=m:g=v", "ch=NA"))
  rows <- list(c(1, 2, 3), c(2, 4, 5), c(1, 6, 7), c(2, 3, 8))
  dense <- matrix(0, 4, 8)
  for (r in 1:4) dense[r, rows[[r]]] <- 1
  expect_identical(unname(as.matrix(x)), dense)
  hashed <- zendrel(y ~ ch, d[c(3, 1), ], hash_bits = 10, progress = FALSE)
  expect_identical(Zendrel:::hash_collisions(hashed)$names, 1)
  bad <- d
  bad$g <- structure(c(1L, 3L, 1L, 1L), levels = c("u", "v"), class = "factor")
  expect_error(zendrel_encode(y ~ g, bad), "codes fall outside its levels")
})

test_that("a factor alone is read in place: its own codes, a map over all its levels and NA", {
  df <- make_frame()
  fit <- zendrel(label ~ colour + shape, df[1:20, ], progress = FALSE)
  coded <- Zendrel:::encode_frame(fit$encoding, fit$features, df, "data", grow = FALSE)
  term <- coded$design$terms[[1]]
  expect_identical(term$codes, df$colour)
  expect_identical(term$na, nlevels(df$colour) + 1L)
  # Every level has its slot, "grey" (held by no row) and levels unseen in
  # training without a feature.
  want <- match(paste0("colour=", c(levels(df$colour), "NA")), fit$features) - 1L
  want[is.na(want)] <- -1L
  expect_identical(term$map, want)
  # A character column is numbered once, its codes read as they are.
  shape <- coded$design$terms[[2]]
  expect_identical(shape$codes, match(df$shape, unique(df$shape)))
})
