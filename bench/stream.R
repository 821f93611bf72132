# Streaming training: peak memory at 10^6 and 10^7 rows, and the cost of
# training over the cost of reading the same file through the same source.
#
#   Rscript bench/stream.R generate DIR
#     writes DIR/stream_1e7.csv (6 categorical columns of 10 .. 10^4
#     levels, 2 numeric, a 0/1 label) and DIR/stream_1e7.svm (20 active
#     features of 2^20, values 1, one-based), and the first 10^6 rows of
#     each as DIR/stream_1e6.csv and DIR/stream_1e6.svm.
#   Rscript bench/stream.R run --source=csv|svmlight --what=train|read --file=F --out=J
#     streams F once in chunks of 10^5 rows, training (zendrel_stream()) or
#     only reading (next_chunk() until NULL), and writes rows, bytes and
#     seconds to J. Run under /usr/bin/time for the peak RSS.
#   Rscript bench/stream.R report RESDIR
#     prints the section of the report from RESDIR/*.json and *.rss.
#   Rscript bench/stream.R all DATADIR RESDIR [BEFORE_RLIB]
#     generates the files into DATADIR unless its stamp_stream matches the
#     generator, then runs each measurement in a process of its own under
#     /usr/bin/time -f %M (reading before training, 10^6 before 10^7, one
#     after the other), scikit-learn's last, and prints the report. With
#     BEFORE_RLIB (a library holding another build of Zendrel, say main's
#     before a change), each training run is also made with that build,
#     just before the run of this one, and reported beside it.
#
# R_LIBS must name the library Zendrel is installed in.
args <- commandArgs(trailingOnly = TRUE)
mode <- args[1]
opt <- function(name, default = NULL) {
  hit <- grep(paste0("^--", name, "="), args, value = TRUE)
  if (length(hit)) sub("^--[^=]*=", "", hit[1]) else default
}
chunk_rows <- 1e5
csv_types <- "ccccccddd"

generate <- function(dir) {
  suppressPackageStartupMessages(library(data.table))
  setDTthreads(4)
  set.seed(20260101)
  big <- 1e7
  block <- 1e6
  # The CSV: each level of each column has an effect on the label.
  levels <- c(10, 100, 1000, 1e4, 1e4, 50)
  effects <- lapply(levels, function(k) rnorm(k, sd = 0.5))
  csv <- file.path(dir, "stream_1e7.csv")
  for (b in seq_len(big / block)) {
    cols <- lapply(seq_along(levels), function(i) sample.int(levels[i], block, TRUE))
    eta <- Reduce(`+`, Map(function(code, e) e[code], cols, effects))
    num1 <- round(rnorm(block), 3)
    num2 <- round(rlnorm(block), 3)
    eta <- eta + 0.5 * num1 - 0.2 * num2
    dt <- as.data.table(Map(function(code, i) {
      structure(code, levels = paste0("c", i, "_", seq_len(levels[i])), class = "factor")
    }, cols, seq_along(levels)))
    setnames(dt, paste0("cat", seq_along(levels)))
    dt[, `:=`(num1 = num1, num2 = num2, label = rbinom(block, 1, plogis(eta)))]
    fwrite(dt, csv, append = b > 1, col.names = b == 1)
  }
  # svmlight: the 20 indices of a row drawn one from each of 20 equal bands
  # of 1 .. 2^20, so they increase along the line; written as factor
  # columns whose levels are the "index:1" strings.
  nfeat <- 2^20
  active <- 20
  band <- nfeat / active
  weight <- rnorm(nfeat, sd = 0.3)
  pairs <- paste0(seq_len(nfeat), ":1")
  svm <- file.path(dir, "stream_1e7.svm")
  for (b in seq_len(big / block)) {
    idx <- lapply(seq_len(active), function(k) (k - 1) * band + sample.int(band, block, TRUE))
    eta <- Reduce(`+`, lapply(idx, function(i) weight[i]))
    y <- rbinom(block, 1, plogis(eta))
    dt <- as.data.table(c(list(label = ifelse(y == 1, "+1", "-1")),
                          lapply(idx, function(i) structure(as.integer(i), levels = pairs,
                                                            class = "factor"))))
    fwrite(dt, svm, append = b > 1, col.names = FALSE, sep = " ", quote = FALSE)
  }
  for (ext in c("csv", "svm")) {
    head_lines <- block + (ext == "csv")
    system2("head", c("-n", format(head_lines, scientific = FALSE),
                      shQuote(file.path(dir, paste0("stream_1e7.", ext)))),
            stdout = file.path(dir, paste0("stream_1e6.", ext)))
  }
}

