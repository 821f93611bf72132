# Feature names that cannot collide: two different (column, level) pairs,
# or the string "NA" and a missing value, never share a name, and so never
# share a weight; names that could never collide are as they were. The
# label never becomes a feature.

test_that("different columns and levels never share a feature name", {
  cases <- list(
    list(name = "a level holding = and a column holding =",
         df = data.frame(a = c("b=c", "x"), `a=b` = c("c", "c"), check.names = FALSE),
         f = ~ a + `a=b`, want = c("a=b=c", "`a=b`=c", "a=x")),
    list(name = "the string NA and a missing value",
         df = data.frame(a = c("NA", NA, "x")), f = ~ a, want = c("a=`NA`", "a=NA", "a=x")),
    list(name = "a factor level NA and an NA code",
         df = data.frame(a = factor(c("NA", NA, "x"), levels = c("NA", "x"))), f = ~ a,
         want = c("a=`NA`", "a=NA", "a=x")),
    list(name = "a level holding : and an interaction",
         df = data.frame(a = c("x:b=y", "x"), b = c("y", "y")), f = ~ a + a:b,
         want = c("a=`x:b=y`", "a=`x:b=y`:b=y", "a=x", "a=x:b=y")),
    list(name = "a numeric column holding : and a product",
         df = data.frame(x = c(1, 2), z = c(3, 4), `x:z` = c(5, 6), check.names = FALSE),
         f = ~ x:z + `x:z`, want = c("`x:z`", "x:z")),
    list(name = "a numeric column holding = and an NA indicator",
         df = data.frame(x = c(1, NA), `x=NA` = c(2, 3), check.names = FALSE),
         f = ~ x + `x=NA`, na_numeric = "zero", want = c("x", "`x=NA`", "x=NA")),
    list(name = "tokens: the string NA, a missing one and a backtick",
         df = data.frame(t = I(list(c("NA", "a`b"), NA_character_))), f = ~ t,
         want = c("t=`NA`", "t=`a\\`b`", "t=NA")),
    list(name = "plain names stay as they were",
         df = data.frame(a = c("red", "b=c"), n = c(1.5, 2)), f = ~ a + n + a:n,
         want = c("a=red", "n", "a=red:n", "a=b=c", "a=b=c:n"))
  )
  for (case in cases) {
    df <- case$df
    df$y <- rep_len(c(0, 1), nrow(df))
    f <- stats::update(case$f, y ~ .)
    fit <- zendrel(f, df, na_numeric = case$na_numeric %||% "error", progress = FALSE)
    expect_identical(fit$features, case$want, info = case$name)
    expect_identical(colnames(zendrel_encode(fit, df)), case$want, info = case$name)
    # The learner's one-row path names them the same way: it finds every
    # name among the fit's features, and grows none.
    l <- zendrel_learner(fit)
    for (r in seq_len(nrow(df))) zendrel_update(l, df[r, , drop = FALSE])
    expect_identical(as_zendrel(l)$features, case$want, info = case$name)
  }
})

test_that("a fit made before names were quoted keeps its names", {
  df <- data.frame(a = c("NA", "x:y"), y = c(0, 1))
  fit <- zendrel(y ~ a, df, progress = FALSE)
  fit$encoding$quoted <- NULL
  fit$features <- c("a=NA", "a=x:y")
  more <- zendrel_continue(fit, data = df, progress = FALSE)
  expect_identical(more$features, c("a=NA", "a=x:y"))
})

test_that("the label on the right-hand side is dropped with a warning, as glm drops it", {
  df <- data.frame(y = c(0, 1, 1, 0), b = c(1, 2, 3, 4), g = c("u", "v", "u", "v"))
  cases <- list(
    list(f = y ~ y + b, terms = "the term `y` is dropped", want = "b"),
    list(f = y ~ b + y:g + g, terms = "the term `y:g` is dropped", want = c("b", "g=u", "g=v")),
    list(f = y ~ y, terms = "the term `y` is dropped", want = character(0))
  )
  for (case in cases) {
    expect_warning(fit <- zendrel(case$f, df, progress = FALSE),
                   paste0("`formula` has the label `y` on its right-hand side; ", case$terms),
                   fixed = TRUE)
    expect_identical(fit$features, case$want)
  }
})
