// The import list of a new token: X.509 certificates (PEM or DER) and unencrypted PKCS#8 keys
// (PEM or DER), RSA and GOST R 34.10-2001/2012. Certificates, public and private keys get the
// CKA_ID of their public key (SHA-1 of the key's bits as the certificate carries them: for GOST
// keys the DER OCTET STRING of x || y), and the label of the certificate's common name.
#include "st_internal.h"

#include <cstdio>
#include <cstring>

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "base/kvt_file.h"
#include "kvt_common.h"

namespace st
{
namespace
{

// Holds a read-only memory BIO over the file's bytes and frees it on scope exit. Each parse pass
// makes its own, so every pass reads from the first byte.
struct Bio {
    BIO *b;
    explicit Bio(const kvt_secret &data) : b(BIO_new_mem_buf(data.data(), static_cast<int>(data.size()))) {}
    ~Bio() { BIO_free(b); }
};

// Returns the DER of a name, or an empty vector when encoding fails. The buffer OpenSSL allocates
// is freed on every path.
Bytes der_of_name(const X509_NAME *name)
{
    unsigned char *der = nullptr;
    const int n = i2d_X509_NAME(name, &der);
    Bytes out;
    if (n > 0) {
        out.assign(der, der + n);
    }
    OPENSSL_free(der);
    return out;
}

// Takes the first commonName entry of the subject, converted to UTF-8. It returns "" when there is
// no such entry or the conversion fails. The string becomes the certificate's label and, through
// Imported::labels, the label of keys with the same CKA_ID.
std::string common_name(X509 *cert)
{
    const X509_NAME *name = X509_get_subject_name(cert);
    const int i = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
    if (i < 0) {
        return "";
    }
    const ASN1_STRING *s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
    unsigned char *utf8 = nullptr;
    const int n = ASN1_STRING_to_UTF8(&utf8, s);
    std::string out;
    if (n > 0) {
        out.assign(reinterpret_cast<char *>(utf8), static_cast<size_t>(n));
    }
    OPENSSL_free(utf8);
    return out;
}

// The GOST public key as its OCTET STRING: 04 40 x||y or 04 81 80 x||y.
Bytes gost_key_bits(const Bytes &pub)
{
    // The length prefix depends on the size. 64 bytes fit the short DER form (0x40), while 128
    // bytes need the long form 0x81 0x80. For example, a 256-bit key's 64-byte x||y is hashed as
    // 66 bytes and a 512-bit key's as 131 bytes.
    Bytes out = pub.size() == 64 ? Bytes{0x04, 0x40} : Bytes{0x04, 0x81, 0x80};
    out.insert(out.end(), pub.begin(), pub.end());
    return out;
}

// Collects the objects of every file before any is stored. Labels are shared across files, so a
// certificate in one file names the keys read from another.
struct Imported {
    std::vector<std::unique_ptr<Object>> objects;
    std::map<Bytes, std::string> labels; // CKA_ID -> common name of its certificate
};

// Adds one public token certificate object. Its CKA_ID is the SHA-1 of the subjectPublicKey BIT
// STRING content, and its CKA_LABEL is always set, possibly empty. A certificate whose DER
// encoding fails is skipped without error.
void add_certificate(X509 *cert, Imported *out)
{
    unsigned char *der = nullptr;
    const int n = i2d_X509(cert, &der);
    if (n <= 0) {
        OPENSSL_free(der);
        return;
    }
    auto obj = std::make_unique<Object>();
    obj->set_ulong(CKA_CLASS, CKO_CERTIFICATE);
    obj->set_ulong(CKA_CERTIFICATE_TYPE, CKC_X_509);
    obj->set_bool(CKA_TOKEN, true);
    obj->set_bool(CKA_PRIVATE, false);
    obj->attrs[CKA_VALUE] = Bytes(der, der + n);
    OPENSSL_free(der);
    obj->attrs[CKA_SUBJECT] = der_of_name(X509_get_subject_name(cert));
    obj->attrs[CKA_ISSUER] = der_of_name(X509_get_issuer_name(cert));
    unsigned char *serial = nullptr;
    const int sn = i2d_ASN1_INTEGER(X509_get0_serialNumber(cert), &serial);
    if (sn > 0) {
        obj->attrs[CKA_SERIAL_NUMBER] = Bytes(serial, serial + sn);
    }
    OPENSSL_free(serial);
    const ASN1_BIT_STRING *bits = X509_get0_pubkey_bitstr(cert);
    // For an RSA key these bytes are the RSAPublicKey DER, the same bytes add_rsa_key hashes. For
    // GOST keys they are the OCTET STRING that gost_key_bits rebuilds. Either way, a certificate
    // and its keys get the same CKA_ID.
    const Bytes id = sha1(Bytes(bits->data, bits->data + bits->length));
    obj->attrs[CKA_ID] = id;
    const std::string cn = common_name(cert);
    obj->attrs[CKA_LABEL] = Bytes(cn.begin(), cn.end());
    // When two certificates carry the same key, the later one's name wins.
    out->labels[id] = cn;
    out->objects.push_back(std::move(obj));
}

// Gives the unsigned big-endian bytes with no leading zeros, sized by BN_num_bytes.
Bytes bn_bytes(const BIGNUM *bn)
{
    Bytes out(static_cast<size_t>(BN_num_bytes(bn)));
    BN_bn2bin(bn, out.data());
    return out;
}

// Parses the PKCS#8 inner RSAPrivateKey and adds a public and a private object that share
// class-specific attributes, modulus, exponent and CKA_ID. Only the private object gets the
// private exponent and CRT parts. It returns false only when parsing fails.
bool add_rsa_key(const unsigned char *p, int len, Imported *out)
{
    RSA *rsa = d2i_RSAPrivateKey(nullptr, &p, len);
    if (rsa == nullptr) {
        return false;
    }
    const BIGNUM *n = nullptr, *e = nullptr, *d = nullptr, *p1 = nullptr, *q1 = nullptr;
    const BIGNUM *dp = nullptr, *dq = nullptr, *qi = nullptr;
    RSA_get0_key(rsa, &n, &e, &d);
    RSA_get0_factors(rsa, &p1, &q1);
    RSA_get0_crt_params(rsa, &dp, &dq, &qi);
    unsigned char *pub_der = nullptr;
    const int pub_len = i2d_RSAPublicKey(rsa, &pub_der);
    // When the public encoding fails, the ID is empty, and no certificate label can match it.
    const Bytes id = pub_len > 0 ? sha1(Bytes(pub_der, pub_der + pub_len)) : Bytes();
    OPENSSL_free(pub_der);
    auto pub = std::make_unique<Object>();
    auto priv = std::make_unique<Object>();
    for (Object *o : {pub.get(), priv.get()}) {
        o->set_ulong(CKA_CLASS, o == pub.get() ? CKO_PUBLIC_KEY : CKO_PRIVATE_KEY);
        o->set_ulong(CKA_KEY_TYPE, CKK_RSA);
        o->set_bool(CKA_TOKEN, true);
        o->attrs[CKA_ID] = id;
        o->attrs[CKA_MODULUS] = bn_bytes(n);
        o->attrs[CKA_PUBLIC_EXPONENT] = bn_bytes(e);
    }
    const std::pair<CK_ATTRIBUTE_TYPE, const BIGNUM *> parts[] = {
        {CKA_PRIVATE_EXPONENT, d}, {CKA_PRIME_1, p1},    {CKA_PRIME_2, q1},
        {CKA_EXPONENT_1, dp},      {CKA_EXPONENT_2, dq}, {CKA_COEFFICIENT, qi}};
    // A part the getters return as null is left out instead of being stored empty.
    for (const auto &part : parts) {
        if (part.second != nullptr) {
            priv->attrs[part.first] = bn_bytes(part.second);
        }
    }
    RSA_free(rsa);
    out->objects.push_back(std::move(pub));
    out->objects.push_back(std::move(priv));
    return true;
}

// A GOST PKCS#8 key: parameters SEQUENCE { key parameter set, [digest parameters] } and the
// private key as OCTET STRING (little-endian), INTEGER (big-endian) or the bare bytes.
bool add_gost_key(const X509_ALGOR *alg, const unsigned char *p, int len, Imported *out)
{
    int ptype = 0;
    const void *pval = nullptr;
    // The algorithm parameters must be a SEQUENCE. Only its OBJECT elements are kept, in order, so
    // oids[0] is taken as the key parameter set and oids[1], if present, as the digest parameters.
    X509_ALGOR_get0(nullptr, &ptype, &pval, alg);
    if (ptype != V_ASN1_SEQUENCE) {
        return false;
    }
    const ASN1_STRING *seq = static_cast<const ASN1_STRING *>(pval);
    const unsigned char *sp = seq->data;
    STACK_OF(ASN1_TYPE) *items = d2i_ASN1_SEQUENCE_ANY(nullptr, &sp, seq->length);
    if (items == nullptr) {
        return false;
    }
    std::vector<Bytes> oids;
    for (int i = 0; i < sk_ASN1_TYPE_num(items); ++i) {
        const ASN1_TYPE *t = sk_ASN1_TYPE_value(items, i);
        if (t->type == V_ASN1_OBJECT) {
            unsigned char *der = nullptr;
            const int n = i2d_ASN1_OBJECT(t->value.object, &der);
            if (n > 0) {
                oids.emplace_back(der, der + n);
            }
            OPENSSL_free(der);
        }
    }
    sk_ASN1_TYPE_pop_free(items, ASN1_TYPE_free);
    if (oids.empty()) {
        return false;
    }
    const Bytes &params = oids[0];
    const size_t size = gost_param_size(params);
    if (size == 0) {
        return false;
    }
    kvt_secret d;
    const unsigned char *kp = p;
    // The first byte selects the key encoding. An OCTET STRING's content is used as is
    // (little-endian). An INTEGER is converted to little-endian and padded to the set's size, so
    // INTEGER 0x0102 with size 32 gives 02 01 followed by 30 zero bytes. Anything else is taken as
    // the raw value.
    if (len > 0 && p[0] == V_ASN1_OCTET_STRING) {
        ASN1_OCTET_STRING *os = d2i_ASN1_OCTET_STRING(nullptr, &kp, len);
        if (os != nullptr) {
            d.assign(os->data, static_cast<size_t>(os->length));
            ASN1_OCTET_STRING_free(os);
        }
    } else if (len > 0 && p[0] == V_ASN1_INTEGER) {
        ASN1_INTEGER *in = d2i_ASN1_INTEGER(nullptr, &kp, len);
        BIGNUM *bn = in != nullptr ? ASN1_INTEGER_to_BN(in, nullptr) : nullptr;
        if (bn != nullptr) {
            d.resize(size);
            BN_bn2lebinpad(bn, d.data(), static_cast<int>(size));
        }
        BN_clear_free(bn);
        ASN1_INTEGER_free(in);
    } else {
        d.assign(p, static_cast<size_t>(len));
    }
    Bytes pub;
    // This also rejects a d whose length differs from the set's size, or that the core will not
    // load, so malformed key bytes stop here with nothing added.
    if (!gost_public_from_private(params, d, &pub)) {
        return false;
    }
    const Bytes id = sha1(gost_key_bits(pub));
    // The default digest follows the key size. Only a second OID equal to oid_hash_94_cryptopro or
    // oid_hash_2012_256 replaces it, so a 256-bit key listing oid_hash_2012_512 keeps
    // oid_hash_2012_256.
    Bytes hash = size == 64 ? oid_hash_2012_512 : oid_hash_2012_256;
    if (oids.size() > 1 && (oids[1] == oid_hash_94_cryptopro || oids[1] == oid_hash_2012_256)) {
        hash = oids[1];
    }
    const CK_KEY_TYPE type = size == 64 ? CKK_GOSTR3410_512 : CKK_GOSTR3410;
    auto pub_obj = std::make_unique<Object>();
    auto priv_obj = std::make_unique<Object>();
    for (Object *o : {pub_obj.get(), priv_obj.get()}) {
        o->set_ulong(CKA_CLASS, o == pub_obj.get() ? CKO_PUBLIC_KEY : CKO_PRIVATE_KEY);
        o->set_ulong(CKA_KEY_TYPE, type);
        o->set_bool(CKA_TOKEN, true);
        o->attrs[CKA_ID] = id;
        o->attrs[CKA_GOSTR3410_PARAMS] = params;
        o->attrs[CKA_GOSTR3411_PARAMS] = hash;
    }
    pub_obj->attrs[CKA_VALUE] = pub;
    priv_obj->attrs[CKA_VALUE].assign(d.data(), d.data() + d.size());
    out->objects.push_back(std::move(pub_obj));
    out->objects.push_back(std::move(priv_obj));
    return true;
}

bool add_key(PKCS8_PRIV_KEY_INFO *p8, Imported *out)
{
    const ASN1_OBJECT *obj = nullptr;
    const unsigned char *p = nullptr;
    int len = 0;
    const X509_ALGOR *alg = nullptr;
    // Dispatches on the algorithm OID in dotted text: one OID goes to the RSA path, three to the
    // GOST path, and any other returns false. An OID longer than the 80-byte buffer is truncated
    // and matches none.
    if (PKCS8_pkey_get0(&obj, &p, &len, &alg, p8) != 1) {
        return false;
    }
    char oid[80];
    OBJ_obj2txt(oid, sizeof(oid), obj, 1);
    if (strcmp(oid, "1.2.840.113549.1.1.1") == 0) {
        return add_rsa_key(p, len, out);
    }
    if (strcmp(oid, "1.2.643.2.2.19") == 0 || strcmp(oid, "1.2.643.7.1.1.1.1") == 0 ||
        strcmp(oid, "1.2.643.7.1.1.1.2") == 0) {
        return add_gost_key(alg, p, len, out);
    }
    return false;
}

// Everything one file holds; false when it holds nothing usable.
bool import_file(const std::string &path, Imported *out)
{
    // The file may hold private keys.
    kvt_secret data;
    // The file is read whole into a kvt_secret, up to max_file_size.
    if (!kvt_file_read(path, max_file_size, data)) {
        return false;
    }
    // Objects are counted from here because out already holds the results of earlier files.
    const size_t before = out->objects.size();
    {
        Bio bio(data);
        // Runs two PEM passes, certificates and then keys, over separate BIOs. Only when neither
        // pass added an object is the whole file tried as one DER certificate, and failing that as
        // one DER PKCS#8. A PEM key that add_key rejects adds nothing, so a file holding only such
        // keys counts as failed.
        while (X509 *cert = PEM_read_bio_X509(bio.b, nullptr, nullptr, nullptr)) {
            add_certificate(cert, out);
            X509_free(cert);
        }
    }
    {
        Bio bio(data);
        while (PKCS8_PRIV_KEY_INFO *p8 = PEM_read_bio_PKCS8_PRIV_KEY_INFO(bio.b, nullptr, nullptr, nullptr)) {
            add_key(p8, out);
            PKCS8_PRIV_KEY_INFO_free(p8);
        }
    }
    if (out->objects.size() == before) {
        const unsigned char *p = data.data();
        if (X509 *cert = d2i_X509(nullptr, &p, static_cast<long>(data.size()))) {
            add_certificate(cert, out);
            X509_free(cert);
        } else {
            p = data.data();
            if (PKCS8_PRIV_KEY_INFO *p8 =
                    d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(data.size()))) {
                add_key(p8, out);
                PKCS8_PRIV_KEY_INFO_free(p8);
            }
        }
    }
    // Failed PEM reads and DER attempts leave entries on OpenSSL's error queue. Clearing them
    // keeps later callers from seeing those stale errors.
    ERR_clear_error();
    return out->objects.size() > before;
}

} // namespace

