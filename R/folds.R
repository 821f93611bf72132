# Folds of zendrel_cv(). Interleaved folds (the default) hold each row out
# once: a vector of the fold of every row. Forward folds are for rows in
# time order (rolling origin): the rows are cut into nfolds + 1 blocks in
# their order, and fold k trains on blocks 1 .. k and scores block k + 1,
# so a model is never scored on rows older than those it learned from.
# Their vector holds the block of every row, with the attribute
# `forward` = TRUE.

forward_folds <- function(nfolds, nobs) {
  if (!is_count(nfolds) || nfolds < 1 || nfolds + 1 > nobs) {
    stop_arg("`nfolds` must be a whole number from 1 to the number of rows less one (",
             nobs - 1, ") with `folds = \"forward\"`, not ", describe(nfolds), ".")
  }
  blocks <- as.integer(nfolds) + 1L
  structure(as.integer(ceiling(seq_len(nobs) * blocks / nobs)), forward = TRUE)
}

# The rows fold k trains on and the rows it scores, as logical vectors.
fold_rows <- function(folds, k) {
  if (isTRUE(attr(folds, "forward"))) {
    return(list(train = folds <= k, held = folds == k + 1L))
  }
  held <- folds == k
  list(train = !held, held = held)
}

fold_count <- function(folds) {
  if (isTRUE(attr(folds, "forward"))) max(folds) - 1L else max(folds)
}
