/*
 * Reads the vector files into cases and chooses among the cases by what they say they are.
 * load_vectors parses one file into cases numbered by their place in it, and matches and select
 * filter them by a Match. claimed first requires the choice to be listed in claims(), then loads
 * the file and selects; unclaimed reports the cases that no claim of the file takes. Problems with
 * a file or a choice abort the whole program with a message on stderr, while bad hex and missing
 * fields throw exceptions to the caller.
 */
#include "vector_file.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

#ifndef VELUMARK_TEST_VECTORS_DIR
#error "VELUMARK_TEST_VECTORS_DIR must name the vector folder"
#endif

namespace vtest
{

static int hex_digit(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Spaces, tabs and colons are dropped wherever they stand, so "0a:0b" and "0a 0b" both give {0x0a,
// 0x0b}, and an empty string gives no bytes. An odd count of digits, or any other non-hex
// character, throws invalid_argument.
Bytes from_hex(const std::string &hex)
{
    Bytes out;
    std::string digits;
    for (char c : hex) {
        if (c != ' ' && c != '\t' && c != ':') {
            digits.push_back(c);
        }
    }
    if (digits.size() % 2 != 0) {
        throw std::invalid_argument("odd number of hex digits: " + hex);
    }
    out.reserve(digits.size() / 2);
    for (size_t i = 0; i < digits.size(); i += 2) {
        int hi = hex_digit(digits[i]);
        int lo = hex_digit(digits[i + 1]);
        if (hi < 0 || lo < 0) {
            throw std::invalid_argument("not a hex string: " + hex);
        }
        // Two digits make one byte, high digit first: "1F" gives 1 << 4 | 15 = 0x1f.
        out.push_back(static_cast<uint8_t>(hi << 4 | lo));
    }
    return out;
}

std::string to_hex(const uint8_t *data, size_t len)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    s.reserve(len * 2);
    for (size_t i = 0; i < len; ++i) {
        s.push_back(digits[data[i] >> 4]);
        s.push_back(digits[data[i] & 0xF]);
    }
    return s;
}

const std::string &Case::hex(const std::string &name) const
{
    auto it = fields.find(name);
    if (it == fields.end()) {
        throw std::out_of_range("case " + std::to_string(number) + " has no field '" + name + "'");
    }
    return it->second;
}

std::vector<Case> load_vectors(const std::string &file_name)
{
    const std::string path = std::string(VELUMARK_TEST_VECTORS_DIR) + "/" + file_name;
    std::ifstream in(path);
    if (!in) {
        std::fprintf(stderr, "cannot open vector file %s\n", path.c_str());
        std::abort();
    }
    std::vector<Case> cases;
    Case current;
    bool in_case = false;
    std::string line;
    // Ends the current block. Numbers count blocks, not lines, so they follow the header's 1-based
    // numbering. A run of blank lines, or a block of only '#' lines, makes no case, because
    // in_case stays false.
    auto flush = [&]() {
        if (in_case) {
            current.number = static_cast<int>(cases.size()) + 1;
            cases.push_back(current);
            current = Case();
            in_case = false;
        }
    };
    while (std::getline(in, line)) {
        // Removes a trailing carriage return so that files saved with CRLF line ends parse the
        // same.
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (!line.empty() && line[0] == '#') {
            continue;
        }
        if (line.empty()) {
            flush();
            continue;
        }
        // The name ends at the first colon only, and the value keeps any later colons, as in
        // colon-separated hex. Leading spaces of the value are trimmed and trailing ones kept; a
        // name repeated in one block keeps its last value.
        const size_t colon = line.find(':');
        if (colon == std::string::npos) {
            std::fprintf(stderr, "%s: malformed line '%s'\n", path.c_str(), line.c_str());
            std::abort();
        }
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') {
            value.erase(value.begin());
        }
        current.fields[line.substr(0, colon)] = value;
        in_case = true;
    }
    flush();
    if (cases.empty()) {
        std::fprintf(stderr, "vector file %s holds no cases\n", path.c_str());
        std::abort();
    }
    return cases;
}

std::vector<Case> cases_with(const std::vector<Case> &all, const std::vector<std::string> &names)
{
    std::vector<Case> out;
    for (const Case &c : all) {
        bool ok = true;
        for (const std::string &n : names) {
            ok = ok && c.has(n);
        }
        if (ok) {
            out.push_back(c);
        }
    }
    return out;
}

// For "len:name" the value is the byte length in decimal: a pt of "00010203" gives "4". present
// reports whether the field exists, and the returned text is empty when it does not.
static std::string field_value(const Case &c, const std::string &name, bool *present)
{
    const std::string prefix = "len:";
    if (name.compare(0, prefix.size(), prefix) == 0) {
        const auto it = c.fields.find(name.substr(prefix.size()));
        *present = it != c.fields.end();
        return *present ? std::to_string(from_hex(it->second).size()) : std::string();
    }
    const auto it = c.fields.find(name);
    *present = it != c.fields.end();
    return *present ? it->second : std::string();
}

bool matches(const Case &c, const Match &is)
{
    for (const auto &[name, value] : is) {
        bool present = false;
        // A missing field yields "", so without the present test a choice of {paramset, ""} would
        // match cases that lack paramset.
        if (field_value(c, name, &present) != value || !present) {
            return false;
        }
    }
    return true;
}

std::vector<Case> select(const std::vector<Case> &all, const Match &is)
{
    std::vector<Case> out;
    for (const Case &c : all) {
        if (matches(c, is)) {
            out.push_back(c);
        }
    }
    return out;
}

static std::string describe(const std::string &file, const Match &is)
{
    std::string text = file + " {";
    for (const auto &[name, value] : is) {
        text += " " + name + "=" + value;
    }
    return text + " }";
}

// Reloads the file on every call. The check against the claims list compares choices pair by pair,
// in order.
std::vector<Case> claimed(const std::string &file, const Match &is)
{
    bool listed = false;
    for (const Claim &c : claims()) {
        listed = listed || (c.file == file && c.is == is);
    }
    if (!listed) {
        std::fprintf(stderr, "%s is chosen but not listed among the claims\n", describe(file, is).c_str());
        std::abort();
    }
    std::vector<Case> out = select(load_vectors(file), is);
    if (out.empty()) {
        std::fprintf(stderr, "%s takes no case\n", describe(file, is).c_str());
        std::abort();
    }
    return out;
}

// Works on the cases given rather than reloading the file, so a test can add a case and see it
// reported.
std::vector<int> unclaimed(const std::string &file, const std::vector<Case> &cases)
{
    std::vector<int> out;
    for (const Case &c : cases) {
        bool taken = false;
        for (const Claim &claim : claims()) {
            taken = taken || (claim.file == file && matches(c, claim.is));
        }
        if (!taken) {
            out.push_back(c.number);
        }
    }
    return out;
}

std::string vectors_dir()
{
    return VELUMARK_TEST_VECTORS_DIR;
}

Case claimed_one(const std::string &file, const Match &is)
{
    const std::vector<Case> out = claimed(file, is);
    if (out.size() != 1) {
        std::fprintf(stderr, "%s takes %zu cases, not one\n", describe(file, is).c_str(), out.size());
        std::abort();
    }
    return out.front();
}

} // namespace vtest
