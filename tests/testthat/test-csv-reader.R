# The file sources against hostile files: each file of a table gives its
# rows or its own error, for the CSV source (plain and gzip) and the gzip
# faults of the svmlight source, which reads through the same byte reader;
# memory bounded by `max_line` under an address-space limit, in a child.

# The bytes of `text` gzip-compressed (one member).
gzip_bytes <- function(text) {
  path <- withr::local_tempfile(fileext = ".gz")
  con <- gzfile(path, "wb")
  writeBin(text, con)
  close(con)
  readBin(path, "raw", file.size(path) + 1)
}

# Every chunk of a source, bound into one data frame; or the error's
# message.
read_all <- function(src) {
  tryCatch({
    src$open()
    on.exit(src$close())
    got <- list()
    while (!is.null(chunk <- src$next_chunk())) got[[length(got) + 1]] <- as.data.frame(chunk)
    do.call(rbind, got)
  }, error = function(e) conditionMessage(e))
}

test_that("csv_source gives each hostile file its rows or an error naming the fault", {
  skip_if_not_installed("readr")
  good <- charToRaw("colour,size,label\nred,1.5,1\nblue,2,0\n\"green\",3,1\n")
  rows <- data.frame(colour = c("red", "blue", "green"), size = c(1.5, 2, 3), label = c(1, 0, 1))
  packed <- gzip_bytes(good)
  flipped <- packed
  flipped[15] <- xor(flipped[15], as.raw(0x55))
  long <- paste0("colour,size,label\nred,1,1\n", strrep("x", 300), ",2,0\nblue,3,1\n")
  cases <- list(
    list(name = "gzip", bytes = packed, want = rows),
    list(name = "two gzip members", bytes = c(gzip_bytes(good[1:30]), gzip_bytes(good[-(1:30)])),
         want = rows),
    list(name = "gzip cut in its data", bytes = packed[1:25],
         want = "the gzip data ends early (the file is cut short)."),
    list(name = "gzip cut in its trailer", bytes = packed[seq_len(length(packed) - 3)],
         want = "the gzip data ends early (the file is cut short)."),
    list(name = "corrupt gzip", bytes = flipped, want = "the gzip data is corrupt ("),
    list(name = "trailing bytes", bytes = c(packed, charToRaw("blue,2,0\n")),
         want = paste0("bytes that are not gzip data follow the gzip data (at byte ",
                       length(packed), " of the file).")),
    list(name = "a quoted line break", want = data.frame(colour = c("red\nx", "blue"),
                                                          size = c(1, 2), label = c(1, 0)),
         bytes = charToRaw("colour,size,label\n\"red\nx\",1,1\nblue,2,0\n")),
    list(name = "a quote left open", bytes = charToRaw("colour,size,label\nred,1,1\n\"blue,2,0\n"),
         want = "line 3: a quoted field opened here is not closed by the end of the file."),
    list(name = "a NUL byte", bytes = c(charToRaw("colour,size,label\nred,1,1\nblue,2,0"),
                                        as.raw(0), charToRaw("junk\n")),
         want = "line 3: a NUL byte (the file is binary or corrupt)."),
    list(name = "a line longer than max_line", bytes = charToRaw(long),
         want = "line 3: a record longer than 100 bytes."),
    list(name = "a bad value after a quoted line break",
         bytes = charToRaw("colour,size,label\n\"a\nb\",1,1\nred,x,1\n"),
         want = "line 4, column 2: expected a double, found \"x\"."),
    list(name = "a bad value after blank lines",
         bytes = charToRaw("colour,size,label\nred,1,1\n\n\r\nblue,x,0\n"),
         want = "line 5, column 2: expected a double, found \"x\".")
  )
  for (case in cases) for (rows_per in c(1, 2, 100)) {
    path <- withr::local_tempfile(fileext = ".csv")
    writeBin(case$bytes, path)
    got <- read_all(csv_source(path, chunk_rows = rows_per, col_types = "cdd", max_line = 100))
    info <- paste(case$name, rows_per)
    if (is.character(case$want)) {
      expect_true(is.character(got), info = info)
      expect_identical(substr(got, 1, nchar(path) + 7), paste0("`path` ", path), info = info)
      expect_true(grepl(case$want, got, fixed = TRUE), info = paste(info, got))
    } else {
      expect_identical(got, case$want, info = info)
    }
  }
})

test_that("a cut gzip CSV never trains on the rows before the cut", {
  skip_if_not_installed("readr")
  set.seed(20261226)
  n <- 20000
  df <- data.frame(a = sample(c("u", "v", "w"), n, TRUE), b = round(rnorm(n), 3),
                   y = rbinom(n, 1, 0.5))
  text <- paste0(paste(c("a,b,y", paste(df$a, df$b, df$y, sep = ",")), collapse = "\n"), "\n")
  packed <- gzip_bytes(charToRaw(text))
  for (at in round(seq(0.05, 0.999, length.out = 12) * length(packed))) {
    path <- withr::local_tempfile(fileext = ".csv.gz")
    writeBin(packed[seq_len(at)], path)
    expect_error(zendrel_stream(csv_source(path, chunk_rows = 3000), y ~ a + b, progress = FALSE),
                 "the gzip data ends early (the file is cut short).", fixed = TRUE)
  }
})

