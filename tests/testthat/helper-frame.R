# A seeded data frame of every column class the formula interface reads:
# a factor with NA and an unused level, character with NA, logical with
# NA, numbers with exact zeros, integers, and a list column of tokens.
make_frame <- function(n = 60, seed = 20261224) {
  set.seed(seed)
  df <- data.frame(
    colour = factor(sample(c("red", "green", "blue", NA), n, TRUE),
                    levels = c("red", "green", "blue", "grey")),
    shape = sample(c("round", "square", NA), n, TRUE),
    big = sample(c(TRUE, FALSE, NA), n, TRUE),
    size = ifelse(runif(n) < 0.2, 0, round(rnorm(n), 2)),
    count = sample(0:4, n, TRUE)
  )
  df$tags <- lapply(sample(0:3, n, TRUE), function(k) sample(c("a", "b", "c", "d"), k, TRUE))
  df$label <- rbinom(n, 1, 0.5)
  df
}

formula_fit <- function(formula, data, ...) {
  zendrel(formula, data, alpha = 0.5, lambda1 = 0.01, lambda2 = 0.1, epochs = 2,
          save_loss = "steps", progress = FALSE, ...)
}
