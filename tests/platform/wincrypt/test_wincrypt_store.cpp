// Certificate stores: names and their errors, order of addition across handles, search types,
// the key-provider link ("size, then data"), reference-counted contexts, files and modes.
#include <gtest/gtest.h>

#include "wincrypt/capi_ptr.h"
#include "wincrypt/wincrypt.h"

#include <cstring>
#include <string>
#include <vector>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include "capi_test_util.h"
#include "test_pki.h"
#include "test_process.h"

namespace
{

using capi_test::der_of;

// Pairs each certificate with its DER bytes: ders[k] is the encoding of ids[k]'s certificate, and
// the two vectors always grow together.
struct Certs {
    std::vector<test_pki::Identity> ids;
    std::vector<std::vector<unsigned char>> ders;
};

// Builds the three certificates once, on first use, through a function-local static, so every test
// in the file compares against the same bytes whatever order the tests run in.
const Certs &certs()
{
    static Certs c = [] {
        Certs out;
        for (int k = 0; k < 3; ++k) {
            test_pki::CertSpec spec = test_pki::user_spec("/CN=Store test " + std::to_string(k));
            // k = 0, 1, 2 gives serials 0x80, 0x81 and 0x82; FindTypes relies on 0x81 being
            // certificates 1's serial.
            spec.serial = 0x80u + static_cast<uint64_t>(k); // high bit: the DER has a leading zero
            out.ids.push_back(test_pki::make_identity({"gost2012_256", "A", {}}, spec, nullptr));
            out.ders.push_back(der_of(out.ids.back().cert.get()));
        }
        return out;
    }();
    return c;
}

TEST(WincryptStore, NamesAndTheirErrors)
{
    capi_test::ScopedRoot root;
    // Each row opens a current-user system store by its narrow name; rows with flags 0 may create
    // the store, while OPEN_EXISTING rows only open one that is already there.
    struct Case {
        const char *name;
        DWORD flags;
        HRESULT error; // 0: opens; a system error code or an HRESULT
    } cases[] = {
        {"My", CERT_STORE_OPEN_EXISTING_FLAG, 0},
        {"root", CERT_STORE_OPEN_EXISTING_FLAG, 0},
        {"CA", CERT_STORE_OPEN_EXISTING_FLAG, 0},
        {"AddressBook", CERT_STORE_OPEN_EXISTING_FLAG, 0},
        {"Partners", CERT_STORE_OPEN_EXISTING_FLAG, ERROR_FILE_NOT_FOUND},
        {"a/b", 0, E_INVALIDARG},
        {"a\\b", 0, E_INVALIDARG},
        {".hidden", 0, E_INVALIDARG},
        {"tab\there", 0, E_INVALIDARG},
        {"", 0, E_INVALIDARG},
        {"0123456789012345678901234567890123456789012345678901234567890123", 0, 0},
        {"01234567890123456789012345678901234567890123456789012345678901234", 0, E_INVALIDARG},
    };
    // The last two names are 64 and 65 characters long, so 64 is the longest name accepted and one
    // more character gives E_INVALIDARG.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Clearing the last error first keeps a code left by an earlier row from satisfying the
        // check of a failing one.
        SetLastError(0);
        capi::StoreOwner s(
            CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER | c.flags, c.name));
        if (c.error == 0) {
            EXPECT_NE(s.store, nullptr);
        } else {
            EXPECT_EQ(s.store, nullptr);
            EXPECT_EQ(GetLastError(), c.error);
        }
        // Closes the handle before the next row, so no row sees a store still held open by
        // another.
        s.reset();
    }
    // CertOpenSystemStore creates a store that then exists for OPEN_EXISTING, whatever the case.
    capi::StoreOwner made(CertOpenSystemStoreW(0, L"Partners"));
    ASSERT_NE(made.store, nullptr);
    made.reset();
    // Opened with a wide name in upper case and OPEN_EXISTING, so this succeeds only if the
    // earlier call really created the store under a case-blind name.
    capi::StoreOwner again(CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                         CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_OPEN_EXISTING_FLAG,
                                         L"PARTNERS"));
    EXPECT_NE(again.store, nullptr);
    again.reset();
    // The folder is named by the lower-cased store name and is created with mode 0700.
    EXPECT_EQ(capi_test::mode_of(root.path() + "/stores/partners"), 0700);
}

