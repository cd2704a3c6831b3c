#include "gui_thread_prompts.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

#include <mutex>

namespace
{

std::mutex g_mutex;
prompt_handlers g_inner{};

prompt_handlers Inner()
{
    const std::lock_guard<std::mutex> lock(g_mutex);
    return g_inner;
}

// Runs show on the GUI thread and returns its answer.
template <typename Result, typename Show> Result OnGuiThread(Show show)
{
    QCoreApplication *const app = QCoreApplication::instance();
    if (app == nullptr || QThread::currentThread() == app->thread()) {
        return show();
    }
    Result answer{};
    QMetaObject::invokeMethod(
        app, [&answer, &show] { answer = show(); }, Qt::BlockingQueuedConnection);
    return answer;
}

prompt_result RelayKeyPassword(void *, const char *title, const char *text, const char *extra, size_t min_len,
                               size_t max_len, char *buf, size_t buf_size)
{
    const prompt_handlers h = Inner();
    if (h.key_password == nullptr) {
        return PROMPT_CANCELLED;
    }
    return OnGuiThread<prompt_result>(
        [&] { return h.key_password(h.context, title, text, extra, min_len, max_len, buf, buf_size); });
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
