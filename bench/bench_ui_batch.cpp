// The desktop program's batch runs, offscreen, driven through BatchRuns with the window's options and
// every question answered by scripted prompts. Cases, chosen by words of their titles as in the
// other benchmark programs (no word: every case):
// - "rows": the time 1,000 file rows take to join the list (goal: under 1 s).
// - "small files": sign runs over a directory row of 100 and of 10,000 files of 1 KiB with a PKCS#12
//   signer: files per second, and the share of the run's time spent outside the toolkit calls each
//   file's task makes (its record, SsfEncode, SsfSign and the releases, timed through the table's
//   slots) — reading, saving, reports, the worker hand-over. Goals: that share under 10% at 10,000
//   files; the per-file time at 10,000 within 1.5 times that at 100.
// - "verify peak": the memory a verify run of one 200 MiB attached signature takes at its peak
//   beyond what the process held before, as a multiple of the file (goal: at most 4 times).
// - "pause": a 300 MiB file signed, verified, enveloped (for the bench user) and developed, each in
//   a run of its own over one file row, three rounds, with the window shown: the longest pause of
//   the window's thread during each run (the longest gap between two ticks of a 5 ms timer of that
//   thread's event loop, counted from just before the run starts to just after it returns; goal
//   under 100 ms) with the thread's own processor time within it (little of it: the thread waited,
//   for a processor of a loaded machine or for a lock, rather than worked), the run's wall time,
//   and its peak memory as in "verify peak".
// - "store key": sign runs over 200 files of 1 KiB with a store key (a "My" container imported by
//   capictl under a PIN) and with the same key from its PKCS#12 file, alternately, three rounds:
//   the time per file of each and their ratio (goal: the store key within 2 times).
// Before timing, a sign run over two files is checked, with the PKCS#12 signer and, in "store key",
// with the store key: each signature verifies against the CA with the bench user as its one signer
// and gives back the file; every timed run's row must succeed, and the verify and develope runs'
// saved content must equal the file.
// Every saved file is synced to its disk before it is renamed into place; run with TMPDIR on a RAM
// disk (TMPDIR=/dev/shm/...) to leave the disk's sync latency out of the figures.
#include "batch_runs.h"
#include "file_list_box.h"

#include "bench_util.h"

#include "services/app_utils.h"
#include "services/batch_tasks.h"
#include "services/gui_thread_prompts.h"
#include "services/profile.h"
#include "services/settings.h"
#include "services/ssf_interface.h"

#include "prompts/prompts.h"
#include "test_my_store.h"
#include "test_pki.h"
#include "test_process.h"

#include <QApplication>
#include <QTimer>
#include <QWidget>

#include <openssl/x509.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

namespace
{

using Clock = std::chrono::steady_clock;

// The PKCS#12 file's password, also the PIN of the store key's container: every key question of the
// bench gets this one answer.
constexpr char kPassword[] = "bench";
constexpr char kContainer[] = "bench-store-key";
constexpr double kPauseGoalMs = 100;

std::atomic<long long> g_inside_ns{0};
// Key questions that named the store key's container (the provider layer's PIN question).
std::atomic<int> g_container_questions{0};
SsfApiTable g_real{};

prompt_result KeyPassword(void *, const char *, const char *, const char *extra, size_t, size_t, char *buf,
                          size_t buf_size)
{
    if (buf_size <= std::strlen(kPassword)) {
        return PROMPT_CANCELLED;
    }
    if (extra != nullptr && std::strstr(extra, kContainer) != nullptr) {
        ++g_container_questions;
    }
    std::strcpy(buf, kPassword);
    return PROMPT_OK;
}

prompt_result ChooseFirst(void *, const char *, const char *, const unsigned char *const *, const size_t *,
                          size_t count, size_t *chosen)
{
    if (count == 0) {
        return PROMPT_CANCELLED;
    }
    *chosen = 0;
    return PROMPT_OK;
}

int MessageBox(void *, int, const char *, const char *, int)
{
    return PROMPT_BUTTON_YES;
}

// Adds the time a toolkit call took to the time inside the toolkit.
class Inside
{
  public:
    Inside() : start_(Clock::now()) {}
    ~Inside()
    {
        g_inside_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start_).count();
    }
    Inside(const Inside &) = delete;
    Inside &operator=(const Inside &) = delete;

  private:
    Clock::time_point start_;
};

