// Reader of the known-answer vector files under tests/vectors: a header of '#' lines, then one
// block per case of "name: hex" lines, blocks separated by one blank line. Besides the hex fields,
// every case carries the fields that say what it is (its mode, parameter set, function, source):
// tests choose cases by those, never by their position in the file, and every case must be chosen
// by at least one test (the claims in vector_claims.cpp, checked by test_vector_claims).
#ifndef VELUMARK_TESTS_VECTOR_FILE_H
#define VELUMARK_TESTS_VECTOR_FILE_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <utility>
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

// Cases as test parameters print (and name their tests) by their number.
inline void PrintTo(const Case &c, std::ostream *os)
{
    *os << "case " << c.number;
}
struct CaseName {
    template <typename Info> std::string operator()(const Info &info) const
    {
        return "case" + std::to_string(info.param.number);
    }
};

// Loads a file from the project's vector folder; aborts the test program when it cannot be read,
// so that a missing file is never mistaken for zero cases.
std::vector<Case> load_vectors(const std::string &file_name);

// The cases that have every one of the given fields.
std::vector<Case> cases_with(const std::vector<Case> &all, const std::vector<std::string> &names);

// A choice of cases by what they are: every (field, value) pair must hold. A field written
// "len:name" stands for the byte length of the hex field "name" in decimal ("len:pt" = "1032").
// An empty choice takes every case of the file.
using Match = std::vector<std::pair<std::string, std::string>>;

bool matches(const Case &c, const Match &is);
std::vector<Case> select(const std::vector<Case> &all, const Match &is);

// One claim: a file, the choice a test makes in it and the test that makes it.
struct Claim {
    std::string file;
    Match is;
    std::string reader;
};

// Every choice the tests make, and the fields every case of each file must carry.
const std::vector<Claim> &claims();
const std::map<std::string, std::vector<std::string>> &identity_fields();

// The cases of the file that the choice takes. The choice must be one of the claims listed for
// the file (so that the check of every file sees what the tests read) and must take at least one
// case; otherwise the test program aborts with a message.
std::vector<Case> claimed(const std::string &file, const Match &is);
// The one case the choice takes (aborts when it takes none or several).
Case claimed_one(const std::string &file, const Match &is);

// The numbers of the given cases of the file that no claim takes.
std::vector<int> unclaimed(const std::string &file, const std::vector<Case> &cases);

// The folder of the vector files.
std::string vectors_dir();

} // namespace vtest

#endif
