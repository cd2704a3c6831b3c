#include "velumark_main.h"

#include "main_form.h"
#include "qt_dialogs.h"
#include "services/settings.h"
#include "services/startup.h"

#include <QApplication>
#include <QSemaphore>
#include <QThreadPool>

#include <algorithm>
#include <memory>

#include <malloc.h>
#include <sys/resource.h>

namespace
{

// The longest the start waits for the pool's threads: one that cannot be made never starts.
constexpr int kPoolStartMs = 5000;
constexpr int kMostPaintThreads = 4;
constexpr uint kPaintStackBytes = 1024 * 1024;

} // namespace

void PreparePaintThreads()
{
    QThreadPool *pool = QThreadPool::globalInstance();
    pool->setExpiryTimeout(-1);
    // Filling a dialog's rectangles needs neither many threads nor deep stacks: a few threads of a
    // small stack each keep the address space reserved for them small.
    pool->setMaxThreadCount(std::min(pool->maxThreadCount(), kMostPaintThreads));
    pool->setStackSize(kPaintStackBytes);
    // As many tasks as the pool has threads, each held until all have started: each runs on a
    // thread of its own, so every thread is made now. The semaphores live as long as the last task.
    const int count = pool->maxThreadCount();
    const auto started = std::make_shared<QSemaphore>();
    const auto release = std::make_shared<QSemaphore>();
    for (int i = 0; i < count; ++i) {
        pool->start([started, release] {
            started->release();
            release->acquire();
        });
    }
    started->tryAcquire(count, kPoolStartMs);
    // They end and stay, idle (waitForDone would end the threads themselves).
    release->release(count);
}

int VelumarkMain(int argc, char **argv)
{
    // glibc reserves 64 MiB of address space for the heap of each thread that allocates (the worker,
    // Qt's painting threads); two heaps serve this program as well, and leave the room to a large
    // file, under an address-space limit too.
    mallopt(M_ARENA_MAX, 2);
    // A run holds the folders of its rows from its start: a long list from many folders wants more
    // descriptors than the soft limit's usual 1,024 (nothing here waits on descriptors with select).
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        (void)setrlimit(RLIMIT_NOFILE, &files);
    }
    // Qt sees the program's name only: the command line is the program's own, and Qt would take a
    // file named like one of its options ("-platform", "-reverse") for that option and drop it.
    // Qt's own settings still come from the environment (QT_QPA_PLATFORM and the like).
    int qtArgc = 1;
    QApplication app(qtArgc, argv);
    PreparePaintThreads();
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
