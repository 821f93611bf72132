# zendrel_stream() over each source against zendrel() on all the rows in
# memory, bit for bit, for chunks of 1 row, 7 rows and all the rows, and
# for several epochs; the svmlight reader's errors; checkpoints and
# resuming after a crash or a kill; progress; interrupts.

# What a streamed fit must share with the fit of all rows in memory.
trained_as <- function(fit) {
  fit[c("w", "z", "sqgrad", "loss", "features", "steps", "epochs", "history")]
}

# A frame whose level "green" and token-free rows appear only late.
late_frame <- function(n = 40, seed = 20261230) {
  set.seed(seed)
  df <- data.frame(colour = sample(c("red", "blue"), n, TRUE), size = round(rnorm(n), 2),
                   count = as.double(sample(0:3, n, TRUE)))
  df$colour[n - 3:0] <- c("green", "green", "grey", "green")
  df$label <- rbinom(n, 1, 0.5)
  df
}

# Writes the rows of a dgRMatrix and 0/1 labels as svmlight text.
write_svmlight <- function(x, y, path, zero_based = FALSE, extras = TRUE) {
  lines <- vapply(seq_len(nrow(x)), function(r) {
    k <- seq_len(x@p[r + 1] - x@p[r]) + x@p[r]
    paste(c(if (y[r] == 1) "+1" else "-1",
            sprintf("%d:%.17g", x@j[k] + !zero_based, x@x[k])), collapse = " ")
  }, "")
  # Comments, blank lines and Windows line ends, which are not rows.
  if (extras) lines <- c("# made by the tests", lines[1], "", paste0(lines[-1], "\r"))
  writeLines(lines, path)
}

random_csr <- function(n = 30, p = 12, seed = 20261231) {
  set.seed(seed)
  x <- Matrix::rsparsematrix(n, p, 0.3, rand.x = function(k) round(rnorm(k), 3))
  # The widest column appears only in the last row, so widths grow.
  x[, p] <- 0
  x[n, p] <- 1.5
  # Column 0 is used, so a zero-based file is seen to be one.
  x[1, 1] <- 2
  x <- methods::as(x, "RsparseMatrix")
  x <- Matrix::drop0(x)
  list(x = methods::as(x, "RsparseMatrix"), y = as.double(rbinom(n, 1, 0.5)))
}

settings <- list(alpha = 0.5, lambda1 = 0.01, lambda2 = 0.1, save_loss = "steps")

test_that("csv_source streams a formula fit equal to one in memory, plain and gzip", {
  skip_if_not_installed("readr")
  df <- late_frame()
  plain <- withr::local_tempfile(fileext = ".csv")
  utils::write.csv(df, plain, row.names = FALSE)
  gz <- withr::local_tempfile(fileext = ".csv.gz")
  con <- gzfile(gz, "w")
  utils::write.csv(df, con, row.names = FALSE)
  close(con)
  for (epochs in 1:2) {
    ref <- do.call(zendrel, c(list(label ~ ., data = df, epochs = epochs, progress = FALSE),
                              settings))
    for (path in c(plain, gz)) for (rows in c(1, 7, nrow(df))) {
      fit <- do.call(zendrel_stream, c(list(csv_source(path, chunk_rows = rows), label ~ .,
                                            epochs = epochs, progress = FALSE), settings))
      expect_identical(trained_as(fit), trained_as(ref))
    }
  }
})

