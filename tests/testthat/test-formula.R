# zendrel(formula, data): the fit of the encoded matrix, continued and
# predicted through the stored encoding.

df <- make_frame()
everything <- label ~ colour + shape + big + size + count + tags
crossed <- label ~ colour:shape + size:colour + size:count + colour:shape:big

cases <- list(
  list(name = "every column class", formula = everything, args = list()),
  list(name = "interactions", formula = crossed, args = list()),
  list(name = "dot less a column, no intercept", formula = label ~ . - tags - 1, args = list()),
  list(name = "+ 0", formula = label ~ colour + size + 0, args = list()),
  list(name = "hashed into 16 buckets", formula = everything, args = list(hash_bits = 4)),
  list(name = "hashed interactions", formula = crossed, args = list(hash_bits = 12)),
  list(name = "NA as zero, standardised", formula = everything,
       args = list(na_numeric = "zero", standardize = TRUE)),
  list(name = "weighted rows", formula = crossed, args = list(weights = rep(c(0, 1, 2.5), 20)))
)

test_that("a formula fit is the default fit on zendrel_encode()'s matrix, bit for bit", {
  d <- df
  d$size[c(3, 17)] <- NA
  for (c in cases) {
    data <- if (identical(c$args$na_numeric, "zero")) d else df
    fit <- do.call(formula_fit, c(list(c$formula, data), c$args))
    coding <- c$args[setdiff(names(c$args), "weights")]
    for (sparse in c("csc", "csr")) {
      x <- zendrel_encode(fit, data, sparse = sparse)
      expect_identical(x, do.call(zendrel_encode, c(list(c$formula, data, sparse), coding)),
                       label = c$name)
      ref <- zendrel(x, data$label, alpha = 0.5, lambda1 = 0.01, lambda2 = 0.1, epochs = 2,
                     save_loss = "steps", progress = FALSE, intercept = fit$intercept,
                     weights = c$args$weights)
      expect_identical(model_of(fit), model_of(ref), label = c$name)
      expect_identical(coef(fit), coef(ref), label = c$name)
      expect_identical(predict(fit, data, type = "link"), predict(ref, x, type = "link"),
                       label = c$name)
    }
  }
})

test_that("terms are read as glm reads them", {
  labels <- function(f) vapply(formula_fit(f, df)$encoding$terms, `[[`, "", "label")
  expect_identical(labels(label ~ . - tags - big), c("colour", "shape", "size", "count"))
  expect_identical(labels(label ~ colour * size), c("colour", "size", "colour:size"))
  expect_identical(labels(label ~ (colour + shape + big)^3)[7], "colour:shape:big")
  expect_false(formula_fit(label ~ size - 1, df)$intercept)
  expect_false(formula_fit(label ~ size, df, intercept = FALSE)$intercept)
  expect_true(formula_fit(label ~ size, df)$intercept)
})

# Rows whose levels first appear late, so each piece grows the dictionary.
late <- df[order(df$colour %in% "blue", df$shape %in% "square"), ]

test_that("training on in pieces, the dictionary growing, equals one pass over all rows", {
  pieces <- list(1:20, 21:41, 42:60)
  for (bits in list(NULL, 5)) {
    # Scales are fixed by the first piece: the raw numbers make the pieces
    # and the whole read alike.
    one <- zendrel(everything, late, alpha = 0.5, save_loss = "steps", progress = FALSE,
                   hash_bits = bits, standardize = FALSE)
    fit <- zendrel(everything, late[pieces[[1]], ], alpha = 0.5, save_loss = "steps",
                   progress = FALSE, hash_bits = bits, standardize = FALSE)
    first <- fit$nfeat
    fit <- zendrel_continue(fit, data = late[pieces[[2]], ], progress = FALSE)
    fit <- zendrel_continue(fit, late[pieces[[3]], ], progress = FALSE)
    if (is.null(bits)) expect_gt(fit$nfeat, first)
    expect_identical(model_of(fit), model_of(one))
    expect_identical(fit$features, one$features)
    expect_identical(fit$encoding$feature_scale, one$encoding$feature_scale)
  }
})

test_that("a piece without any token grows no feature for it", {
  df <- make_frame()
  df$tags[1:10] <- rep(list(character(0)), 10)
  one <- formula_fit(everything, df)
  fit <- formula_fit(everything, df[1:10, ])
  expect_false(any(startsWith(fit$features, "tags")))
  fit <- zendrel_continue(fit, data = df[11:60, ], progress = FALSE)
  expect_identical(fit$features, one$features)
})

test_that("levels never seen in training score as absent, with one warning per call", {
  fit <- formula_fit(everything, df)
  new <- df[1:6, ]
  new$colour <- factor(c("grey", "red", "grey", "blue", "red", "red"))
  new$shape[2] <- "oval"
  new$label <- NULL
  warnings <- character(0)
  link <- withCallingHandlers(
    predict(fit, new, type = "link"),
    warning = function(w) {
      warnings <<- c(warnings, conditionMessage(w))
      invokeRestart("muffleWarning")
    }
  )
  expect_length(warnings, 1)
  expect_match(warnings, "`newdata` has levels not seen in training in the terms `colour`, `shape` (3 rows)",
               fixed = TRUE)
  x <- suppressWarnings(zendrel_encode(fit, new))
  expect_identical(colnames(x), fit$features)
  expect_identical(unname(link), predict(fit, x, type = "link"))
  hashed <- formula_fit(everything, df, hash_bits = 8)
  expect_no_warning(predict(hashed, new))
})

