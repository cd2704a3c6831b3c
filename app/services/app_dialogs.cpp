#include "app_dialogs.h"

#include "prompts/prompts.h"

#include <atomic>

namespace
{

// The stand-in: every input cancelled, nothing shown, every dialog rejected.
class NoDialogs final : public AppDialogs
{
  public:
    QString ParentTitle(QObject *) override { return QString(); }
    bool GetText(QObject *, const QString &, const QString &, const QString &, QString *) override
    {
        return false;
    }
    bool GetItem(QObject *, const QString &, const QString &, const QStringList &, int, bool,
                 QString *) override
    {
        return false;
    }
    QString GetOpenFileName(QObject *, const QString &, const QString &, const QString &) override
    {
        return QString();
    }
    QStringList GetOpenFileNames(QObject *, const QString &, const QString &, const QString &) override
    {
        return QStringList();
    }
    QString GetSaveFileName(QObject *, const QString &, const QString &, const QString &) override
    {
        return QString();
    }
    QString GetExistingDirectory(QObject *, const QString &, const QString &) override { return QString(); }
    QString ChooseFile(QObject *, const FileChooserRequest &) override { return QString(); }
    void ViewCertificate(QObject *, const QByteArray &) override {}
    X509 *SelectTokenCertificate(QObject *, STACK_OF(X509) *) override { return nullptr; }
    int ExecDialog(QObject *) override { return 0; }
};

// Lives for the whole process, so the reference Dialogs returns for it stays valid across any
// install or removal.
NoDialogs g_none;
std::atomic<AppDialogs *> g_installed{nullptr};

} // namespace

AppDialogs *InstallAppDialogs(AppDialogs *dialogs)
{
    return g_installed.exchange(dialogs);
}

AppDialogs &Dialogs()
{
    AppDialogs *const installed = g_installed.load();
    return installed != nullptr ? *installed : g_none;
}

int ShowMessageBox(int kind, const QString &title, const QString &text, int buttons)
{
    return prompts_message_box(kind, title.toUtf8().constData(), text.toUtf8().constData(), buttons);
}