// Times the toolkit calls a signing task makes.
void TimeToolkitCalls()
{
    g_real = SsfApi();
    SsfApiTable &t = MutableSsfApi();
    t.SsfNEWSigRcpSsfInfo = [](const char *i, int32_t il, const char *r, int32_t rl, const char *p,
                               int32_t pl, const char *w, int32_t wl, uint32_t u, SigRcpSsfInfo **o) {
        const Inside inside;
        return g_real.SsfNEWSigRcpSsfInfo(i, il, r, rl, p, pl, w, wl, u, o);
    };
    t.SsfDELSigRcpSsfInfo = [](SigRcpSsfInfo **r) {
        const Inside inside;
        return g_real.SsfDELSigRcpSsfInfo(r);
    };
    t.SsfDELOctetString = [](unsigned char **d, int32_t *l) {
        const Inside inside;
        return g_real.SsfDELOctetString(d, l);
    };
    t.SsfEncode = [](const char *f, int32_t fl, const unsigned char *i, int32_t il, unsigned char **o,
                     int32_t *ol) {
        const Inside inside;
        return g_real.SsfEncode(f, fl, i, il, o, ol);
    };
    t.SsfSign = [](const char *f, int32_t fl, const char *h, int32_t hl, unsigned char c, unsigned char d,
                   const unsigned char *i, int32_t il, SigRcpSsfInfoList s, unsigned char **o, int32_t *ol) {
        const Inside inside;
        return g_real.SsfSign(f, fl, h, hl, c, d, i, il, s, o, ol);
    };
}

// The longest pause of the GUI thread's event loop while it lives: the longest gap between two
// ticks of a short timer of that thread, the first gap counted from the watch's start and the last
// one up to Stop. A thread that reads a file or waits outside its event loop shows as a long gap.
// Beside the longest gap it keeps the thread's own processor time within it: a gap the thread spent
// working (reading, copying) has about as much processor time as its length, a gap in which it only
// waited for a processor of a loaded machine (or for a lock) has little.
class PauseWatch
{
  public:
    static constexpr int kIntervalMs = 5;

    PauseWatch() : last_(Clock::now()), lastCpuMs_(ThreadCpuMs())
    {
        timer_.setTimerType(Qt::PreciseTimer);
        timer_.setInterval(kIntervalMs);
        QObject::connect(&timer_, &QTimer::timeout, [this] { Tick(); });
        timer_.start();
    }
    PauseWatch(const PauseWatch &) = delete;
    PauseWatch &operator=(const PauseWatch &) = delete;

    void Stop()
    {
        Tick();
        timer_.stop();
    }
    double LongestMs() const { return longestMs_; }
    // The thread's processor time within the longest gap.
    double LongestCpuMs() const { return longestCpuMs_; }
    // Gaps of the goal's length or longer.
    int LongPauses() const { return longPauses_; }

  private:
    static double ThreadCpuMs()
    {
        timespec t{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
    }

    void Tick()
    {
        const Clock::time_point now = Clock::now();
        const double cpu = ThreadCpuMs();
        const double gap = std::chrono::duration<double, std::milli>(now - last_).count();
        if (gap > longestMs_) {
            longestMs_ = gap;
            longestCpuMs_ = cpu - lastCpuMs_;
        }
        last_ = now;
        lastCpuMs_ = cpu;
        if (gap >= kPauseGoalMs) {
            ++longPauses_;
        }
    }

    QTimer timer_;
    Clock::time_point last_;
    double lastCpuMs_;
    double longestMs_ = 0;
    double longestCpuMs_ = 0;
    int longPauses_ = 0;
};

// What one run cost.
struct RunCost {
    double seconds = 0;
    double longestPauseMs = 0;
    double longestPauseCpuMs = 0; // the GUI thread's processor time within it
    int longPauses = 0;
    long beforeKiB = -1; // the process's resident size before the run
    long peakKiB = -1;   // its peak during the run above that size; -1 where not measurable
};

// Runs run() and measures its wall time, the GUI thread's longest pause and the process's peak
// resident size (VmHWM, restarted from the current size just before) above its size before.
RunCost Measure(const std::function<void()> &run)
{
    RunCost cost;
    cost.beforeKiB = bench::status_kib("VmRSS");
    const bool peakKnown = cost.beforeKiB >= 0 && bench::reset_peak();
    PauseWatch watch;
    const auto start = Clock::now();
    run();
    cost.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    watch.Stop();
    cost.longestPauseMs = watch.LongestMs();
    cost.longestPauseCpuMs = watch.LongestCpuMs();
    cost.longPauses = watch.LongPauses();
    const long peak = bench::status_kib("VmHWM");
    if (peakKnown && peak >= 0) {
        cost.peakKiB = peak - cost.beforeKiB;
    }
    return cost;
}

// The peak above the size before as a multiple of a file of mib MiB.
double TimesFile(const RunCost &cost, size_t mib)
{
    return static_cast<double>(cost.peakKiB) / static_cast<double>(mib << 10);
}

// What the cases share: the window's list and its runs with the PKCS#12 signer, the bench's folder
// and identities, and the options the window gives its runs.
struct World {
    std::string dir;
    QWidget *window = nullptr;
    FileListBox *list = nullptr;
    BatchHost host;
    BatchRuns *runs = nullptr;
    const test_pki::Identity *ca = nullptr;
    const test_pki::Identity *user = nullptr;
    std::string p12;
    std::string checkTree; // two files, signed by CheckSignRun
    // The address-book folder (the CA and the bench user) as the verify runs' address book and the
    // envelope runs' store.
    BatchOptions options;
};

// A file of mib MiB whose every 4 KiB block starts with a byte of its place.
void WriteLarge(const std::string &path, size_t mib)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::string chunk(size_t{1} << 20, '\0');
    for (size_t m = 0; m < mib; ++m) {
        for (size_t i = 0; i < chunk.size(); i += 4096) {
            chunk[i] = static_cast<char>((m << 8) + (i >> 12));
        }
        out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    }
    out.close();
    bench::check(!out.fail(), "the bench writes " + path);
}

