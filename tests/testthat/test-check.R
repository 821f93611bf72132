# Bad input gives an R error that names the argument and what is wrong,
# and leaves the fit it was given as it was.

d <- make_data(n = 12, p = 3)
fit <- zendrel(d$x, d$y, progress = FALSE)
ffit <- zendrel(d$x, factor(c("no", "yes")[d$y + 1]), progress = FALSE)
saved <- unserialize(serialize(list(fit, ffit), NULL))

with_value <- function(m, i, j, value) {
  m[i, j] <- value
  m
}

bad_inputs <- list(
  # x
  list(quote(zendrel(with_value(d$x, 2, 3, NA), d$y)),
       "`x` must not contain NA, NaN or infinite values; found NA at row 2, column 3"),
  list(quote(zendrel(with_value(d$x, 1, 1, NaN), d$y)), "`x` must not contain .*found NaN"),
  list(quote(zendrel(with_value(d$x, 5, 2, -Inf), d$y)),
       "`x` must not contain .*found -Inf at row 5, column 2"),
  list(quote(zendrel(as.data.frame(with_value(d$x, 3, 1, Inf)), d$y)),
       "`x` must not contain .*found Inf at row 3, column 1"),
  list(quote(zendrel(methods::as(with_value(d$x, 4, 2, NA), "CsparseMatrix"), d$y)),
       "`x` must not contain .*found NA at row 4, column 2"),
  list(quote(zendrel(with_value(d$x > 0, 1, 1, NA), d$y)), "`x` must not contain"),
  list(quote(zendrel(data.frame(a = 1:12, g = factor(rep(1:2, 6))), d$y)),
       "`x` column `g` is a factor; encode it as numbers first, e.g. with `model.matrix"),
  list(quote(zendrel(data.frame(a = 1:12, s = letters[1:12]), d$y)),
       "`x` column `s` is character; encode it"),
  list(quote(zendrel(data.frame(a = 1:12, t = Sys.Date() + 1:12), d$y)),
       "`x` column `t` must be numeric, integer or logical, not an object of class <Date>"),
  list(quote(zendrel(matrix(letters[1:12]), d$y)),
       "`x` must be a numeric, integer or logical matrix, not a character matrix"),
  list(quote(zendrel(d$x[, 1], d$y)),
       "`x` must be a matrix, a data frame or a sparse matrix from Matrix, not a double vector"),
  list(quote(zendrel(d$x[, 0], d$y, intercept = FALSE)),
       "`x` must have at least one column when `intercept = FALSE`"),
  list(quote(zendrel(cbind(`(Intercept)` = 1, d$x), d$y)),
       "`x` already has an \"\\(Intercept\\)\" column"),
  # y
  list(quote(zendrel(d$x, replace(d$y, 4, NA))),
       "`y` must not contain NA, NaN or infinite values; found NA at position 4"),
  list(quote(zendrel(d$x, replace(d$y, 2, Inf))), "`y` must not contain .*position 2"),
  list(quote(zendrel(d$x, replace(d$y, 7, 2))),
       "`y` must lie in \\[0, 1\\].*found 2 at position 7"),
  list(quote(zendrel(d$x, replace(d$y, 1, -0.5))), "`y` must lie in .*found -0.5 at position 1"),
  list(quote(zendrel(d$x, factor(rep(c("a", "b", "c"), 4)))),
       "`y` must be a factor with exactly two levels, not 3 \\(\"a\", \"b\", \"c\"\\)"),
  list(quote(zendrel(d$x, factor(rep("a", 12)))), "`y` must be a factor with exactly two levels, not 1"),
  list(quote(zendrel(d$x, factor(c(NA, rep(c("a", "b"), length.out = 11))))),
       "`y` must not contain .*found NA at position 1"),
  list(quote(zendrel(d$x, c("a", "b")[d$y + 1])),
       "`y` must be numeric in \\[0, 1\\], logical, or a factor with two levels, not a character vector.*factor\\(y\\)"),
  list(quote(zendrel(d$x, d$y[-1])), "`y` must have one label per row of `x` \\(12\\), not 11"),
  list(quote(zendrel(d$x, cbind(d$y))), "`y` must be numeric .*not a double matrix"),
  # hyper-parameters and flags
  list(quote(zendrel(d$x, d$y, alpha = 0)), "`alpha` must be a finite number > 0, not 0\\."),
  list(quote(zendrel(d$x, d$y, alpha = Inf)), "`alpha` must be a finite number > 0, not Inf"),
  list(quote(zendrel(d$x, d$y, alpha = "1")), "`alpha` must be .*not \"1\""),
  list(quote(zendrel(d$x, d$y, alpha = c(1, 2))), "`alpha` must be .*not a double vector of length 2"),
  list(quote(zendrel(d$x, d$y, beta = -1)), "`beta` must be a finite number >= 0, not -1\\."),
  list(quote(zendrel(d$x, d$y, lambda1 = NA)), "`lambda1` must be a finite number >= 0, not NA"),
  list(quote(zendrel(d$x, d$y, lambda2 = NaN)), "`lambda2` must be a finite number >= 0, not NaN"),
  list(quote(zendrel(d$x, d$y, epochs = -1)), "`epochs` must be a whole number >= 0, not -1\\."),
  list(quote(zendrel(d$x, d$y, epochs = 1.5)), "`epochs` must be a whole number >= 0, not 1.5"),
  list(quote(zendrel(d$x, d$y, epochs = Inf)), "`epochs` must be a whole number >= 0, not Inf"),
  list(quote(zendrel(d$x, d$y, epochs = NULL)), "`epochs` must be a whole number >= 0, not NULL"),
  list(quote(zendrel(d$x, d$y, intercept = NA)), "`intercept` must be TRUE or FALSE, not NA"),
  list(quote(zendrel(d$x, d$y, save_loss = "yes")), "`save_loss` must be TRUE, FALSE, \"none\", \"summaries\" or \"steps\", not \"yes\""),
  list(quote(zendrel(d$x, d$y, progress = 1)), "`progress` must be TRUE or FALSE, not 1"),
  # continuing
  list(quote(zendrel_continue(fit, d$x[, 1:2], d$y)), "`x` lacks 1 of the model's columns: \"f3\""),
  list(quote(zendrel_continue(fit, unname(d$x[, 1:2]), d$y)),
       "`x` must have 3 columns, the model's features, not 2"),
  list(quote(zendrel_continue(fit, with_value(d$x, 1, 1, NA), d$y)), "`x` must not contain"),
  list(quote(zendrel_continue(fit, d$x, d$y, epochs = -2)), "`epochs` must be a whole number"),
  list(quote(zendrel_continue(fit, d$x, d$y[1:3])), "`y` must have one label per row"),
  list(quote(zendrel_continue(ffit, d$x, factor(c("n", "y")[d$y + 1]))),
       "`y` must have the levels of the fit's labels \\(\"no\", \"yes\"\\), not \"n\", \"y\""),
  list(quote(zendrel_continue(unclass(fit), d$x, d$y)),
       "`fit` must be a zendrel fit made by `zendrel\\(\\)`, not a list of length 17"),
  list(quote(zendrel_continue(structure(list(), class = "zendrel"), d$x, d$y)),
       "`fit` is not a valid zendrel fit"),
  list(quote(zendrel_continue(structure(within(unclass(fit), w <- w[-1]), class = "zendrel"),
                              d$x, d$y)),
       "`fit` is not a valid zendrel fit: `w` must be a vector of 4 doubles"),
  # predicting and methods
  list(quote(predict(fit, d$x[, -2])), "`newx` lacks 1 of the model's columns: \"f2\""),
  list(quote(predict(fit, unname(d$x[, -2]))), "`newx` must have 3 columns"),
  list(quote(predict(fit, as.data.frame(d$x)[0])), "`newx` must have 3 columns, .* not 0"),
  list(quote(predict(fit, with_value(d$x, 2, 2, Inf))), "`newx` must not contain .*Inf"),
  list(quote(predict(fit, d$x, type = "prob")),
       "`type` must be one of \"response\", \"link\", \"class\", not \"prob\""),
  list(quote(predict.zendrel(list(), d$x)), "`object` must be a zendrel fit"),
  list(quote(coef.zendrel(1)), "`object` must be a zendrel fit made by `zendrel\\(\\)`, not 1"),
  list(quote(summary.zendrel(NULL)), "`object` must be a zendrel fit .*not NULL")
)

test_that("each bad input gives its error and leaves the fits as they were", {
  predict.zendrel <- Zendrel:::predict.zendrel
  coef.zendrel <- Zendrel:::coef.zendrel
  summary.zendrel <- Zendrel:::summary.zendrel
  for (case in bad_inputs) {
    label <- deparse1(case[[1]])
    err <- expect_error(eval(case[[1]]), case[[2]], label = label)
    expect_null(err$call, label = label)
  }
  expect_identical(list(fit, ffit), saved)
})
