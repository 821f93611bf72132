# The stored encoding of a formula fit: how the columns of a data frame
# become the features of the model, fixed at the first training call and
# applied the same way when training continues and when predicting.
#
# A fit's `encoding` is a list of
#   response     the name of the label column
#   columns      for each column the terms read: list(kind, scale), kind
#                "numeric", "levels" (factor, character, logical) or
#                "tokens" (a list of character vectors); scale the divisor
#                of a numeric column (1 unless standardised)
#   terms        one list(label, vars) per term, in formula order
#                and for a numeric column also center (subtracted before
#                the division: the training mean when standardised, else
#                0), mean (the training mean) and na_seen (whether the
#                training data held NA in it)
#   na_numeric   "mean", "error" or "zero"
#   standardize  whether numeric columns are centred and divided by their
#                scale
#   hash_bits    NULL (a dictionary: the fit's `features` are the feature
#                names, in order of first appearance) or the bits b of 2^b
#                hashed features
#   feature_center with a dictionary, what each feature subtracts from its
#                column before dividing (its column's center for a numeric
#                column alone, 0 for levels, NA for an interaction of a
#                centred column)
#   feature_scale  with a dictionary, the divisor of each feature (the
#                product of the scales of its numeric columns)
#   hash_calls   when hashing, one row per training call: the distinct
#                feature names it saw and the distinct buckets they fell in
#
# Encoding a chunk of rows gives a design: list(nobs, ncol, terms), the
# form the library reads (see native_encode()). The design reads the chunk's
# columns where they lie wherever it can, so that a term of one column
# allocates no R vector as long as the chunk (save a character column's
# codes, and a numeric column's values when they need reading):
#   a term of one factor, character or logical column: a categorical term
#     whose codes are the column's own codes (a factor's integer vector as
#     it is; a character column's strings numbered once), `na` the level an
#     NA code reads as, and a map over all the column's levels, -1 for the
#     levels the chunk does not hold; only the levels it holds are numbered
#     (by first appearance) and named
#   a numeric column alone: a numeric term of its values as they are, when
#     they need no NA set to 0 and no scaling (else of the values so read)
#   interactions: a categorical term of the combinations' codes (a vector
#     as long as the chunk), numbered by first appearance, and the product
#     of the numeric columns' values
#   tokens: the tokens' codes, numbered by first appearance, with row
#     offsets
# Dictionary growth, the hashing counts and the warning of unseen levels
# work from each term's distinct names and the rows where they first
# appear; only the count of rows holding an unseen level reads the rows, in
# the library.

# Builds a new encoding from a formula and the first training data.
# `parsed` may be given, from parse_formula() of the same formula and a
# frame of the same columns.
new_encoding <- function(formula, data, hash_bits, na_numeric, standardize,
                         parsed = parse_formula(formula, data)) {
  vars <- unique(unlist(parsed$terms, use.names = FALSE))
  check_columns_present(data, c(parsed$response, vars), "data")
  columns <- lapply(vars, function(v) {
    kind <- column_kind(.subset2(data, v), v, "data")
    list(kind = kind, scale = 1)
  })
  names(columns) <- vars
  all_kinds <- vapply(columns, `[[`, "", "kind")
  for (t in parsed$terms[lengths(parsed$terms) > 1]) {
    kinds <- all_kinds[t]
    if ("tokens" %in% kinds) {
      stop_arg("`formula` term `", paste(t, collapse = ":"), "` interacts the list column `",
               t[kinds == "tokens"][1], "`; token columns can only be terms of their own.")
    }
  }
  enc <- list(
    response = parsed$response, columns = columns,
    terms = Map(function(label, v) list(label = label, vars = v), parsed$labels, parsed$terms),
    na_numeric = na_numeric, standardize = standardize, hash_bits = hash_bits,
    feature_scale = if (is.null(hash_bits)) double(0) else NULL,
    feature_center = if (is.null(hash_bits)) double(0) else NULL, quoted = TRUE,
    hash_calls = if (is.null(hash_bits)) NULL else data.frame(names = double(0), buckets = double(0))
  )
  names(enc$terms) <- NULL
  given <- if (is.list(standardize)) standardize else list()
  for (v in vars[vapply(columns, `[[`, "", "kind") == "numeric"]) {
    m <- given[[v]]
    if (is.null(m)) m <- native_moments(column_as_double(data[[v]], v, "data"))
    enc$columns[[v]] <- utils::modifyList(enc$columns[[v]],
                                          numeric_moments(m, !isFALSE(standardize)))
  }
  enc$standardize <- !isFALSE(standardize)
  list(encoding = enc, intercept = parsed$intercept)
}

