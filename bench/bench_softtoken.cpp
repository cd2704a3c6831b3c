// Speed of the soft token (build/lib/softtoken.so, loaded by path): C_Sign against the core's
// signing on the same curve, C_Initialize of a token with 1,000 objects, a search by CKA_ID among
// them, and the PIN derivation of a login. Before timing, the token's and the core's signatures
// must verify under the key pair's public key; the timed initialisations and logins must succeed
// and the search must find its object.
#include "bench_util.h"

#include "softtoken/pkcs11_vendor.h"

#include <dlfcn.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <fstream>
#include <string>
#include <vector>

#include "gostr3410.h"

namespace
{

using Bytes = std::vector<uint8_t>;

// The same value is written to the token's pin file and passed to C_Login.
const char *const pin = "12345678";

// Randomness callback for the core: fills len bytes from the kernel. It returns 0 when all bytes
// were filled and -1 on a short read or an error.
int rnd(unsigned char *buf, int len)
{
    return getrandom(buf, static_cast<size_t>(len), 0) == len ? 0 : -1;
}

// A temporary token folder with its configuration; the module is loaded and initialised.
class Token
{
  public:
    // extra is appended verbatim after the slot 1 lines of the configuration. The configuration
    // path is exported before dlopen and C_Initialize. Failing to load the module, to find
    // C_GetFunctionList or to initialise ends the program.
    explicit Token(const std::string &extra)
    {
        char tmpl[] = "/tmp/softtoken-bench-XXXXXX";
        dir_ = mkdtemp(tmpl);
        std::ofstream(dir_ + "/pin") << pin << "\n";
        std::ofstream(dir_ + "/softtoken.conf") << "[slot 1]\ndir = token\npin_file = pin\n" << extra;
        setenv("VELUMARK_SOFTTOKEN_CONF", (dir_ + "/softtoken.conf").c_str(), 1);
        // RTLD_NOW resolves all of the module's symbols at load; RTLD_LOCAL keeps them out of the
        // global namespace of later loads.
        handle_ = dlopen(SOFTTOKEN_MODULE, RTLD_NOW | RTLD_LOCAL);
        auto get = handle_ != nullptr
                       ? reinterpret_cast<CK_C_GetFunctionList>(dlsym(handle_, "C_GetFunctionList"))
                       : nullptr;
        if (get == nullptr || get(&f) != CKR_OK || f->C_Initialize(nullptr) != CKR_OK) {
            std::fprintf(stderr, "softtoken bench: cannot load %s\n", SOFTTOKEN_MODULE);
            std::exit(1);
        }
    }
    // Finalises before unloading, then removes the folder and the variable. Callers that finalise
    // the module themselves must leave it initialised again by the time this runs.
    ~Token()
    {
        f->C_Finalize(nullptr);
        dlclose(handle_);
        std::filesystem::remove_all(dir_);
        unsetenv("VELUMARK_SOFTTOKEN_CONF");
    }
    // Opens a session on slot 1, read-write when rw, and logs in as user. Return codes are not
    // checked, so a failed open leaves the handle at 0.
    CK_SESSION_HANDLE login(bool rw)
    {
        CK_SESSION_HANDLE s = 0;
        f->C_OpenSession(1, CKF_SERIAL_SESSION | (rw ? CKF_RW_SESSION : 0), nullptr, nullptr, &s);
        f->C_Login(s, CKU_USER, (unsigned char *)pin, strlen(pin));
        return s;
    }

    // Function list of the loaded module, filled by C_GetFunctionList; it is usable until the
    // destructor closes the module.
    CK_FUNCTION_LIST *f = nullptr;

