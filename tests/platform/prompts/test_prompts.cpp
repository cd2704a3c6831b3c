// The prompts interface: cancelled without a handler, answers checked against what was asked,
// handlers that ask further prompts, and the scripted-answer helper the other tests use.
#include "prompts/prompts.h"
#include <scripted_prompts.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

using test_prompts::PromptKind;
using test_prompts::ScriptedPrompts;

namespace
{

// Returns false at the first nonzero byte and true otherwise, so a size of 0 gives true; the tests
// use it to show that a cancelled prompt wiped the buffers it was handed.
bool all_zero(const char *buf, size_t size)
{
    for (size_t i = 0; i < size; ++i) {
        if (buf[i] != 0) {
            return false;
        }
    }
    return true;
}

// One button set with two answers: the button prompts_message_box returns when there is no handler
// or the handler's answer is refused, and a button that lies outside the set.
struct ButtonCase {
    int buttons;
    int dismissed; // the answer without a handler
    int foreign;   // a button the set does not have
};

// Read across a row: the OK-only set is dismissed as OK and refuses CANCEL, while YES/NO is
// dismissed as NO and refuses CANCEL.
const ButtonCase button_cases[] = {
    {PROMPT_BUTTONS_OK, PROMPT_BUTTON_OK, PROMPT_BUTTON_CANCEL},
    {PROMPT_BUTTONS_OK_CANCEL, PROMPT_BUTTON_CANCEL, PROMPT_BUTTON_YES},
    {PROMPT_BUTTONS_ABORT_RETRY_IGNORE, PROMPT_BUTTON_ABORT, PROMPT_BUTTON_OK},
    {PROMPT_BUTTONS_YES_NO_CANCEL, PROMPT_BUTTON_CANCEL, PROMPT_BUTTON_OK},
    {PROMPT_BUTTONS_YES_NO, PROMPT_BUTTON_NO, PROMPT_BUTTON_CANCEL},
    {PROMPT_BUTTONS_RETRY_CANCEL, PROMPT_BUTTON_CANCEL, PROMPT_BUTTON_IGNORE},
};

} // namespace

TEST(Prompts, WithoutHandlerEveryPromptIsCancelled)
{
    prompts_install(nullptr);
    char buf[32];
    // The buffers are filled with nonzero bytes first, so all_zero passing afterwards shows the
    // call cleared them rather than leaving them untouched.
    std::memset(buf, 'x', sizeof buf);
    EXPECT_EQ(prompts_key_password("t", "Enter the PIN", nullptr, 0, PROMPT_NO_LIMIT, buf, sizeof buf),
              PROMPT_CANCELLED);
    EXPECT_TRUE(all_zero(buf, sizeof buf));

    char user[16];
    char password[16];
    std::memset(user, 'u', sizeof user);
    std::memset(password, 'p', sizeof password);
    EXPECT_EQ(prompts_proxy_login("proxy:3128", user, sizeof user, password, sizeof password),
              PROMPT_CANCELLED);
    EXPECT_TRUE(all_zero(user, sizeof user));
    EXPECT_TRUE(all_zero(password, sizeof password));

    // A one-entry certificate list is needed only so the call is well formed; with no handler,
    // nothing reads its bytes.
    const unsigned char der[] = {0x30, 0x00};
    const unsigned char *const ders[] = {der};
    const size_t lens[] = {sizeof der};
    // Starting at 7 lets the check below show that cancelling leaves the index as it was.
    size_t chosen = 7;
    EXPECT_EQ(prompts_choose_certificate("t", "x", ders, lens, 1, &chosen), PROMPT_CANCELLED);
    EXPECT_EQ(chosen, 7u);

    for (const ButtonCase &c : button_cases) {
        EXPECT_EQ(prompts_message_box(PROMPT_KIND_QUESTION, "t", "x", c.buttons), c.dismissed) << c.buttons;
    }
}

