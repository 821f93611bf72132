# One training call through the .Call door: the same bits as the .C entry
# points, weights, the loss record, progress, interrupts and memory.

# A dgCMatrix with a column of ones in front, every stored value (a stored
# zero too) kept in its place.
with_ones <- function(S) {
  n <- nrow(S)
  methods::new("dgCMatrix", x = c(rep(1, n), S@x), i = c(seq_len(n) - 1L, S@i),
               p = c(0L, S@p + as.integer(n)), Dim = S@Dim + c(0L, 1L))
}

# The dgRMatrix of the same stored values, built from the transpose so that
# no conversion can drop a stored zero.
as_csr <- function(S) {
  tS <- Matrix::t(S)
  methods::new("dgRMatrix", x = tS@x, j = tS@i, p = tS@p, Dim = S@Dim)
}

# Seeded problems with zeros, stored zeros and large values.
problem <- function(seed, n, p) {
  d <- make_data(n = n, p = p, seed = seed)
  d$x[seq(1, length(d$x), by = 7)] <- d$x[seq(1, length(d$x), by = 7)] * 1e3
  S <- methods::as(d$x, "CsparseMatrix")
  S@x[seq(1, length(S@x), by = 5)] <- 0
  c(d, list(S = S))
}

cases <- list(
  list(name = "defaults", seed = 1, n = 40, p = 3, a = train_args()),
  list(name = "L1, L2 and 3 epochs", seed = 2, n = 31, p = 5,
       a = train_args(alpha = 0.4, beta = 0.5, lambda1 = 0.3, lambda2 = 0.2, epochs = 3L)),
  list(name = "beta 0, 2 epochs", seed = 3, n = 17, p = 2, a = train_args(0.05, 0, 0, 1, 2L)),
  list(name = "three dense row blocks, 2 epochs", seed = 4, n = 2500, p = 3,
       a = train_args(alpha = 0.2, lambda1 = 0.01, epochs = 2L))
)

test_that("the door trains what the .C entry points train, bit for bit: dense, CSC, CSR", {
  withr::local_options(CBoundsCheck = TRUE)
  for (c in cases) {
    pr <- problem(c$seed, c$n, c$p)
    for (intercept in c(TRUE, FALSE)) {
      label <- paste(c$name, if (intercept) "with intercept" else "without intercept")
      X <- if (intercept) cbind(1, pr$x) else pr$x
      expect_identical(model_of(fit_with(pr$x, pr$y, c$a, intercept = intercept)),
                       direct_dense(unname(X), pr$y, c$a), label = paste(label, "dense"))
      S1 <- if (intercept) with_ones(pr$S) else pr$S
      expected <- direct_sparse(S1, pr$y, c$a)
      expect_identical(model_of(fit_with(pr$S, pr$y, c$a, intercept = intercept)), expected,
                       label = paste(label, "CSC"))
      expect_identical(model_of(fit_with(as_csr(pr$S), pr$y, c$a, intercept = intercept)),
                       expected, label = paste(label, "CSR"))
    }
  }
})

test_that("all weights 1 give the bits of no weights; a weight 0 row leaves z and sqgrad alone", {
  for (c in cases[1:3]) {
    pr <- problem(c$seed, c$n, c$p)
    k <- 5
    w0 <- replace(rep(1, c$n), k, 0)
    for (x in list(dense = pr$x, csc = pr$S, csr = as_csr(pr$S))) {
      plain <- fit_with(x, pr$y, c$a)
      expect_identical(fit_with(x, pr$y, c$a, weights = rep(1, c$n)), plain, label = c$name)
      # Training with row k at weight 0 is training without row k, as far
      # as z and sqgrad go: the row's refreshed weights are recomputed
      # before any later use.
      zero <- fit_with(x, pr$y, c$a, weights = w0)
      drop <- fit_with(x[-k, , drop = FALSE], pr$y[-k], c$a)
      expect_identical(zero[c("z", "sqgrad")], drop[c("z", "sqgrad")], label = c$name)
    }
  }
})

