// The application's operation wrappers against the bare SSF calls they make, in
// the same run: files per second on 1 KiB files and MB/s on 64 MiB for vl_sign,
// vl_verify_one_level, vl_envelope and vl_develop (with the caller's PKCS#12
// record), and the peak resident memory each adds over the 64 MiB file (each
// measured in a child process of its own, getrusage). The goals: the wrappers
// within 5% of the bare calls, and a peak of at most four times the file.
// Before timing, at each size, every timed operation is checked: each signature
// (wrapper's and bare) verifies with code 0, one record of result 0 carrying the
// user's certificate, and the content equal to the document; each envelope
// develops to the document.
#include "bench_util.h"

#include "services/ssf_interface.h"
#include "services/ssf_wrappers.h"

#include "ssf.h"
#include "test_pki.h"
#include "test_process.h"

#include <QByteArray>
#include <QCoreApplication>

#include <openssl/crypto.h>
#include <openssl/x509.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace
{

constexpr size_t kSmall = 1024;
constexpr size_t kLarge = size_t{64} << 20;

struct World {
    vtest::TempDir dir;
    std::string user_der; // the signer's certificate, as verification records carry it
    std::string p12;
    std::string id;
    std::string profile;
    std::string pab;           // the CA: verifying
    std::string recipient_pab; // the CA and the recipient: enveloping
    SigRcpSsfInfoList signers = nullptr;
    SigRcpSsfInfoList recipients = nullptr;
    SigRcpSsfInfo *caller = nullptr;

    World()
    {
        setenv("HOME", dir.path().c_str(), 1);
        setenv("VELUMARK_CAPI_ROOT", dir.path().c_str(), 1);
        vtest::write_file(dir.file("WinSSF.cfg"), "[common]\n");
        if (chdir(dir.path().c_str()) != 0) {
            std::perror("chdir");
            std::exit(1);
        }
        GlobalSsfInterface().load(QString());
        test_pki::init();
        const test_pki::KeySpec key{"gost2012_256", "A", {}};
        const test_pki::Identity ca =
            test_pki::make_identity(key, test_pki::ca_spec("/CN=Bench CA"), nullptr);
        const test_pki::Identity user =
            test_pki::make_identity(key, test_pki::user_spec("/CN=Bench User"), &ca);
        user_der = bench::der_of<X509>(user.cert.get(), i2d_X509);
        p12 = dir.file("user.p12");
        test_pki::P12Spec spec;
        spec.password = "bench";
        spec.key_pbe = "gost89";
        spec.cert_pbe = "gost89";
        test_pki::write_pkcs12(p12, user, {}, spec);
        mkdir(dir.file("pab").c_str(), 0700);
        mkdir(dir.file("recipients").c_str(), 0700);
        test_pki::write_cert(dir.file("pab/ca.pem"), ca.cert.get(), test_pki::Format::Pem);
        test_pki::write_cert(dir.file("recipients/ca.pem"), ca.cert.get(), test_pki::Format::Pem);
        test_pki::write_cert(dir.file("recipients/user.pem"), user.cert.get(), test_pki::Format::Pem);
        pab = "directory=" + dir.file("pab");
        recipient_pab = "directory=" + dir.file("recipients");
        id = "CN=Bench User";
        profile = "pkcs12=" + p12;
        SigRcpSsfInfo *r = nullptr;
        SsfNEWSigRcpSsfInfo(id.data(), static_cast<int32_t>(id.size()), nullptr, 0, profile.data(),
                            static_cast<int32_t>(profile.size()), "bench", 5, 28, &r);
        SsfINSSigRcpSsfInfo(r, &signers);
        SsfNEWSigRcpSsfInfo(id.data(), static_cast<int32_t>(id.size()), nullptr, 0, nullptr, 0, nullptr, 0,
                            28, &r);
        SsfINSSigRcpSsfInfo(r, &recipients);
        SsfNEWSigRcpSsfInfo(id.data(), static_cast<int32_t>(id.size()), nullptr, 0, profile.data(),
                            static_cast<int32_t>(profile.size()), nullptr, 0, 28, &caller);
    }
};

World *g_world = nullptr;

const unsigned char *U(const QByteArray &b)
{
    return reinterpret_cast<const unsigned char *>(b.constData());
}

int32_t L(const QByteArray &b)
{
    return static_cast<int32_t>(b.size());
}

void Free(unsigned char **d, int32_t *l)
{
    SsfDELOctetString(d, l);
}

// What a verification or a developing gave, recorded only for the checks before timing.
struct Outcome {
    int rc = -1;
    std::vector<uint32_t> results;
    std::vector<std::string> certificates; // of the result records
    QByteArray content;
};

void Record(Outcome *seen, int rc, SigRcpSsfInfoList results, const unsigned char *content, int32_t length)
{
    if (seen == nullptr) {
        return;
    }
    seen->rc = rc;
    for (SigRcpSsfInfoList e = results; e != nullptr; e = e->next) {
        seen->results.push_back(e->ptrSigRcp->uResult);
        seen->certificates.emplace_back(e->ptrSigRcp->strSigRcpPassword,
                                        static_cast<size_t>(e->ptrSigRcp->strSigRcpPasswordL));
    }
    seen->content = QByteArray(reinterpret_cast<const char *>(content), length);
}

// ---- The bare calls, as a program without the wrappers would make them
// -----------------------

QByteArray BareSign(const QByteArray &doc)
{
    unsigned char *w = nullptr, *s = nullptr;
    int32_t wl = 0, sl = 0;
    SsfEncode("PKCS7", 5, U(doc), L(doc), &w, &wl);
    SsfSign("PKCS7", 5, "GOST-R-34.11-94", 15, 1, 0, w, wl, g_world->signers, &s, &sl);
    QByteArray out(reinterpret_cast<char *>(s), sl);
    Free(&w, &wl);
    Free(&s, &sl);
    return out;
}

void BareVerify(const QByteArray &sig, Outcome *seen = nullptr)
{
    SigRcpSsfInfoList results = nullptr;
    unsigned char *w = nullptr, *c = nullptr;
    int32_t wl = 0, cl = 0;
    const int rc = SsfVerify("PKCS7_ANY", 9, 1, U(sig), L(sig), nullptr, 0, g_world->pab.data(),
                             static_cast<int32_t>(g_world->pab.size()), "", 0, &results, &w, &wl);
    const int decoded = SsfDecode("PKCS7", 5, w, wl, &c, &cl);
    Record(seen, rc != 0 ? rc : decoded, results, c, cl);
    Free(&w, &wl);
    Free(&c, &cl);
    SsfDELSigRcpSsfInfoList(&results);
}

QByteArray BareEnvelope(const QByteArray &doc)
{
    unsigned char *w = nullptr, *e = nullptr;
    int32_t wl = 0, el = 0;
    SsfEncode("PKCS7", 5, U(doc), L(doc), &w, &wl);
    SsfEnvelope("PKCS7", 5, "GOST-28147-89", 13, w, wl, g_world->recipient_pab.data(),
                static_cast<int32_t>(g_world->recipient_pab.size()), "", 0, g_world->recipients, &e, &el);
    QByteArray out(reinterpret_cast<char *>(e), el);
    Free(&w, &wl);
    Free(&e, &el);
    return out;
}

void BareDevelope(const QByteArray &env, Outcome *seen = nullptr)
{
    char password[] = "bench";
    g_world->caller->strSigRcpPassword = password;
    g_world->caller->strSigRcpPasswordL = 5;
    unsigned char *w = nullptr, *c = nullptr;
    int32_t wl = 0, cl = 0;
    const int rc = SsfDevelope("PKCS7", 5, U(env), L(env), g_world->caller, &w, &wl);
    g_world->caller->strSigRcpPassword = nullptr;
    g_world->caller->strSigRcpPasswordL = 0;
    const int decoded = SsfDecode("PKCS7", 5, w, wl, &c, &cl);
    Record(seen, rc != 0 ? rc : decoded, nullptr, c, cl);
    Free(&w, &wl);
    Free(&c, &cl);
}

// ---- The wrappers
// ------------------------------------------------------------------------------

QByteArray WrapSign(const QByteArray &doc)
{
    SsfString out;
    vl_sign(false, 1, 0, doc, g_world->signers, out);
    return QByteArray(reinterpret_cast<const char *>(out.Data()), out.Length());
}

// The caller holds the signed file as an SsfString already (as the batch operation does).
void WrapVerify(const SsfString &sig, Outcome *seen = nullptr)
{
    SsfSigRcpList results;
    SsfString content;
    const int rc = vl_verify_one_level(1, sig, SsfString(), QString::fromStdString(g_world->pab),
                                       kvt_secret(), results, content);
    Record(seen, rc, results.Handle(), content.Data(), content.Length());
}

QByteArray WrapEnvelope(const QByteArray &doc)
{
    SsfString out;
    vl_envelope(doc, QString::fromStdString(g_world->recipient_pab), g_world->recipients, out);
    return QByteArray(reinterpret_cast<const char *>(out.Data()), out.Length());
}

void WrapDevelope(const QByteArray &env, Outcome *seen = nullptr)
{
    SsfString content;
    int result = 0;
    const int rc = vl_develop(env, g_world->caller, kvt_secret("bench"), content, result);
    Record(seen, rc, nullptr, content.Data(), content.Length());
}

// Whether a verification gave code 0, one record of result 0 with the user's certificate, and the
// document.
bool VerifiedByUser(const Outcome &o, const QByteArray &doc)
{
    return o.rc == 0 && o.results == std::vector<uint32_t>{0} && o.certificates.size() == 1 &&
           o.certificates[0] == g_world->user_der && o.content == doc;
}

// Ends the program unless every timed operation gives what it must on doc (bench_util.h).
void CheckOperations(const QByteArray &doc, const QByteArray &sig, const QByteArray &env)
{
    const std::string size = std::to_string(doc.size()) + " bytes";
    const QByteArray bare_sig = BareSign(doc);
    const QByteArray bare_env = BareEnvelope(doc);
    const SsfString sig_string(sig.constData(), L(sig));
    const struct {
        const char *what;
        std::function<void(Outcome *)> op;
        bool verification;
    } checks[] = {
        {"vl_sign, then the bare verification", [&](Outcome *o) { BareVerify(sig, o); }, true},
        {"vl_verify_one_level", [&](Outcome *o) { WrapVerify(sig_string, o); }, true},
        {"the bare signing, then the bare verification", [&](Outcome *o) { BareVerify(bare_sig, o); }, true},
        {"vl_envelope, then the bare developing", [&](Outcome *o) { BareDevelope(env, o); }, false},
        {"vl_envelope, then vl_develop", [&](Outcome *o) { WrapDevelope(env, o); }, false},
        {"the bare enveloping, then vl_develop", [&](Outcome *o) { WrapDevelope(bare_env, o); }, false},
    };
    for (const auto &c : checks) {
        Outcome o;
        c.op(&o);
        bench::check(c.verification ? VerifiedByUser(o, doc) : o.rc == 0 && o.content == doc,
                     std::string(c.what) + ", " + size);
    }
}

double Seconds(const std::function<void()> &op)
{
    const auto t0 = std::chrono::steady_clock::now();
    op();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The median of alternating timed rounds of a and b (each round `per_round`
// calls): seconds per call of each.
std::pair<double, double> Paired(const std::function<void()> &a, const std::function<void()> &b, int rounds,
                                 int per_round)
{
    std::vector<double> ta, tb;
    for (int r = 0; r < rounds; r++) {
        ta.push_back(Seconds([&] {
                         for (int i = 0; i < per_round; i++) {
                             a();
                         }
                     }) /
                     per_round);
        tb.push_back(Seconds([&] {
                         for (int i = 0; i < per_round; i++) {
                             b();
                         }
                     }) /
                     per_round);
    }
    std::sort(ta.begin(), ta.end());
    std::sort(tb.begin(), tb.end());
    return {ta[ta.size() / 2], tb[tb.size() / 2]};
}

void Row(const char *name, size_t size, std::pair<double, double> t)
{
    const double bare = t.first, wrapped = t.second;
    const double overhead = (wrapped / bare - 1) * 100; // the wrapper's extra time, in percent
    if (size == kSmall) {
        std::printf("%-22s 1 KiB   bare %8.1f files/s   wrapper %8.1f files/s   %+5.1f%%\n", name, 1 / bare,
                    1 / wrapped, overhead);
    } else {
        std::printf("%-22s 64 MiB  bare %8.1f MB/s      wrapper %8.1f MB/s      %+5.1f%%\n", name,
                    static_cast<double>(size) / 1e6 / bare, static_cast<double>(size) / 1e6 / wrapped,
                    overhead);
    }
    std::fflush(stdout);
}

long ResidentKiB()
{
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// The peak resident memory op adds over the file (in a child process), as a
// multiple of the file.
double PeakOverFile(const std::function<void()> &op)
{
    int fds[2];
    if (pipe(fds) != 0) {
        return -1;
    }
    const pid_t child = fork();
    if (child == 0) {
        const long before = ResidentKiB();
        op();
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        const double ratio =
            static_cast<double>(usage.ru_maxrss - before) * 1024 / static_cast<double>(kLarge);
        if (write(fds[1], &ratio, sizeof ratio) != sizeof ratio) {
            _exit(1);
        }
        _exit(0);
    }
    close(fds[1]);
    double ratio = -1;
    if (read(fds[0], &ratio, sizeof ratio) != sizeof ratio) {
        ratio = -1;
    }
    close(fds[0]);
    waitpid(child, nullptr, 0);
    return ratio;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    World world;
    g_world = &world;
    for (const size_t size : {kSmall, kLarge}) {
        QByteArray doc(static_cast<qsizetype>(size), 'v');
        for (size_t i = 0; i < size; i += 4096) {
            doc[static_cast<qsizetype>(i)] = static_cast<char>(i >> 12);
        }
        const int rounds = size == kSmall ? 7 : 5;
        const int per_round = size == kSmall ? 100 : 1;
        // Every operation must give what it must, or its rate means nothing.
        const QByteArray sig = WrapSign(doc);
        const QByteArray env = WrapEnvelope(doc);
        CheckOperations(doc, sig, env);
        const SsfString sigString(sig.constData(), L(sig));
        Row("vl_sign", size, Paired([&] { BareSign(doc); }, [&] { WrapSign(doc); }, rounds, per_round));
        Row("vl_verify_one_level", size,
            Paired([&] { BareVerify(sig); }, [&] { WrapVerify(sigString); }, rounds, per_round));
        Row("vl_envelope", size,
            Paired([&] { BareEnvelope(doc); }, [&] { WrapEnvelope(doc); }, rounds, per_round));
        Row("vl_develop", size,
            Paired([&] { BareDevelope(env); }, [&] { WrapDevelope(env); }, rounds, per_round));
        if (size == kLarge) {
            std::printf("peak over the 64 MiB file: sign %.2fx  verify %.2fx  "
                        "envelope %.2fx  develop %.2fx\n",
                        PeakOverFile([&] { WrapSign(doc); }), PeakOverFile([&] { WrapVerify(sigString); }),
                        PeakOverFile([&] { WrapEnvelope(doc); }), PeakOverFile([&] { WrapDevelope(env); }));
        }
    }
    return 0;
}
