# The .Call entry points of encoded designs and feature hashing, called
# directly: hashes fixed forever, the rows of an encoded design, and
# training and scoring on them bit for bit as on their CSR matrix.

hand_design <- function() {
  # Features: 0 numeric, 1 and 3 levels of a factor (its second level has
  # none), 4 shared by the factor's third level and the first token.
  list(
    nobs = 4, ncol = 5,
    terms = list(
      list(kind = "numeric", feature = 0L, values = c(2.5, -0, 0, NaN)),
      list(kind = "categorical", codes = c(1L, 0L, 3L, NA), map = c(1L, -1L, 4L), values = NULL),
      list(kind = "tokens", offsets = c(0L, 2L, 2L, 6L, 7L), codes = c(1L, 1L, 1L, 2L, 0L, 1L, 2L),
           map = c(4L, 3L))
    )
  )
}

random_design <- function(nobs) {
  set.seed(20260601)
  lens <- sample(0:4, nobs, replace = TRUE)
  list(
    nobs = nobs, ncol = 12,
    terms = list(
      list(kind = "categorical", codes = sample(0:6, nobs, replace = TRUE),
           map = c(0L, 1L, 2L, 3L, -1L, 4L), values = NULL),
      list(kind = "numeric", feature = 5L, values = ifelse(runif(nobs) < 0.2, 0, rnorm(nobs))),
      list(kind = "categorical", codes = sample(1:4, nobs, replace = TRUE), map = c(6L, 7L, 2L, 8L),
           values = rnorm(nobs)),
      list(kind = "tokens", offsets = c(0L, cumsum(lens)),
           codes = sample(1:5, sum(lens), replace = TRUE), map = c(9L, 10L, 11L, 3L, 9L))
    )
  )
}

encode <- function(design, csc = FALSE) {
  .Call("zendrel_encode", design, csc, PACKAGE = "Zendrel")
}

train <- function(x, layout, y, weights = NULL, epochs = 2) {
  .Call("zendrel_train", x, layout, TRUE, y, weights, NULL, NULL, NULL,
        c(0.5, 1, 0.01, 0.1), as.double(epochs), 2L, 1, NULL, NULL, PACKAGE = "Zendrel")
}

test_that("feature hashes are MurmurHash3 x86_32 under the library's seed, fixed forever", {
  strings <- c("", "a", "abcd", "color=red", "\u00e9t\u00e9")
  want <- c(0x7278F14F, 0x6AD707E3, 0x6649CCA2, 0x1674ABB1, 0xCCD5F3B9)
  expect_identical(.Call("zendrel_hash", strings, 32L, PACKAGE = "Zendrel"), want)
  expect_identical(.Call("zendrel_hash", strings, 10L, PACKAGE = "Zendrel"),
                   as.integer(want %% 1024))
  expect_identical(.Call("zendrel_hash", iconv(strings, "UTF-8", "latin1"), 32L,
                         PACKAGE = "Zendrel"), want)
  # A fresh R session (its own address space and locale) hashes alike.
  fresh <- callr::r(function(s) .Call("zendrel_hash", s, 32L, PACKAGE = "Zendrel"),
                    list(strings), libpath = .libPaths(), package = "Zendrel")
  expect_identical(fresh, want)
})

test_that("hashing refuses NA strings and bits outside 1 .. 30", {
  expect_error(.Call("zendrel_hash", c("a", NA), 10L, PACKAGE = "Zendrel"), "element 2")
  for (bits in c(0L, 31L, NA)) {
    expect_error(.Call("zendrel_hash", "a", bits, PACKAGE = "Zendrel"), "`bits`")
  }
})

test_that("an encoded design's rows are the hand-built matrix, by rows and by columns", {
  rows <- encode(hand_design())
  expect_identical(rows$p, c(0L, 3L, 3L, 5L, 7L))
  expect_identical(rows$idx, c(0L, 1L, 4L, 3L, 4L, 0L, 3L))
  expect_identical(rows$x, c(2.5, 1, 2, 1, 3, NaN, 1))
  cols <- encode(hand_design(), TRUE)
  expect_identical(cols$p, c(0L, 2L, 3L, 3L, 5L, 7L))
  expect_identical(cols$idx, c(0L, 3L, 0L, 2L, 3L, 0L, 2L))
  expect_identical(cols$x, c(2.5, NaN, 1, 1, 1, 2, 3))
  expect_identical(c(rows$nrow, rows$ncol), c(4L, 5L))
})

