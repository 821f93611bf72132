# The report's plots, from the tables report.py writes into OUT:
#   logloss_vs_time.png  holdout log loss against training time, per data set
#   scaling.png          ns per stored value against the number of features
#
#   Rscript plot.R OUT

out <- commandArgs(trailingOnly = TRUE)[1]
pts <- utils::read.delim(file.path(out, "points.tsv"), stringsAsFactors = FALSE)
titles <- c(ctr_1m = "sparse, 10^6 x 2^20", ctr_100k = "sparse, 10^5 x 2^20",
            dense = "dense, 10^5 x 100", spam = "spam, 3000 x 57")
who <- unique(pts$contestant)
cols <- stats::setNames(c("#1b9e77", "#66a61e", "#7570b3", "#d95f02", "#e7298a", "#e6ab02",
                          "#a6761d", "#666666")[seq_along(who)], who)

grDevices::png(file.path(out, "logloss_vs_time.png"), width = 1400, height = 1050, res = 130)
graphics::par(mfrow = c(2, 2), mar = c(4.2, 4.2, 2.5, 1))
for (ds in names(titles)) {
  d <- pts[pts$dataset == ds & is.finite(pts$logloss), ]
  if (nrow(d) == 0) next
  graphics::plot(d$seconds, d$logloss, log = "x", type = "n",
                 xlab = "training time (s, log scale)", ylab = "holdout log loss",
                 main = titles[[ds]],
                 xlim = range(d$seconds) * c(0.7, 1.4),
                 ylim = range(d$logloss) + c(-0.1, 0.25) * diff(range(d$logloss)) + c(-1e-3, 1e-3))
  graphics::grid()
  graphics::points(d$seconds, d$logloss, pch = ifelse(d$epochs > 1, 17, 19), cex = 1.4,
                   col = cols[d$contestant])
  graphics::legend("topright", legend = unique(d$contestant), col = cols[unique(d$contestant)],
                   pch = 19, cex = 0.75, bg = "white")
  graphics::mtext("circle: 1 epoch or one fit, triangle: 5 epochs", side = 3, line = 0.2,
                  cex = 0.6)
}
invisible(grDevices::dev.off())

sc <- utils::read.delim(file.path(out, "scaling.tsv"), stringsAsFactors = FALSE)
if (nrow(sc) > 0) {
  grDevices::png(file.path(out, "scaling.png"), width = 1000, height = 700, res = 130)
  graphics::par(mar = c(4.2, 4.2, 2.5, 1))
  kinds <- unique(sc$contestant)
  kc <- stats::setNames(c("#1b9e77", "#d95f02", "#7570b3", "#e7298a", "#666666", "#e6ab02")[seq_along(kinds)], kinds)
  graphics::plot(log2(sc$nfeat), sc$ns_per_value, type = "n", ylim = c(0, max(sc$ns_per_value) * 1.1),
                 xlab = "log2(number of features)", ylab = "ns per stored value",
                 main = "one epoch, 10^6 rows, 27 stored values per row")
  graphics::grid()
  for (k in kinds) {
    d <- sc[sc$contestant == k, ]
    graphics::lines(log2(d$nfeat), d$ns_per_value, type = "b", pch = 19, col = kc[[k]], lwd = 2)
  }
  graphics::legend("topleft", legend = kinds, col = kc, pch = 19, lwd = 2, cex = 0.8, bg = "white")
  invisible(grDevices::dev.off())
}
