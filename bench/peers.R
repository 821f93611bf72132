# One R contestant of the peer comparison, in a process of its own: reads
# the data, times the call alone (the best of --repeat calls), scores the
# holdout and writes the probabilities (raw doubles) and a one-line JSON
# record.
#
#   Rscript peers.R --method=METHOD --train=DIR --test=DIR --pred=FILE --json=FILE
#                   [--epochs=E --hyper=alpha,beta,lambda1,lambda2 --intercept=0|1]
#                   [--lambda=L] [--repeat=N] [--fit=RDS] [--call=continue|predict]
#                   [--input=dgc|dense] [--calls=N --warmup=N] [--threads=N]
#
# Fits (timed, with the peak memory above the loaded data):
# zendrel: zendrel() on the matrix as R holds it (a dgCMatrix or a dense
#   matrix; --threads: its `threads`, default 1)
#   matrix), save_loss = TRUE as by default, predict() on the holdout.
# zendrel_dgr: the same from a dgRMatrix of the same values (read from the
#   set's row arrays, so no conversion happens in this process).
# dotc_copy: the .C argument copies of that call alone (sparse sets).
# glmnet_path: glmnet's binomial fit over its default path of 100 lambdas;
#   the holdout is scored at the lambda with the best holdout log loss,
#   which goes into the record (for glmnet_lambda).
# glmnet_lambda: the same fit at that one lambda.
# glm: stats::glm(y ~ x, binomial) on a dense matrix.
# save_fit: zendrel() with intercept = TRUE and save_loss = FALSE, one
#   epoch, saved to --fit: the model of the calls below.
#
# Calls on the model in --fit (no training set is read):
# predict_native: predict(fit, X) on the holdout's dgCMatrix.
# predict_matrix: the same probabilities by hand with Matrix's product,
#   plogis(as.vector(X %*% w) + b), the coefficients split before the clock.
# small_calls: the median of --calls one-row calls after --warmup more:
#   zendrel_continue(fit, x1, y1, progress = FALSE) or predict(fit, x1),
#   x1 the holdout's first row as a one-row dgCMatrix or dense matrix.

args <- commandArgs(trailingOnly = FALSE)
here <- dirname(normalizePath(sub("^--file=", "", grep("^--file=", args, value = TRUE))))
source(file.path(here, "read.R"))
source(file.path(here, "measure.R"))

opt <- list()
for (a in commandArgs(trailingOnly = TRUE)) {
  kv <- regmatches(a, regexec("^--([a-z_]+)=(.*)$", a))[[1]]
  if (length(kv) != 3) stop("expected --name=value, not ", a)
  opt[[kv[2]]] <- kv[3]
}
num_opt <- function(name, default) {
  if (is.null(opt[[name]])) default else as.double(opt[[name]])
}

suppressPackageStartupMessages(library(Matrix))
on_model <- opt$method %in% c("predict_native", "predict_matrix", "small_calls")
train <- if (!on_model) read_set(opt$train, if (opt$method == "zendrel_dgr") "csr" else "csc")
test <- read_set(opt$test)

log_loss <- function(y, p) {
  p <- pmin(pmax(p, 1e-15), 1 - 1e-15)
  -mean(y * log(p) + (1 - y) * log(1 - p))
}

repeat_n <- max(1L, as.integer(num_opt("repeat", 1)))

extra <- list()
epochs <- 1
h <- if (!is.null(opt$hyper)) as.double(strsplit(opt$hyper, ",")[[1]])
if (!is.null(opt$epochs)) epochs <- as.integer(opt$epochs)