TEST(Prompts, KeyPasswordIsRecordedWithItsTextsAndBounds)
{
    ScriptedPrompts script;
    script.answer_key_password(std::string("12345678"));
    char buf[64];
    // The queued answer has 8 characters, within the bounds of 6 to 8 given here, so it is
    // accepted and copied with its terminator.
    ASSERT_EQ(prompts_key_password("Title", "Пожалуйста, введите пароль:", "container \"k1\"", 6, 8, buf,
                                   sizeof buf),
              PROMPT_OK);
    EXPECT_STREQ(buf, "12345678");
    ASSERT_EQ(script.count(PromptKind::key_password), 1u);
    const auto r = script.records().at(0);
    EXPECT_EQ(r.title, "Title");
    EXPECT_EQ(r.text, "Пожалуйста, введите пароль:");
    EXPECT_EQ(r.extra, "container \"k1\"");
    EXPECT_EQ(r.min_len, 6u);
    EXPECT_EQ(r.max_len, 8u);
    // Nothing queued: cancelled, and still recorded.
    EXPECT_EQ(prompts_key_password(nullptr, "again", nullptr, 0, PROMPT_NO_LIMIT, buf, sizeof buf),
              PROMPT_CANCELLED);
    EXPECT_EQ(script.count(PromptKind::key_password), 2u);
    // The null title is recorded as an empty string, and the cancelled call is still recorded.
    EXPECT_EQ(script.records().at(1).title, "");
}

// A handler that answers whatever it is told, ignoring the bounds and the buffer's end as a
// faulty front end could, within the buffer it is given.
struct RawAnswer {
    std::string bytes; // copied without a terminator
};

// Copies at most buf_size bytes and never adds a terminator, so the checks around the handler
// decide the outcome: with a 16-byte buffer and 16 'a's, no terminator is in the buffer.
prompt_result raw_key_password(void *context, const char *, const char *, const char *, size_t, size_t,
                               char *buf, size_t buf_size)
{
    const auto *a = static_cast<const RawAnswer *>(context);
    std::memcpy(buf, a->bytes.data(), std::min(a->bytes.size(), buf_size));
    return PROMPT_OK;
}

TEST(Prompts, AnswersOutsideWhatWasAskedCountAsCancelled)
{
    struct Case {
        const char *name;
        std::string bytes;
        size_t min_len;
        size_t max_len;
        prompt_result expected;
    };
    // The length counts bytes up to the first zero: "abcdef" is 6, inside 6..6; "abcde" is 5,
    // below 6; "abcdefghi" is 9, above 8; the empty answer is 0 with no limit; 16 'a's leave no
    // terminator in the 16-byte buffer.
    const Case cases[] = {
        {"within bounds", std::string("abcdef\0", 7), 6, 6, PROMPT_OK},
        {"too short", std::string("abcde\0", 6), 6, 8, PROMPT_CANCELLED},
        {"too long", std::string("abcdefghi\0", 10), 6, 8, PROMPT_CANCELLED},
        {"empty where anything goes", std::string("\0", 1), 0, PROMPT_NO_LIMIT, PROMPT_OK},
        {"not terminated in the buffer", std::string(16, 'a'), 0, PROMPT_NO_LIMIT, PROMPT_CANCELLED},
    };
    for (const Case &c : cases) {
        RawAnswer answer{c.bytes};
        // Value-initialising leaves every handler not set here null; each pass installs a new
        // table over the previous one.
        prompt_handlers h{};
        h.context = &answer;
        h.key_password = &raw_key_password;
        prompts_install(&h);
        // The buffer is left uninitialised, so a zeroed buffer after a cancel can only come from
        // the call clearing it.
        char buf[16];
        EXPECT_EQ(prompts_key_password("t", "x", nullptr, c.min_len, c.max_len, buf, sizeof buf), c.expected)
            << c.name;
        if (c.expected == PROMPT_CANCELLED) {
            EXPECT_TRUE(all_zero(buf, sizeof buf)) << c.name;
        }
    }
    // Uninstalling keeps later tests from reaching h and answer, which go out of scope when the
    // loop ends.
    prompts_install(nullptr);
}

