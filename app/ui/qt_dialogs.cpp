/*
 * Puts up the Qt dialogs that the program and its prompts interface ask for. Four plain functions
 * answer the prompts interface. Each builds a dialog whose parent comes from DialogParent, runs it
 * modally and copies what was typed or chosen into the caller's buffers. The key password prompt
 * and the certificate chooser also turn the provider layer's text ids into the program's language
 * through kLayerTexts. InstallQtDialogs hands these functions to InstallPromptsOnGuiThread and
 * registers g_dialogs, whose QtDialogs methods forward each request to a standard Qt dialog, with
 * file filters converted by QtFileFilter.
 */
#include "qt_dialogs.h"

#include "select_cert_on_token_dlg.h"
#include "services/app_utils.h"
#include "services/conversions.h"
#include "services/gui_thread_prompts.h"

#include "base/kvt_ptr.h"
#include "base/kvt_secret.h"
#include "prompts/prompts.h"
#include "wincrypt/wincrypt_texts.h"

#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFontDatabase>
#include <QFormLayout>
#include <QHeaderView>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <openssl/bio.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>
#include <string_view>

namespace
{

// The provider layer's texts in the program's language, keyed by the layer's text ids. A whole
// text has the id as its source; a line prefix has the id followed by "%1", the line's name.
struct LayerTextRow {
    // Either a whole text id or, for a line prefix, the id that starts the line; LayerLine
    // compares it as UTF-8 bytes.
    const char *id;
    // The text handed to translation; it must equal id, optionally followed by "%1", and the
    // static_assert below checks this.
    const char *source;
};

// LayerLine searches the rows in order, and the first matching row wins.
constexpr LayerTextRow kLayerTexts[] = {
    {WINCRYPT_TEXT_PIN_TITLE, QT_TRANSLATE_NOOP("Prompts", "Key container PIN")},
    {WINCRYPT_TEXT_PIN_PROMPT, QT_TRANSLATE_NOOP("Prompts", "Enter the PIN of the key container")},
    {WINCRYPT_TEXT_NEW_PIN_TITLE, QT_TRANSLATE_NOOP("Prompts", "New key container PIN")},
    {WINCRYPT_TEXT_NEW_PIN_PROMPT, QT_TRANSLATE_NOOP("Prompts", "Enter a PIN for the new key container")},
    {WINCRYPT_TEXT_PICKER_TITLE, QT_TRANSLATE_NOOP("Prompts", "Select Certificate")},
    {WINCRYPT_TEXT_PICKER_PROMPT, QT_TRANSLATE_NOOP("Prompts", "Select a certificate")},
    {WINCRYPT_TEXT_CONTAINER_LINE, QT_TRANSLATE_NOOP("Prompts", "Container: %1")},
    {WINCRYPT_TEXT_CERTIFICATE_LINE, QT_TRANSLATE_NOOP("Prompts", "Certificate: %1")},
};

// Whether source is id, or id followed by "%1".
constexpr bool SourceOfId(const char *id, const char *source)
{
    // Walks both strings while they agree, stopping at the end of id or at the first differing
    // character.
    while (*id != '\0' && *id == *source) {
        id++;
        source++;
    }
    // For id "ab", the sources "ab" and "ab%1" pass, while "abc", "ab%" and "ab%2" fail.
    return *id == '\0' && (*source == '\0' || (source[0] == '%' && source[1] == '1' && source[2] == '\0'));
}

// Evaluated at compile time, so a row whose source is not its id (plus an optional "%1") stops the
// build; the untranslated text therefore always equals the id that LayerLine matched.
constexpr bool LayerTextsAgree()
{
    for (const LayerTextRow &text : kLayerTexts) {
        if (!SourceOfId(text.id, text.source)) {
            return false;
        }
    }
    return true;
}

static_assert(LayerTextsAgree(), "a source text of the table differs from its id");

// Sources may differ from ids only by a trailing "%1", so any difference marks a prefix row.
bool IsLinePrefix(const LayerTextRow &text)
{
    return std::strcmp(text.id, text.source) != 0;
}

// One text of a layer (a title, a prompt, a line of further text) in the program's language; a
// text the table does not know, such as the toolkit's own, stays as it is.
QString LayerLine(const QString &line)
{
    // Converted to UTF-8 because the ids are byte strings.
    const QByteArray utf8 = line.toUtf8();
    for (const LayerTextRow &text : kLayerTexts) {
        // A whole-text row needs an exact match of the entire line.
        if (!IsLinePrefix(text) && utf8 == text.id) {
            return QCoreApplication::translate("Prompts", text.source);
        }
        // A prefix row matches any line that starts with its id, and the rest of the line fills
        // %1. For id "ab" and line "abXY", the result is the translation of "ab%1" with %1 set to
        // "XY".
        if (IsLinePrefix(text) && utf8.startsWith(text.id)) {
            return QCoreApplication::translate("Prompts", text.source)
                .arg(QString::fromUtf8(utf8.mid(static_cast<qsizetype>(std::strlen(text.id)))));
        }
    }
    // A line that no row matches comes back untouched.
    return line;
}

// A layer's text of one or more lines in the program's language, line by line.
QString LayerText(const char *text)
{
    // A null text reads as empty. Each line is translated on its own, so one text may mix whole
    // texts and prefixed lines, and the line count is kept.
    QStringList lines = QString::fromUtf8(text != nullptr ? text : "").split(QLatin1Char('\n'));
    for (QString &line : lines) {
        line = LayerLine(line);
    }
    return lines.join(QLatin1Char('\n'));
}

// Reads the memory BIO's whole contents through its internal pointer; a length of zero or less
// gives an empty string.
QString BioText(BIO *bio)
{
    char *data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    return n > 0 ? QString::fromUtf8(data, static_cast<qsizetype>(n)) : QString();
}

// A label that shows texts from outside: never read as rich text.
QLabel *PlainLabel(const QString &text, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    return label;
}

// A certificate from DER or PEM bytes (see DecodeCertificateFile).
kvt_ptr<X509> Decode(const QByteArray &bytes)
{
    // Callers test the result for null and then show a fallback text or a blank row.
    return kvt_ptr<X509>(DecodeCertificateFile(bytes));
}

// The read-only view of one certificate: its fields as the crypto library prints them.
void ShowCertificate(QWidget *parent, const QByteArray &der)
{
    // With empty or unreadable bytes, the fixed "cannot be read" text is shown and the summary
    // label is left out.
    const kvt_ptr<X509> cert = Decode(der);
    QString text = QCoreApplication::translate("CertificateView", "The certificate cannot be read.");
    if (cert) {
        const kvt_ptr<BIO> bio(BIO_new(BIO_s_mem()));
        // Dumps every field in readable form, with names printed using kNamePrintFlags; on failure
        // the fallback text stays.
        if (bio && X509_print_ex(bio.get(), cert.get(), kNamePrintFlags, 0) == 1) {
            text = DisplayLines(BioText(bio.get()));
        }
    }
    // The dialog lives on the stack, and the layout, labels and buttons are its children, so they
    // are deleted with it when the function returns.
    QDialog dialog(parent);
    dialog.setWindowTitle(QCoreApplication::translate("CertificateView", "Certificate"));
    auto *layout = new QVBoxLayout(&dialog);
    if (cert) {
        auto *summary = PlainLabel(QCoreApplication::translate(
                                       "CertificateView", "Issued to: %1\nIssued by: %2\nValid from %3 to %4")
                                       .arg(DisplayText(X509NameToString(X509_get_subject_name(cert.get()))),
                                            DisplayText(X509NameToString(X509_get_issuer_name(cert.get()))),
                                            Asn1TimeToText(X509_get0_notBefore(cert.get())),
                                            Asn1TimeToText(X509_get0_notAfter(cert.get()))),
                                   &dialog);
        summary->setObjectName(QStringLiteral("certificateSummary"));
        // Lets the user copy the subject and issuer lines.
        summary->setTextInteractionFlags(Qt::TextSelectableByMouse);
        layout->addWidget(summary);
    }
    auto *details = new QPlainTextEdit(text, &dialog);
    details->setObjectName(QStringLiteral("certificateText"));
    details->setReadOnly(true);
    details->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    layout->addWidget(details);
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Close, &dialog);
    // Close has the reject role, so its rejected signal closes the dialog.
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    layout->addWidget(buttons);
    dialog.resize(640, 480);
    // Blocks until the dialog closes; the result is ignored because the view only shows the
    // certificate.
    dialog.exec();
}