test_that("csv_source gives readr's chunks and the fit in memory, its levels split or not", {
  skip_if_not_installed("readr")
  df <- late_frame()
  df$colour[5] <- NA
  bare <- withr::local_tempfile(fileext = ".csv")
  utils::write.csv(df, bare, row.names = FALSE, quote = FALSE)
  # One record quoted, one with a space inside a level: their chunks are
  # read by readr alone, the others split by the reader's thread.
  lines <- readLines(bare)
  lines[12] <- sub("^([a-z]+)", "\"\\1\"", lines[12])
  lines[30] <- sub("^([a-z]+)", "\\1 x", lines[30])
  mixed <- withr::local_tempfile(fileext = ".csv")
  writeLines(lines, mixed)
  ref <- do.call(zendrel, c(list(label ~ ., data = df, epochs = 1, progress = FALSE), settings))
  for (path in c(bare, mixed)) for (rows in c(1, 7, nrow(df))) {
    whole <- as.data.frame(readr::read_csv(path, show_col_types = FALSE))
    src <- csv_source(path, chunk_rows = rows)
    src$open()
    got <- NULL
    while (!is.null(chunk <- src$next_chunk())) got <- rbind(got, as.data.frame(chunk))
    src$close()
    expect_identical(got, whole)
    if (path == bare) {
      fit <- do.call(zendrel_stream, c(list(csv_source(path, chunk_rows = rows), label ~ .,
                                            progress = FALSE), settings))
      expect_identical(trained_as(fit), trained_as(ref))
    }
  }
})

test_that("csv_source cuts chunks at line ends, whatever the last line and blank lines", {
  skip_if_not_installed("readr")
  cases <- list(
    list(name = "no line end at the end", text = "a,b\n1,x\n2,y\n3,z"),
    list(name = "blank lines", text = "a,b\n1,x\n\n2,y\n\n3,z\n"),
    list(name = "Windows line ends", text = "a,b\r\n1,x\r\n2,y\r\n3,z\r\n")
  )
  want <- data.frame(a = c(1, 2, 3), b = c("x", "y", "z"))
  for (case in cases) for (rows in c(1, 2, 100)) {
    path <- withr::local_tempfile(fileext = ".csv")
    writeBin(charToRaw(case$text), path)
    src <- csv_source(path, chunk_rows = rows)
    src$open()
    got <- list()
    while (!is.null(chunk <- src$next_chunk())) got[[length(got) + 1]] <- as.data.frame(chunk)
    src$close()
    expect_identical(do.call(rbind, got), want, info = paste(case$name, rows))
  }
})

test_that("a hashed formula streams as in memory", {
  skip_if_not_installed("readr")
  df <- late_frame()
  path <- withr::local_tempfile(fileext = ".csv")
  utils::write.csv(df, path, row.names = FALSE)
  ref <- zendrel(label ~ colour + size:colour, data = df, hash_bits = 6, epochs = 2,
                 progress = FALSE)
  fit <- zendrel_stream(csv_source(path, chunk_rows = 7), label ~ colour + size:colour,
                        hash_bits = 6, epochs = 2, progress = FALSE)
  expect_identical(trained_as(fit), trained_as(ref))
})

test_that("csv_source fixes the types once and names the line of a bad value", {
  skip_if_not_installed("readr")
  path <- withr::local_tempfile(fileext = ".csv")
  writeLines(c("size,label", "1.5,1", "2,0", "x,1"), path)
  src <- csv_source(path, chunk_rows = 1, col_types = "dd")
  src$open()
  on.exit(src$close())
  expect_identical(src$next_chunk()$size, 1.5)
  expect_identical(src$next_chunk()$size, 2)
  expect_error(src$next_chunk(), "line 4, column 1: expected a double, found \"x\"", fixed = TRUE)
})

test_that("csv_source gives only the columns asked for until it is opened again", {
  skip_if_not_installed("readr")
  path <- withr::local_tempfile(fileext = ".csv")
  writeLines(c("a,size,b,label", "u,1.5,p,1", "v,2,q,0", "w,3,r,1", "u,0.25,s,1"), path)
  src <- csv_source(path, chunk_rows = 2, col_types = "cdcd")
  whole <- readr::read_csv(path, col_types = "cdcd")
  src$open()
  on.exit(src$close())
  expect_identical(as.data.frame(src$next_chunk()), as.data.frame(whole[1:2, ]))
  src$only_columns(c("size", "label"))
  expect_identical(as.data.frame(src$next_chunk()), as.data.frame(whole[3:4, c("size", "label")]))
  src$open()
  expect_identical(as.data.frame(src$next_chunk()), as.data.frame(whole[1:2, ]))
  # A bad value is named alike whichever pass of a stream meets it: the
  # first reads the numeric columns, the second all of them.
  for (bad in c("w,x,r,1", "w,3,r,x")) {
    writeLines(c("a,size,b,label", "u,1.5,p,1", "v,2,q,0", bad, "u,3,s,1"), path)
    column <- if (bad == "w,x,r,1") 2 else 4
    expect_error(zendrel_stream(csv_source(path, chunk_rows = 1, col_types = "cdcd"), label ~ .,
                                progress = FALSE),
                 paste0("line 4, column ", column, ": expected a double, found \"x\"."),
                 fixed = TRUE)
  }
})

