// The signer profile and the address book over the real toolkit and provider layer: PKCS#12 files
// of every GOST key type in both MAC schemes with a Cyrillic password become the signer (id the
// certificate's SHA-1, "pkcs12=" and the path, the three settings keys), failures keep the signer
// and no file under HOME or the settings folder holds a password afterwards; the "My" candidates
// are the GOST R 34.10-2001 certificates only and a picker choice gives "My"; the stored signer is
// restored; the address book lists the three GOST key types and skips RSA.
#include "services/keyring.h"
#include "services/pab.h"
#include "services/profile.h"
#include "services/settings.h"

#include "scripted_dialogs.h"
#include "scripted_prompts.h"
#include "ssf_test_env.h"
#include "test_my_store.h"
#include "test_pki.h"
#include "test_process.h"

#include "prompts/prompts.h"
#include "wincrypt/wincrypt.h"

#include <QByteArray>
#include <QString>

#include <gtest/gtest.h>

#include <openssl/x509.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

SSF_TEST_ENVIRONMENT("[common]\n");

namespace
{

using test_prompts::DialogKind;
using test_prompts::PromptKind;

const std::string kPassword = "Пароль ключа №7 — секрет";

void AddCertificate(const char *store, X509 *cert)
{
    EXPECT_TRUE(test_store::add_certificate(store, cert)) << store;
}

std::string Text(const char *bytes, int32_t length)
{
    return bytes != nullptr && length > 0 ? std::string(bytes, static_cast<size_t>(length)) : std::string();
}

std::string BlobText(const CertBlob *blob)
{
    return Text(reinterpret_cast<const char *>(blob->data), blob->length);
}

// The records of a list: (id, profile).
std::vector<std::pair<std::string, std::string>> Records(SigRcpSsfInfoList list)
{
    std::vector<std::pair<std::string, std::string>> out;
    for (SigRcpSsfInfoList e = list; e != nullptr; e = e->next) {
        out.emplace_back(Text(e->ptrSigRcp->strSigRcpId, e->ptrSigRcp->strSigRcpIdL),
                         Text(e->ptrSigRcp->strSigRcpProfile, e->ptrSigRcp->strSigRcpProfileL));
    }
    return out;
}

// A fresh settings object read from the store as it is now.
Settings *ReloadedSettings()
{
    Settings::DeleteInstance();
    Settings *s = Settings::Instance();
    EXPECT_EQ(0, s->Load());
    return s;
}

// Files below dir whose bytes hold the text (as UTF-8, UTF-16LE or UTF-16BE).
std::vector<std::string> FilesHolding(const std::string &dir, const std::string &text)
{
    const QString q = QString::fromStdString(text);
    std::string le;
    std::string be;
    for (const QChar c : q) {
        le += static_cast<char>(c.unicode() & 0xff);
        le += static_cast<char>(c.unicode() >> 8);
        be += static_cast<char>(c.unicode() >> 8);
        be += static_cast<char>(c.unicode() & 0xff);
    }
    std::vector<std::string> found;
    for (const auto &entry : std::filesystem::recursive_directory_iterator(dir)) {
        if (!entry.is_regular_file()) {
            continue;
        }
        const std::string bytes = vtest::read_file(entry.path().string());
        if (bytes.find(text) != std::string::npos || bytes.find(le) != std::string::npos ||
            bytes.find(be) != std::string::npos) {
            found.push_back(entry.path().string());
        }
    }
    return found;
}

class ProfileTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(GlobalSsfInterface().load(QString()));
        ReloadedSettings();
    }

    // The party's key and certificate in a PKCS#12 file under kPassword.
    std::string WriteP12(const ssf_test::Party &party, test_pki::MacScheme scheme)
    {
        test_pki::P12Spec spec;
        spec.password = kPassword;
        spec.key_pbe = "gost89";
        spec.cert_pbe = "gost89";
        spec.mac_scheme = scheme;
        if (scheme == test_pki::MacScheme::Tc26) {
            spec.mac_digest = "md_gost12_256";
        }
        const std::string path =
            dir_.file(party.name + (scheme == test_pki::MacScheme::Tc26 ? "-tc26" : "-rfc") + ".p12");
        EXPECT_TRUE(test_pki::write_pkcs12(path, party.id, {pki_.intermediate().cert.get()}, spec));
        return path;
    }

    vtest::TempDir dir_;
    ssf_test::Pki pki_{dir_.path()};
};

