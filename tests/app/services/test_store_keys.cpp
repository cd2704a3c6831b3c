// Keys in the provider layer's "My" store, whose container PIN the provider
// asks for itself: a worker thread signs while the PIN prompt is answered on
// the GUI thread (no deadlock, one prompt); a GUI-thread toolkit call made
// while the worker is inside the toolkit is refused at once by the services'
// gate (releases wait for the worker); and developing for a "My" recipient
// never offers the caller's password as the container's PIN.
#include "scripted_prompts.h"
#include "services/gui_thread_prompts.h"
#include "services/settings.h"
#include "services/ssf_wrappers.h"
#include "ssf_test_env.h"
#include "test_my_store.h"

#include <QCoreApplication>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

SSF_TEST_ENVIRONMENT("[common]\n");

namespace
{

using ssf_test::Party;

// The PIN every provisioned container is imported under and the one the prompt handlers type back;
// sizeof kPin is 5 because it counts the terminating NUL.
const char kPin[] = "2468";
const char kDocumentText[] = "Velumark document signed on a worker\n";
// The length leaves out the string's terminating NUL, so the document is the text alone.
const QByteArray kDocument(kDocumentText, sizeof kDocumentText - 1);

class StoreKeys : public ::testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        ASSERT_TRUE(GlobalSsfInterface().load(QString()));
        Settings::Instance()->Load();
    }

    StoreKeys()
    {
        // A test that waits forever has failed.
        alarm(120);
        // Each test starts with the chain's root and intermediate in the "Root" and "CA" stores;
        // EXPECT rather than ASSERT lets the test body still run if adding fails.
        EXPECT_TRUE(test_store::add_certificate("Root", pki_.root().cert.get()));
        EXPECT_TRUE(test_store::add_certificate("CA", pki_.intermediate().cert.get()));
    }
    // Cancels the pending alarm so it cannot fire during a later test.
    ~StoreKeys() override { alarm(0); }

    // A party whose PKCS#12 file capictl imports into a container under kPin,
    // linked from "My".
    const Party &provision(const std::string &name)
    {
        const Party &p = pki_.party(name, "gost2012_256");
        // The container is named "c-" plus the party's name; on failure the tool's output and
        // error text are printed.
        const vtest::RunResult r = test_store::import_to_my(p.p12, p.password, "c-" + name, kPin);
        EXPECT_EQ(0, r.exit_code) << r.out << r.err;
        return p;
    }

    ssf_test::Pki pki_{ssf_test::home().path()};
};

// A signer list of one "My" record without password.
struct MySigner {
    SsfSigRcpList list;
    explicit MySigner(const Party &p)
    {
        SigRcpSsfInfo *record = nullptr;
        EXPECT_EQ(0, SsfApi().SsfNEWSigRcpSsfInfo(p.sha1id.data(), static_cast<int32_t>(p.sha1id.size()),
                                                  nullptr, 0, "My", 2, nullptr, 0, 28, &record));
        // Once inserted, the record belongs to the list and is freed with it.
        EXPECT_EQ(0, SsfApi().SsfINSSigRcpSsfInfo(record, list.HandlePtr()));
    }
};

// Atomic because the prompt handler may run on the worker or on the GUI thread while the test
// thread reads these.
std::atomic<int> g_asked{0};
std::atomic<QThread *> g_asked_on{nullptr};

prompt_result AnswerPin(void *, const char *, const char *, const char *, size_t, size_t, char *buf,
                        size_t size)
{
    g_asked++;
    g_asked_on = QThread::currentThread();
    // The buffer must hold all 5 bytes including the NUL; a smaller one is refused without
    // writing.
    if (sizeof kPin > size) {
        return PROMPT_CANCELLED;
    }
    std::memcpy(buf, kPin, sizeof kPin);
    return PROMPT_OK;
}