test_that("svmlight_source streams a fit equal to one on the whole matrix", {
  d <- random_csr()
  for (zero_based in c(FALSE, TRUE)) {
    path <- withr::local_tempfile()
    write_svmlight(d$x, d$y, path, zero_based)
    for (epochs in 1:2) {
      ref <- do.call(zendrel, c(list(d$x, d$y, epochs = epochs, progress = FALSE), settings))
      for (rows in c(1, 7, nrow(d$x))) {
        fit <- do.call(zendrel_stream, c(list(svmlight_source(path, chunk_rows = rows),
                                              epochs = epochs, progress = FALSE), settings))
        expect_identical(trained_as(fit), trained_as(ref))
      }
    }
  }
})

test_that("a stream of an svmlight file trains on the reader's rows without loading Matrix", {
  d <- random_csr()
  path <- withr::local_tempfile()
  write_svmlight(d$x, d$y, path)
  got <- callr::r(function(path, settings) {
    fit <- do.call(Zendrel::zendrel_stream,
                   c(list(Zendrel::svmlight_source(path, chunk_rows = 7), epochs = 2,
                          progress = FALSE), settings))
    list(fit = unclass(fit), matrix = "Matrix" %in% loadedNamespaces())
  }, list(path, settings))
  expect_false(got$matrix)
  ref <- do.call(zendrel, c(list(d$x, d$y, epochs = 2, progress = FALSE), settings))
  expect_identical(trained_as(got$fit), trained_as(ref))
})

test_that("svmlight_source finds the numbering from the whole file, whatever the chunks", {
  path <- withr::local_tempfile()
  writeLines(c("1 1:1 2:1", "0 1:2", "1 0:1 2:3"), path)
  for (rows in c(1, 3)) {
    src <- svmlight_source(path, chunk_rows = rows)
    src$open()
    first <- src$next_chunk()
    expect_identical(first$x@j[seq_len(first$x@p[2])], c(1L, 2L))
  }
  src <- svmlight_source(path, zero_based = FALSE)
  src$open()
  expect_error(src$next_chunk(), "line 3: index 0 in a one-based file.", fixed = TRUE)
})

test_that("svmlight_source rejects each malformed line with its file, line and reason", {
  cases <- list(
    list(lines = c("1 1:1", "2:1"), want = "line 2: missing label: the line starts with the pair `2:1`."),
    list(lines = c("3 1:1"), want = "line 1: bad label `3`: labels must be -1, 0 or 1."),
    list(lines = c("#", "1 2:1 1:1"), want = "line 2: indices not increasing: 1 after 2."),
    list(lines = c("1 1:one"), want = "line 1: the value `one` is not a number."),
    list(lines = c("1 1:NaN"), want = "line 1: the value `NaN` is not finite (NaN, Inf or too large)."),
    list(lines = c("1 1:Inf"), want = "line 1: the value `Inf` is not finite (NaN, Inf or too large)."),
    list(lines = c("1 9999999999:1"), want = "line 1: the index `9999999999` is beyond 2^31 - 2.")
  )
  for (case in cases) {
    path <- withr::local_tempfile()
    writeLines(case$lines, path)
    expect_error(zendrel_stream(svmlight_source(path, zero_based = FALSE), progress = FALSE),
                 paste0("`path` ", normalizePath(path), ", ", case$want), fixed = TRUE)
  }
})

