// The Russian program's dialogs speak Russian: the real Qt dialogs, shown offscreen in the Russian
// program (LanguageId 1, the catalogues loaded as the program loads them), are read as they come
// up: the signer's store choice, the certificate picker and its viewer, the token and its
// certificates, the PKCS#12 file chooser with its password prompt and wrong-password box, the box
// of no token, the provider's PIN prompt of a "My" key, and the password and PIN prompts that a
// signing run asks again after a wrong answer. A visible text with Latin words and no Cyrillic
// fails, once the names and paths in it are taken out (and but for the texts that stay in English:
// store names, and Qt's own "OK"). The PIN prompt shows the certificate's Cyrillic subject as it is.
#include "qt_dialogs.h"
#include "services/profile.h"
#include "services/settings.h"
#include "services/ssf_interface.h"

#include "p11_test_util.h"
#include "ssf_test_env.h"
#include "test_my_store.h"
#include "test_process.h"
#include "ui_test_main.h"

#include "prompts/prompts.h"
#include "wincrypt/wincrypt.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QFileDialog>
#include <QFileInfo>
#include <QGroupBox>
#include <QHeaderView>
#include <QInputDialog>
#include <QLabel>
#include <QRegularExpression>
#include <QTimer>
#include <QToolButton>
#include <QTreeWidget>
#include <QWidget>

#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// The window's headers use Qt's keywords, which this program leaves out for the PKCS#11 helpers (a
// function named "slots"): the keywords stand for their macros while those headers are read.
#define signals Q_SIGNALS
#define slots Q_SLOTS
#include "batch_runs.h"
#include "file_list_box.h"
#undef slots
#undef signals

SSF_TEST_ENVIRONMENT("[common]\n");