// ---- The prompts handlers ---------------------------------------------------------------------

// Copies an answer typed into a prompt's buffer, NUL-terminated; false (and nothing copied) when it
// does not fit, so that an answer is never cut short.
bool CopyAnswer(std::string_view answer, char *buf, size_t size)
{
    // size counts the terminating NUL. With size 8, a 7-byte answer is copied and an 8-byte answer
    // is refused; with size 0, every answer is refused.
    if (answer.size() >= size) {
        return false;
    }
    std::memcpy(buf, answer.data(), answer.size());
    buf[answer.size()] = '\0';
    return true;
}

// The two unnamed size_t arguments are unused. An answer that does not fit buf_size with its NUL
// yields PROMPT_CANCELLED even after OK, so the caller never receives a cut answer.
prompt_result KeyPassword(void *, const char *title, const char *text, const char *extra, size_t, size_t,
                          char *buf, size_t buf_size)
{
    QInputDialog dialog(DialogParent(nullptr));
    dialog.setWindowTitle(LayerText(title));
    QString label = LayerText(text);
    // The further text is appended on its own line, and only when it is non-empty.
    if (extra != nullptr && extra[0] != '\0') {
        label += QLatin1Char('\n') + LayerText(extra);
    }
    // The further text names the key's container and certificate.
    dialog.setLabelText(DisplayLines(label));
    // QInputDialog creates its label itself, so every QLabel child is switched to plain text after
    // the label text is set.
    for (QLabel *shown : dialog.findChildren<QLabel *>()) {
        shown->setTextFormat(Qt::PlainText);
    }
    dialog.setTextEchoMode(QLineEdit::Password);
    const bool accepted = dialog.exec() == QDialog::Accepted;
    // The typed text is taken out and the dialog's field is emptied before the answer is converted
    // to a kvt_secret.
    QString typed = dialog.textValue();
    dialog.setTextValue(QString());
    const kvt_secret answer = SecretFromText(typed);
    // Cancel and a too-long answer both give PROMPT_CANCELLED, and buf stays unwritten in either
    // case.
    return accepted && CopyAnswer(answer.view(), buf, buf_size) ? PROMPT_OK : PROMPT_CANCELLED;
}

