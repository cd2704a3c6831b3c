// Verification of a CAdES-X Long Type 1 signature through SsfVerify against the library checks it
// is made of, measured in the same run: the signature (PKCS7_signatureVerify), the signature and
// ES-C time-stamp tokens (TS_RESP_verify_token with their data), the OCSP response of the signer
// (OCSP_basic_verify), the CRL of its CA (X509_CRL_verify) and the signer's chain
// (X509_verify_cert). GOST R 34.10-2012 (256) keys, Root -> CA -> signer, the TSA under a root of
// its own; tokens and responses from the test TSA and OCSP responder in this process. The toolkit
// runs in a temporary HOME with the default WinSSF.cfg. Before timing, SsfVerify must give code 0,
// one record of result 0 carrying the signer's certificate, and the document; the library checks
// must all pass.
#include "bench_ssf_verify.h"
#include "bench_util.h"

#include "pk7_enh_sig.h"
#include "ssf.h"
#include "ssf_init.h"
#include "ssf_app.h"
#include "ssf_utils.h"
#include "test_pki.h"
#include "test_process.h"
#include "test_responders.h"

#include <openssl/ocsp.h>
#include <openssl/pkcs7.h>
#include <openssl/ts.h>
#include <openssl/x509_vfy.h>

#include "wincrypt/wincrypt.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace
{

using bench::der_of;
using test_pki::Identity;

// The 1024-octet document that is signed and that SsfVerify must give back.
const std::string kDocument(1024, 'v');

const unsigned char *bytes(const std::string &s)
{
    return reinterpret_cast<const unsigned char *>(s.data());
}

// Wraps already-encoded DER items in one SEQUENCE header, so a concatenation of certificates or
// references becomes a SEQUENCE OF value. ASN1_object_size with constructed set gives header plus
// content. For example, 200 octets of content take the header 0x30 0x81 0xC8, 203 octets in all,
// and 1500 octets take 0x30 0x82 0x05 0xDC, 1504 in all.
std::string sequence_of(const std::string &content)
{
    const int total = ASN1_object_size(1, static_cast<int>(content.size()), V_ASN1_SEQUENCE);
    std::string out(static_cast<size_t>(total), '\0');
    auto *p = reinterpret_cast<unsigned char *>(&out[0]);
    ASN1_put_object(&p, 1, static_cast<int>(content.size()), V_ASN1_SEQUENCE, V_ASN1_UNIVERSAL);
    std::memcpy(p, content.data(), content.size());
    return out;
}

[[noreturn]] void fail(const char *what)
{
    std::fprintf(stderr, "cades verify bench: %s\n", what);
    std::exit(1);
}

// Builds the PKI, puts the roots in the toolkit's "Root" store and assembles one CAdES-X Long Type
// 1 signature by hand. verify_once and library_checks only read its fields.
struct Setup {
    vtest::TempDir dir;
    Identity root, ca, ocsp, signer, tsa_root, tsa;
    // Owned here. assemble up-refs it when it puts it into the revocation values.
    kvt_ptr<X509_CRL> root_crl;
    std::string signed_data; // the CAdES-X Long Type 1 SignedData
    std::string pab;
    // The data the two tokens cover.
    kvt_ptr<PKCS7> p7;
    std::string token_data, esc_data;
    // The signer's OCSP basic response. It is kept after the revocation values take a copy because
    // make_ocsp_id also reads it.
    kvt_ptr<OCSP_BASICRESP> response;

    Setup()
    {
        setenv("HOME", dir.path().c_str(), 1);
        setenv("VELUMARK_CAPI_ROOT", dir.path().c_str(), 1);
        // HOME and VELUMARK_CAPI_ROOT are set before init_lib so the toolkit's state lives in the
        // temporary directory. No WinSSF.cfg is written here.
        if (chdir(dir.path().c_str()) != 0 || init_lib() != 0) {
            fail("toolkit not initialised");
        }
        const test_pki::KeySpec key{"gost2012_256", "A", {}};
        root = test_pki::make_identity(key, test_pki::ca_spec("/CN=Bench Root"), nullptr);
        test_pki::CertSpec spec = test_pki::ca_spec("/CN=Bench CA");
        spec.serial = 2;
        ca = test_pki::make_identity(key, spec, &root);
        spec = test_pki::ocsp_spec("/CN=Bench OCSP");
        spec.serial = 3;
        // The OCSP no-check extension lets a verifier accept the responder's certificate without
        // asking about its own revocation.
        spec.extensions.emplace_back("noCheck", "ignored");
        ocsp = test_pki::make_identity(key, spec, &ca);
        spec = test_pki::user_spec("/CN=Bench Signer");
        spec.serial = 4;
        // The signer's OCSP response is made in this process and embedded, so nothing here serves
        // this URL.
        spec.ocsp_url = "http://127.0.0.1:9/ocsp";
        signer = test_pki::make_identity(key, spec, &ca);
        spec = test_pki::ca_spec("/CN=Bench TSA Root");
        spec.serial = 5;
        // A null issuer makes the TSA root self-signed, a second trust anchor beside "Bench Root".
        tsa_root = test_pki::make_identity(key, spec, nullptr);
        spec = test_pki::tsa_spec("/CN=Bench TSA");
        spec.serial = 6;
        tsa = test_pki::make_identity(key, spec, &tsa_root);
        // The CRL of the root, with default contents. library_checks verifies it directly against
        // the root's public key.
        root_crl = test_pki::make_crl(test_pki::CrlSpec{}, root);
        if (!root || !ca || !ocsp || !signer || !tsa_root || !tsa || !root_crl) {
            fail("no test PKI");
        }
        // Both roots go into the system store "Root", where SsfVerify's chains for the signer and
        // for the TSA end.
        for (X509 *c : {root.cert.get(), tsa_root.cert.get()}) {
            HCERTSTORE store = CertOpenSystemStoreA(0, "Root");
            const std::string der = der_of<X509>(c, i2d_X509);
            CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, bytes(der),
                                             static_cast<DWORD>(der.size()), CERT_STORE_ADD_REPLACE_EXISTING,
                                             nullptr);
            CertCloseStore(store, 0);
        }
        const std::string pab_dir = dir.file("pab");
        // An empty directory given to SsfVerify as its address book.
        mkdir(pab_dir.c_str(), 0700);
        pab = "directory=" + pab_dir;
        assemble();
    }

    // Runs the test responder directly, with no HTTP, on a request for data. It returns only the
    // DER of the token inside the reply, and a reply without one ends the bench.
    std::string stamp(const std::string &data)
    {
        vtest::TsaConfig config;
        config.signer = &tsa;
        config.digests = {"md_gost12_256"};
        const std::string reply = vtest::tsa_respond(config, vtest::ts_request(data));
        const unsigned char *p = bytes(reply);
        const kvt_ptr<TS_RESP> resp(d2i_TS_RESP(nullptr, &p, static_cast<long>(reply.size())));
        if (!resp || TS_RESP_get_token(resp.get()) == nullptr) {
            fail("no token");
        }
        return der_of<PKCS7>(TS_RESP_get_token(resp.get()), i2d_PKCS7);
    }

    // The attribute is typed SEQUENCE, so der must be a complete SEQUENCE. attribute() reads back
    // only values of that type.
    static void add(PKCS7_SIGNER_INFO *si, int nid, const std::string &der)
    {
        if (SSF_PKCS7_add_attribute(bytes(der), der.size(), nid, V_ASN1_SEQUENCE, si) != 1) {
            fail("attribute not added");
        }
    }

    // The order matters. First a CAdES-BES signature, then the signature time stamp over its
    // value, then revocation values and references, then certificate values and references. The
    // ES-C input is taken from the signer info only after those are added, the escTimeStamp token
    // goes in last, and the whole is encoded.
    void assemble()
    {
        const std::string p12 = dir.file("signer.p12");
        test_pki::P12Spec spec;
        spec.password = "bench";
        // GOST 28147-89 PBE for both key and certificate bags. The password here must match the
        // "bench" passed to SsfNEWSigRcpSsfInfo.
        spec.key_pbe = "gost89";
        spec.cert_pbe = "gost89";
        test_pki::write_pkcs12(p12, signer, {}, spec);
        // The id is allocated by OpenSSL and freed with OPENSSL_free. A null result leaves an
        // empty id.
        char *sha1 = calc_sha1id(signer.cert.get());
        const std::string id = sha1 != nullptr ? sha1 : "";
        OPENSSL_free(sha1);
        SigRcpSsfInfoList list = nullptr;
        SigRcpSsfInfo *rec = nullptr;
        const std::string profile = "pkcs12=" + p12;
        SsfNEWSigRcpSsfInfo(id.data(), static_cast<int32_t>(id.size()), nullptr, 0, profile.data(),
                            static_cast<int32_t>(profile.size()), "bench", 5, SSF_RC_INITIAL_VALUE, &rec);
        SsfINSSigRcpSsfInfo(rec, &list);
        unsigned char *wrapped = nullptr;
        int32_t wrapped_len = 0;
        SsfEncode("PKCS7", 5, bytes(kDocument), static_cast<int32_t>(kDocument.size()), &wrapped,
                  &wrapped_len);
        unsigned char *out = nullptr;
        int32_t out_len = 0;
        // 9 and 19 are the lengths of the two names passed before them.
        const int32_t rc = SsfSign("CADES_BES", 9, "GOST-R-34.11-12-256", 19, 1, 0, wrapped, wrapped_len,
                                   list, &out, &out_len);
        SsfDELOctetString(&wrapped, &wrapped_len);
        SsfDELSigRcpSsfInfoList(&list);
        if (rc != 0) {
            fail("no CAdES-BES signature");
        }
        // d2i_PKCS7 advances its pointer, so it gets a copy and out can still be freed afterwards.
        const unsigned char *p = out;
        p7.reset(d2i_PKCS7(nullptr, &p, out_len));
        SsfDELOctetString(&out, &out_len);
        if (!p7) {
            fail("signature does not decode");
        }
        PKCS7_SIGNER_INFO *si = sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(p7.get()), 0);
        // The signature value octets are the data the signature time stamp covers. They are kept
        // so library_checks can verify that token against its data.
        token_data.assign(reinterpret_cast<const char *>(ASN1_STRING_get0_data(si->enc_digest)),
                          static_cast<size_t>(ASN1_STRING_length(si->enc_digest)));
        const std::string token_der = stamp(token_data);
        add(si, NID_id_smime_aa_timeStampToken, token_der);

        const EVP_MD *md = EVP_get_digestbyname("md_gost12_256");
        OCSP_REQUEST *raw = nullptr;
        // add_ocsp_cert allocates the request into raw. req then owns and frees it.
        add_ocsp_cert(ca.cert.get(), &raw, signer.cert.get(), nullptr, md);
        const kvt_ptr<OCSP_REQUEST> req(raw);
        vtest::OcspConfig config;
        config.issuer = &ca;
        config.signer = &ocsp;
        const std::string reply =
            vtest::ocsp_respond(config, der_of<OCSP_REQUEST>(req.get(), i2d_OCSP_REQUEST));
        p = bytes(reply);
        const kvt_ptr<OCSP_RESPONSE> resp(d2i_OCSP_RESPONSE(nullptr, &p, static_cast<long>(reply.size())));
        // get1 gives a reference of its own, so response outlives resp.
        response.reset(resp ? OCSP_response_get1_basic(resp.get()) : nullptr);
        if (!response) {
            fail("no OCSP response");
        }
        const kvt_ptr<REVOCATION_VALUES> values(new_revocation_values());
        // The CRL stack of values frees what it holds, so it gets its own reference while root_crl
        // keeps another.
        X509_CRL_up_ref(root_crl.get());
        sk_X509_CRL_push(values->crlVals, root_crl.get());
        // A copy goes into the values, so freeing values leaves response intact.
        sk_OCSP_BASICRESP_push(values->ocspVals, static_cast<OCSP_BASICRESP *>(ASN1_item_dup(
                                                     ASN1_ITEM_rptr(OCSP_BASICRESP), response.get())));
        add(si, NID_id_smime_aa_ets_revocationValues,
            der_of<REVOCATION_VALUES>(values.get(), i2d_REVOCATION_VALUES));
        const kvt_ptr<COMPLETE_REVOCATION_REFS> refs(new_complete_revocation_refs());
        // Element 0 of the new reference list receives one CRL id and one OCSP response id.
        CRL_OCSP_REF *ref = sk_CRL_OCSP_REF_value(refs.get(), 0);
        sk_CRL_VALIDATED_ID_push(ref->crlids->crls, make_crl_id(md, root_crl.get()));
        sk_OCSP_RESPONSES_ID_push(ref->ocspids->OcspRespIds, make_ocsp_id(md, response.get()));
        add(si, NID_id_smime_aa_ets_RevocationRefs,
            der_of<COMPLETE_REVOCATION_REFS>(refs.get(), i2d_COMPLETE_REVOCATION_REFS));
        std::string certs;
        std::string certrefs;
        // The order is fixed: signer 0, CA 1, root 2, OCSP 3, TSA 4, TSA root 5. library_checks
        // picks the certificates by these indices and expects six. The references skip the signer,
        // so they hold five OTHERCERTIDs.
        for (X509 *c : {signer.cert.get(), ca.cert.get(), root.cert.get(), ocsp.cert.get(), tsa.cert.get(),
                        tsa_root.cert.get()}) {
            certs += der_of<X509>(c, i2d_X509);
            if (c != signer.cert.get()) {
                const kvt_ptr<OTHERCERTID> oid(OTHERCERTID_create(c, md));
                certrefs += der_of<OTHERCERTID>(oid.get(), i2d_OTHERCERTID);
            }
        }
        add(si, NID_id_smime_aa_ets_certValues, sequence_of(certs));
        add(si, NID_id_smime_aa_ets_CertificateRefs, sequence_of(certrefs));
        size_t n = 0;
        // The input is read from the signer info as it now stands, with its length in n. It is
        // released with std::free.
        unsigned char *input = get_esc_timestamp_tbs(si, &n, 1);
        if (input == nullptr) {
            fail("no ES-C input");
        }
        esc_data.assign(reinterpret_cast<char *>(input), n);
        std::free(input);
        const std::string esc_der = stamp(esc_data);
        add(si, NID_id_smime_aa_ets_escTimeStamp, esc_der);
        // Encoded after the last attribute. Later changes to p7 would not reach signed_data.
        signed_data = der_of<PKCS7>(p7.get(), i2d_PKCS7);
    }

    // Members are destroyed after this body, so the working directory leaves the temporary tree
    // before TempDir removes it.
    ~Setup()
    {
        if (chdir("/") != 0) {
            std::perror("chdir");
        }
    }
};