# What the encoding keeps of a numeric column of the first training data:
# `mean` (of its finite values; 0 when it has none), `center` (the mean
# when standardising, else 0), `scale` (its standard deviation when
# standardising and it has one above 0, else 1) and `na_seen`, whether it
# held NA. `m` is native_moments() of the column (whole, or summed over
# the pieces of a stream's first pass: the same bits).
numeric_moments <- function(m, standardize) {
  s <- if (standardize) m$sd else NA
  list(scale = if (is.finite(s) && s > 0) s else 1,
       center = if (standardize) m$mean else 0, mean = m$mean, na_seen = m$na)
}

# The value an NA of a numeric column reads as, on the encoded scale:
# the training mean ("mean", which centring makes 0) or 0 of the raw
# column ("zero"); NULL for an encoding from before centring.
numeric_na_value <- function(trained, mode) {
  center <- if (is.null(trained$center)) 0 else trained$center
  raw <- if (mode == "mean") trained$mean else 0
  if (is.null(raw)) 0 else (raw - center) / trained$scale
}

# The response, the terms (each a vector of column names) and whether the
# formula keeps the intercept. Only plain columns and their interactions
# are terms: anything computed from a column must be a column first.
parse_formula <- function(formula, data) {
  if (!inherits(formula, "formula")) {
    stop_arg("`formula` must be a formula, not ", describe(formula), ".")
  }
  tt <- tryCatch(stats::terms(formula, data = data),
                 error = function(e) stop_arg("`formula` cannot be read: ", conditionMessage(e)))
  if (!is.null(attr(tt, "offset"))) {
    stop_arg("`formula` has an `offset()` term; offsets are not supported.")
  }
  if (attr(tt, "response") != 1) {
    stop_arg("`formula` must name the label column on its left-hand side, e.g. `y ~ .`.")
  }
  vars <- as.list(attr(tt, "variables"))[-1]
  call <- !vapply(vars, is.name, NA)
  if (any(call)) {
    stop_arg("`formula` term `", deparse(vars[[which(call)[1]]]), "` is not a column: ",
             "functions of columns are not supported; compute the column first (e.g. ",
             "`data$new <- ...`) and name it in the formula.")
  }
  names <- vapply(vars, as.character, "")
  f <- attr(tt, "factors")
  labels <- attr(tt, "term.labels")
  # One pass over the term matrix (variables by terms), not a column
  # extracted per term: a frame of a thousand columns has a million cells.
  terms <- if (length(labels)) {
    at <- which(f > 0, arr.ind = TRUE)
    unname(split(names[at[, 1]], factor(at[, 2], levels = seq_along(labels))))
  } else {
    list()
  }
  # As in glm(), the label never becomes a feature: a term that holds it
  # is dropped with a warning.
  has_label <- vapply(terms, function(v) names[1] %in% v, NA)
  if (any(has_label)) {
    warning("`formula` has the label `", names[1], "` on its right-hand side; ",
            if (sum(has_label) == 1) "the term " else "the terms ",
            paste0("`", labels[has_label], "`", collapse = ", "),
            if (sum(has_label) == 1) " is" else " are", " dropped.", call. = FALSE)
    terms <- terms[!has_label]
    labels <- labels[!has_label]
  }
  list(response = names[1], terms = terms, labels = labels,
       intercept = attr(tt, "intercept") == 1)
}

check_columns_present <- function(data, vars, arg) {
  missing <- setdiff(vars, names(data))
  if (length(missing)) {
    stop_arg("`", arg, "` lacks ", if (length(missing) == 1) "the column " else "the columns ",
             quote_names(missing), " of the formula.")
  }
}

check_data_frame <- function(data, arg) {
  if (!is.data.frame(data)) {
    stop_arg("`", arg, "` must be a data frame (a data.frame, tibble or data.table), not ",
             describe(data), ".")
  }
  data
}

