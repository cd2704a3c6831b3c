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

// InstallPromptsOnGuiThread installs the relay for the whole process with a
// copy of handlers.
void InstallPromptsOnGuiThread(const prompt_handlers &handlers);

// RunPrompts: the prompts of one batch run, and the one place where a run keeps
// its secrets. While a RunPrompts lives (one at a time, made and destroyed on the
// GUI thread), the relay above works so:
//
// - Before it shows any prompt, beforeShow runs on the GUI thread, so that the
//   run puts up its progress dialog first and the prompt opens above it: a
//   window-modal dialog shown after a prompt would block the prompt.
// - A key password or PIN (prompts_key_password, asked on any thread) goes to
//   the user once per question (the same title, text, extra text and length
//   bounds: one key container, one key file), and every later asking of that
//   question during the run gets the same answer without a dialog. A cancelled
//   question is not kept.
// - A wrong answer is asked again, and never kept. The run tries a file's work
//   (StartTry); when the try reports that an answer was wrong (the toolkit's 25
//   "Invalid password" for its record), RejectLastAnswer wipes the answer that
//   the try used last, and the next asking of its question goes to the user
//   with the line "The PIN or password entered before was wrong" (context
//   "Prompts") above the question's text. A question asked again so and
//   cancelled is noted for the try (AskedAgainCancelled): inside the toolkit the
//   cancel only makes the call fail (124 "Cancelled by user"), and the run ends
//   on it as on its own cancelled password prompt.
// - The answers are held as kvt_secret and wiped when they are rejected and when
//   the RunPrompts dies (the run has ended, also when it was cancelled).
//
// The run asks its own passwords through AskKeyPassword, which keeps them (and
// asks them again, saying so) by the same rules whatever handlers are
// installed; prompts asked inside the toolkit are kept only while the relay is
// installed (as it always is in the program).
class RunPrompts
{
  public:
    explicit RunPrompts(std::function<void()> beforeShow);
    ~RunPrompts();
    RunPrompts(const RunPrompts &) = delete;
    RunPrompts &operator=(const RunPrompts &) = delete;

    // AskKeyPassword answers the question (title and text, no extra text, no
    // bounds) from the run's answers, or asks it through AskPassword
    // (services/app_utils.h) and keeps the answer: true with answer set, false
    // when the user cancelled.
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
    // AskedAgainCancelled: whether, since StartTry, the user cancelled a question
    // asked again after a wrong answer.
    bool AskedAgainCancelled() const;

    struct State;

  private:
    std::shared_ptr<State> state;
};

#endif
