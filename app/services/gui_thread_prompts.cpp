#include "gui_thread_prompts.h"

#include "services/app_utils.h"

#include "base/kvt_secret.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <utility>

struct RunPrompts::State {
    std::function<void()> beforeShow;
    std::mutex mutex;
    std::map<std::string, kvt_secret> answers; // by question
};

namespace
{

std::mutex g_mutex;
prompt_handlers g_inner{};
std::shared_ptr<RunPrompts::State> g_run;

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

// Runs show on the GUI thread and returns its answer; the run in progress puts up what must be
// below the prompt first.
template <typename Result, typename Show> Result OnGuiThread(Show show)
{
    const auto shown = [&show] {
        if (const std::shared_ptr<RunPrompts::State> run = CurrentRun()) {
            if (run->beforeShow) {
                run->beforeShow();
            }
        }
        return show();
    };
    QCoreApplication *const app = QCoreApplication::instance();
    if (app == nullptr || QThread::currentThread() == app->thread()) {
        return shown();
    }
    Result answer{};
    QMetaObject::invokeMethod(
        app, [&answer, &shown] { answer = shown(); }, Qt::BlockingQueuedConnection);
    return answer;
}

// The question a key password prompt asks, as the run's answers are filed.
std::string QuestionOf(const char *title, const char *text, const char *extra, size_t min_len, size_t max_len)
{
    std::string key;
    for (const char *part : {title, text, extra}) {
        key += part != nullptr ? part : "";
        key += '\x1f';
    }
    return key + std::to_string(min_len) + '\x1f' + std::to_string(max_len);
}

prompt_result RelayKeyPassword(void *, const char *title, const char *text, const char *extra, size_t min_len,
                               size_t max_len, char *buf, size_t buf_size)
{
    const prompt_handlers h = Inner();
    if (h.key_password == nullptr) {
        return PROMPT_CANCELLED;
    }
    const std::shared_ptr<RunPrompts::State> run = CurrentRun();
    const std::string question = QuestionOf(title, text, extra, min_len, max_len);
    if (run) {
        const std::lock_guard<std::mutex> lock(run->mutex);
        const auto known = run->answers.find(question);
        if (known != run->answers.end() && known->second.size() < buf_size) {
            std::memcpy(buf, known->second.c_str(), known->second.size() + 1);
            return PROMPT_OK;
        }
    }
    const prompt_result result = OnGuiThread<prompt_result>(
        [&] { return h.key_password(h.context, title, text, extra, min_len, max_len, buf, buf_size); });
    if (run && result == PROMPT_OK) {
        const std::lock_guard<std::mutex> lock(run->mutex);
        run->answers[question] = kvt_secret(buf, strnlen(buf, buf_size));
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

RunPrompts::RunPrompts(std::function<void()> beforeShow) : state(std::make_shared<State>())
{
    state->beforeShow = std::move(beforeShow);
    const std::lock_guard<std::mutex> lock(g_mutex);
    g_run = state;
}

RunPrompts::~RunPrompts()
{
    {
        const std::lock_guard<std::mutex> lock(g_mutex);
        if (g_run == state) {
            g_run.reset();
        }
    }
    ForgetSecrets();
}

bool RunPrompts::AskKeyPassword(const char *title, const char *text, kvt_secret &answer)
{
    const std::string question = QuestionOf(title, text, nullptr, 0, PROMPT_NO_LIMIT);
    {
        const std::lock_guard<std::mutex> lock(state->mutex);
        const auto known = state->answers.find(question);
        if (known != state->answers.end()) {
            answer = known->second;
            return true;
        }
    }
    if (!AskPassword(nullptr, QString::fromUtf8(title), QString::fromUtf8(text), &answer)) {
        answer.clear();
        return false;
    }
    const std::lock_guard<std::mutex> lock(state->mutex);
    state->answers[question] = answer;
    return true;
}

void RunPrompts::ForgetSecrets()
{
    const std::lock_guard<std::mutex> lock(state->mutex);
    state->answers.clear();
}
