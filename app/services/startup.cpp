#include "startup.h"

#include "services/app_dialogs.h"
#include "services/settings.h"
#include "services/ssf_interface.h"

#include "kvt_init.h"
#include "kvt_version.h"
#include "prompts/prompts.h"
#include "trace_log.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <ctime>

namespace
{

QString Tr(const char *text)
{
    return QCoreApplication::translate("@default", text);
}

// A toolkit call that changes nothing, so that the toolkit has read
// "WinSSF.cfg" before the settings' servers replace its own.
void MakeSureToolkitStarted()
{
    SigRcpSsfInfoList none = nullptr;
    SsfApi().SsfDELSigRcpSsfInfoList(&none);
}

void PassServersToToolkit()
{
    const Settings *settings = Settings::Instance();
    const QByteArray tsa = settings->GetCurrentTSA().toUtf8();
    const QByteArray ocsp = settings->GetCurrentOCSP().toUtf8();
    if (tsa.isEmpty() && ocsp.isEmpty()) {
        return;
    }
    MakeSureToolkitStarted();
    if (!tsa.isEmpty()) {
        SsfApi().set_tsp_server(tsa.constData());
    }
    if (!ocsp.isEmpty()) {
        SsfApi().set_ocsp_server(ocsp.constData());
    }
}

} // namespace

void ShowUsage()
{
    const QString program = QFileInfo(QCoreApplication::applicationFilePath()).fileName();
    ShowMessageBox(PROMPT_KIND_WARNING, Tr("Warning"),
                   Tr("Usage:\n        %1\nor\n        %1 <action> "
                      "<filename>\nwhere\n    <action> specifies "
                      "operation:\n        1 - sign\n        2 - verify\n        "
                      "3 - envelope\n        4 - "
                      "develope\n    <filename> specifies file to be signed, "
                      "verified, enveloped or developed\n")
                       .arg(program),
                   PROMPT_BUTTONS_OK);
}

int VelumarkStartup(int argc, char **argv, const QString &programDir,
                    const std::function<void()> &buildWindow, CommandLineFile *file)
{
    const QString startDir = QDir::currentPath();
    Settings *settings = Settings::Instance();
    settings->Load();
    QDir::setCurrent(programDir);
    tzset();
    log_open(QFile::encodeName(GetLogFilePath()).constData(), "Velumark", 0);
    log_dash_line();
    log_write("Velumark started");
    log_write("%s(): Revision info: '%s'", "main", GetRevisionInfo());
    log_write("%s(): QUENNEL revision info: '%s'", "main", toolkit_revision_text());
    SsfInterface &binding = GlobalSsfInterface();
    if (!binding.load(QString())) {
        ShowMessageBox(PROMPT_KIND_ERROR, Tr("Error"), binding.errorString(), PROMPT_BUTTONS_OK);
        return -1;
    }
    if (buildWindow) {
        buildWindow();
    }
    PassServersToToolkit();

    log_write("%s() : argc = %d", "main", argc);
    bool usage = argc != 1 && argc != 3;
    if (argc == 3) {
        bool ok = false;
        const int action = QString::fromLocal8Bit(argv[1]).toInt(&ok, 10);
        log_write("%s() : ok = %d, nPage = %d", "main", ok ? 1 : 0, action);
        if (ok && action >= 1 && action <= 4) {
            if (file != nullptr) {
                file->action = action;
                file->path = QDir::cleanPath(QDir(startDir).absoluteFilePath(QFile::decodeName(argv[2])));
            }
        } else {
            usage = true;
        }
    }
    if (usage) {
        ShowUsage();
        settings->Save();
        return -1;
    }
    kvt_OPENSSL_add_all_algorithms_noconf();
    return 0;
}
