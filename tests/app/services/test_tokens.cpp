// Tokens as signer sources: the soft token's three slots give "<label> (#<serial>)" and their
// certificates; paths that are no module are skipped with their log lines; one path loads one
// registry module, kept for the process, and lists again; a module that the engine "pkcs11" or the
// test initialised already is used as it is; sessions opened for a listing are closed; failures of
// the module's calls (the forwarding test module fails them) end or thin the listing as they
// should; softhsm2 lists a certificate made by C_CreateObject; "No token found"; a token choice
// gives "token=<module path>" in the record and the settings.
#include "services/pkcs11_wrapper.h"
#include "services/profile.h"
#include "services/settings.h"

#include "p11_forward.h"
#include "p11_test_util.h"
#include "scripted_dialogs.h"
#include "scripted_prompts.h"
#include "ssf_test_env.h"
#include "test_pki.h"
#include "test_process.h"

#include "p11registry/p11_registry.h"
#include "prompts/prompts.h"

#include <QRegularExpression>
#include <QString>

#include <gtest/gtest.h>

#include <openssl/engine.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <dlfcn.h>

SSF_TEST_ENVIRONMENT("[common]\n");

namespace
{

using test_prompts::DialogKind;
using test_prompts::PromptKind;

const char kPin[] = "13572468";

std::vector<std::string> Ders(const TokenEntry &entry)
{
    std::vector<std::string> out;
    for (int i = 0; entry.certificates && i < sk_X509_num(entry.certificates.get()); i++) {
        out.push_back(test_pki::to_der(sk_X509_value(entry.certificates.get(), i)));
    }
    return out;
}

std::string Text(const char *bytes, int32_t length)
{
    return bytes != nullptr && length > 0 ? std::string(bytes, static_cast<size_t>(length)) : std::string();
}

size_t Count(const std::string &text, const std::string &what)
{
    size_t n = 0;
    if (what.empty()) {
        return 0;
    }
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) {
        n++;
    }
    return n;
}

// The forwarding module's controls, through the copy the registry loads.
struct Forwarder {
    void *h = dlopen(P11_FORWARD_MODULE, RTLD_NOW | RTLD_LOCAL);
    p11fwd_reset_fn reset = reinterpret_cast<p11fwd_reset_fn>(dlsym(h, "p11fwd_reset"));
    p11fwd_fail_fn fail = reinterpret_cast<p11fwd_fail_fn>(dlsym(h, "p11fwd_fail"));
    p11fwd_calls_fn calls = reinterpret_cast<p11fwd_calls_fn>(dlsym(h, "p11fwd_calls"));
    p11fwd_count_fn sessions = reinterpret_cast<p11fwd_count_fn>(dlsym(h, "p11fwd_sessions"));
    Forwarder() { reset(); }
    ~Forwarder() { dlclose(h); }
    Forwarder(const Forwarder &) = delete;
    Forwarder &operator=(const Forwarder &) = delete;
};

// The references the registry holds for path (taken and given back to look).
int RegistryRefs(const char *path, int *initialisedHere = nullptr)
{
    p11_module *m = nullptr;
    if (p11_registry_acquire(path, &m, nullptr) != P11_REGISTRY_OK) {
        return -1;
    }
    const int refs = p11_module_refs(m) - 1;
    if (initialisedHere != nullptr) {
        *initialisedHere = p11_module_initialised_here(m);
    }
    p11_registry_release(m);
    return refs;
}

class TokenTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(GlobalSsfInterface().load(QString()));
        ASSERT_EQ(0, Settings::Instance()->Load());
        setenv("VELUMARK_P11_FORWARD_TARGET", SOFTTOKEN_MODULE, 1);
        for (const char *type : {"gost2001", "gost2012_256", "gost2012_512"}) {
            parties_.push_back(&pki_.party(std::string("Token ") + type, type));
        }
        const auto certFile = [this](size_t i) { return parties_[i]->cert_pem; };
        const auto keyFile = [this](size_t i) { return dir_.file(parties_[i]->name + ".plainkey.pem"); };
        const std::string conf = p11test::write_softtoken_conf(
            dir_.path(),
            {
                p11test::SlotSpec{"1", "Work token", "0001", "", kPin,
                                  "import = " + certFile(0) + ", " + keyFile(0) + ", " + certFile(1) + "\n"},
                p11test::SlotSpec{"2", "Токен ЭП", "0002", "", kPin, "import = " + certFile(2) + "\n"},
                p11test::SlotSpec{"3", "Empty", "0003", "", kPin, ""},
            });
        ASSERT_EQ(0, setenv("VELUMARK_SOFTTOKEN_CONF", conf.c_str(), 1));
    }

    std::vector<std::string> PartyDers(std::initializer_list<size_t> indexes) const
    {
        std::vector<std::string> out;
        for (const size_t i : indexes) {
            out.push_back(test_pki::to_der(parties_[i]->id.cert.get()));
        }
        return out;
    }

    vtest::TempDir dir_;
    ssf_test::Pki pki_{dir_.path()};
    std::vector<const ssf_test::Party *> parties_;
};

// The soft token's three slots through the wrapper: names, profiles, certificates, the module's
// information text; a second load of the same path takes no second reference and lists again.
TEST_F(TokenTest, SofttokenSlotsAreListed)
{
    EXPECT_EQ(-1, RegistryRefs("/nonexistent/module.so"));
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        PKCS11_Wrapper wrapper;
        ASSERT_TRUE(wrapper.load(SOFTTOKEN_MODULE));
        EXPECT_EQ(SOFTTOKEN_MODULE, wrapper.path());
        EXPECT_TRUE(
            QRegularExpression(
                QString::fromUtf8("^Версия Cryptoki: \\d+\\.\\d+\\nПроизводитель: \\S.*\\nБиблиотека: "
                                  "\\S.* \\(\\d+\\.\\d+\\)\\n$"))
                .match(wrapper.info())
                .hasMatch())
            << wrapper.info().toStdString();
        const QList<TokenEntry> tokens = wrapper.getAvailableTokens();
        ASSERT_EQ(3, tokens.size());
        EXPECT_EQ("Work token (#0001)", tokens[0].name);
        EXPECT_EQ(QString::fromUtf8("Токен ЭП (#0002)"), tokens[1].name);
        EXPECT_EQ("Empty (#0003)", tokens[2].name);
        for (const TokenEntry &token : tokens) {
            EXPECT_EQ(QStringLiteral("token=") + SOFTTOKEN_MODULE, token.profile);
        }
        EXPECT_EQ(PartyDers({0, 1}), Ders(tokens[0]));
        EXPECT_EQ(PartyDers({2}), Ders(tokens[1]));
        EXPECT_EQ(std::vector<std::string>(), Ders(tokens[2]));
        // A copy holds the same certificates.
        const TokenEntry copy = tokens[0];
        EXPECT_EQ(sk_X509_value(tokens[0].certificates.get(), 1), sk_X509_value(copy.certificates.get(), 1));
        int initialisedHere = 0;
        EXPECT_EQ(1, RegistryRefs(SOFTTOKEN_MODULE, &initialisedHere));
        EXPECT_EQ(1, initialisedHere);
    }
    // Before a load there is nothing to list.
    PKCS11_Wrapper unloaded;
    EXPECT_TRUE(unloaded.getAvailableTokens().isEmpty());
    EXPECT_NE(std::string::npos,
              ssf_test::home().log().find("PKCS11_Wrapper::getAvailableTokens() 0 : m_p11 is NULL"));
}

