#include "startup.h"

#include "services/app_dialogs.h"
#include "services/app_utils.h"
#include "services/held_files.h"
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

// A toolkit call that changes nothing, so that the toolkit has read
// "WinSSF.cfg" before the settings' servers replace its own.
void MakeSureToolkitStarted()
{
    SigRcpSsfInfoList none = nullptr;
    SsfApi().SsfDELSigRcpSsfInfoList(&none);
}

void WarnAboutFile(const char *what, const QString &name, const QString &text)
{
    log_error("%s() : %s '%s'", "main", what, LoggedText(name).c_str());
    ShowMessageBox(PROMPT_KIND_WARNING, QCoreApplication::translate("@default", "Warning"), text,
                   PROMPT_BUTTONS_OK);
}

// The command line's file made absolute against the start folder, or empty after a warning that
// names it: a file that is not there, or a name that is not UTF-8. Qt holds names as Unicode and
// gives them back as UTF-8 only, so such a name would open another file or none: the program
// refuses it, as the file manager's context menu does.
QString CommandLinePath(const QString &startDir, const char *argument)
{
    const QByteArray name(argument);
    bool utf8 = true;
    // Bytes that are not UTF-8 are shown escaped ("\xFF"), as a folder run names them.
    const QString shown = EscapedName(name, &utf8);
    const QString path = QDir::cleanPath(QDir(startDir).absoluteFilePath(shown));
    if (!utf8) {
        WarnAboutFile("the file name is not UTF-8:", path,
                      QCoreApplication::translate("@default",
                                                  "The name of file '%1' is not in UTF-8: the program cannot "
                                                  "open it")
                          .arg(DisplayText(path)));
        return QString();
    }
    if (!QFileInfo::exists(path)) {
        WarnAboutFile("no such file:", path,
                      QCoreApplication::translate("@default", "File '%1' not found").arg(DisplayText(path)));
        return QString();
    }
    return path;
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
    const QString usage =
        QCoreApplication::translate("@default", "Usage:\n        %1\nor\n        %1 <action> <filename>\n"
                                                "where\n    <action> specifies operation:\n"
                                                "        1 - sign\n        2 - verify\n"
                                                "        3 - envelope\n        4 - develope\n"
                                                "    <filename> specifies file to be signed, verified, "
                                                "enveloped or developed\n");
    ShowMessageBox(PROMPT_KIND_WARNING, QCoreApplication::translate("@default", "Warning"),
                   usage.arg(program), PROMPT_BUTTONS_OK);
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
        ShowMessageBox(PROMPT_KIND_ERROR, QCoreApplication::translate("@default", "Error"),
                       binding.errorString(), PROMPT_BUTTONS_OK);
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
            const QString path = CommandLinePath(startDir, argv[2]);
            if (file != nullptr && !path.isEmpty()) {
                file->action = action;
                file->path = path;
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
