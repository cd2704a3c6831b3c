// The file-name field: typing signals only a change of content; the chooser is asked with the
// caption, filter, mode, start folder and preselected name the field holds, and its answer is
// written with both signals; a cancelled chooser changes nothing.
#include "file_name_edit.h"
#include "scripted_dialogs.h"
#include "test_process.h"
#include "ui_test_main.h"

#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <functional>

#include <sys/stat.h>

namespace
{

using test_prompts::DialogKind;
using test_prompts::ScriptedDialogs;

// The field's inner line edit, found by the object name its form gives it, so that keystrokes go
// to the edit itself rather than to the composite widget.
QLineEdit *Edit(FileNameEdit &field)
{
    return field.findChild<QLineEdit *>("edtFileName");
}

// Typing and a setText from code both count as content changes, while the button signal and the
// dialog records stay untouched, so typing never reaches the chooser.
TEST(FileNameEdit, TypingSignalsOnlyContentChanged)
{
    // Dialogs are scripted so that any chooser request is recorded instead of shown, and the empty
    // record list at the end proves none was made.
    ScriptedDialogs dialogs(true);
    FileNameEdit field;
    QSignalSpy changed(&field, &FileNameEdit::contentChanged);
    QSignalSpy byButton(&field, &FileNameEdit::contentChangedByButton);
    // keyClicks sends one key event per character, so the four characters of "ab/c" change the
    // text four times and give a count of 4.
    QTest::keyClicks(Edit(field), "ab/c");
    EXPECT_EQ(4, changed.count());
    EXPECT_EQ(0, byButton.count());
    EXPECT_EQ("ab/c", field.text());
    // A change made from code adds one more contentChanged, for 5 in all, and still none of the
    // button signal.
    field.setText("other");
    EXPECT_EQ(5, changed.count());
    EXPECT_EQ(0, byButton.count());
    EXPECT_TRUE(dialogs.records().empty());
}

// One case of the chooser table: a setup applied to a fresh field, then the request the chooser
// must receive when the browse button is clicked.
struct ChooserRow {
    const char *what;
    // The setup gets the temporary folder so that a row can point the field at the real file and
    // directory made in it.
    std::function<void(FileNameEdit &, const vtest::TempDir &)> setup;
    // Expected request; "@" stands for the folder.
    const char *caption;
    const char *filter;
    const char *directory;
    const char *selection;
    FileChooserMode mode;
};

// Every "@" becomes the temporary folder, so "@/a.txt" under /tmp/x gives "/tmp/x/a.txt"; a text
// with no "@" passes unchanged and an empty one stays empty.
QString At(const char *text, const vtest::TempDir &dir)
{
    return QString::fromUtf8(text).replace("@", QString::fromStdString(dir.path()));
}

TEST(FileNameEdit, ChooserIsAskedAsTheFieldSays)
{
    // Two filter entries separated by a line break, passed to the field and expected back in the
    // request unchanged.
    const char *certificates = "Certificates (*.der *.cer *.pem *.crt)\nAll files (*)";
    const ChooserRow rows[] = {
        {"defaults", [](FileNameEdit &, const vtest::TempDir &) {}, "Select file", "", "", "",
         FileChooserMode::ExistingFile},
        {"start folder",
         [&](FileNameEdit &f, const vtest::TempDir &d) {
             // Going by the rows' expected modes, a third argument of true asks for a directory,
             // and when it is false the fourth picks ExistingFile over AnyFile.
             f.setDialogParams("Select file contains CA certificate", certificates, false, true);
             f.setStartDir(QString::fromStdString(d.path()));
         },
         "Select file contains CA certificate", certificates, "@", "", FileChooserMode::ExistingFile},
        {"existing file preselected",
         [](FileNameEdit &f, const vtest::TempDir &d) {
             f.setDialogParams("Please select output file", "", false, false);
             // The start folder is set here but the expected directory is the existing file's own
             // folder, so an existing file named in the field takes precedence over the start
             // folder.
             f.setStartDir("/elsewhere");
             f.setText(QString::fromStdString(d.file("a.txt")));
         },
         "Please select output file", "", "@", "@/a.txt", FileChooserMode::AnyFile},
        {"missing file", [](FileNameEdit &f, const vtest::TempDir &) { f.setText("/nowhere/x.cer"); },
         "Select file", "", "/nowhere", "/nowhere/x.cer", FileChooserMode::ExistingFile},
        {"directory",
         [](FileNameEdit &f, const vtest::TempDir &d) {
             // In directory mode a text naming an existing directory becomes the start directory
             // itself, with no preselected name.
             f.setDialogParams("Please select output directory", "", true, false);
             f.setText(QString::fromStdString(d.file("sub")));
         },
         "Please select output directory", "", "@/sub", "", FileChooserMode::ExistingDirectory},
    };
    // The folder is made after the table because the setups run only inside the loop; a.txt and
    // sub must exist for the rows that treat them as an existing file and directory.
    const vtest::TempDir dir;
    vtest::write_file(dir.file("a.txt"), "a");
    mkdir(dir.file("sub").c_str(), 0700);
    for (const ChooserRow &row : rows) {
        // Failures carry the row's name, since all rows share these checks.
        SCOPED_TRACE(row.what);
        // A fresh dialog script and field for each row, so records and signals from one row never
        // reach the next.
        ScriptedDialogs dialogs(true);
        FileNameEdit field;
        row.setup(field, dir);
        // The spies are attached after the setup, so a setText made there is not counted and each
        // count can be exactly 1.
        QSignalSpy changed(&field, &FileNameEdit::contentChanged);
        QSignalSpy byButton(&field, &FileNameEdit::contentChangedByButton);
        // The answer is queued before the click because the chooser is asked and answered inside
        // the click.
        dialogs.answer_path(At("@/chosen", dir));
        field.findChild<QPushButton *>("btnBrowse")->click();
        const auto records = dialogs.records();
        // Stops the row unless exactly one request was made, before records[0] is read.
        ASSERT_EQ(1u, records.size());
        EXPECT_EQ(DialogKind::choose_file, records[0].kind);
        EXPECT_EQ(At(row.caption, dir), records[0].title);
        EXPECT_EQ(QString::fromUtf8(row.filter), records[0].filter);
        // The request's text carries the start directory.
        EXPECT_EQ(At(row.directory, dir), records[0].text);
        EXPECT_EQ(At(row.selection, dir), records[0].selection);
        EXPECT_EQ(row.mode, records[0].mode);
        EXPECT_EQ(At("@/chosen", dir), field.text());
        EXPECT_EQ(1, changed.count());
        EXPECT_EQ(1, byButton.count());
    }
}

TEST(FileNameEdit, CancelledChooserChangesNothing)
{
    ScriptedDialogs dialogs(true);
    FileNameEdit field;
    // The starting text is set before the spies exist, so only changes made by the chooser would
    // be counted.
    field.setText("/kept");
    QSignalSpy changed(&field, &FileNameEdit::contentChanged);
    QSignalSpy byButton(&field, &FileNameEdit::contentChangedByButton);
    // An empty path is the scripted form of a cancelled chooser.
    dialogs.answer_path(QString());
    field.slotButtonClicked();
    EXPECT_EQ("/kept", field.text());
    EXPECT_EQ(0, changed.count());
    EXPECT_EQ(0, byButton.count());
}

// Read-only: nothing typed reaches it, the chooser still does.
TEST(FileNameEdit, ReadOnlyTakesOnlyTheChooser)
{
    ScriptedDialogs dialogs(true);
    FileNameEdit field;
    field.setReadOnly();
    // The keys reach the read-only edit and are ignored, so the text stays empty.
    QTest::keyClicks(Edit(field), "typed");
    EXPECT_TRUE(field.text().isEmpty());
    // The chooser's answer is still written, even though typing is refused.
    dialogs.answer_path("/chosen");
    field.slotButtonClicked();
    EXPECT_EQ("/chosen", field.text());
}

// The default caption follows the language at the time the chooser opens.
TEST(FileNameEdit, DefaultCaptionInRussian)
{
    ScriptedDialogs dialogs(true);
    FileNameEdit field;
    // The language is switched after the field is built, so a Russian caption shows that the
    // caption is read when the chooser opens.
    const ui_test::Language russian("ru");
    // The chooser is cancelled because only the recorded title matters here.
    dialogs.answer_path(QString());
    field.slotButtonClicked();
    ASSERT_EQ(1u, dialogs.records().size());
    EXPECT_EQ("Выберите файл", dialogs.records()[0].title);
}

} // namespace