test_that("svmlight_source names each gzip fault and long line, in its scan and its chunks", {
  packed <- gzip_bytes(charToRaw("1 1:1 3:2\n0 2:1\n1 1:1\n"))
  long <- charToRaw(paste0("1 1:1\n0", strrep(" 2:1", 30), "\n"))
  faults <- list(
    list(bytes = long, want = "line 2 is longer than 100 bytes."),
    list(bytes = gzip_bytes(long), want = "line 2 is longer than 100 bytes."),
    list(bytes = packed[1:20], want = "the gzip data ends early (the file is cut short)."),
    list(bytes = c(packed, charToRaw("1 1:1\n")),
         want = paste0("bytes that are not gzip data follow the gzip data (at byte ",
                       length(packed), " of the file)."))
  )
  for (f in faults) for (zero_based in list(NULL, FALSE)) {
    path <- withr::local_tempfile()
    writeBin(f$bytes, path)
    got <- read_all(svmlight_source(path, zero_based = zero_based, max_line = 100))
    expect_identical(got, paste0("`path` ", normalizePath(path), ": ", f$want))
  }
})

test_that("a huge line is refused within max_line bytes of memory, in a child with a limit", {
  skip_if_not_installed("readr")
  skip_if_not_installed("callr")
  skip_if_not(nzchar(Sys.which("prlimit")), "prlimit is not installed")
  # A line of 640 MB after a first line that is a CSV header and an svmlight
  # row alike, in a gzip file of about 0.6 MB.
  path <- withr::local_tempfile(fileext = ".gz")
  con <- gzfile(path, "wb")
  writeLines("1 1:1", con)
  block <- strrep("x", 2^24)
  for (k in 1:40) writeChar(block, con, eos = NULL)
  writeLines("", con)
  close(con)
  ready <- withr::local_tempfile()
  child <- callr::r_bg(function(path, ready) {
    while (!file.exists(ready)) Sys.sleep(0.05)
    read <- function(src) {
      tryCatch({
        src$open()
        src$next_chunk()
        "read"
      }, error = function(e) conditionMessage(e))
    }
    c(read(Zendrel::csv_source(path, col_types = "c", max_line = 2^24)),
      read(Zendrel::svmlight_source(path, zero_based = FALSE, max_line = 2^24)))
  }, args = list(path = path, ready = ready), package = FALSE)
  Sys.sleep(1)
  # The child's address space held to 500 MB more than it has now: the
  # line would not fit, the readers' buffers of a few times their limit do.
  status <- readLines(sprintf("/proc/%d/status", child$get_pid()))
  vm <- as.double(sub("[^0-9]*([0-9]+).*", "\\1", grep("^VmSize", status, value = TRUE))) * 1024
  system2("prlimit", c(paste0("--pid=", child$get_pid()), sprintf("--as=%.0f", vm + 5e8)))
  file.create(ready)
  child$wait(120000)
  expect_identical(child$get_result(),
                   paste0("`path` ", path, c(", line 2: a record longer than 16777216 bytes.",
                                             ": line 2 is longer than 16777216 bytes.")))
})

test_that("an error in training a CSV chunk names the file line of the row", {
  skip_if_not_installed("readr")
  cases <- list(
    list(text = "a,y\nu,1\nv,0\n\nu,1\nw,2\nv,0\n", line = 6),
    list(text = "a,y\nu,1\n\"v\n\",0\nu,1\nw,NA\n", line = 6)
  )
  for (case in cases) for (rows in c(1, 2, 100)) {
    path <- withr::local_tempfile(fileext = ".csv")
    writeBin(charToRaw(case$text), path)
    expect_error(zendrel_stream(csv_source(path, chunk_rows = rows, col_types = "cd"), y ~ a,
                                progress = FALSE),
                 paste0("(line ", case$line, " of ", path, ")."), fixed = TRUE)
  }
})

test_that("a CSV source refuses reads from a forked child and keeps the parent's rows", {
  skip_if_not_installed("readr")
  skip_on_os("windows")
  n <- 3000
  path <- withr::local_tempfile(fileext = ".csv")
  writeLines(c("a,y", paste0(seq_len(n), ",", seq_len(n) %% 2)), path)
  src <- csv_source(path, chunk_rows = 100, col_types = "dd")
  src$open()
  on.exit(src$close())
  first <- src$next_chunk()
  job <- parallel::mcparallel(tryCatch({
    src$next_chunk()
    "read"
  }, error = function(e) conditionMessage(e)))
  got <- parallel::mccollect(job)[[1]]
  expect_match(got, "cannot be read by process", fixed = TRUE)
  rest <- list(first)
  while (!is.null(chunk <- src$next_chunk())) rest[[length(rest) + 1]] <- chunk
  expect_identical(do.call(rbind, rest)$a, as.double(seq_len(n)))
})
