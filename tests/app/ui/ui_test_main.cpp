// The main of the desktop program's window tests: GoogleTest on a QApplication on the offscreen
// platform, with XDG_CONFIG_HOME (QSettings fixes its path at first use) and VELUMARK_SOFTTOKEN_CONF
// pointing into a temporary folder of this process, which is also Qt's XDG_RUNTIME_DIR (without it
// Qt makes TMPDIR/runtime-<user> and leaves it there); HOME, VELUMARK_CAPI_ROOT and the working
// folder with WinSSF.cfg come from the toolkit surroundings (SSF_TEST_ENVIRONMENT) of each program.
//
// A warning of a connection that failed (a slot named "on_<object>_<signal>" that matches no
// signal, or a QObject::connect that found no signal or slot) fails the running test: forms
// connect their slots by name, and a misspelt name would otherwise go unnoticed.
#include "ui_test_main.h"

#include "test_process.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QEvent>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QTabBar>
#include <QTableWidget>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextEdit>
#include <QTreeWidget>

#include <gtest/gtest.h>

#include <cstdlib>

namespace
{

QtMessageHandler g_default = nullptr;

void FailOnConnectionWarnings(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (type != QtDebugMsg && type != QtInfoMsg && ui_test::IsConnectionWarning(message)) {
        ADD_FAILURE() << "Qt: " << message.toStdString();
    }
    if (g_default != nullptr) {
        g_default(type, context, message);
    }
}

// Whether a document shows an image or a link.
bool Embeds(const QTextDocument &document)
{
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextCharFormat format = it.fragment().charFormat();
            if (format.isImageFormat() || format.isAnchor()) {
                return true;
            }
        }
    }
    return false;
}

// A text as Qt renders it: rich text through a document, plain text as it is.
ui_test::ShownText Rendered(const std::string &where, const QString &text, bool rich)
{
    ui_test::ShownText shown{where, text, text, false};
    if (rich) {
        QTextDocument document;
        document.setHtml(text);
        shown.shown = document.toPlainText();
        shown.embeds = Embeds(document);
    }
    return shown;
}

std::string NameOf(const QObject *object)
{
    const QString name = object->objectName();
    return name.isEmpty() ? std::string(object->metaObject()->className()) : name.toStdString();
}

// The texts and tool tips of one item cell of a view.
void AddCell(std::vector<ui_test::ShownText> &out, const std::string &where, const QString &text,
             const QString &toolTip)
{
    out.push_back(Rendered(where, text, false));
    if (!toolTip.isEmpty()) {
        out.push_back(Rendered("tool tip of " + where, toolTip, Qt::mightBeRichText(toolTip)));
    }
}

void AddTreeItem(std::vector<ui_test::ShownText> &out, const std::string &view, const QTreeWidgetItem *item)
{
    for (int column = 0; column < item->columnCount(); column++) {
        AddCell(out, view + " item " + item->text(0).toStdString() + ":" + std::to_string(column),
                item->text(column), item->toolTip(column));
    }
    for (int i = 0; i < item->childCount(); i++) {
        AddTreeItem(out, view, item->child(i));
    }
}

void AddWidget(std::vector<ui_test::ShownText> &out, const QWidget *widget)
{
    const std::string name = NameOf(widget);
    if (widget->isWindow() && !widget->windowTitle().isEmpty()) {
        out.push_back(Rendered("window title of " + name, widget->windowTitle(), false));
    }
    if (!widget->toolTip().isEmpty()) {
        out.push_back(
            Rendered("tool tip of " + name, widget->toolTip(), Qt::mightBeRichText(widget->toolTip())));
    }
    if (const auto *label = qobject_cast<const QLabel *>(widget)) {
        const Qt::TextFormat format = label->textFormat();
        out.push_back(Rendered(name, label->text(),
                               format == Qt::RichText || format == Qt::MarkdownText ||
                                   (format == Qt::AutoText && Qt::mightBeRichText(label->text()))));
    } else if (const auto *button = qobject_cast<const QAbstractButton *>(widget)) {
        out.push_back(Rendered(name, button->text(), false));
    } else if (const auto *group = qobject_cast<const QGroupBox *>(widget)) {
        out.push_back(Rendered(name, group->title(), false));
    } else if (const auto *tabs = qobject_cast<const QTabBar *>(widget)) {
        for (int i = 0; i < tabs->count(); i++) {
            AddCell(out, name + " tab " + std::to_string(i), tabs->tabText(i), tabs->tabToolTip(i));
        }
    } else if (const auto *tree = qobject_cast<const QTreeWidget *>(widget)) {
        for (int i = 0; i < tree->topLevelItemCount(); i++) {
            AddTreeItem(out, name, tree->topLevelItem(i));
        }
    } else if (const auto *table = qobject_cast<const QTableWidget *>(widget)) {
        for (int row = 0; row < table->rowCount(); row++) {
            for (int column = 0; column < table->columnCount(); column++) {
                if (const QTableWidgetItem *item = table->item(row, column)) {
                    AddCell(out, name + " cell " + std::to_string(row) + ":" + std::to_string(column),
                            item->text(), item->toolTip());
                }
            }
        }
    } else if (const auto *list = qobject_cast<const QListWidget *>(widget)) {
        for (int i = 0; i < list->count(); i++) {
            AddCell(out, name + " item " + std::to_string(i), list->item(i)->text(),
                    list->item(i)->toolTip());
        }
    } else if (const auto *combo = qobject_cast<const QComboBox *>(widget)) {
        for (int i = 0; i < combo->count(); i++) {
            out.push_back(Rendered(name + " item " + std::to_string(i), combo->itemText(i), false));
        }
    } else if (const auto *line = qobject_cast<const QLineEdit *>(widget)) {
        out.push_back(Rendered(name, line->text(), false));
    } else if (const auto *edit = qobject_cast<const QTextEdit *>(widget)) {
        ui_test::ShownText shown{name, edit->toPlainText(), edit->toPlainText(), Embeds(*edit->document())};
        out.push_back(shown);
    } else if (const auto *plain = qobject_cast<const QPlainTextEdit *>(widget)) {
        out.push_back(Rendered(name, plain->toPlainText(), false));
    }
}

