# Hostile and mistaken input at every exported function. Each case must end
# in an R error, raised without a call, whose message names what is wrong:
# never a crash of R, never a call that does not return, never a model of
# something other than what was asked. And the objects a case was given
# must come out as they went in. All cases run in one child R process
# (callr), so that a case that crashes R fails its own test instead of
# ending the run; when the child dies or a case runs out of time, a new
# child carries on with the next case.

d <- make_data(n = 12, p = 3)
fit <- zendrel(d$x, d$y, progress = FALSE)
ffit <- zendrel(d$x, factor(c("no", "yes")[d$y + 1]), progress = FALSE)
S <- methods::as(d$x, "CsparseMatrix")

# A copy of an object with one slot replaced, validity unchecked: the way a
# broken sparse matrix reaches a function in the wild.
with_slot <- function(obj, name, value) {
  methods::slot(obj, name, check = FALSE) <- value
  obj
}
# A copy of a matrix with one value replaced.
with_value <- function(m, i, j, value) {
  m[i, j] <- value
  m
}
environment(with_value) <- globalenv()  # it travels to the child alone
# A copy of a fit with one field replaced, the class kept.
with_field <- function(f, name, value) {
  f[name] <- list(value)
  f
}

St <- methods::as(S, "TsparseMatrix")
Sr <- methods::as(S, "RsparseMatrix")
G <- Matrix::Matrix(d$x, sparse = FALSE)

# Everything the cases refer to. They reach the child process by value, and
# after every case the child checks that they are all as they were.
objs <- list(
  with_value = with_value, d = d, fit = fit, ffit = ffit, S = S, G = G,
  x_dup = cbind(d$x, f1 = 100),
  x_3d = array(d$x, c(12, 3, 1)),
  S_i_past_end = with_slot(S, "i", replace(S@i, 1, 12L)),
  S_i_negative = with_slot(S, "i", replace(S@i, 1, -1L)),
  S_i_na = with_slot(S, "i", replace(S@i, 1, NA_integer_)),
  S_i_backwards = with_slot(S, "i", replace(S@i, 1:2, S@i[2:1])),
  S_i_repeated = with_slot(S, "i", replace(S@i, 2, S@i[1])),
  S_i_short = with_slot(S, "i", S@i[-1]),
  S_x_short = with_slot(S, "x", S@x[-1]),
  S_x_nan = with_slot(S, "x", replace(S@x, 1, NaN)),
  S_p_decreasing = with_slot(S, "p", c(0L, 6L, 3L, S@p[4])),
  S_p_offset = with_slot(S, "p", S@p + 1L),
  S_p_past_end = with_slot(S, "p", replace(S@p, 4, S@p[4] + 5L)),
  S_p_short = with_slot(S, "p", S@p[-4]),
  S_p_huge = with_slot(S, "p", c(0L, 2000000000L, 2000000000L, 2000000000L)),
  S_dim_rows = with_slot(S, "Dim", c(5L, 3L)),
  S_dim_negative = with_slot(S, "Dim", c(-12L, 3L)),
  S_dim_cols = with_slot(S, "Dim", c(12L, 5L)),
  St_i_past_end = with_slot(St, "i", replace(St@i, 1, 40L)),
  St_i_negative = with_slot(St, "i", replace(St@i, 1, -3L)),
  St_j_past_end = with_slot(St, "j", replace(St@j, 1, 7L)),
  St_x_short = with_slot(St, "x", 1),
  St_dim_rows = with_slot(St, "Dim", c(2L, 3L)),
  Sr_j_past_end = with_slot(Sr, "j", replace(Sr@j, 1, 9L)),
  Sr_p_reversed = with_slot(Sr, "p", rev(Sr@p)),
  G_x_short = with_slot(G, "x", G@x[1:5]),
  fit_sqgrad_negative = with_field(fit, "sqgrad", replace(fit$sqgrad, 2, -1)),
  fit_sqgrad_minus_inf = with_field(fit, "sqgrad", replace(fit$sqgrad, 2, -Inf)),
  fit_alpha_zero = with_field(fit, "alpha", 0),
  fit_alpha_negative = with_field(fit, "alpha", -1),
  fit_alpha_inf = with_field(fit, "alpha", Inf),
  fit_beta_negative = with_field(fit, "beta", -5),
  fit_lambda1_negative = with_field(fit, "lambda1", -1),
  fit_lambda2_inf = with_field(fit, "lambda2", Inf),
  fit_alpha_text = with_field(fit, "alpha", "0.1"),
  fit_w_short = with_field(fit, "w", fit$w[-1]),
  fit_z_integer = with_field(fit, "z", as.integer(fit$z)),
  fit_w_matrix = with_field(fit, "w", matrix(fit$w, 2, 2)),
  fit_nfeat_na = with_field(fit, "nfeat", NA_real_),
  fit_nfeat_negative = with_field(fit, "nfeat", -3),
  fit_intercept_one = with_field(fit, "intercept", 1),
  fit_features_short = with_field(fit, "features", c("f1", "f2")),
  fit_levels_same = with_field(ffit, "levels", c("no", "no")),
  fit_levels_na = with_field(ffit, "levels", c(NA, "yes")),
  fit_history_negative = with_field(with_field(fit, "history", data.frame(rows = -12, epochs = -1)),
                                    "epochs", -1),
  fit_loss_short = with_field(fit, "loss_blocks", fit$loss_blocks[-2]),
  fit_no_class = unclass(fit),
  fit_empty = structure(list(), class = "zendrel"),
  fit_env = structure(new.env(parent = emptyenv()), class = "zendrel"),
  fit_foreign = structure(list(coefficients = c(a = 1), family = "binomial"), class = "zendrel"),
  # Its formula lives in the global environment, so that the fit travels
  # to the child without this file's environment.
  glm_fit = suppressWarnings(stats::glm(stats::as.formula("y ~ x", env = globalenv()),
                                        family = stats::binomial,
                                        data = list(y = d$y, x = d$x)))
)