run <- function() {
  suppressPackageStartupMessages(library(Zendrel))
  file <- opt("file")
  what <- opt("what")
  source <- opt("source")
  make <- switch(source,
    csv = function() csv_source(file, chunk_rows = chunk_rows, col_types = csv_types),
    svmlight = function() svmlight_source(file, chunk_rows = chunk_rows, zero_based = FALSE)
  )
  # The packages a source loads, loaded before the clock starts: readr for
  # CSV; Matrix for svmlight chunks read as dgRMatrix (a stream of svmlight
  # trains on the reader's rows and never loads it).
  if (source == "csv") loadNamespace("readr")
  if (source == "svmlight" && what == "read") loadNamespace("Matrix")
  # The source is made before the clock starts too: a build whose source
  # loads its packages when made loads them here.
  made <- make()
  gc()
  started <- proc.time()[["elapsed"]]
  if (what == "train") {
    fit <- if (source == "csv") {
      zendrel_stream(made, label ~ ., alpha = 0.1, lambda1 = 1, lambda2 = 1, progress = FALSE)
    } else {
      zendrel_stream(made, alpha = 0.1, lambda1 = 1, lambda2 = 1, progress = FALSE)
    }
    rows <- fit$steps
    extra <- sprintf(', "nfeat": %.0f, "logloss": %.6f', fit$nfeat,
                     sum(fit$loss_blocks$loss) / sum(fit$loss_blocks$weight))
  } else {
    src <- made
    src$open()
    rows <- 0
    repeat {
      chunk <- src$next_chunk()
      if (is.null(chunk)) break
      rows <- rows + if (is.data.frame(chunk)) nrow(chunk) else length(chunk$y)
    }
    src$close()
    extra <- ""
  }
  secs <- proc.time()[["elapsed"]] - started
  writeLines(sprintf('{"rows": %.0f, "bytes": %.0f, "seconds": %.3f%s}', rows, file.size(file),
                     secs, extra), opt("out"))
}

report <- function(dir) {
  read <- function(name) {
    j <- file.path(dir, paste0(name, ".json"))
    r <- file.path(dir, paste0(name, ".rss"))
    if (!file.exists(j) || !file.exists(r)) return(NULL)
    txt <- readLines(j, warn = FALSE)
    num <- function(key) as.numeric(sub(paste0('.*"', key, '": ([-0-9.e+]+).*'), "\\1", txt))
    rss <- suppressWarnings(as.numeric(utils::tail(readLines(r, warn = FALSE), 1)))
    list(rows = num("rows"), bytes = num("bytes"), secs = num("seconds"), rss_mb = rss / 1024,
         logloss = if (grepl("logloss", txt)) num("logloss") else NA)
  }
  fmt <- function(x, d = 1) if (is.null(x) || is.na(x)) "-" else formatC(x, format = "f", digits = d, big.mark = ",")
  # Zendrel's log loss is the first pass's progressive loss (each row scored
  # before its update); scikit-learn's the final model's on the rows it
  # trained on.
  cat("| source | work | rows | seconds | rows/s | MB/s | peak RSS (MB) | log loss |\n")
  cat("|---|---|---:|---:|---:|---:|---:|---:|\n")
  runs <- expand.grid(n = c("1e6", "1e7"), what = c("read", "train", "before_train"),
                      src = c("csv", "svmlight"), stringsAsFactors = FALSE)
  got <- list()
  for (i in seq_len(nrow(runs))) {
    name <- with(runs[i, ], paste0(src, "_", what, "_", n))
    r <- read(name)
    got[[name]] <- r
    if (is.null(r)) next
    cat(sprintf("| %s | %s | %s | %s | %s | %s | %s | %s |\n", runs$src[i], runs$what[i],
                fmt(r$rows, 0), fmt(r$secs, 2), fmt(r$rows / r$secs, 0),
                fmt(r$bytes / 2^20 / r$secs, 1), fmt(r$rss_mb, 0), fmt(r$logloss, 4)))
  }
  sk <- file.path(dir, "sklearn.json")
  if (file.exists(sk) && file.exists(file.path(dir, "sklearn.rss"))) {
    txt <- readLines(sk, warn = FALSE)
    num <- function(key) as.numeric(sub(paste0('.*"', key, '": ([-0-9.e+]+).*'), "\\1", txt))
    rss <- as.numeric(utils::tail(readLines(file.path(dir, "sklearn.rss")), 1)) / 1024
    secs <- num("load_seconds") + num("fit_seconds")
    cat(sprintf("| svmlight | scikit-learn, chunks of 10^5 lines: load_svmlight_file %s s + partial_fit %s s | %s | %s | %s | %s | %s | %s |\n",
                fmt(num("load_seconds"), 2), fmt(num("fit_seconds"), 2), fmt(num("rows"), 0),
                fmt(secs, 2), fmt(num("rows") / secs, 0), fmt(num("bytes") / 2^20 / secs, 1),
                fmt(rss, 0), fmt(num("logloss"), 4)))
  }
  cat("\n")
  for (src in c("csv", "svmlight")) {
    small <- got[[paste0(src, "_train_1e6")]]
    large <- got[[paste0(src, "_train_1e7")]]
    if (!is.null(small) && !is.null(large)) {
      cat(sprintf("- %s: peak RSS at 10^7 rows over 10^6 rows, training: %.3f (goal <= 1.05)\n",
                  src, large$rss_mb / small$rss_mb))
    }
    if (src == "csv" && !is.null(large)) {
      cat(sprintf("- csv: training rows/s at 10^7 rows: %.0f (goal >= 400,000)\n",
                  large$rows / large$secs))
      svm <- got[["svmlight_train_1e7"]]
      if (!is.null(svm)) {
        # The machine's load moves both alike: the ratio of the same run.
        cat(sprintf("- csv: training rows/s at 10^7 rows over svmlight's: %.3f\n",
                    (large$rows / large$secs) / (svm$rows / svm$secs)))
      }
    }
    if (src == "svmlight" && !is.null(large) && exists("rss", inherits = FALSE)) {
      cat(sprintf("- svmlight: peak RSS of the stream over scikit-learn's chunked stream, 10^7 rows: %.3f (goal <= 1)\n",
                  large$rss_mb / rss))
    }
    before <- got[[paste0(src, "_before_train_1e7")]]
    if (!is.null(before) && !is.null(large)) {
      cat(sprintf("- %s: training 10^7 rows, this build over the build before: time %.3f, peak RSS %.3f\n",
                  src, large$secs / before$secs, large$rss_mb / before$rss_mb))
    }
    rd <- got[[paste0(src, "_read_1e7")]]
    if (!is.null(rd) && !is.null(large)) {
      cat(sprintf("- %s: time of training over time of reading alone, 10^7 rows: %.3f (goal <= 1.3)\n",
                  src, large$secs / rd$secs))
    }
  }
}

