/*
 * The one reading of UTF-8 that the system's escaping of text from outside shares: where a byte
 * begins a well-formed sequence, and where it begins none (and is shown as an escaped byte).
 */
#ifndef KVT_UTF8_H
#define KVT_UTF8_H

#include <cstddef>
#include <string_view>

/*
 * kvt_utf8_sequence returns the length of the well-formed UTF-8 sequence at text[at] (RFC 3629, 4:
 * no overlong forms, no surrogates, nothing past U+10FFFF, nothing cut short) with its code point
 * in *c (when c is given), or 0 when the byte there begins none; at must lie inside text.
 */
size_t kvt_utf8_sequence(std::string_view text, size_t at, char32_t *c = nullptr);

#endif