TEST(WincryptStore, OrderOfAdditionAcrossHandlesAndFiles)
{
    capi_test::ScopedRoot root;
    const Certs &c = certs();
    // Added in the order 2, 0, 1 through two handles; a third handle reads that order back.
    capi::StoreOwner a(CertOpenSystemStoreA(0, "My"));
    // "My" and "my" name the same store, so both handles add to one folder.
    capi::StoreOwner b(CertOpenSystemStoreA(0, "my"));
    ASSERT_TRUE(a.store && b.store);
    ASSERT_TRUE(CertAddEncodedCertificateToStore(a.store, X509_ASN_ENCODING, c.ders[2].data(),
                                                 static_cast<DWORD>(c.ders[2].size()), CERT_STORE_ADD_NEW,
                                                 nullptr));
    ASSERT_TRUE(CertAddEncodedCertificateToStore(b.store, X509_ASN_ENCODING, c.ders[0].data(),
                                                 static_cast<DWORD>(c.ders[0].size()), CERT_STORE_ADD_NEW,
                                                 nullptr));
    ASSERT_TRUE(CertAddEncodedCertificateToStore(a.store, X509_ASN_ENCODING, c.ders[1].data(),
                                                 static_cast<DWORD>(c.ders[1].size()), CERT_STORE_ADD_NEW,
                                                 nullptr));
    // A second ADD_NEW of bytes already present fails with CRYPT_E_EXISTS and writes no file,
    // which the count of three files below depends on.
    EXPECT_FALSE(CertAddEncodedCertificateToStore(a.store, X509_ASN_ENCODING, c.ders[1].data(),
                                                  static_cast<DWORD>(c.ders[1].size()), CERT_STORE_ADD_NEW,
                                                  nullptr));
    EXPECT_EQ(GetLastError(), CRYPT_E_EXISTS);
    // Both handles are closed before reading back, so the third handle must take the order from
    // disk rather than from either handle.
    a.reset();
    b.reset();

    capi::StoreOwner r(CertOpenSystemStoreA(0, "MY"));
    ASSERT_NE(r.store, nullptr);
    std::vector<std::vector<unsigned char>> seen;
    PCCERT_CONTEXT ctx = nullptr;
    // Passing the previous context lets each call release it; the loop ends on null, with
    // CRYPT_E_NOT_FOUND as the last error.
    while ((ctx = CertEnumCertificatesInStore(r.store, ctx)) != nullptr) {
        seen.emplace_back(ctx->pbCertEncoded, ctx->pbCertEncoded + ctx->cbCertEncoded);
        // Each enumerated context reports the handle it came through, not the handle that added
        // it.
        EXPECT_EQ(ctx->hCertStore, r.store);
    }
    EXPECT_EQ(GetLastError(), CRYPT_E_NOT_FOUND);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0], c.ders[2]);
    EXPECT_EQ(seen[1], c.ders[0]);
    EXPECT_EQ(seen[2], c.ders[1]);
    r.reset();

    // One DER file per certificate, 0600, in folders 0700.
    EXPECT_EQ(capi_test::mode_of(root.path()), 0700);
    EXPECT_EQ(capi_test::mode_of(root.path() + "/stores/my"), 0700);
    DIR *d = opendir((root.path() + "/stores/my").c_str());
    ASSERT_NE(d, nullptr);
    int files = 0;
    while (const dirent *e = readdir(d)) {
        const std::string n = e->d_name;
        // Only names ending in ".der" with something before the suffix are counted, so any other
        // files in the folder are ignored.
        if (n.size() > 4 && n.compare(n.size() - 4, 4, ".der") == 0) {
            ++files;
            EXPECT_EQ(capi_test::mode_of(root.path() + "/stores/my/" + n), 0600) << n;
        }
    }
    closedir(d);
    EXPECT_EQ(files, 3);
}