// SsfVerify of the signature: its code, else the first record's result (999 without one).
int32_t verify_once(const Setup &s)
{
    SigRcpSsfInfoList results = nullptr;
    unsigned char *data = nullptr;
    int32_t length = 0;
    // 10 is the length of "CADES_XLT1". Only the code and first result count, and the returned
    // document is freed unread.
    const int32_t rc = SsfVerify("CADES_XLT1", 10, 1, bytes(s.signed_data),
                                 static_cast<int32_t>(s.signed_data.size()), nullptr, 0, s.pab.data(),
                                 static_cast<int32_t>(s.pab.size()), nullptr, 0, &results, &data, &length);
    const uint32_t result =
        results != nullptr && results->ptrSigRcp != nullptr ? results->ptrSigRcp->uResult : 999;
    SsfDELOctetString(&data, &length);
    SsfDELSigRcpSsfInfoList(&results);
    return rc != 0 ? rc : static_cast<int32_t>(result);
}

// Gives null when the attribute is absent or its value is not a SEQUENCE.
const ASN1_STRING *attribute(PKCS7_SIGNER_INFO *si, int nid)
{
    const ASN1_TYPE *t = PKCS7_get_attribute(si, nid);
    return t != nullptr && t->type == V_ASN1_SEQUENCE ? t->value.sequence : nullptr;
}

