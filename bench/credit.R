# modeldata's credit_data as the benchmark's real mixed-type set, with the
# split of demo/demo.R (seed, 3000 training rows, the rest held out; bad,
# the second level, is the event). Writes to DIR/credit:
#   frame.rds   the training and holdout rows as data frames, as they are
#               (NAs kept): what the formula fits read
#   smm.rds     the same rows as sparse.model.matrix() of the whole frame
#               with the demo's NA handling for glm (an NA number as 0
#               beside a 0/1 column col_NA, an NA level a level "NA"),
#               intercept column dropped, then split: what glm and glmnet
#               read
# and the holdout labels to DIR/credit_test/y.f64.
#
#   Rscript credit.R DIR

dir <- commandArgs(trailingOnly = TRUE)[1]
suppressPackageStartupMessages(library(Matrix))
data("credit_data", package = "modeldata", envir = environment())
credit <- credit_data
credit$Status <- factor(credit$Status, levels = c("good", "bad"))
set.seed(20261223)  # the demo's seed
rows <- sample(nrow(credit))
train <- rows[1:3000]
test <- rows[-(1:3000)]

prepared <- credit
for (v in setdiff(names(prepared), "Status")) {
  if (!anyNA(prepared[[v]])) next
  if (is.factor(prepared[[v]])) {
    prepared[[v]] <- addNA(prepared[[v]])
    levels(prepared[[v]])[is.na(levels(prepared[[v]]))] <- "NA"
  } else {
    prepared[[paste0(v, "_NA")]] <- as.integer(is.na(prepared[[v]]))
    prepared[[v]][is.na(prepared[[v]])] <- 0
  }
}
x <- sparse.model.matrix(Status ~ ., prepared)[, -1]
y <- as.double(credit$Status == "bad")

dir.create(file.path(dir, "credit"), recursive = TRUE, showWarnings = FALSE)
dir.create(file.path(dir, "credit_test"), recursive = TRUE, showWarnings = FALSE)
saveRDS(list(train = credit[train, ], test = credit[test, ]), file.path(dir, "credit", "frame.rds"))
saveRDS(list(train = x[train, ], test = x[test, ], y_train = y[train], y_test = y[test]),
        file.path(dir, "credit", "smm.rds"))
writeBin(y[test], file.path(dir, "credit_test", "y.f64"), size = 8, endian = "little")
