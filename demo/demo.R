# Zendrel on two real data sets against R's own glm on the same split:
# the spam e-mails of kernlab (4601 e-mails, 57 numeric features, label
# `type`, spam or nonspam), as a matrix; then the credit applications of
# modeldata (4454 rows of factors and numbers with NAs, label `Status`),
# straight from the data frame through the formula interface. Writes the
# progressive-loss plot of the spam fit to OUTDIR/loss.png.
# Usage: Rscript demo/demo.R [OUTDIR]   (default build/demo)
args <- commandArgs(trailingOnly = TRUE)
outdir <- if (length(args)) args[[1]] else file.path("build", "demo")
dir.create(outdir, recursive = TRUE, showWarnings = FALSE)
suppressPackageStartupMessages(library(Zendrel))

data(spam, package = "kernlab")

# A fixed random split. It also shuffles the rows: the data set lists all
# spam first, and online training takes the rows in the order given.
set.seed(20261222)
rows <- sample(nrow(spam))
train <- rows[1:3000]
holdout <- rows[-(1:3000)]

# The features are word and character frequencies (percentages) and
# lengths of runs of capital letters, all >= 0 and heavily skewed: log1p
# of every one, then standardised with the means and standard deviations
# of the training rows only.
x <- log1p(as.matrix(spam[, 1:57]))
centre <- colMeans(x[train, ])
scale <- apply(x[train, ], 2, stats::sd)
x <- sweep(sweep(x, 2, centre), 2, scale, "/")
y <- spam$type                      # a factor: nonspam, then spam (the event)
y_holdout <- as.integer(y[holdout] == "spam")

log_loss <- function(p, y) -mean(y * log(p) + (1 - y) * log(1 - p))
auc <- function(p, y) {             # the rank-sum (Mann-Whitney) form
  r <- rank(p)
  n1 <- sum(y)
  (sum(r[y == 1]) - n1 * (n1 + 1) / 2) / (n1 * (length(y) - n1))
}
seconds <- function(expr) {
  t <- system.time(expr)[["elapsed"]]
  sprintf("%.3f s", t)
}

cat("spam data: ", nrow(spam), " e-mails, ", ncol(x), " features; ",
    length(train), " for training, ", length(holdout), " held out\n", sep = "")
cat("features: log1p, then standardised with the training means and sds\n\n")

# alpha chosen by the progressive loss of one pass over the training rows,
# where every row is predicted before it is learned from: no held-out row
# is looked at. lambda1 and lambda2 are mild; they barely matter here.
lambda1 <- 0.5
lambda2 <- 1
first_pass <- sapply(c(0.05, 0.1, 0.2, 0.5), function(alpha) {
  fit <- zendrel(x[train, ], y[train], alpha = alpha, lambda1 = lambda1,
                 lambda2 = lambda2, epochs = 1, progress = FALSE)
  summary(fit)$epoch_loss$mean_loss
})
names(first_pass) <- c(0.05, 0.1, 0.2, 0.5)
cat("progressive log loss of one pass, by alpha:\n")
print(round(first_pass, 4))
alpha <- as.numeric(names(which.min(first_pass)))
epochs <- 5

time_zendrel <- seconds(
  fit <- zendrel(x[train, ], y[train], alpha = alpha, lambda1 = lambda1, lambda2 = lambda2,
                 epochs = epochs, save_loss = "steps", progress = FALSE)
)
p_zendrel <- predict(fit, x[holdout, ])

# Training in pieces gives the same model: one epoch, then four more.
piece <- zendrel(x[train, ], y[train], alpha = alpha, lambda1 = lambda1, lambda2 = lambda2,
                 epochs = 1, save_loss = "steps", progress = FALSE)
piece <- zendrel_continue(piece, x[train, ], y[train], epochs = epochs - 1, progress = FALSE)

glm_warnings <- character(0)
d_train <- data.frame(x[train, ], type = y[train])
time_glm <- seconds(
  g <- withCallingHandlers(
    stats::glm(type ~ ., data = d_train, family = stats::binomial),
    warning = function(w) {
      glm_warnings <<- c(glm_warnings, conditionMessage(w))
      invokeRestart("muffleWarning")
    }
  )
)
p_glm <- stats::predict(g, data.frame(x[holdout, ]), type = "response")