test_that("weighted training agrees across dense, CSC and CSR", {
  pr <- problem(5, 50, 4)
  S <- methods::as(pr$x, "CsparseMatrix")  # no stored zeros: the same rows as dense
  wt <- c(0, 1e-300, 0.5, 1, 3, 1e5)[rep_len(1:6, 50)]
  a <- train_args(alpha = 0.3, lambda1 = 0.05, epochs = 2L)
  dense <- fit_with(pr$x, pr$y, a, weights = wt)
  expect_false(identical(dense$z, fit_with(pr$x, pr$y, a)$z))
  expect_identical(model_of(fit_with(S, pr$y, a, weights = wt)), model_of(dense))
  expect_identical(model_of(fit_with(as_csr(S), pr$y, a, weights = wt)), model_of(dense))
})

test_that("the loss record stays small however many steps and epochs", {
  x <- matrix(1, 10, 1)
  y <- rep(c(0, 1), 5)
  long <- zendrel(x, y, epochs = 1e6, intercept = FALSE, progress = FALSE)
  short <- zendrel(x[1, , drop = FALSE], y[1], epochs = 1000, intercept = FALSE,
                   progress = FALSE)
  expect_identical(long$steps, 1e7)
  expect_identical(nrow(long$loss_blocks), 1000L)
  expect_true(all(long$loss_blocks$epochs == 1000))
  expect_identical(sum(long$loss_blocks$steps), 1e7)
  expect_lt(as.numeric(utils::object.size(long)), 100e3)
  expect_identical(utils::object.size(long), utils::object.size(short))
  # Equal groups of whole epochs, the last one shorter.
  odd <- zendrel(x, y, epochs = 2500, intercept = FALSE, progress = FALSE)
  expect_identical(odd$loss_blocks$epochs, c(rep(3, 833), 1))
})

test_that("progress is reported from within the call and changes nothing", {
  x <- matrix(c(1, 0.5, -1), 1000, 3)
  y <- rep(c(0, 1), 500)
  fit <- zendrel(x, y, epochs = 0, progress = FALSE)
  seen <- double(0)
  tick <- function(done) seen <<- c(seen, done)
  # About three seconds of training here, so that the once-a-second report
  # comes even on a fast machine.
  epochs <- 60000
  total <- 1000 * epochs
  args <- list(Zendrel:::check_x(x), as.double(y), NULL, fit[c("w", "z", "sqgrad")],
               fit[c("alpha", "beta", "lambda1", "lambda2")], epochs, TRUE, "summaries", 60)
  with_bar <- do.call(Zendrel:::native_train, c(args, list(tick = tick)))
  expect_gt(length(seen), 0)
  expect_true(all(seen > 0 & seen < total))
  expect_identical(with_bar, do.call(Zendrel:::native_train, args))
})

test_that("Ctrl-C stops a long fit within a second and leaves the fit as it was", {
  skip_on_os("windows")
  child <- callr::r_bg(function() {
    x <- matrix(c(1, 0.5, -1), 3, 3)
    fit <- Zendrel::zendrel(x, c(1, 0, 1), progress = FALSE)
    before <- serialize(fit, NULL)
    cat("training\n")
    outcome <- tryCatch({
      Zendrel::zendrel_continue(fit, x, c(1, 0, 1), epochs = 1e12, progress = FALSE)
      "finished"
    }, interrupt = function(e) {
      cat("interrupted\n")
      flush(stdout())
      "interrupted"
    })
    list(outcome = outcome, unchanged = identical(serialize(fit, NULL), before))
  }, env = c(callr::rcmd_safe_env(), OPENBLAS_NUM_THREADS = "1"))
  on.exit(child$kill())
  while (child$is_alive() && !any(grepl("training", child$read_output_lines()))) {
    Sys.sleep(0.05)
  }
  Sys.sleep(1)
  expect_true(child$is_alive())
  sent <- Sys.time()
  child$interrupt()
  # The time to the interrupt condition, not to the end of the process,
  # whose shutdown a busy machine may slow.
  seen <- FALSE
  while (!seen && difftime(Sys.time(), sent, units = "secs") < 10) {
    seen <- any(grepl("interrupted", child$read_output_lines()))
    if (!seen) Sys.sleep(0.01)
  }
  expect_true(seen)
  expect_lt(as.numeric(difftime(Sys.time(), sent, units = "secs")), 1)
  child$wait(10000)
  expect_identical(child$get_result(), list(outcome = "interrupted", unchanged = TRUE))
})