TEST(PaddedText, OnlyTrailingBlanksAndNulsGo)
{
    struct Row {
        std::string field;
        size_t width;
        std::string text;
    };
    const Row rows[] = {
        {"Work token" + std::string(22, ' '), 32, "Work token"},
        {std::string(32, 'x'), 32, std::string(32, 'x')},
        {"  lead " + std::string(3, '\0') + "  ", 12, "  lead"},
        {"Токен" + std::string(6, ' '), 16, "Токен"},
        {"0001            tail", 16, "0001"},
        {std::string(16, ' '), 16, ""},
    };
    for (const Row &row : rows) {
        EXPECT_EQ(QString::fromStdString(row.text),
                  PaddedTextToString(row.width, reinterpret_cast<const unsigned char *>(row.field.data())))
            << row.field;
    }
    EXPECT_EQ(QString(), PaddedTextToString(16, nullptr));
}

// Module paths that cannot be used are skipped with their log lines; the one good module gives
// the tokens, and one registry module however often it is listed.
TEST_F(TokenTest, BadPathsAreSkipped)
{
    const std::string notModule = dir_.file("softtoken.conf");
    const QStringList modules = {
        QStringLiteral("libsofttoken.so"),        // relative: never searched for
        QStringLiteral("/nonexistent/module.so"), // missing
        QString::fromStdString(dir_.path()),      // a folder
        QString::fromStdString(notModule),        // no shared object
        QStringLiteral(KVT_GOST_ENGINE_MODULE),   // a shared object without C_GetFunctionList
        QStringLiteral(SOFTTOKEN_MODULE),         QStringLiteral(SOFTTOKEN_MODULE),
    };
    Profile profile;
    QList<TokenEntry> tokens;
    QStringList names;
    ASSERT_TRUE(profile.TokensAvailable(modules, tokens, names));
    EXPECT_EQ((QStringList{"Work token (#0001)", QString::fromUtf8("Токен ЭП (#0002)"), "Empty (#0003)",
                           "Work token (#0001)", QString::fromUtf8("Токен ЭП (#0002)"), "Empty (#0003)"}),
              names);
    ASSERT_EQ(6, tokens.size());
    EXPECT_EQ(PartyDers({2}), Ders(tokens[4]));
    EXPECT_EQ(1, RegistryRefs(SOFTTOKEN_MODULE));

    const std::string log = ssf_test::home().log();
    for (size_t i = 0; i < 5; i++) {
        const std::string path = modules[static_cast<qsizetype>(i)].toStdString();
        EXPECT_EQ(1u,
                  Count(log, "PKCS11_Wrapper::load() 1 : failed to resolve function C_GetFunctionList() in "
                             "module '" +
                                 path + "'"))
            << path;
        EXPECT_EQ(1u,
                  Count(log, "Profile::TokensAvailable() : PKCS11_Wrapper::load( '" + path + "' ) failed"))
            << path;
    }
    EXPECT_EQ(0u, Count(log, "'" SOFTTOKEN_MODULE "' ) failed"));
}

