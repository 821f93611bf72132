# Every door entry point the R functions reach (the encoder and its matrix
# outside R's heap, held-out evaluations, the learner's one-call path, the
# threaded gzip svmlight reader, the families' training, a stream's training
# in place, cross-validation's fold call) with a collection at every
# allocation: a missing PROTECT shows as a crash or a changed result. A
# collection costs
# what the heap holds, so this runs in a fresh R process on the smallest
# inputs that take every path; still minutes, so only when
# ZENDREL_GCTORTURE=1 (make check sets it).

test_that("the R functions' native calls survive gctorture()", {
  skip_if_not(identical(Sys.getenv("ZENDREL_GCTORTURE"), "1"), "ZENDREL_GCTORTURE is not 1")
  skip_if_not_installed("callr")
  skip_if_not_installed("Matrix")
  out <- callr::r(function() {
    suppressPackageStartupMessages(library(Zendrel))
    df <- data.frame(colour = factor(c("red", NA, "blue", "red", "green", "blue")),
                     shape = c("a", "b", "a", NA, "b", "b"), size = c(1, NA, 2, 0, 3, 1),
                     label = c(1, 0, 1, 0, 1, 0))
    df$tags <- list("x", character(0), c("y", "x"), "z", character(0), "y")
    set.seed(1)
    x <- matrix(rnorm(36), 6, dimnames = list(NULL, paste0("x", 1:6)))
    gz <- tempfile(fileext = ".gz")
    con <- gzfile(gz, "w")
    writeLines(c("1 1:0.5 3:1", "-1 2:1", "0 1:2 4:-1.5"), con)
    close(con)
    # A cross-validation fold's call, its settings on two threads.
    loadNamespace("Matrix")
    cr <- Zendrel:::check_x(methods::as(x, "RsparseMatrix"))
    settings <- data.frame(alpha = c(0.1, 0.5, 2), beta = 1, lambda1 = 0, lambda2 = 0)
    calls <- function() {
      cvf <- Zendrel:::native_cv_fold(cr, as.double(df$label), NULL, cr, as.double(df$label),
                                      TRUE, settings, 2, TRUE, auc = TRUE, threads = 2)
      fd <- zendrel(label ~ colour + shape + size + tags + colour:shape, df,
                    na_numeric = "zero", progress = FALSE)
      fh <- zendrel(label ~ ., df, na_numeric = "zero", hash_bits = 4, progress = FALSE)
      fv <- zendrel(x, df$label, epochs = 3, validation = list(x = x, y = df$label),
                    validation_every = 2, early_stopping = 1, progress = FALSE)
      l <- zendrel_learner(fd)
      zendrel_update(l, df[1, ], 1)
      v <- zendrel_learner(fv)
      zendrel_update(v, x[1, ], 1)
      classes <- factor(c("a", "b", "c", "a", "b", "c"))
      fm <- zendrel(x, classes, family = "multinomial", epochs = 2, save_loss = "steps",
                    validation = list(x = x, y = classes), validation_every = 2,
                    early_stopping = 1, progress = FALSE)
      fp <- zendrel(label ~ size + offset(log(1 + label)), df, family = "poisson",
                    na_numeric = "zero", progress = FALSE)
      # A wide model: continued, its copies are made outside R's heap; a few
      # sparse rows are scored with their own features' weights.
      sp <- Matrix::sparseMatrix(i = c(1, 2, 3, 3), j = c(1, 5, 9, 2^17), x = c(1, 2, -1, 0.5),
                                 dims = c(3, 2^17))
      fw <- zendrel_continue(zendrel(sp, c(1, 0, 1), progress = FALSE), sp[2:3, , drop = FALSE],
                             c(0, 1), progress = FALSE)
      s <- svmlight_source(gz, chunk_rows = 2)
      s$open()
      chunks <- list(s$next_chunk(), s$next_chunk(), s$next_chunk())
      s$close()
      # A fold's rows taken from plain rows, as a worker takes them.
      taken <- Zendrel:::cv_rows_data(Zendrel:::cv_rows(cr$x), c(TRUE, FALSE, TRUE, TRUE, NA, TRUE))
      # Streams: chunks after the first train in place, binary and multinomial.
      st <- zendrel_stream(svmlight_source(gz, chunk_rows = 2), progress = FALSE)
      k <- 0
      classes <- factor(c("a", "b", "c", "a", "b", "c"))
      sm <- zendrel_stream(chunk_source(function() {
        k <<- k + 1
        if (k > 2) NULL else list(x = x[3 * k - 2:0, , drop = FALSE], y = classes[3 * k - 2:0])
      }), family = "multinomial", progress = FALSE)
      list(zendrel_encode(fd, df), zendrel_encode(fh, df, sparse = "csr"), fd$w, fh$w,
           fv$validation, predict(l, newdata = df[2, ]), predict(v, x[2, ]), taken,
           as_zendrel(l)$w, chunks, fm$w, fm$loss, fm$validation, predict(fm, x), fp$w, fw$z,
           predict(fw, sp), st[c("w", "z", "sqgrad", "loss_blocks")], sm[c("w", "z", "sqgrad")],
           cvf)
    }
    calm <- calls()
    gctorture(TRUE)
    tortured <- calls()
    gctorture(FALSE)
    identical(tortured, calm)
  })
  expect_true(out)
})

test_that("the learner's quick path survives gctorture() on every form of row it reads", {
  skip_if_not(identical(Sys.getenv("ZENDREL_GCTORTURE"), "1"), "ZENDREL_GCTORTURE is not 1")
  skip_if_not_installed("callr")
  skip_if_not_installed("Matrix")
  out <- callr::r(function() {
    suppressPackageStartupMessages(library(Zendrel))
    loadNamespace("Matrix")
    set.seed(2)
    x <- matrix(rnorm(24), 4, dimnames = list(NULL, paste0("x", 1:6)))
    x[abs(x) < 0.5] <- 0
    sc <- methods::as(x, "CsparseMatrix")
    sr <- methods::as(methods::as(x, "RsparseMatrix"), "generalMatrix")
    # Sliced before the torture: only the learner's calls run under it.
    rows <- list(sc[1, , drop = FALSE], sr[2, , drop = FALSE], sr[3:4, , drop = FALSE],
                 sc[2:3, , drop = FALSE], c(x2 = 1L, x5 = -2L), c(x1 = TRUE), x[4, ])
    labels <- list(1, 0, c(1, 0), c(0, 1), 1, 0, 1)
    calls <- function() {
      l <- zendrel_learner(features = colnames(x), alpha = 0.5)
      zendrel_update(l, c(x1 = 1), 1)
      scores <- list()
      for (k in seq_along(rows)) {
        zendrel_update(l, rows[[k]], labels[[k]], weights = rep(2, length(labels[[k]])))
        scores[[k]] <- predict(l, rows[[k]], type = "link")
      }
      list(scores, l$w, l$z, l$sqgrad)
    }
    calm <- calls()
    gctorture(TRUE)
    tortured <- calls()
    gctorture(FALSE)
    identical(tortured, calm)
  })
  expect_true(out)
})