test_that("dbi_source streams the rows of a bound query on SQLite as in memory", {
  skip_if_not_installed("DBI")
  skip_if_not_installed("RSQLite")
  df <- late_frame()
  df$id <- seq_len(nrow(df))
  db <- withr::local_tempfile(fileext = ".sqlite")
  conn <- DBI::dbConnect(RSQLite::SQLite(), db)
  on.exit(DBI::dbDisconnect(conn), add = TRUE)
  DBI::dbWriteTable(conn, "rows", df)
  query <- "SELECT colour, size, count, label FROM rows WHERE id > ? ORDER BY id"
  mem <- df[df$id > 5, c("colour", "size", "count", "label")]
  ref <- do.call(zendrel, c(list(label ~ ., data = mem, epochs = 2, progress = FALSE), settings))
  for (rows in c(1, 7, nrow(mem))) {
    fit <- do.call(zendrel_stream, c(list(dbi_source(conn, query, rows, params = list(5)),
                                          label ~ ., epochs = 2, progress = FALSE), settings))
    expect_identical(trained_as(fit), trained_as(ref))
  }
})

# A source of the rows of x, y and w, `rows` at a time.
weighted_chunks <- function(x, y, w, rows) {
  at <- 0
  n <- length(y)
  f <- function() {
    if (at >= n) return(NULL)
    r <- seq(at + 1, min(n, at + rows))
    at <<- max(r)
    list(x = x[r, , drop = FALSE], y = y[r], weights = w[r])
  }
  chunk_source(f, rewind = function() at <<- 0)
}

test_that("chunk_source streams matrix chunks with weights, and continues a fit", {
  d <- make_data(n = 30)
  w <- seq(0.5, 2, length.out = 30)
  chunks <- function(rows) weighted_chunks(d$x, d$y, w, rows)
  ref <- zendrel(d$x, d$y, weights = w, epochs = 2, save_loss = "steps", progress = FALSE)
  for (rows in c(1, 7, 30)) {
    fit <- zendrel_stream(chunks(rows), epochs = 2, save_loss = "steps", progress = FALSE)
    expect_identical(trained_as(fit), trained_as(ref))
  }
  start <- zendrel(d$x, d$y, progress = FALSE)
  kept <- serialize(start, NULL)
  fit <- zendrel_stream(chunks(7), fit = start, epochs = 2, progress = TRUE)
  expect_identical(trained_as(fit),
                   trained_as(zendrel_continue(start, d$x, d$y, weights = w, epochs = 2,
                                               progress = FALSE)))
  expect_identical(serialize(start, NULL), kept)
  expect_error(zendrel_stream(chunks(7), fit = start, alpha = 1), "`...` must be empty")
})

