// The prompts interface: one set of handlers for the process, copied under a lock and called
// outside it, so that a handler may ask a further prompt (a message box from a password dialog).
#include "prompts.h"

#include "base/kvt_wipe.h"

#include <cstring>
#include <mutex>

namespace
{

// Guards only `installed`. Handlers run after the lock is released, so a handler that asks a
// further prompt does not block on this non-recursive mutex.
std::mutex handlers_mutex;
// Value-initialised, so every function pointer starts null and every prompt counts as cancelled
// until prompts_install runs.
prompt_handlers installed{};

// Returns a copy taken under the lock. The prompt then uses the copy, so a prompts_install on
// another thread does not change the handlers a prompt started with.
prompt_handlers current_handlers()
{
    const std::lock_guard<std::mutex> lock(handlers_mutex);
    return installed;
}

// The length of a NUL-terminated answer within size bytes, or size when it is not terminated.
size_t answer_length(const char *buf, size_t size)
{
    // Examples: "1234" followed by NUL in a 16-byte buffer gives 4. Sixteen bytes with no NUL give
    // 16, which every caller treats as an unterminated answer.
    const void *const nul = std::memchr(buf, '\0', size);
    return nul == nullptr ? size : static_cast<size_t>(static_cast<const char *>(nul) - buf);
}

// An unknown set gives false, so prompts_message_box falls back to dismiss_answer. For example,
// YES_NO with a pressed CANCEL (2) is rejected and becomes NO.
bool button_in_set(int button, int buttons)
{
    switch (buttons) {
    case PROMPT_BUTTONS_OK:
        return button == PROMPT_BUTTON_OK;
    case PROMPT_BUTTONS_OK_CANCEL:
        return button == PROMPT_BUTTON_OK || button == PROMPT_BUTTON_CANCEL;
    case PROMPT_BUTTONS_ABORT_RETRY_IGNORE:
        return button == PROMPT_BUTTON_ABORT || button == PROMPT_BUTTON_RETRY ||
               button == PROMPT_BUTTON_IGNORE;
    case PROMPT_BUTTONS_YES_NO_CANCEL:
        return button == PROMPT_BUTTON_YES || button == PROMPT_BUTTON_NO || button == PROMPT_BUTTON_CANCEL;
    case PROMPT_BUTTONS_YES_NO:
        return button == PROMPT_BUTTON_YES || button == PROMPT_BUTTON_NO;
    case PROMPT_BUTTONS_RETRY_CANCEL:
        return button == PROMPT_BUTTON_RETRY || button == PROMPT_BUTTON_CANCEL;
    default:
        return false;
    }
}

// The answer used when there is no handler or the handler's answer is outside the set. It is
// Cancel where the set has it, else No, else Abort; PROMPT_BUTTONS_OK and any unknown set give OK.
int dismiss_answer(int buttons)
{
    switch (buttons) {
    case PROMPT_BUTTONS_OK_CANCEL:
    case PROMPT_BUTTONS_YES_NO_CANCEL:
    case PROMPT_BUTTONS_RETRY_CANCEL:
        return PROMPT_BUTTON_CANCEL;
    case PROMPT_BUTTONS_YES_NO:
        return PROMPT_BUTTON_NO;
    case PROMPT_BUTTONS_ABORT_RETRY_IGNORE:
        return PROMPT_BUTTON_ABORT;
    default:
        return PROMPT_BUTTON_OK;
    }
}

} // namespace

