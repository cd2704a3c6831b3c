// The copy of the system stores that the process keeps in memory: an open of an unchanged store
// reads and decodes nothing again, and a store changed on disk behind the layer's back (a file
// added, removed, replaced or rewritten in place with the same size in the same second, a link
// added) or through the layer in another process is seen by the next open, exactly as a fresh
// reading of the folder gives it.
#include <gtest/gtest.h>

#include "wincrypt/capi_x509.h"
#include "wincrypt/capi_ptr.h"
#include "wincrypt/wincrypt.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "capi_test_util.h"
#include "test_pki.h"
#include "wincrypt_interposer.h"

namespace
{

using capi_test::der_of;
using Bytes = std::vector<unsigned char>;

// Three certificates of the same size (same key type, names and serials of the same length).
const std::vector<Bytes> &ders()
{
    static const std::vector<Bytes> out = [] {
        std::vector<Bytes> d;
        for (int k = 0; k < 3; ++k) {
            test_pki::CertSpec spec = test_pki::user_spec("/CN=Copy test " + std::to_string(k));
            spec.serial = 0x10u + static_cast<uint64_t>(k);
            const test_pki::Identity id = test_pki::make_identity({"gost2012_256", "A", {}}, spec, nullptr);
            d.push_back(der_of(id.cert.get()));
        }
        return d;
    }();
    return out;
}

// What an open shows of one certificate: its bytes and the container of its link ("" without).
struct Seen {
    Bytes der;
    std::string container;
    bool operator==(const Seen &o) const { return der == o.der && container == o.container; }
};

void PrintTo(const Seen &s, std::ostream *os)
{
    const auto it = std::find(ders().begin(), ders().end(), s.der);
    if (it != ders().end()) {
        *os << "certificate " << (it - ders().begin());
    } else {
        *os << "unknown " << s.der.size() << " bytes";
    }
    *os << " (link \"" << s.container << "\")";
}

std::string container_of(PCCERT_CONTEXT ctx)
{
    DWORD len = 0;
    if (!CertGetCertificateContextProperty(ctx, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &len)) {
        return std::string();
    }
    std::vector<BYTE> buf(len);
    if (!CertGetCertificateContextProperty(ctx, CERT_KEY_PROV_INFO_PROP_ID, buf.data(), &len)) {
        return std::string();
    }
    const auto *info = reinterpret_cast<const CRYPT_KEY_PROV_INFO *>(buf.data());
    std::string out;
    for (const wchar_t *p = info->pwszContainerName; *p != 0; ++p) {
        out.push_back(static_cast<char>(*p));
    }
    return out;
}

std::vector<Seen> open_and_list(const char *name)
{
    std::vector<Seen> out;
    capi::StoreOwner s(CertOpenSystemStoreA(0, name));
    EXPECT_NE(s.store, nullptr);
    PCCERT_CONTEXT ctx = nullptr;
    while ((ctx = CertEnumCertificatesInStore(s.store, ctx)) != nullptr) {
        out.push_back(
            {Bytes(ctx->pbCertEncoded, ctx->pbCertEncoded + ctx->cbCertEncoded), container_of(ctx)});
    }
    s.reset();
    return out;
}

// The folder read afresh, as the layer lays it out: the .der files in order of their names
// (sequence numbers first), each with the container named by its .link file.
std::vector<Seen> fresh_reading(const std::string &dir)
{
    std::vector<std::string> names;
    DIR *d = opendir(dir.c_str());
    EXPECT_NE(d, nullptr);
    while (const dirent *e = d != nullptr ? readdir(d) : nullptr) {
        const std::string n = e->d_name;
        if (n.size() == 55 && n.compare(51, 4, ".der") == 0) {
            names.push_back(n.substr(0, 51));
        }
    }
    if (d != nullptr) {
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    std::vector<Seen> out;
    for (const std::string &base : names) {
        Seen s;
        const std::string der = vtest::read_file(dir + "/" + base + ".der");
        s.der.assign(der.begin(), der.end());
        const std::string link = vtest::read_file(dir + "/" + base + ".link");
        const size_t start = link.find("container=");
        if (start != std::string::npos) {
            s.container = link.substr(start + 10, link.find('\n', start) - start - 10);
        }
        out.push_back(s);
    }
    return out;
}

void add(const char *name, const Bytes &der, const wchar_t *container = nullptr)
{
    capi::StoreOwner s(CertOpenSystemStoreA(0, name));
    ASSERT_NE(s.store, nullptr);
    capi::ContextOwner ctx;
    ASSERT_TRUE(CertAddEncodedCertificateToStore(s.store, X509_ASN_ENCODING, der.data(),
                                                 static_cast<DWORD>(der.size()), CERT_STORE_ADD_NEW,
                                                 &ctx.context));
    if (container != nullptr) {
        CRYPT_KEY_PROV_INFO info{};
        info.pwszContainerName = const_cast<wchar_t *>(container);
        info.pwszProvName = const_cast<wchar_t *>(VELUMARK_GOST_PROV_W);
        info.dwProvType = PROV_VELUMARK_GOST;
        info.dwKeySpec = AT_KEYEXCHANGE;
        EXPECT_TRUE(CertSetCertificateContextProperty(ctx.context, CERT_KEY_PROV_INFO_PROP_ID, 0, &info));
    }
    ctx.reset();
    s.reset();
}

void remove(const char *name, const Bytes &der)
{
    capi::StoreOwner s(CertOpenSystemStoreA(0, name));
    ASSERT_NE(s.store, nullptr);
    capi::ContextOwner wanted(
        CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size())));
    PCCERT_CONTEXT found = CertFindCertificateInStore(s.store, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING,
                                                      wanted.context, nullptr);
    ASSERT_NE(found, nullptr);
    EXPECT_TRUE(CertDeleteCertificateFromStore(found));
    wanted.reset();
    s.reset();
}

