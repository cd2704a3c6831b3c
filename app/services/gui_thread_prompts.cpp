/*
 * Relays every toolkit prompt to the GUI thread and, while a RunPrompts lives, keeps the key
 * passwords and PINs of one run. InstallPromptsOnGuiThread stores the real handlers in g_inner and
 * installs the Relay functions, which copy them under g_mutex and run them through OnGuiThread. A
 * RunPrompts registers its State as g_run, and the key password relay consults it to reuse an
 * answer, mark a question as asked again, or note a cancel. g_mutex guards only g_inner and g_run;
 * a State's contents are guarded by its own mutex, which is never held while a dialog is up.
 */
#include "gui_thread_prompts.h"

#include "services/app_utils.h"

#include "base/kvt_secret.h"
#include "wincrypt/capi_key_cache.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>

// The members below around are guarded by mutex.
struct RunPrompts::State {
    Around around;
    mutable std::mutex mutex;
    std::map<std::string, kvt_secret> answers; // by question
    std::set<std::string> wrong;               // questions whose answer was rejected: asked again, saying so
    std::string lastUsed;                      // the question whose answer the try handed out last
    bool cancelled = false;                    // a key password or PIN prompt was cancelled
    std::string own; // the question AskKeyPassword shows now, as shown: kept by AskKeyPassword alone

    // The kept answer of question (noted as the try's last), or null.
    const kvt_secret *Find(const std::string &question)
    {
        // lastUsed is set only when an answer is handed out, so RejectLastAnswer wipes exactly the
        // answer the try reused or was given last.
        const auto known = answers.find(question);
        if (known == answers.end()) {
            return nullptr;
        }
        lastUsed = question;
        return &known->second;
    }
    // An answer the user gave: kept, and the try's last.
    void Keep(const std::string &question, kvt_secret answer)
    {
        // Leaving the wrong set means the next asking of this question shows the plain text again.
        answers[question] = std::move(answer);
        wrong.erase(question);
        lastUsed = question;
    }
    // A cancelled question: the run ends.
    void Cancel() { cancelled = true; }
};

namespace
{

std::mutex g_mutex;
prompt_handlers g_inner{};
// A shared_ptr, so a relay already running on a worker keeps the State alive even if the
// RunPrompts is destroyed meanwhile.
std::shared_ptr<RunPrompts::State> g_run;

// A copy, so the handler is called after g_mutex is released.
prompt_handlers Inner()
{
    const std::lock_guard<std::mutex> lock(g_mutex);
    return g_inner;
}

std::shared_ptr<RunPrompts::State> CurrentRun()
{
    const std::lock_guard<std::mutex> lock(g_mutex);
    return g_run;
}

// Runs show on the GUI thread and returns its answer, inside the around of the run in progress
// (which puts up what must be below the question first).
template <typename Result, typename Show> Result OnGuiThread(Show show)
{
    // Written by show inside the lambda; the blocking queued call returns only after the lambda
    // has run, which is why capturing answer and show by reference holds.
    Result answer{};
    const auto shown = [&answer, &show] {
        const std::function<void()> question = [&answer, &show] { answer = show(); };
        // The run is read on the GUI thread when the question is shown, not when it was asked.
        const std::shared_ptr<RunPrompts::State> run = CurrentRun();
        if (run && run->around) {
            run->around(question);
        } else {
            question();
        }
    };
    QCoreApplication *const app = QCoreApplication::instance();
    // A blocking queued call from the GUI thread to itself would never return, so that thread (or
    // a process without an application) runs the question in place.
    if (app == nullptr || QThread::currentThread() == app->thread()) {
        shown();
    } else {
        QMetaObject::invokeMethod(app, shown, Qt::BlockingQueuedConnection);
    }
    return answer;
}

// The question a key password prompt asks, as the run's answers are filed.
std::string QuestionOf(const char *title, const char *text, const char *extra, size_t min_len, size_t max_len)
{
    // A null part counts as empty, so null and "" give the same key. Example: "T", null, "E", 0,
    // 10 gives "T\x1f\x1fE\x1f0\x1f10".
    std::string key;
    for (const char *part : {title, text, extra}) {
        key += part != nullptr ? part : "";
        key += '\x1f';
    }
    return key + std::to_string(min_len) + '\x1f' + std::to_string(max_len);
}

// The text of a question asked again after a wrong answer: the line that says so, then the text.
QByteArray AskedAgainText(const char *text)
{
    return QCoreApplication::translate("Prompts", "The PIN or password entered before was wrong").toUtf8() +
           '\n' + QByteArray(text != nullptr ? text : "");
}

prompt_result RelayKeyPassword(void *, const char *title, const char *text, const char *extra, size_t min_len,
                               size_t max_len, char *buf, size_t buf_size)
{
    const prompt_handlers h = Inner();
    if (h.key_password == nullptr) {
        return PROMPT_CANCELLED;
    }
    const std::shared_ptr<RunPrompts::State> run = CurrentRun();
    // Built from the caller's text, not the asked-again text, so an answer is filed under one key
    // however often the question is asked.
    const std::string question = QuestionOf(title, text, extra, min_len, max_len);
    bool kept = false;
    bool askedAgain = false;
    if (run) {
        const std::lock_guard<std::mutex> lock(run->mutex);
        // The run's own question, as AskKeyPassword shows it, is AskKeyPassword's to keep.
        kept = question != run->own;
        const kvt_secret *known = kept ? run->Find(question) : nullptr;
        // The answer must fit with its NUL; a longer one falls through to the user.
        if (known != nullptr && known->size() < buf_size) {
            std::memcpy(buf, known->c_str(), known->size() + 1);
            return PROMPT_OK;
        }
        askedAgain = kept && run->wrong.count(question) != 0;
    }
    // Shown without run->mutex held, so a question nested inside the around can lock it.
    const prompt_result result = OnGuiThread<prompt_result>([&] {
        const QByteArray shown = askedAgain ? AskedAgainText(text) : QByteArray();
        return h.key_password(h.context, title, askedAgain ? shown.constData() : text, extra, min_len,
                              max_len, buf, buf_size);
    });
    if (kept) {
        const std::lock_guard<std::mutex> lock(run->mutex);
        if (result == PROMPT_OK) {
            // strnlen stops at buf_size when the handler left no NUL.
            run->Keep(question, kvt_secret(buf, strnlen(buf, buf_size)));
        } else {
            // Any result other than PROMPT_OK ends the run.
            run->Cancel();
        }
    }
    return result;
}

prompt_result RelayProxyLogin(void *, const char *proxy, char *user, size_t user_size, char *password,
                              size_t password_size)
{
    const prompt_handlers h = Inner();
    if (h.proxy_login == nullptr) {
        return PROMPT_CANCELLED;
    }
    return OnGuiThread<prompt_result>(
        [&] { return h.proxy_login(h.context, proxy, user, user_size, password, password_size); });
}

prompt_result RelayChooseCertificate(void *, const char *title, const char *text,
                                     const unsigned char *const *ders, const size_t *der_lens, size_t count,
                                     size_t *chosen)
{
    const prompt_handlers h = Inner();
    if (h.choose_certificate == nullptr) {
        return PROMPT_CANCELLED;
    }
    return OnGuiThread<prompt_result>(
        [&] { return h.choose_certificate(h.context, title, text, ders, der_lens, count, chosen); });
}

int RelayMessageBox(void *, int kind, const char *title, const char *text, int buttons)
{
    const prompt_handlers h = Inner();
    if (h.message_box == nullptr) {
        return 0;
    }
    return OnGuiThread<int>([&] { return h.message_box(h.context, kind, title, text, buttons); });
}

} // namespace