extern "C" {

// Stores a copy, so the caller's struct need not outlive the call; null resets every member to
// null.
void prompts_install(const prompt_handlers *handlers)
{
    const std::lock_guard<std::mutex> lock(handlers_mutex);
    installed = handlers != nullptr ? *handlers : prompt_handlers{};
}

prompt_result prompts_key_password(const char *title, const char *text, const char *extra, size_t min_len,
                                   size_t max_len, char *buf, size_t buf_size)
{
    // Checked before the memset, so a null or empty buffer is never written.
    if (buf == nullptr || buf_size == 0) {
        return PROMPT_CANCELLED;
    }
    // Zeroed before any handler check, so every cancelled return leaves buf empty, including when
    // no handler is installed.
    std::memset(buf, 0, buf_size);
    const prompt_handlers h = current_handlers();
    if (h.key_password == nullptr || text == nullptr) {
        return PROMPT_CANCELLED;
    }
    // On a refusal, whatever the handler may have written is wiped.
    if (h.key_password(h.context, title, text, extra, min_len, max_len, buf, buf_size) != PROMPT_OK) {
        kvt_wipe(buf, buf_size);
        return PROMPT_CANCELLED;
    }
    const size_t len = answer_length(buf, buf_size);
    // len == buf_size means no NUL was found. Example: min_len 4 and answer "12" give len 2 < 4,
    // so the answer is wiped and cancelled. PROMPT_NO_LIMIT skips only the upper bound; min_len
    // still applies.
    if (len == buf_size || len < min_len || (max_len != PROMPT_NO_LIMIT && len > max_len)) {
        kvt_wipe(buf, buf_size);
        return PROMPT_CANCELLED;
    }
    return PROMPT_OK;
}

prompt_result prompts_proxy_login(const char *proxy, char *user, size_t user_size, char *password,
                                  size_t password_size)
{
    if (user == nullptr || user_size == 0 || password == nullptr || password_size == 0) {
        return PROMPT_CANCELLED;
    }
    std::memset(user, 0, user_size);
    std::memset(password, 0, password_size);
    const prompt_handlers h = current_handlers();
    if (h.proxy_login == nullptr) {
        return PROMPT_CANCELLED;
    }
    const prompt_result r = h.proxy_login(h.context, proxy, user, user_size, password, password_size);
    // The lengths are measured even when r failed; one test then wipes both buffers. The login
    // must be non-empty, but an empty password passes as long as it is terminated.
    const size_t user_len = answer_length(user, user_size);
    if (r != PROMPT_OK || user_len == 0 || user_len == user_size ||
        answer_length(password, password_size) == password_size) {
        kvt_wipe(user, user_size);
        kvt_wipe(password, password_size);
        return PROMPT_CANCELLED;
    }
    return PROMPT_OK;
}

prompt_result prompts_choose_certificate(const char *title, const char *text,
                                         const unsigned char *const *ders, const size_t *der_lens,
                                         size_t count, size_t *chosen)
{
    if (chosen == nullptr || count == 0 || ders == nullptr || der_lens == nullptr) {
        return PROMPT_CANCELLED;
    }
    const prompt_handlers h = current_handlers();
    if (h.choose_certificate == nullptr) {
        return PROMPT_CANCELLED;
    }
    // Starts at count, an out-of-range index, so a handler that returns OK without writing it
    // fails the index >= count test.
    size_t index = count;
    if (h.choose_certificate(h.context, title, text, ders, der_lens, count, &index) != PROMPT_OK ||
        index >= count) {
        // *chosen is left untouched on every cancelled path.
        return PROMPT_CANCELLED;
    }
    *chosen = index;
    return PROMPT_OK;
}

int prompts_message_box(int kind, const char *title, const char *text, int buttons)
{
    // The default-button flag is stripped only for checking and fallback; the handler still
    // receives buttons as given. Example: YES_NO | PROMPT_DEFAULT_BUTTON2 = 0x104 gives set 4.
    const int set = buttons & ~PROMPT_DEFAULT_BUTTON2;
    const prompt_handlers h = current_handlers();
    if (h.message_box == nullptr) {
        return dismiss_answer(set);
    }
    const int pressed = h.message_box(h.context, kind, title, text, buttons);
    return button_in_set(pressed, set) ? pressed : dismiss_answer(set);
}

} // extern "C"
