// The desktop program Velumark.
#include "services/settings.h"

#include <QApplication>

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    Settings::Instance()->Load();
    Settings::DeleteInstance();
    return 0;
}
