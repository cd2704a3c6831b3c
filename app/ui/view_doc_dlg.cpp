/*
 * Previews a document as text. setDocument stops at the first zero byte within kPreviewLimit. With
 * no zero byte, a document longer than the limit is cut at the limit, and WholeCharacters first
 * backs off any UTF-8 sequence the cut would split.
 */
#include "view_doc_dlg.h"

#include "ui_doc_view_dlg.h"

#include "services/app_utils.h"

#include <cstring>

namespace
{

// The length of bytes[0 .. length) without a UTF-8 sequence that the end cuts short.
qsizetype WholeCharacters(const char *bytes, qsizetype length)
{
    qsizetype start = length;
    // A sequence is at most 4 bytes: look back over at most 3 continuation bytes for its lead.
    while (start > 0 && length - start < 4 && (static_cast<unsigned char>(bytes[start - 1]) & 0xC0) == 0x80) {
        start--;
    }
    // Also reached when length is 0, or when every byte looked at is a continuation byte with no
    // lead; length is returned unchanged.
    if (start == 0) {
        return length;
    }
    const auto lead = static_cast<unsigned char>(bytes[start - 1]);
    qsizetype needed = 1;
    if ((lead & 0xE0) == 0xC0) {
        needed = 2;
    } else if ((lead & 0xF0) == 0xE0) {
        needed = 3;
    } else if ((lead & 0xF8) == 0xF0) {
        needed = 4;
    }
    const qsizetype have = length - start + 1;
    // Example: the bytes end E2 82. start stops at the 82, the lead E2 needs 3 bytes, have is 2,
    // so both bytes are dropped. A trailing ASCII byte gives needed 1 and have 1, so the length is
    // kept.
    return have < needed ? start - 1 : length;
}

} // namespace

ViewDocDlg::ViewDocDlg(QWidget *parent) : QDialog(parent), ui(std::make_unique<Ui::DocViewDlg>())
{
    ui->setupUi(this);
}

ViewDocDlg::~ViewDocDlg() = default;

void ViewDocDlg::setDocument(const QString &title, const QByteArray &document)
{
    setWindowTitle(DisplayText(title));
    const qsizetype limit = qMin(document.size(), kPreviewLimit);
    const auto *zero =
        static_cast<const char *>(std::memchr(document.constData(), '\0', static_cast<size_t>(limit)));
    qsizetype length = zero != nullptr ? zero - document.constData() : limit;
    // Only a document that runs past the limit without a zero byte is cut at the limit; one that
    // fits is shown whole.
    if (zero == nullptr && limit < document.size()) {
        length = WholeCharacters(document.constData(), length);
    }
    ui->pteDocument->setPlainText(QString::fromLocal8Bit(document.constData(), length));
}

void ViewDocDlg::setLabel(const QString &text)
{
    ui->label->setText(text);
}
