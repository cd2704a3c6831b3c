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
    auto flush = [&]() {
        if (in_case) {
            current.number = static_cast<int>(cases.size()) + 1;
            cases.push_back(current);
            current = Case();
            in_case = false;
        }
    };
    while (std::getline(in, line)) {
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

} // namespace vtest