case <- function(name, expr, error) list(name = name, expr = substitute(expr), error = error)
# The cases of one way in, each marked with it.
door <- function(name, ...) lapply(list(...), function(one) c(door = name, one))

cases <- c(
  door("zendrel(): x",
    case("a complex matrix", zendrel(d$x + 0i, d$y), "`x` must be a numeric, integer or logical matrix"),
    case("a raw matrix", zendrel(matrix(as.raw(1:36), 12), d$y), "`x` must be a numeric"),
    case("a list matrix", zendrel(matrix(as.list(1:36), 12), d$y), "`x` must be a numeric"),
    case("a three-dimensional array", zendrel(x_3d, d$y), "`x` must be a matrix"),
    case("a plain vector", zendrel(as.vector(d$x), rep(d$y, 3)), "`x` must be a matrix"),
    case("NULL", zendrel(NULL, d$y), "`x` must be a matrix.*NULL"),
    case("a function", zendrel(mean, d$y), "`x` must be a matrix"),
    case("NA in an integer matrix", zendrel(matrix(replace(1:36, 5, NA), 12), d$y),
         "`x` must not contain NA"),
    case("a list column in a data frame",
         zendrel(data.frame(a = 1:12, b = I(as.list(1:12))), d$y), "`x` column `b`"),
    case("a matrix column in a data frame",
         zendrel(data.frame(a = 1:12, m = I(matrix(1, 12, 2))), d$y), "`x` column `m`"),
    case("a dense Matrix whose x slot is short", zendrel(G_x_short, d$y), "`x` is not a valid"),
    case("NA in a double matrix", zendrel(with_value(d$x, 2, 3, NA), d$y),
         "`x` must not contain NA, NaN or infinite values; found NA at row 2, column 3"),
    case("NaN in a double matrix", zendrel(with_value(d$x, 1, 1, NaN), d$y), "`x` must not contain .*found NaN"),
    case("-Inf in a double matrix", zendrel(with_value(d$x, 5, 2, -Inf), d$y),
         "`x` must not contain .*found -Inf at row 5, column 2"),
    case("Inf in a data frame", zendrel(as.data.frame(with_value(d$x, 3, 1, Inf)), d$y),
         "`x` must not contain .*found Inf at row 3, column 1"),
    case("NA in a sparse matrix", zendrel(methods::as(with_value(d$x, 4, 2, NA), "CsparseMatrix"), d$y),
         "`x` must not contain .*found NA at row 4, column 2"),
    case("NA in a logical matrix", zendrel(with_value(d$x > 0, 1, 1, NA), d$y), "`x` must not contain"),
    case("a factor column in a data frame",
         zendrel(data.frame(a = 1:12, g = factor(rep(1:2, 6))), d$y),
         "`x` column `g` is a factor; encode it as numbers first, e.g. with `model.matrix"),
    case("a character column in a data frame", zendrel(data.frame(a = 1:12, s = letters[1:12]), d$y),
         "`x` column `s` is character; encode it"),
    case("a date column in a data frame", zendrel(data.frame(a = 1:12, t = Sys.Date() + 1:12), d$y),
         "`x` column `t` is a Date; encode it as numbers or a factor first"),
    case("a character matrix", zendrel(matrix(letters[1:12]), d$y),
         "`x` must be a numeric, integer or logical matrix, not a character matrix"),
    case("a column as a vector", zendrel(d$x[, 1], d$y),
         "`x` must be a matrix, a data frame or a sparse matrix from Matrix, not a double vector"),
    case("no columns and no intercept", zendrel(d$x[, 0], d$y, intercept = FALSE),
         "`x` must have at least one column when `intercept = FALSE`"),
    case("an intercept column of its own", zendrel(cbind(`(Intercept)` = 1, d$x), d$y),
         "`x` already has an \"\\(Intercept\\)\" column")
  ),
  door("zendrel(): sparse x with inconsistent slots",
    case("a row index past the last row", zendrel(S_i_past_end, d$y), "`x` is not a valid"),
    case("a negative row index", zendrel(S_i_negative, d$y), "`x` is not a valid"),
    case("an NA row index", zendrel(S_i_na, d$y), "`x` is not a valid"),
    case("row indices backwards", zendrel(S_i_backwards, d$y), "`x` is not a valid"),
    case("a row index repeated", zendrel(S_i_repeated, d$y), "`x` is not a valid"),
    case("fewer row indices than values", zendrel(S_i_short, d$y), "`x` is not a valid"),
    case("fewer values than row indices", zendrel(S_x_short, d$y), "`x` is not a valid"),
    case("a NaN value", zendrel(S_x_nan, d$y), "`x` must not contain NA, NaN or infinite"),
    case("column pointers decreasing", zendrel(S_p_decreasing, d$y), "`x` is not a valid"),
    case("column pointers not from 0", zendrel(S_p_offset, d$y), "`x` is not a valid"),
    case("a column pointer past the values", zendrel(S_p_past_end, d$y), "`x` is not a valid"),
    case("a column pointer missing", zendrel(S_p_short, d$y), "`x` is not a valid"),
    case("column pointers of two billion", zendrel(S_p_huge, d$y), "`x` is not a valid"),
    case("fewer rows than the indices reach", zendrel(S_dim_rows, d$y[1:5]), "`x` is not a valid"),
    case("a negative row count", zendrel(S_dim_negative, d$y), "`x` is not a valid"),
    case("more columns than pointers", zendrel(S_dim_cols, d$y), "`x` is not a valid"),
    case("a triplet row index past the last row", zendrel(St_i_past_end, d$y), "`x` is not a valid"),
    case("a negative triplet row index", zendrel(St_i_negative, d$y), "`x` is not a valid"),
    case("a triplet column index past the last column", zendrel(St_j_past_end, d$y),
         "`x` is not a valid"),
    case("a triplet with one value for many indices", zendrel(St_x_short, d$y), "`x` is not a valid"),
    case("a triplet with fewer rows than its indices", zendrel(St_dim_rows, d$y[1:2]),
         "`x` is not a valid"),
    case("a row-compressed column index past the last column", zendrel(Sr_j_past_end, d$y),
         "`x` is not a valid"),
    case("row pointers reversed", zendrel(Sr_p_reversed, d$y), "`x` is not a valid"),
    case("continuing on a broken triplet", zendrel_continue(fit, St_i_past_end, d$y),
         "`x` is not a valid"),
    case("predicting a broken triplet", predict(fit, St_i_past_end), "`newx` is not a valid"),
    case("predicting a broken compressed column", predict(fit, S_p_past_end), "`newx` is not a valid"),
    case("predicting a broken row-compressed matrix", predict(fit, Sr_j_past_end),
         "`newx` is not a valid")
  ),
  door("zendrel(): labels",
    case("a complex vector", zendrel(d$x, d$y + 0i), "`y` must be numeric"),
    case("a data frame", zendrel(d$x, data.frame(d$y)), "`y` must be numeric"),
    case("a list", zendrel(d$x, as.list(d$y)), "`y` must be numeric"),
    case("dates", zendrel(d$x, Sys.Date() + 1:12), "`y` must be numeric"),
    case("NaN", zendrel(d$x, replace(d$y, 3, NaN)), "`y` must not contain NA, NaN"),
    case("-Inf", zendrel(d$x, replace(d$y, 3, -Inf)), "`y` must not contain"),
    case("a logical NA", zendrel(d$x, replace(d$y == 1, 9, NA)), "`y` must not contain"),
    case("a label above 1", zendrel(d$x, replace(d$y, 1, 1 + 2^-52)), "`y` must lie in \\[0, 1\\]"),
    case("too many labels", zendrel(d$x, c(d$y, 1)), "`y` must have one label per row"),
    case("no labels", zendrel(d$x, double(0)), "`y` must have one label per row"),
    case("NULL", zendrel(d$x, NULL), "`y` must be numeric"),
    case("NA", zendrel(d$x, replace(d$y, 4, NA)),
         "`y` must not contain NA, NaN or infinite values; found NA at position 4"),
    case("Inf", zendrel(d$x, replace(d$y, 2, Inf)), "`y` must not contain .*position 2"),
    case("a label of 2", zendrel(d$x, replace(d$y, 7, 2)),
         "`y` must lie in \\[0, 1\\].*found 2 at position 7"),
    case("a label of -0.5", zendrel(d$x, replace(d$y, 1, -0.5)), "`y` must lie in .*found -0.5 at position 1"),
    case("a factor of three levels", zendrel(d$x, factor(rep(c("a", "b", "c"), 4))),
         "`y` must be a factor with exactly two levels, not 3 \\(\"a\", \"b\", \"c\"\\)"),
    case("a factor of one level", zendrel(d$x, factor(rep("a", 12))),
         "`y` must be a factor with exactly two levels, not 1"),
    case("a factor with NA", zendrel(d$x, factor(c(NA, rep(c("a", "b"), length.out = 11)))),
         "`y` must not contain .*found NA at position 1"),
    case("character labels", zendrel(d$x, c("a", "b")[d$y + 1]),
         "`y` must be numeric in \\[0, 1\\], logical, or a factor with two levels, not a character vector.*factor\\(y\\)"),
    case("too few labels", zendrel(d$x, d$y[-1]), "`y` must have one label per row of `x` \\(12\\), not 11"),
    case("a one-column matrix", zendrel(d$x, cbind(d$y)), "`y` must be numeric .*not a double matrix")
  ),
  door("zendrel(): hyper-parameters and flags",
    case("alpha of -0", zendrel(d$x, d$y, alpha = -0), "`alpha` must be a finite number > 0"),
    case("alpha of -1e308", zendrel(d$x, d$y, alpha = -1e308), "`alpha` must be"),
    case("alpha NULL", zendrel(d$x, d$y, alpha = NULL), "`alpha` must be"),
    case("alpha TRUE", zendrel(d$x, d$y, alpha = TRUE), "`alpha` must be"),
    case("alpha as a list", zendrel(d$x, d$y, alpha = list(0.1)), "`alpha` must be"),
    case("alpha as a 1 x 1 matrix", zendrel(d$x, d$y, alpha = matrix(0.1)), "`alpha` must be"),
    case("beta of -Inf", zendrel(d$x, d$y, beta = -Inf), "`beta` must be a finite number >= 0"),
    case("beta of -1e-300", zendrel(d$x, d$y, beta = -1e-300), "`beta` must be"),
    case("lambda1 of Inf", zendrel(d$x, d$y, lambda1 = Inf), "`lambda1` must be"),
    case("lambda1 of -2", zendrel(d$x, d$y, lambda1 = -2), "`lambda1` must be"),
    case("lambda2 of NA_real_", zendrel(d$x, d$y, lambda2 = NA_real_), "`lambda2` must be"),
    case("lambda2 of -1e308", zendrel(d$x, d$y, lambda2 = -1e308), "`lambda2` must be"),
    case("epochs of -1e308", zendrel(d$x, d$y, epochs = -1e308), "`epochs` must be a whole number"),
    case("epochs of NaN", zendrel(d$x, d$y, epochs = NaN), "`epochs` must be"),
    case("epochs of 2.000001", zendrel(d$x, d$y, epochs = 2.000001), "`epochs` must be"),
    case("epochs as text", zendrel(d$x, d$y, epochs = "2"), "`epochs` must be"),
    case("two epoch counts", zendrel(d$x, d$y, epochs = 1:2), "`epochs` must be"),
    case("intercept of 1", zendrel(d$x, d$y, intercept = 1), "`intercept` must be TRUE or FALSE"),
    case("save_loss of two flags", zendrel(d$x, d$y, save_loss = c(TRUE, FALSE)),
         "`save_loss` must be TRUE, FALSE, \"none\", \"summaries\" or \"steps\""),
    case("progress NA", zendrel(d$x, d$y, progress = NA), "`progress` must be TRUE or FALSE"),
    case("alpha of 0", zendrel(d$x, d$y, alpha = 0), "`alpha` must be a finite number > 0, not 0\\."),
    case("alpha of Inf", zendrel(d$x, d$y, alpha = Inf), "`alpha` must be a finite number > 0, not Inf"),
    case("alpha as text", zendrel(d$x, d$y, alpha = "1"), "`alpha` must be .*not \"1\""),
    case("two alphas", zendrel(d$x, d$y, alpha = c(1, 2)), "`alpha` must be .*not a double vector of length 2"),
    case("beta of -1", zendrel(d$x, d$y, beta = -1), "`beta` must be a finite number >= 0, not -1\\."),
    case("lambda1 NA", zendrel(d$x, d$y, lambda1 = NA), "`lambda1` must be a finite number >= 0, not NA"),
    case("lambda2 of NaN", zendrel(d$x, d$y, lambda2 = NaN), "`lambda2` must be a finite number >= 0, not NaN"),
    case("epochs of -1", zendrel(d$x, d$y, epochs = -1), "`epochs` must be a whole number >= 0, not -1\\."),
    case("epochs of 1.5", zendrel(d$x, d$y, epochs = 1.5), "`epochs` must be a whole number >= 0, not 1.5"),
    case("epochs of Inf", zendrel(d$x, d$y, epochs = Inf), "`epochs` must be a whole number >= 0, not Inf"),
    case("epochs NULL", zendrel(d$x, d$y, epochs = NULL), "`epochs` must be a whole number >= 0, not NULL"),
    case("intercept NA", zendrel(d$x, d$y, intercept = NA), "`intercept` must be TRUE or FALSE, not NA"),
    case("save_loss of \"yes\"", zendrel(d$x, d$y, save_loss = "yes"),
         "`save_loss` must be TRUE, FALSE, \"none\", \"summaries\" or \"steps\", not \"yes\""),
    case("progress of 1", zendrel(d$x, d$y, progress = 1), "`progress` must be TRUE or FALSE, not 1")
  ),
  door("zendrel_continue(): the fit and the data",
    case("a negative sum of squared gradients",
         zendrel_continue(fit_sqgrad_negative, d$x, d$y),
         "`fit` is not a valid zendrel fit: .*`sqgrad`"),
    case("a sum of squared gradients of -Inf",
         zendrel_continue(fit_sqgrad_minus_inf, d$x, d$y),
         "`fit` is not a valid zendrel fit: .*`sqgrad`"),
    case("alpha of 0", zendrel_continue(fit_alpha_zero, d$x, d$y),
         "`fit` is not a valid zendrel fit: .*`alpha`"),
    case("alpha of -1", zendrel_continue(fit_alpha_negative, d$x, d$y),
         "`fit` is not a valid zendrel fit: .*`alpha`"),
    case("alpha of Inf", zendrel_continue(fit_alpha_inf, d$x, d$y),
         "`fit` is not a valid zendrel fit: .*`alpha`"),
    case("beta of -5", zendrel_continue(fit_beta_negative, d$x, d$y),
         "`fit` is not a valid zendrel fit: .*`beta`"),
    case("lambda1 of -1", zendrel_continue(fit_lambda1_negative, d$x, d$y),
         "`fit` is not a valid zendrel fit: .*`lambda1`"),
    case("lambda2 of Inf", zendrel_continue(fit_lambda2_inf, d$x, d$y),
         "`fit` is not a valid zendrel fit: .*`lambda2`"),
    case("alpha as text", zendrel_continue(fit_alpha_text, d$x, d$y),
         "`fit` is not a valid zendrel fit: .*`alpha`"),
    case("a weight missing", zendrel_continue(fit_w_short, d$x, d$y),
         "`fit` is not a valid zendrel fit: .*`w`"),
    case("integer accumulators", zendrel_continue(fit_z_integer, d$x, d$y),
         "`fit` is not a valid zendrel fit: .*`z`"),
    case("a feature count of NA", zendrel_continue(fit_nfeat_na, d$x, d$y),
         "`fit` is not a valid zendrel fit: .*`nfeat`"),
    case("a negative feature count", zendrel_continue(fit_nfeat_negative, d$x, d$y),
         "`fit` is not a valid zendrel fit: .*`nfeat`"),
    case("intercept of 1", zendrel_continue(fit_intercept_one, d$x, d$y),
         "`fit` is not a valid zendrel fit: .*`intercept`"),
    case("fewer feature names than features", zendrel_continue(fit_features_short, d$x, d$y),
         "`fit` is not a valid zendrel fit: .*`features`"),
    case("a loss missing", zendrel_continue(fit_loss_short, d$x, d$y),
         "`fit` is not a valid zendrel fit: .*`loss_blocks`"),
    case("a negative history", zendrel_continue(fit_history_negative, d$x, d$y),
         "`fit` is not a valid zendrel fit"),
    case("its class stripped", zendrel_continue(fit_no_class, d$x, d$y),
         "`fit` must be a zendrel fit made by `zendrel\\(\\)`"),
    case("an empty list of class zendrel", zendrel_continue(fit_empty, d$x, d$y),
         "`fit` is not a valid zendrel fit"),
    case("an environment of class zendrel", zendrel_continue(fit_env, d$x, d$y),
         "`fit` is not a valid zendrel fit"),
    case("another package's object of class zendrel", zendrel_continue(fit_foreign, d$x, d$y),
         "`fit` is not a valid zendrel fit"),
    case("a glm", zendrel_continue(glm_fit, d$x, d$y), "`fit` must be a zendrel fit"),
    case("labels of other levels", zendrel_continue(ffit, d$x, factor(c("a", "b")[d$y + 1])),
         "`y` must have the levels of the fit's labels"),
    case("columns by name, one missing", zendrel_continue(fit, d$x[, c(1, 3)], d$y),
         "`x` lacks 1 of the model's columns: \"f2\""),
    case("a column name twice", zendrel_continue(fit, x_dup, d$y), "`x` .*\"f1\""),
    case("columns by name, the last missing", zendrel_continue(fit, d$x[, 1:2], d$y),
         "`x` lacks 1 of the model's columns: \"f3\""),
    case("unnamed columns, one too few", zendrel_continue(fit, unname(d$x[, 1:2]), d$y),
         "`x` must have 3 columns, the model's features, not 2"),
    case("NA in x", zendrel_continue(fit, with_value(d$x, 1, 1, NA), d$y), "`x` must not contain"),
    case("epochs of -2", zendrel_continue(fit, d$x, d$y, epochs = -2), "`epochs` must be a whole number"),
    case("too few labels", zendrel_continue(fit, d$x, d$y[1:3]), "`y` must have one label per row"),
    case("labels of other levels, named", zendrel_continue(ffit, d$x, factor(c("n", "y")[d$y + 1])),
         "`y` must have the levels of the fit's labels \\(\"no\", \"yes\"\\), not \"n\", \"y\""),
    case("its class stripped, named", zendrel_continue(unclass(fit), d$x, d$y),
         "`fit` must be a zendrel fit made by `zendrel\\(\\)`, not a list of length 17"),
    case("an empty list of class zendrel, made in place",
         zendrel_continue(structure(list(), class = "zendrel"), d$x, d$y),
         "`fit` is not a valid zendrel fit"),
    case("a weight missing, named",
         zendrel_continue(structure(within(unclass(fit), w <- w[-1]), class = "zendrel"), d$x, d$y),
         "`fit` is not a valid zendrel fit: `w` must be a vector of 4 doubles")
  ),
  door("predict(), coef(), print(), summary(), plot(): the fit and the new data",
    case("a weight vector with dimensions", predict(fit_w_matrix, d$x, type = "link"),
         "`object` is not a valid zendrel fit: .*`w`"),
    case("two equal levels", predict(fit_levels_same, d$x, type = "class"),
         "`object` is not a valid zendrel fit: .*`levels`"),
    case("an NA level", predict(fit_levels_na, d$x, type = "class"),
         "`object` is not a valid zendrel fit: .*`levels`"),
    case("alpha of -1, predicting", predict(fit_alpha_negative, d$x),
         "`object` is not a valid zendrel fit: .*`alpha`"),
    case("a negative history, summarised", summary(fit_history_negative),
         "`object` is not a valid zendrel fit"),
    case("a negative history, printed", print(fit_history_negative),
         "`x` is not a valid zendrel fit"),
    case("a weight missing, coef", coef(fit_w_short), "`object` is not a valid zendrel fit: .*`w`"),
    case("an environment, coef", coef(fit_env), "`object` is not a valid zendrel fit"),
    case("a loss missing, plotted", plot(fit_loss_short), "`x` is not a valid zendrel fit: .*`loss_blocks`"),
    case("newx NULL", predict(fit, NULL), "`newx` must be a matrix"),
    case("newx a single row as a vector", predict(fit, d$x[1, ]), "`newx` must be a matrix"),
    case("newx a character matrix", predict(fit, matrix("1", 2, 3)), "`newx` must be a numeric"),
    case("newx with NaN", predict(fit, replace(d$x, 7, NaN)), "`newx` must not contain"),
    case("newx a broken dense Matrix", predict(fit, G_x_short), "`newx` is not a valid"),
    case("newx with a column name twice", predict(fit, x_dup), "`newx` .*\"f1\""),
    case("type of length 2", predict(fit, d$x, type = c("link", "class")), "`type` must be one of"),
    case("type NA", predict(fit, d$x, type = NA), "`type` must be one of"),
    case("type partly spelled", predict(fit, d$x, type = "resp"), "`type` must be one of"),
    case("window of 0", plot(fit, window = 0), "`window` must be a whole number >= 1"),
    case("window of Inf", plot(fit, window = Inf), "`window` must be a whole number"),
    case("window of 2.5", plot(fit, window = 2.5), "`window` must be a whole number"),
    case("window as text", plot(fit, window = "10"), "`window` must be a whole number"),
    case("newx by name, one column missing", predict(fit, d$x[, -2]),
         "`newx` lacks 1 of the model's columns: \"f2\""),
    case("newx unnamed, one column too few", predict(fit, unname(d$x[, -2])), "`newx` must have 3 columns"),
    case("newx a data frame of no columns", predict(fit, as.data.frame(d$x)[0]),
         "`newx` must have 3 columns, .* not 0"),
    case("newx with Inf", predict(fit, with_value(d$x, 2, 2, Inf)), "`newx` must not contain .*Inf"),
    case("type \"prob\"", predict(fit, d$x, type = "prob"),
         "`type` must be one of \"response\", \"link\", \"class\", not \"prob\""),
    case("an empty list, predicted by the method", Zendrel:::predict.zendrel(list(), d$x),
         "`object` must be a zendrel fit"),
    case("a number, coef by the method", Zendrel:::coef.zendrel(1),
         "`object` must be a zendrel fit made by `zendrel\\(\\)`, not 1"),
    case("NULL, summarised by the method", Zendrel:::summary.zendrel(NULL),
         "`object` must be a zendrel fit .*not NULL")
  ),
  # A call of this table that never returns is caught by the timeout.
  door("zendrel(): epochs beyond any count of steps",
    case("1e300 epochs without losses", zendrel(d$x, d$y, epochs = 1e300, save_loss = FALSE),
         "`epochs`")
  )
)

