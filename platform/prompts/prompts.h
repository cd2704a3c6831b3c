/* The one callback interface through which the system asks its user: key passwords and PINs, proxy
 * credentials, certificate pickers and message boxes. The desktop program installs dialogs, tests
 * install scripted answers; with no handler installed every prompt counts as cancelled, so that
 * nothing ever blocks on a user who is not there. Texts are UTF-8. Installing is thread-safe; a
 * handler runs on the thread that asked and may itself ask further prompts. */
#ifndef PROMPTS_PROMPTS_H
#define PROMPTS_PROMPTS_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum { PROMPT_OK = 0, PROMPT_CANCELLED = 1 } prompt_result;

/* A bound of a password length that is not checked. */
#define PROMPT_NO_LIMIT ((size_t)-1)

/* Message box kinds. */
#define PROMPT_KIND_INFO 0
#define PROMPT_KIND_WARNING 1
#define PROMPT_KIND_ERROR 2
#define PROMPT_KIND_QUESTION 3

/* Button sets of a message box (the values of the Windows MB_ button flags). */
#define PROMPT_BUTTONS_OK 0
#define PROMPT_BUTTONS_OK_CANCEL 1
#define PROMPT_BUTTONS_ABORT_RETRY_IGNORE 2
#define PROMPT_BUTTONS_YES_NO_CANCEL 3
#define PROMPT_BUTTONS_YES_NO 4
#define PROMPT_BUTTONS_RETRY_CANCEL 5

/* Added to a button set: its second button is the default one (the value of the Windows
 * MB_DEFBUTTON2 flag), for a question whose safe answer is the second button, such as No. */
#define PROMPT_DEFAULT_BUTTON2 0x100

/* Buttons pressed (the values of the Windows ID results). */
#define PROMPT_BUTTON_OK 1
#define PROMPT_BUTTON_CANCEL 2
#define PROMPT_BUTTON_ABORT 3
#define PROMPT_BUTTON_RETRY 4
#define PROMPT_BUTTON_IGNORE 5
#define PROMPT_BUTTON_YES 6
#define PROMPT_BUTTON_NO 7

/* The handlers one front end installs. Every member may be NULL: that prompt then counts as
 * cancelled. context is passed back to every call. The arguments mean what they mean for the
 * prompts_ functions below; a handler writes only within the sizes it is given. */
struct prompt_handlers {
    void *context;
    prompt_result (*key_password)(void *context, const char *title, const char *text, const char *extra,
                                  size_t min_len, size_t max_len, char *buf, size_t buf_size);
    prompt_result (*proxy_login)(void *context, const char *proxy, char *user, size_t user_size,
                                 char *password, size_t password_size);
    prompt_result (*choose_certificate)(void *context, const char *title, const char *text,
                                        const unsigned char *const *ders, const size_t *der_lens,
                                        size_t count, size_t *chosen);
    int (*message_box)(void *context, int kind, const char *title, const char *text, int buttons);
};

/* prompts_key_password asks for a key password or PIN of min_len..max_len bytes (PROMPT_NO_LIMIT:
 * unchecked) and returns PROMPT_OK with buf holding the NUL-terminated answer, which the caller
 * wipes; title and extra (further text such as the container name and the certificate subject) may
 * be NULL. An answer that is not terminated within buf_size or breaks the bounds counts as
 * cancelled. On PROMPT_CANCELLED buf is wiped. */
prompt_result prompts_key_password(const char *title, const char *text, const char *extra, size_t min_len,
                                   size_t max_len, char *buf, size_t buf_size);

/* prompts_proxy_login asks for the login and password for the proxy named by proxy (host:port) and
 * returns PROMPT_OK with both NUL-terminated and the login not empty; the caller wipes the
 * password. On PROMPT_CANCELLED both buffers are wiped. */
prompt_result prompts_proxy_login(const char *proxy, char *user, size_t user_size, char *password,
                                  size_t password_size);

/* prompts_choose_certificate shows count certificates (DER) and returns PROMPT_OK with *chosen the
 * index of the one chosen (below count). No certificates counts as cancelled. */
prompt_result prompts_choose_certificate(const char *title, const char *text,
                                         const unsigned char *const *ders, const size_t *der_lens,
                                         size_t count, size_t *chosen);

/* prompts_message_box shows a message box of the given kind (PROMPT_KIND_*) with a button set
 * (PROMPT_BUTTONS_*, optionally with PROMPT_DEFAULT_BUTTON2, which the handler receives as given)
 * and returns the button pressed (PROMPT_BUTTON_*). With no handler, or an answer that is not a
 * button of the set, it returns the set's cancel or no answer: Cancel where the set has it, else
 * No, else Abort, else OK. */
int prompts_message_box(int kind, const char *title, const char *text, int buttons);

/* prompts_install installs a copy of handlers for the whole process; NULL removes them. A prompt
 * that has already started finishes with the handlers it started with. */
void prompts_install(const struct prompt_handlers *handlers);

#ifdef __cplusplus
}
#endif

#endif