namespace
{

const char kPin[] = "48151623";
const char kContainer[] = "c-signer";

// The texts a user sees in a dialog: its title, the visible labels, buttons with text, group
// titles, every item of a visible combo box and the visible column headers. Items of lists
// (certificate, file and token names) and edits (the user's own text, a certificate's dump) are
// data, not the program's texts.
QStringList VisibleTexts(QWidget *dialog)
{
    QStringList texts = {dialog->windowTitle()};
    for (QWidget *widget : dialog->findChildren<QWidget *>()) {
        if (!widget->isVisible()) {
            continue;
        }
        if (const auto *label = qobject_cast<QLabel *>(widget)) {
            texts << label->text();
        } else if (const auto *tool = qobject_cast<QToolButton *>(widget)) {
            if (tool->toolButtonStyle() != Qt::ToolButtonIconOnly) {
                texts << tool->text();
            }
        } else if (const auto *button = qobject_cast<QAbstractButton *>(widget)) {
            texts << button->text();
        } else if (const auto *group = qobject_cast<QGroupBox *>(widget)) {
            texts << group->title();
        } else if (const auto *combo = qobject_cast<QComboBox *>(widget)) {
            for (int i = 0; i < combo->count(); i++) {
                texts << combo->itemText(i);
            }
        } else if (const auto *header = qobject_cast<QHeaderView *>(widget)) {
            for (int i = 0; header->model() != nullptr && i < header->count(); i++) {
                if (!header->isSectionHidden(i)) {
                    texts << header->model()->headerData(i, header->orientation()).toString();
                }
            }
        }
    }
    for (QString &text : texts) {
        text.remove(QLatin1Char('&'));
    }
    texts.removeAll(QString());
    return texts;
}

// The texts of a dialog that speak English: Latin words and no Cyrillic once the names are taken
// out; a path on its own is a name too.
std::vector<std::string> EnglishTexts(const QStringList &texts, const QStringList &names)
{
    // Store names, and the button that Qt's own Russian catalogue leaves as "OK".
    static const QStringList kStayEnglish = {QStringLiteral("AddressBook"), QStringLiteral("My"),
                                             QStringLiteral("Ca"), QStringLiteral("Root"),
                                             QStringLiteral("OK")};
    const QRegularExpression latinWord(QStringLiteral("[A-Za-z]{2,}"));
    const QRegularExpression cyrillic(QStringLiteral("[\\x{0400}-\\x{04FF}]"));
    const QRegularExpression path(QStringLiteral("^\\s*/\\S*\\s*$"));
    std::vector<std::string> english;
    for (const QString &text : texts) {
        QString rest = text;
        for (const QString &name : names) {
            rest.remove(name);
        }
        if (kStayEnglish.contains(rest.trimmed()) || path.match(rest).hasMatch()) {
            continue;
        }
        if (latinWord.match(rest).hasMatch() && !cyrillic.match(rest).hasMatch()) {
            english.push_back(text.toStdString());
        }
    }
    return english;
}

// One dialog expected: what it is (for the failure text) and what the user does in it.
struct Step {
    const char *what;
    std::function<void(QWidget *)> act;
};

class RussianDialogs : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(GlobalSsfInterface().load(QString()));
        Settings *settings = Settings::Instance();
        ASSERT_EQ(0, settings->Load());
        ASSERT_EQ(1, settings->GetLanguageId());
        InstallQtDialogs();
        signer_ = &pki_.party("Пётр Иванов", "gost2012_256");
        const vtest::RunResult imported =
            test_store::import_to_my(signer_->p12, signer_->password, kContainer, kPin);
        ASSERT_EQ(0, imported.exit_code) << imported.out << imported.err;
        names_ = {QString::fromUtf8("Пётр Иванов"), QStringLiteral("Velumark Test"),
                  QString::fromLatin1(kContainer), QString::fromStdString(dir_.path())};
    }
    void TearDown() override
    {
        prompts_install(nullptr);
        InstallAppDialogs(nullptr);
    }

    // Runs trigger while the steps act on the modal dialogs as they come up, in order, each on a
    // dialog other than the one the step before acted on; checks every dialog's texts and that
    // every step ran.
    void Drive(std::deque<Step> steps, const std::function<void()> &trigger)
    {
        QWidget *last = nullptr;
        std::vector<std::string> seen;
        QTimer timer;
        QObject::connect(&timer, &QTimer::timeout, [&] {
            QWidget *modal = QApplication::activeModalWidget();
            if (modal == nullptr || modal == last || !modal->isVisible()) {
                return;
            }
            if (steps.empty()) {
                last = modal;
                ADD_FAILURE() << "a dialog no step expects: "
                              << VisibleTexts(modal).join(QStringLiteral(" | ")).toStdString();
                Reject(modal);
                return;
            }
            const Step step = steps.front();
            steps.pop_front();
            last = modal;
            seen.push_back(step.what);
            const QStringList texts = VisibleTexts(modal);
            shown_ << texts;
            EXPECT_EQ(std::vector<std::string>(), EnglishTexts(texts, names_))
                << step.what << ": " << texts.join(QStringLiteral(" | ")).toStdString();
            step.act(modal);
        });
        timer.start(10);
        trigger();
        timer.stop();
        EXPECT_TRUE(steps.empty()) << "not shown: " << (steps.empty() ? "" : steps.front().what);
    }

    // Acts later, from the event loop: a click that opens a dialog of its own must not run that
    // dialog inside the step.
    static void Later(const std::function<void()> &act) { QTimer::singleShot(0, act); }

    static void Choose(QWidget *dialog, const QString &item)
    {
        auto *input = qobject_cast<QInputDialog *>(dialog);
        ASSERT_NE(nullptr, input);
        EXPECT_TRUE(input->comboBoxItems().contains(item)) << item.toStdString();
        input->setTextValue(item);
        input->accept();
    }

    static void Reject(QWidget *dialog) { qobject_cast<QDialog *>(dialog)->reject(); }

    static QString Ru(const char *text) { return QString::fromUtf8(text); }

    vtest::TempDir dir_;
    ssf_test::Pki pki_{dir_.path()};
    const ssf_test::Party *signer_ = nullptr;
    QStringList names_;
    QStringList shown_;
};