test_that("training on an encoded design gives the bits of training on its matrix", {
  design <- random_design(500)
  m <- encode(design)
  csr <- methods::new("dgRMatrix", p = m$p, j = m$idx, x = m$x, Dim = c(m$nrow, m$ncol))
  set.seed(7)
  y <- as.double(runif(500) < 0.4)
  weights <- sample(c(0, 0.5, 1, 2), 500, replace = TRUE)
  for (wt in list(NULL, weights)) {
    got <- train(design, 3L, y, wt)
    model <- c("status", "w", "z", "sqgrad", "blocks", "loss")
    expect_identical(got[model], train(csr, 2L, y, wt)[model])
    w <- got$w
    w[3] <- Inf
    for (weights_of_fit in list(got$w, w)) {
      expect_identical(
        .Call("zendrel_predict", design, 3L, TRUE, weights_of_fit, TRUE, 64, PACKAGE = "Zendrel"),
        .Call("zendrel_predict", csr, 2L, TRUE, weights_of_fit, TRUE, 64, PACKAGE = "Zendrel"))
    }
  }
})

test_that("the library refuses an encoded design whose features or codes fall outside", {
  bad_feature <- hand_design()
  bad_feature$terms[[1]]$feature <- 5L
  expect_error(encode(bad_feature), "term 1: `feature`")
  bad_map <- hand_design()
  bad_map$terms[[3]]$map <- c(4L, 5L)
  expect_error(train(bad_map, 3L, c(0, 1, 0, 1)), "term 3: `map`")
  bad_code <- hand_design()
  bad_code$terms[[2]]$codes[2] <- 4L
  expect_error(encode(bad_code), "term 2: `codes`")
  bad_offsets <- hand_design()
  bad_offsets$terms[[3]]$offsets[3] <- 1L
  expect_error(encode(bad_offsets), "term 3: `offsets`")
})

test_that("an encoded matrix, its slots held outside R's heap, reads, copies and saves as usual", {
  x <- Zendrel:::native_encode(random_design(300), csc = TRUE)
  plain <- x
  plain@i <- x@i + 0L
  plain@x <- x@x * 1
  expect_identical(x, plain)
  expect_identical(as.matrix(x), as.matrix(plain))
  expect_identical(as.vector(x %*% seq_len(ncol(x))), as.vector(plain %*% seq_len(ncol(x))))
  expect_identical(x[c(5, 1, 300), 3:7], plain[c(5, 1, 300), 3:7])
  file <- withr::local_tempfile(fileext = ".rds")
  saveRDS(x, file)
  expect_identical(readRDS(file), plain)
  # A change to a copy leaves the original; a change in place stays.
  y <- x
  y@x[1] <- 99
  expect_identical(x, plain)
  expect_identical(y@x[-1], plain@x[-1])
  x@x[2] <- -1
  expect_identical(x@x[-2], plain@x[-2])
  expect_identical(x@x[2], -1)
  rm(y)
  invisible(gc())
  expect_identical(x@i, plain@i)
})

test_that("a categorical term's NA codes read as its level `na`; an `na` outside the levels is refused", {
  d <- hand_design()
  d$terms[[2]]$na <- 1L
  rows <- encode(d)
  # Row 4's NA code now reads as level 1, feature 1.
  expect_identical(rows$p, c(0L, 3L, 3L, 5L, 8L))
  expect_identical(rows$idx, c(0L, 1L, 4L, 3L, 4L, 0L, 1L, 3L))
  expect_identical(rows$x, c(2.5, 1, 2, 1, 3, NaN, 1, 1))
  for (na in list(4L, -1L, 1, c(1L, 2L))) {
    d$terms[[2]]$na <- na
    expect_error(encode(d), "term 2: `na`")
  }
})