TEST(Prompts, ProxyLoginNeedsALogin)
{
    ScriptedPrompts script;
    // The queue is one usable login, then an empty login, then a 30-character login that cannot
    // fit the 16-byte buffer, then no answer; the last three each end in PROMPT_CANCELLED.
    script.answer_proxy_login(std::make_pair(std::string("alice"), std::string("s3cret")));
    script.answer_proxy_login(std::make_pair(std::string(), std::string("s3cret")));
    script.answer_proxy_login(
        std::make_pair(std::string("a-login-longer-than-the-buffer"), std::string("p")));
    script.answer_proxy_login(std::nullopt);
    char user[16];
    char password[16];
    ASSERT_EQ(prompts_proxy_login("127.0.0.1:3128", user, sizeof user, password, sizeof password), PROMPT_OK);
    EXPECT_STREQ(user, "alice");
    EXPECT_STREQ(password, "s3cret");
    // Each call takes the next queued answer, and the password buffer is cleared even when that
    // answer carried a password.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(prompts_proxy_login("127.0.0.1:3128", user, sizeof user, password, sizeof password),
                  PROMPT_CANCELLED);
        EXPECT_TRUE(all_zero(password, sizeof password));
    }
    // Every one of the four calls is recorded, cancelled ones included, and the host and port
    // reach the handler as extra.
    EXPECT_EQ(script.count(PromptKind::proxy_login), 4u);
    EXPECT_EQ(script.records().at(0).extra, "127.0.0.1:3128");
}

TEST(Prompts, CertificateChoiceOutOfRangeIsCancelled)
{
    ScriptedPrompts script;
    const unsigned char a[] = {0x30, 0x01, 0x00};
    const unsigned char b[] = {0x30, 0x00};
    const unsigned char *const ders[] = {a, b};
    const size_t lens[] = {sizeof a, sizeof b};
    // With two certificates the valid indices are 0 and 1, so 1 is taken, 2 is refused as out of
    // range, and the missing answer cancels.
    script.answer_choose_certificate(1);
    script.answer_choose_certificate(2);
    script.answer_choose_certificate(std::nullopt);
    size_t chosen = 9;
    ASSERT_EQ(prompts_choose_certificate("Certificate selection", "Pick one", ders, lens, 2, &chosen),
              PROMPT_OK);
    EXPECT_EQ(chosen, 1u);
    // Resetting to 9 shows that both cancelled calls below leave the index unchanged.
    chosen = 9;
    EXPECT_EQ(prompts_choose_certificate("t", "x", ders, lens, 2, &chosen), PROMPT_CANCELLED);
    EXPECT_EQ(prompts_choose_certificate("t", "x", ders, lens, 2, &chosen), PROMPT_CANCELLED);
    EXPECT_EQ(chosen, 9u);
    // No certificates: nothing to show, the handler is not asked.
    EXPECT_EQ(prompts_choose_certificate("t", "x", ders, lens, 0, &chosen), PROMPT_CANCELLED);
    // Three records, not four: the call with a count of 0 never reached the handler.
    ASSERT_EQ(script.count(PromptKind::choose_certificate), 3u);
    const auto r = script.records().at(0);
    EXPECT_EQ(r.title, "Certificate selection");
    EXPECT_EQ(r.text, "Pick one");
    ASSERT_EQ(r.certificates.size(), 2u);
    EXPECT_EQ(r.certificates[0], std::vector<unsigned char>(a, a + sizeof a));
    EXPECT_EQ(r.certificates[1], std::vector<unsigned char>(b, b + sizeof b));
}