// Failures of the module's own calls, planned in the forwarding module: what each does to the
// listing and its log line; sessions are closed after every listing, the module never finalised.
TEST_F(TokenTest, ModuleFailuresEndOrThinTheListing)
{
    Forwarder fwd;
    ASSERT_NE(nullptr, fwd.h);
    struct Row {
        const char *call;
        unsigned long nth;
        std::vector<QString> names; // the tokens listed
        size_t certificates;        // on the first token listed
        const char *line;           // the ERROR line ("" none)
    };
    const QString work = QStringLiteral("Work token (#0001)");
    const QString cyr = QString::fromUtf8("Токен ЭП (#0002)");
    const QString empty = QStringLiteral("Empty (#0003)");
    const Row rows[] = {
        {"", 0, {work, cyr, empty}, 2, ""},
        {"C_GetTokenInfo",
         1,
         {cyr, empty},
         1,
         "getAvailableTokens() 3.1 : C_GetTokenInfo() failed: 48 (CKR_DEVICE_ERROR)"},
        {"C_OpenSession",
         2,
         {work},
         2,
         "getAvailableTokens() 4 : C_OpenSession() failed: 48 (CKR_DEVICE_ERROR)"},
        {"C_FindObjectsInit",
         1,
         {},
         0,
         "getAvailableTokens() 5 : C_FindObjectsInit() failed: 48 (CKR_DEVICE_ERROR)"},
        {"C_FindObjects",
         3,
         {work, cyr},
         2,
         "getAvailableTokens() 6 : C_FindObjects() failed: 48 (CKR_DEVICE_ERROR)"},
        {"C_FindObjectsFinal",
         1,
         {},
         0,
         "getAvailableTokens() 7 : C_FindObjectsFinal() failed: 48 (CKR_DEVICE_ERROR)"},
        {"C_GetAttributeValue",
         1,
         {work, cyr, empty},
         1,
         "getAvailableTokens() 6 : C_GetAttributeValue() failed: 48 (CKR_DEVICE_ERROR)"},
        {"C_GetAttributeValue",
         2,
         {work, cyr, empty},
         1,
         "getAvailableTokens() 8 : C_GetAttributeValue() failed: 48 (CKR_DEVICE_ERROR)"},
        {"C_GetSlotList", 1, {}, 0, "getAvailableTokens() 1 : C_GetSlotList() failed: 48 (CKR_DEVICE_ERROR)"},
        {"C_GetSlotList", 2, {}, 0, "getAvailableTokens() 3 : C_GetSlotList() failed: 48 (CKR_DEVICE_ERROR)"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.call) + " " + std::to_string(row.nth));
        PKCS11_Wrapper wrapper;
        ASSERT_TRUE(wrapper.load(P11_FORWARD_MODULE));
        if (row.nth != 0) {
            fwd.fail(row.call, row.nth, CKR_DEVICE_ERROR);
        }
        const size_t linesBefore = Count(ssf_test::home().log(), row.line);
        const QList<TokenEntry> tokens = wrapper.getAvailableTokens();
        std::vector<QString> names;
        for (const TokenEntry &t : tokens) {
            names.push_back(t.name);
        }
        EXPECT_EQ(row.names, names);
        if (!tokens.isEmpty()) {
            EXPECT_EQ(row.certificates, Ders(tokens[0]).size());
        }
        if (row.line[0] != '\0') {
            EXPECT_EQ(linesBefore + 1, Count(ssf_test::home().log(), row.line));
        }
        EXPECT_EQ(0, fwd.sessions());
        fwd.fail("", 0, CKR_OK);
    }
    EXPECT_EQ(1u, fwd.calls("C_Initialize"));
    EXPECT_EQ(0u, fwd.calls("C_Finalize"));
}

// The registry's outcomes as the wrapper's log lines: C_GetFunctionList failing (the forwarding
// module without a target) and C_Initialize failing.
TEST_F(TokenTest, LoadFailuresAreLogged)
{
    Forwarder fwd;
    ASSERT_NE(nullptr, fwd.h);
    fwd.fail("C_Initialize", 1, CKR_HOST_MEMORY);
    PKCS11_Wrapper first;
    EXPECT_FALSE(first.load(P11_FORWARD_MODULE));
    EXPECT_EQ(1u, Count(ssf_test::home().log(),
                        "PKCS11_Wrapper::load() 3 : C_Initialize() failed: 2 (CKR_HOST_MEMORY)"));
    // Nothing is kept of a module that failed: the next load tries again.
    PKCS11_Wrapper second;
    EXPECT_TRUE(second.load(P11_FORWARD_MODULE));
    EXPECT_EQ(3, second.getAvailableTokens().size());
}

TEST_F(TokenTest, ListFunctionFailureIsLogged)
{
    // The forwarding module answers C_GetFunctionList with an error while it has no target.
    unsetenv("VELUMARK_P11_FORWARD_TARGET");
    PKCS11_Wrapper wrapper;
    EXPECT_FALSE(wrapper.load(P11_FORWARD_MODULE));
    EXPECT_EQ(1u,
              Count(ssf_test::home().log(), std::string("PKCS11_Wrapper::load() 2 : C_GetFunctionList( '") +
                                                P11_FORWARD_MODULE + "' ) failed: 5 (CKR_GENERAL_ERROR)"));
    EXPECT_TRUE(wrapper.getAvailableTokens().isEmpty());
}

