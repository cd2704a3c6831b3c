// The desktop program Velumark: the application object, the Qt dialogs, the start-up of the
// services, and the main window.
#include "qt_dialogs.h"
#include "services/settings.h"
#include "services/startup.h"

#include <QApplication>

namespace
{

// The main window's place. Until the window exists, what it owns is built here in its stead: the
// signer profile and the address book (KeyRing), whose constructor makes the process's first toolkit
// call. They are not in the tree yet, so nothing is built.
void BuildMainWindow() {}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    // Every prompt and dialog is answered by a Qt dialog from here on, before the first toolkit call.
    InstallQtDialogs();
    CommandLineFile file;
    const int verdict =
        VelumarkStartup(argc, argv, QCoreApplication::applicationDirPath(), BuildMainWindow, &file);
    // The translators die before the application object.
    Settings::DeleteInstance();
    return verdict;
}