# Each method: its packages and data loaded, a function that makes the
# timed call, and one that scores the holdout with its value.
if (opt$method %in% c("zendrel", "zendrel_dgr", "save_fit")) {
  suppressPackageStartupMessages(library(Zendrel))
  save <- opt$method == "save_fit"
  call <- function() {
    zendrel(train$x, train$y, alpha = h[1], beta = h[2], lambda1 = h[3], lambda2 = h[4],
            epochs = epochs, intercept = save || opt$intercept == "1", save_loss = !save,
            progress = FALSE, threads = num_opt("threads", 1))
  }
  score <- function(fit) {
    extra$nonzero_weights <<- sum(coef(fit) != 0)
    if (save) saveRDS(fit, opt$fit)
    predict(fit, test$x)
  }
} else if (opt$method == "dotc_copy") {
  # What .C alone costs zendrel() on this data: the same arrays through
  # .C to the sparse entry point with nobs = 0, which trains nothing.
  suppressPackageStartupMessages(library(Zendrel))
  x <- train$x
  p <- ncol(x)
  call <- function() {
    .C("splognet_qorvax", xval = x@x, colptr = x@p, rowidx = x@i, w = double(p),
       y = train$y, nobs = 0L, nfeat = as.integer(p), z = double(p),
       sqgrad = double(p), loss = double(nrow(x)), epochs = 1L, alpha = 0.1,
       beta = 1, lambda1 = 0, lambda2 = 0, save_loss = 1L, NAOK = TRUE,
       PACKAGE = "Zendrel")
  }
  score <- function(value) rep(0.5, nrow(test$x))
} else if (opt$method %in% c("glmnet_path", "glmnet_lambda")) {
  suppressPackageStartupMessages(library(glmnet))
  if (opt$method == "glmnet_path") {
    call <- function() glmnet(train$x, train$y, family = "binomial")
    score <- function(fit) {
      probs <- predict(fit, test$x, type = "response")
      losses <- apply(probs, 2, function(p) log_loss(test$y, p))
      best <- which.min(losses)
      extra$lambda <<- fit$lambda[best]
      extra$lambdas <<- length(fit$lambda)
      probs[, best]
    }
  } else {
    lambda <- as.double(opt$lambda)
    call <- function() glmnet(train$x, train$y, family = "binomial", lambda = lambda)
    score <- function(fit) {
      extra$lambda <<- lambda
      as.vector(predict(fit, test$x, type = "response"))
    }
  }
  call_score <- score
  score <- function(fit) {
    b <- as.matrix(coef(fit))
    extra$nonzero_weights <<- sum(b[-1, ncol(b)] != 0)
    call_score(fit)
  }
} else if (opt$method == "glm") {
  x <- as.matrix(train$x)
  y <- train$y
  call <- function() suppressWarnings(glm(y ~ x, family = binomial()))
  score <- function(fit) {
    b <- coef(fit)
    b[is.na(b)] <- 0
    extra$iterations <<- fit$iter
    as.vector(stats::plogis(b[1] + as.matrix(test$x) %*% b[-1]))
  }
} else if (opt$method %in% c("predict_native", "predict_matrix")) {
  suppressPackageStartupMessages(library(Zendrel))
  fit <- readRDS(opt$fit)
  x <- test$x
  if (opt$method == "predict_native") {
    call <- function() predict(fit, x)
  } else {
    # The intercept, when there is one, is the first coefficient; coef()
    # is the public view of the weights, whatever the fit holds inside.
    cf <- unname(coef(fit))
    has_b <- identical(names(coef(fit))[1], "(Intercept)")
    b <- if (has_b) cf[1] else 0
    w <- if (has_b) cf[-1] else cf
    call <- function() stats::plogis(as.vector(x %*% w) + b)
  }
  score <- function(p) p
} else if (opt$method == "small_calls") {
  suppressPackageStartupMessages(library(Zendrel))
  fit <- readRDS(opt$fit)
  x1 <- test$x[1, , drop = FALSE]
  if (opt$input == "dense") x1 <- as.matrix(x1)
  y1 <- test$y[1]
  one <- switch(opt$call,
    continue = function() zendrel_continue(fit, x1, y1, progress = FALSE),
    predict = function() predict(fit, x1),
    stop("unknown --call ", opt$call))
  calls <- as.integer(num_opt("calls", 50))
  warmup <- as.integer(num_opt("warmup", 5))
  call <- function() {
    for (k in seq_len(warmup)) one()
    vapply(seq_len(calls), function(k) {
      t0 <- now()
      one()
      now() - t0
    }, 0)
  }
  score <- function(times) {
    extra$median_seconds <<- stats::median(times)
    extra$min_seconds <<- min(times)
    extra$max_seconds <<- max(times)
    extra$calls <<- calls
    extra$warmup <<- warmup
    extra$model_features <<- length(coef(fit))
    if (opt$call == "predict") one() else predict(one(), x1)
  }
} else {
  stop("unknown --method ", opt$method)
}

data <- if (on_model) test else train
if (!on_model) {
  extra$input_bytes <- as.double(utils::object.size(train$x))
  gc()
  extra$peak_reset <- as.integer(reset_peak())
  extra$rss_before_kib <- status_kib("VmRSS")
}
faults0 <- minor_faults()
cpu0 <- proc.time()
run <- timed(call, repeat_n)
# Over every timed call and the collections before them.
extra$system_seconds <- (proc.time() - cpu0)[["sys.self"]]
extra$minor_faults <- minor_faults() - faults0
if (!on_model) extra$peak_kib <- status_kib("VmHWM")
pred <- score(run$value)
seconds <- run$seconds
if (opt$method == "small_calls") {
  # The figure is the median call; the record keeps every call's time.
  seconds <- extra$median_seconds
  run$all <- run$value
}

writeBin(as.double(pred), opt$pred, size = 8, endian = "little")
fields <- c(train_seconds = seconds, rows = nrow(data$x), values = data$values,
            epochs = epochs, unlist(extra))
write_record(opt$json, fields, run$all)
