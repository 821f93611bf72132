# Runs the package's testthat suite against the installed package and
# writes "passed failed" (counted by test_that() block) to the file named
# on the command line.
args <- commandArgs(trailingOnly = TRUE)
suppressPackageStartupMessages(library(testthat))
res <- test_dir("tests/testthat", package = "Zendrel", load_package = "installed",
                reporter = ProgressReporter$new(show_praise = FALSE),
                stop_on_failure = FALSE)
df <- as.data.frame(res)
bad <- df$failed > 0 | df$error
writeLines(paste(sum(!bad & !df$skipped), sum(bad)), args[[1]])