TEST_F(StoreKeys, WorkerPinPromptIsAnsweredOnTheGuiThread)
{
    const Party &p = provision("Worker");
    prompt_handlers handlers{};
    handlers.key_password = AnswerPin;
    // Handlers installed this way run on the GUI thread, which is why the test must pump events
    // below and can check the thread at the end.
    InstallPromptsOnGuiThread(handlers);
    MySigner signer(p);
    SsfString signature;
    std::atomic<bool> done{false};
    int rc = -1;
    std::thread worker([&] {
        // rc and signature are written by the worker and read only after join, which orders those
        // writes before the reads.
        rc = vl_sign(false, 1, 0, kDocument, signer.list.Handle(), signature);
        done = true;
    });
    // Without this loop the prompt sent to the GUI thread would never run and the worker would
    // wait inside the toolkit for good; each round waits at most 10 ms.
    while (!done) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    worker.join();
    // Removes the handlers so no later test reaches AnswerPin through them.
    prompts_install(nullptr);
    EXPECT_EQ(0, rc);
    EXPECT_GT(signature.Length(), 0);
    // g_asked is never reset, so this count of 1 holds only when no earlier test in the process
    // answered a PIN through AnswerPin.
    EXPECT_EQ(1, g_asked.load());
    EXPECT_EQ(QCoreApplication::instance()->thread(), g_asked_on.load());
}

// The worker's prompt waits until the GUI thread has tried its calls.
std::mutex g_mutex;
// All three are guarded by g_mutex: the worker sets g_worker_inside, the test thread sets
// g_release.
std::condition_variable g_changed;
bool g_worker_inside = false;
bool g_release = false;

prompt_result HoldThenAnswer(void *context, const char *title, const char *text, const char *extra,
                             size_t min_len, size_t max_len, char *buf, size_t size)
{
    std::unique_lock<std::mutex> lock(g_mutex);
    g_worker_inside = true;
    g_changed.notify_all();
    // Waiting releases g_mutex, so the test thread can lock it, see the worker inside and later
    // set g_release.
    g_changed.wait(lock, [] { return g_release; });
    return AnswerPin(context, title, text, extra, min_len, max_len, buf, size);
}

// Refused calls clear their outputs and leave their inputs and in-out lists; releases of a string, a
// record and a list are deferred, their owners' pointers cleared at once.
TEST_F(StoreKeys, GuiCallDuringAWorkerCallIsRefused)
{
    const Party &p = provision("Held");
    SsfString earlier;
    // These bytes are the toolkit's and exist before the worker starts, so releasing them later
    // happens while the worker is held inside.
    ASSERT_EQ(0, SsfApi().SsfEncode("PKCS7", 5, reinterpret_cast<const unsigned char *>("x"), 1,
                                    earlier.DataOut(), earlier.LengthOut()));
    SigRcpSsfInfo *kept = nullptr;
    ASSERT_EQ(0, SsfApi().SsfNEWSigRcpSsfInfo("kept", 4, nullptr, 0, "My", 2, nullptr, 0, 28, &kept));
    SsfSigRcpList keptList;
    SigRcpSsfInfo *listed = nullptr;
    ASSERT_EQ(0, SsfApi().SsfNEWSigRcpSsfInfo("listed", 6, nullptr, 0, "My", 2, nullptr, 0, 28, &listed));
    ASSERT_EQ(0, SsfApi().SsfINSSigRcpSsfInfo(listed, keptList.HandlePtr()));
    prompt_handlers handlers{};
    handlers.key_password = HoldThenAnswer;
    // Installed directly, not through the GUI thread, so HoldThenAnswer runs on the worker and
    // keeps it inside the toolkit.
    prompts_install(&handlers);
    MySigner signer(p);
    SsfString signature;
    int rc = -1;
    std::thread worker([&] { rc = vl_sign(false, 1, 0, kDocument, signer.list.Handle(), signature); });
    {
        std::unique_lock<std::mutex> lock(g_mutex);
        ASSERT_TRUE(g_changed.wait_for(lock, std::chrono::seconds(60), [] { return g_worker_inside; }));
    }
    // Measured from here, every refused call and release below must return within 5 seconds, while
    // the worker is still held.
    const auto before = std::chrono::steady_clock::now();
    SsfString refused;
    EXPECT_EQ(SSF_API_UNKNOWN_SECTK_ERROR,
              SsfApi().SsfEncode("PKCS7", 5, reinterpret_cast<const unsigned char *>("y"), 1,
                                 refused.DataOut(), refused.LengthOut()));
    EXPECT_EQ(nullptr, refused.Data());
    // The output starts pointing at an existing record so that a cleared pointer shows the refusal
    // wrote to it; kept itself stays valid.
    SigRcpSsfInfo *made = kept;
    EXPECT_EQ(SSF_API_UNKNOWN_SECTK_ERROR,
              SsfApi().SsfNEWSigRcpSsfInfo("new", 3, nullptr, 0, "My", 2, nullptr, 0, 28, &made));
    EXPECT_EQ(nullptr, made);
    // Saved to show that the refused SsfVerify leaves the in-out signer list as it was.
    const SigRcpSsfInfoList handle = keptList.Handle();
    SsfString content;
    EXPECT_EQ(SSF_API_UNKNOWN_SECTK_ERROR,
              SsfApi().SsfVerify("PKCS7_ANY", 9, 1, reinterpret_cast<const unsigned char *>("s"), 1, nullptr,
                                 0, nullptr, 0, nullptr, 0, keptList.HandlePtr(), content.DataOut(),
                                 content.LengthOut()));
    EXPECT_EQ(handle, keptList.Handle());
    EXPECT_EQ(nullptr, content.Data());
    EXPECT_EQ(0, content.Length());
    // A release is never refused: it waits for the worker to leave.
    earlier.Clear();
    EXPECT_EQ(nullptr, earlier.Data());
    EXPECT_EQ(SSF_API_OK, SsfApi().SsfDELSigRcpSsfInfo(&kept));
    EXPECT_EQ(nullptr, kept);
    keptList.Clear();
    EXPECT_EQ(nullptr, keptList.Handle());
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
    {
        const std::lock_guard<std::mutex> lock(g_mutex);
        // Set under the mutex so the worker's wait predicate sees it; the notify follows once the
        // lock is dropped.
        g_release = true;
    }
    g_changed.notify_all();
    worker.join();
    prompts_install(nullptr);
    EXPECT_EQ(0, rc);
    // With the worker gone the same output string is accepted again, so the refusal lasted only
    // while the worker was inside.
    EXPECT_EQ(0, SsfApi().SsfEncode("PKCS7", 5, reinterpret_cast<const unsigned char *>("z"), 1,
                                    refused.DataOut(), refused.LengthOut()));
    EXPECT_NE(std::string::npos,
              ssf_test::home().log().find("SsfEncode() : refused: another thread is inside the toolkit"));
}

