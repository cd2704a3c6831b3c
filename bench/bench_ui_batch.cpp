// The sign run of the desktop program over a directory row of 100 and of 10,000 files of 1 KiB,
// offscreen, with a PKCS#12 signer: files per second, and the share of the run's time spent outside
// the toolkit calls each file's task makes (its record, SsfEncode, SsfSign and the releases, timed
// through the table's slots) — reading, saving, reports, the worker hand-over. Also the time 1,000
// file rows take to join the list, and the memory a verify run of one 200 MiB attached signature
// takes at its peak beyond what the process held before, as a multiple of the file. Goals: that
// share under 10% at 10,000 files; the per-file time at 10,000 within 1.5 times that at 100; 1,000
// rows in under 1 s; the verify run's peak at most 4 times the file.
// Before timing, a sign run over two files is checked: each signature verifies against the CA with
// the bench user as its one signer and gives back the file; the verify run's saved content is
// checked after it.
// Every saved file is synced to its disk before it is renamed into place; run with TMPDIR on a RAM
// disk (TMPDIR=/dev/shm) to leave the disk's sync latency out of the share.
#include "batch_runs.h"
#include "file_list_box.h"

#include "bench_util.h"

#include "services/batch_tasks.h"
#include "services/gui_thread_prompts.h"
#include "services/profile.h"
#include "services/settings.h"
#include "services/ssf_interface.h"

#include "prompts/prompts.h"
#include "test_pki.h"
#include "test_process.h"

#include <QApplication>
#include <QFile>
#include <QWidget>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace
{

using Clock = std::chrono::steady_clock;

constexpr char kPassword[] = "bench";

std::atomic<long long> g_inside_ns{0};
SsfApiTable g_real{};

prompt_result KeyPassword(void *, const char *, const char *, const char *, size_t, size_t, char *buf,
                          size_t buf_size)
{
    if (buf_size <= std::strlen(kPassword)) {
        return PROMPT_CANCELLED;
    }
    std::strcpy(buf, kPassword);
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

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM"), or -1.
long StatusKiB(const char *field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) {
        return -1;
    }
    const QByteArray prefix = QByteArray(field) + ':';
    for (QByteArray line = status.readLine(); !line.isEmpty(); line = status.readLine()) {
        if (line.startsWith(prefix)) {
            return line.mid(prefix.size()).trimmed().split(' ').first().toLong();
        }
    }
    return -1;
}

// Starts the peak resident size (VmHWM) again from the current one.
bool ResetPeak()
{
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    return clear.open(QIODevice::WriteOnly) && clear.write("5") == 1;
}

// Signs a file of size MiB, then verifies the signature in a run of its own, and prints the verify
// run's peak beyond the process's size before it, as a multiple of the file.
void VerifyPeak(BatchRuns &runs, FileListBox &list, const std::string &dir, const BatchOptions &verify,
                size_t mib)
{
    const std::string file = dir + "/large.bin";
    std::string content(mib << 20, '\0');
    for (size_t i = 0; i < content.size(); i += 4096) {
        content[i] = static_cast<char>(i >> 12);
    }
    vtest::write_file(file, content);
    list.on_btnRemoveAll_clicked();
    list.addFile(QString::fromStdString(file), true, ".sig");
    runs.RunSign(BatchOptions{});
    std::remove(file.c_str());
    list.on_btnRemoveAll_clicked();
    list.addFile(QString::fromStdString(file + ".sig"), false, ".sig");
    const long before = StatusKiB("VmRSS");
    if (before < 0 || !ResetPeak()) {
        std::printf("verify run of a %zu MiB attached signature: peak not measurable here\n", mib);
        return;
    }
    const auto start = Clock::now();
    runs.RunVerify(verify);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const long peak = StatusKiB("VmHWM");
    const double times = static_cast<double>(peak - before) / static_cast<double>(mib << 10);
    bench::check(vtest::read_file(file) == content, "the verify run saves the signed content");
    std::printf("verify run of a %zu MiB attached signature: %.1f s, peak %ld MiB above the %ld MiB before "
                "(%.2f times the file)\n",
                mib, seconds, (peak - before) >> 10, before >> 10, times);
    list.on_btnRemoveAll_clicked();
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

void SignTree(BatchRuns &runs, FileListBox &list, const std::string &root, size_t files)
{
    list.on_btnRemoveAll_clicked();
    list.addFile(QString::fromStdString(root), true, ".sig");
    g_inside_ns = 0;
    const auto start = Clock::now();
    runs.RunSign(BatchOptions{});
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const double inside = static_cast<double>(g_inside_ns.load()) / 1e9;
    std::printf("sign run, directory row of %6zu files of 1 KiB: %8.1f files/s, %7.3f ms per file, "
                "%5.1f%% outside the toolkit calls\n",
                files, static_cast<double>(files) / seconds, seconds * 1e3 / static_cast<double>(files),
                100.0 * (seconds - inside) / seconds);
}

// Signs a tree of two files with a run and checks each signature: code 0, the bench user as the one
// signer, the file's bytes as the content.
void CheckSignRun(BatchRuns &runs, FileListBox &list, const std::string &root, const QString &pabName)
{
    list.on_btnRemoveAll_clicked();
    list.addFile(QString::fromStdString(root), true, ".sig");
    runs.RunSign(BatchOptions{});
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
}

} // namespace

int main(int argc, char **argv)
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const vtest::TempDir dir;
    setenv("HOME", dir.path().c_str(), 1);
    setenv("VELUMARK_CAPI_ROOT", dir.path().c_str(), 1);
    setenv("XDG_CONFIG_HOME", dir.file("config").c_str(), 1);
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
    BatchHost host;
    host.window = &window;
    host.list = &list;
    host.profile = &profile;
    BatchRuns runs(host);

    // The signer's CA as the address book of the verifications.
    const std::string pab = dir.file("pab");
    mkdir(pab.c_str(), 0700);
    test_pki::write_cert(pab + "/ca.pem", ca.cert.get(), test_pki::Format::Pem);
    BatchOptions verify;
    verify.pabName = QString::fromStdString("directory=" + pab);
    CheckSignRun(runs, list, MakeTree(dir.file("check"), 2), verify.pabName);
    TimeToolkitCalls();

    // 1,000 file rows joining the list.
    const std::string rows = MakeTree(dir.file("rows"), 1000);
    const auto start = Clock::now();
    for (size_t i = 0; i < 1000; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "/f%06zu.txt", i);
        list.addFile(QString::fromStdString(rows + name), true, ".sig");
    }
    std::printf("1000 file rows joined the list in %.3f s\n",
                std::chrono::duration<double>(Clock::now() - start).count());

    for (const size_t files : {size_t{100}, size_t{10000}}) {
        SignTree(runs, list, MakeTree(dir.file("tree" + std::to_string(files)), files), files);
    }
    MutableSsfApi() = g_real;
    VerifyPeak(runs, list, dir.path(), verify, 200);
    prompts_install(nullptr);
    return 0;
}