// A null proxy name shows as empty. The login is copied before the password, so when the login
// fits but the password does not, user has already been written while the result is
// PROMPT_CANCELLED.
prompt_result ProxyLogin(void *, const char *proxy, char *user, size_t user_size, char *password,
                         size_t password_size)
{
    QDialog dialog(DialogParent(nullptr));
    dialog.setWindowTitle(QCoreApplication::translate("ProxyLoginDialog", "Proxy authentication"));
    auto *form = new QFormLayout(&dialog);
    // The proxy name comes from outside, so it passes through DisplayText into a plain-text label.
    form->addRow(PlainLabel(QCoreApplication::translate("ProxyLoginDialog", "The proxy %1 asks for a login.")
                                .arg(DisplayText(QString::fromUtf8(proxy != nullptr ? proxy : ""))),
                            &dialog));
    auto *userEdit = new QLineEdit(&dialog);
    auto *passwordEdit = new QLineEdit(&dialog);
    passwordEdit->setEchoMode(QLineEdit::Password);
    form->addRow(QCoreApplication::translate("ProxyLoginDialog", "Login:"), userEdit);
    form->addRow(QCoreApplication::translate("ProxyLoginDialog", "Password:"), passwordEdit);
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    form->addRow(buttons);
    const bool accepted = dialog.exec() == QDialog::Accepted;
    // The login is read as plain UTF-8 bytes; the password goes through SecretFromText, as in
    // KeyPassword.
    const QByteArray login = userEdit->text().toUtf8();
    QString typed = passwordEdit->text();
    passwordEdit->clear();
    const kvt_secret secret = SecretFromText(typed);
    return accepted &&
                   CopyAnswer(std::string_view(login.constData(), static_cast<size_t>(login.size())), user,
                              user_size) &&
                   CopyAnswer(secret.view(), password, password_size)
               ? PROMPT_OK
               : PROMPT_CANCELLED;
}

