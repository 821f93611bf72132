# Checkpoints that cannot lose the last good one: a save that fails (a full
# disk) is an error naming it and leaves it readable; temporary files of a
# killed save are removed; a resume with another source is refused, by its
# fingerprint or by the rows it skips.

ck_frame <- function(n = 60, seed = 20261226) {
  set.seed(seed)
  df <- data.frame(colour = sample(c("red", "blue", "green"), n, TRUE),
                   size = round(rnorm(n), 2))
  df$label <- rbinom(n, 1, plogis(df$size))
  df
}

# A source of the rows of a frame, `rows` at a time, that calls `hook`
# before giving chunk k.
frame_chunks <- function(df, rows, hook = function(k) NULL) {
  at <- 0
  k <- 0
  f <- function() {
    if (at >= nrow(df)) return(NULL)
    k <<- k + 1
    hook(k)
    r <- seq(at + 1, min(nrow(df), at + rows))
    at <<- max(r)
    df[r, , drop = FALSE]
  }
  chunk_source(f, rewind = function() at <<- 0)
}

test_that("a save on a full disk is an error naming the last good checkpoint, which still reads", {
  skip_on_os(c("windows", "mac"))
  dir <- withr::local_tempdir()
  mounted <- Sys.info()[["user"]] == "root" &&
    system2("mount", c("-t", "tmpfs", "-o", "size=256k", "tmpfs", dir), stdout = FALSE,
            stderr = FALSE) == 0
  skip_if(!mounted, "a small tmpfs cannot be mounted here (it needs root)")
  on.exit(system2("umount", dir), add = TRUE)
  df <- ck_frame()
  path <- file.path(dir, "ck.rds")
  filler <- file.path(dir, "filler")
  # Before chunk 3, the disk fills up: the checkpoint of chunk 2 is the last good one.
  fill <- function(k) {
    if (k != 3) return(NULL)
    # Blocks until the file stops growing: a full disk need not say so.
    con <- file(filler, "wb")
    on.exit(close(con))
    size <- -1
    while (size < file.size(filler)) {
      size <- file.size(filler)
      tryCatch({
        writeBin(raw(4096), con)
        flush(con)
      }, error = function(e) NULL, warning = function(w) NULL)
    }
  }
  # standardize = FALSE: no first pass to measure the columns, so the
  # chunks counted are the ones trained.
  err <- tryCatch(zendrel_stream(frame_chunks(df, 7, fill), label ~ colour + size, epochs = 2,
                                 standardize = FALSE, progress = FALSE, checkpoint = path,
                                 checkpoint_every = 0),
                  error = conditionMessage)
  expect_match(err, paste0("`checkpoint` ", path, " could not be written .*; it still holds ",
                           "the last good checkpoint \\(epoch 1, 14 rows of it trained\\)\\."))
  ck <- readRDS(path)
  expect_identical(c(ck$epoch, ck$rows), c(1, 14))
  expect_identical(list.files(dir, all.files = TRUE, no.. = TRUE), c("ck.rds", "filler"))
  unlink(filler)
  ref <- zendrel(label ~ colour + size, df, epochs = 2, standardize = FALSE, progress = FALSE)
  fit <- zendrel_stream(frame_chunks(df, 5), resume = path, progress = FALSE)
  expect_identical(fit[c("w", "z", "sqgrad", "features")], ref[c("w", "z", "sqgrad", "features")])
})

test_that("temporary files left by a killed save are removed by the next save", {
  df <- ck_frame()
  dir <- withr::local_tempdir()
  path <- file.path(dir, "run.rds")
  stale <- file.path(dir, c(".run.rds.tmp-12345-678", ".run.rds-3a4f5e6b7c"))
  kept <- file.path(dir, c(".other.rds.tmp-1-2", "run.rds.bak"))
  file.create(c(stale, kept))
  zendrel_stream(frame_chunks(df, 20), label ~ ., progress = FALSE, checkpoint = path)
  expect_identical(sort(list.files(dir, all.files = TRUE, no.. = TRUE)),
                   sort(c(basename(kept), "run.rds")))
})