TEST(WincryptStore, FindTypes)
{
    capi_test::ScopedRoot root;
    const Certs &c = certs();
    capi::StoreOwner s(CertOpenSystemStoreA(0, "CA"));
    ASSERT_NE(s.store, nullptr);
    for (const auto &der : c.ders) {
        // CERT_STORE_ADD_USE_EXISTING lets the add succeed whether or not the certificate is
        // already in the store.
        ASSERT_TRUE(CertAddEncodedCertificateToStore(s.store, X509_ASN_ENCODING, der.data(),
                                                     static_cast<DWORD>(der.size()),
                                                     CERT_STORE_ADD_USE_EXISTING, nullptr));
    }
    // The target is a free-standing context built from certificate 1's bytes; the searches must
    // return the store's own copy of those bytes.
    capi::ContextOwner target(CertCreateCertificateContext(X509_ASN_ENCODING, c.ders[1].data(),
                                                           static_cast<DWORD>(c.ders[1].size())));
    ASSERT_NE(target.context, nullptr);
    // Serial 0x81: DER 02 02 00 81, CryptoAPI order 81 00; the search also takes it without the zero.
    ASSERT_EQ(target.context->pCertInfo->SerialNumber.cbData, 2u);
    EXPECT_EQ(target.context->pCertInfo->SerialNumber.pbData[0], 0x81);

    BYTE sha1[20];
    DWORD sha1_len = sizeof(sha1);
    // The SHA-1 hash is 20 bytes, so sha1_len comes back as 20 and the hash blob covers the whole
    // array.
    ASSERT_TRUE(CertGetCertificateContextProperty(target.context, CERT_SHA1_HASH_PROP_ID, sha1, &sha1_len));
    CRYPT_HASH_BLOB hash = {sha1_len, sha1};
    BYTE serial_short[] = {0x81};
    CERT_INFO by_serial{};
    // by_serial and subject borrow their blob pointers from target's CERT_INFO, so target is
    // released only after the last search.
    by_serial.Issuer = target.context->pCertInfo->Issuer;
    // A one-byte serial without the zero byte of the stored "81 00" form must still match the
    // target.
    by_serial.SerialNumber = {1, serial_short};
    CERT_NAME_BLOB subject = target.context->pCertInfo->Subject;

    struct Case {
        const char *what;
        DWORD type;
        // The subject string "store TEST 1" differs from "/CN=Store test 1" in letter case, so
        // that row matches only if the string search ignores case.
        const void *para;
    } cases[] = {
        {"sha1", CERT_FIND_SHA1_HASH, &hash},
        {"subject name", CERT_FIND_SUBJECT_NAME, &subject},
        {"subject cert", CERT_FIND_SUBJECT_CERT, target.context->pCertInfo},
        {"subject cert, short serial", CERT_FIND_SUBJECT_CERT, &by_serial},
        {"existing", CERT_FIND_EXISTING, target.context},
        {"subject string", CERT_FIND_SUBJECT_STR_A, "store TEST 1"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        // A null previous context starts each search at the store's first certificate.
        PCCERT_CONTEXT f = CertFindCertificateInStore(s.store, X509_ASN_ENCODING, 0, k.type, k.para, nullptr);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(std::vector<unsigned char>(f->pbCertEncoded, f->pbCertEncoded + f->cbCertEncoded),
                  c.ders[1]);
        // Nothing after it matches; the previous context is released by the call.
        EXPECT_EQ(CertFindCertificateInStore(s.store, X509_ASN_ENCODING, 0, k.type, k.para, f), nullptr);
        EXPECT_EQ(GetLastError(), CRYPT_E_NOT_FOUND);
    }
    BYTE other_serial[] = {0x82, 0x01};
    // A two-byte serial that differs from the target's, under the target's issuer, matches none of
    // the three certificates.
    by_serial.SerialNumber = {2, other_serial};
    EXPECT_EQ(CertFindCertificateInStore(s.store, X509_ASN_ENCODING, 0, CERT_FIND_SUBJECT_CERT, &by_serial,
                                         nullptr),
              nullptr);
    EXPECT_EQ(GetLastError(), CRYPT_E_NOT_FOUND);
    target.reset();
    // The force flag is set on the owner before reset closes the store.
    s.flags = CERT_CLOSE_STORE_FORCE_FLAG;
    s.reset();
}

TEST(WincryptStore, KeyProviderLinkSizeThenData)
{
    capi_test::ScopedRoot root;
    const Certs &c = certs();
    capi::StoreOwner s(CertOpenSystemStoreA(0, "My"));
    ASSERT_NE(s.store, nullptr);
    capi::ContextOwner ctx;
    ASSERT_TRUE(CertAddEncodedCertificateToStore(s.store, X509_ASN_ENCODING, c.ders[0].data(),
                                                 static_cast<DWORD>(c.ders[0].size()), CERT_STORE_ADD_NEW,
                                                 &ctx.context));
    DWORD len = 0;
    // Before the link is set, even the size query fails, with CRYPT_E_NOT_FOUND.
    EXPECT_FALSE(CertGetCertificateContextProperty(ctx.context, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &len));
    EXPECT_EQ(GetLastError(), CRYPT_E_NOT_FOUND);

    CRYPT_KEY_PROV_INFO info{};
    // A container name outside ASCII checks that wide names survive the round trip through the
    // file.
    info.pwszContainerName = const_cast<wchar_t *>(L"контейнер-1");
    info.pwszProvName = const_cast<wchar_t *>(VELUMARK_GOST_PROV_W);
    info.dwProvType = PROV_VELUMARK_GOST;
    info.dwKeySpec = AT_KEYEXCHANGE;
    ASSERT_TRUE(CertSetCertificateContextProperty(ctx.context, CERT_KEY_PROV_INFO_PROP_ID, 0, &info));
    // The context and the handle are both released so that the next handle has to read the link
    // back from disk.
    ctx.reset();
    s.reset();

    // Another handle reads the link from disk: size, then a short buffer, then the data.
    s.reset(CertOpenSystemStoreA(0, "My"));
    ctx.reset(CertEnumCertificatesInStore(s.store, nullptr));
    ASSERT_NE(ctx.context, nullptr);
    ASSERT_TRUE(CertGetCertificateContextProperty(ctx.context, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &len));
    // The buffer is 16 bytes longer than needed and filled with 0xAA, so any byte written by a
    // failed call, or written past len, shows up as a changed value.
    std::vector<BYTE> buf(len + 16, 0xAA);
    // One byte short: the call must fail with ERROR_MORE_DATA, put the needed size back into
    // short_len and leave the buffer untouched.
    DWORD short_len = len - 1;
    EXPECT_FALSE(
        CertGetCertificateContextProperty(ctx.context, CERT_KEY_PROV_INFO_PROP_ID, buf.data(), &short_len));
    EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
    EXPECT_EQ(short_len, len);
    for (BYTE b : buf) {
        ASSERT_EQ(b, 0xAA);
    }
    // Offering more room than needed still succeeds, and the returned length is the real size,
    // len, not the buffer size.
    DWORD full = static_cast<DWORD>(buf.size());
    ASSERT_TRUE(
        CertGetCertificateContextProperty(ctx.context, CERT_KEY_PROV_INFO_PROP_ID, buf.data(), &full));
    EXPECT_EQ(full, len);
    // The strings the returned structure points to are read through its pointers, which buf must
    // keep valid.
    const auto *got = reinterpret_cast<const CRYPT_KEY_PROV_INFO *>(buf.data());
    EXPECT_EQ(std::wstring(got->pwszContainerName), L"контейнер-1");
    EXPECT_EQ(std::wstring(got->pwszProvName), VELUMARK_GOST_PROV_W);
    EXPECT_EQ(got->dwProvType, PROV_VELUMARK_GOST);
    EXPECT_EQ(got->dwKeySpec, AT_KEYEXCHANGE);
    EXPECT_EQ(buf[len], 0xAA);
    ctx.reset();
    s.reset();
}

TEST(WincryptStore, ContextsOutliveForcedClose)
{
    capi_test::ScopedRoot root;
    const Certs &c = certs();
    // A memory store needs no name, and CERT_STORE_ADD_ALWAYS adds the three certificates in the
    // order 0, 1, 2.
    HCERTSTORE s = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    ASSERT_NE(s, nullptr);
    for (const auto &der : c.ders) {
        ASSERT_TRUE(CertAddEncodedCertificateToStore(s, X509_ASN_ENCODING, der.data(),
                                                     static_cast<DWORD>(der.size()), CERT_STORE_ADD_ALWAYS,
                                                     nullptr));
    }
    capi::ContextOwner first(CertEnumCertificatesInStore(s, nullptr));
    // The duplicate is a second reference to the first context; it is spent as the previous
    // context of the enumeration below.
    PCCERT_CONTEXT dup = CertDuplicateCertificateContext(first.context);
    ASSERT_TRUE(first.context && dup);
    // The forced close succeeds while two references to a context of the store are still held.
    EXPECT_TRUE(CertCloseStore(s, CERT_CLOSE_STORE_FORCE_FLAG));
    // The store's handle is gone; the contexts, their store and the enumeration from them are not.
    EXPECT_EQ(std::vector<unsigned char>(first.context->pbCertEncoded,
                                         first.context->pbCertEncoded + first.context->cbCertEncoded),
              c.ders[0]);
    EXPECT_EQ(first.context->hCertStore, s);
    // Enumerating from dup continues after certificate 0 and releases dup, so the next context is
    // certificate 1.
    capi::ContextOwner next(CertEnumCertificatesInStore(first.context->hCertStore, dup));
    ASSERT_NE(next.context, nullptr);
    EXPECT_EQ(std::vector<unsigned char>(next.context->pbCertEncoded,
                                         next.context->pbCertEncoded + next.context->cbCertEncoded),
              c.ders[1]);
    next.reset();
    first.reset();
}

// A certificate file of a store folder replaced by a FIFO, /dev/zero through a link, a directory,
// a file over the 1 MiB cap (the certificate with zeros after it) or a link to a good copy is
// skipped like a file that does not hold a certificate: the store opens at once and lists the
// other certificate only.
TEST(WincryptStore, SpecialFilesInAFolderAreSkipped)
{
    enum class Special { fifo, zero_link, directory, over_cap, link_to_copy };
    const struct Row {
        const char *name;
        Special kind;
    } rows[] = {{"FIFO", Special::fifo},
                {"/dev/zero link", Special::zero_link},
                {"directory", Special::directory},
                {"over the cap", Special::over_cap},
                {"link to a copy", Special::link_to_copy}};
    const Certs &c = certs();
    // Each row gets its own root, so every case starts from an empty "My" with just certificates 0
    // and 1.
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        capi_test::ScopedRoot root;
        capi::StoreOwner a(CertOpenSystemStoreA(0, "My"));
        ASSERT_NE(a.store, nullptr);
        for (int k = 0; k < 2; ++k) {
            ASSERT_TRUE(CertAddEncodedCertificateToStore(a.store, X509_ASN_ENCODING, c.ders[k].data(),
                                                         static_cast<DWORD>(c.ders[k].size()),
                                                         CERT_STORE_ADD_NEW, nullptr));
        }
        a.reset();
        const std::string folder = root.path() + "/stores/my";
        std::string target;
        DIR *d = opendir(folder.c_str());
        ASSERT_NE(d, nullptr);
        // The file of certificate 0 is found by its contents, since the file names are chosen by
        // the store.
        while (const dirent *e = readdir(d)) {
            const std::string n = e->d_name;
            if (n.size() > 4 && n.compare(n.size() - 4, 4, ".der") == 0) {
                const std::string data = vtest::read_file(folder + "/" + n);
                if (std::vector<unsigned char>(data.begin(), data.end()) == c.ders[0]) {
                    target = folder + "/" + n;
                }
            }
        }
        closedir(d);
        ASSERT_FALSE(target.empty());
        const std::string data = vtest::read_file(target);
        // The good file is removed before its name is reused for the special file.
        ASSERT_EQ(0, unlink(target.c_str()));
        switch (row.kind) {
        case Special::fifo:
            ASSERT_EQ(0, mkfifo(target.c_str(), 0600));
            break;
        case Special::zero_link:
            ASSERT_EQ(0, symlink("/dev/zero", target.c_str()));
            break;
        case Special::directory:
            ASSERT_EQ(0, mkdir(target.c_str(), 0700));
            break;
        case Special::over_cap:
            ASSERT_TRUE(vtest::write_file(target, data));
            // Extends the copy with zeros to 1 MiB plus one byte, 1048577 bytes in all, which puts
            // it one byte over the cap.
            ASSERT_EQ(0, truncate(target.c_str(), (off_t{1} << 20) + 1));
            break;
        case Special::link_to_copy:
            ASSERT_TRUE(vtest::write_file(root.path() + "/copy.der", data));
            // The link points at an exact copy of certificate 0 outside the folder; that file too
            // must be skipped.
            ASSERT_EQ(0, symlink((root.path() + "/copy.der").c_str(), target.c_str()));
            break;
        }
        std::vector<std::vector<unsigned char>> seen;
        {
            // The open and the listing run under a watchdog of 30, since reading a FIFO with no
            // writer, or /dev/zero, need not end.
            const vtest::Watchdog watchdog(30);
            // OPEN_EXISTING means the store is only opened, never created anew, so what is listed
            // is what is in the folder.
            capi::StoreOwner r(CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, 0,
                                             CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_OPEN_EXISTING_FLAG,
                                             "My"));
            ASSERT_NE(r.store, nullptr);
            PCCERT_CONTEXT ctx = nullptr;
            while ((ctx = CertEnumCertificatesInStore(r.store, ctx)) != nullptr) {
                seen.emplace_back(ctx->pbCertEncoded, ctx->pbCertEncoded + ctx->cbCertEncoded);
            }
        }
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0], c.ders[1]);
    }
}