TEST_F(StoreKeys, MyRecipientIsAskedForItsOwnPin)
{
    const Party &mine = provision("Mine");
    const Party &lender = pki_.party("Lender", "gost2012_256");
    const std::string pab = ssf_test::home().file("pab");
    mkdir(pab.c_str(), 0700);
    // Recipient certificates are found through the "directory=" profile pointing at this folder.
    ASSERT_TRUE(test_pki::write_cert(pab + "/mine.pem", mine.id.cert.get(), test_pki::Format::Pem));
    SsfSigRcpList recipients;
    SigRcpSsfInfo *r = nullptr;
    // The recipient record names no store or profile; the envelope finds its certificate by SHA-1
    // id in the folder.
    ASSERT_EQ(0, SsfApi().SsfNEWSigRcpSsfInfo(mine.sha1id.data(), static_cast<int32_t>(mine.sha1id.size()),
                                              nullptr, 0, nullptr, 0, nullptr, 0, 28, &r));
    ASSERT_EQ(0, SsfApi().SsfINSSigRcpSsfInfo(r, recipients.HandlePtr()));
    SsfString enveloped;
    ASSERT_EQ(0, vl_envelope(kDocument, QString::fromStdString("directory=" + pab), recipients.Handle(),
                             enveloped));

    test_prompts::ScriptedPrompts prompts(true);
    // The script holds exactly one key-password answer, the container PIN.
    prompts.answer_key_password(std::string(kPin));
    SigRcpSsfInfo *caller = nullptr;
    // The caller's profile is the lender's PKCS#12 file, and the lender's password goes to
    // vl_develop alongside it.
    const std::string profile = "pkcs12=" + lender.p12;
    ASSERT_EQ(0, SsfApi().SsfNEWSigRcpSsfInfo(
                     lender.sha1id.data(), static_cast<int32_t>(lender.sha1id.size()), nullptr, 0,
                     profile.data(), static_cast<int32_t>(profile.size()), nullptr, 0, 28, &caller));
    SsfString content;
    int result = -1;
    EXPECT_EQ(0, vl_develop(QByteArray(reinterpret_cast<const char *>(enveloped.Data()), enveloped.Length()),
                            caller, kvt_secret(lender.password), content, result));
    EXPECT_EQ(kDocument, QByteArray(reinterpret_cast<const char *>(content.Data()), content.Length()));
    // One key-password prompt means the container asked for its PIN through the prompt instead of
    // being handed the lender's password.
    EXPECT_EQ(1u, prompts.count(test_prompts::PromptKind::key_password));
    // The caller record was never put in a list, so it is freed here by hand.
    SsfApi().SsfDELSigRcpSsfInfo(&caller);
}

} // namespace
