# dbi_source() against a real PostgreSQL server through RPostgreSQL: the
# test starts its own server (initdb and pg_ctl, in a temporary folder, on
# a free port, as an unprivileged user when run as root) and stops it after.
# Bound parameters, a stream equal to the fit in memory, the server stopped
# mid-stream (a clear error, the last checkpoint intact), and a resume after
# a restart that ends with the fit of the uninterrupted run.

pg_bin <- function() {
  bins <- Sys.glob("/usr/lib/postgresql/*/bin")
  bins <- bins[file.exists(file.path(bins, "initdb")) & file.exists(file.path(bins, "pg_ctl"))]
  if (length(bins)) bins[length(bins)] else ""
}

free_port <- function() {
  for (port in sample(20000:40000, 50)) {
    s <- tryCatch(serverSocket(port), error = function(e) NULL)
    if (!is.null(s)) {
      close(s)
      return(port)
    }
  }
  stop("no free port")
}

# A server in `dir` on `port`, its socket in `dir`: a list of start(),
# stop() and connect(). As root, the server runs as the user `postgres`.
pg_server <- function(bin, dir, port) {
  root <- Sys.info()[["user"]] == "root"
  run <- function(tool, args) {
    cmd <- file.path(bin, tool)
    out <- if (root) {
      system2("runuser", c("-u", "postgres", "--", cmd, args), stdout = TRUE, stderr = TRUE)
    } else {
      system2(cmd, args, stdout = TRUE, stderr = TRUE)
    }
    status <- attr(out, "status")
    if (!is.null(status) && status != 0) stop(tool, " failed: ", paste(out, collapse = "\n"))
    invisible(out)
  }
  data <- file.path(dir, "data")
  list(
    init = function() run("initdb", c("-D", data, "-U", "zendrel", "--auth=trust", "-E", "UTF8",
                                      "--no-sync")),
    start = function() run("pg_ctl", c("-D", data, "-w", "-l", file.path(dir, "log"), "-o",
                                       shQuote(paste("-p", port, "-k", dir,
                                                     "-c listen_addresses='' -c fsync=off")),
                                       "start")),
    stop = function(mode = "fast") run("pg_ctl", c("-D", data, "-w", "-m", mode, "stop")),
    connect = function() DBI::dbConnect(RPostgreSQL::PostgreSQL(), host = dir, port = port,
                                        user = "zendrel", dbname = "postgres")
  )
}

test_that("dbi_source streams from PostgreSQL, survives the server's stop and resumes", {
  skip_on_os(c("windows", "mac"))
  skip_if_not_installed("RPostgreSQL")
  bin <- pg_bin()
  skip_if(!nzchar(bin), "the PostgreSQL server binaries (initdb, pg_ctl) are not installed")
  root <- Sys.info()[["user"]] == "root"
  skip_if(root && (system2("id", "postgres", stdout = FALSE, stderr = FALSE) != 0 ||
                     !nzchar(Sys.which("runuser"))),
          "run as root without a `postgres` user and runuser to start the server as")
  dir <- tempfile("zendrel-pg-", tmpdir = "/tmp")
  dir.create(dir, mode = "0700")
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  if (root) system2("chown", c("postgres", dir))
  server <- pg_server(bin, dir, free_port())
  server$init()
  server$start()
  up <- TRUE
  on.exit(if (up) try(server$stop("immediate"), silent = TRUE), add = TRUE, after = FALSE)

  set.seed(20261228)
  n <- 60
  df <- data.frame(id = seq_len(n), colour = sample(c("red", "blue", "green"), n, TRUE),
                   size = round(rnorm(n), 2))
  df$label <- rbinom(n, 1, plogis(df$size))
  conn <- server$connect()
  DBI::dbWriteTable(conn, "rows", df, row.names = FALSE)
  query <- "SELECT colour, size, label FROM rows WHERE id > $1 ORDER BY id"
  mem <- df[df$id > 4, c("colour", "size", "label")]
  rownames(mem) <- NULL
  settings <- list(label ~ ., epochs = 2, alpha = 0.5, lambda1 = 0.01, save_loss = "steps",
                   standardize = FALSE, progress = FALSE)
  ref <- do.call(zendrel, c(list(settings[[1]], data = mem), settings[-1]))
  same <- function(fit) fit[c("w", "z", "sqgrad", "loss", "features", "steps", "history")]
  for (rows in c(7, nrow(mem))) {
    fit <- do.call(zendrel_stream, c(list(dbi_source(conn, query, rows, params = list(4))),
                                     settings))
    expect_identical(same(fit), same(ref))
  }

  # The server stops within the first pass: the stream stops with the
  # database's error, where it was, and the last checkpoint still reads.
  path <- file.path(dir, "ck.rds")
  src <- dbi_source(conn, query, 7, params = list(4))
  inner <- src$next_chunk
  given <- 0
  src$next_chunk <- function() {
    given <<- given + 1
    if (given == 4) {
      server$stop("immediate")
      up <<- FALSE
    }
    inner()
  }
  err <- tryCatch(do.call(zendrel_stream, c(list(src), settings, checkpoint = path,
                                            checkpoint_every = 0)),
                  error = conditionMessage)
  expect_match(err, "^`source` \\(SQL query\\) failed (after query row [0-9]+|before its first row): .+")
  ck <- readRDS(path)
  expect_false(ck$done)
  expect_gte(ck$rows, 21)
  try(DBI::dbDisconnect(conn), silent = TRUE)

  # After a restart, a new connection resumes to the uninterrupted fit.
  server$start()
  up <- TRUE
  conn <- server$connect()
  fit <- zendrel_stream(dbi_source(conn, query, 5, params = list(4)), resume = path,
                        progress = FALSE)
  expect_identical(same(fit), same(ref))
  # Another parameter is another source.
  expect_error(zendrel_stream(dbi_source(conn, query, 5, params = list(3)), resume = path,
                              progress = FALSE),
               "`source` is not the one the checkpoint was made from: its parameters")
  DBI::dbDisconnect(conn)
})
