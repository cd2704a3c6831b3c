#include "batch_worker.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QEventLoop>
#include <QMetaObject>
#include <QObject>

#include <atomic>

BatchWorker::BatchWorker()
{
    thread.setObjectName(QStringLiteral("batch-worker"));
    context = new QObject;
    context->moveToThread(&thread);
    QObject::connect(&thread, &QThread::finished, context, &QObject::deleteLater);
    thread.start();
}

BatchWorker::~BatchWorker()
{
    thread.quit();
    thread.wait();
}

void BatchWorker::Call(const std::function<void()> &call, const std::function<bool()> &allowInput)
{
    std::atomic<bool> done{false};
    std::chrono::nanoseconds spent{0};
    // Waking the caller's dispatcher is thread-safe and sticky: a wake-up that comes before the
    // caller waits ends that wait at once, and it touches no object the caller may have freed.
    QAbstractEventDispatcher *const dispatcher = QThread::currentThread()->eventDispatcher();
    QMetaObject::invokeMethod(
        context,
        [&call, &done, &spent, dispatcher] {
            const auto start = std::chrono::steady_clock::now();
            call();
            spent = std::chrono::steady_clock::now() - start;
            done = true;
            if (dispatcher != nullptr) {
                dispatcher->wakeUp();
            }
        },
        Qt::QueuedConnection);
    QEventLoop loop;
    while (!done) {
        QEventLoop::ProcessEventsFlags flags = QEventLoop::WaitForMoreEvents;
        if (allowInput && !allowInput()) {
            flags |= QEventLoop::ExcludeUserInputEvents;
        }
        loop.processEvents(flags);
    }
    busy += spent;
}