// Characters that steer the layout or hide, other than line breaks and tabs.
bool IsSteering(char32_t c)
{
    if (c == U'\n' || c == U'\t') {
        return false;
    }
    switch (QChar::category(c)) {
    case QChar::Other_Control:
    case QChar::Other_Format:
    case QChar::Other_Surrogate:
    case QChar::Separator_Line:
    case QChar::Separator_Paragraph:
        return true;
    default:
        return false;
    }
}

} // namespace

void PrintTo(const QString &text, std::ostream *os)
{
    *os << '"' << text.toStdString() << '"';
}

namespace ui_test
{

bool IsConnectionWarning(const QString &message)
{
    return message.contains(QLatin1String("QMetaObject::connectSlotsByName")) ||
           message.contains(QLatin1String("QObject::connect"));
}

std::vector<ShownText> ShownTexts(const QWidget *root)
{
    std::vector<ShownText> out;
    AddWidget(out, root);
    for (const QWidget *child : root->findChildren<QWidget *>()) {
        AddWidget(out, child);
    }
    return out;
}

std::vector<std::string> ObeyedTexts(const QWidget *root, const QStringList &markup)
{
    std::vector<std::string> obeyed;
    for (const ShownText &text : ShownTexts(root)) {
        const std::string quoted = text.where + ": \"" + text.source.toStdString() + "\"";
        if (text.embeds) {
            obeyed.push_back(quoted + " embeds an image or a link");
        }
        for (const QString &fragment : markup) {
            if (text.source.contains(fragment) && !text.shown.contains(fragment)) {
                obeyed.push_back(quoted + " renders " + fragment.toStdString());
            }
        }
        for (const char32_t c : text.shown.toUcs4()) {
            if (IsSteering(c)) {
                obeyed.push_back(quoted + " shows the character U+" +
                                 QString::number(static_cast<uint>(c), 16).toUpper().toStdString());
                break;
            }
        }
    }
    return obeyed;
}

Language::Language(const char *language)
{
    m_loaded =
        m_translator.load(QStringLiteral(":/translations/Velumark_%1.qm").arg(QLatin1String(language))) &&
        QCoreApplication::installTranslator(&m_translator);
    // The application posts the change to windows without a native window: deliver it now.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LanguageChange);
}

Language::~Language()
{
    QCoreApplication::removeTranslator(&m_translator);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LanguageChange);
}

} // namespace ui_test

int main(int argc, char **argv)
{
    const vtest::TempDir process_dir;
    setenv("XDG_CONFIG_HOME", process_dir.file("config").c_str(), 1);
    setenv("VELUMARK_SOFTTOKEN_CONF", process_dir.file("softtoken.conf").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", process_dir.path().c_str(), 1);
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ::testing::InitGoogleTest(&argc, argv);
    if (::testing::GTEST_FLAG(list_tests)) {
        // Test discovery at build time needs no application (nor its platform plugin).
        return RUN_ALL_TESTS();
    }
    QApplication app(argc, argv);
    g_default = qInstallMessageHandler(FailOnConnectionWarnings);
    const int result = RUN_ALL_TESTS();
    qInstallMessageHandler(g_default);
    return result;
}
