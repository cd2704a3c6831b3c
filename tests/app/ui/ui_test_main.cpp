// The main of the desktop program's window tests: GoogleTest on a QApplication on the offscreen
// platform, with XDG_CONFIG_HOME (QSettings fixes its path at first use) and VELUMARK_SOFTTOKEN_CONF
// pointing into a temporary folder of this process; HOME, VELUMARK_CAPI_ROOT and the working
// folder with WinSSF.cfg come from the toolkit surroundings (SSF_TEST_ENVIRONMENT) of each program.
//
// A warning of a connection that failed (a slot named "on_<object>_<signal>" that matches no
// signal, or a QObject::connect that found no signal or slot) fails the running test: forms
// connect their slots by name, and a misspelt name would otherwise go unnoticed.
#include "ui_test_main.h"

#include "test_process.h"

#include <QApplication>
#include <QEvent>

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
