// Every vector file names what each of its cases is, and every case is read by a test: the claims
// of vector_claims.cpp (the choices the tests make through vtest::claimed) take each case of each
// file, and each claim takes at least one case.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "vector_file.h"

namespace
{

TEST(VectorClaims, EveryVectorFileHasItsIdentityFields)
{
    std::set<std::string> on_disk;
    for (const auto &entry : std::filesystem::directory_iterator(vtest::vectors_dir())) {
        if (entry.path().extension() == ".txt") {
            on_disk.insert(entry.path().filename().string());
        }
    }
    std::set<std::string> listed;
    for (const auto &[file, fields] : vtest::identity_fields()) {
        listed.insert(file);
    }
    EXPECT_EQ(on_disk, listed);
}

TEST(VectorClaims, EveryCaseNamesWhatItIs)
{
    for (const auto &[file, fields] : vtest::identity_fields()) {
        for (const vtest::Case &c : vtest::load_vectors(file)) {
            for (const std::string &f : fields) {
                EXPECT_TRUE(c.has(f)) << file << " case " << c.number << " has no field " << f;
            }
        }
    }
}

TEST(VectorClaims, EveryCaseIsClaimed)
{
    for (const auto &[file, fields] : vtest::identity_fields()) {
        EXPECT_EQ(std::vector<int>(), vtest::unclaimed(file, vtest::load_vectors(file))) << file;
    }
}

TEST(VectorClaims, EveryClaimTakesACaseOfAKnownFile)
{
    for (const vtest::Claim &claim : vtest::claims()) {
        SCOPED_TRACE(claim.file + " read by " + claim.reader);
        ASSERT_EQ(1u, vtest::identity_fields().count(claim.file));
        EXPECT_FALSE(vtest::select(vtest::load_vectors(claim.file), claim.is).empty());
        EXPECT_EQ(1, std::count_if(vtest::claims().begin(), vtest::claims().end(),
                                   [&](const vtest::Claim &other) {
                                       return other.file == claim.file && other.is == claim.is;
                                   }))
            << "listed twice";
    }
}

// The check finds a case that no test reads: a case of a mode that no claim names.
TEST(VectorClaims, ACaseOfAnUnreadKindIsFound)
{
    std::vector<vtest::Case> cases = vtest::load_vectors("gost28147.txt");
    vtest::Case extra = cases.front();
    extra.number = static_cast<int>(cases.size()) + 1;
    extra.fields["mode"] = "ofb";
    cases.push_back(extra);
    EXPECT_EQ(std::vector<int>{extra.number}, vtest::unclaimed("gost28147.txt", cases));
}

TEST(VectorClaims, ChoicesByFieldsAndLengths)
{
    vtest::Case c;
    c.fields = {{"mode", "cfb"}, {"pt", "00010203"}};
    EXPECT_TRUE(vtest::matches(c, {}));
    EXPECT_TRUE(vtest::matches(c, {{"mode", "cfb"}, {"len:pt", "4"}}));
    EXPECT_FALSE(vtest::matches(c, {{"mode", "cbc"}}));
    EXPECT_FALSE(vtest::matches(c, {{"len:pt", "3"}}));
    EXPECT_FALSE(vtest::matches(c, {{"paramset", ""}})); // a missing field matches nothing
    EXPECT_FALSE(vtest::matches(c, {{"len:ct", "0"}}));
}

} // namespace