check_hash_bits <- function(hash_bits) {
  if (is.null(hash_bits)) {
    return(NULL)
  }
  if (!(is_count(hash_bits) && hash_bits >= 1 && hash_bits <= 30)) {
    stop_arg("`hash_bits` must be NULL or a whole number from 1 to 30, not ",
             describe(hash_bits), ".")
  }
  as.integer(hash_bits)
}

check_na_numeric <- function(na_numeric) {
  modes <- c("mean", "error", "zero")
  if (identical(na_numeric, modes)) {
    return(modes[1])
  }
  if (!(is.character(na_numeric) && length(na_numeric) == 1 && na_numeric %in% modes)) {
    stop_arg("`na_numeric` must be \"mean\", \"error\" or \"zero\", not ", describe(na_numeric), ".")
  }
  na_numeric
}

# What a column is read as: "levels" (factor, character, logical), "tokens"
# (a list of character vectors) or "numeric" (checked when read).
column_kind <- function(col, name, arg) {
  if (!is.null(dim(col))) {
    stop_arg("`", arg, "` column `", name, "` must be a vector, not ", describe(col), ".")
  }
  if (is.factor(col) || is.character(col) || is.logical(col)) {
    return("levels")
  }
  # data.frame() wants list columns wrapped in I(): AsIs is a list too.
  if (is.list(col) && (!is.object(col) || identical(class(col), "AsIs"))) {
    return("tokens")
  }
  "numeric"
}

# One column of a chunk, in the form its terms read it: numeric values
# (scaled, NA set to 0, `na` the 0/1 codes of their rows and `na_first` the
# first of them), level codes 1..L with
# their labels (and `na`, the code an NA reads as), or tokens with row
# offsets.
read_column <- function(col, name, trained, enc, arg) {
  kind <- column_kind(col, name, arg)
  if (kind != trained$kind) {
    stop_arg("`", arg, "` column `", name, "` must be ", kind_text(trained$kind),
             " as in training, not ", describe(col), ".")
  }
  what <- paste0("`", arg, "` column `", name, "`")
  if (kind == "numeric") {
    values <- column_as_double(col, name, arg)
    if (!is.double(values)) values <- as.double(values)
    # Centred first (NA stays NA), then the library sets NA to 0 and divides.
    if (!is.null(trained$center) && trained$center != 0) values <- values - trained$center
    read <- native_read_numeric(values, trained$scale)
    if (read$first_inf) {
      stop_arg(what, " must not hold infinite values; found ",
               format(values[read$first_inf] + if (is.null(trained$center)) 0 else trained$center),
               " at row ", read$first_inf, ".")
    }
    if (read$first_na && enc$na_numeric == "error") {
      stop_arg(what, " holds NA at row ", read$first_na, "; remove or impute it, or use ",
               "`na_numeric = \"mean\"` to read NA as the training mean with an indicator ",
               "feature.")
    }
    if (read$first_na) {
      fill <- numeric_na_value(trained, enc$na_numeric)
      if (fill != 0) read$values[read$na == 1L] <- fill
    }
    return(list(values = read$values, na = read$na, na_first = read$first_na,
                na_new = read$first_na > 0 && isFALSE(trained$na_seen)))
  }
  if (kind == "levels") {
    if (is.factor(col)) {
      # The factor's own integer codes, read in place by the library
      # (is.integer() is FALSE for any factor: ask for the storage).
      codes <- if (typeof(col) == "integer") col else as.integer(col)
      labels <- levels(col)
    } else if (is.logical(col)) {
      codes <- as.integer(col) + 1L
      labels <- c("FALSE", "TRUE")
    } else {
      # Strings equal as R compares them are one string once in UTF-8.
      seen <- native_number_strings(enc2utf8(col))
      codes <- seen$codes
      labels <- col[seen$first]
    }
    # NA is a level of its own, named "NA": an NA code reads as `na`, the
    # code of that level (NA when the labels hold NA already: then in an
    # interaction the row's combination is "NA", and a term of the column
    # alone, which reads its codes in place, reads it as `na_level`, the
    # first level labelled NA).
    labels <- name_levels(labels, enc)
    na <- NA_integer_
    na_level <- NA_integer_
    if (anyNA(labels)) {
      na_level <- which(is.na(labels))[1]
      labels[is.na(labels)] <- "NA"
    } else if (native_has_na(codes)) {
      na <- na_level <- length(labels) + 1L
      labels <- c(labels, "NA")
    }
    return(list(codes = codes, labels = labels, na = na, na_level = na_level))
  }
  types <- vapply(col, typeof, "", USE.NAMES = FALSE)
  bad <- which(!(types %in% c("character", "NULL")) |
                 vapply(col, is.object, NA, USE.NAMES = FALSE))
  if (length(bad)) {
    stop_arg(what, " must be a list of character vectors (tokens); row ", bad[1], " holds ",
             describe(col[[bad[1]]]), ".")
  }
  tokens <- unlist(col, use.names = FALSE)
  if (is.null(tokens)) tokens <- character(0)
  list(tokens = tokens, offsets = c(0L, cumsum(lengths(col, use.names = FALSE))))
}

