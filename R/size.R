# Sizes checked before allocating: a model is three vectors of one double
# per feature (w, z, sqgrad), and training a fit that has one makes three
# more, so a width read from data (an svmlight index, 2^hash_bits, a
# dictionary) can ask for more memory than the machine has. Such a model is
# refused before anything is allocated, with the size it needs and what to
# do, instead of the kernel killing R.

# The bytes this process can still be given: the least of the memory and
# swap the system has available, what the address-space limit leaves, and
# what the cgroup's limit leaves. Inf when none of them can be read.
memory_can_give <- function() {
  read <- function(path) {
    if (!file.exists(path)) return(character(0))
    tryCatch(readLines(path, warn = FALSE), error = function(e) character(0))
  }
  field_kb <- function(lines, name) {
    line <- grep(paste0("^", name, ":"), lines, value = TRUE)
    if (length(line) != 1) return(NA_real_)
    1024 * as.double(gsub("[^0-9]", "", line))
  }
  give <- Inf
  mem <- read("/proc/meminfo")
  avail <- field_kb(mem, "MemAvailable") + field_kb(mem, "SwapFree")
  if (is.finite(avail)) give <- min(give, avail)
  limits <- read("/proc/self/limits")
  as_line <- grep("^Max address space", limits, value = TRUE)
  if (length(as_line) == 1) {
    soft <- strsplit(trimws(sub("^Max address space", "", as_line)), " +")[[1]][1]
    if (grepl("^[0-9]+$", soft)) {
      used <- field_kb(read("/proc/self/status"), "VmSize")
      if (is.finite(used)) give <- min(give, as.double(soft) - used)
    }
  }
  for (cg in list(c("/sys/fs/cgroup/memory.max", "/sys/fs/cgroup/memory.current"),
                  c("/sys/fs/cgroup/memory/memory.limit_in_bytes",
                    "/sys/fs/cgroup/memory/memory.usage_in_bytes"))) {
    lim <- suppressWarnings(as.double(read(cg[1])[1]))
    cur <- suppressWarnings(as.double(read(cg[2])[1]))
    if (length(lim) && is.finite(lim) && length(cur) && is.finite(cur) && lim < 2^60) {
      give <- min(give, lim - cur)
    }
  }
  max(give, 0)
}

format_bytes <- function(b) {
  if (b >= 2^30) return(sprintf("%.1f GB", b / 2^30))
  sprintf("%.0f MB", ceiling(b / 2^20))
}

# Refuses a model of `width` weights (the intercept included) when its
# vectors, and as many again when `copies` is 2, need more than the machine
# can give. `fit` says what to advise.
check_model_size <- function(width, copies, fit) {
  need <- 3 * 8 * width * copies
  # Below 256 MB there is nothing to check: the cost of reading /proc is
  # not worth it.
  if (need < 2^28) {
    return(invisible())
  }
  give <- memory_can_give()
  if (need <= give) {
    return(invisible())
  }
  enc <- fit$encoding
  advice <- if (!is.null(enc$hash_bits)) {
    fits <- floor(log2(give / (3 * 8 * copies)))
    if (fits >= 1) paste0("use a smaller `hash_bits` (", fits, " or less fits)")
    else "free memory first"
  } else if (!is.null(enc)) {
    "hash the features (`hash_bits`) instead of keeping a dictionary of them"
  } else {
    paste0("its width is the data's number of columns (an svmlight file's largest index): ",
           "check the data, or renumber its columns")
  }
  stop_arg("the model of ", format(width - fit$intercept, big.mark = ",", scientific = FALSE),
           " features needs ", format_bytes(need), " (", if (copies > 1) "twice ", "3 vectors of ",
           format(width, big.mark = ",", scientific = FALSE), " doubles), more than this ",
           "machine can give (", format_bytes(give), "); ", advice, ".")
}
