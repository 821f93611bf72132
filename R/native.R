# The only file that calls into the library. The package goes through the
# .Call entry points, which read the data where R holds it: a dense double
# matrix, the slots of a dgCMatrix or of a dgRMatrix. They return fresh
# vectors and never change their arguments. Inputs are checked before they
# get here.

layout_code <- function(layout) {
  match(layout, c("dense", "csc", "csr")) - 1L
}

loss_mode_code <- function(save_loss) {
  match(save_loss, c("none", "summaries", "steps")) - 1L
}

# Trains a copy of `model` (w, z, sqgrad; NULL for the model of zeros) for
# `epochs` passes over the rows of `data` (from check_x()). Returns list(w, z, sqgrad, blocks, loss):
# blocks a matrix of one row per block of `epochs_per_block` epochs with
# columns steps, weight, loss, saturated, nan (no rows when save_loss is
# "none"); loss every step's loss when save_loss is "steps", else NULL.
# `tick`, NULL or a function of the number of steps done, is called about
# once a second. An interrupt stops training and is raised as R's own
# interrupt condition; an error while checking for it (a time limit) stops
# training too and is raised here.
native_train <- function(data, y, weights, model, params, epochs, intercept, save_loss,
                         epochs_per_block, tick = NULL) {
  res <- .Call("zendrel_train",
    data$x, layout_code(data$layout), intercept, y, weights,
    model$w, model$z, model$sqgrad,
    c(params$alpha, params$beta, params$lambda1, params$lambda2),
    as.double(epochs), loss_mode_code(save_loss), as.double(epochs_per_block), tick,
    PACKAGE = "Zendrel"
  )
  if (res$status == 1L) {
    stop_arg("not enough memory to train: the call needs about ",
             format(ceiling(res$scratch_bytes / 2^20), big.mark = ","), " MB.")
  }
  if (res$status == 2L) {
    why <- sub("^Error[^:]*: *", "", sub("\n+$", "", res$message))
    stop_arg("training stopped: ", why)
  }
  colnames(res$blocks) <- c("steps", "weight", "loss", "saturated", "nan")
  res[c("w", "z", "sqgrad", "blocks", "loss")]
}

# NULL when a dgCMatrix or dgRMatrix is sound and holds only finite values;
# otherwise what is wrong with its slots (a string) or the position of its
# first value that is not finite (a number).
native_check_sparse <- function(x, layout) {
  .Call("zendrel_check_sparse", x, layout_code(layout), PACKAGE = "Zendrel")
}

# Scores the rows of `data` under weights `w`: probabilities of the event,
# or the linear scores when `probability` is FALSE. Dense data goes through
# the BLAS product of lognet_predict(); dense data with an intercept is
# copied behind a column of ones in blocks of about 32 MB of rows (a
# multiple of 64 rows, so that each row keeps its place in the BLAS's
# unrolled loops).
native_predict <- function(data, w, intercept, probability = TRUE,
                           block_rows = predict_block_rows(length(w))) {
  out <- .Call("zendrel_predict", data$x, layout_code(data$layout), intercept, w,
               probability, as.double(block_rows), PACKAGE = "Zendrel")
  if (is.null(out)) {
    stop_arg("not enough memory to predict.")
  }
  out
}

predict_block_rows <- function(nfeat) {
  max(64, floor(2^22 / max(1, nfeat) / 64) * 64)
}