// ders and der_lens are parallel arrays of count entries. *chosen receives an index into them and
// is written only when the result is PROMPT_OK.
prompt_result ChooseCertificate(void *, const char *title, const char *text, const unsigned char *const *ders,
                                const size_t *der_lens, size_t count, size_t *chosen)
{
    QDialog dialog(DialogParent(nullptr));
    dialog.setWindowTitle(LayerText(title));
    auto *layout = new QVBoxLayout(&dialog);
    if (text != nullptr && text[0] != '\0') {
        layout->addWidget(PlainLabel(DisplayLines(LayerText(text)), &dialog));
    }
    auto *list = new QTreeWidget(&dialog);
    list->setObjectName(QStringLiteral("certificateList"));
    list->setRootIsDecorated(false);
    list->setHeaderLabels({QCoreApplication::translate("CertificateList", "Issued to"),
                           QCoreApplication::translate("CertificateList", "Issued by"),
                           QCoreApplication::translate("CertificateList", "Valid until")});
    // One row per entry, even when the bytes do not decode; such a row stays blank but can still
    // be chosen.
    for (size_t i = 0; i < count; i++) {
        // fromRawData wraps the caller's bytes without copying them, which is enough because they
        // are needed only during Decode.
        const kvt_ptr<X509> cert = Decode(QByteArray::fromRawData(reinterpret_cast<const char *>(ders[i]),
                                                                  static_cast<qsizetype>(der_lens[i])));
        auto *item = new QTreeWidgetItem(list);
        if (cert) {
            item->setText(0, DisplayText(CommonNameOf(X509_get_subject_name(cert.get()))));
            item->setText(1, DisplayText(CommonNameOf(X509_get_issuer_name(cert.get()))));
            item->setText(2, Asn1TimeToText(X509_get0_notAfter(cert.get())));
        }
        // The array index is stored on the row, and the choice is read back from this data rather
        // than from the row's position.
        item->setData(0, Qt::UserRole, QVariant::fromValue(static_cast<qulonglong>(i)));
    }
    list->header()->setSectionResizeMode(QHeaderView::ResizeToContents);
    // The first row is preselected so that Enter alone picks it. With count 0, no row is current
    // and OK ends in PROMPT_CANCELLED.
    if (count > 0) {
        list->setCurrentItem(list->topLevelItem(0));
    }
    layout->addWidget(list);
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
    QPushButton *view = buttons->addButton(QCoreApplication::translate("CertificateList", "View..."),
                                           QDialogButtonBox::ActionRole);
    // Enter chooses the certificate, whatever was used before: OK is the default button, and View
    // never takes that role over when it has the focus (it is pressed with a click or Space).
    view->setAutoDefault(false);
    buttons->button(QDialogButtonBox::Ok)->setDefault(true);
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    // A double click on a row chooses it at once.
    QObject::connect(list, &QTreeWidget::itemDoubleClicked, &dialog, &QDialog::accept);
    // The lambda captures by reference; it can run only inside dialog.exec(), while list, ders and
    // der_lens are all still alive.
    QObject::connect(view, &QPushButton::clicked, &dialog, [&] {
        if (const QTreeWidgetItem *item = list->currentItem()) {
            const auto i = static_cast<size_t>(item->data(0, Qt::UserRole).toULongLong());
            // The viewer gets its own copy of the bytes and opens as a modal dialog over this one.
            ShowCertificate(&dialog, QByteArray(reinterpret_cast<const char *>(ders[i]),
                                                static_cast<qsizetype>(der_lens[i])));
        }
        // Back from the viewer the keys serve the list: the arrows move the choice, Enter takes it.
        list->setFocus(Qt::OtherFocusReason);
    });
    layout->addWidget(buttons);
    dialog.resize(560, 320);
    // An accept with no current row, as with an empty list, counts as cancellation.
    if (dialog.exec() != QDialog::Accepted || list->currentItem() == nullptr) {
        return PROMPT_CANCELLED;
    }
    *chosen = static_cast<size_t>(list->currentItem()->data(0, Qt::UserRole).toULongLong());
    return PROMPT_OK;
}

// Pairs a Qt standard button with the prompts interface's button code, so that the pressed button
// can be mapped back.
struct ButtonMap {
    QMessageBox::StandardButton qt;
    int prompt;
};

const ButtonMap kButtons[] = {
    {QMessageBox::Ok, PROMPT_BUTTON_OK},         {QMessageBox::Cancel, PROMPT_BUTTON_CANCEL},
    {QMessageBox::Abort, PROMPT_BUTTON_ABORT},   {QMessageBox::Retry, PROMPT_BUTTON_RETRY},
    {QMessageBox::Ignore, PROMPT_BUTTON_IGNORE}, {QMessageBox::Yes, PROMPT_BUTTON_YES},
    {QMessageBox::No, PROMPT_BUTTON_NO},
};

