// Prompts shown on the GUI thread. The toolkit and the provider layer ask their
// prompts on the thread that called them, inside the toolkit's process-wide
// mutex; the desktop program runs its operations on a worker thread but shows
// every dialog on the GUI thread (the thread of the application object). The
// handlers installed here run each prompt of the given handlers there: directly
// when asked on the GUI thread, through a blocking queued call from any other
// thread, so the GUI thread must keep its event loop running while a worker is
// inside the toolkit (and, by the gate of ssf_interface.h, makes no toolkit
// call meanwhile).
#ifndef VELUMARK_SERVICES_GUI_THREAD_PROMPTS_H
#define VELUMARK_SERVICES_GUI_THREAD_PROMPTS_H

#include "prompts/prompts.h"

#include <functional>
#include <memory>

class kvt_secret;
namespace capi
{
class KeyCacheScope;
}

// InstallPromptsOnGuiThread installs the relay for the whole process with a
// copy of handlers.
void InstallPromptsOnGuiThread(const prompt_handlers &handlers);

// RunPrompts: the questions of one batch run, and the one place where a run keeps
// what it unlocks: the passwords and PINs the user typed (as kvt_secret) and, while
// it lives, the provider layer's cache of the containers those PINs opened
// (wincrypt/capi_key_cache.h, whose scope it holds). Everything is wiped when the
// RunPrompts dies (the run has ended, also when it was cancelled). While a
// RunPrompts lives (one at a time, made and destroyed on the GUI thread), the
// relay above works so:
//
// - Every question of the run (a prompt of the relay, or one the run puts through
//   Ask) is shown on the GUI thread inside around, which the run gives: it puts up
//   its progress dialog first, so that the question opens above it (a
//   window-modal dialog shown after a question would block the question), and it
//   may nest (a question inside a question).
// - A key password or PIN (prompts_key_password, asked on any thread) goes to
//   the user once per question (the same title, text, extra text and length
//   bounds: one key container, one key file), and every later asking of that
//   question during the run gets the same answer without a dialog.
// - A wrong answer is asked again, and never kept. The run tries a file's work
//   (StartTry); when the try reports that an answer was wrong (the toolkit's 25
//   "Invalid password" for its record), RejectLastAnswer wipes the answer that
//   the try used last, and the next asking of its question goes to the user
//   with the line "The PIN or password entered before was wrong" (context
//   "Prompts") above the question's text.
// - A key password or PIN prompt that the user cancels, whichever asked it (the
//   run itself, the toolkit, the provider layer), first time or asked again,
//   ends the run: it is noted (Cancelled), and inside the toolkit the cancel
//   only makes the call fail (124 "Cancelled by user"), so the run looks at the
//   note after each try. A cancelled question is not kept.
//
// The run asks its own passwords through AskKeyPassword, which keeps them (and
// asks them again, saying so) by the same rules whatever handlers are
// installed; prompts asked inside the toolkit are kept only while the relay is
// installed (as it always is in the program).
class RunPrompts
{
  public:
    // around(question) runs on the GUI thread around every question of the run.
    using Around = std::function<void(const std::function<void()> &question)>;

    explicit RunPrompts(Around around);
    ~RunPrompts();
    RunPrompts(const RunPrompts &) = delete;
    RunPrompts &operator=(const RunPrompts &) = delete;

    // Ask runs question on the GUI thread inside the run's around, and returns when it has
    // returned: in place on the GUI thread, through a blocking queued call from any other (the
    // GUI thread keeps its event loop running meanwhile, as it does while a worker call runs).
    void Ask(const std::function<void()> &question);

    // AskKeyPassword answers the question (title and text, no extra text, no
    // bounds) from the run's answers, or asks it on the GUI thread through
    // AskPassword (services/app_utils.h) and keeps the answer: true with answer
    // set, false when the user cancelled (the run's end, noted by Cancelled).
    bool AskKeyPassword(const char *title, const char *text, kvt_secret &answer);

    // StartTry begins a try of one file's work: the answers handed out from now
    // on, by AskKeyPassword or inside the toolkit, are the try's.
    void StartTry();
    // RejectLastAnswer: the try found an answer wrong. The answer the try
    // handed out last is wiped and its question marked to be asked again, saying
    // so: true. False when the try handed out no answer that the run keeps, so
    // that nothing can be asked again (the file fails as it is): a try is
    // repeated only for an answer that the user is then asked anew.
    bool RejectLastAnswer();
    // Cancelled: whether the user has cancelled a key password or PIN prompt
    // during the run.
    bool Cancelled() const;

    struct State;

  private:
    std::shared_ptr<State> state;
    std::unique_ptr<capi::KeyCacheScope> unlocked;
};

#endif