// The .der files of a folder, in order.
std::vector<std::string> der_files(const std::string &dir)
{
    std::vector<std::string> out;
    DIR *d = opendir(dir.c_str());
    while (const dirent *e = d != nullptr ? readdir(d) : nullptr) {
        const std::string n = e->d_name;
        if (n.size() > 4 && n.compare(n.size() - 4, 4, ".der") == 0) {
            out.push_back(dir + "/" + n);
        }
    }
    if (d != nullptr) {
        closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
}

struct stat stat_of(const std::string &path)
{
    struct stat st {
    };
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st;
}

// Writes bytes over the start of an existing file without truncating or replacing it, and sets
// its modification time back to what it was: only its change time tells.
void rewrite_in_place(const std::string &path, const Bytes &bytes)
{
    const struct stat before = stat_of(path);
    const int fd = open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    EXPECT_EQ(futimens(fd, times), 0);
    close(fd);
}

// Replaces a file by a rename of a new one with the same size and modification time.
void replace_by_rename(const std::string &path, const Bytes &bytes)
{
    const struct stat before = stat_of(path);
    const std::string tmp = path + ".new";
    ASSERT_TRUE(vtest::write_file(tmp, std::string(bytes.begin(), bytes.end())));
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    EXPECT_EQ(utimensat(AT_FDCWD, tmp.c_str(), times, 0), 0);
    ASSERT_EQ(rename(tmp.c_str(), path.c_str()), 0);
}

struct Reads {
    unsigned long files = 0;
    unsigned long decoded = 0;
};

Reads reads_now()
{
    Reads r;
    wincrypt_test_store_reads(&r.files, &r.decoded);
    return r;
}

// Lets the clock pass the times of what was just written by more than the file system's tick,
// so that their stamps can be relied on; false where the file system keeps whole seconds only
// (stamps are then relied on after two seconds, too long for these tests to wait).
bool let_stamps_settle(const std::string &dir)
{
    const struct stat st = stat_of(dir);
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    return st.st_mtim.tv_nsec != 0 || st.st_ctim.tv_nsec != 0;
}

class WincryptStoreCopy : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_EQ(ders()[0].size(), ders()[1].size());
        ASSERT_EQ(ders()[0].size(), ders()[2].size());
        dir_ = root_.path() + "/stores/my";
    }

    capi_test::ScopedRoot root_;
    std::string dir_;
};

