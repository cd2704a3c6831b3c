#include "velumark_main.h"

#include "main_form.h"
#include "qt_dialogs.h"
#include "services/settings.h"
#include "services/startup.h"

#include <QApplication>

#include <memory>

int VelumarkMain(int argc, char **argv)
{
    // Qt sees the program's name only: the command line is the program's own, and Qt would take a
    // file named like one of its options ("-platform", "-reverse") for that option and drop it.
    // Qt's own settings still come from the environment (QT_QPA_PLATFORM and the like).
    int qtArgc = 1;
    QApplication app(qtArgc, argv);
    // Every prompt and dialog is answered by a Qt dialog from here on, before the first toolkit call.
    InstallQtDialogs();
    CommandLineFile file;
    // The window is built inside the start-up: its signer profile makes the process's first toolkit
    // call, after the log is open and the toolkit bound.
    std::unique_ptr<MainForm> window;
    int result = VelumarkStartup(
        argc, argv, QCoreApplication::applicationDirPath(),
        [&window] { window = std::make_unique<MainForm>(); }, &file);
    if (result == 0 && window) {
        if (file.action != 0) {
            window->AddCommandLineFile(file.action, file.path);
        }
        window->show();
        window->UpdateFromSettings();
        QObject::connect(&app, &QGuiApplication::lastWindowClosed, &app, &QCoreApplication::quit);
        result = app.exec();
    }
    // The destructor saves the settings page and logs the program's end.
    window.reset();
    // The translators die before the application object.
    Settings::DeleteInstance();
    return result;
}