// kind picks the icon, with unlisted kinds getting Information, and buttons picks the button set.
// For example, PROMPT_BUTTONS_YES_NO with PROMPT_DEFAULT_BUTTON2 shows Yes and No with No as the
// default.
int MessageBox(void *, int kind, const char *title, const char *text, int buttons)
{
    QMessageBox::Icon icon = QMessageBox::Information;
    switch (kind) {
    case PROMPT_KIND_WARNING:
        icon = QMessageBox::Warning;
        break;
    case PROMPT_KIND_ERROR:
        icon = QMessageBox::Critical;
        break;
    case PROMPT_KIND_QUESTION:
        icon = QMessageBox::Question;
        break;
    default:
        break;
    }
    QMessageBox::StandardButtons set = QMessageBox::Ok;
    QMessageBox::StandardButton preset = QMessageBox::Ok;
    QMessageBox::StandardButton second = QMessageBox::NoButton;
    // The default-button flag is masked off before the set is chosen. Values not listed keep a
    // lone OK button, for which the flag has no effect because second stays NoButton.
    switch (buttons & ~PROMPT_DEFAULT_BUTTON2) {
    case PROMPT_BUTTONS_OK_CANCEL:
        set = QMessageBox::Ok | QMessageBox::Cancel;
        second = QMessageBox::Cancel;
        break;
    case PROMPT_BUTTONS_ABORT_RETRY_IGNORE:
        set = QMessageBox::Abort | QMessageBox::Retry | QMessageBox::Ignore;
        preset = QMessageBox::Abort;
        second = QMessageBox::Retry;
        break;
    case PROMPT_BUTTONS_YES_NO_CANCEL:
        set = QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel;
        // Yes/No/Cancel starts on No, and the second-button flag leaves it on No.
        preset = QMessageBox::No;
        second = QMessageBox::No;
        break;
    case PROMPT_BUTTONS_YES_NO:
        set = QMessageBox::Yes | QMessageBox::No;
        preset = QMessageBox::Yes;
        second = QMessageBox::No;
        break;
    case PROMPT_BUTTONS_RETRY_CANCEL:
        set = QMessageBox::Retry | QMessageBox::Cancel;
        preset = QMessageBox::Retry;
        second = QMessageBox::Cancel;
        break;
    default:
        break;
    }
    // The flag moves the default only when the set has a second button.
    if ((buttons & PROMPT_DEFAULT_BUTTON2) != 0 && second != QMessageBox::NoButton) {
        preset = second;
    }
    // The title is shown as given, without translation; a null title or text becomes empty.
    QMessageBox box(icon, QString::fromUtf8(title != nullptr ? title : ""),
                    DisplayLines(QString::fromUtf8(text != nullptr ? text : "")), set, DialogParent(nullptr));
    // Texts carry file names and the like: never read as rich text.
    box.setTextFormat(Qt::PlainText);
    box.setDefaultButton(preset);
    const int pressed = box.exec();
    // exec returns the pressed standard button, which is looked up in kButtons; a value found in
    // no row returns 0.
    for (const ButtonMap &b : kButtons) {
        if (b.qt == pressed) {
            return b.prompt;
        }
    }
    return 0;
}

// The QtDialogs object given to InstallAppDialogs; it has static storage, so it lives as long as
// the process.
QtDialogs g_dialogs;

} // namespace

// A null parent or one that is not a widget falls through. With no active modal widget and no
// active window, the result is null and the dialog has no parent.
QWidget *DialogParent(QObject *parent)
{
    if (auto *widget = qobject_cast<QWidget *>(parent)) {
        return widget;
    }
    if (QWidget *modal = QApplication::activeModalWidget()) {
        return modal;
    }
    return QApplication::activeWindow();
}

QString QtFileFilter(const QString &filter)
{
    // For example, "Text (*.txt)\nAll (*.*)" becomes "Text (*.txt);;All (*)". Every "*.*" is
    // replaced, wherever it stands.
    QString qt = filter;
    qt.replace(QLatin1String("*.*"), QLatin1String("*"));
    qt.replace(QLatin1Char('\n'), QLatin1String(";;"));
    return qt;
}

// Returns the title of the top-level window holding the parent, not of the parent widget itself,
// and empty when no parent is found.
QString QtDialogs::ParentTitle(QObject *parent)
{
    const QWidget *widget = DialogParent(parent);
    return widget != nullptr ? widget->window()->windowTitle() : QString();
}