void ExpectSigner(Profile &profile, const ssf_test::Party &party, const std::string &securityProfile)
{
    const SigRcpSsfInfo *record = profile.GetRecord();
    ASSERT_NE(nullptr, record);
    EXPECT_EQ(party.sha1id, Text(record->strSigRcpId, record->strSigRcpIdL));
    EXPECT_EQ(securityProfile, Text(record->strSigRcpProfile, record->strSigRcpProfileL));
    EXPECT_EQ(nullptr, record->strSigRcpPassword);
    EXPECT_EQ(0, record->strSigRcpPasswordL);
    EXPECT_EQ(28u, record->uResult);
    EXPECT_EQ(test_pki::to_der(party.id.cert.get()), BlobText(profile.GetCertificate()));
}

// Every GOST key type in both MAC schemes: the whole choice through the dialogs, the signer record,
// the settings keys, and the signer restored from them by the next start.
TEST_F(ProfileTest, Pkcs12FilesBecomeTheSignerAndAreRestored)
{
    const std::string home = ssf_test::home().path();
    const std::string pabDir = GetPabDir().toStdString();
    EXPECT_EQ(home + "/.Velumark/PAB", pabDir);
    struct Row {
        const char *keyType;
        test_pki::MacScheme scheme;
    };
    const Row rows[] = {
        {"gost2001", test_pki::MacScheme::Rfc7292},     {"gost2001", test_pki::MacScheme::Tc26},
        {"gost2012_256", test_pki::MacScheme::Rfc7292}, {"gost2012_256", test_pki::MacScheme::Tc26},
        {"gost2012_512", test_pki::MacScheme::Rfc7292}, {"gost2012_512", test_pki::MacScheme::Tc26},
    };
    std::string previousFolder = home;
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.keyType) +
                     (row.scheme == test_pki::MacScheme::Tc26 ? " TC26" : " RFC 7292"));
        const ssf_test::Party &party = pki_.party(std::string("P12 ") + row.keyType, row.keyType);
        const std::string path = WriteP12(party, row.scheme);
        {
            test_prompts::ScriptedPrompts prompts(true);
            test_prompts::ScriptedDialogs dialogs(true);
            dialogs.answer_item(QString::fromUtf8("Файл PKCS#12"));
            dialogs.answer_path(QString::fromStdString(path));
            prompts.answer_key_password(kPassword);
            Profile profile;
            profile.SelectCertificate(nullptr, QStringList());
            ExpectSigner(profile, party, "pkcs12=" + path);
            EXPECT_EQ(Records(*profile.GetSigRcpList()),
                      (std::vector<std::pair<std::string, std::string>>{{party.sha1id, "pkcs12=" + path}}));

            const std::vector<test_prompts::DialogRecord> asked = dialogs.records();
            ASSERT_EQ(2u, asked.size());
            EXPECT_EQ(DialogKind::item, asked[0].kind);
            EXPECT_EQ("Пожалуйста, выберите хранилище сертификатов", asked[0].title);
            EXPECT_EQ("Хранилища сертификатов:", asked[0].text);
            EXPECT_EQ((QStringList{"Хранилище Windows", "Файл PKCS#12"}), asked[0].items);
            EXPECT_EQ(DialogKind::open_file, asked[1].kind);
            EXPECT_EQ("Пожалуйста, выберите файл вашего профиля", asked[1].title);
            // The folder of the file chosen before, the home folder the first time.
            EXPECT_EQ(QString::fromStdString(previousFolder), asked[1].text);
            EXPECT_EQ("Файлы профиля (*.p12)\nВсе файлы (*)", asked[1].filter);
            const std::vector<test_prompts::PromptRecord> prompted = prompts.records();
            ASSERT_EQ(1u, prompted.size());
            EXPECT_EQ(PromptKind::key_password, prompted[0].kind);
            EXPECT_EQ("Пароль ключа ЭП сертификата", prompted[0].title);
            EXPECT_EQ("Пожалуйста, введите пароль закрытого ключа вашего сертификата", prompted[0].text);
        }
        const Settings *settings = Settings::Instance();
        EXPECT_EQ(QString::fromStdString(party.sha1id), settings->GetSignerId());
        EXPECT_EQ(QByteArray::fromStdString(test_pki::to_der(party.id.cert.get())),
                  settings->GetSignerCert());
        EXPECT_EQ(QString::fromStdString("pkcs12=" + path), settings->GetProfile());
        ASSERT_EQ(0, Settings::Instance()->Save());
        previousFolder = dir_.path();

        ReloadedSettings();
        const KeyRing ring;
        ExpectSigner(*ring.GetProfile(), party, "pkcs12=" + path);
        // The restored record is the Profile's own: the list holds only the "My" candidates.
        EXPECT_EQ(nullptr, *ring.GetProfile()->GetSigRcpList());
    }
    EXPECT_TRUE(FilesHolding(home, kPassword).empty());
    EXPECT_TRUE(FilesHolding(std::getenv("XDG_CONFIG_HOME"), kPassword).empty());
}

