/*
 * Decodes and encodes one UTF-8 code point at a time. kvt_utf8_sequence picks the length from the
 * lead byte and narrows the allowed range of the second byte, then gathers six payload bits from
 * each continuation byte. kvt_utf8_append writes one to four bytes, depending on the range of the
 * code point.
 */
#include "kvt_utf8.h"

size_t kvt_utf8_sequence(std::string_view text, size_t at, char32_t *c)
{
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char b0 = byte(at);
    if (b0 < 0x80) {
        if (c != nullptr) {
            *c = b0;
        }
        return 1;
    }
    size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        length = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        length = 3;
        // After E0 the second byte must be at least A0, and after ED at most 9F. This rejects
        // overlong three-byte forms and surrogates at the first continuation byte.
        low = b0 == 0xE0 ? 0xA0 : 0x80;
        high = b0 == 0xED ? 0x9F : 0xBF;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        length = 4;
        low = b0 == 0xF0 ? 0x90 : 0x80;
        high = b0 == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    // The length check comes before at + 1 is read, so a sequence cut short by the end of text
    // returns 0 without reading past it.
    if (text.size() - at < length || byte(at + 1) < low || byte(at + 1) > high) {
        return 0;
    }
    // 0x7F >> length keeps the payload bits of the lead byte. For E2 82 AC this is 0x2, and the
    // two continuation bytes then give 0x20AC.
    char32_t value = b0 & (0x7Fu >> length);
    for (size_t i = 1; i < length; ++i) {
        const unsigned char next = byte(at + i);
        if (next < 0x80 || next > 0xBF) {
            return 0;
        }
        value = (value << 6) | (next & 0x3Fu);
    }
    if (c != nullptr) {
        *c = value;
    }
    return length;
}

bool kvt_utf8_append(std::string &out, char32_t c)
{
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
        return false;
    }
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
    return true;
}