TEST(Prompts, MessageBoxAnswersOnlyWithButtonsOfItsSet)
{
    ScriptedPrompts script;
    // Each pass queues a button the set lacks; the call falls back to the set's dismissal answer,
    // yet the prompt is still recorded, which the size check below relies on.
    for (const ButtonCase &c : button_cases) {
        script.answer_message_box(c.foreign);
        EXPECT_EQ(prompts_message_box(PROMPT_KIND_WARNING, "Warning", "x", c.buttons), c.dismissed)
            << c.buttons;
    }
    script.answer_message_box(PROMPT_BUTTON_YES);
    EXPECT_EQ(prompts_message_box(PROMPT_KIND_QUESTION, "Question", "Overwrite?", PROMPT_BUTTONS_YES_NO),
              PROMPT_BUTTON_YES);
    const auto records = script.records();
    ASSERT_EQ(records.size(), std::size(button_cases) + 1);
    EXPECT_EQ(records.back().message_kind, PROMPT_KIND_QUESTION);
    EXPECT_EQ(records.back().buttons, PROMPT_BUTTONS_YES_NO);
    EXPECT_EQ(records.back().text, "Overwrite?");
}

// The default-button flag reaches the handler as given and changes nothing else: the set is
// checked and dismissed without it.
TEST(Prompts, MessageBoxDefaultButtonFlagKeepsTheSet)
{
    const int set = PROMPT_BUTTONS_YES_NO | PROMPT_DEFAULT_BUTTON2;
    prompts_install(nullptr);
    // Without a handler the flagged set is dismissed as NO, the same as plain YES/NO.
    EXPECT_EQ(prompts_message_box(PROMPT_KIND_QUESTION, "Question", "Remove?", set), PROMPT_BUTTON_NO);
    ScriptedPrompts script;
    script.answer_message_box(PROMPT_BUTTON_YES);
    script.answer_message_box(PROMPT_BUTTON_OK);
    EXPECT_EQ(prompts_message_box(PROMPT_KIND_QUESTION, "Question", "Remove?", set), PROMPT_BUTTON_YES);
    // OK is not a YES/NO button, so the second answer is refused and replaced by the dismissal NO.
    EXPECT_EQ(prompts_message_box(PROMPT_KIND_QUESTION, "Question", "Remove?", set), PROMPT_BUTTON_NO);
    const auto records = script.records();
    ASSERT_EQ(records.size(), 2u);
    // The record keeps the flag as it was passed in.
    EXPECT_EQ(records[0].buttons, set);
}

// A password dialog that shows "too short" once before it takes the answer, as the desktop's does.
prompt_result nested_key_password(void *, const char *, const char *, const char *, size_t, size_t, char *buf,
                                  size_t)
{
    // The nested call goes through the same installed table, so counting_message_box answers it
    // and the outer prompt then goes on.
    if (prompts_message_box(PROMPT_KIND_WARNING, nullptr, "Пароль слишком короткий", PROMPT_BUTTONS_OK) !=
        PROMPT_BUTTON_OK) {
        return PROMPT_CANCELLED;
    }
    // Four bytes copy "pin" with its terminator, which fits the 8-byte buffer the test passes.
    std::memcpy(buf, "pin", 4);
    return PROMPT_OK;
}

// Counts each call in the int that context points to, and answers OK every time.
int counting_message_box(void *context, int, const char *, const char *, int)
{
    ++*static_cast<int *>(context);
    return PROMPT_BUTTON_OK;
}

TEST(Prompts, HandlerMayAskFurtherPrompts)
{
    int boxes = 0;
    prompt_handlers h{};
    h.context = &boxes;
    h.key_password = &nested_key_password;
    h.message_box = &counting_message_box;
    prompts_install(&h);
    char buf[8];
    EXPECT_EQ(prompts_key_password("t", "x", nullptr, 0, PROMPT_NO_LIMIT, buf, sizeof buf), PROMPT_OK);
    EXPECT_STREQ(buf, "pin");
    EXPECT_EQ(boxes, 1);
    prompts_install(nullptr);
    // With the table uninstalled the prompt is cancelled without running either handler, so the
    // count stays at 1.
    EXPECT_EQ(prompts_key_password("t", "x", nullptr, 0, PROMPT_NO_LIMIT, buf, sizeof buf), PROMPT_CANCELLED);
    EXPECT_EQ(boxes, 1);
}
