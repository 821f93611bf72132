# The weights of a model are the ones its state defines: for every feature
# the lazy weight of its final z and sqgrad, which the next training step
# would use. `fit$w` holds what training returns, each feature's weight
# from the last step in which it was active (computed before that step's
# update), so a feature seen once still holds the 0 it had before it was
# trained. coef(), predict(), print(), summary(), zendrel_eval() and the
# held-out evaluations all read these weights.
model_weights <- function(fit) {
  if (is.null(fit$z)) {
    return(fit$w)
  }
  native_final_weights(fit$z, fit$sqgrad, fit)
}
