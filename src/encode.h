// What the R layer asks of an encoded design besides its matrix (see
// train.h for count_encoded and encode_rows).

#ifndef ZENDREL_ENCODE_H
#define ZENDREL_ENCODE_H

#include <cstdint>

#include "train.h"

namespace zendrel {

// The number of rows of X in which some categorical code or token above 0
// has no feature (its map entry is -1), or -1 when scratch memory cannot be
// had.
int64_t count_unseen_rows(const Design& X);

}  // namespace zendrel

#endif