test_that("a stream never writes the fit or checkpoint it starts from, however it trains", {
  # Chunks after the first train the stream's own model in place; the
  # first must train a copy of what the caller holds.
  d <- make_data(n = 30)
  w <- seq(0.5, 2, length.out = 30)
  fam <- family_data("multinomial", n = 30)
  df <- late_frame(n = 30)
  frames <- function(rows) {
    at <- 0
    chunk_source(function() {
      if (at >= nrow(df)) return(NULL)
      r <- seq(at + 1, min(nrow(df), at + rows))
      at <<- max(r)
      df[r, , drop = FALSE]
    }, rewind = function() at <<- 0)
  }
  cases <- list(
    list(name = "binary", start = zendrel(d$x, d$y, progress = FALSE),
         src = function() weighted_chunks(d$x, d$y, w, 7),
         ref = function(s) {
           zendrel_continue(s, d$x, d$y, weights = w, epochs = 2, progress = FALSE)
         }),
    list(name = "multinomial", start = zendrel(fam$x, fam$y, family = "multinomial", progress = FALSE),
         src = function() weighted_chunks(fam$x, fam$y, w, 7),
         ref = function(s) zendrel_continue(s, fam$x, fam$y, weights = w, epochs = 2, progress = FALSE)),
    list(name = "formula", start = zendrel(label ~ ., df[1:10, ], progress = FALSE),
         src = function() frames(7),
         ref = function(s) zendrel_continue(s, data = df, epochs = 2, progress = FALSE))
  )
  for (case in cases) {
    kept <- serialize(case$start, NULL)
    fit <- zendrel_stream(case$src(), fit = case$start, epochs = 2, progress = FALSE)
    expect_identical(serialize(case$start, NULL), kept, info = case$name)
    kept_fields <- c("w", "z", "sqgrad", "steps", "epochs", "history")
    expect_identical(fit[kept_fields], case$ref(case$start)[kept_fields], info = case$name)
  }
  # A checkpoint object given to `resume` is not written either.
  path <- withr::local_tempfile(fileext = ".rds")
  fails <- 0
  broken <- weighted_chunks(d$x, d$y, w, 7)
  pull <- broken$next_chunk
  broken$next_chunk <- function() {
    fails <<- fails + 1
    if (fails == 6) stop("the source broke")
    pull()
  }
  expect_error(zendrel_stream(broken, epochs = 2, progress = FALSE, checkpoint = path,
                              checkpoint_every = 0), "the source broke")
  ck <- readRDS(path)
  kept <- serialize(ck, NULL)
  fit <- zendrel_stream(weighted_chunks(d$x, d$y, w, 7), resume = ck, progress = FALSE)
  expect_identical(serialize(ck, NULL), kept)
  ref <- zendrel(d$x, d$y, weights = w, epochs = 2, progress = FALSE)
  expect_identical(fit[c("w", "z", "sqgrad")], ref[c("w", "z", "sqgrad")])
})

test_that("the in-place training call gives the copying call's result in the vectors it was given", {
  d <- make_data(n = 20)
  start <- zendrel(d$x, d$y, progress = FALSE)
  args <- function(model) {
    list(d$x, 0L, TRUE, as.double(d$y), NULL, model$w, model$z, model$sqgrad,
         c(0.1, 1, 0, 0), 2, 2L, 1, NULL, NULL)
  }
  copied <- do.call(.Call, c(list("zendrel_train", PACKAGE = "Zendrel"), args(start)))
  own <- lapply(start[c("w", "z", "sqgrad")], function(v) v[seq_along(v)])
  trained <- do.call(.Call, c(list("zendrel_train_into", PACKAGE = "Zendrel"), args(own)))
  # The in-place call reads nothing of the model before training, so it
  # leaves the count of weights that are not finite to R (NA).
  same <- setdiff(names(copied), c("w", "z", "sqgrad", "nonfinite"))
  expect_identical(trained[same], copied[same])
  expect_identical(trained$nonfinite, NA_real_)
  expect_identical(own, copied[c("w", "z", "sqgrad")])
  expect_identical(trained[c("w", "z", "sqgrad")], copied[c("w", "z", "sqgrad")])
  expect_error(do.call(.Call, c(list("zendrel_train_into", PACKAGE = "Zendrel"), args(list()))),
               "must be plain double vectors")
})

test_that("a stream checks its source, its chunks and its settings", {
  once <- chunk_source(function() NULL)
  expect_error(zendrel_stream(list()), "`source$open` must be a function", fixed = TRUE)
  expect_error(zendrel_stream(once, epochs = 2), "cannot rewind")
  expect_error(zendrel_stream(once), "gave no rows")
  expect_error(zendrel_stream(chunk_source(function() 1:3)), "must return a data frame")
  expect_error(zendrel_stream(chunk_source(function() data.frame(a = 1))), "`formula` must be given")
  expect_error(zendrel_stream(once, weights = 1), "must not hold \"weights\"")
})