// The store choice, the provider's certificate picker and the certificate viewer opened from it:
// the pick becomes the signer.
TEST_F(RussianDialogs, StoreChoicePickerAndViewer)
{
    Profile profile;
    Drive({{"store choice", [](QWidget *w) { Choose(w, Ru("Хранилище Windows")); }},
           {"certificate picker",
            [](QWidget *w) {
                QAbstractButton *view = nullptr;
                for (auto *button : w->findChildren<QAbstractButton *>()) {
                    if (button->text() == Ru("Просмотр...")) {
                        view = button;
                    }
                }
                ASSERT_NE(nullptr, view);
                Later([view] { view->click(); });
            }},
           {"certificate viewer", Reject},
           {"certificate picker again", [](QWidget *w) { qobject_cast<QDialog *>(w)->accept(); }}},
          [&] { profile.SelectCertificate(nullptr, QStringList()); });
    ASSERT_NE(nullptr, profile.GetRecord());
    EXPECT_TRUE(shown_.contains(Ru("Выбор сертификата")));
    EXPECT_TRUE(shown_.contains(Ru("Кому выдан")));
}

// A token as the signer's source: the token choice and the token's certificates; without a token,
// the box that says so.
TEST_F(RussianDialogs, TokenChoiceAndNoToken)
{
    const std::string conf = p11test::write_softtoken_conf(
        dir_.path(), {p11test::SlotSpec{"1", "Рабочий токен", "0001", "", "12345678",
                                        "import = " + signer_->cert_pem + "\n"}});
    ASSERT_EQ(0, setenv("VELUMARK_SOFTTOKEN_CONF", conf.c_str(), 1));
    const QStringList modules = {QStringLiteral(SOFTTOKEN_MODULE)};
    names_ << QString::fromUtf8("Рабочий токен (#0001)") << modules;
    Profile profile;
    Drive({{"store choice", [](QWidget *w) { Choose(w, Ru("Токен безопасности")); }},
           {"token choice", [](QWidget *w) { Choose(w, Ru("Рабочий токен (#0001)")); }},
           {"token certificates", Reject}},
          [&] { profile.SelectCertificate(nullptr, modules); });
    Drive({{"no token box", Reject}}, [&] { profile.SelectCertOnToken(nullptr, QStringList()); });
    EXPECT_TRUE(shown_.contains(Ru("Токен не найден")));
}

// A PKCS#12 file: the file chooser, the password prompt and the box of a wrong password.
TEST_F(RussianDialogs, Pkcs12ChooserPasswordAndWrongPassword)
{
    const QString p12 = QString::fromStdString(signer_->p12);
    names_ << p12 << QFileInfo(p12).fileName();
    Profile profile;
    Drive({{"store choice", [](QWidget *w) { Choose(w, Ru("Файл PKCS#12")); }},
           {"file chooser",
            [p12](QWidget *w) {
                auto *chooser = qobject_cast<QFileDialog *>(w);
                ASSERT_NE(nullptr, chooser);
                chooser->selectFile(p12);
                Later([chooser] { static_cast<QDialog *>(chooser)->accept(); });
            }},
           {"password prompt",
            [](QWidget *w) {
                auto *input = qobject_cast<QInputDialog *>(w);
                ASSERT_NE(nullptr, input);
                EXPECT_EQ(QLineEdit::Password, input->textEchoMode());
                input->setTextValue(QStringLiteral("wrong"));
                Later([input] { input->accept(); });
            }},
           {"wrong password box", Reject}},
          [&] { profile.SelectCertificate(nullptr, QStringList()); });
    EXPECT_EQ(nullptr, profile.GetRecord());
    EXPECT_TRUE(shown_.contains(Ru("Ошибка загрузки закрытого ключа, возможно, пароль введен неверно")));
}