test_that("a data.frame, a tibble and a data.table give the same fit", {
  ref <- formula_fit(crossed, df)
  for (pkg in c("tibble", "data.table")) {
    skip_if_not_installed(pkg)
    other <- if (pkg == "tibble") tibble::as_tibble(df) else data.table::as.data.table(df)
    fit <- formula_fit(crossed, other)
    expect_identical(fit, ref, label = pkg)
    expect_identical(predict(fit, other), predict(ref, df), label = pkg)
    more <- zendrel_continue(fit, data = other, progress = FALSE)
    expect_identical(more, zendrel_continue(ref, data = df, progress = FALSE), label = pkg)
  }
})

test_that("numbers are centred and scaled by default, with the training mean and sd", {
  f <- label ~ size + count + colour
  fit <- formula_fit(f, df)
  scaled <- df
  cols <- fit$encoding$columns
  for (v in c("size", "count")) scaled[[v]] <- (df[[v]] - cols[[v]]$center) / cols[[v]]$scale
  plain <- formula_fit(f, scaled, standardize = FALSE)
  # The default fit is the fit of the matrix encoded with the stored scales.
  expect_identical(model_of(fit), model_of(plain))
  expect_identical(predict(fit, df[1:10, ]), predict(plain, scaled[1:10, ]))
  expect_identical(zendrel_encode(fit, df), zendrel_encode(plain, scaled))
  expect_identical(model_of(zendrel_continue(fit, data = df[1:30, ], progress = FALSE)),
                   model_of(zendrel_continue(plain, data = scaled[1:30, ], progress = FALSE)))
  expect_equal(cols$size[c("scale", "center")], list(scale = sd(df$size), center = mean(df$size)),
               tolerance = 1e-14)
  # Back on the raw columns: w / sd, the intercept less each w * mean / sd.
  w <- coef(fit)
  raw <- w
  for (v in c("size", "count")) raw[[v]] <- w[[v]] / cols[[v]]$scale
  raw[1] <- w[1] - sum((raw * c(0, cols$size$center, cols$count$center, rep(0, length(w) - 3)))[-1])
  expect_identical(coef(fit, scale = "original"), raw)
  crossed <- formula_fit(label ~ size + size:colour, df)
  expect_error(coef(crossed, scale = "original"), "interactions of centred numeric columns")
  hashed <- formula_fit(label ~ size + colour, df, hash_bits = 6)
  expect_error(coef(hashed, scale = "original"), "a hashed fit with standardised columns")
  constant <- formula_fit(label ~ size, transform(df, size = 2))
  expect_identical(constant$encoding$columns$size$scale, 1)
  # standardize = FALSE reads the raw numbers, as the matrix of them.
  raw_fit <- formula_fit(label ~ size + count, df, standardize = FALSE)
  m <- methods::as(as.matrix(df[c("size", "count")]), "CsparseMatrix")
  expect_identical(model_of(raw_fit)[c("w", "z", "sqgrad")],
                   model_of(zendrel(m, df$label, alpha = 0.5, lambda1 = 0.01, lambda2 = 0.1,
                                    epochs = 2, progress = FALSE))[c("w", "z", "sqgrad")])
})