// Whether two files hold the same bytes, read a piece at a time.
bool SameContent(const std::string &a, const std::string &b)
{
    std::ifstream fa(a, std::ios::binary);
    std::ifstream fb(b, std::ios::binary);
    std::vector<char> pa(size_t{1} << 20);
    std::vector<char> pb(pa.size());
    while (fa && fb) {
        fa.read(pa.data(), static_cast<std::streamsize>(pa.size()));
        fb.read(pb.data(), static_cast<std::streamsize>(pb.size()));
        if (fa.gcount() != fb.gcount() ||
            std::memcmp(pa.data(), pb.data(), static_cast<size_t>(fa.gcount())) != 0) {
            return false;
        }
    }
    return fa.eof() && fb.eof();
}

const char *NameOf(BatchOperation op)
{
    switch (op) {
    case BatchOperation::Sign:
        return "sign";
    case BatchOperation::Verify:
        return "verify";
    case BatchOperation::Envelope:
        return "envelope";
    case BatchOperation::Develope:
        return "develope";
    }
    return "";
}

// Runs the operation over one file row whose output the user set, measured, and checks that the row
// succeeded.
RunCost RunRow(World &w, BatchOperation op, const BatchOptions &options, const std::string &input,
               const std::string &output)
{
    // The rows' own output-name rules: sign and envelope append their extension, the others strip it.
    const bool append = op == BatchOperation::Sign || op == BatchOperation::Envelope;
    const char *extension = op == BatchOperation::Sign || op == BatchOperation::Verify ? ".sig" : ".p7m";
    w.list->on_btnRemoveAll_clicked();
    w.list->addFile(QString::fromStdString(input), append, extension);
    w.list->setOutputPath(0, QString::fromStdString(output));
    const RunCost cost = Measure([&] { w.runs->Run(op, options); });
    bench::check(w.list->status(0) == 1, std::string("the ") + NameOf(op) + " run of " + input +
                                             " succeeds: " + w.list->report(0).toStdString());
    return cost;
}

std::string MakeTree(const std::string &root, size_t files)
{
    mkdir(root.c_str(), 0700);
    std::string content(1024, 'x');
    for (size_t i = 0; i < files; ++i) {
        std::memcpy(content.data(), &i, sizeof i);
        char name[32];
        std::snprintf(name, sizeof name, "/f%06zu.txt", i);
        vtest::write_file(root + name, content);
    }
    return root;
}

// Signs a directory row afresh (its output folder removed first) and returns the run's seconds; the
// row must succeed.
double SignTree(BatchRuns &runs, FileListBox &list, const std::string &root)
{
    std::filesystem::remove_all(root + ".sig");
    list.on_btnRemoveAll_clicked();
    list.addFile(QString::fromStdString(root), true, ".sig");
    const auto start = Clock::now();
    runs.RunSign(BatchOptions{});
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    bench::check(list.status(0) == 1, "the sign run of " + root + " succeeds");
    return seconds;
}