kind_text <- function(kind) {
  switch(kind, numeric = "numeric", levels = "a factor, character or logical",
         tokens = "a list of character vectors")
}

# One term of a chunk: the distinct feature names it holds, each with the
# row where it first appears and its place within that row (`pos`), and
# the design term less its map. A numeric column read with NA as zero adds
# the term of its indicator feature "col=NA".
encode_term <- function(term, cols, enc, nobs) {
  vars <- term$vars
  columns <- if (length(vars) == 1) enc$columns[[vars]] else enc$columns[vars]
  if (length(vars) == 1) {
    kinds <- columns$kind
    scale <- columns$scale
  } else {
    kinds <- vapply(columns, `[[`, "", "kind")
    scale <- prod(vapply(columns, `[[`, 1, "scale"))
  }
  if (kinds[1] == "tokens") {
    col <- cols[[vars]]
    seen <- native_number_strings(enc2utf8(col$tokens))
    q <- seen$first - 1
    labels <- name_levels(col$tokens[seen$first], enc)
    labels[is.na(labels)] <- "NA"
    # paste0() of no labels would give one name, "col=": no tokens, no names.
    return(list(list(
      names = if (length(labels)) paste0(name_columns(vars, enc), "=", labels) else character(0),
      first = findInterval(q, col$offsets), pos = q,
      scale = rep(1, length(labels)),
      term = list(kind = "tokens", offsets = as.integer(col$offsets), codes = seen$codes)
    )))
  }
  numeric <- vars[kinds == "numeric"]
  values <- NULL
  for (v in numeric) {
    values <- if (is.null(values)) cols[[v]]$values else values * cols[[v]]$values
  }
  factors <- vars[kinds == "levels"]
  if (!length(factors)) {
    out <- list(list(
      names = if (nobs) paste(name_columns(vars, enc), collapse = ":") else character(0),
      first = if (nobs) 1 else double(0), pos = if (nobs) 0 else double(0),
      scale = if (nobs) scale else double(0),
      term = list(kind = "numeric", values = values)
    ))
    na <- if (length(vars) == 1) cols[[vars]]$na else NULL
    if (!is.null(na)) {
      out[[2]] <- list(
        names = paste0(name_columns(vars, enc), "=NA"), first = cols[[vars]]$na_first, pos = 1, scale = 1,
        indicator = TRUE, term = list(kind = "categorical", codes = na, values = NULL)
      )
    }
    return(out)
  }
  if (length(vars) == 1) {
    # A column alone: the design reads its codes in place, with a map from
    # its levels, so only the levels it holds are numbered (by first
    # appearance) and named.
    col <- cols[[vars]]
    seen <- native_number_levels(
      codes = list(col$codes), levels = length(col$labels), na = col$na_level,
      labels = list(enc2utf8(col$labels)), parts = enc2utf8(name_columns(vars, enc)), factor = 1L,
      in_place = TRUE
    )
    if (is.null(seen)) {
      stop_arg("`formula` term `", term$label, "` reads a factor whose codes fall outside its levels.")
    }
    n <- length(seen$first)
    na <- if (is.na(col$na_level)) 0L else col$na_level
    return(list(list(
      names = seen$names, first = seen$first, pos = rep(0, n), scale = rep(scale, n),
      level = seen$level, levels = length(col$labels),
      term = list(kind = "categorical", codes = col$codes, values = NULL, na = na)
    )))
  }
  # The library numbers the combinations of the factors' levels in order of
  # first appearance and names each once.
  sizes <- vapply(cols[factors], function(c) length(c$labels), 1)
  if (prod(sizes) > 2^53) {
    stop_arg("`formula` term `", term$label, "` has more level combinations than can be counted.")
  }
  seen <- native_number_levels(
    codes = lapply(cols[factors], `[[`, "codes"), levels = sizes,
    na = vapply(cols[factors], `[[`, 1L, "na"),
    labels = lapply(cols[factors], function(c) enc2utf8(c$labels)),
    parts = enc2utf8(name_columns(vars, enc)), factor = match(vars, factors, nomatch = 0L)
  )
  if (is.null(seen)) {
    stop_arg("`formula` term `", term$label, "` reads a factor whose codes fall outside its levels.")
  }
  n <- length(seen$first)
  list(list(
    names = seen$names, first = seen$first, pos = rep(0, n), scale = rep(scale, n),
    term = list(kind = "categorical", codes = seen$codes, values = values)
  ))
}