// A module the engine "pkcs11" loaded and initialised for a key is used as it is (no second
// C_Initialize) and stays initialised after the engine lets the key go.
TEST_F(TokenTest, ModuleOfTheEngineIsUsedAsItIs)
{
    Forwarder fwd;
    ASSERT_NE(nullptr, fwd.h);
    ENGINE *engine = ENGINE_by_id("pkcs11");
    ASSERT_NE(nullptr, engine);
    ASSERT_EQ(1, ENGINE_init(engine));
    ASSERT_EQ(1, ENGINE_ctrl_cmd_string(engine, "ATTACH_API", P11_FORWARD_MODULE, 0));
    ASSERT_EQ(1, ENGINE_ctrl_cmd_string(engine, "LOGIN", kPin, 0));
    EVP_PKEY *key = ENGINE_load_private_key(engine, parties_[0]->cert_pem.c_str(), nullptr, nullptr);
    ASSERT_NE(nullptr, key);
    EXPECT_EQ(1u, fwd.calls("C_Initialize"));
    const long engineSessions = fwd.sessions();

    Profile profile;
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        QList<TokenEntry> tokens;
        QStringList names;
        ASSERT_TRUE(profile.TokensAvailable({QStringLiteral(P11_FORWARD_MODULE)}, tokens, names));
        EXPECT_EQ(3, names.size());
        EXPECT_EQ(PartyDers({0, 1}), Ders(tokens[0]));
        EXPECT_EQ(round == 0 ? engineSessions : 0, fwd.sessions());
        if (round == 0) {
            int initialisedHere = 0;
            EXPECT_EQ(2, RegistryRefs(P11_FORWARD_MODULE, &initialisedHere));
            EXPECT_EQ(1, initialisedHere);
            EVP_PKEY_free(key);
            EXPECT_EQ(1, RegistryRefs(P11_FORWARD_MODULE));
        }
    }
    EXPECT_EQ(1u, fwd.calls("C_Initialize"));
    EXPECT_EQ(0u, fwd.calls("C_Finalize"));
    ENGINE_finish(engine);
    ENGINE_free(engine);
}