all <- function(data, res, before = NA) {
  dir.create(data, showWarnings = FALSE, recursive = TRUE)
  dir.create(res, showWarnings = FALSE, recursive = TRUE)
  here <- normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)))
  stamp <- paste(deparse(generate), collapse = "\n")
  stamp_file <- file.path(data, "stamp_stream")
  old <- if (file.exists(stamp_file)) readLines(stamp_file, warn = FALSE)[1] else ""
  if (!identical(old, digest_text(stamp))) {
    message("generating the streaming files into ", data)
    generate(data)
    writeLines(digest_text(stamp), stamp_file)
  }
  timed <- function(name, cmd, cmd_args, env = character()) {
    message("stream benchmark: ", name)
    rc <- system2("/usr/bin/time", c("-f", "%M", "-o", file.path(res, paste0(name, ".rss")),
                                     cmd, cmd_args), env = env,
                  stdout = file.path(res, paste0(name, ".log")),
                  stderr = file.path(res, paste0(name, ".log")))
    if (rc != 0) message("  failed: see ", file.path(res, paste0(name, ".log")))
  }
  for (src in c("csv", "svmlight")) for (n in c("1e6", "1e7")) for (what in c("read", "train")) {
    file <- file.path(data, paste0("stream_", n, if (src == "csv") ".csv" else ".svm"))
    run_one <- function(name, env = character()) {
      timed(name, file.path(R.home("bin"), "Rscript"),
            c(here, "run", paste0("--source=", src), paste0("--what=", what),
              paste0("--file=", file), paste0("--out=", file.path(res, paste0(name, ".json")))),
            env)
    }
    if (what == "train" && !is.na(before)) {
      run_one(paste0(src, "_before_train_", n), paste0("R_LIBS=", normalizePath(before)))
    }
    run_one(paste0(src, "_", what, "_", n))
  }
  timed("sklearn", "/usr/bin/python3",
        c(file.path(dirname(here), "stream_peer.py"),
          paste0("--file=", file.path(data, "stream_1e7.svm")),
          paste0("--json=", file.path(res, "sklearn.json"))))
  report(res)
}

# A short digest of a string, by the md5 of a file holding it.
digest_text <- function(text) {
  f <- tempfile()
  on.exit(unlink(f))
  writeLines(text, f)
  unname(tools::md5sum(f))
}

switch(mode,
  generate = generate(args[2]),
  run = run(),
  report = report(args[2]),
  all = all(args[2], args[3], if (length(args) >= 4) args[4] else NA),
  stop("the mode must be generate, run, report or all")
)
