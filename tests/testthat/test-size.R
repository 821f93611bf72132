# Sizes checked before allocating: a model wider than the machine can hold
# is refused with the size it needs and what to do, before R asks for the
# memory (and is killed by the kernel, or told only that a vector cannot
# be allocated). Run in a child process under an address-space limit.

test_that("a model wider than memory allows is refused before it is allocated", {
  skip_on_os(c("windows", "mac"))
  skip_if(!nzchar(Sys.which("prlimit")), "prlimit is not installed")
  out <- callr::r(function() {
    svm <- tempfile()
    writeLines("1 2147483646:1", svm)
    wide <- tempfile()
    writeLines(c("1 1:1", "0 3:1 100000000:2"), wide)
    df <- data.frame(a = c("x", "y", "z"), y = c(0, 1, 1))
    S <- Matrix::sparseMatrix(i = 1, j = 2^27, x = 1, dims = c(1, 2^27))
    status <- readLines("/proc/self/status")
    vm_kb <- as.numeric(gsub("[^0-9]", "", grep("^VmSize", status, value = TRUE)))
    # What the process holds now and 1 GB more.
    system(sprintf("prlimit --pid %d --as=%.0f", Sys.getpid(), vm_kb * 1024 + 2^30))
    try_it <- function(expr) tryCatch({
      fit <- expr
      paste("trained", length(fit$w))
    }, error = conditionMessage)
    list(
      svmlight = try_it(Zendrel::zendrel_stream(Zendrel::svmlight_source(svm), progress = FALSE)),
      grown = try_it(Zendrel::zendrel_stream(Zendrel::svmlight_source(wide, chunk_rows = 1),
                                             progress = FALSE)),
      hash30 = try_it(Zendrel::zendrel(y ~ a, df, hash_bits = 30, progress = FALSE)),
      hash20 = try_it(Zendrel::zendrel(y ~ a, df, hash_bits = 20, progress = FALSE)),
      matrix = try_it(Zendrel::zendrel(S, 1, progress = FALSE)),
      learner = try_it(as.list(Zendrel::zendrel_learner(nfeat = 2^30)))
    )
  }, env = c(callr::rcmd_safe_env(), OPENBLAS_NUM_THREADS = "1"))
  need <- "^the model of [0-9,]+ features needs [0-9.]+ GB \\((twice )?3 vectors of [0-9,]+ doubles\\), more than this machine can give \\([0-9.]+ [GM]B\\); "
  expect_match(out$svmlight, paste0(need, "its width is the data's number of columns"))
  expect_match(out$svmlight, "2,147,483,646 features needs 48.0 GB", fixed = TRUE)
  expect_match(out$grown, paste0(need, "its width"))
  expect_match(out$grown, "twice 3 vectors of 100,000,001", fixed = TRUE)
  expect_match(out$hash30, paste0(need, "use a smaller `hash_bits` \\(2[0-9] or less fits\\)\\.$"))
  expect_identical(out$hash20, paste("trained", 2^20 + 1))
  expect_match(out$matrix, "134,217,728 features needs 3.0 GB", fixed = TRUE)
  expect_match(out$learner, paste0(need, "its width"))
  expect_match(out$learner, "1,073,741,824 features needs 24.0 GB", fixed = TRUE)
})