# Runs in the child: the objects once, then one case at a time, each in a
# fresh environment of them. A case's result says whether it stopped with
# an error (its message, and whether the error names a call) and whether
# the objects are as they came.
child_setup <- function(objs) {
  suppressPackageStartupMessages({
    library(Zendrel)
    loadNamespace("Matrix")
  })
  grDevices::pdf(NULL)  # a plot that should have failed draws nowhere
  assign(".hostile_objs", objs, envir = globalenv())
  invisible()
}
child_case <- function(expr) {
  objs <- get(".hostile_objs", envir = globalenv())
  env <- list2env(objs, parent = globalenv())
  err <- tryCatch({
    eval(expr, env)
    NULL
  }, error = function(e) e)
  list(status = if (is.null(err)) "accepted" else "error",
       message = if (is.null(err)) "" else conditionMessage(err),
       call = !is.null(err) && !is.null(conditionCall(err)),
       unchanged = identical(mget(names(objs), envir = env), objs))
}

# Every case, one after another, in one child process. When the child dies
# on a case or the case runs out of time, the case is marked as having
# crashed R (or not returned) and a new child goes on with the next one.
run_cases <- function(cases, timeout) {
  start_child <- function() {
    child <- callr::r_session$new(wait = TRUE)
    child$run(child_setup, args = list(objs))
    child
  }
  child <- NULL
  on.exit(if (!is.null(child)) child$close())
  results <- vector("list", length(cases))
  for (k in seq_along(cases)) {
    if (is.null(child)) child <- start_child()
    child$call(child_case, args = list(cases[[k]]$expr))
    if (child$poll_process(timeout * 1000) == "timeout") {
      results[[k]] <- list(status = "hung", message = "", unchanged = TRUE)
      child$kill()
      child <- NULL
      next
    }
    out <- child$read()
    if (is.null(out$error) && is.list(out$result)) {
      results[[k]] <- out$result
    } else {
      why <- if (is.null(out$error)) out$message else conditionMessage(out$error)
      results[[k]] <- list(status = "crashed", message = why, unchanged = TRUE)
      child$kill()
      child <- NULL
    }
  }
  results
}

