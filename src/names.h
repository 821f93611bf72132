// Parts of feature names. A name is its term's columns joined by ":", each
// "col" (a number) or "col=level"; a token is "col=token"; a missing value
// is the level NA, unquoted. Under the quoting rule a level holding ":" or
// "`", or the string "NA" itself, is written in backticks, a "`" or "\" in
// it behind a "\" (column names are quoted once, when the encoding is
// made). Bytes are UTF-8; the ASCII bytes looked at never occur inside a
// multi-byte character.

#ifndef ZENDREL_NAMES_H
#define ZENDREL_NAMES_H

#include <cstddef>
#include <cstring>

namespace zendrel {

// Whether a level of len bytes at s is written in backticks.
inline bool level_needs_quotes(const char* s, size_t len) {
    if (len == 2 && s[0] == 'N' && s[1] == 'A') return true;
    for (size_t i = 0; i < len; ++i)
        if (s[i] == ':' || s[i] == '`') return true;
    return false;
}

// The most bytes level_part writes for a level of len bytes.
inline size_t level_part_most(size_t len) { return 2 * len + 2; }

// Writes the level of len bytes at s as a part of a name at out (room for
// level_part_most(len) bytes), quoted when `quoted` says the rule holds and
// the level needs it; returns the bytes written.
inline size_t level_part(const char* s, size_t len, bool quoted, char* out) {
    if (!quoted || !level_needs_quotes(s, len)) {
        std::memcpy(out, s, len);
        return len;
    }
    size_t n = 0;
    out[n++] = '`';
    for (size_t i = 0; i < len; ++i) {
        if (s[i] == '`' || s[i] == '\\') out[n++] = '\\';
        out[n++] = s[i];
    }
    out[n++] = '`';
    return n;
}

// Writes a column's part of a name at out: "col" for a column without
// levels, else "col=level", the level written by level_part (NA, a null
// label: "NA", unquoted). Returns the end of what it wrote; the room it
// needs is name_part_most().
inline char* name_part(char* out, const char* part, size_t part_len, const char* label,
                       size_t label_len, bool has_level, bool quoted) {
    std::memcpy(out, part, part_len);
    out += part_len;
    if (!has_level) return out;
    *out++ = '=';
    if (!label) {
        *out++ = 'N';
        *out++ = 'A';
        return out;
    }
    return out + level_part(label, label_len, quoted, out);
}

inline size_t name_part_most(size_t part_len, size_t label_len) {
    return part_len + 1 + level_part_most(label_len < 2 ? 2 : label_len);
}

}  // namespace zendrel

#endif
