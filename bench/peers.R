# One R contestant of the peer comparison, in a process of its own: reads
# the training and holdout sets, times the fit alone (the best of --repeat
# fits), scores the holdout and writes the probabilities (raw doubles) and
# a one-line JSON record.
#
#   Rscript peers.R --method=zendrel|dotc_copy|glmnet_path|glmnet_lambda|glm
#                   --train=DIR --test=DIR --pred=FILE --json=FILE
#                   [--epochs=E --hyper=alpha,beta,lambda1,lambda2 --intercept=0|1]
#                   [--lambda=L] [--repeat=N]
#
# zendrel: zendrel() on the matrix as R holds it (a dgCMatrix or a dense
#   matrix), save_loss = TRUE as by default, predict() on the holdout.
# dotc_copy: the .C argument copies of that call alone (sparse sets).
# glmnet_path: glmnet's binomial fit over its default path of 100 lambdas;
#   the holdout is scored at the lambda with the best holdout log loss,
#   which goes into the record (for glmnet_lambda).
# glmnet_lambda: the same fit at that one lambda.
# glm: stats::glm(y ~ x, binomial) on a dense matrix.

args <- commandArgs(trailingOnly = FALSE)
here <- dirname(normalizePath(sub("^--file=", "", grep("^--file=", args, value = TRUE))))
source(file.path(here, "read.R"))

opt <- list()
for (a in commandArgs(trailingOnly = TRUE)) {
  kv <- regmatches(a, regexec("^--([a-z_]+)=(.*)$", a))[[1]]
  if (length(kv) != 3) stop("expected --name=value, not ", a)
  opt[[kv[2]]] <- kv[3]
}

suppressPackageStartupMessages(library(Matrix))
train <- read_set(opt$train)
test <- read_set(opt$test)

log_loss <- function(y, p) {
  p <- pmin(pmax(p, 1e-15), 1 - 1e-15)
  -mean(y * log(p) + (1 - y) * log(1 - p))
}

# The best of --repeat evaluations of expr (this machine is shared), each
# after a full garbage collection; returns the last value.
repeat_n <- max(1L, as.integer(if (is.null(opt[["repeat"]])) 1 else opt[["repeat"]]))
timed <- function(expr) {
  expr <- substitute(expr)
  all <- double(0)
  for (k in seq_len(repeat_n)) {
    value <- NULL
    gc()
    t0 <- proc.time()[["elapsed"]]
    value <- eval(expr, parent.frame())
    all <- c(all, proc.time()[["elapsed"]] - t0)
  }
  list(value = value, seconds = min(all), all = all)
}

extra <- list()
epochs <- 1
if (opt$method == "zendrel") {
  suppressPackageStartupMessages(library(Zendrel))
  h <- as.double(strsplit(opt$hyper, ",")[[1]])
  epochs <- as.integer(opt$epochs)
  run <- timed(zendrel(train$x, train$y, alpha = h[1], beta = h[2], lambda1 = h[3],
                       lambda2 = h[4], epochs = epochs, intercept = opt$intercept == "1",
                       save_loss = TRUE, progress = FALSE))
  pred <- predict(run$value, test$x)
  extra$nonzero_weights <- sum(run$value$w != 0)
} else if (opt$method == "dotc_copy") {
  # What .C alone costs zendrel() on this data: the same arrays through
  # .C to the sparse entry point with nobs = 0, which trains nothing.
  suppressPackageStartupMessages(library(Zendrel))
  x <- train$x
  p <- ncol(x)
  run <- timed(.C("splognet_qorvax", xval = x@x, colptr = x@p, rowidx = x@i, w = double(p),
                  y = train$y, nobs = 0L, nfeat = as.integer(p), z = double(p),
                  sqgrad = double(p), loss = double(nrow(x)), epochs = 1L, alpha = 0.1,
                  beta = 1, lambda1 = 0, lambda2 = 0, save_loss = 1L, NAOK = TRUE,
                  PACKAGE = "Zendrel"))
  pred <- rep(0.5, nrow(test$x))
} else if (opt$method %in% c("glmnet_path", "glmnet_lambda")) {
  suppressPackageStartupMessages(library(glmnet))
  if (opt$method == "glmnet_path") {
    run <- timed(glmnet(train$x, train$y, family = "binomial"))
    probs <- predict(run$value, test$x, type = "response")
    losses <- apply(probs, 2, function(p) log_loss(test$y, p))
    best <- which.min(losses)
    pred <- probs[, best]
    extra$lambda <- run$value$lambda[best]
    extra$lambdas <- length(run$value$lambda)
  } else {
    lambda <- as.double(opt$lambda)
    run <- timed(glmnet(train$x, train$y, family = "binomial", lambda = lambda))
    pred <- as.vector(predict(run$value, test$x, type = "response"))
    extra$lambda <- lambda
  }
  extra$nonzero_weights <- sum(as.matrix(coef(run$value))[-1, ncol(coef(run$value))] != 0)
} else if (opt$method == "glm") {
  x <- as.matrix(train$x)
  y <- train$y
  run <- timed(suppressWarnings(glm(y ~ x, family = binomial())))
  b <- coef(run$value)
  b[is.na(b)] <- 0
  pred <- as.vector(stats::plogis(b[1] + as.matrix(test$x) %*% b[-1]))
  extra$iterations <- run$value$iter
} else {
  stop("unknown --method ", opt$method)
}

writeBin(as.double(pred), opt$pred, size = 8, endian = "little")
fields <- c(train_seconds = run$seconds, rows = nrow(train$x), values = train$values,
            epochs = epochs, unlist(extra))
values <- vapply(fields, function(v) format(v, digits = 10, scientific = FALSE), "")
all <- paste0("[", paste(format(run$all, digits = 6, scientific = FALSE), collapse = ", "), "]")
cat("{", paste0("\"", c(names(fields), "all_seconds"), "\": ", c(values, all), collapse = ", "),
    "}\n", file = opt$json, sep = "")
