// The one worker thread on which the batch operations run their tasks (services/batch_tasks.h). The
// toolkit holds its process-wide mutex for a whole call and asks its prompts inside it; the calling
// GUI thread therefore waits in a local event loop (so relayed prompts and the progress dialog are
// served) instead of blocking, and makes no toolkit call of its own meanwhile.
#ifndef VELUMARK_UI_BATCH_WORKER_H
#define VELUMARK_UI_BATCH_WORKER_H

#include <QThread>

#include <chrono>
#include <functional>

class QEventLoop;
class QObject;

class BatchWorker
{
  public:
    // Starts the thread (which may fail when no thread can be made: every Call then fails).
    BatchWorker();
    // Ends the thread after the call in flight (Call never leaves one in flight) and joins it.
    ~BatchWorker();
    BatchWorker(const BatchWorker &) = delete;
    BatchWorker &operator=(const BatchWorker &) = delete;

    // Call runs call on the worker thread and returns after it has returned; the caller's thread
    // serves its events meanwhile (relayed prompts, timers, painting), user input only while
    // allowInput says so (the window is then shielded by a modal dialog; until then input waits
    // for the run's end). Calls never overlap: each waits for the one before. True when call
    // returned; false when it ended in an exception, which stops there (it would end the program
    // on the worker) and is written to the log, or when the thread could not be started (nothing
    // would ever run the call).
    bool Call(const std::function<void()> &call, const std::function<bool()> &allowInput);
    // Wake makes the waiting Call ask allowInput again (call it when the answer has changed).
    void Wake();

    // The time spent inside calls on the worker thread since the worker started.
    std::chrono::nanoseconds BusyTime() const { return busy; }

  private:
    QThread thread;
    bool started = false;
    QObject *context = nullptr;    // lives on the worker thread, deleted there when it ends
    QEventLoop *waiting = nullptr; // the loop a Call waits in, on the caller's thread
    std::chrono::nanoseconds busy{0};
};

#endif