CK_RV import_files(Module *m, Token *t)
{
    // Reads every listed file first and stops at the first that yields no object, before anything
    // is stored. After that each object is labelled, completed, written and handed to the module
    // in list order. A storing failure returns with the earlier objects already written and added.
    Imported imported;
    for (const std::string &path : t->cfg.imports) {
        if (!import_file(path, &imported)) {
            fprintf(stderr, "softtoken: %s: no certificate or unencrypted PKCS#8 key\n", path.c_str());
            return CKR_GENERAL_ERROR;
        }
    }
    for (auto &obj : imported.objects) {
        const auto label = imported.labels.find(*obj->get(CKA_ID));
        // Only objects without a label get the common name. Certificates always carry one, so in
        // practice the keys whose CKA_ID matches a certificate are labelled.
        if (obj->get(CKA_LABEL) == nullptr && label != imported.labels.end()) {
            obj->attrs[CKA_LABEL] = Bytes(label->second.begin(), label->second.end());
        }
        CK_RV rv = complete_object(obj.get(), false);
        if (rv == CKR_OK) {
            // The object is bound to this token's slot and marked opened because its private
            // attributes are still plain in attrs.
            obj->slot = t->cfg.id;
            obj->opened = true;
            rv = store_write_object(t, obj.get());
        }
        if (rv != CKR_OK) {
            return rv;
        }
        m->add(std::move(obj));
    }
    // Private values stay sealed until a login opens them.
    store_close_private(m, t);
    return CKR_OK;
}

} // namespace st
