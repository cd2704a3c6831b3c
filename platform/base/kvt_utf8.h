/*
 * The one reading and writing of UTF-8 that the system shares: where a byte begins a well-formed
 * sequence, and where it begins none (the escaping of text from outside shows it as an escaped byte);
 * and a code point written as UTF-8 (the provider layer's wide texts, the console's names).
 */
#ifndef KVT_UTF8_H
#define KVT_UTF8_H

#include <cstddef>
#include <string>
#include <string_view>

/*
 * kvt_utf8_sequence returns the length of the well-formed UTF-8 sequence at text[at] (RFC 3629, 4:
 * no overlong forms, no surrogates, nothing past U+10FFFF, nothing cut short) with its code point
 * in *c (when c is given), or 0 when the byte there begins none; at must lie inside text.
 */
size_t kvt_utf8_sequence(std::string_view text, size_t at, char32_t *c = nullptr);

/*
 * kvt_utf8_append appends c to out as UTF-8 and returns true, or returns false and appends nothing
 * when c is a surrogate or lies past U+10FFFF.
 */
bool kvt_utf8_append(std::string &out, char32_t c);

#endif