# Encodes the rows of `data` under `enc`. With a dictionary, `features` are
# the known feature names; `grow` appends the names first seen in these
# rows (in order of first appearance: by row, then term, then place within
# the term) and otherwise leaves them without a feature. Returns
# list(design, features, feature_scale, unseen, stats): `unseen` the
# columns and number of rows with names the dictionary lacks; `stats` the
# distinct names and buckets of the rows when hashing.
encode_frame <- function(enc, features, data, arg, grow) {
  check_data_frame(data, arg)
  vars <- names(enc$columns)
  check_columns_present(data, vars, arg)
  nobs <- nrow(data)
  # .subset2(): the column itself, without the data frame's `[[` method
  # (an R function per column of a wide frame).
  cols <- lapply(vars, function(v) read_column(.subset2(data, v), v, enc$columns[[v]], enc, arg))
  names(cols) <- vars
  pieces <- lapply(enc$terms, encode_term, cols = cols, enc = enc, nobs = nobs)
  owner <- rep(seq_along(pieces), lengths(pieces))
  parts <- unlist(pieces, recursive = FALSE)
  if (is.null(parts)) parts <- list()
  all_names <- unlist(lapply(parts, `[[`, "names"), use.names = FALSE)
  if (is.null(all_names)) all_names <- character(0)
  counts <- lengths(lapply(parts, `[[`, "names"))
  piece <- rep(seq_along(parts), counts)
  stats <- NULL
  feature_scale <- enc$feature_scale
  feature_center <- enc$feature_center
  if (is.null(feature_center)) feature_center <- rep(0, length(feature_scale))
  if (is.null(enc$hash_bits)) {
    ids <- match(all_names, features)
    new <- which(is.na(ids))
    if (grow && length(new)) {
      first <- unlist(lapply(parts, `[[`, "first"), use.names = FALSE)[new]
      pos <- unlist(lapply(parts, `[[`, "pos"), use.names = FALSE)[new]
      o <- order(first, piece[new], pos)
      added <- all_names[new][o]
      keep <- !duplicated(added)
      features <- c(features, added[keep])
      scales <- unlist(lapply(parts, `[[`, "scale"), use.names = FALSE)[new][o]
      feature_scale <- c(feature_scale, scales[keep])
      centers <- part_centers(enc, parts, owner)[piece[new][o]]
      feature_center <- c(feature_center, centers[keep])
      ids <- match(all_names, features)
    }
    ids <- ids - 1L
    ids[is.na(ids)] <- -1L
    ncol <- length(features)
  } else {
    ids <- native_hash(all_names, enc$hash_bits)
    stats <- c(names = length(unique(all_names)), buckets = length(unique(ids)))
    ncol <- 2^enc$hash_bits
    features <- NULL
  }
  ids <- as.integer(ids)
  starts <- cumsum(c(0, counts))
  terms <- list()
  unseen_vars <- character(0)
  for (k in seq_along(parts)) {
    term <- parts[[k]]$term
    map <- ids[starts[k] + seq_len(counts[k])]
    if (term$kind == "numeric") {
      # A numeric term without a feature (none seen in training) is absent.
      if (!length(map) || map < 0) next
      term$feature <- map
    } else {
      # The NA indicator of a column that had no NA in training has no
      # feature: its rows read as the mean, as said by warn_new_na().
      if (isTRUE(parts[[k]]$indicator) && all(map < 0)) next
      if (any(map < 0)) unseen_vars <- c(unseen_vars, enc$terms[[owner[k]]]$label)
      level <- parts[[k]]$level
      if (!is.null(level)) {
        # Codes read in place: the map runs over all the column's levels.
        by_level <- rep(-1L, parts[[k]]$levels)
        by_level[level] <- map
        map <- by_level
      }
      term$map <- map
    }
    terms[[length(terms) + 1]] <- term
  }
  design <- list(nobs = as.double(nobs), ncol = as.double(ncol), terms = terms)
  unseen_rows <- if (length(unseen_vars)) native_unseen_rows(design) else 0L
  warn_new_na(cols, arg)
  na_cols <- names(Filter(function(c) !is.null(c$na_first) && c$na_first > 0, cols))
  list(design = design, features = features, feature_scale = feature_scale,
       feature_center = feature_center, stats = stats,
       unseen = list(vars = unique(unseen_vars), rows = unseen_rows), na_cols = na_cols)
}

