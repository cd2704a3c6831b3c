// What the window tests share: their main (ui_test_main.cpp) and the catalogues of the program.
#ifndef VELUMARK_TESTS_UI_TEST_MAIN_H
#define VELUMARK_TESTS_UI_TEST_MAIN_H

#include <QString>
#include <QStringList>
#include <QTranslator>

#include <ostream>
#include <string>
#include <vector>

class QWidget;

// Failures show texts as text.
void PrintTo(const QString &text, std::ostream *os);

namespace ui_test
{

// Whether a Qt message reports a connection that could not be made (by name or by connect).
bool IsConnectionWarning(const QString &message);

// Installs the program's catalogue of a language (":/translations/Velumark_<language>.qm", "ru" or
// "en") for the life of the object; widgets receive their language-change event.
class Language
{
  public:
    explicit Language(const char *language);
    ~Language();
    Language(const Language &) = delete;
    Language &operator=(const Language &) = delete;
    bool loaded() const { return m_loaded; }

  private:
    QTranslator m_translator;
    bool m_loaded = false;
};

// One text a window shows: where (object name, or class name, and role), the text the widget was
// given, what its user reads (rich text rendered to plain text), and whether the rendering embeds
// an image or a link.
struct ShownText {
    std::string where;
    QString source;
    QString shown;
    bool embeds = false;
};

// ShownTexts: the texts of root and all its children, shown or not: window titles, labels,
// buttons, group box titles, tab texts, tool tips (of widgets and of items), the items of tree,
// table, list and combo widgets, line edits and text edits. A label or tool tip counts as rich
// text as Qt reads it (its text format, or Qt::mightBeRichText for tool tips and labels left to
// guess).
std::vector<ShownText> ShownTexts(const QWidget *root);

// ObeyedTexts: one message for each text of root (ShownTexts) that obeys what it should show: its
// rendering embeds an image or a link, it holds one of the markup fragments but does not show it,
// or it shows a control, format or separator character (other than line breaks and tabs) as it is.
// Empty when root shows every text plainly.
std::vector<std::string> ObeyedTexts(const QWidget *root, const QStringList &markup);

} // namespace ui_test

#endif