// Signs a tree of two files with a run and checks each signature: code 0, the bench user as the one
// signer, the file's bytes as the content.
void CheckSignRun(BatchRuns &runs, FileListBox &list, const std::string &root, const QString &pabName)
{
    SignTree(runs, list, root);
    for (const char *name : {"/f000000.txt", "/f000001.txt"}) {
        const std::string file = root + name;
        // A folder's signatures go to the folder's output folder, "<folder>.sig".
        const std::string saved = root + ".sig" + name + ".sig";
        const std::string signature = vtest::read_file(saved);
        bench::check(!signature.empty(), "the sign run saves " + saved);
        const SignatureShape shape = InspectSignature(QByteArray::fromStdString(signature));
        VerifyRequest request;
        request.signedData = shape.der;
        request.pabName = pabName;
        const VerifyResult verified = VerifyTask(std::move(request));
        bench::check(verified.Valid() && verified.results.Count() == 1 &&
                         ResultSignerName(verified.results.At(0)) == QStringLiteral("Bench User") &&
                         verified.task.output.toStdString() == vtest::read_file(file),
                     "the sign run's signature of " + file + " verifies, by Bench User, to the file");
    }
    list.on_btnRemoveAll_clicked();
    std::filesystem::remove_all(root + ".sig");
}

void Rows(World &w)
{
    const std::string rows = MakeTree(w.dir + "/rows", 1000);
    const auto start = Clock::now();
    for (size_t i = 0; i < 1000; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "/f%06zu.txt", i);
        w.list->addFile(QString::fromStdString(rows + name), true, ".sig");
    }
    std::printf("1000 file rows joined the list in %.3f s\n",
                std::chrono::duration<double>(Clock::now() - start).count());
    w.list->on_btnRemoveAll_clicked();
}

void SmallFiles(World &w)
{
    TimeToolkitCalls();
    for (const size_t files : {size_t{100}, size_t{10000}}) {
        const std::string root = MakeTree(w.dir + "/tree" + std::to_string(files), files);
        g_inside_ns = 0;
        const double seconds = SignTree(*w.runs, *w.list, root);
        const double inside = static_cast<double>(g_inside_ns.load()) / 1e9;
        std::printf("sign run, directory row of %6zu files of 1 KiB: %8.1f files/s, %7.3f ms per file, "
                    "%5.1f%% outside the toolkit calls\n",
                    files, static_cast<double>(files) / seconds, seconds * 1e3 / static_cast<double>(files),
                    100.0 * (seconds - inside) / seconds);
    }
    w.list->on_btnRemoveAll_clicked();
    MutableSsfApi() = g_real;
}

// Signs a file of 200 MiB, then verifies the signature in a run of its own, and prints the verify
// run's peak beyond the process's size before it, as a multiple of the file.
void VerifyPeak(World &w)
{
    constexpr size_t mib = 200;
    const std::string file = w.dir + "/large.bin";
    const std::string verified = w.dir + "/large.verified";
    WriteLarge(file, mib);
    RunRow(w, BatchOperation::Sign, w.options, file, file + ".sig");
    const RunCost cost = RunRow(w, BatchOperation::Verify, w.options, file + ".sig", verified);
    bench::check(SameContent(verified, file), "the verify run saves the signed content");
    if (cost.peakKiB < 0) {
        std::printf("verify run of a %zu MiB attached signature: peak not measurable here\n", mib);
    } else {
        std::printf("verify run of a %zu MiB attached signature: %.1f s, peak %ld MiB above the %ld MiB "
                    "before (%.2f times the file)\n",
                    mib, cost.seconds, cost.peakKiB >> 10, cost.beforeKiB >> 10, TimesFile(cost, mib));
    }
    w.list->on_btnRemoveAll_clicked();
    for (const std::string &path : {file, file + ".sig", verified}) {
        std::remove(path.c_str());
    }
}