// The provider's PIN prompt of the "My" key: its texts in Russian, the container's name and the
// certificate's Cyrillic subject as they are; cancelled, nothing is signed.
TEST_F(RussianDialogs, PinPromptOfAMyKey)
{
    HCERTSTORE store = CertOpenSystemStoreA(0, "My");
    ASSERT_NE(nullptr, store);
    PCCERT_CONTEXT cert = CertEnumCertificatesInStore(store, nullptr);
    ASSERT_NE(nullptr, cert);
    QString label;
    Drive({{"PIN prompt",
            [&label](QWidget *w) {
                auto *input = qobject_cast<QInputDialog *>(w);
                ASSERT_NE(nullptr, input);
                label = input->labelText();
                input->reject();
            }}},
          [&] {
              HCRYPTPROV prov = 0;
              DWORD spec = 0;
              BOOL mustFree = FALSE;
              ASSERT_TRUE(CryptAcquireCertificatePrivateKey(cert, 0, nullptr, &prov, &spec, &mustFree));
              HCRYPTHASH hash = 0;
              ASSERT_TRUE(CryptCreateHash(prov, CALG_GR3411_2012_256, 0, 0, &hash));
              const std::vector<BYTE> digest(32, 0x11);
              ASSERT_TRUE(CryptSetHashParam(hash, HP_HASHVAL, digest.data(), 0));
              std::vector<BYTE> signature(64);
              DWORD length = 64;
              EXPECT_FALSE(CryptSignHashA(hash, spec, nullptr, 0, signature.data(), &length));
              EXPECT_EQ(static_cast<DWORD>(SCARD_W_CANCELLED_BY_USER), GetLastError());
              CryptDestroyHash(hash);
              CryptReleaseContext(prov, 0);
          });
    CertFreeCertificateContext(cert);
    CertCloseStore(store, 0);
    EXPECT_EQ(Ru("Введите PIN-код контейнера ключа\nКонтейнер: c-signer\n"
                 "Сертификат: CN=Пётр Иванов,O=Velumark Test,C=RU"),
              label);
}

// A signing run asks a wrong password or PIN again, and the prompt asked again says so in Russian:
// the run's own password of a PKCS#12 profile and the provider's PIN prompt of the "My" key, each
// answered wrong once and then right; the file is signed. Each line of the prompts' labels is
// checked on its own.
TEST_F(RussianDialogs, PromptsAskedAgainAfterAWrongAnswer)
{
    struct Row {
        const char *what;
        std::string profile;
        std::string right;
        const char *label; // the prompt's label as first shown
    };
    const Row rows[] = {
        {"PKCS#12 password", "pkcs12=" + signer_->p12, signer_->password,
         "Введите пароль ключа ЭП вашего сертификата:"},
        {"container PIN", "My", kPin,
         "Введите PIN-код контейнера ключа\nКонтейнер: c-signer\nСертификат: CN=Пётр Иванов,O=Velumark "
         "Test,C=RU"},
    };
    int round = 0;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        QWidget window;
        FileListBox list(&window);
        Profile profile;
        profile.LoadFromToken(signer_->id.cert.get(), QString::fromStdString(row.profile));
        ASSERT_NE(nullptr, profile.GetRecord());
        BatchHost host;
        host.window = &window;
        host.list = &list;
        host.profile = &profile;
        BatchRuns runs(host);
        const QString file = QString::fromStdString(dir_.file("signed-" + std::to_string(round++) + ".txt"));
        ASSERT_TRUE(vtest::write_file(file.toStdString(), "signed after a wrong answer\n"));
        list.addFile(file, true, ".sig");
        names_ << file;

        std::deque<QString> answers = {QStringLiteral("wrong"), QString::fromStdString(row.right)};
        QStringList labels;
        QTimer timer;
        QObject::connect(&timer, &QTimer::timeout, [&] {
            for (QWidget *widget : QApplication::topLevelWidgets()) {
                auto *prompt = qobject_cast<QInputDialog *>(widget);
                if (prompt == nullptr || !prompt->isVisible()) {
                    continue;
                }
                labels << prompt->labelText();
                EXPECT_EQ(std::vector<std::string>(), EnglishTexts(VisibleTexts(prompt), names_));
                EXPECT_EQ(std::vector<std::string>(), EnglishTexts(prompt->labelText().split('\n'), names_))
                    << prompt->labelText().toStdString();
                if (answers.empty()) {
                    prompt->reject();
                    continue;
                }
                prompt->setTextValue(answers.front());
                answers.pop_front();
                prompt->accept();
            }
        });
        timer.start(10);
        runs.RunSign(BatchOptions());
        timer.stop();

        ASSERT_EQ(2, labels.size()) << labels.join(QStringLiteral(" | ")).toStdString();
        EXPECT_EQ(Ru(row.label), labels[0]);
        EXPECT_EQ(Ru("Введённый ранее PIN-код или пароль неверен\n") + Ru(row.label), labels[1]);
        EXPECT_TRUE(QFileInfo::exists(file + ".sig"));
        EXPECT_EQ(1, list.status(0)) << list.report(0).toStdString();
    }
}

} // namespace
