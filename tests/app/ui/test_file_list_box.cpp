// The file list: rows added by path and rule, the status folded over results with its icon, the
// result dialogs owned by their row, the output names the rows remember, the hidden buttons' slots
// and the two boxes, in English and in Russian.
#include "file_list_box.h"
#include "scripted_dialogs.h"
#include "scripted_prompts.h"
#include "ssf_test_env.h"
#include "test_process.h"
#include "ui_test_main.h"

#include "verify_results_dlg.h"
#include <QCoreApplication>
#include <QDir>
#include <QHeaderView>
#include <QIcon>
#include <QImage>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableWidget>

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace
{

using test_prompts::DialogKind;
using test_prompts::PromptKind;
using test_prompts::ScriptedDialogs;
using test_prompts::ScriptedPrompts;

// A folder with a.txt (5 bytes), a.txt.sig, a.SIG, b.p7m and the folder sub.
class Files
{
  public:
    // The content sizes are fixed (5 bytes for a.txt, 3 for the others) so that the size column
    // can be checked exactly. The upper-case a.SIG checks how a ".sig" rule treats a different
    // case.
    Files()
    {
        vtest::write_file(dir.file("a.txt"), "hello");
        vtest::write_file(dir.file("a.txt.sig"), "sig");
        vtest::write_file(dir.file("a.SIG"), "SIG");
        vtest::write_file(dir.file("b.p7m"), "p7m");
        mkdir(dir.file("sub").c_str(), 0700);
    }
    // Absolute path of a name inside the temporary folder.
    QString path(const char *name) const { return QString::fromStdString(dir.file(name)); }
    QString root() const { return QString::fromStdString(dir.path()); }

  private:
    vtest::TempDir dir;
};

// Reaches the list's inner table by its object name twFileList.
QTableWidget *Table(FileListBox &list)
{
    return list.findChild<QTableWidget *>("twFileList");
}

QString Cell(FileListBox &list, int row, int column)
{
    const QTableWidgetItem *item = Table(list)->item(row, column);
    return item != nullptr ? item->text() : QStringLiteral("<none>");
}

// One addFile call and what it must give. append chooses between adding the extension and removing
// it. size and output matter only when added is true.
struct AddRow {
    const char *what;
    const char *path; // below the folder; "" for the empty path
    bool bare;        // given as a bare name, the folder being the working directory
    bool append;
    const char *extension;
    bool added;
    const char *size;   // "<none>" for no size cell
    const char *output; // below the folder ("./" prefix for a bare name)
};

// Each row traces one output rule. For example, "verify" removes ".sig" from a.txt.sig to give
// a.txt, while "verify keeps a.SIG" shows that upper-case .SIG does not match ".sig". "develope"
// turns b.p7m into b. "envelope" turns it into b.p7m.p7m. An empty extension leaves the name as it
// is.
TEST(FileListBox, AddFileTable)
{
    const AddRow rows[] = {
        {"sign", "a.txt", false, true, ".sig", true, "5", "a.txt.sig"},
        {"verify", "a.txt.sig", false, false, ".sig", true, "3", "a.txt"},
        {"verify keeps a.SIG", "a.SIG", false, false, ".sig", true, "3", "a.SIG"},
        {"develope", "b.p7m", false, false, ".p7m", true, "3", "b"},
        {"envelope", "b.p7m", false, true, ".p7m", true, "3", "b.p7m.p7m"},
        {"no extension", "a.txt", false, false, "", true, "5", "a.txt"},
        {"directory", "sub", false, true, ".sig", true, "<none>", "sub.sig"},
        {"bare name", "a.txt", true, true, ".sig", true, "5", "a.txt.sig"},
        {"missing", "none", false, true, ".sig", false, "", ""},
        {"empty", "", false, true, ".sig", false, "", ""},
    };
    // One folder serves every row; only the list is made anew each time.
    const Files files;
    for (const AddRow &r : rows) {
        SCOPED_TRACE(r.what);
        // A fresh list per row, so each row count reflects one addFile call.
        FileListBox list;
        QString path = files.path(r.path);
        QString folder = files.root();
        // A bare name is resolved against the working directory, so the test moves into the
        // folder. The folder column then shows "." and the paths become "./a.txt".
        if (r.bare) {
            ASSERT_EQ(0, chdir(files.root().toLocal8Bit().constData()));
            path = QString::fromLatin1(r.path);
            folder = QStringLiteral(".");
        } else if (r.path[0] == '\0') {
            path.clear();
        }
        list.addFile(path, r.append, QString::fromLatin1(r.extension));
        // The test moves back to the test home right away so later rows and tests do not run
        // inside the temporary folder.
        if (r.bare) {
            ASSERT_EQ(0, chdir(ssf_test::home().path().c_str()));
        }
        // A missing file and an empty path add no row at all.
        if (!r.added) {
            EXPECT_EQ(0, list.rowCount());
            continue;
        }
        ASSERT_EQ(1, list.rowCount());
        const QString name = QString::fromLatin1(r.path);
        EXPECT_EQ(name, Cell(list, 0, 0));
        EXPECT_EQ(QString::fromLatin1(r.size), Cell(list, 0, 1));
        EXPECT_EQ(folder, Cell(list, 0, 2));
        // The folder cell and the remembered paths agree: for "sign", folder + "/" + "a.txt.sig"
        // is the output and folder + "/a.txt" is the input.
        EXPECT_EQ(folder + "/" + r.output, list.outputPath(0));
        EXPECT_EQ(folder + "/" + name, list.inputPath(0));
        // A new row has no result yet: status -1 and no icon. Its first cell is a ReportItem that
        // cannot be edited.
        EXPECT_EQ(-1, list.status(0));
        EXPECT_TRUE(Table(list)->item(0, 0)->icon().isNull());
        EXPECT_NE(nullptr, dynamic_cast<ReportItem *>(Table(list)->item(0, 0)));
        EXPECT_FALSE(Table(list)->item(0, 0)->flags() & Qt::ItemIsEditable);
    }
}

// With a single row (index 0), rows -1 and 1 lie outside the list. Every setter must do nothing
// and every getter must return empty, 0 or null. A dialog handed over for such a row is destroyed,
// not kept, as the QPointer turning null shows. Row 0 must come out unchanged.
TEST(FileListBox, RowsOutsideTheListAreIgnored)
{
    const Files files;
    FileListBox list;
    list.addFile(files.path("a.txt"), true, ".sig");
    for (const int row : {-1, 1}) {
        list.setOutputPath(row, "x");
        list.setReport(row, {"x"});
        list.setStatus(row, true);
        list.setFileNames(row, {"x"});
        QPointer<VerifyResultsDlg> dialog = new VerifyResultsDlg;
        list.addResult(row, dialog);
        EXPECT_TRUE(dialog.isNull());
        EXPECT_TRUE(list.inputPath(row).isEmpty());
        EXPECT_TRUE(list.outputPath(row).isEmpty());
        EXPECT_TRUE(list.report(row).isEmpty());
        EXPECT_TRUE(list.fileNames(row).isEmpty());
        EXPECT_EQ(0, list.resultCount(row));
        EXPECT_EQ(nullptr, list.result(row, 0));
        EXPECT_TRUE(list.applyOutputRule(row, true, ".sig").isEmpty());
    }
    EXPECT_EQ(-1, list.currentRow());
    EXPECT_EQ(files.path("a.txt.sig"), list.outputPath(0));
}

// QIcon has no equality, so icons are compared through their 16x16 images.
QImage IconImage(const QIcon &icon)
{
    return icon.pixmap(16, 16).toImage();
}

// The status is 1 only while every result so far was true. One false result makes it 0, and later
// true results do not bring it back: {false, true} gives 0. resetResults returns the row to -1 and
// removes its icon.
TEST(FileListBox, StatusFoldsResults)
{
    struct Case {
        std::vector<bool> results;
        int status;
        const char *icon;
    };
    const Case cases[] = {
        {{true}, 1, "gtk-yes.png"},       {{false}, 0, "gtk-no.png"},
        {{true, true}, 1, "gtk-yes.png"}, {{true, false, true}, 0, "gtk-no.png"},
        {{false, true}, 0, "gtk-no.png"},
    };
    const Files files;
    for (const Case &c : cases) {
        FileListBox list;
        list.addFile(files.path("a.txt"), true, ".sig");
        for (const bool ok : c.results) {
            list.setStatus(0, ok);
        }
        EXPECT_EQ(c.status, list.status(0));
        EXPECT_EQ(IconImage(QIcon(QStringLiteral(":/images/") + c.icon)),
                  IconImage(Table(list)->item(0, 0)->icon()));
        list.resetResults();
        EXPECT_EQ(-1, list.status(0));
        EXPECT_TRUE(Table(list)->item(0, 0)->icon().isNull());
    }
}

// setReport replaces the lines and appendReport adds to them, joined by "\n". An empty append
// changes nothing, and an append to an empty report starts without a leading newline.
TEST(FileListBox, ReportsResultsAndFileNames)
{
    const Files files;
    FileListBox list;
    list.addFile(files.path("a.txt"), true, ".sig");
    list.addFile(files.path("sub"), true, ".sig");
    list.setReport(0, {"one", "two"});
    EXPECT_EQ("one\ntwo", list.report(0));
    list.appendReport(0, {"three"});
    list.appendReport(0, {});
    EXPECT_EQ("one\ntwo\nthree", list.report(0));
    list.setReport(0, {"again"});
    EXPECT_EQ("again", list.report(0));
    list.appendReport(1, {"first", "second"});
    EXPECT_EQ("first\nsecond", list.report(1));

    // Results are kept in the order added. Indexes outside 0..count-1 give null.
    QPointer<VerifyResultsDlg> first = new VerifyResultsDlg;
    QPointer<VerifyResultsDlg> second = new VerifyResultsDlg;
    list.addResult(0, first);
    list.addResult(0, second);
    list.setFileNames(0, {"x.sig", "y.sig"});
    ASSERT_EQ(2, list.resultCount(0));
    EXPECT_EQ(first.data(), list.result(0, 0));
    EXPECT_EQ(second.data(), list.result(0, 1));
    EXPECT_EQ(nullptr, list.result(0, 2));
    EXPECT_EQ(nullptr, list.result(0, -1));
    EXPECT_EQ(QStringList({"x.sig", "y.sig"}), list.fileNames(0));

    // A dialog deleted elsewhere first is skipped when the row lets its dialogs go.
    delete first.data();
    // resetResults drops the results and reports of every row and deletes the dialogs still alive;
    // the file names survive it.
    list.resetResults();
    EXPECT_TRUE(second.isNull());
    EXPECT_EQ(0, list.resultCount(0));
    EXPECT_TRUE(list.report(0).isEmpty());
    EXPECT_TRUE(list.report(1).isEmpty());
    EXPECT_EQ(QStringList({"x.sig", "y.sig"}), list.fileNames(0));
}

// Result dialogs die with their row: on Remove, on Remove all and with the list.
TEST(FileListBox, ResultDialogsDieWithTheirRow)
{
    const Files files;
    // Message boxes are answered from the script, so Remove all runs without a real dialog.
    ScriptedPrompts prompts(true);
    QPointer<VerifyResultsDlg> removed = new VerifyResultsDlg;
    QPointer<VerifyResultsDlg> kept = new VerifyResultsDlg;
    QPointer<VerifyResultsDlg> cleared = new VerifyResultsDlg;
    QPointer<VerifyResultsDlg> ended = new VerifyResultsDlg;
    {
        FileListBox list;
        list.addFile(files.path("a.txt"), true, ".sig");
        list.addFile(files.path("b.p7m"), true, ".p7m");
        list.addResult(0, removed);
        list.addResult(1, kept);
        // Remove acts on the current row, here row 0; the row after it moves up to index 0.
        Table(list)->setCurrentCell(0, 0);
        list.findChild<QPushButton *>("btnRemove")->click();
        EXPECT_TRUE(removed.isNull());
        EXPECT_FALSE(kept.isNull());
        ASSERT_EQ(1, list.rowCount());
        EXPECT_EQ(files.path("b.p7m"), list.inputPath(0));

        // Yes is queued before Remove all, because Remove all asks first.
        prompts.answer_message_box(PROMPT_BUTTON_YES);
        list.on_btnRemoveAll_clicked();
        EXPECT_EQ(0, list.rowCount());
        EXPECT_TRUE(kept.isNull());

        // The same file is added twice, as rows 0 and 1, each with its own dialog.
        list.addFile(files.path("a.txt"), true, ".sig");
        list.addResult(0, cleared);
        list.addFile(files.path("a.txt"), true, ".sig");
        list.addResult(1, ended);
        list.resetResults();
        EXPECT_TRUE(cleared.isNull());
        // A new dialog on row 1 after the reset must die when the list goes out of scope.
        list.addResult(1, ended = new VerifyResultsDlg);
    }
    EXPECT_TRUE(ended.isNull());
}

// Row 0 is added for verifying, so its output starts as a.txt. applyOutputRule both returns the
// new name and stores it as the output path.
TEST(FileListBox, OutputNamesFollowTheRuleUnlessChosen)
{
    const Files files;
    FileListBox list;
    list.addFile(files.path("a.txt.sig"), false, ".sig");
    list.addFile(files.path("a.txt"), true, ".sig");
    list.addFile(files.path("sub"), true, ".sig");
    // A row added for verifying, then signed, is named by the sign rule (not onto its content).
    EXPECT_EQ(files.path("a.txt.sig.sig"), list.applyOutputRule(0, true, ".sig"));
    EXPECT_EQ(files.path("a.txt.sig.sig"), list.outputPath(0));
    EXPECT_EQ(files.path("a.txt"), list.applyOutputRule(0, false, ".sig"));
    EXPECT_EQ(files.path("a.txt.sig.p7m"), list.applyOutputRule(0, true, ".p7m"));
    // The rule it was added with keeps the name.
    EXPECT_EQ(files.path("a.txt.sig"), list.applyOutputRule(1, true, ".sig"));
    // A chosen name stays whatever runs.
    list.setOutputPath(1, "/chosen/out.bin");
    EXPECT_EQ("/chosen/out.bin", list.outputPath(1));
    EXPECT_EQ("/chosen/out.bin", list.applyOutputRule(1, false, ".p7m"));
    EXPECT_EQ("/chosen/out.bin", list.applyOutputRule(1, true, ".sig"));
    // A directory row keeps its output folder: its files are named below it.
    EXPECT_EQ(files.path("sub.sig"), list.applyOutputRule(2, false, ".p7m"));
}

// The verify mode, set before the buttons are clicked, removes ".sig": a.txt.sig gives a.txt,
// while a.txt has none to remove and stays a.txt. An empty path from the folder chooser adds
// nothing, which is why there are 3 rows. The choosers' titles ask for files to be signed whatever
// the mode.
TEST(FileListBox, AddButtonsUseTheChoosersAndTheMode)
{
    const Files files;
    ScriptedDialogs dialogs(true);
    FileListBox list;
    list.setMode(false, ".sig");
    EXPECT_FALSE(list.modeAppends());
    EXPECT_EQ(".sig", list.modeExtension());
    dialogs.answer_paths({files.path("a.txt.sig"), files.path("a.txt")});
    list.findChild<QPushButton *>("btnAddFiles")->click();
    dialogs.answer_path(files.path("sub"));
    list.findChild<QPushButton *>("btnAddDir")->click();
    dialogs.answer_path(QString());
    list.findChild<QPushButton *>("btnAddDir")->click();
    ASSERT_EQ(3, list.rowCount());
    EXPECT_EQ(files.path("a.txt"), list.outputPath(0));
    EXPECT_EQ(files.path("a.txt"), list.outputPath(1));
    EXPECT_EQ(files.path("sub"), list.outputPath(2));
    EXPECT_EQ("<none>", Cell(list, 2, 1));
    const auto records = dialogs.records();
    ASSERT_EQ(3u, records.size());
    EXPECT_EQ(DialogKind::open_files, records[0].kind);
    EXPECT_EQ("Please select file(s) to be signed", records[0].title);
    EXPECT_TRUE(records[0].text.isEmpty());
    EXPECT_TRUE(records[0].filter.isEmpty());
    EXPECT_EQ(DialogKind::directory, records[1].kind);
    EXPECT_EQ("Please select directory to be signed", records[1].title);
}

// Making a cell current emits currentChanged once, carrying the row (1), whatever the column. The
// Details button only emits signalDetails.
TEST(FileListBox, SignalsOfTheTable)
{
    const Files files;
    FileListBox list;
    list.addFile(files.path("a.txt"), true, ".sig");
    list.addFile(files.path("b.p7m"), true, ".p7m");
    QSignalSpy current(&list, &FileListBox::currentChanged);
    QSignalSpy details(&list, &FileListBox::signalDetails);
    Table(list)->setCurrentCell(1, 2);
    ASSERT_EQ(1, current.count());
    EXPECT_EQ(1, current.at(0).at(0).toInt());
    EXPECT_EQ(1, list.currentRow());
    list.findChild<QPushButton *>("btnDetails")->click();
    EXPECT_EQ(1, details.count());
}

// "Remove all" asks before it empties the list (No is the default answer), and asks nothing on an
// empty list; "Remove" without a selection warns. Both in English and in Russian.
TEST(FileListBox, RemoveBoxesInBothLanguages)
{
    // One language's expected box texts. The Russian question keeps %1 filled with the row count,
    // 2.
    struct Language {
        const char *code;
        const char *question_title;
        const char *question;
        const char *warning_title;
        const char *warning;
    };
    const Language languages[] = {
        {"en", "Question", "Remove 2 files and directories?", "Warning", "No file selected"},
        {"ru", "Вопрос", "Удалить 2 файлов и каталогов?", "Предупреждение", "Файл(ы) не выбран(ы)"},
    };
    const Files files;
    for (const Language &l : languages) {
        SCOPED_TRACE(l.code);
        const ui_test::Language language(l.code);
        ASSERT_TRUE(language.loaded());
        ScriptedPrompts prompts(true);
        FileListBox list;
        // On an empty list, Remove all returns without asking.
        list.on_btnRemoveAll_clicked();
        EXPECT_TRUE(prompts.records().empty());

        list.addFile(files.path("a.txt"), true, ".sig");
        list.addFile(files.path("sub"), true, ".sig");
        // No, the default button, keeps both rows.
        prompts.answer_message_box(PROMPT_BUTTON_NO);
        list.on_btnRemoveAll_clicked();
        EXPECT_EQ(2, list.rowCount());
        // No row is current, so Remove warns; OK is queued for that warning.
        prompts.answer_message_box(PROMPT_BUTTON_OK);
        list.on_btnRemove_clicked();
        EXPECT_EQ(2, list.rowCount());
        prompts.answer_message_box(PROMPT_BUTTON_YES);
        list.on_btnRemoveAll_clicked();
        EXPECT_EQ(0, list.rowCount());

        // Three boxes are recorded (question, warning, question); only the first two are checked.
        const auto records = prompts.records();
        ASSERT_EQ(3u, records.size());
        EXPECT_EQ(PROMPT_KIND_QUESTION, records[0].message_kind);
        EXPECT_EQ(l.question_title, records[0].title);
        EXPECT_EQ(l.question, records[0].text);
        EXPECT_EQ(PROMPT_BUTTONS_YES_NO | PROMPT_DEFAULT_BUTTON2, records[0].buttons);
        EXPECT_EQ(PROMPT_KIND_WARNING, records[1].message_kind);
        EXPECT_EQ(l.warning_title, records[1].title);
        EXPECT_EQ(l.warning, records[1].text);
        EXPECT_EQ(PROMPT_BUTTONS_OK, records[1].buttons);
    }
}

// A language change re-labels the list.
TEST(FileListBox, FollowsTheLanguage)
{
    // The list is made in English. The Russian language lives only inside the braces, and when it
    // ends the list goes back to English texts. Header section 3 is the output column.
    FileListBox list;
    {
        const ui_test::Language russian("ru");
        EXPECT_EQ("Список файлов", list.title());
        EXPECT_EQ("Выходной файл/каталог", Table(list)->horizontalHeaderItem(3)->text());
        EXPECT_EQ("Удалить всё", list.findChild<QPushButton *>("btnRemoveAll")->text());
    }
    EXPECT_EQ("File list", list.title());
    EXPECT_EQ("Output file", Table(list)->horizontalHeaderItem(3)->text());
}

// After a switch of language, and a switch back, every header section is at least as wide as its
// text needs ("Размер" after "Size" was fitted): for a list made in either language, with a row
// fitted before the switch. The last section stretches over what the view leaves it, however wide
// its text.
TEST(FileListBox, HeadersFitTheirTextsAfterASwitch)
{
    // Every section except the last must be at least as wide as its size hint. The last section is
    // only required to stretch.
    const Files files;
    const auto expectFits = [](FileListBox &list, const char *when) {
        SCOPED_TRACE(when);
        const QHeaderView *header = Table(list)->horizontalHeader();
        ASSERT_TRUE(header->stretchLastSection());
        for (int section = 0; section + 1 < header->count(); ++section) {
            EXPECT_GE(header->sectionSize(section), header->sectionSizeHint(section))
                << Table(list)->horizontalHeaderItem(section)->text().toStdString();
        }
    };
    for (const char *first : {"en", "ru"}) {
        SCOPED_TRACE(first);
        // The other language of the pair, so each run switches away and back again.
        const char *other = std::string(first) == "en" ? "ru" : "en";
        // std::optional lets one language be dropped with reset() before the next is made with
        // emplace().
        std::optional<ui_test::Language> language;
        language.emplace(first);
        ASSERT_TRUE(language->loaded());
        FileListBox list;
        // The list is given a size, shown, and given a fitted row before the first check;
        // processEvents lets pending layout events run first.
        list.resize(640, 240);
        list.show();
        list.addFile(files.path("a.txt"), true, ".sig");
        QCoreApplication::processEvents();
        expectFits(list, "made");
        language.reset();
        language.emplace(other);
        ASSERT_TRUE(language->loaded());
        expectFits(list, "switched");
        // Switching back must leave the sections as wide as the first language needs again.
        language.reset();
        language.emplace(first);
        expectFits(list, "switched back");
    }
}

} // namespace