// The real handlers are stored before the relay is installed, so a relay never sees the old ones.
void InstallPromptsOnGuiThread(const prompt_handlers &handlers)
{
    {
        const std::lock_guard<std::mutex> lock(g_mutex);
        g_inner = handlers;
    }
    prompt_handlers relay{};
    relay.key_password = RelayKeyPassword;
    relay.proxy_login = RelayProxyLogin;
    relay.choose_certificate = RelayChooseCertificate;
    relay.message_box = RelayMessageBox;
    prompts_install(&relay);
}

// The newest RunPrompts replaces whatever run g_run pointed to.
RunPrompts::RunPrompts(Around around)
    : state(std::make_shared<State>()), unlocked(std::make_unique<capi::KeyCacheScope>())
{
    state->around = std::move(around);
    const std::lock_guard<std::mutex> lock(g_mutex);
    g_run = state;
}

RunPrompts::~RunPrompts()
{
    {
        const std::lock_guard<std::mutex> lock(g_mutex);
        // Cleared only when it still points at this run.
        if (g_run == state) {
            g_run.reset();
        }
    }
    {
        const std::lock_guard<std::mutex> lock(state->mutex);
        // The answers are wiped even though a relay may still hold the State.
        state->answers.clear();
    }
    // The container cache scope ends only after the answers are wiped.
    unlocked.reset();
}

void RunPrompts::Ask(const std::function<void()> &question)
{
    OnGuiThread<int>([&question] {
        question();
        return 0;
    });
}

bool RunPrompts::AskKeyPassword(const char *title, const char *text, kvt_secret &answer)
{
    // The same key the relay builds for this title and text with no extra text and no bounds.
    const std::string question = QuestionOf(title, text, nullptr, 0, PROMPT_NO_LIMIT);
    const QString titleText = QString::fromUtf8(title);
    QString label = QString::fromUtf8(text);
    {
        const std::lock_guard<std::mutex> lock(state->mutex);
        if (const kvt_secret *known = state->Find(question)) {
            answer = *known;
            return true;
        }
        if (state->wrong.count(question) != 0) {
            label = QString::fromUtf8(AskedAgainText(text));
        }
        // As AskPassword hands it to the prompts interface.
        state->own = QuestionOf(titleText.toUtf8().constData(), label.toUtf8().constData(), nullptr, 0,
                                PROMPT_NO_LIMIT);
    }
    bool given = false;
    // Ask is called with state->mutex released, since the relay under AskPassword locks it.
    Ask([&] { given = AskPassword(nullptr, titleText, label, &answer); });
    const std::lock_guard<std::mutex> lock(state->mutex);
    state->own.clear();
    if (!given) {
        answer.clear();
        state->Cancel();
        return false;
    }
    state->Keep(question, answer);
    return true;
}

void RunPrompts::StartTry()
{
    const std::lock_guard<std::mutex> lock(state->mutex);
    state->lastUsed.clear();
}

bool RunPrompts::RejectLastAnswer()
{
    const std::lock_guard<std::mutex> lock(state->mutex);
    // lastUsed is emptied, so a second call with nothing handed out since returns false.
    const std::string question = std::move(state->lastUsed);
    state->lastUsed.clear();
    const auto kept = state->answers.find(question);
    // False also when the answer was already wiped, so the question is not marked wrong twice.
    if (question.empty() || kept == state->answers.end()) {
        return false;
    }
    state->answers.erase(kept);
    state->wrong.insert(question);
    return true;
}

bool RunPrompts::Cancelled() const
{
    const std::lock_guard<std::mutex> lock(state->mutex);
    return state->cancelled;
}