TEST_F(WincryptStoreCopy, UnchangedStoreIsNeitherReadNorDecodedAgain)
{
    add("My", ders()[0], L"first");
    add("My", ders()[1]);
    const bool fine = let_stamps_settle(dir_);
    const std::vector<Seen> first = open_and_list("My");
    const Reads before = reads_now();
    const std::vector<Seen> second = open_and_list("my");
    const Reads after = reads_now();
    const std::vector<Seen> expected = {{ders()[0], "first"}, {ders()[1], ""}};
    EXPECT_EQ(first, expected);
    EXPECT_EQ(second, expected);
    EXPECT_EQ(fresh_reading(dir_), expected);
    if (fine) {
        EXPECT_EQ(after.files, before.files);
        EXPECT_EQ(after.decoded, before.decoded);
    }
    // Handles opened from the copy are handles of their own: a context deleted through one stays
    // in the other, and the file is gone for the next open.
    capi::StoreOwner a(CertOpenSystemStoreA(0, "My"));
    capi::StoreOwner b(CertOpenSystemStoreA(0, "My"));
    PCCERT_CONTEXT in_a = CertEnumCertificatesInStore(a.store, nullptr);
    capi::ContextOwner in_b(CertEnumCertificatesInStore(b.store, nullptr));
    ASSERT_TRUE(in_a && in_b.context);
    EXPECT_NE(in_a, in_b.context);
    EXPECT_EQ(in_b.context->hCertStore, b.store);
    EXPECT_TRUE(CertDeleteCertificateFromStore(in_a));
    EXPECT_EQ(Bytes(in_b.context->pbCertEncoded, in_b.context->pbCertEncoded + in_b.context->cbCertEncoded),
              ders()[0]);
    in_b.reset();
    a.reset();
    b.reset();
    EXPECT_EQ(open_and_list("My"), (std::vector<Seen>{{ders()[1], ""}}));
}

