# The only file that calls into the library. Every wrapper passes named,
# explicitly typed arguments, preallocates the outputs and returns only
# what the entry point wrote. Inputs are checked before they get here:
# counts fit in 32 bits, arrays are as long as the counts say.

native_predict <- function(X, w) {
  nobs <- nrow(X)
  res <- .C("lognet_predict",
    X = as.double(X),
    w = as.double(w),
    out = double(nobs),
    nobs = as.integer(nobs),
    nfeat = as.integer(ncol(X)),
    NAOK = TRUE,
    PACKAGE = "Zendrel"
  )
  res$out
}

# Dense training: X is an nobs x nfeat column-major matrix or its values as
# a plain double vector (no copy is made here then; .C makes its own).
# `model` holds w, z and sqgrad; returns them updated, with the loss of
# every step when save_loss is TRUE (NULL otherwise).
native_train_dense <- function(X, y, nobs, nfeat, model, epochs, params, save_loss) {
  nloss <- if (save_loss) epochs * nobs else 0
  res <- .C("lognet_qorvax",
    X = as.double(X),
    w = as.double(model$w),
    y = as.double(y),
    nobs = as.integer(nobs),
    nfeat = as.integer(nfeat),
    z = as.double(model$z),
    sqgrad = as.double(model$sqgrad),
    loss = double(nloss),
    epochs = as.integer(epochs),
    alpha = as.double(params$alpha),
    beta = as.double(params$beta),
    lambda1 = as.double(params$lambda1),
    lambda2 = as.double(params$lambda2),
    save_loss = as.integer(save_loss),
    NAOK = TRUE,
    PACKAGE = "Zendrel"
  )
  list(w = res$w, z = res$z, sqgrad = res$sqgrad,
       loss = if (save_loss) res$loss else NULL)
}

# Sparse training on compressed-sparse-column arrays (zero-based colptr and
# rowidx, nfeat + 1 offsets); otherwise as native_train_dense().
native_train_sparse <- function(xval, colptr, rowidx, y, nobs, nfeat, model, epochs,
                                params, save_loss) {
  nloss <- if (save_loss) epochs * nobs else 0
  res <- .C("splognet_qorvax",
    xval = as.double(xval),
    colptr = as.integer(colptr),
    rowidx = as.integer(rowidx),
    w = as.double(model$w),
    y = as.double(y),
    nobs = as.integer(nobs),
    nfeat = as.integer(nfeat),
    z = as.double(model$z),
    sqgrad = as.double(model$sqgrad),
    loss = double(nloss),
    epochs = as.integer(epochs),
    alpha = as.double(params$alpha),
    beta = as.double(params$beta),
    lambda1 = as.double(params$lambda1),
    lambda2 = as.double(params$lambda2),
    save_loss = as.integer(save_loss),
    NAOK = TRUE,
    PACKAGE = "Zendrel"
  )
  list(w = res$w, z = res$z, sqgrad = res$sqgrad,
       loss = if (save_loss) res$loss else NULL)
}
