# Checkpoints of zendrel_stream(): the stream's state after a complete
# chunk, saved so that a killed run can carry on where it stopped and end
# with the fit of the uninterrupted run.

check_checkpoint_path <- function(path) {
  if (is.null(path)) {
    return(NULL)
  }
  if (!is.character(path) || length(path) != 1 || is.na(path) || !nzchar(path)) {
    stop_arg("`checkpoint` must be NULL or one file name, not ", describe(path), ".")
  }
  if (!dir.exists(dirname(path))) {
    stop_arg("`checkpoint` ", path, " must be in a folder that exists.")
  }
  normalizePath(path, mustWork = FALSE)
}

check_checkpoint_every <- function(secs) {
  if (!is_single_number(secs) || secs < 0) {
    stop_arg("`checkpoint_every` must be a number of seconds >= 0, not ", describe(secs), ".")
  }
  as.double(secs)
}

# Writes the checkpoint to a temporary file beside `path` and renames it
# over `path`: a rename within a folder is atomic, so `path` holds either
# the last checkpoint or the one before, never part of one.
save_checkpoint <- function(path, fit, state, done) {
  ck <- structure(c(list(fit = fit, done = done), state), class = "zendrel_checkpoint")
  tmp <- tempfile(paste0(".", basename(path), "-"), tmpdir = dirname(path))
  on.exit(unlink(tmp), add = TRUE)
  saveRDS(ck, tmp)
  if (!file.rename(tmp, path)) {
    stop_arg("`checkpoint` ", path, " cannot be written (the rename of ", tmp, " failed).")
  }
  invisible(path)
}

# A checkpoint from its file or as read from it, checked.
read_checkpoint <- function(resume) {
  if (is.character(resume) && length(resume) == 1 && !is.na(resume)) {
    if (!file.exists(resume)) stop_arg("`resume` ", resume, " does not exist.")
    resume <- readRDS(resume)
  }
  fields <- c("fit", "done", "start", "epochs", "epoch", "rows", "pass_rows", "pass_of_call")
  if (!inherits(resume, "zendrel_checkpoint") || !all(fields %in% names(resume))) {
    stop_arg("`resume` must be a checkpoint saved by `zendrel_stream(checkpoint = )` or its ",
             "file, not ", describe(resume), ".")
  }
  resume$fit <- check_fit(resume$fit, "resume$fit")
  ok <- is_flag(resume$done) && is_count(resume$epochs) && resume$epochs >= 1 &&
    is_count(resume$epoch) && resume$epoch >= 1 && resume$epoch <= resume$epochs &&
    is_count(resume$rows) && is.double(resume$pass_rows) &&
    length(resume$pass_rows) == resume$epochs && is.numeric(resume$pass_of_call)
  if (!ok) stop_arg("`resume` must be a whole checkpoint: its counts do not add up.")
  unclass(resume)
}

#' @export
print.zendrel_checkpoint <- function(x, ...) {
  cat("<zendrel checkpoint: epoch ", x$epoch, " of ", x$epochs, ", ",
      format(x$rows, big.mark = ",", scientific = FALSE), " rows of it trained",
      if (x$done) ", done" else "", ">\n", sep = "")
  invisible(x)
}
