/*
 * Combines a line edit and a browse button into one field. The text lives only in the line edit.
 * The chooser parameters set by setDialogParams and setStartDir are read afresh on each click of
 * the button. A chosen name is written into the edit, which raises contentChanged through the
 * edit's textChanged and then contentChangedByButton, so callers can tell a browse apart from
 * typing.
 */
#include "file_name_edit.h"

#include "services/app_dialogs.h"

#include <QFileInfo>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>

FileNameEdit::FileNameEdit(QWidget *parent)
    : QWidget(parent), m_edit(new QLineEdit(this)), m_button(new QPushButton(QStringLiteral("..."), this)),
      m_layout(new QHBoxLayout(this))
{
    m_edit->setObjectName(QStringLiteral("edtFileName"));
    m_button->setObjectName(QStringLiteral("btnBrowse"));
    // As narrow as its three dots allow, whatever the style's minimum button width.
    m_button->setMaximumWidth(m_button->fontMetrics().horizontalAdvance(QStringLiteral("...")) * 3);
    m_layout->setContentsMargins(0, 0, 0, 0);
    m_layout->addWidget(m_edit);
    m_layout->addWidget(m_button);
    // Focus given to the field goes to the line edit.
    setFocusProxy(m_edit);
    connect(m_button, &QPushButton::clicked, this, &FileNameEdit::slotButtonClicked);
    connect(m_edit, &QLineEdit::textChanged, this, &FileNameEdit::slotContentChanged);
}

QString FileNameEdit::text() const
{
    return m_edit->text();
}

void FileNameEdit::setText(const QString &text)
{
    m_edit->setText(text);
}

void FileNameEdit::setDialogParams(const QString &caption, const QString &filter, bool directoryMode,
                                   bool mustExist)
{
    m_caption = caption;
    m_captionSet = true;
    m_filter = filter;
    m_directoryMode = directoryMode;
    m_mustExist = mustExist;
}

void FileNameEdit::setStartDir(const QString &folder)
{
    m_startDir = folder;
}

void FileNameEdit::setReadOnly()
{
    m_edit->setReadOnly(true);
}

void FileNameEdit::slotContentChanged()
{
    emit contentChanged();
}

void FileNameEdit::slotButtonClicked()
{
    FileChooserRequest request;
    // The default caption is translated when it is shown, so that it follows a language change.
    request.caption = m_captionSet ? m_caption : tr("Select file");
    request.filter = m_filter;
    request.directory = m_startDir;
    const QString current = m_edit->text();
    // A non-empty field decides where the chooser starts: the field itself when it names a
    // directory, otherwise its parent folder. So m_startDir only applies while the field is empty.
    if (!current.isEmpty()) {
        const QFileInfo info(current);
        request.directory = info.isDir() ? current : info.path();
    }
    if (m_directoryMode) {
        request.mode = FileChooserMode::ExistingDirectory;
    } else {
        request.mode = m_mustExist ? FileChooserMode::ExistingFile : FileChooserMode::AnyFile;
        // Only the file modes preselect the current text; the directory chooser gets no selection.
        request.selection = current;
    }
    const QString chosen = Dialogs().ChooseFile(this, request);
    // An empty answer means the chooser was cancelled: the text stays and no signal is sent.
    if (chosen.isEmpty()) {
        return;
    }
    m_edit->setText(chosen);
    emit contentChangedByButton();
}