# What each part's features subtract before they divide by their scale:
# a numeric column alone its centre; a term of levels, tokens or NA
# indicators 0; an interaction with a centred column NA (its feature is no
# linear function of the raw column, so it has no original scale).
part_centers <- function(enc, parts, owner) {
  vapply(seq_along(parts), function(k) {
    if (isTRUE(parts[[k]]$indicator)) return(0)
    cols <- enc$columns[enc$terms[[owner[k]]]$vars]
    centers <- vapply(cols, function(c) if (is.null(c$center)) 0 else c$center, 1)
    if (all(centers == 0)) 0 else if (length(cols) == 1) centers[[1]] else NA_real_
  }, 1)
}

# One warning for the numeric columns that held no NA in training and hold
# some in these rows: they are read as the training mean, not refused.
warn_new_na <- function(cols, arg) {
  new <- Filter(function(c) isTRUE(c$na_new), cols)
  if (length(new)) {
    rows <- vapply(new, function(c) sum(c$na), 1)
    warning("`", arg, "` holds NA in ",
            paste0("column `", names(new), "` (", rows, ifelse(rows == 1, " row", " rows"), ")",
                   collapse = ", "),
            ", which held no NA in training: read as the training mean.", call. = FALSE)
  }
}

warn_unseen <- function(unseen, arg) {
  if (unseen$rows > 0) {
    warning("`", arg, "` has levels not seen in training in ",
            if (length(unseen$vars) == 1) "the term " else "the terms ",
            paste0("`", unseen$vars, "`", collapse = ", "), " (", unseen$rows,
            if (unseen$rows == 1) " row" else " rows",
            "); they have no feature and add nothing to the score.", call. = FALSE)
  }
}

# The data the engine trains on or scores from an encoded design, with the
# feature names as its column names.
encoded_data <- function(design, features) {
  list(layout = "encoded", x = design, nobs = design$nobs, ncol = design$ncol,
       names = features)
}

# The rows of an encoded design for `passes` passes of training or scoring:
# built once into compressed rows held outside R's heap, which the library
# reads where they lie as it reads a dgRMatrix, or assembled from the terms
# at every step. Assembling visits every term of every row and sorts each
# row's entries at every step: on a frame of many terms (numbers mostly 0)
# a pass costs several times a pass over the built rows. Building costs
# about one pass of assembling (and the memory of the rows), so a frame of
# a few terms read once assembles its rows, as one epoch over 500,000 rows
# of 8 factors is faster that way; a frame of more than 32 terms or of
# tokens, or read twice or more, is built. When the rows do not fit in
# memory (or hold more than 2^31 - 1 values) they are assembled, which
# needs no copy.
encoded_rows <- function(design, features, passes = Inf, threads = default_threads()) {
  tokens <- any(vapply(design$terms, function(t) identical(t$kind, "tokens"), NA))
  if (passes < 2 && length(design$terms) <= 32 && !tokens) {
    return(encoded_data(design, features))
  }
  x <- native_encode_rows(design, threads)
  if (is.null(x)) {
    return(encoded_data(design, features))
  }
  list(layout = "csr", x = x, nobs = design$nobs, ncol = design$ncol, names = features)
}

