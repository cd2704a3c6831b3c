#include "batch_worker.h"

#include <QEventLoop>
#include <QMetaObject>
#include <QObject>

#include <mutex>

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
    std::mutex mutex;
    bool done = false;
    std::chrono::nanoseconds spent{0};
    QEventLoop loop;
    // The worker marks the end and posts the loop's quit under the mutex, and the caller looks at
    // the mark under it too: the loop (and the posted quit with it) goes only after the post.
    QMetaObject::invokeMethod(
        context,
        [&call, &mutex, &done, &spent, &loop] {
            const auto start = std::chrono::steady_clock::now();
            call();
            const std::lock_guard<std::mutex> lock(mutex);
            spent = std::chrono::steady_clock::now() - start;
            done = true;
            QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
        },
        Qt::QueuedConnection);
    waiting = &loop;
    for (;;) {
        {
            const std::lock_guard<std::mutex> lock(mutex);
            if (done) {
                break;
            }
        }
        const bool input = !allowInput || allowInput();
        loop.exec(input ? QEventLoop::AllEvents : QEventLoop::ExcludeUserInputEvents);
    }
    waiting = nullptr;
    busy += spent;
}

void BatchWorker::Wake()
{
    if (waiting != nullptr) {
        waiting->quit();
    }
}