TEST_F(WincryptStoreCopy, ChangesBehindTheLayersBackAreSeenByTheNextOpen)
{
    struct Case {
        const char *what;
        std::function<void(const std::string &dir)> change;
        std::vector<Seen> expected;
        unsigned long decoded; // certificates decoded again by the next open
    };
    const Bytes &c0 = ders()[0];
    const Bytes &c1 = ders()[1];
    const Bytes &c2 = ders()[2];
    const std::string other_name = "0000000007-" + std::string(40, 'a') + ".der";
    const Case cases[] = {
        {"file added",
         [&](const std::string &dir) {
             ASSERT_TRUE(vtest::write_file(dir + "/" + other_name, std::string(c2.begin(), c2.end())));
         },
         {{c0, "first"}, {c1, ""}, {c2, ""}},
         1},
        {"file removed",
         [](const std::string &dir) { ASSERT_EQ(unlink(der_files(dir)[0].c_str()), 0); },
         {{c1, ""}},
         0},
        {"replaced by a rename, same size and second",
         [&](const std::string &dir) { replace_by_rename(der_files(dir)[1], c2); },
         {{c0, "first"}, {c2, ""}},
         1},
        {"rewritten in place, same size and second",
         [&](const std::string &dir) { rewrite_in_place(der_files(dir)[0], c2); },
         {{c2, "first"}, {c1, ""}},
         1},
        {"link added",
         [&](const std::string &dir) {
             const std::string der = der_files(dir)[1];
             ASSERT_TRUE(vtest::write_file(der.substr(0, der.size() - 4) + ".link", "container=second\n"));
         },
         {{c0, "first"}, {c1, "second"}},
         0},
        {"link rewritten in place",
         [&](const std::string &dir) {
             const std::string der = der_files(dir)[0];
             const std::string text = "container=other\n";
             rewrite_in_place(der.substr(0, der.size() - 4) + ".link", Bytes(text.begin(), text.end()));
         },
         {{c0, "other"}, {c1, ""}},
         0},
        {"bytes touched but the same",
         [&](const std::string &dir) { rewrite_in_place(der_files(dir)[0], c0); },
         {{c0, "first"}, {c1, ""}},
         0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        capi_test::ScopedRoot root;
        const std::string dir = root.path() + "/stores/my";
        add("My", c0, L"first");
        add("My", c1);
        const bool fine = let_stamps_settle(dir);
        EXPECT_EQ(open_and_list("My"), (std::vector<Seen>{{c0, "first"}, {c1, ""}}));
        c.change(dir);
        const Reads before = reads_now();
        const std::vector<Seen> seen = open_and_list("My");
        const Reads after = reads_now();
        EXPECT_EQ(seen, c.expected);
        EXPECT_EQ(seen, fresh_reading(dir));
        if (fine) {
            EXPECT_EQ(after.decoded - before.decoded, c.decoded);
        }
    }
}

TEST_F(WincryptStoreCopy, RewriteWithinTheTickOfTheReadingIsSeen)
{
    // A file read in the same tick of the file clock as its last change is read again at the next
    // open, however little time has passed and whatever its stamp says.
    add("My", ders()[0]);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const Bytes &now = ders()[static_cast<size_t>(round % 2)];
        const Bytes &next = ders()[static_cast<size_t>((round + 1) % 2)];
        EXPECT_EQ(open_and_list("My"), (std::vector<Seen>{{now, ""}}));
        rewrite_in_place(der_files(dir_)[0], next);
        EXPECT_EQ(open_and_list("My"), (std::vector<Seen>{{next, ""}}));
    }
}

TEST_F(WincryptStoreCopy, ChangesThroughTheLayerInAnotherProcessAreSeen)
{
    add("Root", ders()[0]);
    add("Root", ders()[1]);
    let_stamps_settle(root_.path() + "/stores/root");
    ASSERT_EQ(open_and_list("Root").size(), 2u);
    // The child starts with this process's copy, changes the store through the layer and ends.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        HCERTSTORE s = CertOpenSystemStoreA(0, "Root");
        PCCERT_CONTEXT first = CertEnumCertificatesInStore(s, nullptr);
        const bool removed = first != nullptr && CertDeleteCertificateFromStore(first) != FALSE;
        const bool added = CertAddEncodedCertificateToStore(s, X509_ASN_ENCODING, ders()[2].data(),
                                                            static_cast<DWORD>(ders()[2].size()),
                                                            CERT_STORE_ADD_NEW, nullptr) != FALSE;
        CertCloseStore(s, 0);
        _exit(removed && added ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(open_and_list("Root"), (std::vector<Seen>{{ders()[1], ""}, {ders()[2], ""}}));
}

// Readers open the store over and over while it changes; the changes go on until opens have
// overlapped a change (an open during which a change began or ended, or that began while one
// ran), so that the case cannot pass with the readers idle while the store changed.
TEST_F(WincryptStoreCopy, OpensFromSeveralThreadsWhileTheStoreChanges)
{
    add("CA", ders()[0]);
    add("CA", ders()[1]);
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::atomic<int> started{0};
    std::atomic<int> overlapped{0};
    // Odd while a change runs: each change adds one before and one after.
    std::atomic<unsigned long> changes{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&] {
            bool counted = false;
            while (!stop.load()) {
                const unsigned long before = changes.load();
                capi::StoreOwner s(CertOpenSystemStoreA(0, "CA"));
                int n = 0;
                for (PCCERT_CONTEXT c = nullptr; (c = CertEnumCertificatesInStore(s.store, c)) != nullptr;) {
                    const Bytes der(c->pbCertEncoded, c->pbCertEncoded + c->cbCertEncoded);
                    if (std::find(ders().begin(), ders().end(), der) == ders().end()) {
                        ++bad;
                    }
                    ++n;
                }
                if (n < 2 || n > 3) {
                    ++bad;
                }
                s.reset();
                const unsigned long after = changes.load();
                if (before % 2 == 1 || after != before) {
                    ++overlapped;
                }
                if (!counted) {
                    counted = true;
                    ++started;
                }
            }
        });
    }
    while (started.load() < 4) {
        std::this_thread::yield();
    }
    const auto change = [&](const std::function<void()> &what) {
        ++changes;
        what();
        ++changes;
    };
    const int kMinOverlaps = 20;
    int round = 0;
    for (; round < 20 || (overlapped.load() < kMinOverlaps && round < 5000); ++round) {
        change([&] { add("CA", ders()[2]); });
        change([&] { remove("CA", ders()[2]); });
    }
    stop = true;
    for (std::thread &t : readers) {
        t.join();
    }
    EXPECT_EQ(bad.load(), 0);
    EXPECT_GE(overlapped.load(), kMinOverlaps) << "after " << round << " rounds of changes";
    EXPECT_EQ(open_and_list("CA"), (std::vector<Seen>{{ders()[0], ""}, {ders()[1], ""}}));
}