# The feature of each code under a map: an NA code read as the level `na`
# (NULL or 0: none); -1 for a code of 0 or NA (no level) and for a level
# without a feature.
code_features <- function(codes, map, na = NULL) {
  if (!is.null(na) && na > 0) codes[is.na(codes)] <- na
  f <- rep(-1L, length(codes))
  ok <- !is.na(codes) & codes > 0
  f[ok] <- map[codes[ok]]
  f
}

# The rows of a design as a dgRMatrix, literally: every entry of every
# term, in term order within a row; entries of one feature in a row summed
# in that order; a numeric value of 0, a code of 0 or NA and a level
# without a feature are absent. The reference the library's encoder
# matches bit for bit.
encoded_as_csr <- function(design) {
  nobs <- design$nobs
  rows <- list()
  feats <- list()
  vals <- list()
  for (t in design$terms) {
    if (t$kind == "numeric") {
      keep <- which(t$values != 0)
      r <- keep
      f <- rep(t$feature, length(keep))
      v <- t$values[keep]
    } else if (t$kind == "categorical") {
      f <- code_features(unclass(t$codes), t$map, t$na)
      v <- if (is.null(t$values)) rep(1, nobs) else t$values
      keep <- which(f >= 0 & v != 0)
      r <- keep
      f <- f[keep]
      v <- v[keep]
    } else {
      tok_row <- rep(seq_len(nobs), diff(t$offsets))
      f <- code_features(t$codes, t$map)
      keep <- which(f >= 0)
      r <- tok_row[keep]
      f <- f[keep]
      v <- rep(1, length(keep))
    }
    rows[[length(rows) + 1]] <- r
    feats[[length(feats) + 1]] <- f
    vals[[length(vals) + 1]] <- v
  }
  r <- as.integer(unlist(rows))
  f <- as.integer(unlist(feats))
  v <- as.double(unlist(vals))
  # order() is stable: entries of one feature in a row keep their term order.
  o <- order(r, f)
  r <- r[o]
  f <- f[o]
  v <- v[o]
  n <- length(r)
  start <- if (n) c(TRUE, r[-1] != r[-n] | f[-1] != f[-n]) else logical(0)
  group <- cumsum(start)
  x <- v[start]
  for (k in which(!start)) x[group[k]] <- x[group[k]] + v[k]
  methods::new("dgRMatrix", p = c(0L, cumsum(tabulate(r[start], nobs))), j = f[start],
               x = x, Dim = c(as.integer(nobs), as.integer(design$ncol)))
}

# What each weight of a fit is divided by to give the weight on the
# original scale of its numeric columns: 1 for the intercept and for
# features of no standardised column. Hashed features may mix columns of
# different scales in one bucket, so they have no single divisor: NULL.
feature_divisors <- function(fit) {
  enc <- fit$encoding
  if (!is.null(fit$scaling)) {
    return(c(if (fit$intercept) 1, fit$scaling$scale))
  }
  if (is.null(enc)) {
    return(rep(1, fit$nfeat + fit$intercept))
  }
  if (!is.null(enc$hash_bits)) {
    if (!enc$standardize) {
      return(rep(1, fit$nfeat + fit$intercept))
    }
    return(NULL)
  }
  c(if (fit$intercept) 1, enc$feature_scale)
}

# What each feature of a fit subtracts before it divides (see
# feature_divisors()): 0 for the intercept, for levels and for every feature
# of a fit from before centring.
feature_centers <- function(fit) {
  enc <- fit$encoding
  n <- fit$nfeat + fit$intercept
  if (!is.null(fit$scaling)) {
    return(c(if (fit$intercept) 0, fit$scaling$center))
  }
  if (is.null(enc) || !is.null(enc$hash_bits) || is.null(enc$feature_center)) {
    return(rep(0, n))
  }
  c(if (fit$intercept) 0, enc$feature_center)
}

# The collisions of a hashed fit, one row per training call: the distinct
# feature names its rows held, the distinct buckets they fell in, and the
# names that shared a bucket with another (names - buckets). NULL for a
# dictionary.
hash_collisions <- function(fit) {
  calls <- fit$encoding$hash_calls
  if (is.null(calls)) {
    return(NULL)
  }
  calls$collisions <- calls$names - calls$buckets
  calls
}