# What is wrong with each case's outcome, one line per case; empty when
# every case stopped with the error it should.
problems <- function(cases, results) {
  found <- character(0)
  for (k in seq_along(cases)) {
    one <- cases[[k]]
    r <- results[[k]]
    what <- switch(r$status,
      accepted = "was accepted: it must stop with an error",
      crashed = paste("crashed R:", gsub("\\s+", " ", substr(r$message, 1, 200))),
      hung = "did not return: it must stop with an error",
      error = c(if (!grepl(one$error, r$message)) {
        paste0("stopped with \"", r$message, "\", which does not match \"", one$error, "\"")
      }, if (r$call) "named a call in its error: the error must come without one")
    )
    if (!r$unchanged) what <- c(what, "changed the objects it was given")
    if (length(what)) {
      found <- c(found, paste0(one$door, ", ", one$name, ": ", deparse1(one$expr), " ", paste(what, collapse = "; ")))
    }
  }
  found
}

# One test per group of ways in, each failure listing every case that went
# wrong: one failing expectation per group, however many cases fail.
groups <- list(
  "hostile data" = c("zendrel(): x", "zendrel(): sparse x with inconsistent slots",
                     "zendrel(): labels"),
  "hostile hyper-parameters, flags and epochs" = c("zendrel(): hyper-parameters and flags",
                                                   "zendrel(): epochs beyond any count of steps"),
  "a corrupted or foreign fit, and hostile new data" =
    c("zendrel_continue(): the fit and the data",
      "predict(), coef(), print(), summary(), plot(): the fit and the new data")
)
doors <- vapply(cases, `[[`, "", "door")
stopifnot(setequal(unlist(groups), doors), !anyDuplicated(vapply(cases, function(one) deparse1(one$expr), "")))