Bytes blob(DWORD n, const BYTE *p)
{
    return n == 0 ? Bytes() : Bytes(p, p + n);
}

// Every field of a context's CERT_INFO, to compare two contexts of the same certificate.
void expect_same_info(const CERT_INFO &a, const CERT_INFO &b)
{
    EXPECT_EQ(a.dwVersion, b.dwVersion);
    EXPECT_EQ(blob(a.SerialNumber.cbData, a.SerialNumber.pbData),
              blob(b.SerialNumber.cbData, b.SerialNumber.pbData));
    EXPECT_STREQ(a.SignatureAlgorithm.pszObjId, b.SignatureAlgorithm.pszObjId);
    EXPECT_EQ(blob(a.SignatureAlgorithm.Parameters.cbData, a.SignatureAlgorithm.Parameters.pbData),
              blob(b.SignatureAlgorithm.Parameters.cbData, b.SignatureAlgorithm.Parameters.pbData));
    EXPECT_EQ(blob(a.Issuer.cbData, a.Issuer.pbData), blob(b.Issuer.cbData, b.Issuer.pbData));
    EXPECT_EQ(blob(a.Subject.cbData, a.Subject.pbData), blob(b.Subject.cbData, b.Subject.pbData));
    EXPECT_EQ(std::memcmp(&a.NotBefore, &b.NotBefore, sizeof(FILETIME)), 0);
    EXPECT_EQ(std::memcmp(&a.NotAfter, &b.NotAfter, sizeof(FILETIME)), 0);
    const CERT_PUBLIC_KEY_INFO &ka = a.SubjectPublicKeyInfo;
    const CERT_PUBLIC_KEY_INFO &kb = b.SubjectPublicKeyInfo;
    EXPECT_STREQ(ka.Algorithm.pszObjId, kb.Algorithm.pszObjId);
    EXPECT_EQ(blob(ka.Algorithm.Parameters.cbData, ka.Algorithm.Parameters.pbData),
              blob(kb.Algorithm.Parameters.cbData, kb.Algorithm.Parameters.pbData));
    EXPECT_EQ(blob(ka.PublicKey.cbData, ka.PublicKey.pbData), blob(kb.PublicKey.cbData, kb.PublicKey.pbData));
    EXPECT_EQ(ka.PublicKey.cUnusedBits, kb.PublicKey.cUnusedBits);
    EXPECT_EQ(a.IssuerUniqueId.cbData, b.IssuerUniqueId.cbData);
    EXPECT_EQ(a.SubjectUniqueId.cbData, b.SubjectUniqueId.cbData);
    ASSERT_EQ(a.cExtension, b.cExtension);
    ASSERT_GT(a.cExtension, 0u);
    for (DWORD k = 0; k < a.cExtension; ++k) {
        const CERT_EXTENSION &ea = a.rgExtension[k];
        const CERT_EXTENSION &eb = b.rgExtension[k];
        EXPECT_STREQ(ea.pszObjId, eb.pszObjId);
        EXPECT_EQ(ea.fCritical, eb.fCritical);
        EXPECT_EQ(blob(ea.Value.cbData, ea.Value.pbData), blob(eb.Value.cbData, eb.Value.pbData));
    }
}