// out is written only on OK; Cancel leaves it unchanged and returns false. A null out still
// reports whether OK was pressed.
bool QtDialogs::GetText(QObject *parent, const QString &title, const QString &label, const QString &text,
                        QString *out)
{
    bool ok = false;
    const QString answer =
        QInputDialog::getText(DialogParent(parent), title, label, QLineEdit::Normal, text, &ok);
    if (ok && out != nullptr) {
        *out = answer;
    }
    return ok;
}

// current is the index preselected in the list, and editable lets the user type a value that is
// not in items. out is written only on OK.
bool QtDialogs::GetItem(QObject *parent, const QString &title, const QString &label, const QStringList &items,
                        int current, bool editable, QString *out)
{
    bool ok = false;
    const QString answer =
        QInputDialog::getItem(DialogParent(parent), title, label, items, current, editable, &ok);
    if (ok && out != nullptr) {
        *out = answer;
    }
    return ok;
}

// Returns an empty string when the user cancels, as QFileDialog does.
QString QtDialogs::GetOpenFileName(QObject *parent, const QString &caption, const QString &dir,
                                   const QString &filter)
{
    return QFileDialog::getOpenFileName(DialogParent(parent), caption, dir, QtFileFilter(filter));
}

QStringList QtDialogs::GetOpenFileNames(QObject *parent, const QString &caption, const QString &dir,
                                        const QString &filter)
{
    return QFileDialog::getOpenFileNames(DialogParent(parent), caption, dir, QtFileFilter(filter));
}

QString QtDialogs::GetSaveFileName(QObject *parent, const QString &caption, const QString &dir,
                                   const QString &filter)
{
    return QFileDialog::getSaveFileName(DialogParent(parent), caption, dir, QtFileFilter(filter));
}

QString QtDialogs::GetExistingDirectory(QObject *parent, const QString &caption, const QString &dir)
{
    return QFileDialog::getExistingDirectory(DialogParent(parent), caption, dir);
}

// Builds the QFileDialog itself so that the mode, options and preselected name can be set. It
// returns the first selected path, or an empty string on cancel or an empty selection.
QString QtDialogs::ChooseFile(QObject *parent, const FileChooserRequest &request)
{
    QFileDialog dialog(DialogParent(parent), request.caption);
    dialog.setNameFilter(QtFileFilter(request.filter));
    if (!request.directory.isEmpty()) {
        dialog.setDirectory(request.directory);
    }
    switch (request.mode) {
    case FileChooserMode::ExistingDirectory:
        dialog.setFileMode(QFileDialog::Directory);
        dialog.setOption(QFileDialog::ShowDirsOnly);
        break;
    case FileChooserMode::ExistingFile:
        dialog.setFileMode(QFileDialog::ExistingFile);
        break;
    case FileChooserMode::AnyFile:
        dialog.setFileMode(QFileDialog::AnyFile);
        break;
    }
    // A preselected name is ignored in directory mode.
    if (request.mode != FileChooserMode::ExistingDirectory && !request.selection.isEmpty()) {
        dialog.selectFile(request.selection);
    }
    if (dialog.exec() != QDialog::Accepted) {
        return QString();
    }
    const QStringList chosen = dialog.selectedFiles();
    return chosen.isEmpty() ? QString() : chosen.first();
}

void QtDialogs::ViewCertificate(QObject *parent, const QByteArray &der)
{
    ShowCertificate(DialogParent(parent), der);
}

// The returned certificate is one of those in certificates and stays owned by the caller; the
// result is null on cancel.
X509 *QtDialogs::SelectTokenCertificate(QObject *parent, STACK_OF(X509) * certificates)
{
    SelectCertOnTokenDlg dialog(DialogParent(parent));
    dialog.setCertificates(certificates);
    return dialog.exec() == QDialog::Accepted ? dialog.selectedCertificate() : nullptr;
}

// Runs any QDialog modally and returns 1 only when it is accepted; null or any other object gives
// 0 without showing anything.
int QtDialogs::ExecDialog(QObject *dialog)
{
    auto *modal = qobject_cast<QDialog *>(dialog);
    return modal != nullptr && modal->exec() == QDialog::Accepted ? 1 : 0;
}

void InstallQtDialogs()
{
    // handlers{} zeroes every member that is not set below.
    prompt_handlers handlers{};
    handlers.key_password = KeyPassword;
    handlers.proxy_login = ProxyLogin;
    handlers.choose_certificate = ChooseCertificate;
    handlers.message_box = MessageBox;
    InstallPromptsOnGuiThread(handlers);
    InstallAppDialogs(&g_dialogs);
}