# Generous: a case that stops as it should takes milliseconds.
results <- run_cases(cases, timeout = 30)

for (group in names(groups)) {
  test_that(paste0(group, ": each case stops with an error naming what is wrong"), {
    mine <- doors %in% groups[[group]]
    found <- problems(cases[mine], results[mine])
    expect(length(found) == 0,
           paste0(length(found), " hostile inputs went wrong:\n", paste(found, collapse = "\n")))
  })
}

# Inputs at the edges of what is allowed: they must train exactly what one
# direct call of the library trains, bit for bit, not something else.
test_that("extreme but allowed inputs train what the library trains", {
  extremes <- list(
    list(name = "values of 1e300", x = d$x * 1e300, a = train_args()),
    list(name = "subnormal values", x = d$x * 5e-324, a = train_args()),
    list(name = "alpha of the largest double", x = d$x, a = train_args(alpha = .Machine$double.xmax)),
    list(name = "alpha of the smallest subnormal", x = d$x, a = train_args(alpha = 5e-324)),
    list(name = "beta of 1e308", x = d$x, a = train_args(beta = 1e308)),
    list(name = "lambda1 of 1e308", x = d$x, a = train_args(lambda1 = 1e308)),
    list(name = "lambda2 of 1e308", x = d$x, a = train_args(lambda2 = 1e308)),
    list(name = "a column of zeros", x = cbind(d$x, 0), a = train_args(epochs = 3L))
  )
  for (e in extremes) {
    # Some of these diverge on purpose; the warning is tested with the methods.
    got <- suppressWarnings(fit_with(e$x, d$y, e$a, intercept = FALSE))
    expect_identical(model_of(got), direct_dense(e$x, d$y, e$a), label = e$name)
  }
})

test_that("empty inputs give empty results and an untrained model", {
  zeros <- list(w = double(4), z = double(4), sqgrad = double(4))
  for (x0 in list(d$x[0, ], S[0, ], as.data.frame(d$x)[0, ])) {
    f0 <- zendrel(x0, double(0), progress = FALSE)
    expect_identical(f0[c("w", "z", "sqgrad")], zeros)
    expect_identical(f0$steps, 0)
    expect_identical(predict(f0, x0), double(0))
    expect_identical(predict(f0, x0, type = "class"), integer(0))
  }
  # Nothing but the intercept: the same as a column of ones.
  ones <- fit_with(matrix(0, 12, 0), d$y)
  expect_identical(model_of(ones), direct_dense(matrix(1, 12, 1), d$y))
  # Continuing on no rows leaves the model as it was.
  more <- zendrel_continue(fit, d$x[0, ], double(0), epochs = 3)
  expect_identical(more[c("w", "z", "sqgrad", "loss")], fit[c("w", "z", "sqgrad", "loss")])
})
