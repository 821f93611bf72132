# What every R contestant measures the same way: the clock, the best of
# several timed calls, the page faults and the peak memory above the
# loaded data.

# proc.time() counts whole milliseconds; the one-row calls take less.
now <- function() as.double(Sys.time())

# The best of `repeat_n` calls of f (this machine is shared), each after a
# full garbage collection; returns the last value.
timed <- function(f, repeat_n) {
  all <- double(0)
  value <- NULL
  for (k in seq_len(repeat_n)) {
    value <- NULL
    gc()
    t0 <- now()
    value <- f()
    all <- c(all, now() - t0)
  }
  list(value = value, seconds = min(all), all = all)
}

# The process's minor page faults so far (field 10 of /proc/self/stat), or
# NA where there is no such file. A fresh call's first touch of its pages
# is a good part of its system time.
minor_faults <- function() {
  stat <- tryCatch(readLines("/proc/self/stat", warn = FALSE), error = function(e) "")
  # The command name, field 2, is in parentheses and may hold spaces.
  fields <- strsplit(sub("^.*\\) ", "", stat), " ")[[1]]
  if (length(fields) < 8) NA_real_ else as.double(fields[8])
}

# Peak memory: the kernel's high-water mark of this process (VmHWM), reset
# once the data is loaded by writing 5 to /proc/self/clear_refs, so that
# VmHWM after the fit less VmRSS before it is what the fit took beyond the
# data. The reset is checked: right after it VmHWM must equal VmRSS.
status_kib <- function(field) {
  line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"), value = TRUE)
  if (length(line) != 1) return(NA_real_)
  as.double(strsplit(trimws(sub(".*:", "", line)), " +")[[1]][1])
}
reset_peak <- function() {
  ok <- tryCatch({
    writeLines("5", "/proc/self/clear_refs")
    TRUE
  }, error = function(e) FALSE, warning = function(w) FALSE)
  ok && isTRUE(status_kib("VmHWM") - status_kib("VmRSS") <= 256)
}

# The one-line JSON record of a contestant: its fields, then every timed
# call's seconds.
write_record <- function(file, fields, all) {
  values <- vapply(fields, function(v) format(v, digits = 10, scientific = FALSE), "")
  all <- paste0("[", paste(format(all, digits = 6, scientific = FALSE), collapse = ", "), "]")
  cat("{", paste0("\"", c(names(fields), "all_seconds"), "\": ", c(values, all), collapse = ", "),
      "}\n", file = file, sep = "")
}