// A 300 MiB file through the four runs, three rounds, with the window shown (so that its dialogs are
// painted, as on a desktop).
void Pause(World &w)
{
    constexpr size_t mib = 300;
    constexpr int rounds = 3;
    const std::string file = w.dir + "/big.bin";
    WriteLarge(file, mib);
    const std::string der = bench::der_of(w.user->cert.get(), i2d_X509);
    BatchOptions envelope = w.options;
    envelope.recipients << BatchRecipient{
        CertificateThumbprint(reinterpret_cast<const unsigned char *>(der.data()), der.size()),
        QStringLiteral("Bench User")};
    struct Step {
        BatchOperation op;
        std::string input;
        std::string output;
        bool givesFile; // the output is the file again
    };
    const Step steps[] = {
        {BatchOperation::Sign, file, file + ".sig", false},
        {BatchOperation::Verify, file + ".sig", w.dir + "/big.verified", true},
        {BatchOperation::Envelope, file, file + ".p7m", false},
        {BatchOperation::Develope, file + ".p7m", w.dir + "/big.developed", true},
    };
    // Per step, the longest pause of any round.
    double longest[std::size(steps)] = {};
    w.window->resize(900, 600);
    w.window->show();
    for (int round = 1; round <= rounds; ++round) {
        for (size_t i = 0; i < std::size(steps); ++i) {
            const Step &step = steps[i];
            // No overwrite question: each run writes a new file.
            std::remove(step.output.c_str());
            const RunCost cost =
                RunRow(w, step.op, step.op == BatchOperation::Envelope ? envelope : w.options, step.input,
                       step.output);
            if (step.givesFile) {
                bench::check(SameContent(step.output, file),
                             std::string("the ") + NameOf(step.op) + " run saves the file's content");
                std::remove(step.output.c_str());
            }
            std::printf(
                "round %d, %-8s run of a %zu MiB file: %5.1f s, longest pause of the window's thread "
                "%6.0f ms (%.0f ms of it on its processor; %d pauses of %.0f ms or more), peak %4ld MiB "
                "above the %ld MiB before (%.2f times the file)\n",
                round, NameOf(step.op), mib, cost.seconds, cost.longestPauseMs, cost.longestPauseCpuMs,
                cost.longPauses, kPauseGoalMs, cost.peakKiB >> 10, cost.beforeKiB >> 10,
                cost.peakKiB < 0 ? -1.0 : TimesFile(cost, mib));
            longest[i] = std::max(longest[i], cost.longestPauseMs);
        }
    }
    for (size_t i = 0; i < std::size(steps); ++i) {
        std::printf("%-8s run of a %zu MiB file, %d rounds: longest pause of the window's thread %.0f ms "
                    "(goal: under %.0f ms)\n",
                    NameOf(steps[i].op), mib, rounds, longest[i], kPauseGoalMs);
    }
    w.window->hide();
    w.list->on_btnRemoveAll_clicked();
    for (const Step &step : steps) {
        std::remove(step.output.c_str());
    }
    std::remove(file.c_str());
}

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The bench user's key in "My" (imported by capictl into a container under a PIN, the CA in "Root")
// against the same key from its PKCS#12 file: sign runs over 200 files, alternately.
void StoreKey(World &w)
{
    constexpr size_t files = 200;
    constexpr int rounds = 3;
    bench::check(test_store::add_certificate("Root", w.ca->cert.get()), "the CA joins the store Root");
    const vtest::RunResult imported = test_store::import_to_my(w.p12, kPassword, kContainer, kPassword);
    bench::check(imported.exit_code == 0, "capictl imports the bench user into My: " + imported.err);
    Profile stored;
    stored.SelectCertInStore(w.window);
    bench::check(stored.GetRecord() != nullptr, "the key in My is the signer");
    BatchHost host = w.host;
    host.profile = &stored;
    host.ensureSigner = [&stored] { return stored.GetRecord() != nullptr; };
    BatchRuns storeRuns(host);

    // The store key signs, and its container's PIN is asked once per run.
    const int asked = g_container_questions;
    CheckSignRun(storeRuns, *w.list, w.checkTree, w.options.pabName);
    bench::check(g_container_questions == asked + 1, "a store key's run asks its container's PIN once");

    const std::string tree = MakeTree(w.dir + "/store", files);
    std::vector<double> p12Ms;
    std::vector<double> storeMs;
    std::vector<double> ratios;
    for (int round = 1; round <= rounds; ++round) {
        p12Ms.push_back(SignTree(*w.runs, *w.list, tree) * 1e3 / files);
        const int before = g_container_questions;
        storeMs.push_back(SignTree(storeRuns, *w.list, tree) * 1e3 / files);
        bench::check(g_container_questions == before + 1, "the store key's run asks its PIN once");
        ratios.push_back(storeMs.back() / p12Ms.back());
        std::printf("round %d, sign run of %zu files of 1 KiB: PKCS#12 key %6.2f ms per file, store key "
                    "%6.2f ms per file (%.2f times)\n",
                    round, files, p12Ms.back(), storeMs.back(), ratios.back());
    }
    std::printf("sign run of %zu files of 1 KiB, median of %d rounds: PKCS#12 key %.2f ms per file, store "
                "key %.2f ms per file, median ratio %.2f times (goal: within 2 times)\n",
                files, rounds, Median(p12Ms), Median(storeMs), Median(ratios));
    w.list->on_btnRemoveAll_clicked();
    std::filesystem::remove_all(tree + ".sig");
}

} // namespace