cat("\n")
print(fit)
cat("\ntrained as 1 + ", epochs - 1, " epochs with zendrel_continue(): identical model: ",
    identical(piece[c("w", "z", "sqgrad", "loss")], fit[c("w", "z", "sqgrad", "loss")]),
    "\n\n", sep = "")

results <- data.frame(
  model = c("zendrel", "glm"),
  log_loss = c(log_loss(p_zendrel, y_holdout), log_loss(p_glm, y_holdout)),
  auc = c(auc(p_zendrel, y_holdout), auc(p_glm, y_holdout)),
  time = c(time_zendrel, time_glm)
)
cat(sprintf("zendrel: alpha %g, lambda1 %g, lambda2 %g, %d epochs; glm: family = binomial\n",
            alpha, lambda1, lambda2, epochs))
cat(sprintf("%-8s  %16s  %11s  %13s\n", "model", "holdout log loss", "holdout AUC",
            "training time"))
cat(sprintf("%-8s  %16.4f  %11.4f  %13s\n", results$model, results$log_loss, results$auc,
            results$time), sep = "")
if (length(glm_warnings)) {
  cat("glm warned: ", paste(unique(glm_warnings), collapse = "; "), "\n", sep = "")
}

png_file <- file.path(outdir, "loss.png")
grDevices::png(png_file, width = 1000, height = 600, res = 110)
plot(fit, main = sprintf("Zendrel on spam: log loss per step, %d rows x %d epochs",
                         length(train), epochs),
     window = 300, ylim = c(0, 0.75), col = "navy")
abline(h = results$log_loss, col = c("darkgreen", "firebrick"), lty = 2)
legend("topright", bty = "n", lty = c(1, 2, 2, 3),
       col = c("navy", "darkgreen", "firebrick", "grey40"),
       legend = c("zendrel, training rows (pass 1: progressive)", "zendrel, holdout",
                  "glm, holdout", "epoch boundary"))
invisible(grDevices::dev.off())
cat("\nprogressive-loss plot: ", normalizePath(png_file), "\n", sep = "")

# --- Credit scoring: a data frame of factors and numbers ------------------
# modeldata's credit_data: `Status` (good or bad) of 4454 loans; the
# factors Home, Marital, Records and Job, and nine numbers (Seniority,
# Time, Age, Expenses, Income, Assets, Debt, Amount, Price), some of them
# NA. The formula interface encodes the data frame as it is: one feature
# per level (NA a level of its own), one per number, and with
# `na_numeric = "zero"` an NA number reads as a raw 0 plus an indicator
# feature "col=NA"; `standardize = TRUE` (the default) centres and scales
# each number by its mean and standard deviation in the training rows (the
# stored values apply to the holdout).
data(credit_data, package = "modeldata")
credit <- credit_data
# bad is the event: the second level, as glm has it.
credit$Status <- factor(credit$Status, levels = c("good", "bad"))

set.seed(20261223)
rows <- sample(nrow(credit))
n_train <- 3000
c_train <- credit[rows[1:n_train], ]
c_holdout <- credit[rows[-(1:n_train)], ]
yc_holdout <- as.integer(c_holdout$Status == "bad")

cat("\n\ncredit data: ", nrow(credit), " loans, ", ncol(credit) - 1, " columns (",
    sum(vapply(credit[-1], is.factor, NA)), " factors, ",
    sum(vapply(credit[-1], is.numeric, NA)), " numbers), ", sum(!stats::complete.cases(credit)),
    " rows with an NA; ", n_train, " for training, ", nrow(c_holdout), " held out\n", sep = "")

c_lambda1 <- 0.5
c_lambda2 <- 1
c_alphas <- c(0.02, 0.05, 0.1, 0.2, 0.5)
c_first <- sapply(c_alphas, function(alpha) {
  fit <- zendrel(Status ~ ., data = c_train, standardize = TRUE, na_numeric = "zero",
                 alpha = alpha, lambda1 = c_lambda1, lambda2 = c_lambda2, progress = FALSE)
  summary(fit)$epoch_loss$mean_loss
})
names(c_first) <- c_alphas
cat("progressive log loss of one pass, by alpha:\n")
print(round(c_first, 4))
c_alpha <- c_alphas[which.min(c_first)]
c_epochs <- 5