// The library's own checks of the same signature, each done once as the verifier does, on objects
// decoded from the same bytes: the SignedData, both tokens, the revocation values, the certificate
// values.
bool library_checks(const Setup &s)
{
    // Everything is decoded again on each call, so the timed run pays for parsing as SsfVerify
    // does.
    const unsigned char *p = bytes(s.signed_data);
    const kvt_ptr<PKCS7> p7(d2i_PKCS7(nullptr, &p, static_cast<long>(s.signed_data.size())));
    if (!p7) {
        return false;
    }
    PKCS7_SIGNER_INFO *si = sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(p7.get()), 0);
    const ASN1_STRING *a = attribute(si, NID_id_smime_aa_timeStampToken);
    p = ASN1_STRING_get0_data(a);
    const kvt_ptr<PKCS7> token(d2i_PKCS7(nullptr, &p, ASN1_STRING_length(a)));
    a = attribute(si, NID_id_smime_aa_ets_escTimeStamp);
    p = ASN1_STRING_get0_data(a);
    const kvt_ptr<PKCS7> esc(d2i_PKCS7(nullptr, &p, ASN1_STRING_length(a)));
    a = attribute(si, NID_id_smime_aa_ets_revocationValues);
    p = ASN1_STRING_get0_data(a);
    const kvt_ptr<REVOCATION_VALUES> values(d2i_REVOCATION_VALUES(nullptr, &p, ASN1_STRING_length(a)));
    a = attribute(si, NID_id_smime_aa_ets_certValues);
    kvt_ptr<STACK_OF(X509)> certs(sk_X509_new_null());
    p = ASN1_STRING_get0_data(a) + 4; // SEQUENCE with a two-octet length
    const unsigned char *end = ASN1_STRING_get0_data(a) + ASN1_STRING_length(a);
    while (p < end) {
        X509 *c = d2i_X509(nullptr, &p, end - p);
        if (c == nullptr) {
            return false;
        }
        sk_X509_push(certs.get(), c);
    }
    // Six certificates are expected, matching the six that assemble encodes.
    if (!token || !esc || !values || sk_X509_num(certs.get()) != 6) {
        return false;
    }
    X509 *signer = sk_X509_value(certs.get(), 0);
    X509 *root = sk_X509_value(certs.get(), 2);

    bool ok = true;
    // For attached content, reading the data BIO to its end drives the digest BIOs, which
    // PKCS7_signatureVerify then compares with the signed attributes.
    BIO *path = PKCS7_dataInit(p7.get(), nullptr);
    char sink[4096];
    while (BIO_read(path, sink, sizeof sink) > 0) {
    }
    ok = ok && PKCS7_signatureVerify(path, p7.get(), si, signer) > 0;
    BIO_free_all(path);

    // The trust store holds only the root (index 2) and the TSA root (index 5). The CA and the
    // OCSP responder come from certs as untrusted certificates.
    const kvt_ptr<X509_STORE> store(X509_STORE_new());
    X509_STORE_add_cert(store.get(), root);
    X509_STORE_add_cert(store.get(), sk_X509_value(certs.get(), 5));
    const std::pair<PKCS7 *, const std::string *> tokens[] = {{token.get(), &s.token_data},
                                                              {esc.get(), &s.esc_data}};
    for (const auto &t : tokens) {
        TS_VERIFY_CTX *ctx = TS_VERIFY_CTX_new();
        // With TS_VFY_DATA, OpenSSL hashes the data BIO with the token's algorithm and compares
        // the result with the message imprint. The context takes ownership of that BIO.
        TS_VERIFY_CTX_set_flags(ctx, TS_VFY_SIGNATURE | TS_VFY_VERSION | TS_VFY_SIGNER | TS_VFY_DATA);
        TS_VERIFY_CTX_set_data(ctx, BIO_new_mem_buf(t.second->data(), static_cast<int>(t.second->size())));
        TS_VERIFY_CTX_set_store(ctx, store.get());
        // && stops at the first failed check, and the remaining checks are skipped.
        ok = ok && TS_RESP_verify_token(ctx, t.first) == 1;
        // TS_VERIFY_CTX_free releases a store it still holds, so the shared store is detached
        // first and stays owned by its kvt_ptr.
        TS_VERIFY_CTX_set_store(ctx, nullptr);
        TS_VERIFY_CTX_free(ctx);
    }
    // The responder certificate is found in certs and chains through the CA to the root in the
    // store.
    ok = ok &&
         OCSP_basic_verify(sk_OCSP_BASICRESP_value(values->ocspVals, 0), certs.get(), store.get(), 0) > 0;
    ok = ok && X509_CRL_verify(sk_X509_CRL_value(values->crlVals, 0), X509_get0_pubkey(root)) == 1;
    const kvt_ptr<X509_STORE_CTX> ctx(X509_STORE_CTX_new());
    // Chain signer -> CA (from certs) -> root (in store), checked at the current time.
    X509_STORE_CTX_init(ctx.get(), store.get(), signer, certs.get());
    ok = ok && X509_verify_cert(ctx.get()) == 1;
    return ok;
}

} // namespace

BENCH_SECTION(cades_verify, "toolkit: SsfVerify CADES_XLT1 (gost2012_256, OCSP + CRL evidence, 2 tokens)")
{
    Setup s;
    // Both sides are checked once before timing. In the timed runs a failure only changes the
    // value passed to consume.
    bench::check(bench::verified_by(bench::ssf_verify("CADES_XLT1", s.pab, s.signed_data),
                                    s.signer.cert.get(), kDocument),
                 "SsfVerify CADES_XLT1: code 0, the signer and the document");
    bench::check(library_checks(s), "the library checks");
    const bench::PairedRates r = bench::paired_ops([&s] { bench::consume(&s, verify_once(s) == 0 ? 1 : 0); },
                                                   [&s] { bench::consume(&s, library_checks(s) ? 1 : 0); });
    bench::report_ops("SsfVerify CADES_XLT1", r.a);
    bench::report_ops("library checks alone", r.b);
    // A ratio of 1.25 prints 25.0 %.
    std::printf("  overhead over the library checks: %.1f %% (median of alternating runs)\n",
                (r.ratio - 1.0) * 100.0);
}
