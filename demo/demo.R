# Zendrel on a real data set: the spam e-mails of kernlab (4601 e-mails,
# 57 features, label `type`, spam or nonspam), against R's own glm on the
# same split. Writes the progressive-loss plot to OUTDIR/loss.png.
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
plot(fit, main = sprintf("Zendrel on spam: progressive log loss, %d rows x %d epochs",
                         length(train), epochs),
     window = 300, ylim = c(0, 0.75), col = "navy")
abline(h = results$log_loss, col = c("darkgreen", "firebrick"), lty = 2)
legend("topright", bty = "n", lty = c(1, 2, 2, 3),
       col = c("navy", "darkgreen", "firebrick", "grey40"),
       legend = c("zendrel, progressive (training rows)", "zendrel, holdout",
                  "glm, holdout", "epoch boundary"))
invisible(grDevices::dev.off())
cat("\nprogressive-loss plot: ", normalizePath(png_file), "\n", sep = "")
