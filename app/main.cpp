// The desktop program Velumark: the application object, the Qt dialogs, the start-up of the
// services, and the main window.
#include "qt_dialogs.h"
#include "services/keyring.h"
#include "services/settings.h"
#include "services/startup.h"

#include <QApplication>

#include <memory>

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    // Every prompt and dialog is answered by a Qt dialog from here on, before the first toolkit call.
    InstallQtDialogs();
    CommandLineFile file;
    // The main window's place. Until the window exists, what it owns is built here in its stead:
    // the signer profile and the address book, whose constructor makes the process's first toolkit
    // call.
    std::unique_ptr<KeyRing> keyRing;
    const int verdict = VelumarkStartup(
        argc, argv, QCoreApplication::applicationDirPath(),
        [&keyRing] { keyRing = std::make_unique<KeyRing>(); }, &file);
    keyRing.reset();
    // The translators die before the application object.
    Settings::DeleteInstance();
    return verdict;
}