// softhsm2 with a certificate made by C_CreateObject, the module initialised by the test before
// the program loads it (C_Initialize answers CKR_CRYPTOKI_ALREADY_INITIALIZED).
TEST_F(TokenTest, Softhsm2CertificateByCreateObject)
{
    const std::string conf = p11test::init_softhsm(dir_.path(), "Velumark HSM", kPin);
    ASSERT_FALSE(conf.empty());
    ASSERT_EQ(0, setenv("SOFTHSM2_CONF", conf.c_str(), 1));
    const std::unique_ptr<p11test::Module> hsm = p11test::Module::load(SOFTHSM2_MODULE);
    ASSERT_TRUE(hsm);
    ASSERT_EQ(CKR_OK, (*hsm)->C_Initialize(nullptr));
    CK_SLOT_ID slot = 0;
    std::string serial;
    for (const CK_SLOT_ID s : hsm->slots(true)) {
        CK_TOKEN_INFO info{};
        ASSERT_EQ(CKR_OK, (*hsm)->C_GetTokenInfo(s, &info));
        if (std::string(reinterpret_cast<const char *>(info.label), 12) == "Velumark HSM") {
            slot = s;
            serial = std::string(reinterpret_cast<const char *>(info.serialNumber), sizeof info.serialNumber);
        }
    }
    ASSERT_FALSE(serial.empty());
    serial.erase(serial.find_last_not_of(' ') + 1);
    const ssf_test::Party &party = pki_.party("HSM signer", "rsa");
    const std::string der = test_pki::to_der(party.id.cert.get());
    {
        const CK_SESSION_HANDLE s = hsm->open(slot, true);
        ASSERT_NE(CK_INVALID_HANDLE, s);
        ASSERT_EQ(CKR_OK,
                  (*hsm)->C_Login(s, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char *>(kPin)),
                                  sizeof kPin - 1));
        X509_NAME *subject = X509_get_subject_name(party.id.cert.get());
        unsigned char *subjectDer = nullptr;
        const int subjectLen = i2d_X509_NAME(subject, &subjectDer);
        ASSERT_LT(0, subjectLen);
        const p11test::Bytes value(der.begin(), der.end());
        const p11test::Attrs attrs =
            p11test::Attrs()
                .add_ulong(CKA_CLASS, CKO_CERTIFICATE)
                .add_ulong(CKA_CERTIFICATE_TYPE, CKC_X_509)
                .add_bool(CKA_TOKEN, true)
                .add_text(CKA_LABEL, "HSM signer")
                .add(CKA_ID, {0x01, 0x02})
                .add(CKA_SUBJECT, p11test::Bytes(subjectDer, subjectDer + subjectLen))
                .add(CKA_VALUE, value);
        OPENSSL_free(subjectDer);
        std::vector<CK_ATTRIBUTE> list = attrs.list();
        CK_OBJECT_HANDLE object = CK_INVALID_HANDLE;
        ASSERT_EQ(CKR_OK, (*hsm)->C_CreateObject(s, list.data(), list.size(), &object));
        (*hsm)->C_CloseSession(s);
    }

    test_prompts::ScriptedPrompts prompts(true);
    test_prompts::ScriptedDialogs dialogs(true);
    const QString name = QStringLiteral("Velumark HSM (#%1)").arg(QString::fromStdString(serial));
    dialogs.answer_item(QString::fromUtf8("Токен безопасности"));
    dialogs.answer_item(name);
    dialogs.answer_token_certificate(0);
    Profile profile;
    profile.SelectCertificate(nullptr, {QStringLiteral(SOFTHSM2_MODULE)});
    const std::vector<test_prompts::DialogRecord> asked = dialogs.records();
    ASSERT_EQ(3u, asked.size());
    EXPECT_TRUE(asked[1].items.contains(name));
    EXPECT_EQ(test_prompts::DialogKind::token_certificate, asked[2].kind);
    ASSERT_NE(nullptr, profile.GetRecord());
    EXPECT_EQ(party.sha1id, Text(profile.GetRecord()->strSigRcpId, profile.GetRecord()->strSigRcpIdL));
    EXPECT_EQ(std::string("token=") + SOFTHSM2_MODULE, Settings::Instance()->GetProfile().toStdString());
    int initialisedHere = 1;
    EXPECT_EQ(1, RegistryRefs(SOFTHSM2_MODULE, &initialisedHere));
    EXPECT_EQ(0, initialisedHere);
    unsetenv("SOFTHSM2_CONF");
}

