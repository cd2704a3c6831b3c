// What the window tests share: their main (ui_test_main.cpp) and the catalogues of the program.
#ifndef VELUMARK_TESTS_UI_TEST_MAIN_H
#define VELUMARK_TESTS_UI_TEST_MAIN_H

#include <QString>
#include <QTranslator>

#include <ostream>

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

} // namespace ui_test

#endif
