// Flushing a file to the disk, for checkpoints (R/checkpoint.R): R itself
// has no fsync, and a checkpoint renamed over the last good one before its
// bytes reach the disk can be lost with it in a power cut.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "../zendrel.h"
#include "glue.h"

extern "C" {

// fsync() of a file, or of a folder (so that a rename within it is on the
// disk too).
//   path    the file or folder, one string, already expanded
//   folder  TRUE for a folder
// Returns TRUE when the system flushed it, FALSE when it could not be opened
// or flushed. A folder that cannot be opened for reading (some systems)
// counts as flushed: its rename is as durable as the system makes it.
ZENDREL_EXPORT SEXP zendrel_sync(SEXP path, SEXP folder) {
    if (!Rf_isString(path) || XLENGTH(path) != 1 || STRING_ELT(path, 0) == NA_STRING ||
        !zendrel::glue::single_flag(folder)) {
        Rf_error("zendrel_sync: malformed arguments");
    }
    const char* name = Rf_translateChar(STRING_ELT(path, 0));
    const bool dir = LOGICAL(folder)[0] != 0;
    int fd;
    do {
        fd = open(name, dir ? O_RDONLY : O_WRONLY);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return Rf_ScalarLogical(dir ? TRUE : FALSE);
    int rc;
    do {
        rc = fsync(fd);
    } while (rc != 0 && errno == EINTR);
    // A folder's fsync is refused by some file systems (EINVAL): nothing to flush.
    const bool ok = rc == 0 || (dir && (errno == EINVAL || errno == EBADF));
    close(fd);
    return Rf_ScalarLogical(ok ? TRUE : FALSE);
}

}  // extern "C"