test_that("bad formulas, data and arguments stop with a message naming what is wrong", {
  fit <- formula_fit(everything, df)
  odd <- df
  odd$tags <- as.list(seq_len(nrow(df)))
  dated <- transform(df, size = as.Date("2026-01-01") + count)
  gappy <- df
  gappy$size[7] <- NA
  recoloured <- df
  recoloured$colour <- as.integer(df$colour)
  cases <- list(
    list(quote(predict(fit, df[-1])), "`newdata` lacks the column \"colour\""),
    list(quote(predict(fit, recoloured)), "`newdata` column `colour` must be a factor, character or logical"),
    list(quote(predict(fit, newdata = df, newx = df)), "`newdata` and `newx` cannot both"),
    list(quote(zendrel(label ~ tags, odd)), "`data` column `tags` must be a list of character vectors \\(tokens\\); row 1 holds 1"),
    list(quote(zendrel(label ~ tags:colour, df)), "token columns can only be terms of their own"),
    list(quote(zendrel(label ~ size, dated)), "`data` column `size` is a Date"),
    list(quote(zendrel(label ~ size, gappy, na_numeric = "error")), "`data` column `size` holds NA at row 7"),
    list(quote(zendrel(label ~ log(size), df)), "`log\\(size\\)` is not a column.*compute the column first"),
    list(quote(zendrel(label ~ size + offset(colour), df)), "the offset `colour` must give one number per row of `data`"),
    list(quote(zendrel(~ size, df)), "`formula` must name the label column"),
    list(quote(zendrel(label ~ size + weight, df)), "`data` lacks the column \"weight\""),
    list(quote(zendrel(outcome ~ size, df)), "`data` lacks the column \"outcome\""),
    list(quote(zendrel(label ~ size, as.matrix(df))), "`data` must be a data frame"),
    list(quote(zendrel(label ~ size, df, hash_bits = 0)), "`hash_bits` must be NULL or a whole number from 1 to 30, not 0"),
    list(quote(zendrel(label ~ size, df, hash_bits = 31)), "`hash_bits` must be NULL or a whole number from 1 to 30, not 31"),
    list(quote(zendrel(label ~ size, df, hash_bits = 2.5)), "`hash_bits` must be"),
    list(quote(zendrel(label ~ size, df, na_numeric = "median")), "`na_numeric` must be \"mean\", \"error\" or \"zero\""),
    list(quote(zendrel(label ~ size, df, alfa = 1)), "`...` holds \"alfa\", not an argument of `zendrel\\(\\)`"),
    list(quote(zendrel(label ~ size, df, epochs = -1)), "`epochs` must be a whole number"),
    list(quote(zendrel(colour ~ size, df)), "`y` must be a factor with exactly two levels"),
    list(quote(zendrel(df$size, df$label, foo = 1)), "`...` must be empty"),
    list(quote(zendrel_continue(fit, data = df[-1])), "`data` lacks the column \"colour\""),
    list(quote(zendrel_continue(fit, data = transform(df, label = NULL))), "`data` lacks the label column `label`"),
    list(quote(zendrel_continue(fit, data = transform(df, label = factor(label)))), "`y` must be numbers in \\[0, 1\\]"),
    list(quote(zendrel_continue(zendrel(as.matrix(df[4:5]), df$label), data = df)), "`data` is only for fits made from a formula"),
    list(quote(zendrel_encode(zendrel(as.matrix(df[4:5]), df$label), df)), "`fit_or_formula` must be a formula or a fit made from one")
  )
  if (requireNamespace("bit64", quietly = TRUE)) {
    huge <- df
    huge$count <- bit64::as.integer64(2)^60 + seq_len(nrow(df))
    cases <- c(cases, list(list(quote(zendrel(label ~ count, huge)), "column `count` holds integers of 2\\^53 or more")))
  }
  for (c in cases) {
    expect_error(suppressWarnings(eval(c[[1]])), c[[2]], label = deparse(c[[1]]))
  }
})

test_that("summary reports the collisions of a hashed fit", {
  hashed <- formula_fit(label ~ colour + shape + tags, df, hash_bits = 2)
  out <- paste(capture.output(print(summary(hashed))), collapse = "\n")
  expect_match(out, "hashing:   2\\^2 buckets; in the last training call [0-9]+ distinct features")
  expect_identical(summary(hashed)$collisions, Zendrel:::hash_collisions(hashed))
})

test_that("a list column made with I() in data.frame() is read as tokens", {
  wrapped <- df
  wrapped$tags <- I(df$tags)
  expect_identical(model_of(formula_fit(label ~ colour + tags, wrapped)),
                   model_of(formula_fit(label ~ colour + tags, df)))
})

test_that("a frame's rows built once train and score as its rows assembled at every step", {
  set.seed(20261226)
  wide <- as.data.frame(matrix(rpois(80 * 40, 0.2) * 1.5, 80))
  wide$f <- factor(sample(c("p", "q", NA), 80, TRUE))
  wide$label <- rbinom(80, 1, 0.5)
  frames <- list(
    list(name = "every column class", formula = everything, data = df, terms = 6),
    list(name = "interactions, hashed", formula = crossed, data = df, terms = 4,
         hash_bits = 3L),
    list(name = "41 columns, mostly 0", formula = label ~ ., data = wide, terms = 41)
  )
  for (c in frames) {
    enc <- Zendrel:::new_encoding(c$formula, c$data, c$hash_bits, "error", FALSE)$encoding
    coded <- Zendrel:::encode_frame(enc, character(0), c$data, "data", grow = TRUE)
    assembled <- Zendrel:::encoded_data(coded$design, coded$features)
    built <- Zendrel:::encoded_rows(coded$design, coded$features)
    expect_identical(built$layout, "csr", label = c$name)
    # Read once, few terms without tokens assemble; anything else is built.
    once <- Zendrel:::encoded_rows(coded$design, coded$features, passes = 1)
    expect_identical(once$layout, if (c$terms <= 32 && c$name != "every column class")
      "encoded" else "csr", label = c$name)
    y <- as.double(c$data$label)
    for (epochs in c(1, 3)) {
      train <- function(x) {
        Zendrel:::native_train(x, y, NULL, NULL, list(alpha = 0.5, beta = 1, lambda1 = 0.01,
                                                     lambda2 = 0.1), epochs, TRUE, "steps", 1)
      }
      expect_identical(train(built), train(assembled), label = c$name)
    }
    w <- train(built)$w
    expect_identical(Zendrel:::native_predict(built, w, TRUE),
                     Zendrel:::native_predict(assembled, w, TRUE), label = c$name)
  }
})
