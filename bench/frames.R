# One contestant of the data frame benchmarks, in a process of its own:
# loads its data, times the call alone (the best of --repeat calls, with
# the peak memory above the loaded data), then writes the holdout
# probabilities (raw doubles; empty for the encoders) and a one-line JSON
# record, as peers.R does.
#
#   Rscript frames.R --method=METHOD (--frame=RDS | --credit=DIR) --pred=FILE --json=FILE
#                    [--hyper=alpha,beta,lambda1,lambda2 --epochs=E --repeat=N]
#
# On the generated frame (bench/frame.R; label, 8 factors with NAs, 2
# numbers, n2 with NAs):
# encode_dict, encode_hash: zendrel_encode(label ~ ., df, na_numeric =
#   "zero"), with a dictionary or with hash_bits = 20.
# smm: Matrix::sparse.model.matrix(label ~ ., df) with
#   options(na.action = "na.pass") and every factor's NA made a level by
#   addNA() before the clock, so that all rows are encoded (n2's NAs stay
#   NA values in the matrix).
# fit_formula: zendrel(label ~ ., df, na_numeric = "zero"), one epoch.
# fit_matrix: the same model from the dgCMatrix of zendrel_encode(), made
#   before the clock: zendrel(x, df$label).
# Both fits score the frame's first 10^5 rows, so that the report can
# check that they are the same model.
#
# On modeldata's credit set (bench/credit.R; holdout scored):
# credit_zendrel: zendrel(Status ~ ., train, standardize = TRUE,
#   na_numeric = "zero") with the dictionary.
# credit_glm: glm(y ~ x, binomial) on the dense sparse.model.matrix() of
#   the NA-prepared frame (aliased coefficients read as 0).
# credit_cvglmnet: cv.glmnet(x, y, family = "binomial") on the same
#   dgCMatrix, 10 folds from a fixed seed, scored at lambda.min.

args <- commandArgs(trailingOnly = FALSE)
here <- dirname(normalizePath(sub("^--file=", "", grep("^--file=", args, value = TRUE))))
source(file.path(here, "measure.R"))

opt <- list()
for (a in commandArgs(trailingOnly = TRUE)) {
  kv <- regmatches(a, regexec("^--([a-z_]+)=(.*)$", a))[[1]]
  if (length(kv) != 3) stop("expected --name=value, not ", a)
  opt[[kv[2]]] <- kv[3]
}
repeat_n <- max(1L, as.integer(if (is.null(opt[["repeat"]])) 1 else opt[["repeat"]]))
epochs <- if (is.null(opt$epochs)) 1L else as.integer(opt$epochs)
h <- if (!is.null(opt$hyper)) as.double(strsplit(opt$hyper, ",")[[1]])
SCORED <- 1e5
extra <- list()

suppressPackageStartupMessages(library(Matrix))
if (opt$method %in% c("encode_dict", "encode_hash", "smm", "fit_formula", "fit_matrix")) {
  df <- readRDS(opt$frame)
  input <- df
  rows <- nrow(df)
  suppressPackageStartupMessages(library(Zendrel))
  if (opt$method == "encode_dict" || opt$method == "encode_hash") {
    bits <- if (opt$method == "encode_hash") 20L else NULL
    call <- function() zendrel_encode(label ~ ., df, na_numeric = "zero", hash_bits = bits)
  } else if (opt$method == "smm") {
    for (v in names(df)) if (is.factor(df[[v]])) df[[v]] <- addNA(df[[v]], ifany = TRUE)
    input <- df
    options(na.action = "na.pass")
    call <- function() sparse.model.matrix(label ~ ., df)
  } else if (opt$method == "fit_formula") {
    call <- function() {
      zendrel(label ~ ., df, na_numeric = "zero", alpha = h[1], beta = h[2], lambda1 = h[3],
              lambda2 = h[4], epochs = epochs, progress = FALSE)
    }
  } else {
    x <- zendrel_encode(label ~ ., df, na_numeric = "zero")
    input <- x
    y <- df$label
    call <- function() {
      zendrel(x, y, alpha = h[1], beta = h[2], lambda1 = h[3], lambda2 = h[4],
              epochs = epochs, progress = FALSE)
    }
  }
  score <- function(value) {
    if (inherits(value, "zendrel")) {
      extra$features <<- value$nfeat
      if (opt$method == "fit_formula") predict(value, newdata = df[seq_len(SCORED), ])
      else predict(value, x[seq_len(SCORED), ])
    } else {
      extra$columns <<- ncol(value)
      extra$stored <<- length(value@x)
      double(0)
    }
  }
} else if (opt$method == "credit_zendrel") {
  suppressPackageStartupMessages(library(Zendrel))
  d <- readRDS(file.path(opt$credit, "frame.rds"))
  input <- d$train
  rows <- nrow(d$train)
  call <- function() {
    zendrel(Status ~ ., d$train, standardize = TRUE, na_numeric = "zero", alpha = h[1],
            beta = h[2], lambda1 = h[3], lambda2 = h[4], epochs = epochs, progress = FALSE)
  }
  score <- function(fit) {
    extra$features <<- fit$nfeat
    suppressWarnings(predict(fit, newdata = d$test))
  }
} else if (opt$method %in% c("credit_glm", "credit_cvglmnet")) {
  d <- readRDS(file.path(opt$credit, "smm.rds"))
  rows <- nrow(d$train)
  y <- d$y_train
  if (opt$method == "credit_glm") {
    x <- as.matrix(d$train)
    input <- x
    call <- function() suppressWarnings(glm(y ~ x, family = binomial()))
    score <- function(fit) {
      b <- coef(fit)
      b[is.na(b)] <- 0
      extra$iterations <<- fit$iter
      as.vector(stats::plogis(b[1] + as.matrix(d$test) %*% b[-1]))
    }
  } else {
    suppressPackageStartupMessages(library(glmnet))
    x <- d$train
    input <- x
    call <- function() {
      set.seed(1)
      cv.glmnet(x, y, family = "binomial", nfolds = 10)
    }
    score <- function(fit) {
      extra$lambda <<- fit$lambda.min
      as.vector(predict(fit, d$test, s = "lambda.min", type = "response"))
    }
  }
} else {
  stop("unknown --method ", opt$method)
}

extra$input_bytes <- as.double(utils::object.size(input))
invisible(gc())
extra$peak_reset <- as.integer(reset_peak())
extra$rss_before_kib <- status_kib("VmRSS")
run <- timed(call, repeat_n)
extra$peak_kib <- status_kib("VmHWM")
pred <- score(run$value)
writeBin(as.double(pred), opt$pred, size = 8, endian = "little")
write_record(opt$json, c(train_seconds = run$seconds, rows = rows,
                         epochs = epochs, unlist(extra)), run$all)
