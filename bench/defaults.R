# Real tables as they come, with no settings: holdout log loss and time of
# zendrel(y ~ ., data) and zendrel_cv(y ~ ., data) beside glm() and
# cv.glmnet(nfolds = 5, lambda.min) on the same rows. Nine tables from
# Debian's R data packages: raw-scale money columns, missing numbers, one of
# about 1,500 mostly numeric columns. Each table: a seeded 70/30 split.
# The peers read a frame whose NA numbers are the training mean and whose
# NA levels are a level of their own (glm() and glmnet take no NA); Zendrel
# reads the frame as it is. Times are medians of `rounds` runs.
#
#   Rscript bench/defaults.R [rounds] [tables]   (tables: comma-separated names)

args <- commandArgs(trailingOnly = TRUE)
rounds <- if (length(args) >= 1) as.integer(args[1]) else 1L
only <- if (length(args) >= 2) strsplit(args[2], ",")[[1]] else NULL
suppressPackageStartupMessages({
  library(Zendrel)
  library(glmnet)
})

from <- function(name, pkg) {
  e <- new.env()
  utils::data(list = name, package = pkg, envir = e)
  as.data.frame(get(if (name == "grants") "grants_other" else name, envir = e))
}

# Each table: the frame, its label column, and the event level (second).
tables <- list(
  credit = function() { d <- from("credit_data", "modeldata"); list(d = d, y = "Status") },
  attrition = function() { d <- from("attrition", "modeldata"); list(d = d, y = "Attrition") },
  lending = function() { d <- from("lending_club", "modeldata"); list(d = d, y = "Class") },
  mlc_churn = function() { d <- from("mlc_churn", "modeldata"); list(d = d, y = "churn") },
  wa_churn = function() { d <- from("wa_churn", "modeldata"); list(d = d, y = "churn") },
  grants = function() { d <- from("grants", "modeldata"); list(d = d, y = "class") },
  pima = function() { d <- from("PimaIndiansDiabetes2", "mlbench"); list(d = d, y = "diabetes") },
  spam = function() { d <- from("spam", "kernlab"); list(d = d, y = "type") },
  creditcard = function() { d <- from("CreditCard", "AER"); list(d = d, y = "card") }
)
if (!is.null(only)) tables <- tables[only]

log_loss <- function(p, y) {
  p <- pmin(pmax(p, 1e-15), 1 - 1e-15)
  -mean(y * log(p) + (1 - y) * log(1 - p))
}

# NA numbers as the training mean, NA levels a level "(NA)"; characters as factors.
impute <- function(train, test, y) {
  for (v in setdiff(names(train), y)) {
    a <- train[[v]]
    b <- test[[v]]
    if (is.character(a) || is.logical(a)) {
      lv <- unique(c(as.character(a), as.character(b)))
      a <- factor(as.character(a), levels = lv)
      b <- factor(as.character(b), levels = lv)
    }
    if (is.factor(a)) {
      lv <- union(levels(a), levels(b))
      a <- factor(as.character(a), levels = lv)
      b <- factor(as.character(b), levels = lv)
      if (anyNA(a) || anyNA(b)) {
        a <- addNA(a); b <- addNA(b)
      }
    } else {
      m <- mean(a, na.rm = TRUE)
      a[is.na(a)] <- m
      b[is.na(b)] <- m
    }
    train[[v]] <- a
    test[[v]] <- b
  }
  list(train = train, test = test)
}

timed <- function(expr) {
  t <- system.time(v <- force(expr))[["elapsed"]]
  list(value = v, time = t)
}
median_time <- function(f) {
  runs <- lapply(seq_len(rounds), function(i) timed(f()))
  list(value = runs[[1]]$value, time = stats::median(vapply(runs, `[[`, 0, "time")))
}

