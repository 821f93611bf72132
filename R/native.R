# The only file that calls into the library. Every wrapper passes named,
# explicitly typed arguments, preallocates the outputs and returns only
# what the entry point wrote. Inputs are checked before they get here.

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