test_that("the hash of a pass's rows does not depend on how they are cut into chunks", {
  df <- ck_frame()
  df$when <- factor(sample(c("am", "pm", NA), nrow(df), TRUE))
  df$on <- df$size > 0
  m <- make_data(n = 25)
  S <- methods::as(methods::as(m$x, "CsparseMatrix"), "RsparseMatrix")
  whole <- list(df, list(x = m$x, y = m$y), list(x = S, y = m$y, weights = seq_len(25) / 5))
  for (chunk in whole) {
    n <- Zendrel:::chunk_rows(chunk)
    at_once <- Zendrel:::add_rows_hash(c(0, 0), chunk, 1)
    for (rows in c(1, 7)) {
      h <- c(0, 0)
      for (first in seq(1, n, by = rows)) {
        part <- if (first == 1) chunk else Zendrel:::drop_rows(chunk, first - 1)
        part <- Zendrel:::keep_rows(part, min(rows, n - first + 1))
        h <- Zendrel:::add_rows_hash(h, part, first)
      }
      expect_identical(h, at_once)
    }
  }
  # Two rows swapped, or one value changed, give another hash.
  expect_false(identical(Zendrel:::add_rows_hash(c(0, 0), df[c(2, 1, 3:60), ], 1),
                         Zendrel:::add_rows_hash(c(0, 0), df, 1)))
  flip <- df
  flip$label[9] <- 1 - flip$label[9]
  expect_false(identical(Zendrel:::add_rows_hash(c(0, 0), flip, 1),
                         Zendrel:::add_rows_hash(c(0, 0), df, 1)))
})

test_that("a resume with another source is refused, saying what differs", {
  skip_if_not_installed("readr")
  df <- ck_frame()
  dir <- withr::local_tempdir()
  csv <- file.path(dir, "rows.csv")
  utils::write.csv(df, csv, row.names = FALSE)
  when <- file.mtime(csv)
  m <- make_data(n = 30)
  svm <- file.path(dir, "rows.svm")
  writeLines(sprintf("%d 1:%.17g 3:%.17g", as.integer(m$y), m$x[, 1], m$x[, 3]), svm)
  flipped <- df
  flipped$label <- 1 - flipped$label
  # Crashes after chunk k of a source.
  crash <- function(src, k) {
    inner <- src$next_chunk
    given <- 0
    src$next_chunk <- function() {
      given <<- given + 1
      if (given > k) stop("power cut")
      inner()
    }
    src
  }
  checkpointed <- function(src) {
    path <- tempfile(tmpdir = dir, fileext = ".rds")
    args <- list(crash(src, 3), progress = FALSE, checkpoint = path, checkpoint_every = 0)
    expect_error(do.call(zendrel_stream, c(args, if (!grepl("svm", attr(src, "what") %||% ""))
                                                   list(label ~ ., standardize = FALSE))),
                 "power cut")
    path
  }
  `%||%` <- function(a, b) if (is.null(a)) b else a
  cases <- list(
    list(name = "every label flipped, same size and time",
         first = function() csv_source(csv, 7),
         change = function() {
           utils::write.csv(flipped, csv, row.names = FALSE)
           Sys.setFileTime(csv, when)
         },
         again = function() csv_source(csv, 5),
         why = "the 21 rows of epoch 1 it skips differ from the rows the checkpoint trained on"),
    list(name = "a row more", first = function() csv_source(csv, 7),
         change = function() {
           utils::write.csv(rbind(df, df[1, ]), csv, row.names = FALSE)
           Sys.setFileTime(csv, when)
         },
         again = function() csv_source(csv, 7), why = "its size is [0-9,]+ bytes, not [0-9,]+"),
    list(name = "the file touched", first = function() csv_source(csv, 7),
         change = function() Sys.setFileTime(csv, when + 60),
         again = function() csv_source(csv, 7),
         why = "its modification time is [-0-9: .]+, not [-0-9: .]+"),
    list(name = "another file", first = function() csv_source(csv, 7),
         change = function() file.copy(csv, file.path(dir, "copy.csv"), copy.date = TRUE),
         again = function() csv_source(file.path(dir, "copy.csv"), 7),
         why = "its path is \".*copy.csv\", not \".*rows.csv\""),
    list(name = "a function's chunks flipped", first = function() frame_chunks(df, 7),
         change = function() NULL, again = function() frame_chunks(flipped, 7),
         why = "the 21 rows of epoch 1 it skips differ"),
    list(name = "svmlight labels flipped", first = function() svmlight_source(svm, 7),
         change = function() {
           when <- file.mtime(svm)
           writeLines(sprintf("%d 1:%.17g 3:%.17g", 1L - as.integer(m$y), m$x[, 1], m$x[, 3]), svm)
           Sys.setFileTime(svm, when)
         },
         again = function() svmlight_source(svm, 4),
         why = "the 21 rows of epoch 1 it skips differ")
  )
  for (case in cases) {
    utils::write.csv(df, csv, row.names = FALSE)
    Sys.setFileTime(csv, when)
    path <- checkpointed(case$first())
    case$change()
    expect_error(zendrel_stream(case$again(), resume = path, progress = FALSE),
                 paste0("`source` is not the one the checkpoint was made from: ", case$why),
                 info = case$name)
    # The checkpoint itself is untouched.
    expect_identical(readRDS(path)$rows, 21, info = case$name)
  }
})
