# Fixtures shared by the tests: small seeded data sets and the library's
# training entry points called directly through .C, the reference that
# every fit is compared with bit for bit.

# Zendrel handles Matrix objects without loading Matrix; the tests make them.
loadNamespace("Matrix")

# A dense matrix with named columns, about a third of its values exactly
# zero (so rows differ in their active features), and 0/1 labels drawn
# from a logistic model.
make_data <- function(n = 60, p = 4, seed = 20261222, zeros = 1 / 3) {
  set.seed(seed)
  x <- matrix(round(rnorm(n * p), 2), n, p, dimnames = list(NULL, paste0("f", seq_len(p))))
  x[runif(n * p) < zeros] <- 0
  y <- rbinom(n, 1, stats::plogis(drop(x %*% seq(1, -1, length.out = p))))
  list(x = x, y = as.double(y))
}

train_args <- function(alpha = 0.1, beta = 1, lambda1 = 0, lambda2 = 0, epochs = 1L) {
  list(alpha = alpha, beta = beta, lambda1 = lambda1, lambda2 = lambda2, epochs = epochs)
}

# One call of the dense entry point from a zero model, as a user would
# make it by hand. Returns the model vectors and the loss.
direct_dense <- function(X, y, a = train_args()) {
  nobs <- nrow(X)
  nfeat <- ncol(X)
  res <- .C("lognet_qorvax",
    X = X, w = double(nfeat), y = y, nobs = nobs, nfeat = nfeat,
    z = double(nfeat), sqgrad = double(nfeat), loss = double(a$epochs * nobs),
    epochs = as.integer(a$epochs), alpha = a$alpha, beta = a$beta,
    lambda1 = a$lambda1, lambda2 = a$lambda2, save_loss = 1L, PACKAGE = "Zendrel"
  )
  res[c("w", "z", "sqgrad", "loss")]
}

# The same through the sparse entry point, on a dgCMatrix.
direct_sparse <- function(S, y, a = train_args()) {
  nobs <- nrow(S)
  nfeat <- ncol(S)
  res <- .C("splognet_qorvax",
    xval = S@x, colptr = S@p, rowidx = S@i, w = double(nfeat), y = y,
    nobs = nobs, nfeat = nfeat, z = double(nfeat), sqgrad = double(nfeat),
    loss = double(a$epochs * nobs), epochs = as.integer(a$epochs),
    alpha = a$alpha, beta = a$beta, lambda1 = a$lambda1, lambda2 = a$lambda2,
    save_loss = 1L, PACKAGE = "Zendrel"
  )
  res[c("w", "z", "sqgrad", "loss")]
}

# What a fit holds of its training: the model vectors and the loss.
model_of <- function(fit) {
  fit[c("w", "z", "sqgrad", "loss")]
}

# The problems of these fits hold values of 1e3 on purpose, so some of
# their steps saturate: the warning that training gives for it is tested on
# its own, and muffled here.
fit_with <- function(x, y, a = train_args(), ...) {
  withCallingHandlers(
    zendrel(x, y, alpha = a$alpha, beta = a$beta, lambda1 = a$lambda1, lambda2 = a$lambda2,
            epochs = a$epochs, save_loss = "steps", progress = FALSE, ...),
    warning = function(w) {
      if (startsWith(conditionMessage(w), "training saturated")) invokeRestart("muffleWarning")
    })
}

# The weights a fit's state defines, literally: for every feature the lazy
# weight of its final z and sqgrad, the weight the next step would use.
closed_weights <- function(fit) {
  vapply(seq_along(fit$z), function(j) {
    z <- fit$z[j]
    if (!is.nan(z) && fit$lambda1 >= abs(z)) return(0)
    s <- if (!is.nan(z) && z < 0) -1 else 1
    -(z - s * fit$lambda1) / ((fit$beta + sqrt(fit$sqgrad[j])) / fit$alpha + fit$lambda2)
  }, 0)
}