test_that("Ctrl-C stops a stream within a second, closes the source and keeps the fit", {
  skip_on_os("windows")
  child <- callr::r_bg(function() {
    x <- matrix(c(1, 0.5, -1), 3, 3)
    fit <- Zendrel::zendrel(x, c(1, 0, 1), progress = FALSE)
    before <- serialize(fit, NULL)
    closed <- FALSE
    started <- FALSE
    f <- function() {
      if (!started) cat("streaming\n")
      started <<- TRUE
      list(x = x, y = c(1, 0, 1))
    }
    src <- Zendrel::chunk_source(f)
    src$close <- function() closed <<- TRUE
    outcome <- tryCatch({
      Zendrel::zendrel_stream(src, fit = fit, progress = TRUE)
      "finished"
    }, interrupt = function(e) {
      cat("interrupted\n")
      flush(stdout())
      "interrupted"
    })
    list(outcome = outcome, closed = closed, unchanged = identical(serialize(fit, NULL), before))
  }, env = c(callr::rcmd_safe_env(), OPENBLAS_NUM_THREADS = "1"))
  on.exit(child$kill())
  while (child$is_alive() && !any(grepl("streaming", child$read_output_lines()))) {
    Sys.sleep(0.05)
  }
  Sys.sleep(0.5)
  expect_true(child$is_alive())
  sent <- Sys.time()
  child$interrupt()
  # The time to the interrupt condition, not to the end of the process.
  seen <- FALSE
  while (!seen && difftime(Sys.time(), sent, units = "secs") < 10) {
    seen <- any(grepl("interrupted", child$read_output_lines()))
    if (!seen) Sys.sleep(0.01)
  }
  expect_true(seen)
  expect_lt(as.numeric(difftime(Sys.time(), sent, units = "secs")), 1)
  child$wait(20000)
  expect_identical(child$get_result(), list(outcome = "interrupted", closed = TRUE, unchanged = TRUE))
})

# The source, failing like a crashed machine once it has given `k` chunks.
crash_after <- function(src, k) {
  given <- 0
  inner <- src$next_chunk
  src$next_chunk <- function() {
    given <<- given + 1
    if (given > k) stop("the machine went down")
    inner()
  }
  src
}

test_that("a stream resumed from its checkpoint ends with the fit of the uninterrupted run", {
  skip_if_not_installed("readr")
  df <- late_frame()
  csv <- withr::local_tempfile(fileext = ".csv")
  utils::write.csv(df, csv, row.names = FALSE)
  d <- random_csr()
  svm <- withr::local_tempfile()
  write_svmlight(d$x, d$y, svm)
  m <- make_data(n = 30)
  w <- seq(0.5, 2, length.out = 30)
  # Each case: a source of `rows` a chunk, the stream's arguments, the
  # chunks given before the crash, the rows of the last pass then trained,
  # and the fit in memory. Resuming reads chunks of another size, so the
  # first kept chunk is cut in most cases.
  cases <- list(
    list(name = "csv, within the first pass", src = function(rows) csv_source(csv, rows),
         args = list(label ~ ., epochs = 2, standardize = FALSE), crash = 3, epoch = 1,
         rows = 21, ref = zendrel(label ~ ., data = df, epochs = 2, save_loss = "steps",
                                  progress = FALSE, standardize = FALSE)),
    list(name = "csv, within the second pass", src = function(rows) csv_source(csv, rows),
         args = list(label ~ ., epochs = 2, standardize = FALSE), crash = 9, epoch = 2,
         rows = 14, ref = zendrel(label ~ ., data = df, epochs = 2, save_loss = "steps",
                                  progress = FALSE, standardize = FALSE)),
    list(name = "svmlight, widths growing", src = function(rows) svmlight_source(svm, rows),
         args = list(), crash = 2, epoch = 1, rows = 14,
         ref = zendrel(d$x, d$y, save_loss = "steps", progress = FALSE)),
    list(name = "weighted chunks, at the end of a pass",
         src = function(rows) weighted_chunks(m$x, m$y, w, rows),
         args = list(epochs = 2), crash = 5, epoch = 1, rows = 30,
         ref = zendrel(m$x, m$y, weights = w, epochs = 2, save_loss = "steps", progress = FALSE))
  )
  for (case in cases) {
    path <- withr::local_tempfile(fileext = ".rds")
    expect_error(do.call(zendrel_stream, c(list(crash_after(case$src(7), case$crash)),
                                           case$args, save_loss = "steps", progress = FALSE,
                                           checkpoint = path, checkpoint_every = 0)),
                 "the machine went down", info = case$name)
    ck <- readRDS(path)
    expect_identical(c(ck$epoch, ck$rows, ck$done), c(case$epoch, case$rows, FALSE),
                     info = case$name)
    fit <- zendrel_stream(case$src(4), resume = path, progress = FALSE, checkpoint = path)
    expect_identical(trained_as(fit), trained_as(case$ref), info = case$name)
    expect_identical(dir(dirname(path), paste0("^\\.", basename(path))), character(0))
    # A finished checkpoint gives its fit without reading the source.
    expect_true(readRDS(path)$done)
    again <- zendrel_stream(crash_after(case$src(4), 0), resume = readRDS(path), progress = FALSE)
    expect_identical(again, fit, info = case$name)
  }
  # A stream that gave no rows checkpoints and resumes to the fit it was given.
  start <- zendrel(m$x, m$y, progress = FALSE)
  empty <- withr::local_tempfile(fileext = ".rds")
  expect_identical(zendrel_stream(chunk_source(function() NULL), fit = start, checkpoint = empty,
                                  progress = FALSE), start)
  expect_identical(zendrel_stream(chunk_source(function() NULL), resume = empty,
                                  progress = FALSE), start)
  expect_error(zendrel_stream(csv_source(csv), resume = path, alpha = 1), "must be left out")
  expect_error(zendrel_stream(csv_source(csv), resume = path, epochs = 3), "checkpoint's 2")
  expect_error(zendrel_stream(csv_source(csv), resume = list()), "must be a checkpoint")
  expect_error(zendrel_stream(csv_source(csv), label ~ ., checkpoint = file.path(path, "x")),
               "folder that exists")
})

