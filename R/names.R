# Feature names that cannot collide. A name is its term's columns joined by
# ":", each "col" (a number) or "col=level"; a token is "col=token"; a
# missing value is the level NA, unquoted. Read back left to right, a name
# is one (column, level) list only if a column name holds no "=", ":" or
# "`", a level no ":" or "`", and no level is the string "NA": any part
# that breaks these is written in backticks (a "`" or "\" in it behind a
# "\"). Names without such parts are as they always were. An encoding made
# before this rule (without `quoted`) keeps its old names, so that the
# fits it made read later data as they were trained.

quote_part <- function(x) {
  paste0("`", gsub("([`\\\\])", "\\\\\\1", x), "`")
}

# Column names as parts of feature names.
name_columns <- function(vars, enc) {
  if (!isTRUE(enc$quoted)) {
    return(vars)
  }
  bad <- grepl("[=:`]", vars)
  vars[bad] <- quote_part(vars[bad])
  vars
}

# Levels or tokens as parts of feature names; NA (a missing value) stays
# NA, for the caller to name "NA".
name_levels <- function(labels, enc) {
  if (!isTRUE(enc$quoted) || !length(labels)) {
    return(labels)
  }
  native_quote_levels(labels)
}