int main(int argc, char **argv)
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const vtest::TempDir dir;
    setenv("HOME", dir.path().c_str(), 1);
    setenv("VELUMARK_CAPI_ROOT", dir.path().c_str(), 1);
    setenv("XDG_CONFIG_HOME", dir.file("config").c_str(), 1);
    // Qt's runtime folder inside the bench's own, so that nothing stays behind in TMPDIR.
    const std::string runtime = dir.file("runtime");
    mkdir(runtime.c_str(), 0700);
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    vtest::write_file(dir.file("WinSSF.cfg"), "[common]\n");
    if (chdir(dir.path().c_str()) != 0) {
        std::perror("chdir");
        return 1;
    }
    QApplication app(argc, argv);
    Settings::Instance()->Load();
    GlobalSsfInterface().load(QString());
    prompt_handlers handlers{};
    handlers.key_password = KeyPassword;
    handlers.choose_certificate = ChooseFirst;
    handlers.message_box = MessageBox;
    // As the program relays its prompts: each run asks the signer's password once.
    InstallPromptsOnGuiThread(handlers);

    test_pki::init();
    const test_pki::KeySpec key{"gost2012_256", "A", {}};
    const test_pki::Identity ca = test_pki::make_identity(key, test_pki::ca_spec("/CN=Bench CA"), nullptr);
    const test_pki::Identity user = test_pki::make_identity(key, test_pki::user_spec("/CN=Bench User"), &ca);
    const std::string p12 = dir.file("user.p12");
    test_pki::P12Spec spec;
    spec.password = kPassword;
    spec.key_pbe = "gost89";
    spec.cert_pbe = "gost89";
    test_pki::write_pkcs12(p12, user, {}, spec);

    QWidget window;
    FileListBox list(&window);
    Profile profile;
    if (!profile.LoadFromP12File(nullptr, QString::fromStdString(p12))) {
        std::fprintf(stderr, "the signer did not load\n");
        return 1;
    }
    World w;
    w.dir = dir.path();
    w.window = &window;
    w.list = &list;
    w.host.window = &window;
    w.host.list = &list;
    w.host.profile = &profile;
    w.host.selectSigner = [] {};
    w.host.ensureSigner = [&profile] { return profile.GetRecord() != nullptr; };
    w.host.refreshDetails = [](int) {};
    BatchRuns runs(w.host);
    w.runs = &runs;
    w.ca = &ca;
    w.user = &user;
    w.p12 = p12;

    // The signer's CA as the address book of the verifications, the signer as the envelopes'
    // recipient.
    const std::string pab = dir.file("pab");
    mkdir(pab.c_str(), 0700);
    test_pki::write_cert(pab + "/ca.pem", ca.cert.get(), test_pki::Format::Pem);
    test_pki::write_cert(pab + "/user.pem", user.cert.get(), test_pki::Format::Pem);
    w.options.pabName = QString::fromStdString("directory=" + pab);
    w.options.storeName = w.options.pabName;
    w.checkTree = MakeTree(dir.file("check"), 2);
    CheckSignRun(runs, list, w.checkTree, w.options.pabName);

    const struct {
        const char *title;
        void (*run)(World &);
    } cases[] = {
        {"rows: 1,000 file rows joining the list", Rows},
        {"small files: sign runs over 100 and 10,000 files of 1 KiB, PKCS#12 key", SmallFiles},
        {"verify peak: memory of a verify run of a 200 MiB attached signature", VerifyPeak},
        {"pause: the window thread's longest pause, wall time and peak memory of the four runs over a "
         "300 MiB file",
         Pause},
        {"store key: sign runs over 200 files of 1 KiB, a store key against a PKCS#12 key", StoreKey},
    };
    for (const auto &c : cases) {
        if (bench::chosen(argc, argv, c.title)) {
            c.run(w);
        }
    }
    prompts_install(nullptr);
    return 0;
}