// The whole token choice: the sources offered, the token list, the certificate chooser and the
// signer with "token=<module path>"; "No token found" when no module offers one.
TEST_F(TokenTest, TokenChoiceGivesTheTokenProfile)
{
    test_prompts::ScriptedPrompts prompts(true);
    test_prompts::ScriptedDialogs dialogs(true);
    Profile profile;
    const QStringList modules = {QStringLiteral("/nonexistent/module.so"), QStringLiteral(SOFTTOKEN_MODULE)};
    const QString cyr = QString::fromUtf8("Токен ЭП (#0002)");

    dialogs.answer_item(QString::fromUtf8("Токен безопасности"));
    dialogs.answer_item(QStringLiteral("Work token (#0001)"));
    dialogs.answer_token_certificate(1);
    profile.SelectCertificate(nullptr, modules);
    const std::vector<test_prompts::DialogRecord> asked = dialogs.records();
    ASSERT_EQ(3u, asked.size());
    EXPECT_EQ((QStringList{"Хранилище Windows", "Файл PKCS#12", "Токен безопасности"}), asked[0].items);
    EXPECT_EQ("Пожалуйста, выберите токен", asked[1].title);
    EXPECT_EQ("Доступные токены:", asked[1].text);
    EXPECT_EQ((QStringList{"Work token (#0001)", cyr, "Empty (#0003)"}), asked[1].items);
    // The token's certificates in its own dialog, no other prompt.
    EXPECT_TRUE(prompts.records().empty());
    EXPECT_EQ(test_prompts::DialogKind::token_certificate, asked[2].kind);
    ASSERT_EQ(2u, asked[2].items.size());
    const std::string profileText = std::string("token=") + SOFTTOKEN_MODULE;
    ASSERT_NE(nullptr, profile.GetRecord());
    EXPECT_EQ(parties_[1]->sha1id, Text(profile.GetRecord()->strSigRcpId, profile.GetRecord()->strSigRcpIdL));
    EXPECT_EQ(profileText,
              Text(profile.GetRecord()->strSigRcpProfile, profile.GetRecord()->strSigRcpProfileL));
    EXPECT_EQ(QString::fromStdString(profileText), Settings::Instance()->GetProfile());
    EXPECT_EQ(QString::fromStdString(parties_[1]->sha1id), Settings::Instance()->GetSignerId());

    // A cancelled certificate choice and a cancelled token choice keep the signer.
    dialogs.answer_item(cyr);
    dialogs.answer_token_certificate(std::nullopt);
    profile.SelectCertOnToken(nullptr, modules);
    dialogs.answer_item(std::nullopt);
    profile.SelectCertOnToken(nullptr, modules);
    EXPECT_EQ(parties_[1]->sha1id, Text(profile.GetRecord()->strSigRcpId, profile.GetRecord()->strSigRcpIdL));

    // No module with a token: the warning.
    prompts.answer_message_box(PROMPT_BUTTON_OK);
    profile.SelectCertOnToken(nullptr, {QStringLiteral("/nonexistent/module.so")});
    const test_prompts::PromptRecord box = prompts.records().back();
    EXPECT_EQ(PromptKind::message_box, box.kind);
    EXPECT_EQ(PROMPT_KIND_WARNING, box.message_kind);
    EXPECT_EQ("Предупреждение", box.title);
    EXPECT_EQ("Токен не найден", box.text);
}

// A token's label is the module's text: a control character in it is shown as an escape in the
// token choice, and the token shown is the token chosen.
TEST_F(TokenTest, TokenLabelsAreShownNotObeyed)
{
    const std::string conf = p11test::write_softtoken_conf(
        dir_.path(), {p11test::SlotSpec{"1", "Pay\xE2\x80\xAEgpj.exe", "0009", "", kPin,
                                        "import = " + parties_[1]->cert_pem + "\n"}});
    ASSERT_EQ(0, setenv("VELUMARK_SOFTTOKEN_CONF", conf.c_str(), 1));
    test_prompts::ScriptedPrompts prompts(true);
    test_prompts::ScriptedDialogs dialogs(true);
    Profile profile;
    const QString shown = QStringLiteral("Pay\\u202Egpj.exe (#0009)");
    dialogs.answer_item(shown);
    dialogs.answer_token_certificate(0);
    profile.SelectCertOnToken(nullptr, {QStringLiteral(SOFTTOKEN_MODULE)});
    const std::vector<test_prompts::DialogRecord> asked = dialogs.records();
    ASSERT_EQ(2u, asked.size());
    EXPECT_EQ(QStringList{shown}, asked[0].items);
    ASSERT_NE(nullptr, profile.GetRecord());
    EXPECT_EQ(parties_[1]->sha1id, Text(profile.GetRecord()->strSigRcpId, profile.GetRecord()->strSigRcpIdL));
}

} // namespace
