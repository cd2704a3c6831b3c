// Reader of the known-answer vector files under tests/vectors: a header of '#' lines, then one
// block per case of "name: hex" lines, blocks separated by one blank line.
#ifndef VELUMARK_TESTS_VECTOR_FILE_H
#define VELUMARK_TESTS_VECTOR_FILE_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace vtest
{

using Bytes = std::vector<uint8_t>;

Bytes from_hex(const std::string &hex);
std::string to_hex(const uint8_t *data, size_t len);
inline std::string to_hex(const Bytes &b)
{
    return to_hex(b.data(), b.size());
}

struct Case {
    int number = 0; // 1-based position in the file, as the file's header numbers them
    std::map<std::string, std::string> fields;

    bool has(const std::string &name) const { return fields.count(name) != 0; }
    // The field's value as text; fails the calling test (and returns "") when it is missing.
    const std::string &hex(const std::string &name) const;
    Bytes bytes(const std::string &name) const { return from_hex(hex(name)); }
};

// Loads a file from the project's vector folder; aborts the test program when it cannot be read,
// so that a missing file is never mistaken for zero cases.
std::vector<Case> load_vectors(const std::string &file_name);

// The cases that have every one of the given fields.
std::vector<Case> cases_with(const std::vector<Case> &all, const std::vector<std::string> &names);

} // namespace vtest

#endif
