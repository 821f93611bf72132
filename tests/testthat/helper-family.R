# The slow R reference of a training call of every family, literal: for
# each row, the lazy weights of its active features and classes, each
# class's score over all features in ascending order from 0 plus the
# offset, the family's mean, the loss, and the update of every active
# coordinate with gradient (mean_c - y_c) * x_j (times the row weight).
# The model is feature-major: feature j's class c at (j - 1) * K + c.
ref_family <- function(x, y, family, K = 1, offset = NULL, weights = NULL, alpha = 0.1,
                       beta = 1, lambda1 = 0, lambda2 = 0, epochs = 1, intercept = TRUE) {
  if (intercept) x <- cbind(1, x)
  n <- nrow(x)
  p <- ncol(x)
  w <- z <- g2 <- double(p * K)
  loss <- double(0)
  for (e in seq_len(epochs)) {
    for (r in seq_len(n)) {
      row <- x[r, ]
      active <- which(row != 0 | is.na(row))
      for (j in active) {
        for (c in seq_len(K)) {
          u <- (j - 1) * K + c
          if (lambda1 >= abs(z[u])) {
            w[u] <- 0
          } else {
            s <- if (z[u] < 0) -1 else 1
            w[u] <- -(z[u] - s * lambda1) / ((beta + sqrt(g2[u])) / alpha + lambda2)
          }
        }
      }
      eta <- double(K)
      for (c in seq_len(K)) {
        s <- 0
        for (j in seq_len(p)) s <- s + row[j] * w[(j - 1) * K + c]
        eta[c] <- s + (if (is.null(offset)) 0 else matrix(offset, nrow = n)[r, c])
      }
      mu <- switch(family,
        binomial = 1 / (1 + exp(-eta)),
        gaussian = eta,
        poisson = if (eta > 40) exp(40) else exp(eta),
        multinomial = vapply(seq_len(K), function(c) {
          s <- 1
          for (d in seq_len(K)[-c]) s <- s + exp(eta[d] - eta[c])
          1 / s
        }, 0)
      )
      yr <- y[r]
      loss <- c(loss, switch(family,
        binomial = (-yr) * log(mu) - log(1 - mu) * (1 - yr),
        gaussian = (yr - mu) * (yr - mu),
        poisson = if (yr > 0) 2 * (yr * log(yr / mu) - (yr - mu)) else 2 * mu,
        multinomial = -log(mu[yr + 1])
      ))
      wt <- if (is.null(weights)) 1 else weights[r]
      if (wt == 0) next
      for (j in active) {
        for (c in seq_len(K)) {
          u <- (j - 1) * K + c
          yc <- if (family == "multinomial") as.double(c - 1 == yr) else yr
          g <- (mu[c] - yc) * row[j]
          if (!is.null(weights)) g <- g * wt
          sigma <- (sqrt(g2[u] + g * g) - sqrt(g2[u])) / alpha
          z[u] <- (g - sigma * w[u]) + z[u]
          g2[u] <- g * g + g2[u]
        }
      }
    }
  }
  list(w = w, z = z, sqgrad = g2, loss = loss)
}

# A small seeded problem of each family: x with exact zeros, the labels,
# exposures for offsets.
family_data <- function(family, n = 40, p = 3, seed = 20261226) {
  set.seed(seed)
  x <- matrix(round(rnorm(n * p), 2), n, p, dimnames = list(NULL, paste0("f", seq_len(p))))
  x[runif(n * p) < 0.3] <- 0
  eta <- drop(x %*% seq(0.5, -0.5, length.out = p))
  y <- switch(family,
    binomial = rbinom(n, 1, stats::plogis(eta)),
    gaussian = round(eta + rnorm(n), 2),
    poisson = rpois(n, exp(eta)),
    multinomial = factor(sample(c("b", "a", "c"), n, TRUE), levels = c("b", "a", "c"))
  )
  list(x = x, y = y, exposure = round(runif(n, 0.5, 3), 2))
}

# The labels as the library reads them: class codes 0 .. K - 1 for multinomial.
family_codes <- function(y) if (is.factor(y)) as.double(unclass(y)) - 1 else as.double(y)