test_that("setTimeLimit() stops a long fit too", {
  x <- matrix(c(1, 0.5, -1), 3, 3)
  fit <- zendrel(x, c(1, 0, 1), progress = FALSE)
  started <- Sys.time()
  err <- callr::r(function(fit, x) {
    setTimeLimit(elapsed = 0.5, transient = TRUE)
    tryCatch(Zendrel::zendrel_continue(fit, x, c(1, 0, 1), epochs = 1e12, progress = FALSE),
             error = conditionMessage)
  }, list(fit = fit, x = x))
  expect_match(err, "time limit")
  expect_lt(as.numeric(difftime(Sys.time(), started, units = "secs")), 10)
})

test_that("a call that cannot get its scratch memory says so, and the fit is unchanged", {
  skip_if(!nzchar(Sys.which("prlimit")), "prlimit is not installed")
  out <- callr::r(function() {
    n <- 2^22
    # One row that stores every one of 4 million columns: the row index and
    # the state of the used columns want far more than the model vectors.
    S <- Matrix::sparseMatrix(i = rep(1L, n), j = seq_len(n), x = 1, dims = c(1, n))
    fit <- Zendrel::zendrel(S, 1, epochs = 0, progress = FALSE)
    before <- unserialize(serialize(fit, NULL))
    gc()
    status <- readLines("/proc/self/status")
    vm_kb <- as.numeric(gsub("[^0-9]", "", grep("^VmSize", status, value = TRUE)))
    # What the process holds now, the three new model vectors, and 40 MB.
    limit <- vm_kb * 1024 + 3 * 8 * (n + 1) + 40 * 2^20
    system(sprintf("prlimit --pid %d --as=%.0f", Sys.getpid(), limit))
    msg <- tryCatch({
      Zendrel::zendrel_continue(fit, S, 1, progress = FALSE)
      "trained"
    }, error = conditionMessage)
    list(msg = msg, unchanged = identical(fit, before))
  }, env = c(callr::rcmd_safe_env(), OPENBLAS_NUM_THREADS = "1"))
  expect_match(out$msg, "^not enough memory to train: the call needs about [0-9,]+ MB\\.$")
  expect_true(out$unchanged)
})

test_that("the door entry points survive gctorture()", {
  pr <- problem(6, 6, 2)
  fit <- zendrel(pr$x, pr$y, epochs = 0, progress = FALSE)
  model <- fit[c("w", "z", "sqgrad")]
  params <- fit[c("alpha", "beta", "lambda1", "lambda2")]
  inputs <- list(dense = Zendrel:::check_x(pr$x), csc = Zendrel:::check_x(pr$S),
                 csr = Zendrel:::check_x(as_csr(pr$S)))
  calls <- function() {
    lapply(inputs, function(data) {
      res <- Zendrel:::native_train(data, pr$y, seq(0, 1, length.out = 6), model, params, 2,
                                    TRUE, "steps", 1)
      list(res, Zendrel:::native_predict(data, res$w, TRUE),
           Zendrel:::native_predict(data, res$w, TRUE, probability = FALSE, block_rows = 4))
    })
  }
  calm <- calls()
  gctorture(TRUE)
  tortured <- calls()
  gctorture(FALSE)
  expect_identical(tortured, calm)
})

test_that("training that saturates the probabilities says so and what to do", {
  x <- cbind(income = rep(c(50000, 80000, 20000, 120000), 25))
  y <- rep(c(0, 1, 0, 1), 25)
  expect_warning(zendrel(x, y, progress = FALSE),
                 "training saturated: .*exactly 0 or 1.*scale the columns.*smaller `alpha`")
  # Centred and scaled, the same column trains without a word.
  expect_silent(zendrel(scale(x), y, progress = FALSE))
})
