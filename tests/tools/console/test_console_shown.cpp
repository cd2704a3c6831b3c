// console_shown, the one way the console programs print text from outside: a table of names as
// they are and as a terminal is given them, and the characters it escapes checked against the
// character categories that the desktop program's DisplayText escapes (Qt's Unicode tables).
#include "console/console.h"

#include "base/kvt_utf8.h"

#include <QChar>

#include <gtest/gtest.h>

#include <string>

namespace
{

std::string Utf8(char32_t c)
{
    std::string out;
    EXPECT_TRUE(kvt_utf8_append(out, c)) << static_cast<unsigned>(c);
    return out;
}

TEST(ConsoleShown, NamesAsATerminalIsGivenThem)
{
    const struct {
        const char *what;
        std::string text;
        std::string shown;
    } cases[] = {
        {"plain", "CN=Ivan Petrov, O=Test\\, Ltd", "CN=Ivan Petrov, O=Test\\, Ltd"},
        {"empty", "", ""},
        {"Cyrillic", "Иван Петров, ООО «Ромашка»", "Иван Петров, ООО «Ромашка»"},
        {"other scripts and beyond the basic plane", "日本語 ١٢٣ 😀", "日本語 ١٢٣ 😀"},
        {"line break, tab, carriage return", "a\nb\tc\rd", "a\\u000Ab\\u0009c\\u000Dd"},
        {"NUL", std::string("Good\0Evil", 9), "Good\\u0000Evil"},
        {"terminal escape sequence", "\x1b[2J\x1b]0;title\x07", "\\u001B[2J\\u001B]0;title\\u0007"},
        {"DEL", "a\x7f", "a\\u007F"},
        {"C1 controls", "\u0085\u009B", "\\u0085\\u009B"},
        {"right-to-left override", "Invoice \u202Efdp.exe", "Invoice \\u202Efdp.exe"},
        {"embeddings and isolates", "\u202A\u202B\u202C\u2066\u2067\u2068\u2069",
         "\\u202A\\u202B\\u202C\\u2066\\u2067\\u2068\\u2069"},
        {"marks", "\u200E\u200F\u061C", "\\u200E\\u200F\\u061C"},
        {"zero-width characters", "a\u200Bb\u200Dc\u2060d\uFEFF", "a\\u200Bb\\u200Dc\\u2060d\\uFEFF"},
        {"soft hyphen", "in\u00ADvisible", "in\\u00ADvisible"},
        {"line and paragraph separators", "a\u2028b\u2029c", "a\\u2028b\\u2029c"},
        {"tag characters", "\U000E0001\U000E0041", "\\U000E0001\\U000E0041"},
        {"byte 0xFF",
         "a\xff"
         "b",
         "a\\xFFb"},
        {"lone continuation byte", "\x80", "\\x80"},
        {"overlong forms", "\xC0\xAF \xE0\x80\xAF", "\\xC0\\xAF \\xE0\\x80\\xAF"},
        {"surrogate", "\xED\xA0\x80", "\\xED\\xA0\\x80"},
        {"past U+10FFFF", "\xF4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},
        {"cut short", "\xD0", "\\xD0"},
        {"cut short before a letter",
         "\xE2\x80"
         "A",
         "\\xE2\\x80A"},
        {"Cyrillic around invalid bytes", "Иван\xff\xfeПетров", "Иван\\xFF\\xFEПетров"},
        {"backslashes stay", "C:\\dir\\u202E", "C:\\dir\\u202E"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.shown, console_shown(c.text));
    }
}

// Every character that the window escapes the console escapes, and no other (characters that
// the library's Unicode version does not know yet are left out).
TEST(ConsoleShown, EscapesWhatTheWindowEscapes)
{
    int escaped = 0;
    for (char32_t c = 0; c <= 0x10FFFF; ++c) {
        if (c >= 0xD800 && c <= 0xDFFF) {
            continue;
        }
        const QChar::Category category = QChar::category(c);
        if (category == QChar::Other_NotAssigned) {
            continue;
        }
        const bool window = category == QChar::Other_Control || category == QChar::Other_Format ||
                            category == QChar::Separator_Line || category == QChar::Separator_Paragraph;
        const std::string text = Utf8(c);
        const std::string shown = console_shown(text);
        EXPECT_EQ(window, shown != text) << std::hex << "U+" << static_cast<unsigned>(c) << " " << shown;
        escaped += shown != text ? 1 : 0;
    }
    EXPECT_GT(escaped, 200);
}

} // namespace