time_dict <- seconds(
  c_fit <- zendrel(Status ~ ., data = c_train, standardize = TRUE, na_numeric = "zero",
                   alpha = c_alpha, lambda1 = c_lambda1, lambda2 = c_lambda2,
                   epochs = c_epochs, progress = FALSE)
)
time_hash <- seconds(
  c_hashed <- zendrel(Status ~ ., data = c_train, standardize = TRUE, na_numeric = "zero",
                      hash_bits = 18, alpha = c_alpha, lambda1 = c_lambda1,
                      lambda2 = c_lambda2, epochs = c_epochs, progress = FALSE)
)
# Levels first seen in the holdout have no feature and add nothing to
# the score; predict() says so in a warning, caught here and reported.
unseen <- character(0)
keep_warning <- function(w) {
  unseen <<- c(unseen, conditionMessage(w))
  invokeRestart("muffleWarning")
}
p_dict <- withCallingHandlers(predict(c_fit, newdata = c_holdout), warning = keep_warning)
p_hash <- withCallingHandlers(predict(c_hashed, newdata = c_holdout), warning = keep_warning)

# glm on the same NA handling, in a data frame of its own: an NA number
# reads as 0 beside a 0/1 column "col_NA", an NA level is a level "NA"
# (addNA). Built on all rows before the split, so that both parts have
# the same columns and levels (no label is looked at); glm drops a
# reference level of each factor, Zendrel keeps every level.
na_frame <- function(d) {
  for (v in setdiff(names(d), "Status")) {
    if (!anyNA(d[[v]])) next
    if (is.factor(d[[v]])) {
      d[[v]] <- addNA(d[[v]])
      levels(d[[v]])[is.na(levels(d[[v]]))] <- "NA"
    } else {
      d[[paste0(v, "_NA")]] <- as.integer(is.na(d[[v]]))
      d[[v]][is.na(d[[v]])] <- 0
    }
  }
  d
}
credit_glm <- na_frame(credit)
glm_warnings <- character(0)
time_glm <- seconds(
  cg <- withCallingHandlers(
    stats::glm(Status ~ ., data = credit_glm[rows[1:n_train], ], family = stats::binomial),
    warning = function(w) {
      glm_warnings <<- c(glm_warnings, conditionMessage(w))
      invokeRestart("muffleWarning")
    }
  )
)
p_cglm <- withCallingHandlers(
  stats::predict(cg, credit_glm[rows[-(1:n_train)], ], type = "response"),
  warning = function(w) {
    glm_warnings <<- c(glm_warnings, conditionMessage(w))
    invokeRestart("muffleWarning")
  }
)

cat("\n")
print(c_fit)
hashing <- summary(c_hashed)$collisions
hashing <- hashing[nrow(hashing), ]
cat(sprintf("\nzendrel: alpha %g, lambda1 %g, lambda2 %g, %d epochs, standardize = TRUE, ",
            c_alpha, c_lambda1, c_lambda2, c_epochs),
    "na_numeric = \"zero\"\ndictionary: ", c_fit$nfeat, " features; hashed: ",
    hashing$names, " names in ", hashing$buckets, " of 2^18 buckets (", hashing$collisions,
    " collisions)\n", sep = "")
cat("glm: family = binomial; NA numbers as 0 plus an indicator, NA levels as a level \"NA\"\n")
cat(sprintf("%-19s  %16s  %11s  %13s\n", "model", "holdout log loss", "holdout AUC",
            "training time"))
cat(sprintf("%-19s  %16.4f  %11.4f  %13s\n",
            c("zendrel, dictionary", "zendrel, hashed", "glm"),
            c(log_loss(p_dict, yc_holdout), log_loss(p_hash, yc_holdout),
              log_loss(p_cglm, yc_holdout)),
            c(auc(p_dict, yc_holdout), auc(p_hash, yc_holdout), auc(p_cglm, yc_holdout)),
            c(time_dict, time_hash, time_glm)), sep = "")
if (length(unseen)) {
  cat("predict() warned: ", paste(unique(unseen), collapse = "; "), "\n", sep = "")
}
if (length(glm_warnings)) {
  cat("glm warned: ", paste(unique(glm_warnings), collapse = "; "), "\n", sep = "")
}
cat("\nsome weights of named levels (on the original scale of the numbers):\n")
b <- coef(c_fit, scale = "original")
shown <- c("(Intercept)", "Records=yes", "Records=no", "Job=fixed", "Job=partime",
           "Home=owner", "Home=rent", "Marital=married", "Income", "Income=NA", "Seniority")
print(round(b[intersect(shown, names(b))], 4))
