# What every source shares: it is read only by the process that opened it
# (a fork shares its file offset or its connection), an error about a row
# of a chunk names the row of the source, and a package that cannot be
# loaded is named with the reason.

src_frame <- function(n = 23, seed = 20261227) {
  set.seed(seed)
  df <- data.frame(colour = sample(c("red", "blue"), n, TRUE), size = round(rnorm(n), 2))
  df$label <- rbinom(n, 1, 0.5)
  df
}

# The rows a source gives from here to its end, as one data frame or one
# list of labels.
rest_of <- function(src) {
  out <- list()
  while (!is.null(chunk <- src$next_chunk())) out[[length(out) + 1]] <- chunk
  out
}

test_that("a source opened by one process cannot be read by a fork, which leaves it whole", {
  skip_on_os("windows")
  skip_if_not_installed("readr")
  skip_if_not_installed("RSQLite")
  df <- src_frame()
  dir <- withr::local_tempdir()
  csv <- file.path(dir, "rows.csv")
  utils::write.csv(df, csv, row.names = FALSE)
  gz <- file.path(dir, "rows.csv.gz")
  con <- gzfile(gz, "w")
  utils::write.csv(df, con, row.names = FALSE)
  close(con)
  svm <- file.path(dir, "rows.svm")
  writeLines(sprintf("%d 1:%.17g", df$label, df$size), svm)
  conn <- DBI::dbConnect(RSQLite::SQLite(), file.path(dir, "rows.sqlite"))
  on.exit(DBI::dbDisconnect(conn), add = TRUE)
  DBI::dbWriteTable(conn, "rows", cbind(id = seq_len(nrow(df)), df))
  at <- 0
  f <- function() {
    if (at >= nrow(df)) return(NULL)
    r <- seq(at + 1, min(nrow(df), at + 4))
    at <<- max(r)
    df[r, ]
  }
  sources <- list(
    csv = function() csv_source(csv, 4),
    gzip = function() csv_source(gz, 4),
    svmlight = function() svmlight_source(svm, 4),
    sql = function() dbi_source(conn, "SELECT colour, size, label FROM rows ORDER BY id", 4),
    chunks = function() {
      at <<- 0
      chunk_source(f, rewind = function() at <<- 0)
    }
  )
  for (name in names(sources)) {
    whole <- sources[[name]]()
    whole$open()
    want <- rest_of(whole)
    whole$close()
    src <- sources[[name]]()
    src$open()
    first <- src$next_chunk()
    child <- parallel::mcparallel({
      said <- tryCatch(src$next_chunk(), error = conditionMessage)
      src$close()
      said
    })
    said <- parallel::mccollect(child)[[1]]
    expect_match(said, "^`source` was opened by process [0-9]+ and cannot be read by process [0-9]+",
                 info = name)
    expect_identical(c(list(first), rest_of(src)), want, info = name)
    src$close()
  }
  # A query's connection belongs to the process that made the source.
  src <- sources$sql()
  child <- parallel::mcparallel(tryCatch(src$open(), error = conditionMessage))
  said <- parallel::mccollect(child)[[1]]
  expect_match(said, "^`source` was made by process [0-9]+ .*make a new source with a connection")
})

test_that("an error about a row of a chunk names the row of the source", {
  skip_if_not_installed("RSQLite")
  df <- src_frame()
  df$size[10] <- NA
  conn <- DBI::dbConnect(RSQLite::SQLite(), ":memory:")
  on.exit(DBI::dbDisconnect(conn), add = TRUE)
  DBI::dbWriteTable(conn, "rows", cbind(id = seq_len(nrow(df)), df))
  m <- make_data(n = 20)
  y <- m$y
  y[13] <- 2
  at <- 0
  f <- function() {
    if (at >= 20) return(NULL)
    r <- seq(at + 1, min(20, at + 5))
    at <<- max(r)
    list(x = m$x[r, ], y = y[r])
  }
  cases <- list(
    list(name = "query", src = dbi_source(conn, "SELECT * FROM rows WHERE id > ? ORDER BY id", 3,
                                          params = list(2)),
         f = label ~ colour + size, args = list(na_numeric = "error"),
         msg = "`data` column `size` holds NA at query row 8 (row 2 of its chunk); "),
    list(name = "function", src = chunk_source(f), f = NULL,
         msg = "`y` must lie in [0, 1] (0/1 labels or soft labels); found 2 at row 13 of the source (position 3 of its chunk).")
  )
  for (case in cases) {
    expect_error(do.call(zendrel_stream, c(list(case$src, case$f, progress = FALSE), case$args)),
                 case$msg, fixed = TRUE, info = case$name)
  }
})

test_that("a package that is installed but cannot be loaded is named with the reason", {
  out <- callr::r(function() {
    fake <- file.path(tempfile(), "Matrix")
    dir.create(fake, recursive = TRUE)
    writeLines(c("Package: Matrix", "Version: 9.9", "Built: R 4.2.2; ; 2026-01-01; unix"),
               file.path(fake, "DESCRIPTION"))
    .libPaths(c(dirname(fake), .libPaths()))
    svm <- tempfile()
    writeLines("1 1:1", svm)
    # Matrix is loaded when the first chunk is made a dgRMatrix.
    tryCatch({
      src <- Zendrel::svmlight_source(svm)
      src$open()
      src$next_chunk()
    }, error = conditionMessage)
  })
  expect_match(out, "^the Matrix package is installed but could not be loaded for svmlight_source\\(\\): .+")
})