test_that("an interrupted stream with a checkpoint says how to resume it", {
  m <- make_data(n = 30)
  given <- 0
  src <- list(open = function() given <<- 0, rewind = function() given <<- 0,
              close = function() NULL,
              next_chunk = function() {
                given <<- given + 1
                if (given == 3) signalCondition(structure(class = c("interrupt", "condition"),
                                                          list(message = "", call = NULL)))
                if (given > 3) return(NULL)
                rows <- (given - 1) * 10 + 1:10
                list(x = m$x[rows, ], y = m$y[rows])
              })
  path <- withr::local_tempfile(fileext = ".rds")
  expect_message(
    out <- tryCatch(zendrel_stream(src, checkpoint = path, checkpoint_every = 0, progress = FALSE),
                    interrupt = function(e) "interrupted"),
    "after 20 rows of it\\) keeps the stream; go on with zendrel_stream\\(<the same source>, resume = ")
  expect_identical(out, "interrupted")
})


test_that("a stream killed after a checkpoint resumes to the fit of all rows in memory", {
  skip_if_not_installed("readr")
  skip_on_os("windows")
  df <- late_frame(n = 400)
  csv <- withr::local_tempfile(fileext = ".csv")
  utils::write.csv(df, csv, row.names = FALSE)
  path <- withr::local_tempfile(fileext = ".rds")
  # 40 chunks, each made to take 50 ms: about two seconds of streaming.
  child <- callr::r_bg(function(csv, path) {
    src <- Zendrel::csv_source(csv, chunk_rows = 10)
    inner <- src$next_chunk
    src$next_chunk <- function() {
      Sys.sleep(0.05)
      inner()
    }
    Zendrel::zendrel_stream(src, label ~ ., alpha = 0.5, lambda1 = 0.01, progress = FALSE,
                            checkpoint = path, checkpoint_every = 0)
  }, args = list(csv = csv, path = path),
  env = c(callr::rcmd_safe_env(), OPENBLAS_NUM_THREADS = "1"))
  on.exit(child$kill(), add = TRUE)
  waited <- 0
  while (!file.exists(path) && child$is_alive() && waited < 20) {
    Sys.sleep(0.02)
    waited <- waited + 0.02
  }
  Sys.sleep(0.3)
  child$kill()
  ck <- readRDS(path)
  expect_false(ck$done)
  expect_gt(ck$rows, 0)
  expect_lt(ck$rows, 400)
  fit <- zendrel_stream(csv_source(csv, chunk_rows = 33), resume = path, progress = FALSE)
  ref <- zendrel(label ~ ., data = df, alpha = 0.5, lambda1 = 0.01, progress = FALSE)
  expect_identical(fit[c("w", "z", "sqgrad")], ref[c("w", "z", "sqgrad")])
  expect_identical(trained_as(fit), trained_as(ref))
})