// Failing PKCS#12 loads leave the signer as it was; the settings name it again; no password
// reaches a file.
TEST_F(ProfileTest, FailedPkcs12LoadsKeepTheSigner)
{
    const ssf_test::Party &first = pki_.party("Kept signer", "gost2012_256");
    const ssf_test::Party &second = pki_.party("Other signer", "gost2012_512");
    const std::string firstP12 = WriteP12(first, test_pki::MacScheme::Tc26);
    const std::string secondP12 = WriteP12(second, test_pki::MacScheme::Rfc7292);
    const std::string wrongPassword = "Неверный пароль 4711";
    const std::string notP12 = dir_.file("not.p12");
    ASSERT_TRUE(vtest::write_file(notP12, "0\x82 this is no PKCS#12 file"));
    const std::string missing = dir_.file("missing.p12");

    test_prompts::ScriptedPrompts prompts(true);
    test_prompts::ScriptedDialogs dialogs(true);
    Profile profile;
    prompts.answer_key_password(kPassword);
    ASSERT_TRUE(profile.LoadFromP12File(nullptr, QString::fromStdString(firstP12)));
    const SigRcpSsfInfo *const kept = profile.GetRecord();

    struct Row {
        const char *what;
        std::string path;
        std::optional<std::string> password; // the prompt's answer; not asked when the file fails first
        bool asked;
        const char *box; // "" none; the settings' default language is Russian
    };
    const Row rows[] = {
        {"wrong password", secondP12, wrongPassword, true,
         "Ошибка загрузки закрытого ключа, возможно, пароль введен неверно"},
        {"cancelled", secondP12, std::nullopt, true, ""},
        {"empty password", secondP12, std::string(), true, ""},
        {"not PKCS#12", notP12, std::nullopt, false, "Не удалось разобрать файл '%1' как файл профиля"},
        {"missing file", missing, std::nullopt, false, "Ошибка открытия файла '%1' на чтение"},
        {"a folder", dir_.path(), std::nullopt, false, "Ошибка открытия файла '%1' на чтение"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        const size_t before = prompts.records().size();
        if (row.asked) {
            prompts.answer_key_password(row.password);
        }
        const std::string box =
            QString::fromUtf8(row.box).arg(QString::fromStdString(row.path)).toStdString();
        if (!box.empty()) {
            prompts.answer_message_box(PROMPT_BUTTON_OK);
        }
        EXPECT_FALSE(profile.LoadFromP12File(nullptr, QString::fromStdString(row.path)));
        const std::vector<test_prompts::PromptRecord> asked = prompts.records();
        ASSERT_EQ(before + (row.asked ? 1 : 0) + (box.empty() ? 0 : 1), asked.size());
        if (!box.empty()) {
            EXPECT_EQ(PromptKind::message_box, asked.back().kind);
            EXPECT_EQ(PROMPT_KIND_ERROR, asked.back().message_kind);
            EXPECT_EQ(PROMPT_BUTTONS_OK, asked.back().buttons);
            EXPECT_EQ("Ошибка", asked.back().title);
            EXPECT_EQ(box, asked.back().text);
        }
        EXPECT_EQ(kept, profile.GetRecord());
        ExpectSigner(profile, first, "pkcs12=" + firstP12);
    }

    // The whole choice with a wrong password stores the signer kept.
    dialogs.answer_item(QString::fromUtf8("Файл PKCS#12"));
    dialogs.answer_path(QString::fromStdString(secondP12));
    prompts.answer_key_password(wrongPassword);
    prompts.answer_message_box(PROMPT_BUTTON_OK);
    profile.SelectCertificate(nullptr, QStringList());
    ExpectSigner(profile, first, "pkcs12=" + firstP12);
    EXPECT_EQ(QString::fromStdString(first.sha1id), Settings::Instance()->GetSignerId());
    EXPECT_EQ(QString::fromStdString("pkcs12=" + firstP12), Settings::Instance()->GetProfile());
    // Cancelling the source changes nothing.
    dialogs.answer_item(std::nullopt);
    Settings::Instance()->SetProfile(QStringLiteral("unchanged"));
    profile.SelectCertificate(nullptr, QStringList());
    EXPECT_EQ("unchanged", Settings::Instance()->GetProfile());
    Settings::Instance()->SetProfile(QString::fromStdString("pkcs12=" + firstP12));
    ASSERT_EQ(0, Settings::Instance()->Save());

    const std::string log = ssf_test::home().log();
    EXPECT_NE(std::string::npos, log.find("Profile::LoadFromP12File() : PKCS12_parse() failed"));
    EXPECT_NE(std::string::npos, log.find("Profile::LoadFromP12File() : d2i_PKCS12_bio() failed"));
    for (const std::string &secret : {kPassword, wrongPassword}) {
        EXPECT_EQ(std::vector<std::string>(), FilesHolding(ssf_test::home().path(), secret));
        EXPECT_EQ(std::vector<std::string>(), FilesHolding(std::getenv("XDG_CONFIG_HOME"), secret));
    }
}

// "My": the candidates are the GOST R 34.10-2001 certificates; the picker offers every
// certificate of the store and its choice becomes the signer with the profile "My"; a cancelled
// pick keeps the signer.
TEST_F(ProfileTest, MyStoreCandidatesAndPicker)
{
    const char *const types[] = {"rsa", "gost2001", "gost2012_256", "gost2001", "gost2012_512"};
    std::vector<const ssf_test::Party *> parties;
    for (size_t i = 0; i < std::size(types); i++) {
        parties.push_back(&pki_.party("My " + std::to_string(i) + " " + types[i], types[i]));
        AddCertificate("My", parties.back()->id.cert.get());
    }

    test_prompts::ScriptedPrompts prompts(true);
    test_prompts::ScriptedDialogs dialogs(true);
    Profile profile;
    EXPECT_EQ(nullptr, profile.GetRecord());
    EXPECT_EQ(0, profile.GetCertificate()->length);
    EXPECT_EQ(Records(*profile.GetSigRcpList()),
              (std::vector<std::pair<std::string, std::string>>{{parties[1]->sha1id, "My"},
                                                                {parties[3]->sha1id, "My"}}));

    dialogs.answer_item(QString::fromUtf8("Хранилище Windows"));
    prompts.answer_choose_certificate(size_t{2});
    profile.SelectCertificate(nullptr, QStringList());
    ExpectSigner(profile, *parties[2], "My");
    EXPECT_EQ(Records(*profile.GetSigRcpList()),
              (std::vector<std::pair<std::string, std::string>>{{parties[2]->sha1id, "My"}}));
    const std::vector<test_prompts::PromptRecord> asked = prompts.records();
    ASSERT_EQ(1u, asked.size());
    EXPECT_EQ(PromptKind::choose_certificate, asked[0].kind);
    ASSERT_EQ(std::size(types), asked[0].certificates.size());
    for (size_t i = 0; i < std::size(types); i++) {
        const std::string der = test_pki::to_der(parties[i]->id.cert.get());
        EXPECT_EQ(std::vector<unsigned char>(der.begin(), der.end()), asked[0].certificates[i]);
    }
    EXPECT_EQ(QString::fromStdString(parties[2]->sha1id), Settings::Instance()->GetSignerId());
    EXPECT_EQ("My", Settings::Instance()->GetProfile());

    // Cancelled: the signer stays, the settings name it again, the log says why.
    Settings::Instance()->SetSignerId(QString());
    dialogs.answer_item(QString::fromUtf8("Хранилище Windows"));
    prompts.answer_choose_certificate(std::nullopt);
    profile.SelectCertificate(nullptr, QStringList());
    ExpectSigner(profile, *parties[2], "My");
    EXPECT_EQ(QString::fromStdString(parties[2]->sha1id), Settings::Instance()->GetSignerId());
    EXPECT_NE(std::string::npos,
              ssf_test::home().log().find("Profile::SelectCertInStore() : PCCERT_CONTEXT_to_X509() failed"));

    // The next start restores the "My" signer beside the candidates.
    ASSERT_EQ(0, Settings::Instance()->Save());
    ReloadedSettings();
    Profile restored;
    ExpectSigner(restored, *parties[2], "My");
    EXPECT_EQ(2u, Records(*restored.GetSigRcpList()).size());
}

// The stored signer comes back only when all three keys are set and the certificate decodes.
TEST_F(ProfileTest, RestoreFromSettings)
{
    const ssf_test::Party &party = pki_.party("Restored", "gost2012_256");
    const QByteArray der = QByteArray::fromStdString(test_pki::to_der(party.id.cert.get()));
    struct Row {
        const char *what;
        QByteArray cert;
        QString profile;
        QString id;
        bool restored;
    };
    const QString token = QStringLiteral("token=/opt/токен/module.so");
    const Row rows[] = {
        {"all three", der, token, "any id", true},
        {"no certificate", QByteArray(), token, "any id", false},
        {"no profile", der, QString(), "any id", false},
        {"no id", der, token, QString(), false},
        {"not a certificate", QByteArray("\x30\x03\x02\x01\x01", 5), token, "any id", false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        Settings *settings = Settings::Instance();
        settings->SetSignerCert(row.cert);
        settings->SetProfile(row.profile);
        settings->SetSignerId(row.id);
        Profile profile;
        if (row.restored) {
            ExpectSigner(profile, party, token.toStdString());
        } else {
            EXPECT_EQ(nullptr, profile.GetRecord());
        }
    }
    EXPECT_NE(std::string::npos,
              ssf_test::home().log().find("Profile::Profile() : CertCreateCertificateContext() failed, "
                                          "GetLastError = 0x"));
}

// The address book lists the GOST certificates of its store in store order, RSA left out; a
// store that cannot be opened lists nothing.
TEST(PabTest, ListsTheThreeGostKeyTypes)
{
    ASSERT_TRUE(GlobalSsfInterface().load(QString()));
    vtest::TempDir dir;
    ssf_test::Pki pki(dir.path());
    const char *const types[] = {"rsa", "gost2001", "gost2012_256", "rsa", "gost2012_512"};
    std::vector<std::string> expected;
    const QString cyrillic = QStringLiteral("Адресная книга");
    for (size_t i = 0; i < std::size(types); i++) {
        const ssf_test::Party &p = pki.party("Recipient " + std::to_string(i), types[i]);
        AddCertificate("AddressBook", p.id.cert.get());
        AddCertificate(cyrillic.toUtf8().constData(), p.id.cert.get());
        if (std::string(types[i]) != "rsa") {
            expected.push_back(test_pki::to_der(p.id.cert.get()));
        }
    }
    Pab pab;
    EXPECT_EQ(nullptr, pab.GetNextCertificate());
    EXPECT_EQ(QString::fromStdString(ssf_test::home().path() + "/.Velumark/PAB"), pab.GetDirectory());
    for (const QString &name : {QStringLiteral("AddressBook"), cyrillic}) {
        SCOPED_TRACE(name.toStdString());
        ASSERT_TRUE(pab.SetStorageName(name));
        for (int pass = 0; pass < 2; pass++) {
            std::vector<std::string> listed;
            for (PCCERT_CONTEXT c = pab.GetNextCertificate(); c != nullptr; c = pab.GetNextCertificate()) {
                listed.push_back(
                    std::string(reinterpret_cast<const char *>(c->pbCertEncoded), c->cbCertEncoded));
            }
            EXPECT_EQ(expected, listed);
        }
        EXPECT_NE(std::string::npos,
                  ssf_test::home().log().find("Pab::SetStorageName(): trying to open storage '" +
                                              name.toStdString() + "'"));
    }
    // Left in the middle of a listing, then a name no store can have.
    ASSERT_NE(nullptr, pab.GetNextCertificate());
    EXPECT_FALSE(pab.SetStorageName(QStringLiteral("no/store")));
    EXPECT_EQ(nullptr, pab.GetNextCertificate());
}

} // namespace
