# Quality of each family on real tables from Debian's R data packages:
# Zendrel's zendrel_cv() with its defaults beside cv.glmnet of the same
# family (lambda.min) and glm() where it applies, on the same rows. Each
# table's rows are put in a seeded random order; every fourth row is held
# out; the numeric columns are standardised with the training rows' means
# and standard deviations (factors dummy-coded by model.matrix). The
# holdout loss is the family's: log loss (binomial), multiclass log loss
# (multinomial), mean squared error (gaussian), mean Poisson deviance
# (poisson). Goal: Zendrel's holdout loss within 1.03x of cv.glmnet's.
#
#   Rscript bench/families_quality.R [OUT]
args <- commandArgs(trailingOnly = TRUE)
out <- if (length(args) >= 1) args[[1]] else "build/bench/families"
dir.create(out, recursive = TRUE, showWarnings = FALSE)
suppressPackageStartupMessages({
  library(Zendrel)
  library(glmnet)
})

tables <- list(
  list(name = "mlbench::PimaIndiansDiabetes", family = "binomial",
       load = function() { data("PimaIndiansDiabetes", package = "mlbench", envir = environment())
                           d <- PimaIndiansDiabetes; list(frame = d[-9], y = d$diabetes) }),
  list(name = "mlbench::Satellite", family = "multinomial",
       load = function() { data("Satellite", package = "mlbench", envir = environment())
                           d <- Satellite; list(frame = d[-37], y = droplevels(d$classes)) }),
  list(name = "mlbench::Vehicle", family = "multinomial",
       load = function() { data("Vehicle", package = "mlbench", envir = environment())
                           d <- Vehicle; list(frame = d[-19], y = d$Class) }),
  list(name = "mlbench::BostonHousing", family = "gaussian",
       load = function() { data("BostonHousing", package = "mlbench", envir = environment())
                           d <- BostonHousing; list(frame = d[-14], y = d$medv) }),
  list(name = "AER::NMES1988", family = "poisson",
       load = function() { data("NMES1988", package = "AER", envir = environment())
                           d <- NMES1988; list(frame = d[-(1:6)], y = d$visits) }),
  list(name = "AER::DoctorVisits", family = "poisson",
       load = function() { data("DoctorVisits", package = "AER", envir = environment())
                           d <- DoctorVisits; list(frame = d[-1], y = d$visits) })
)

holdout_loss <- function(family, pred, y) {
  switch(family,
    binomial = { p <- pmin(pmax(pred, 1e-15), 1 - 1e-15); yy <- as.integer(y) - 1
                 -mean(yy * log(p) + (1 - yy) * log(1 - p)) },
    multinomial = -mean(log(pmax(pred[cbind(seq_along(y), as.integer(y))], 1e-15))),
    gaussian = mean((y - pred)^2),
    poisson = mean(ifelse(y > 0, 2 * (y * log(y / pred) - (y - pred)), 2 * pred))
  )
}

rows <- list()
for (t in tables) {
  d <- t$load()
  set.seed(20261226)
  o <- sample.int(length(d$y))
  frame <- d$frame[o, , drop = FALSE]
  y <- d$y[o]
  x <- model.matrix(~ ., frame)[, -1, drop = FALSE]
  test <- seq_along(y) %% 4 == 0
  mu <- colMeans(x[!test, , drop = FALSE])
  s <- apply(x[!test, , drop = FALSE], 2, stats::sd)
  s[!is.finite(s) | s == 0] <- 1
  x <- sweep(sweep(x, 2, mu), 2, s, "/")
  xtr <- x[!test, , drop = FALSE]
  xte <- x[test, , drop = FALSE]
  ytr <- y[!test]
  yte <- y[test]
  fam <- t$family
  t0 <- proc.time()[[3]]
  set.seed(1)
  g <- cv.glmnet(xtr, ytr, family = fam)
  tg <- proc.time()[[3]] - t0
  pg <- predict(g, xte, s = "lambda.min", type = "response")
  if (fam == "multinomial") pg <- pg[, , 1] else pg <- drop(pg)
  lg <- holdout_loss(fam, pg, yte)
  t0 <- proc.time()[[3]]
  z <- zendrel_cv(xtr, ytr, family = fam, progress = FALSE)
  tz <- proc.time()[[3]] - t0
  lz <- holdout_loss(fam, predict(z, xte), yte)
  lglm <- NA
  if (fam != "multinomial") {
    gf <- suppressWarnings(glm(ytr ~ ., data = data.frame(xtr, ytr = ytr),
                               family = if (fam == "gaussian") gaussian() else
                                        if (fam == "poisson") poisson() else binomial()))
    lglm <- holdout_loss(fam, suppressWarnings(predict(gf, data.frame(xte), type = "response")), yte)
  }
  rows[[length(rows) + 1]] <- data.frame(
    table = t$name, family = fam, rows = length(y), features = ncol(x),
    zendrel_cv = lz, cv_glmnet = lg, glm = lglm, ratio_to_glmnet = lz / lg,
    goal_met = lz / lg <= 1.03, zendrel_seconds = tz, glmnet_seconds = tg,
    zendrel_choice = sprintf("alpha %g, lambda1 %g, %d epochs", z$best$alpha, z$best$lambda1,
                             as.integer(z$best$epochs)))
  print(rows[[length(rows)]], row.names = FALSE, digits = 4)
}
res <- do.call(rbind, rows)
write.csv(res, file.path(out, "quality.csv"), row.names = FALSE)
cat("\n")
print(res[c("table", "family", "rows", "features", "zendrel_cv", "cv_glmnet", "glm",
            "ratio_to_glmnet", "goal_met")], row.names = FALSE, digits = 4)