rows <- list()
for (name in names(tables)) {
  t <- tables[[name]]()
  d <- t$d
  y <- t$y
  d[[y]] <- factor(d[[y]])
  # The event is the second level, as glm() takes it.
  set.seed(20261226)
  idx <- sample(nrow(d))
  cut <- floor(0.7 * nrow(d))
  train <- d[idx[1:cut], ]
  test <- d[idx[-(1:cut)], ]
  y01 <- as.double(test[[y]] == levels(d[[y]])[2])
  f <- stats::as.formula(paste(y, "~ ."))

  z <- median_time(function() zendrel(f, train, progress = FALSE))
  pz <- suppressWarnings(predict(z$value, test))
  zc <- median_time(function() zendrel_cv(f, train, progress = FALSE))
  pzc <- suppressWarnings(predict(zc$value, test))

  imp <- impute(train, test, y)
  mf <- stats::model.frame(f, rbind(imp$train, imp$test))
  X <- stats::model.matrix(f, mf)[, -1, drop = FALSE]
  Xtr <- X[seq_len(nrow(train)), , drop = FALSE]
  Xte <- X[-seq_len(nrow(train)), , drop = FALSE]
  ytr <- as.double(train[[y]] == levels(d[[y]])[2])
  # glm() on the same model matrix (levels seen only in the held-out rows
  # are columns of zeros in training: their coefficients are NA, read as 0).
  g <- median_time(function() suppressWarnings(stats::glm.fit(cbind(1, Xtr), ytr,
                                                              family = stats::binomial())))
  beta <- g$value$coefficients
  beta[is.na(beta)] <- 0
  pg <- stats::plogis(drop(cbind(1, Xte) %*% beta))
  set.seed(1)
  gn <- median_time(function() cv.glmnet(Xtr, ytr, family = "binomial", nfolds = 5))
  pgn <- as.vector(predict(gn$value, Xte, s = "lambda.min", type = "response"))

  rows[[name]] <- data.frame(
    table = name, rows = nrow(d), columns = ncol(d) - 1, na = sum(is.na(d)),
    glm = log_loss(pg, y01), cv.glmnet = log_loss(pgn, y01),
    zendrel = log_loss(pz, y01), zendrel_cv = log_loss(pzc, y01),
    z_exact01 = sum(pz == 0 | pz == 1),
    t_glm = g$time, t_cvglmnet = gn$time, t_zendrel = z$time, t_zendrel_cv = zc$time
  )
  r <- rows[[name]]
  message(sprintf("%-10s glm %.4f  cv.glmnet %.4f  zendrel %.4f  zendrel_cv %.4f  (cv %.2fs vs %.2fs; zendrel %.3fs)",
                  name, r$glm, r$cv.glmnet, r$zendrel, r$zendrel_cv, r$t_zendrel_cv, r$t_cvglmnet,
                  r$t_zendrel))
}
res <- do.call(rbind, rows)
res$ratio_cv <- res$zendrel_cv / res$cv.glmnet
res$ratio_zendrel <- res$zendrel / res$cv.glmnet
res$time_ratio_cv <- res$t_zendrel_cv / res$t_cvglmnet
cat("| table | rows | cols | NA | glm | cv.glmnet | zendrel() | zendrel_cv() | cv / cv.glmnet | zendrel / cv.glmnet | exact 0/1 | s glm | s cv.glmnet | s zendrel | s zendrel_cv | time cv / cv.glmnet |\n")
cat("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n")
for (i in seq_len(nrow(res))) {
  r <- res[i, ]
  cat(sprintf("| %s | %d | %d | %d | %.4f | %.4f | %.4f | %.4f | %.3f | %.3f | %d | %.2f | %.2f | %.3f | %.2f | %.2f |\n",
              r$table, r$rows, r$columns, r$na, r$glm, r$cv.glmnet, r$zendrel, r$zendrel_cv,
              r$ratio_cv, r$ratio_zendrel, r$z_exact01, r$t_glm, r$t_cvglmnet, r$t_zendrel,
              r$t_zendrel_cv, r$time_ratio_cv))
}
gm <- function(x) exp(mean(log(x)))
cat(sprintf("\nGoals: zendrel_cv() within 1.02x of cv.glmnet on every table: worst %.3f (%s), met on %d of %d; ",
            max(res$ratio_cv), res$table[which.max(res$ratio_cv)], sum(res$ratio_cv <= 1.02), nrow(res)))
cat(sprintf("in at most half its time (geometric mean): %.2f; ", gm(res$time_ratio_cv)))
cat(sprintf("zendrel() within 1.10x: worst %.3f (%s), met on %d of %d; predictions exactly 0 or 1: %d.\n",
            max(res$ratio_zendrel), res$table[which.max(res$ratio_zendrel)],
            sum(res$ratio_zendrel <= 1.10), nrow(res), sum(res$z_exact01)))
