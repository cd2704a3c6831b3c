/*
 * PKCS#12 parsing (RFC 7292, 4 and 4.2) from the crypto library's public PKCS#12 functions, with
 * the system's MAC check (kvt_p12_mutl.h).
 */
#include "kvt_p12_kiss.h"

#include <cstring>
#include <memory>

#include <openssl/err.h>
#include <openssl/evp.h>

#include "kvt_p12_mutl.h"
#include "kvt_pkey_load.h"
#include "base/kvt_ptr.h"

namespace
{

using KeyPtr = kvt_ptr<EVP_PKEY>;
using CertPtr = kvt_ptr<X509>;
using CertsPtr = kvt_ptr<STACK_OF(X509)>;

struct Found {
    KeyPtr key;
    CertsPtr certs{sk_X509_new_null()};
};

// Declared ahead because parse_bag recurses into it for nested safeContents bags.
int parse_bags(const STACK_OF(PKCS12_SAFEBAG) * bags, const char *pass, int passlen, Found &found);

/* The bag's certificate with the bag's friendlyName and localKeyID. */
int take_cert(const PKCS12_SAFEBAG *bag, Found &found)
{
    // Certificate bags of other certificate types are skipped, not treated as errors.
    if (PKCS12_SAFEBAG_get_bag_nid(bag) != NID_x509Certificate) {
        return 1;
    }
    CertPtr cert(PKCS12_SAFEBAG_get1_cert(bag));
    if (!cert) {
        return 0;
    }
    const ASN1_TYPE *lkid = PKCS12_SAFEBAG_get0_attr(bag, NID_localKeyID);
    // The localKeyID is copied onto the certificate only when it is an OCTET STRING; an attribute
    // of any other type is ignored.
    if (lkid != nullptr && lkid->type == V_ASN1_OCTET_STRING &&
        !X509_keyid_set1(cert.get(), lkid->value.octet_string->data, lkid->value.octet_string->length)) {
        return 0;
    }
    // The friendly name comes back as a newly allocated UTF-8 string, held by name.
    const kvt_mem_ptr<char> name(PKCS12_get_friendlyname(const_cast<PKCS12_SAFEBAG *>(bag)));
    if (name && !X509_alias_set1(cert.get(), reinterpret_cast<const unsigned char *>(name.get()),
                                 static_cast<int>(std::strlen(name.get())))) {
        return 0;
    }
    // The stack owns the certificate only after the push succeeds; release then keeps the smart
    // pointer from freeing it. If the push fails, the pointer still frees it.
    if (!sk_X509_push(found.certs.get(), cert.get())) {
        return 0;
    }
    cert.release();
    return 1;
}

int parse_bag(const PKCS12_SAFEBAG *bag, const char *pass, int passlen, Found &found)
{
    switch (PKCS12_SAFEBAG_get_nid(bag)) {
    case NID_keyBag:
        /* One key per file: later ones are left alone. */
        if (!found.key) {
            // A plain keyBag needs no password. A null key from kvt_PKCS82PKEY fails the whole
            // parse.
            found.key.reset(kvt_PKCS82PKEY(PKCS12_SAFEBAG_get0_p8inf(bag)));
            return found.key ? 1 : 0;
        }
        return 1;
    case NID_pkcs8ShroudedKeyBag:
        if (!found.key) {
            // The key is decrypted with the password that verified the MAC, and a failure here
            // stops parsing. Shrouded bags after the first key are not decrypted at all.
            kvt_ptr<PKCS8_PRIV_KEY_INFO> p8(PKCS12_decrypt_skey(bag, pass, passlen));
            if (!p8) {
                return 0;
            }
            found.key.reset(kvt_PKCS82PKEY(p8.get()));
            return found.key ? 1 : 0;
        }
        return 1;
    case NID_certBag:
        return take_cert(bag, found);
    case NID_safeContentsBag:
        // Nested safeContents bags are walked with the same Found, so their keys and certificates
        // join the outer ones.
        return parse_bags(PKCS12_SAFEBAG_get0_safes(bag), pass, passlen, found);
    default:
        return 1;
    }
}

int parse_bags(const STACK_OF(PKCS12_SAFEBAG) * bags, const char *pass, int passlen, Found &found)
{
    for (int i = 0; i < sk_PKCS12_SAFEBAG_num(bags); i++) {
        if (!parse_bag(sk_PKCS12_SAFEBAG_value(bags, i), pass, passlen, found)) {
            return 0;
        }
    }
    return 1;
}

int parse_safes(PKCS12 *p12, const char *pass, int passlen, Found &found)
{
    // Each entry of the authenticated safe is a PKCS#7 content. Plain data needs no password,
    // encrypted data is decrypted with pass, and any other content type is skipped.
    kvt_ptr<STACK_OF(PKCS7)> safes(PKCS12_unpack_authsafes(p12));
    if (!safes) {
        return 0;
    }
    for (int i = 0; i < sk_PKCS7_num(safes.get()); i++) {
        PKCS7 *p7 = sk_PKCS7_value(safes.get(), i);
        kvt_ptr<STACK_OF(PKCS12_SAFEBAG)> bags;
        switch (OBJ_obj2nid(p7->type)) {
        case NID_pkcs7_data:
            bags.reset(PKCS12_unpack_p7data(p7));
            break;
        case NID_pkcs7_encrypted:
            bags.reset(PKCS12_unpack_p7encdata(p7, pass, passlen));
            break;
        default:
            continue;
        }
        // A failed unpack, for example of encrypted data under a wrong password, fails the whole
        // parse.
        if (!bags || !parse_bags(bags.get(), pass, passlen, found)) {
            return 0;
        }
    }
    return 1;
}

/*
 * Checks the MAC and returns the password that opened it: pass itself, or for an empty one ""
 * or, for files made without any password, null. False when none matches.
 */
bool open_with(PKCS12 *p12, const char *pass, const char **used)
{
    // With a non-empty password only that password is tried. A length of -1 lets the MAC check
    // take the length from the string.
    if (pass != nullptr && *pass != '\0') {
        *used = pass;
        return kvt_PKCS12_verify_mac(p12, pass, -1) == 1;
    }
    // For a null or empty pass, the empty string is tried first, then, if the file has a MAC, no
    // password at all. used records the one that matched so the bags are opened with it.
    if (kvt_PKCS12_verify_mac(p12, "", 0) == 1) {
        *used = "";
        return true;
    }
    /* Without MAC data the first check has said so already: no second try. */
    if (!PKCS12_mac_present(p12)) {
        return false;
    }
    *used = nullptr;
    return PKCS12_verify_mac(p12, nullptr, 0) == 1;
}

} // namespace