test_that("the progress line shows rows, rate, the share read and the pass's loss", {
  status <- Zendrel:::stream_status
  cases <- list(
    list(args = list(1, 2, 1234, 2, 0.25, 0.6931, 1),
         want = "epoch 1/2 | 1,234 rows | 617 rows/s | 25% read | progressive loss 0.6931"),
    list(args = list(2, 2, 10, 0, NA, 3, 6),
         want = "epoch 2/2 | 10 rows | 0 rows/s | training loss 0.5000"),
    list(args = list(1, 1, 5, 1, NA, NA, 0), want = "epoch 1/1 | 5 rows | 5 rows/s")
  )
  for (case in cases) expect_identical(do.call(status, case$args), case$want)
})

test_that("csv_source tells the share of a plain file read, and NA for gzip", {
  skip_if_not_installed("readr")
  df <- late_frame(n = 3000)
  plain <- withr::local_tempfile(fileext = ".csv")
  utils::write.csv(df, plain, row.names = FALSE)
  gz <- withr::local_tempfile(fileext = ".csv.gz")
  con <- gzfile(gz, "w")
  utils::write.csv(df, con, row.names = FALSE)
  close(con)
  src <- csv_source(plain, chunk_rows = 1500)
  src$open()
  on.exit(src$close())
  seen <- src$progress()
  while (!is.null(src$next_chunk())) seen <- c(seen, src$progress())
  expect_true(all(diff(seen) > 0))
  expect_identical(seen[length(seen)], 1)
  expect_gt(seen[1], 0)
  g <- csv_source(gz, chunk_rows = 1500)
  g$open()
  expect_identical(c(g$progress(), { g$next_chunk(); g$progress() }), c(NA_real_, NA_real_))
  g$close()
  expect_identical(chunk_source(function() NULL)$progress(), NA_real_)
})

test_that("csv_source() derives columns per chunk and reads a fit's columns by its encoding", {
  skip_if_not_installed("readr")
  set.seed(7)
  df <- data.frame(user = sample(c("101", "202", "303"), 40, TRUE),
                   genres = sample(c("a|b", "b", "c|a|b"), 40, TRUE),
                   amount = round(rnorm(40, 100, 20)), label = rbinom(40, 1, 0.5))
  csv <- withr::local_tempfile(fileext = ".csv")
  utils::write.csv(df, csv, row.names = FALSE)
  split <- function(d) {
    d$genres <- strsplit(d$genres, "|", fixed = TRUE)
    d
  }
  tokens <- split(df)
  fit <- zendrel_stream(csv_source(csv, 15, col_types = "ccdd", transform = split), label ~ .,
                        epochs = 2, progress = FALSE, save_loss = "steps")
  ref <- zendrel(label ~ ., data = tokens, epochs = 2, progress = FALSE, save_loss = "steps")
  expect_identical(fit$w, ref$w)
  expect_identical(fit$features, ref$features)
  # A fit whose user ids are levels: the stream continuing it reads them as
  # strings although they look like numbers (no col_types given).
  more <- zendrel_stream(csv_source(csv, 15, transform = split), fit = ref, progress = FALSE)
  expect_identical(more$z, zendrel_continue(ref, data = tokens, progress = FALSE)$z)
  expect_error(zendrel_stream(csv_source(csv, 15, transform = function(d) 1), label ~ .,
                              progress = FALSE), "`transform` must return a data frame")
})
