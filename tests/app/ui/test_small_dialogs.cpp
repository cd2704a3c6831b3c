// The About box, the document preview and the token certificate choice: what they show, how they
// close, and how the program's dialogs run them (the scripted double works them here).
#include "about_dlg.h"
#include "scripted_dialogs.h"
#include "scripted_prompts.h"
#include "select_cert_on_token_dlg.h"
#include "test_pki.h"
#include "ui_test_main.h"
#include "view_doc_dlg.h"

#include "base/kvt_ptr.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>

#include <openssl/x509.h>

#include <gtest/gtest.h>

#include <string>

namespace
{

using test_prompts::DialogKind;
using test_prompts::ScriptedDialogs;
using test_prompts::ScriptedPrompts;

// The document text as the preview shows it, read from the plain-text edit named pteDocument.
QString Shown(ViewDocDlg &view)
{
    return view.findChild<QPlainTextEdit *>("pteDocument")->toPlainText();
}

// The preview shows the bytes up to the first zero byte or up to kPreviewLimit bytes, whichever
// comes first, decoded as UTF-8. The window title is the path as given.
TEST(ViewDocDlg, PreviewStopsAtZeroByteAndAtOneMebibyte)
{
    const qsizetype mib = ViewDocDlg::kPreviewLimit;
    ASSERT_EQ(1024 * 1024, mib);
    struct Row {
        const char *what;
        QByteArray document;
        QString shown;
    };
    // The limit rows work in bytes. mib + 10 bytes of 'x' show mib characters. A zero at byte mib
    // + 1 lies past the cut, so the mib 'y' show. 'я' is two bytes: after mib - 1 'a' the limit
    // falls inside it and it is dropped, but after mib - 2 'a' it ends exactly at byte mib and
    // shows.
    const Row rows[] = {
        {"text", "plain text\nsecond line", "plain text\nsecond line"},
        {"cut at zero", QByteArray("abc\0def", 7), "abc"},
        {"zero first", QByteArray("\0abc", 4), ""},
        {"empty", QByteArray(), ""},
        {"UTF-8", QByteArray("Документ"), QString::fromUtf8("Документ")},
        {"limit", QByteArray(mib + 10, 'x'), QString(mib, 'x')},
        {"zero beyond the limit", QByteArray(mib, 'y') + QByteArray("z\0", 2), QString(mib, 'y')},
        {"character cut by the limit", QByteArray(mib - 1, 'a') + QByteArray("яz"), QString(mib - 1, 'a')},
        {"character ending at the limit", QByteArray(mib - 2, 'a') + QByteArray("яz"),
         QString(mib - 2, 'a') + QString::fromUtf8("я")},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        // A fresh dialog for each row, so no row sees the text left by the one before.
        ViewDocDlg view;
        view.setDocument("/data/file.txt", row.document);
        EXPECT_EQ(row.shown, Shown(view));
        EXPECT_EQ("/data/file.txt", view.windowTitle());
    }
}

TEST(ViewDocDlg, LabelAndAnswers)
{
    ScriptedDialogs dialogs(true);
    ViewDocDlg view;
    // The label's format is PlainText, so the "<b>" stays literal instead of making text bold.
    view.setLabel("Are you sure want to sign this file? <b>not bold</b>");
    const auto *label = view.findChild<QLabel *>("label");
    EXPECT_EQ("Are you sure want to sign this file? <b>not bold</b>", label->text());
    EXPECT_EQ(Qt::PlainText, label->textFormat());
    view.setDocument("a.txt", "text");
    // This answer clicks the real OK button. The result, 1, comes from the dialog's own accept
    // path.
    dialogs.answer_dialog([](QObject *dialog) {
        auto *v = qobject_cast<ViewDocDlg *>(dialog);
        EXPECT_NE(nullptr, v);
        v->findChild<QDialogButtonBox *>("buttonBox")->button(QDialogButtonBox::Ok)->click();
        return v->result();
    });
    EXPECT_EQ(1, Dialogs().ExecDialog(&view));
    // A bare 0 with no click, which ExecDialog hands back as it is.
    dialogs.answer_dialog(0);
    EXPECT_EQ(0, Dialogs().ExecDialog(&view));
    // Each ExecDialog is recorded. The record names the dialog's class and takes its title from
    // the document path set above.
    const auto records = dialogs.records();
    ASSERT_EQ(2u, records.size());
    EXPECT_EQ(DialogKind::dialog, records[0].kind);
    EXPECT_EQ("ViewDocDlg", records[0].text);
    EXPECT_EQ("a.txt", records[0].title);
}

TEST(AboutDlg, InfoIsPlainTextAndOkAccepts)
{
    AboutDlg about;
    about.setInfo("Product name: Velumark\n<b>Orvane-Soft</b>");
    const auto *label = about.findChild<QLabel *>("m_lblInfo");
    EXPECT_EQ("Product name: Velumark\n<b>Orvane-Soft</b>", label->text());
    EXPECT_EQ(Qt::PlainText, label->textFormat());
    // open() shows the dialog without a nested event loop, so the click returns at once and the
    // result can be read right after.
    about.open();
    about.findChild<QPushButton *>("btnOK")->click();
    EXPECT_EQ(QDialog::Accepted, about.result());
    EXPECT_FALSE(about.isVisible());
}

TEST(AboutDlg, RussianTexts)
{
    AboutDlg about;
    // While this object lives, the Russian catalogue is installed and the language change is
    // delivered at once, so the already built dialog shows translated texts. Its destructor
    // removes the catalogue again.
    const ui_test::Language russian("ru");
    EXPECT_EQ("О программе", about.windowTitle());
    EXPECT_EQ("ОК", about.findChild<QPushButton *>("btnOK")->text());
}

// Two certificates of a token.
struct TokenCertificates {
    test_pki::Identity first;
    test_pki::Identity second;
    // The stack starts empty. The pushes below fill it in order, so index 0 is first and index 1
    // is second.
    kvt_ptr<STACK_OF(X509)> stack{sk_X509_new_null()};
    TokenCertificates()
    {
        // One subject with Cyrillic parts in three fields and one with a Latin CN only, to check
        // both the field order and the encoding the list shows.
        first = test_pki::make_identity({"gost2012_256", "A", {}},
                                        test_pki::user_spec("/C=RU/O=Орвейн/CN=Первый подписант"), nullptr);
        second = test_pki::make_identity({"gost2012_256", "A", {}}, test_pki::user_spec("/CN=Second signer"),
                                         nullptr);
        // The stack holds references of its own, as a token's list does.
        X509_up_ref(first.cert.get());
        sk_X509_push(stack.get(), first.cert.get());
        X509_up_ref(second.cert.get());
        sk_X509_push(stack.get(), second.cert.get());
    }
};

QListWidget *Certs(SelectCertOnTokenDlg &dialog)
{
    return dialog.findChild<QListWidget *>("lwCerts");
}

TEST(SelectCertOnTokenDlg, ListsTheSubjectsInStackOrder)
{
    const TokenCertificates token;
    SelectCertOnTokenDlg dialog;
    // setCertificates returns the number of items listed, and a null stack gives 0 and an empty
    // list.
    EXPECT_EQ(2, dialog.setCertificates(token.stack.get()));
    ASSERT_EQ(2, Certs(dialog)->count());
    EXPECT_EQ("CN=Первый подписант, O=Орвейн, C=RU", Certs(dialog)->item(0)->text());
    EXPECT_EQ("CN=Second signer", Certs(dialog)->item(1)->text());
    EXPECT_EQ(QListWidgetItem::Type, Certs(dialog)->item(0)->type());
    // The item keeps the very X509 pointer of the stack, compared here by address.
    EXPECT_EQ(token.first.cert.get(), dynamic_cast<CertListItem *>(Certs(dialog)->item(0))->certificate());

    SelectCertOnTokenDlg none;
    EXPECT_EQ(0, none.setCertificates(nullptr));
    EXPECT_EQ(0, Certs(none)->count());
}

// OK without a choice warns and the dialog stays open; with a choice it closes accepted with that
// certificate; Cancel closes with none. Also with an empty stack, where OK always warns.
TEST(SelectCertOnTokenDlg, OkWithoutSelectionStaysOpen)
{
    const TokenCertificates token;
    ScriptedPrompts prompts(true);
    SelectCertOnTokenDlg dialog;
    dialog.setCertificates(token.stack.get());
    dialog.open();
    auto *ok = dialog.findChild<QDialogButtonBox *>("buttonBox")->button(QDialogButtonBox::Ok);
    // The OK warning box goes through the scripted prompts, so its answer must be queued before
    // the click.
    prompts.answer_message_box(PROMPT_BUTTON_OK);
    ok->click();
    EXPECT_TRUE(dialog.isVisible());
    EXPECT_EQ(nullptr, dialog.selectedCertificate());
    ASSERT_EQ(1u, prompts.records().size());
    EXPECT_EQ(PROMPT_KIND_WARNING, prompts.records()[0].message_kind);
    // No catalogue is installed yet, so the warning comes in English.
    EXPECT_EQ("Warning", prompts.records()[0].title);
    EXPECT_EQ("No certificate selected", prompts.records()[0].text);

    // Selecting row 1 makes OK accept with the second certificate.
    Certs(dialog)->setCurrentRow(1);
    ok->click();
    EXPECT_FALSE(dialog.isVisible());
    EXPECT_EQ(QDialog::Accepted, dialog.result());
    EXPECT_EQ(token.second.cert.get(), dialog.selectedCertificate());

    SelectCertOnTokenDlg cancelled;
    cancelled.setCertificates(token.stack.get());
    cancelled.open();
    cancelled.findChild<QDialogButtonBox *>("buttonBox")->button(QDialogButtonBox::Cancel)->click();
    EXPECT_EQ(QDialog::Rejected, cancelled.result());
    EXPECT_EQ(nullptr, cancelled.selectedCertificate());

    // Without setCertificates the list is empty, and calling accept() directly runs the same check
    // as the OK button.
    SelectCertOnTokenDlg empty;
    empty.open();
    // The catalogue is installed before accept(), so this second warning comes in Russian and
    // lands at record index 1.
    const ui_test::Language russian("ru");
    prompts.answer_message_box(PROMPT_BUTTON_OK);
    empty.accept();
    EXPECT_TRUE(empty.isVisible());
    ASSERT_EQ(2u, prompts.records().size());
    EXPECT_EQ("Предупреждение", prompts.records()[1].title);
    EXPECT_EQ("Не выбран сертификат", prompts.records()[1].text);
}

// The services ask for a token certificate through the program's dialogs; the scripted double
// answers with an index into the stack or cancels.
TEST(SelectCertOnTokenDlg, ThroughTheProgramsDialogs)
{
    const TokenCertificates token;
    ScriptedDialogs dialogs(true);
    // Answers are used in call order: the first call gets index 1 and the second gets nullopt,
    // which cancels and gives nullptr.
    dialogs.answer_token_certificate(1);
    dialogs.answer_token_certificate(std::nullopt);
    EXPECT_EQ(token.second.cert.get(), Dialogs().SelectTokenCertificate(nullptr, token.stack.get()));
    EXPECT_EQ(nullptr, Dialogs().SelectTokenCertificate(nullptr, token.stack.get()));
    const auto records = dialogs.records();
    ASSERT_EQ(2u, records.size());
    EXPECT_EQ(DialogKind::token_certificate, records[0].kind);
    ASSERT_EQ(2, records[0].items.size());
    // The record lists each subject in slash form, unlike the comma form of the dialog's list.
    EXPECT_EQ("/CN=Second signer", records[0].items[1]);
}

} // namespace