extern "C" int kvt_PKCS12_parse(PKCS12 *p12, const char *pass, EVP_PKEY **pkey, X509 **cert,
                                STACK_OF(X509) * *ca)
{
    // The outputs are cleared first, so a failing call never leaves stale pointers in them.
    if (pkey != nullptr) {
        *pkey = nullptr;
    }
    if (cert != nullptr) {
        *cert = nullptr;
    }
    if (p12 == nullptr) {
        ERR_raise(ERR_LIB_PKCS12, PKCS12_R_INVALID_NULL_PKCS12_POINTER);
        return 0;
    }
    const char *used = nullptr;
    if (!open_with(p12, pass, &used)) {
        ERR_raise(ERR_LIB_PKCS12, PKCS12_R_MAC_VERIFY_FAILURE);
        return 0;
    }
    Found found;
    if (!found.certs ||
        !parse_safes(p12, used, used != nullptr ? static_cast<int>(std::strlen(used)) : 0, found)) {
        ERR_raise(ERR_LIB_PKCS12, PKCS12_R_PARSE_ERROR);
        return 0;
    }

    CertPtr own;
    CertsPtr others(sk_X509_new_null());
    if (!others) {
        return 0;
    }
    // Each certificate is moved out of found.certs. The first one that matches the key becomes
    // own, and the rest go to others. Setting a mark and popping back to it drops any errors left
    // by a mismatching check.
    while (sk_X509_num(found.certs.get()) > 0) {
        CertPtr x(sk_X509_shift(found.certs.get()));
        if (found.key && !own) {
            ERR_set_mark();
            const bool belongs = X509_check_private_key(x.get(), found.key.get()) == 1;
            ERR_pop_to_mark();
            if (belongs) {
                own = std::move(x);
                continue;
            }
        }
        if (!sk_X509_push(others.get(), x.get())) {
            return 0;
        }
        x.release();
    }

    // Extra certificates are either appended to the caller's existing stack or handed over as a
    // new stack. If ca is null they are freed along with others.
    if (ca != nullptr && sk_X509_num(others.get()) > 0) {
        if (*ca == nullptr) {
            *ca = others.release();
        } else {
            while (sk_X509_num(others.get()) > 0) {
                X509 *x = sk_X509_shift(others.get());
                // The certificate has already left others, so on a failed push it is freed here;
                // certificates appended before it stay in *ca.
                if (!sk_X509_push(*ca, x)) {
                    X509_free(x);
                    return 0;
                }
            }
        }
    }
    // Ownership of the key and of the matching certificate passes to the caller. Either may be
    // null when the file had none; if the caller passed null for pkey or cert, that object is
    // freed on return.
    if (pkey != nullptr) {
        *pkey = found.key.release();
    }
    if (cert != nullptr) {
        *cert = own.release();
    }
    return 1;
}
