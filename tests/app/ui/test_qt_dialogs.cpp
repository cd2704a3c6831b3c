// One offscreen smoke test of the Qt dialogs: installed for the process, a
// message box, a key password asked from a worker thread (shown on the GUI
// thread), the certificate chooser and the read-only certificate view come up,
// and the answers given in them come back; Enter in the chooser chooses, also
// after its viewer was used.
#include "qt_dialogs.h"
#include "services/app_dialogs.h"
#include "test_pki.h"
#include "test_process.h"

#include "prompts/prompts.h"

#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <QTreeWidget>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

namespace
{

// Runs act on the next modal dialog that appears (polled on the GUI thread).
void OnNextDialog(std::function<void(QWidget *)> act)
{
    // The timer is parented to the application, so it goes with the application even if no modal
    // dialog ever shows. It fires every 10 ms from inside the dialog's own event loop, because the
    // dialog is opened by a blocking call made after this function returns.
    auto *timer = new QTimer(qApp);
    QObject::connect(timer, &QTimer::timeout, [timer, act] {
        if (QWidget *modal = QApplication::activeModalWidget()) {
            timer->stop();
            // The timer is stopped and queued for deletion before act runs, so act runs once per
            // call. A dialog that act itself opens is not handled by this timer.
            timer->deleteLater();
            act(modal);
        }
    });
    timer->start(10);
}

// Given a null pointer, i2d_X509 allocates the buffer itself. A failed encoding (n <= 0) gives an
// empty string rather than a string built from a negative size.
std::string Der(X509 *cert)
{
    unsigned char *der = nullptr;
    const int n = i2d_X509(cert, &der);
    std::string out(reinterpret_cast<char *>(der), n > 0 ? static_cast<size_t>(n) : 0);
    OPENSSL_free(der);
    return out;
}

TEST(QtDialogs, SmokeOffscreen)
{
    // Each test installs the Qt dialogs itself and uninstalls both tables at its end, so tests do
    // not depend on the order they run in.
    InstallQtDialogs();

    OnNextDialog([](QWidget *w) {
        auto *box = qobject_cast<QMessageBox *>(w);
        ASSERT_NE(nullptr, box);
        EXPECT_EQ("Question text", box->text());
        // The button clicked here is the answer the call below must return: No gives
        // PROMPT_BUTTON_NO.
        box->button(QMessageBox::No)->click();
    });
    EXPECT_EQ(PROMPT_BUTTON_NO, prompts_message_box(PROMPT_KIND_QUESTION, "Title", "Question text",
                                                    PROMPT_BUTTONS_YES_NO_CANCEL));

    OnNextDialog([](QWidget *w) {
        auto *input = qobject_cast<QInputDialog *>(w);
        ASSERT_NE(nullptr, input);
        EXPECT_EQ(QLineEdit::Password, input->textEchoMode());
        // A non-ASCII answer checks that the text reaches the C buffer as UTF-8 bytes, which
        // EXPECT_STREQ compares byte by byte.
        input->setTextValue(QString::fromUtf8("пароль"));
        input->accept();
    });
    // done is atomic because the worker sets it while this thread reads it.
    std::atomic<bool> done{false};
    char answer[64] = {};
    prompt_result asked = PROMPT_CANCELLED;
    // The prompt is asked from a worker thread but shown on the GUI thread. This thread must
    // therefore keep processing events until the worker finishes, or the dialog would never appear
    // and the worker would wait forever.
    std::thread worker([&] {
        asked = prompts_key_password("PIN", "Enter the PIN", "container", 0, PROMPT_NO_LIMIT, answer,
                                     sizeof answer);
        done = true;
    });
    while (!done) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    // asked and answer are read only after join, so the worker's writes to them are visible here.
    worker.join();
    EXPECT_EQ(PROMPT_OK, asked);
    EXPECT_STREQ("пароль", answer);

    test_pki::init();
    // The first common name is Cyrillic, so the chooser's first column must show decoded UTF-8
    // text.
    const test_pki::Identity a =
        test_pki::make_identity({"gost2012_256", "A", {}}, test_pki::user_spec("/CN=Первый"), nullptr);
    const test_pki::Identity b =
        test_pki::make_identity({"gost2012_256", "A", {}}, test_pki::user_spec("/CN=Second"), nullptr);
    const std::string da = Der(a.cert.get());
    const std::string db = Der(b.cert.get());
    // ders and lens are parallel arrays pointing into da and db, which must outlive the chooser
    // call.
    const unsigned char *ders[] = {reinterpret_cast<const unsigned char *>(da.data()),
                                   reinterpret_cast<const unsigned char *>(db.data())};
    const size_t lens[] = {da.size(), db.size()};
    OnNextDialog([](QWidget *w) {
        auto *list = w->findChild<QTreeWidget *>("certificateList");
        ASSERT_NE(nullptr, list);
        ASSERT_EQ(2, list->topLevelItemCount());
        EXPECT_EQ(QString::fromUtf8("Первый"), list->topLevelItem(0)->text(0));
        list->setCurrentItem(list->topLevelItem(1));
        qobject_cast<QDialog *>(w)->accept();
    });
    // chosen starts at 9, a row that does not exist, so the check proves the call wrote the index.
    // Here row 1 was selected and accepted, so it must be 1.
    size_t chosen = 9;
    EXPECT_EQ(PROMPT_OK, prompts_choose_certificate("Choose", "A signer", ders, lens, 2, &chosen));
    EXPECT_EQ(1u, chosen);

    OnNextDialog([](QWidget *w) {
        auto *text = w->findChild<QPlainTextEdit *>("certificateText");
        ASSERT_NE(nullptr, text);
        EXPECT_TRUE(text->isReadOnly());
        EXPECT_TRUE(text->toPlainText().contains("Second"));
        qobject_cast<QDialog *>(w)->reject();
    });
    // ViewCertificate is given DER bytes, and its read-only text must name the subject.
    Dialogs().ViewCertificate(nullptr, QByteArray(db.data(), static_cast<qsizetype>(db.size())));

    OnNextDialog([](QWidget *w) {
        auto *input = qobject_cast<QInputDialog *>(w);
        ASSERT_NE(nullptr, input);
        input->reject();
    });
    QString item;
    // A rejected item dialog makes GetItem return false.
    EXPECT_FALSE(Dialogs().GetItem(nullptr, "Title", "Label", {"one", "two"}, 0, false, &item));
    // QtFileFilter joins newline-separated filters with ";;" and turns "*.*" into "*". For
    // example, "Profile files (*.p12)\nAll files (*.*)" becomes "Profile files (*.p12);;All files
    // (*)".
    EXPECT_EQ("Profile files (*.p12);;All files (*)", QtFileFilter("Profile files (*.p12)\nAll files (*.*)"));
    prompts_install(nullptr);
    InstallAppDialogs(nullptr);
}

// After "View..." was used once, Enter chooses the certificate: OK stays the default button, View
// does not take that role, and the viewer does not open again.
TEST(QtDialogs, EnterChoosesAfterTheViewerWasUsed)
{
    InstallQtDialogs();
    test_pki::init();
    const test_pki::Identity a =
        test_pki::make_identity({"gost2012_256", "A", {}}, test_pki::user_spec("/CN=First"), nullptr);
    const test_pki::Identity b =
        test_pki::make_identity({"gost2012_256", "A", {}}, test_pki::user_spec("/CN=Second"), nullptr);
    const std::string da = Der(a.cert.get());
    const std::string db = Der(b.cert.get());
    const unsigned char *ders[] = {reinterpret_cast<const unsigned char *>(da.data()),
                                   reinterpret_cast<const unsigned char *>(db.data())};
    const size_t lens[] = {da.size(), db.size()};
    // viewers counts each viewer dialog opened while the chooser is up. After Enter it must still
    // be 1.
    int viewers = 0;
    OnNextDialog([&viewers](QWidget *w) {
        auto *picker = qobject_cast<QDialog *>(w);
        auto *list = w->findChild<QTreeWidget *>("certificateList");
        auto *buttons = w->findChild<QDialogButtonBox *>();
        QPushButton *view = nullptr;
        // The View button is found by its text. A missing button box yields an empty list, so the
        // loop is skipped.
        for (QAbstractButton *button : buttons != nullptr ? buttons->buttons() : QList<QAbstractButton *>()) {
            if (button->text() == "View...") {
                view = qobject_cast<QPushButton *>(button);
            }
        }
        // Without these widgets the chooser is rejected, so the blocking call below returns
        // instead of hanging.
        if (picker == nullptr || list == nullptr || view == nullptr) {
            ADD_FAILURE() << "no certificate list or View button";
            if (picker != nullptr) {
                picker->reject();
            }
            return;
        }
        QPushButton *ok = buttons->button(QDialogButtonBox::Ok);
        list->setCurrentItem(list->topLevelItem(1));
        // Each viewer that opens is counted and closed.
        QTimer closer;
        QObject::connect(&closer, &QTimer::timeout, [&viewers, picker] {
            QWidget *modal = QApplication::activeModalWidget();
            // The chooser is modal too, so only a modal that is not the picker and holds the
            // certificate text counts as a viewer.
            if (modal != nullptr && modal != picker &&
                modal->findChild<QPlainTextEdit *>("certificateText")) {
                ++viewers;
                qobject_cast<QDialog *>(modal)->reject();
            }
        });
        closer.start(10);
        QTest::mouseClick(view, Qt::LeftButton);
        EXPECT_EQ(1, viewers);
        // If View became the default or auto-default button after being clicked, Enter would press
        // it and open a second viewer.
        EXPECT_TRUE(ok->isDefault());
        EXPECT_FALSE(view->isDefault());
        EXPECT_FALSE(view->autoDefault());
        // Enter as the user types it: to the widget with the keyboard focus.
        QWidget *focus = QApplication::focusWidget();
        if (focus == nullptr || focus->window() != picker) {
            focus = picker->focusWidget();
        }
        QTest::keyClick(focus != nullptr ? focus : picker, Qt::Key_Return);
        EXPECT_EQ(1, viewers);
        // If Enter did not close the picker, rejecting it keeps the chooser call from blocking,
        // and its result check then fails.
        if (picker->isVisible()) {
            picker->reject();
        }
    });
    size_t chosen = 9;
    EXPECT_EQ(PROMPT_OK, prompts_choose_certificate("Choose", "A signer", ders, lens, 2, &chosen));
    EXPECT_EQ(1u, chosen);
    prompts_install(nullptr);
    InstallAppDialogs(nullptr);
}

// Texts from outside in a message box and in the key password's label are shown, not obeyed.
TEST(QtDialogs, BoxAndPromptTextsArePlain)
{
    InstallQtDialogs();
    QString boxText;
    // Starting from AutoText means the check proves that the box set PlainText itself.
    Qt::TextFormat boxFormat = Qt::AutoText;
    OnNextDialog([&](QWidget *w) {
        auto *box = qobject_cast<QMessageBox *>(w);
        ASSERT_NE(nullptr, box);
        boxText = box->text();
        boxFormat = box->textFormat();
        box->button(QMessageBox::Ok)->click();
    });
    // The text holds markup, a control character and a newline. The expected text keeps the markup
    // literally, shows the control character as its escape text, and keeps the line break.
    prompts_message_box(PROMPT_KIND_ERROR, "Error", "Cannot open '<b>x\u202Etxt.exe'\nsecond line",
                        PROMPT_BUTTONS_OK);
    EXPECT_EQ(QString::fromUtf8("Cannot open '<b>x\\u202Etxt.exe'\nsecond line"), boxText);
    EXPECT_EQ(Qt::PlainText, boxFormat);

    QString label;
    Qt::TextFormat labelFormat = Qt::AutoText;
    OnNextDialog([&](QWidget *w) {
        // The first QLabel child is taken as the prompt's label.
        const auto *shown = w->findChild<QLabel *>();
        ASSERT_NE(nullptr, shown);
        label = shown->text();
        labelFormat = shown->textFormat();
        qobject_cast<QDialog *>(w)->reject();
    });
    char answer[16] = {};
    EXPECT_EQ(PROMPT_CANCELLED, prompts_key_password("PIN", "Enter the PIN", "CN=<img src=x>\u202E", 0,
                                                     PROMPT_NO_LIMIT, answer, sizeof answer));
    // The label is the prompt text and the container name joined by a newline, with the same
    // escaping as the message box.
    EXPECT_EQ(QString::fromUtf8("Enter the PIN\nCN=<img src=x>\\u202E"), label);
    EXPECT_EQ(Qt::PlainText, labelFormat);
    prompts_install(nullptr);
    InstallAppDialogs(nullptr);
}

// An answer that does not fit the asker's buffer is refused, not emptied: a PIN typed too long must
// never reach a key as an empty PIN.
TEST(QtDialogs, AnswersTooLongForTheBufferAreCancelled)
{
    InstallQtDialogs();
    struct Row {
        const char *what;
        const char *login; // nullptr: a key password, else the proxy login
        const char *typed;
        prompt_result expected;
    };
    // Each buffer holds 8 bytes, so 7 characters plus the NUL fit and 8 do not. "пароль" has six
    // characters but takes 12 UTF-8 bytes. The 14-byte login overflows user's 8 bytes.
    const Row rows[] = {
        {"password that fits", nullptr, "1234567", PROMPT_OK},
        {"password one byte too long", nullptr, "12345678", PROMPT_CANCELLED},
        {"password of two-byte characters", nullptr, "пароль", PROMPT_CANCELLED},
        {"proxy password that fits", "user", "1234567", PROMPT_OK},
        {"proxy password too long", "user", "12345678", PROMPT_CANCELLED},
        {"proxy login too long", "login too long", "secret", PROMPT_CANCELLED},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        OnNextDialog([&row](QWidget *w) {
            // A key password comes as an input dialog. The proxy dialog is expected to hold
            // exactly two line edits, the login first and the password second.
            if (auto *input = qobject_cast<QInputDialog *>(w)) {
                input->setTextValue(QString::fromUtf8(row.typed));
            } else {
                const QList<QLineEdit *> edits = w->findChildren<QLineEdit *>();
                ASSERT_EQ(2, edits.size());
                edits[0]->setText(QString::fromUtf8(row.login));
                edits[1]->setText(QString::fromUtf8(row.typed));
            }
            qobject_cast<QDialog *>(w)->accept();
        });
        char user[8] = {};
        char answer[8] = {};
        const prompt_result asked =
            row.login == nullptr
                ? prompts_key_password("PIN", "Enter the PIN", nullptr, 0, PROMPT_NO_LIMIT, answer,
                                       sizeof answer)
                : prompts_proxy_login("proxy:3128", user, sizeof user, answer, sizeof answer);
        EXPECT_EQ(row.expected, asked);
        // A refused answer must leave the buffer empty, never holding part of what was typed.
        EXPECT_STREQ(row.expected == PROMPT_OK ? row.typed : "", answer);
    }
    prompts_install(nullptr);
    InstallAppDialogs(nullptr);
}

// The certificate view reads what the certificate page offers: DER, and PEM with or without text
// before its armour.
TEST(QtDialogs, CertificateViewReadsDerAndPem)
{
    InstallQtDialogs();
    test_pki::init();
    const test_pki::Identity id =
        test_pki::make_identity({"gost2012_256", "A", {}}, test_pki::user_spec("/CN=Viewed"), nullptr);
    const std::string pem = test_pki::to_pem(id.cert.get());
    struct Row {
        const char *what;
        std::string bytes;
        bool readable;
    };
    const Row rows[] = {
        {"DER", Der(id.cert.get()), true},
        {"PEM", pem, true},
        {"PEM after text", "subject=CN = Viewed\n" + pem, true},
        {"neither", "not a certificate", false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        QString shown;
        OnNextDialog([&shown](QWidget *w) {
            if (const auto *text = w->findChild<QPlainTextEdit *>("certificateText")) {
                shown = text->toPlainText();
            }
            qobject_cast<QDialog *>(w)->reject();
        });
        Dialogs().ViewCertificate(nullptr, QByteArray::fromStdString(row.bytes));
        // A readable row shows the subject line and an unreadable one shows exactly the error
        // text, so each row passes exactly one of these two checks.
        EXPECT_EQ(row.readable, shown.contains("Subject: CN=Viewed")) << shown.toStdString();
        EXPECT_EQ(!row.readable, shown == "The certificate cannot be read.");
    }
    prompts_install(nullptr);
    InstallAppDialogs(nullptr);
}

} // namespace

int main(int argc, char **argv)
{
    // Qt's runtime folder, which it would otherwise make as TMPDIR/runtime-<user> and leave.
    const vtest::TempDir runtime_dir;
    // The environment is set before the QApplication is made, so the offscreen platform and the
    // runtime folder apply to it. runtime_dir, declared first, is destroyed after the application.
    setenv("XDG_RUNTIME_DIR", runtime_dir.path().c_str(), 1);
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ::testing::InitGoogleTest(&argc, argv);
    // The QApplication is built after InitGoogleTest, so gtest's flags are already removed from
    // argv when Qt reads it.
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
