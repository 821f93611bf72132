# svmlight_source() against a literal reading in R, chunk for chunk, on
# plain and gzip files; errors found by the reader's thread, raised at
# their chunk; progress(); a reader closed, read back or forked.

# svmlight lines of rows with 0 .. 5 features among 30, with a comment,
# a blank line and "\r\n" line ends among them.
svm_lines <- function(rows = 40, zero_based = FALSE, seed = 20270101) {
  set.seed(seed)
  lines <- vapply(seq_len(rows), function(r) {
    k <- sample(0:5, 1)
    idx <- sort(sample(1:30, k)) - zero_based
    paste(c(sample(c("+1", "-1", "0"), 1), sprintf("%d:%.17g", idx, round(rnorm(k), 3))),
          collapse = " ")
  }, "")
  c("# a comment", lines[1:10], "", paste0(lines[11:20], "\r"), lines[-(1:20)])
}

write_lines <- function(lines, gzip = FALSE) {
  path <- withr::local_tempfile(.local_envir = parent.frame())
  con <- if (gzip) gzfile(path, "w") else file(path, "w")
  writeLines(lines, con)
  close(con)
  path
}

# Every chunk of the file as svmlight_source() builds them, read literally
# in R (plain or gzip): comments and line ends cut, blank lines dropped,
# labels +1 / 1 the event, pairs split at ":"; each chunk as wide as the
# largest index so far.
sync_chunks <- function(path, rows, zero_based) {
  con <- gzfile(path)
  lines <- readLines(con)
  close(con)
  lines <- sub("#.*$", "", sub("\r$", "", lines))
  lines <- lines[grepl("[^ \t]", lines)]
  tokens <- strsplit(trimws(lines), "[ \t]+")
  dgr <- methods::getClass("dgRMatrix", where = asNamespace("Matrix"))
  out <- list()
  width <- 0
  for (first in seq(1, length(tokens), by = rows)) {
    part <- tokens[first:min(length(tokens), first + rows - 1)]
    pairs <- lapply(part, `[`, -1)
    index <- as.integer(sub(":.*$", "", unlist(pairs)))
    width <- max(width, index + zero_based)
    x <- methods::new(dgr, p = c(0L, cumsum(lengths(pairs))),
                      j = index - as.integer(!zero_based),
                      x = as.double(sub("^[^:]*:", "", unlist(pairs))),
                      Dim = c(length(part), as.integer(width)))
    out[[length(out) + 1]] <- list(x = x, y = as.double(vapply(part, `[`, "", 1) %in% c("1", "+1")))
  }
  out
}

source_chunks <- function(src) {
  out <- list()
  while (!is.null(chunk <- src$next_chunk())) out[[length(out) + 1]] <- chunk
  out
}

test_that("svmlight_source gives the literal chunks, plain and gzip", {
  for (zero_based in c(FALSE, TRUE)) {
    lines <- svm_lines(zero_based = zero_based)
    for (gzip in c(FALSE, TRUE)) {
      path <- write_lines(lines, gzip)
      for (rows in c(1, 7, 40)) {
        want <- sync_chunks(path, rows, zero_based)
        # The numbering found by the scan, of gzip files too.
        src <- svmlight_source(path, chunk_rows = rows)
        src$open()
        expect_identical(source_chunks(src), want)
        # Again after a rewind, with the reader's thread well ahead; later
        # passes keep the width of the first.
        src$rewind()
        Sys.sleep(0.05)
        width <- ncol(want[[length(want)]]$x)
        expect_identical(source_chunks(src), lapply(want, function(chunk) {
          chunk$x@Dim[2] <- width
          chunk
        }))
        src$close()
      }
    }
  }
})

test_that("a stream of a gzip file is the stream of the plain file", {
  lines <- svm_lines()
  plain <- zendrel_stream(svmlight_source(write_lines(lines), chunk_rows = 7), epochs = 2,
                          progress = FALSE)
  packed <- zendrel_stream(svmlight_source(write_lines(lines, TRUE), chunk_rows = 7), epochs = 2,
                           progress = FALSE)
  expect_identical(packed[c("w", "z", "sqgrad", "steps")], plain[c("w", "z", "sqgrad", "steps")])
})

test_that("a malformed line is raised at its chunk, with its line, in gzip files too", {
  lines <- c(svm_lines(20), "1 3:1 2:1", "1 1:1")
  for (gzip in c(FALSE, TRUE)) {
    path <- write_lines(lines, gzip)
    src <- svmlight_source(path, chunk_rows = 7, zero_based = FALSE)
    src$open()
    # 20 good rows: chunks of 7 and 7, then the chunk holding line 23.
    expect_identical(nrow(src$next_chunk()$x), 7L)
    expect_identical(nrow(src$next_chunk()$x), 7L)
    want <- paste0("`path` ", normalizePath(path), ", line 23: indices not increasing: 2 after 3.")
    expect_error(src$next_chunk(), want, fixed = TRUE)
    expect_error(src$next_chunk(), want, fixed = TRUE)
    src$close()
  }
  packed <- readBin(write_lines(svm_lines(), TRUE), "raw", 1e5)
  cut <- withr::local_tempfile()
  writeBin(packed[seq_len(length(packed) %/% 2)], cut)
  expect_error(zendrel_stream(svmlight_source(cut, zero_based = FALSE), progress = FALSE),
               "the gzip data ends early (the file is cut short).", fixed = TRUE)
})

test_that("progress() rises from 0 to 1 over a pass, plain and gzip", {
  for (gzip in c(FALSE, TRUE)) {
    src <- svmlight_source(write_lines(svm_lines(400), gzip), chunk_rows = 50)
    src$open()
    seen <- src$progress()
    while (!is.null(src$next_chunk())) seen <- c(seen, src$progress())
    seen <- c(seen, src$progress())
    expect_identical(seen[1], 0)
    expect_true(all(diff(seen) >= 0) && all(seen <= 1))
    expect_identical(seen[length(seen)], 1)
    # zlib takes compressed bytes 64 KB at a time, all of this small file.
    if (!gzip) expect_gt(sum(seen > 0 & seen < 1), 5)
    src$rewind()
    expect_identical(src$progress(), 0)
    src$close()
  }
})

test_that("a reader closed, saved and read back, or forked says so, and opens again", {
  path <- write_lines(svm_lines())
  want <- sync_chunks(path, 7, FALSE)
  src <- svmlight_source(path, chunk_rows = 7)
  expect_error(src$next_chunk(), "the source is not open; call its `open()` first.", fixed = TRUE)
  src$open()
  expect_identical(src$next_chunk(), want[[1]])
  gone <- "the reader is gone (the source was closed, saved and read back, or is used in another process)"
  back <- unserialize(serialize(src, NULL))
  expect_error(back$next_chunk(), gone, fixed = TRUE)
  back$open()
  expect_identical(source_chunks(back), want)
  back$close()
  skip_on_os("windows")
  child <- parallel::mcparallel(tryCatch(src$next_chunk(), error = conditionMessage))
  said <- parallel::mccollect(child)[[1]]
  expect_match(said, "cannot be read by process", fixed = TRUE)
  # The parent's reader goes on where it was.
  expect_identical(src$next_chunk(), want[[2]])
  src$close()
  expect_error(src$next_chunk(), "not open", fixed = TRUE)
})
