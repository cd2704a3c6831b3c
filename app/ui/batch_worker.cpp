/*
 * Runs each call on one QThread and keeps the calling thread serving events until the call
 * returns. The constructor moves a plain QObject, the context, onto the thread, so a lambda posted
 * to it with a queued connection runs there; the context is deleted on that thread when the thread
 * finishes. Call posts the work, then loops on a local QEventLoop until the worker has marked it
 * done under the shared mutex and posted the loop's quit. Wake quits that loop early so the caller
 * decides again whether user input is served. The destructor ends the thread's event loop and
 * joins it.
 */
#include "batch_worker.h"

#include "trace_log.h"

#include <QEventLoop>
#include <QMetaObject>
#include <QObject>

#include <exception>
#include <mutex>

BatchWorker::BatchWorker()
{
    thread.setObjectName(QStringLiteral("batch-worker"));
    context = new QObject;
    context->moveToThread(&thread);
    QObject::connect(&thread, &QThread::finished, context, &QObject::deleteLater);
    thread.start();
    // When the thread did not start, every Call returns false at once instead of waiting forever
    // for a lambda nothing would run.
    started = thread.isRunning();
    if (!started) {
        log_error("%s() : the worker thread could not be started", "BatchWorker::BatchWorker");
    }
}

BatchWorker::~BatchWorker()
{
    thread.quit();
    thread.wait();
}

bool BatchWorker::Call(const std::function<void()> &call, const std::function<bool()> &allowInput)
{
    if (!started) {
        return false;
    }
    std::mutex mutex;
    bool done = false;
    bool returned = false;
    std::chrono::nanoseconds spent{0};
    QEventLoop loop;
    // The worker marks the end and posts the loop's quit under the mutex, and the caller looks at
    // the mark under it too: the loop (and the posted quit with it) goes only after the post.
    QMetaObject::invokeMethod(
        context,
        [&call, &mutex, &done, &returned, &spent, &loop] {
            const auto start = std::chrono::steady_clock::now();
            bool ok = false;
            try {
                call();
                ok = true;
            } catch (const std::exception &e) {
                log_error("%s() : %s", "BatchWorker::Call", e.what());
            } catch (...) {
                log_error("%s() : unknown exception", "BatchWorker::Call");
            }
            const std::lock_guard<std::mutex> lock(mutex);
            returned = ok;
            spent = std::chrono::steady_clock::now() - start;
            done = true;
            QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
        },
        Qt::QueuedConnection);
    // Published so that Wake can quit this loop; since done is still false, the loop runs again
    // and allowInput is asked anew.
    waiting = &loop;
    for (;;) {
        {
            const std::lock_guard<std::mutex> lock(mutex);
            if (done) {
                break;
            }
        }
        // No allowInput function means every event, user input included, is served.
        const bool input = !allowInput || allowInput();
        loop.exec(input ? QEventLoop::AllEvents : QEventLoop::ExcludeUserInputEvents);
    }
    waiting = nullptr;
    // Only the time measured on the worker is added, not the caller's waiting.
    busy += spent;
    return returned;
}

void BatchWorker::Wake()
{
    if (waiting != nullptr) {
        waiting->quit();
    }
}
