// Which cases of each vector file the tests read, by the fields that say what the cases are. Every
// choice a test makes through vtest::claimed() is listed here; test_vector_claims fails when a case
// of a file is taken by no claim, so a case added to a file needs a test that reads it.
#include "vector_file.h"

namespace vtest
{

namespace
{

// Parameter-set names as they must appear in the paramset field of gost28147.txt. matches compares
// the field's text to these exactly, so a case whose paramset differs by one character is taken
// only by the claims that name its mode alone.
const char kParamZ[] = "id-tc26-gost-28147-param-Z";
const char kParamA[] = "id-Gost28147-89-CryptoPro-A-ParamSet";
const char kOscar10[] = "id-Gost28147-89-CryptoPro-Oscar-1-0-ParamSet";

// Reader texts shared by several claims. Only messages read the reader: test_vector_claims prints
// it as "file read by reader". Choosing and checking go by the file and the choice alone.
const char kCoreGost89[] = "kvt Gost28147KnownAnswer; engine EngineCiphers.Gost89KnownAnswersInAnySplit";
const char kCore3413[] =
    "kvt GostR3413Modes.KnownAnswersOfBothVectorFiles; engine EngineCiphers.ModesMatchTheVectorsInAnySplit";
const char kCore3413Mac[] =
    "kvt GostR3413Modes.KnownAnswersOfBothVectorFiles; engine EngineCiphers.MacsMatchTheVectors, "
    "GostMacKeys";
// Reader of the published GOST R 34.13-2015 mode examples that the loop at the end adds for both
// block ciphers.
const char kPublished3413[] = "kvt SplitAndInPlace, GostR3413Modes.MacSubkeysOfTheStandard";

// Builds the list once for claims(). A case may be taken by several claims: a cfb case of
// parameter set Z in gost28147.txt is taken by {mode cfb} and by {mode cfb, paramset Z}. unclaimed
// needs only one of them, while test_vector_claims requires each (file, choice) pair to be listed
// once and to take at least one case.
std::vector<Claim> make_claims()
{
    // Pairs are compared in order. claimed() tests a choice against these by vector equality, so
    // {mode, paramset} here and {paramset, mode} in a test are two different choices, and the
    // second aborts as not listed.
    std::vector<Claim> out = {
        // GOST 28147-89
        {"gost28147.txt", {{"mode", "ecb"}}, kCoreGost89},
        {"gost28147.txt", {{"mode", "cfb"}}, kCoreGost89},
        {"gost28147.txt", {{"mode", "cnt"}}, kCoreGost89},
        {"gost28147.txt", {{"mode", "cbc"}}, kCoreGost89},
        {"gost28147.txt",
         {{"mode", "mac"}},
         "kvt Gost28147MacKnownAnswer; engine EngineCiphers.MacsMatchTheVectors"},
        {"gost28147.txt", {{"mode", "meshing"}}, "kvt Gost28147.MeshingStepFromEcbBlocks"},
        {"gost28147.txt", {{"mode", "keywrap"}}, "kvt Gost28147.KeyWrapOfRfc7836"},
        {"gost28147.txt",
         {{"mode", "cfb"}, {"paramset", kParamZ}},
         "engine EngineCiphers.Gost89DefaultsToParamZ, CommandLineEncWithTheModuleMatchesTheVectors"},
        {"gost28147.txt",
         {{"mode", "cnt"}, {"paramset", kParamZ}},
         "engine EngineCiphers.TlsSuiteCipherAndMacStayOnParamZ, "
         "CommandLineEncWithTheModuleMatchesTheVectors"},
        {"gost28147.txt",
         {{"mode", "mac"}, {"paramset", kParamZ}},
         "engine EngineCiphers.TlsSuiteCipherAndMacStayOnParamZ, GostMacKeys"},
        {"gost28147.txt",
         {{"mode", "mac"}, {"paramset", kParamZ}, {"len:msg", "1032"}},
         "engine GostKeysCommandLine.CommandLineMacsMatchThePublishedMacs"},
        {"gost28147.txt",
         {{"mode", "cbc"}, {"paramset", kOscar10}, {"len:pt", "8"}},
         "engine EngineCiphers.Gost89ModeControls"},
        {"gost28147.txt",
         {{"mode", "cfb"}, {"paramset", kParamA}, {"len:pt", "8"}},
         "engine EngineCiphers.Gost89ModeControls"},
        {"gost28147.txt",
         {{"mode", "cbc"}, {"paramset", kOscar10}, {"len:pt", "1024"}},
         "engine EngineCiphers.Gost89ParameterSetAndIvControls"},
        {"gost28147.txt",
         {{"mode", "mac"}, {"paramset", kParamA}, {"len:msg", "1032"}},
         "engine EngineCiphers.MacControlsAndCopies"},

        // Kuznyechik and Magma: the transformations of the block ciphers
        {"kuznyechik.txt", {{"mode", "s"}}, "kvt Kuznechik.SubstitutionAndLinearChains"},
        {"kuznyechik.txt", {{"mode", "r"}}, "kvt Kuznechik.RChainAndLIsSixteenRSteps"},
        {"kuznyechik.txt",
         {{"mode", "l"}},
         "kvt Kuznechik.SubstitutionAndLinearChains, RChainAndLIsSixteenRSteps"},
        {"kuznyechik.txt", {{"mode", "keys"}}, "kvt Kuznechik.KeyScheduleOfRfc7801"},
        {"kuznyechik.txt", {{"mode", "block"}}, "kvt Kuznechik.OneBlockEachWayAndInPlace"},
        {"magma.txt", {{"mode", "t"}}, "kvt Magma.SubstitutionAndRoundFunctionOfParamZ"},
        {"magma.txt", {{"mode", "g"}}, "kvt Magma.SubstitutionAndRoundFunctionOfParamZ"},
        {"magma.txt", {{"mode", "keys"}}, "kvt Magma.KeyWords"},
        {"magma.txt",
         {{"mode", "block"}},
         "kvt Magma.OneBlockEachWayAndInPlace, Gost28147.ParamZIsMagmaWithBytesReversed"},
        {"magma.txt",
         {{"mode", "ecb"}, {"source", "published"}},
         "kvt Magma.OneBlockEachWayAndInPlace, Gost28147.ParamZIsMagmaWithBytesReversed, SplitAndInPlace"},
        {"kuznyechik.txt",
         {{"mode", "ecb"}, {"source", "published"}},
         "kvt SplitAndInPlace; engine command line"},
        {"kuznyechik.txt",
         {{"mode", "ctr"}, {"source", "published"}},
         "kvt SplitAndInPlace, GostR3413Modes.CounterOfAllOnesWrapsToZero"},
        {"kuznyechik.txt",
         {{"mode", "mac"}, {"source", "published"}},
         "kvt SplitAndInPlace, GostR3413Modes.MacSubkeysOfTheStandard, "
         "MacFinalIsRepeatableAndUpdatesExtendTheMessage; "
         "engine GostKeysCommandLine"},
        {"magma.txt",
         {{"mode", "mac"}, {"source", "published"}},
         "kvt SplitAndInPlace, GostR3413Modes.MacSubkeysOfTheStandard; engine GostKeysCommandLine"},
        {"kuznyechik.txt",
         {{"mode", "cbc"}, {"source", "computed"}},
         "engine CommandLineEncWithTheModuleMatchesTheVectors"},
        {"kuznyechik.txt",
         {{"mode", "ctr"}, {"source", "computed"}},
         "engine CommandLineEncWithTheModuleMatchesTheVectors"},
        {"magma.txt",
         {{"mode", "cbc"}, {"source", "computed"}},
         "engine CommandLineEncWithTheModuleMatchesTheVectors"},
        {"magma.txt",
         {{"mode", "ctr"}, {"source", "computed"}},
         "engine CommandLineEncWithTheModuleMatchesTheVectors"},

        // GOST R 34.11-2012, GOST R 34.11-94, their HMACs and the KDFs
        {"streebog.txt", {}, "kvt StreebogKnownAnswer; engine GostEngine.DigestsByNameMatchTheVectors"},
        {"streebog.txt",
         {{"source", "computed"}, {"len:msg", "64"}},
         "kvt Streebog.FullBlockIsProcessedInUpdateAndFinalAddsThePaddingBlock"},
        {"streebog.txt", {{"source", "computed"}, {"len:msg", "0"}}, "kvt Streebog argument checks"},
        {"streebog.txt",
         {{"source", "published"}, {"len:msg", "63"}},
         "engine EngineModule.RegistrationsOutliveTheEngineThatMadeThem"},
        {"gost94.txt",
         {{"function", "hash"}},
         "kvt Gostr341194.KnownAnswersWholeAndSplit; engine GostEngine digests"},
        {"gost94.txt",
         {{"function", "hash"}, {"len:msg", "1000"}},
         "kvt Gostr341194.EveryCallSize, FinalWipesTheContext"},
        {"gost94.txt", {{"function", "hash"}, {"len:msg", "0"}}, "kvt Gostr341194.EmptyMessage"},
        {"gost94.txt", {{"function", "hmac"}}, "engine GostEngine.LibraryHmacMatchesTheVectors"},
        {"hmac_kdf.txt",
         {{"function", "hmac-256"}},
         "kvt StreebogHmac.KnownAnswers; engine GostEngine.LibraryHmacMatchesTheVectors"},
        {"hmac_kdf.txt", {{"function", "hmac-512"}}, "engine GostEngine.LibraryHmacMatchesTheVectors"},
        {"hmac_kdf.txt", {{"function", "kdf-256"}}, "kvt StreebogKdf.KnownAnswerAndItsHmacInput"},
        {"hmac_kdf.txt",
         {{"function", "kdf-tree-256"}},
         "engine GostEngine.HmacConstructionsMatchTheVectors"},
        {"hmac_kdf.txt", {{"function", "prf-tls-256"}}, "engine GostEngine.HmacConstructionsMatchTheVectors"},
        {"hmac_kdf.txt", {{"function", "prf-tls-512"}}, "engine GostEngine.HmacConstructionsMatchTheVectors"},
        {"hmac_kdf.txt",
         {{"function", "prf-ipsec-256"}},
         "engine GostEngine.HmacConstructionsMatchTheVectors"},
        {"hmac_kdf.txt",
         {{"function", "prf-ipsec-512"}},
         "engine GostEngine.HmacConstructionsMatchTheVectors"},

        // GOST R 34.10
        {"gost3410.txt",
         {{"kind", "example-signature"}},
         "kvt Gostr3410Vectors.PublishedSignatureExamples; engine GostKeys"},
        {"gost3410.txt",
         {{"kind", "signature"}},
         "kvt Gostr3410Vectors.IndependentSignaturesVerify; engine GostKeys"},
        {"gost3410.txt", {{"kind", "vko-256"}}, "kvt Gostr3410Vectors.Rfc7836AgreementExample"},
        {"gost3410.txt", {{"kind", "vko-512"}}, "kvt Gostr3410Vectors.Rfc7836AgreementExample"},
    };
    // The mode cases of GOST R 34.13-2015 in both files, and each mode's published example.
    for (const char *file : {"kuznyechik.txt", "magma.txt"}) {
        // Every case of these modes in both files, published or computed, is taken by these plain
        // mode claims. The source claims below only record which tests read the published
        // examples.
        for (const char *mode : {"ecb", "ctr", "ofb", "cbc", "cfb"}) {
            out.push_back({file, {{"mode", mode}}, kCore3413});
        }
        // The MAC cases have their own reader, so they are kept out of the loop above.
        out.push_back({file, {{"mode", "mac"}}, kCore3413Mac});
        // The published ecb and mac examples of both files are listed above with longer readers,
        // so this loop leaves them out.
        for (const char *mode : {"ctr", "ofb", "cbc", "cfb"}) {
            // Kuznyechik's published ctr example is already listed above, and adding it again
            // would be reported as listed twice. Traced: kuznyechik.txt with ctr fails both tests
            // and is skipped; magma.txt with ctr passes the first test; kuznyechik.txt with ofb
            // passes the second.
            if (std::string(file) == "magma.txt" || std::string(mode) != "ctr") {
                out.push_back({file, {{"mode", mode}, {"source", "published"}}, kPublished3413});
            }
        }
    }
    return out;
}

} // namespace

// Built on first call and kept for the life of the program, so every caller holds references into
// one list. C++ runs the first initialisation of a local static once, even with several threads.
const std::vector<Claim> &claims()
{
    static const std::vector<Claim> all = make_claims();
    return all;
}

// The keys are the file names that test_vector_claims expects to find among the .txt files of the
// vector folder, no more and no fewer. They are also the files it checks for unclaimed cases. Each
// value lists the fields every case of that file must carry.
const std::map<std::string, std::vector<std::string>> &identity_fields()
{
    // These fields say what a case is, but they need not be the ones the claims filter by.
    // streebog.txt cases need only source, and its empty choice takes every case of the file.
    static const std::map<std::string, std::vector<std::string>> fields = {
        {"gost28147.txt", {"paramset", "mode"}},
        {"gost3410.txt", {"paramset", "algorithm", "kind", "source"}},
        {"gost94.txt", {"function", "source"}},
        {"hmac_kdf.txt", {"function", "source"}},
        {"kuznyechik.txt", {"mode", "source"}},
        {"magma.txt", {"mode", "source"}},
        {"streebog.txt", {"source"}},
    };
    return fields;
}

} // namespace vtest