  private:
    std::string dir_;
    void *handle_ = nullptr;
};

// params holds the curve's DER parameters. n is the digest length and half the signature and
// public-point length in bytes (32 or 64), and it selects the 256- or 512-bit code.
struct Curve {
    const char *name;
    Bytes params;
    size_t n;
};

const Curve curves[] = {
    {"256-B (CryptoPro-A)", {0x06, 0x07, 0x2a, 0x85, 0x03, 0x02, 0x02, 0x23, 0x01}, 32},
    {"512-A", {0x06, 0x09, 0x2a, 0x85, 0x03, 0x07, 0x01, 0x02, 0x01, 0x02, 0x01}, 64},
};

// The core's signing on the curve, as one operation to time.
std::function<void()> core_signer(const Curve &c)
{
    // Held through a shared pointer so the returned function owns the parameters, private key,
    // digest and signature after core_signer returns. Only the 256 or only the 512 members are
    // used, as n selects.
    struct State {
        const GOSTR3410_2012_256_PAR *p256 = nullptr;
        const GOSTR3410_2012_512_PAR *p512 = nullptr;
        KVT_MPNUM d, e;
        KVT_ECPOINT sig;
        KVT_DMPNUM dd, de;
        KVT_DECPOINT dsig;
    };
    auto st = std::make_shared<State>();
    // An n-byte digest of 0x42 bytes, the same one the token is given.
    Bytes digest(c.n, 0x42);
    if (c.n == 32) {
        KVT_ECPOINT q;
        GOSTR3410_2012_256_FindParByDerOid(c.params.data(), c.params.size(), &st->p256);
        GOSTR3410_2012_256_GenerateKeyPair(st->p256, rnd, st->d, &q);
        GOSTR3410_2012_256_LoadDigestValue(digest.data(), st->e);
        // One signature must verify under the generated point q before the operation is handed
        // out; q is needed only for this. Both calls return 0 on success.
        bench::check(GOSTR3410_2012_256_Sign(st->p256, st->e, rnd, st->d, &st->sig) == 0 &&
                         GOSTR3410_2012_256_Verify(st->p256, st->e, &q, &st->sig) == 0,
                     std::string("core Sign ") + c.name + " verifies");
        // Each timed signature draws fresh randomness through rnd, so a getrandom call is part of
        // the measured cost.
        return [st] {
            GOSTR3410_2012_256_Sign(st->p256, st->e, rnd, st->d, &st->sig);
            bench::consume(&st->sig, sizeof(st->sig));
        };
    }
    KVT_DECPOINT q;
    GOSTR3410_2012_512_FindParByDerOid(c.params.data(), c.params.size(), &st->p512);
    GOSTR3410_2012_512_GenerateKeyPair(st->p512, rnd, st->dd, &q);
    GOSTR3410_2012_512_LoadDigestValue(digest.data(), st->de);
    bench::check(GOSTR3410_2012_512_Sign(st->p512, st->de, rnd, st->dd, &st->dsig) == 0 &&
                     GOSTR3410_2012_512_Verify(st->p512, st->de, &q, &st->dsig) == 0,
                 std::string("core Sign ") + c.name + " verifies");
    return [st] {
        GOSTR3410_2012_512_Sign(st->p512, st->de, rnd, st->dd, &st->dsig);
        bench::consume(&st->dsig, sizeof(st->dsig));
    };
}

// Whether the token's signature of digest with priv verifies, by the core, under pub's CKA_VALUE
// (x then y, little-endian; the signature s then r, big-endian, as the core's byte forms).
bool token_signature_verifies(Token &token, CK_SESSION_HANDLE s, const Curve &c, CK_OBJECT_HANDLE pub,
                              CK_OBJECT_HANDLE priv, const Bytes &digest)
{
    // The signature and CKA_VALUE must each come back as exactly 2n bytes; any other length
    // returns false before anything is loaded.
    Bytes sig(2 * c.n);
    Bytes point(2 * c.n);
    CK_ULONG len = sig.size();
    CK_MECHANISM mech = {CKM_GOSTR3410, nullptr, 0};
    CK_ATTRIBUTE value = {CKA_VALUE, point.data(), point.size()};
    if (token.f->C_SignInit(s, &mech, priv) != CKR_OK ||
        token.f->C_Sign(s, const_cast<uint8_t *>(digest.data()), digest.size(), sig.data(), &len) != CKR_OK ||
        len != sig.size() || token.f->C_GetAttributeValue(s, pub, &value, 1) != CKR_OK ||
        value.ulValueLen != point.size()) {
        return false;
    }
    // The byte forms are loaded with the curve's own parameters, and only a 0 from every call
    // counts as verified.
    if (c.n == 32) {
        const GOSTR3410_2012_256_PAR *par = nullptr;
        KVT_ECPOINT q, rs;
        KVT_MPNUM e;
        return GOSTR3410_2012_256_FindParByDerOid(c.params.data(), c.params.size(), &par) == 0 &&
               GOSTR3410_2012_256_LoadPublicKeyValue(point.data(), &q) == 0 &&
               GOSTR3410_2012_256_LoadSignatureValue(sig.data(), &rs) == 0 &&
               GOSTR3410_2012_256_LoadDigestValue(digest.data(), e) == 0 &&
               GOSTR3410_2012_256_Verify(par, e, &q, &rs) == 0;
    }
    const GOSTR3410_2012_512_PAR *par = nullptr;
    KVT_DECPOINT q, rs;
    KVT_DMPNUM e;
    return GOSTR3410_2012_512_FindParByDerOid(c.params.data(), c.params.size(), &par) == 0 &&
           GOSTR3410_2012_512_LoadPublicKeyValue(point.data(), &q) == 0 &&
           GOSTR3410_2012_512_LoadSignatureValue(sig.data(), &rs) == 0 &&
           GOSTR3410_2012_512_LoadDigestValue(digest.data(), e) == 0 &&
           GOSTR3410_2012_512_Verify(par, e, &q, &rs) == 0;
}

BENCH_SECTION(softtoken_sign, "softtoken: C_Sign against the core's signing")
{
    Token token("kdf_iter = 1000\n");
    const CK_SESSION_HANDLE s = token.login(true);
    for (const Curve &c : curves) {
        // The generation mechanism follows the curve size. The public template carries only the
        // curve parameters.
        CK_MECHANISM gen = {c.n == 64 ? CKM_GOSTR3410_512_KEY_PAIR_GEN : CKM_GOSTR3410_KEY_PAIR_GEN, nullptr,
                            0};
        CK_ATTRIBUTE pub_t[] = {
            {CKA_GOSTR3410_PARAMS, const_cast<uint8_t *>(c.params.data()), c.params.size()}};
        CK_OBJECT_HANDLE pub = 0, priv = 0;
        bench::check(token.f->C_GenerateKeyPair(s, &gen, pub_t, 1, nullptr, 0, &pub, &priv) == CKR_OK,
                     std::string("C_GenerateKeyPair ") + c.name);
        Bytes digest(c.n, 0x42);
        Bytes sig(2 * c.n);
        CK_MECHANISM mech = {CKM_GOSTR3410, nullptr, 0};
        bench::check(token_signature_verifies(token, s, c, pub, priv, digest),
                     std::string("C_Sign ") + c.name);
        // Return codes are ignored in the timed call; the check just above is the only test of
        // them.
        const std::function<void()> token_sign = [&] {
            CK_ULONG len = sig.size();
            token.f->C_SignInit(s, &mech, priv);
            token.f->C_Sign(s, digest.data(), digest.size(), sig.data(), &len);
        };
        const std::function<void()> core_sign = core_signer(c);
        // Runs of the two alternate, so that a busy machine slows both alike; medians of each
        // and of the ratios of neighbouring runs.
        std::vector<double> token_rates, core_rates, ratios;
        // Nine alternating runs, each a median_ops measurement. Each ratio divides a token run by
        // the core run that immediately follows it.
        for (int run = 0; run < 9; ++run) {
            token_rates.push_back(bench::median_ops(token_sign, 1, 0.2));
            core_rates.push_back(bench::median_ops(core_sign, 1, 0.2));
            ratios.push_back(token_rates.back() / core_rates.back());
        }
        // Each list is sorted on its own, so the reported ratio is the median of the per-run
        // ratios. It need not equal the median token rate divided by the median core rate.
        for (auto *v : {&token_rates, &core_rates, &ratios}) {
            std::sort(v->begin(), v->end());
        }
        // Index 4 is the middle of the nine sorted values.
        bench::report_ops(std::string("C_Sign ") + c.name, token_rates[4]);
        bench::report_ops(std::string("core Sign ") + c.name, core_rates[4]);
        // A median ratio of 0.8 prints 80.0 %.
        std::printf("%-40s %19.1f %%\n", (std::string("C_Sign / core ") + c.name).c_str(), 100.0 * ratios[4]);
    }
}

BENCH_SECTION(softtoken_objects, "softtoken: C_Initialize with 1,000 objects, search by CKA_ID")
{
    Token token("kdf_iter = 1000\n");
    const CK_SESSION_HANDLE s = token.login(true);
    std::vector<Bytes> ids;
    // Even i makes a certificate with a 600-byte CKA_VALUE; odd i makes an RSA public key whose
    // modulus is the first 256 of those bytes. Every value byte is i modulo 256, e.g. 44 for i =
    // 300. Each object gets a random 20-byte CKA_ID, kept in ids for the searches.
    for (int i = 0; i < 1000; ++i) {
        Bytes id(20);
        getrandom(id.data(), id.size(), 0);
        ids.push_back(id);
        CK_OBJECT_CLASS cls = i % 2 == 0 ? CKO_CERTIFICATE : CKO_PUBLIC_KEY;
        CK_BBOOL yes = CK_TRUE;
        Bytes value(600, static_cast<uint8_t>(i));
        CK_KEY_TYPE rsa = CKK_RSA;
        Bytes exponent = {1, 0, 1};
        std::vector<CK_ATTRIBUTE> t = {
            {CKA_CLASS, &cls, sizeof(cls)}, {CKA_TOKEN, &yes, sizeof(yes)}, {CKA_ID, id.data(), id.size()}};
        if (cls == CKO_CERTIFICATE) {
            t.push_back({CKA_VALUE, value.data(), value.size()});
        } else {
            t.push_back({CKA_KEY_TYPE, &rsa, sizeof(rsa)});
            t.push_back({CKA_MODULUS, value.data(), 256});
            t.push_back({CKA_PUBLIC_EXPONENT, exponent.data(), exponent.size()});
        }
        CK_OBJECT_HANDLE h = 0;
        bench::check(token.f->C_CreateObject(s, t.data(), t.size(), &h) == CKR_OK, "C_CreateObject");
    }
    // Finalises here so that every timed run starts from an uninitialised module.
    token.f->C_Finalize(nullptr);
    std::vector<double> times;
    for (int run = 0; run < 7; ++run) {
        const auto start = std::chrono::steady_clock::now();
        const CK_RV rv = token.f->C_Initialize(nullptr);
        times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        bench::check(rv == CKR_OK, "C_Initialize with 1,000 objects");
        // The last run stays initialised, for the searches below and for the C_Finalize in ~Token.
        if (run < 6) {
            token.f->C_Finalize(nullptr);
        }
    }
    std::sort(times.begin(), times.end());
    // times[3] is the median of the seven sorted runs, printed in milliseconds.
    std::printf("%-40s %19.1f ms\n", "C_Initialize, 1,000 objects", 1e3 * times[3]);
    CK_SESSION_HANDLE ro = 0;
    // A new session, opened after re-initialisation; s is not used again.
    token.f->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &ro);
    // Asks for up to two handles, so a second object with the same CKA_ID makes n 2 and fails the
    // check. C_FindObjectsFinal runs even when the search failed, closing it before the next
    // search starts.
    const auto found_by_id = [&](Bytes &id) {
        CK_ATTRIBUTE t = {CKA_ID, id.data(), id.size()};
        CK_OBJECT_HANDLE found[2];
        CK_ULONG n = 0;
        const bool ok = token.f->C_FindObjectsInit(ro, &t, 1) == CKR_OK &&
                        token.f->C_FindObjects(ro, found, 2, &n) == CKR_OK && n == 1;
        return token.f->C_FindObjectsFinal(ro) == CKR_OK && ok;
    };
    // Checks the first and the last object created.
    bench::check(found_by_id(ids.front()) && found_by_id(ids.back()), "search by CKA_ID finds its object");
    size_t next = 0;
    const double rate = bench::median_ops([&] {
        // Cycles through all 1,000 ids in creation order, wrapping at the end, so every search
        // targets an object that exists.
        Bytes &id = ids[next++ % ids.size()];
        CK_ATTRIBUTE t = {CKA_ID, id.data(), id.size()};
        CK_OBJECT_HANDLE found[2];
        CK_ULONG n = 0;
        token.f->C_FindObjectsInit(ro, &t, 1);
        token.f->C_FindObjects(ro, found, 2, &n);
        token.f->C_FindObjectsFinal(ro);
    });
    // Converts the rate to microseconds per search, e.g. 50,000 searches per second prints 20.0
    // us.
    std::printf("%-40s %19.1f us\n", "search by CKA_ID among 1,000", 1e6 / rate);
}

BENCH_SECTION(softtoken_login, "softtoken: login with the default PIN derivation")
{
    // No extra configuration, so the login uses the token's default PIN derivation.
    Token token("");
    CK_SESSION_HANDLE s = 0;
    token.f->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &s);
    std::vector<double> times;
    for (int run = 0; run < 5; ++run) {
        const auto start = std::chrono::steady_clock::now();
        const CK_RV rv = token.f->C_Login(s, CKU_USER, (unsigned char *)pin, strlen(pin));
        times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        // Each login is followed by a logout, so every timed C_Login starts from a logged-out
        // session.
        bench::check(rv == CKR_OK && token.f->C_Logout(s) == CKR_OK, "C_Login with the PIN");
    }
    std::sort(times.begin(), times.end());
    // times[2] is the median of the five sorted runs.
    std::printf("%-40s %19.1f ms\n", "C_Login (PBKDF2, default count)", 1e3 * times[2]);
}

} // namespace