TEST(WincryptStore, GarbageIsNotACertificate)
{
    const BYTE not_der[] = {0x04, 0x02, 0x01, 0x02};
    const BYTE cut[] = {0x30, 0x82, 0x01, 0x00, 0x30};
    // A wrong leading tag and an encoding cut short fail with different errors,
    // CRYPT_E_ASN1_BADTAG and CRYPT_E_ASN1_CORRUPT.
    EXPECT_EQ(CertCreateCertificateContext(X509_ASN_ENCODING, not_der, sizeof(not_der)), nullptr);
    EXPECT_EQ(GetLastError(), CRYPT_E_ASN1_BADTAG);
    EXPECT_EQ(CertCreateCertificateContext(X509_ASN_ENCODING, cut, sizeof(cut)), nullptr);
    EXPECT_EQ(GetLastError(), CRYPT_E_ASN1_CORRUPT);
}

TEST(WincryptStore, CertificateAddedElsewhereKeepsItsLink)
{
    capi_test::ScopedRoot root;
    const Certs &c = certs();
    // The older handle is opened while the store is still empty, before the other handle adds
    // anything.
    capi::StoreOwner older(CertOpenSystemStoreA(0, "My"));
    ASSERT_NE(older.store, nullptr);
    // Another handle adds the certificate with its link after the older one was opened.
    capi::ContextOwner linked(CertCreateCertificateContext(X509_ASN_ENCODING, c.ders[2].data(),
                                                           static_cast<DWORD>(c.ders[2].size())));
    CRYPT_KEY_PROV_INFO info{};
    info.pwszContainerName = const_cast<wchar_t *>(L"elsewhere");
    info.pwszProvName = const_cast<wchar_t *>(VELUMARK_GOST_PROV_W);
    info.dwProvType = PROV_VELUMARK_GOST;
    info.dwKeySpec = AT_SIGNATURE;
    ASSERT_TRUE(CertSetCertificateContextProperty(linked.context, CERT_KEY_PROV_INFO_PROP_ID, 0, &info));
    capi::StoreOwner newer(CertOpenSystemStoreA(0, "My"));
    ASSERT_TRUE(CertAddCertificateContextToStore(newer.store, linked.context, CERT_STORE_ADD_NEW, nullptr));
    newer.reset();
    linked.reset();
    // The older handle adding the same bytes gets the one file, with its link.
    capi::ContextOwner again;
    // CERT_STORE_ADD_USE_EXISTING through the older handle returns the certificate already on
    // disk, although that handle was opened before it was added.
    ASSERT_TRUE(CertAddEncodedCertificateToStore(older.store, X509_ASN_ENCODING, c.ders[2].data(),
                                                 static_cast<DWORD>(c.ders[2].size()),
                                                 CERT_STORE_ADD_USE_EXISTING, &again.context));
    DWORD spec = 0;
    DWORD len = sizeof(spec);
    // The key spec is read from the link that the other handle wrote, so AT_SIGNATURE shows the
    // older handle got the existing file and its link.
    EXPECT_TRUE(CertGetCertificateContextProperty(again.context, CERT_KEY_SPEC_PROP_ID, &spec, &len));
    EXPECT_EQ(spec, AT_SIGNATURE);
    again.reset();
    older.reset();
    capi::StoreOwner count(CertOpenSystemStoreA(0, "My"));
    int n = 0;
    for (PCCERT_CONTEXT e = nullptr; (e = CertEnumCertificatesInStore(count.store, e)) != nullptr;) {
        ++n;
    }
    // One certificate in all shows that the older handle's add wrote no second file.
    EXPECT_EQ(n, 1);
    count.reset();
}

} // namespace