TEST_F(WincryptStoreCopy, ContextsFromTheCopyDescribeTheCertificateAsADecodingDoes)
{
    add("My", ders()[0]);
    let_stamps_settle(dir_);
    capi::ContextOwner decoded(CertCreateCertificateContext(X509_ASN_ENCODING, ders()[0].data(),
                                                            static_cast<DWORD>(ders()[0].size())));
    ASSERT_NE(decoded.context, nullptr);
    // The first open after the stamps settled reads the file; later ones copy what it decoded,
    // and so does adding a context to another store.
    capi::StoreOwner memory(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr));
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        capi::StoreOwner s(CertOpenSystemStoreA(0, "My"));
        capi::ContextOwner ctx(CertEnumCertificatesInStore(s.store, nullptr));
        ASSERT_NE(ctx.context, nullptr);
        expect_same_info(*ctx.context->pCertInfo, *decoded.context->pCertInfo);
        capi::ContextOwner added;
        ASSERT_TRUE(CertAddCertificateContextToStore(memory.store, ctx.context,
                                                     CERT_STORE_ADD_REPLACE_EXISTING, &added.context));
        expect_same_info(*added.context->pCertInfo, *decoded.context->pCertInfo);
        EXPECT_EQ(blob(added.context->cbCertEncoded, added.context->pbCertEncoded), ders()[0]);
        BYTE sha1[2][20];
        DWORD len[2] = {20, 20};
        ASSERT_TRUE(
            CertGetCertificateContextProperty(added.context, CERT_SHA1_HASH_PROP_ID, sha1[0], &len[0]));
        ASSERT_TRUE(
            CertGetCertificateContextProperty(decoded.context, CERT_SHA1_HASH_PROP_ID, sha1[1], &len[1]));
        EXPECT_EQ(std::memcmp(sha1[0], sha1[1], 20), 0);
        added.reset();
        ctx.reset();
        s.reset();
    }
    // A context stands on its own: the copy dropping the certificate when its file changes
    // leaves it whole.
    capi::StoreOwner s(CertOpenSystemStoreA(0, "My"));
    capi::ContextOwner kept(CertEnumCertificatesInStore(s.store, nullptr));
    ASSERT_NE(kept.context, nullptr);
    s.reset();
    rewrite_in_place(der_files(dir_)[0], ders()[1]);
    EXPECT_EQ(open_and_list("My"), (std::vector<Seen>{{ders()[1], ""}}));
    expect_same_info(*kept.context->pCertInfo, *decoded.context->pCertInfo);
    EXPECT_EQ(blob(kept.context->cbCertEncoded, kept.context->pbCertEncoded), ders()[0]);
    kept.reset();
    memory.reset();
    decoded.reset();
}

TEST_F(WincryptStoreCopy, DecodedCertificateOfAContext)
{
    add("My", ders()[0]);
    capi::StoreOwner s(CertOpenSystemStoreA(0, "My"));
    capi::ContextOwner ctx(CertEnumCertificatesInStore(s.store, nullptr));
    ASSERT_NE(ctx.context, nullptr);
    X509 *x = capi_certificate_x509(ctx.context);
    ASSERT_NE(x, nullptr);
    // The caller's reference outlives the context and its store.
    ctx.reset();
    s.reset();
    EXPECT_EQ(der_of(x), ders()[0]);
    X509_free(x);
    EXPECT_EQ(capi_certificate_x509(nullptr), nullptr);
}

} // namespace
