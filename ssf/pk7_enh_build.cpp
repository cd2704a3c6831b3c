/*
 * The builder of CAdES-X Long Type 1 signatures (RFC 5126, 6.3.4 and 6.3.5 with B.1.1): the
 * signature time stamp (RFC 3161), OCSP responses (RFC 6960) or CRLs (RFC 5280) for every
 * certificate of the signer's chain below its root, the certificate and revocation values and
 * references, and the ES-C time stamp over them.
 */
#include "pk7_enh_build.h"

#include "kvt_certref.h"
#include "kvt_objects.h"
#include "base/kvt_ptr.h"
#include "pk7_enh_sig.h"
#include "pk7_enh_tsp.h"
#include "pk7_enh_verify.h"
#include "ssf_call.h"
#include "ssf_crl.h"
#include "ssf_http.h"
#include "ssf_init.h"
#include "ssf_trust.h"
#include "ssf_utils.h"
#include "trace_log.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace
{

/* The longest pause before a second OCSP request, whatever max_tsp_ocsp_diff says. */
constexpr int64_t kMaxPause = 300;

/* sequence_of wraps the DER elements into a SEQUENCE. */
std::string sequence_of(const std::vector<std::string> &elements)
{
    // The contents are joined first because the DER length header depends on their total size,
    // which is only known once every element has been appended.
    std::string content;
    for (const std::string &e : elements) {
        content += e;
    }
    std::string out(1, '\x30');
    const size_t len = content.size();
    // Short form: a length below 128 fits in one octet, so three elements of 2, 4 and 5 bytes give
    // the header 30 0B followed by the 11 bytes.
    if (len < 0x80) {
        out.push_back(static_cast<char>(len));
    } else {
        std::string octets;
        // Long form: the length octets are big-endian, built by prepending one byte at a time from
        // the least significant end; 300 bytes of content give the octets 01 2C.
        for (size_t l = len; l > 0; l >>= 8) {
            octets.insert(octets.begin(), static_cast<char>(l & 0xff));
        }
        // The first length octet is 0x80 plus the count of length octets that follow, so 300 bytes
        // of content get the header 30 82 01 2C.
        out.push_back(static_cast<char>(0x80 | octets.size()));
        out += octets;
    }
    // An empty vector still yields the two-byte empty SEQUENCE 30 00, so add_attribute below
    // accepts it instead of treating it as a failed encoding.
    return out + content;
}

// Success needs a non-empty der and a result of exactly 1 from SSF_PKCS7_add_attribute. Callers
// pass an empty string when an i2d call failed, and that counts as failure without touching si.
bool add_attribute(const std::string &der, int nid, PKCS7_SIGNER_INFO *si)
{
    return !der.empty() && SSF_PKCS7_add_attribute(reinterpret_cast<const unsigned char *>(der.data()),
                                                   der.size(), nid, V_ASN1_SEQUENCE, si) == 1;
}

// The result picks tsp_server_2012 over tsp_server in make_time_stamp; any other digest, including
// other GOST ones, goes to tsp_server.
bool is_gost2012_digest(const EVP_MD *md)
{
    const int nid = EVP_MD_type(md);
    return nid == KVT_NID_MD_GOST12_256 || nid == KVT_NID_MD_GOST12_512;
}

/* The chain of cert in store verified now (ssf_build_chain; untrusted helpers may be NULL); empty on
 * failure with *reason set. */
kvt_ptr<STACK_OF(X509)> verified_chain(SsfCall &call, X509_STORE *store, X509 *cert,
                                       STACK_OF(X509) * untrusted, std::string *reason,
                                       bool *init_failed = nullptr)
{
    // ssf_build_chain reports two kinds of failure: a context that could not be set up, and a
    // chain that did not verify.
    SsfChain chain = ssf_build_chain(call, store, cert, untrusted, nullptr);
    // A context failure leaves *reason untouched and only raises *init_failed when given, so
    // callers can tell setup errors from untrusted chains.
    if (chain.context_failed) {
        if (init_failed != nullptr) {
            *init_failed = true;
        }
        return nullptr;
    }
    // The verification error code becomes readable text for the caller's log.
    if (!chain.ok) {
        *reason = X509_verify_cert_error_string(chain.error);
        return nullptr;
    }
    // The chain is moved out so the caller owns it; callers index it with the checked certificate
    // at 0 and the anchor last.
    return std::move(chain.certs);
}

PKCS7_SIGNER_INFO *first_signer_info(PKCS7 *token)
{
    // A null or empty signer-info stack yields null, and only the first SignerInfo is ever used.
    STACK_OF(PKCS7_SIGNER_INFO) *sis = PKCS7_get_signer_info(token);
    return sis != nullptr && sk_PKCS7_SIGNER_INFO_num(sis) > 0 ? sk_PKCS7_SIGNER_INFO_value(sis, 0) : nullptr;
}

/* The GOST R 34.10-2001 cut-off for a token whose SignerInfo is signed with such a key. */
bool token_after_gost2001_cutoff(PKCS7 *token, int64_t gen_time)
{
    // A token without a SignerInfo is never reported as past the cut-off, so only a GOST 2001
    // signature algorithm combined with a later genTime triggers it.
    PKCS7_SIGNER_INFO *si = first_signer_info(token);
    X509_ALGOR *sig_alg = nullptr;
    if (si == nullptr) {
        return false;
    }
    PKCS7_SIGNER_INFO_get0_algs(si, nullptr, nullptr, &sig_alg);
    // Both tests must hold: for example, a GOST 2001 token with a genTime before
    // gost2001_cutoff_time() is allowed.
    return sig_alg != nullptr && OBJ_obj2nid(sig_alg->algorithm) == KVT_NID_GOST2001 &&
           gen_time > gost2001_cutoff_time();
}

/* The OCSP URIs of the certificate's authorityInfoAccess; *has_aia whether it has the extension. */
std::vector<std::string> ocsp_urls(const char *func, X509 *cert, bool *has_aia)
{
    std::vector<std::string> urls;
    // A certificate without the extension, or one that fails to decode, leaves aia null, which
    // makes the loop below a no-op.
    AUTHORITY_INFO_ACCESS *aia =
        static_cast<AUTHORITY_INFO_ACCESS *>(X509_get_ext_d2i(cert, NID_info_access, nullptr, nullptr));
    *has_aia = aia != nullptr;
    // Only accessDescriptions with method id-ad-ocsp and a URI location are taken, in the order
    // they appear in the certificate; caIssuers entries and other name forms are skipped.
    for (int i = 0; aia != nullptr && i < sk_ACCESS_DESCRIPTION_num(aia); ++i) {
        const ACCESS_DESCRIPTION *ad = sk_ACCESS_DESCRIPTION_value(aia, i);
        if (OBJ_obj2nid(ad->method) == NID_ad_OCSP && ad->location->type == GEN_URI) {
            const ASN1_IA5STRING *uri = ad->location->d.uniformResourceIdentifier;
            // The URI is copied with its explicit length, so it need not be NUL-terminated.
            urls.emplace_back(reinterpret_cast<const char *>(ASN1_STRING_get0_data(uri)),
                              static_cast<size_t>(ASN1_STRING_length(uri)));
            log_write("%s() : OCSP URL '%s' found in certificate", func, loggable_text(urls.back()).c_str());
        }
    }
    // AUTHORITY_INFO_ACCESS_free accepts null, so the missing-extension case needs no separate
    // branch.
    AUTHORITY_INFO_ACCESS_free(aia);
    return urls;
}

/* get_OCSP_response: one OCSP exchange. 0, a code of ssf_http_post, or SSF_RESULT_LIBRARY_FAILED. */
SsfResult get_OCSP_response(SsfCall &call, OCSP_REQUEST *req, const std::string &url,
                            kvt_ptr<OCSP_RESPONSE> *resp)
{
    static const char *const func = "get_OCSP_response";
    unsigned char *der = nullptr;
    // With *der null, i2d allocates the buffer; its bytes are copied into request and the buffer
    // freed before the network call.
    const int len = i2d_OCSP_REQUEST(req, &der);
    if (len <= 0) {
        return SSF_RESULT_LIBRARY_FAILED;
    }
    const std::string request(reinterpret_cast<char *>(der), static_cast<size_t>(len));
    OPENSSL_free(der);
    std::string body;
    // Transport and HTTP errors from ssf_http_post pass through unchanged, so callers can tell
    // them apart from a body that does not parse.
    const SsfResult rc = ssf_http_post(call, func, SsfExchange::ocsp, url, request, &body);
    if (rc != 0) {
        return rc;
    }
    const unsigned char *p = reinterpret_cast<const unsigned char *>(body.data());
    // Only the DER structure is checked here; whether the response carries a basic body is found
    // out later by get_SINGLE_RESP.
    resp->reset(d2i_OCSP_RESPONSE(nullptr, &p, static_cast<long>(body.size())));
    if (!*resp) {
        log_error("%s() 8 : my_OCSP_sendreq_bio( '%s' ) failed", func, loggable_text(url).c_str());
        log_crypto_errors();
        return SSF_RC_BAD_OCSP_RESPONSE;
    }
    return 0;
}

/* get_SINGLE_RESP: the basic response and its first single response with producedAt; null on failure. */
OCSP_SINGLERESP *get_SINGLE_RESP(OCSP_RESPONSE *resp, kvt_ptr<OCSP_BASICRESP> *bs, int64_t *produced_at)
{
    static const char *const func = "get_SINGLE_RESP";
    // bs holds the decoded basic response for the caller, because the returned single response
    // points into it and is valid only while bs lives.
    bs->reset(OCSP_response_get1_basic(resp));
    if (!*bs) {
        log_error("%s() 1 : OCSP_response_get1_basic() failed", func);
        log_crypto_errors();
        return nullptr;
    }
    const ASN1_GENERALIZEDTIME *produced = OCSP_resp_get0_produced_at(bs->get());
    if (produced == nullptr) {
        log_error("%s() 3 : bs->tbsResponseData->producedAt is NULL", func);
        return nullptr;
    }
    *produced_at = asn1_time_to_time_t(produced);
    const X509_ALGOR *alg = OCSP_resp_get0_tbs_sigalg(bs->get());
    // A response signed with GOST R 34.11-94 with 34.10-2001 is refused when producedAt is after
    // the cut-off or unconvertible; other signature algorithms skip this test.
    if (alg != nullptr && OBJ_obj2nid(alg->algorithm) == NID_id_GostR3411_94_with_GostR3410_2001 &&
        (*produced_at < 0 || *produced_at > gost2001_cutoff_time())) {
        log_error("%s() 1.1 : Gost R 34.10-2001 not allowed", func);
        return nullptr;
    }
    // Only the first single response is taken; get_revValue asks about one certificate per request
    // and then matches its CertID with ocsp_certid_cmp.
    OCSP_SINGLERESP *single = OCSP_resp_get0(bs->get(), 0);
    if (single == nullptr) {
        log_error("%s() 4 : OCSP_SINGLERESP not found in OCSP_BASICRESP", func);
    }
    return single;
}

// The times of one single response in seconds, as filled by single_times: u from thisUpdate, n
// from nextUpdate and status from the certificate status; -1 marks a missing or unconvertible
// time.
struct SingleTimes {
    int64_t u = -1;
    int64_t n = -1;
    // has_n separates an absent nextUpdate from one that failed to convert, so get_revValue can
    // pass a null pointer for the former.
    bool has_n = false;
    int status = -1;
};

SingleTimes single_times(OCSP_SINGLERESP *single)
{
    SingleTimes out;
    int reason = 0;
    ASN1_GENERALIZEDTIME *revtime = nullptr, *thisupd = nullptr, *nextupd = nullptr;
    // The returned time pointers point into single, so they are converted at once while single is
    // still alive.
    out.status = OCSP_single_get0_status(single, &reason, &revtime, &thisupd, &nextupd);
    out.u = thisupd != nullptr ? asn1_time_to_time_t(thisupd) : -1;
    out.has_n = nextupd != nullptr;
    out.n = nextupd != nullptr ? asn1_time_to_time_t(nextupd) : -1;
    return out;
}

} // namespace

// Gets revocation evidence for cert, issued by issuer, covering time t: an OCSP basic response and
// its signer when cert lists OCSP URLs, otherwise a CRL and possibly a delta CRL. On success the
// caller owns whatever outputs were filled, and 0 is returned.
SsfResult get_revValue(SsfCall &call, const EVP_MD *md, X509 *issuer, X509 *cert, X509_STORE *store,
                       int64_t t, X509 **responder, OCSP_BASICRESP **basic, X509_CRL **crl,
                       X509_CRL **delta_crl)
{
    static const char *const func = "get_revValue";
    OCSP_REQUEST *raw_req = nullptr;
    // add_ocsp_cert both builds the request and records the CertID it put in, which is matched
    // against the answer further down.
    kvt_ptr<STACK_OF(OCSP_CERTID)> ids(sk_OCSP_CERTID_new_null());
    // Until add_ocsp_cert succeeds the request is not yet owned by a kvt_ptr, so it is freed by
    // hand on failure.
    if (!ids || add_ocsp_cert(issuer, &raw_req, cert, ids.get(), md) != 1) {
        OCSP_REQUEST_free(raw_req);
        log_error("%s() 2 : add_ocsp_cert() failed", func);
        return SSF_RESULT_FAILED;
    }
    kvt_ptr<OCSP_REQUEST> req(raw_req);
    // Index 0: the request holds a single certificate.
    const OCSP_CERTID *req_id = sk_OCSP_CERTID_value(ids.get(), 0);
    bool has_aia = false;
    const std::vector<std::string> urls = ocsp_urls(func, cert, &has_aia);
    // The snapshot keeps one configuration for the whole call, including across the pause below.
    const std::shared_ptr<const SsfConfig> config_snapshot = ssf_config();
    const SsfConfig &config = *config_snapshot;
    // Without authorityInfoAccess the CRL route is allowed unless disable_cades_crl_using forbids
    // it; a certificate that has the extension but no OCSP URI falls back to CRLs regardless of
    // that setting.
    if (!has_aia) {
        log_error("%s() 4 : X509_get_ext_d2i( NID_info_access ) failed", func);
        if (config.disable_cades_crl_using) {
            log_error("%s() 4.1 : 'disable_cades_crl_using' is on, but OCSP address not found in signer's "
                      "certificate, terminating the process",
                      func);
            return SSF_RC_SIGNER_CERT_UNKNOWN;
        }
    }
    if (urls.empty()) {
        log_write("%s() : no OCSP URL found in certificate, using CRL", func);
        // A fresh store context for cert gives check_for_revocation the store's lookups; nothing
        // is verified with it here.
        kvt_ptr<X509_STORE_CTX> ctx(X509_STORE_CTX_new());
        if (!ctx || X509_STORE_CTX_init(ctx.get(), store, cert, nullptr) != 1) {
            return SSF_RESULT_FAILED;
        }
        // CRL distribution points are tried over http, ldap and file; any result but 1 is reported
        // as an unknown signer certificate.
        const int r = check_for_revocation(cert, ctx.get(), {"http", "ldap", "file"}, crl, delta_crl);
        if (r != 1) {
            log_error("%s() 7 : check_for_revocation() failed", func);
            return SSF_RC_SIGNER_CERT_UNKNOWN;
        }
        return 0;
    }
    // The wait allowed before asking again is max_tsp_ocsp_diff capped at kMaxPause: a setting of
    // 600 still allows at most 300 seconds, while 60 allows 60.
    const int64_t max_pause = std::min<int64_t>(config.max_tsp_ocsp_diff, kMaxPause);
    // rc carries the failure of the last URL tried, which is what the caller gets when no URL
    // yields a usable response.
    SsfResult rc = SSF_RC_BAD_OCSP_RESPONSE;
    // URLs are tried in certificate order; each failure moves on to the next one, while a verified
    // response ends the call with its certificate status.
    for (const std::string &url : urls) {
        log_write("%s() : trying to get response from '%s'", func, loggable_text(url).c_str());
        kvt_ptr<OCSP_RESPONSE> resp;
        rc = get_OCSP_response(call, req.get(), url, &resp);
        if (rc != 0) {
            log_error("%s() 8 : first get_OCSP_response( '%s' ) failed", func, loggable_text(url).c_str());
            continue;
        }
        kvt_ptr<OCSP_BASICRESP> bs;
        int64_t p = 0;
        OCSP_SINGLERESP *single = get_SINGLE_RESP(resp.get(), &bs, &p);
        if (single == nullptr) {
            log_error("%s() 9 : first get_SINGLE_RESP( '%s' ) failed", func, loggable_text(url).c_str());
            rc = SSF_RC_BAD_OCSP_RESPONSE;
            continue;
        }
        SingleTimes st = single_times(single);
        int64_t pause = 0;
        // ocsp_resp_is_good judges producedAt, thisUpdate and nextUpdate against t; when they do
        // not fit it proposes a pause in seconds, and a negative pause means waiting cannot help.
        if (ocsp_resp_is_good(t, p, st.u, st.has_n ? &st.n : nullptr, &pause) != 1) {
            if (pause < 0) {
                log_error("%s() 10 : no sense to wait", func);
                rc = SSF_RC_TSP_OCSP_CLOCK_DIFF;
                continue;
            }
            // With max_pause at 300, a proposed pause of 45 waits 45 seconds and asks the same URL
            // again, while 400 gives up on this URL.
            if (pause > max_pause) {
                log_error("%s() 10.1 : timestamp and ocsp response time difference (%lld) exceeds "
                          "max_tsp_ocsp_diff "
                          "(%d)",
                          func, static_cast<long long>(pause), config.max_tsp_ocsp_diff);
                rc = SSF_RC_TSP_OCSP_CLOCK_DIFF;
                continue;
            }
            log_write("%s() : making pause in %d seconds", func, static_cast<int>(pause));
            // Logs are flushed before the thread sleeps, so the announced wait is visible while it
            // lasts.
            log_batch_flush();
            // The pause is in seconds; 45 becomes a sleep of 45000 milliseconds.
            std::this_thread::sleep_for(std::chrono::milliseconds(pause * 1000));
            resp.reset();
            rc = get_OCSP_response(call, req.get(), url, &resp);
            if (rc != 0) {
                log_error("%s() 11 : second get_OCSP_response() failed", func);
                continue;
            }
            single = get_SINGLE_RESP(resp.get(), &bs, &p);
            if (single == nullptr) {
                log_error("%s() 12 : second get_SINGLE_RESP() failed", func);
                rc = SSF_RC_BAD_OCSP_RESPONSE;
                continue;
            }
            st = single_times(single);
            // The second answer must fit without a further pause, hence the null pause pointer; a
            // second miss fails this URL.
            if (ocsp_resp_is_good(t, p, st.u, st.has_n ? &st.n : nullptr, nullptr) != 1) {
                log_error("%s() 13 : second OCSP response has been issued %d seconds earlier than timestamp",
                          func, static_cast<int>(t - st.u));
                rc = SSF_RC_TSP_OCSP_CLOCK_DIFF;
                continue;
            }
        }
        // Every rejection from here on, apart from the status results, is reported as a bad OCSP
        // response.
        rc = SSF_RC_BAD_OCSP_RESPONSE;
        // The answer must be about the certificate that was asked for, not just some certificate
        // of the same responder.
        if (ocsp_certid_cmp(OCSP_SINGLERESP_get0_id(single), req_id) != 0) {
            log_error("%s() 14 : CertId in request and response don't match", func);
            continue;
        }
        const STACK_OF(X509) *resp_certs = OCSP_resp_get0_certs(bs.get());
        // Certificates carried in the response are handed to AddCACertsToStore before
        // verification, so the responder's chain can be built from the store.
        for (int i = 0; i < sk_X509_num(resp_certs); ++i) {
            AddCACertsToStore(call, sk_X509_value(resp_certs, i), store);
        }
        // The response is verified as of t, the time stamp's time, not the current time; a failed
        // conversion gives verified = -1.
        const kvt_ptr<ASN1_STRING> at(ASN1_GENERALIZEDTIME_set(nullptr, static_cast<time_t>(t)));
        // disable_ocsp_issuer_check turns into the OCSP_NOCHECKS flag for OCSP_basic_verify_time;
        // otherwise no flags are passed.
        const int verified = at ? OCSP_basic_verify_time(call, at.get(), bs.get(), nullptr, store,
                                                         config.disable_ocsp_issuer_check ? OCSP_NOCHECKS : 0)
                                : -1;
        if (verified <= 0) {
            log_error("%s() 16 : OCSP_basic_verify_time() failed, retcode = %d", func, verified);
            log_crypto_errors();
            continue;
        }
        /* noCheck belongs to the certificate that signed the response, found by its responder id. */
        X509 *signer = nullptr;
        // The signer is looked up by responderID among the response's certificates and is only
        // borrowed from bs.
        if (sk_X509_num(resp_certs) <= 0 || OCSP_resp_get0_signer(bs.get(), &signer, nullptr) != 1 ||
            signer == nullptr) {
            log_error("%s() 19 : no OCSP certificate found in response", func);
            continue;
        }
        // No revocation evidence is fetched for the responder itself, so its certificate must
        // carry id-pkix-ocsp-nocheck.
        if (X509_get_ext_by_NID(signer, NID_id_pkix_OCSP_noCheck, -1) < 0) {
            log_error("%s() 20 : id-pkix-ocsp-nocheck extension not found in response", func);
            continue;
        }
        // Only a good status returns evidence: the signer gets its own reference because it is
        // borrowed from bs, which is handed to the caller in the same step.
        if (st.status == V_OCSP_CERTSTATUS_GOOD) {
            log_write("%s() : certificate is good", func);
            X509_up_ref(signer);
            *responder = signer;
            *basic = bs.release();
            return 0;
        }
        // Revoked and unknown answers end the call at once without trying the remaining URLs.
        if (st.status == V_OCSP_CERTSTATUS_REVOKED) {
            log_error("%s() 21 : certificate revoked", func);
            return SSF_RC_SIGNER_CERT_REVOKED;
        }
        if (st.status == V_OCSP_CERTSTATUS_UNKNOWN) {
            log_error("%s() 22 : certificate status unknown", func);
        } else {
            log_error("%s() 23 : certificate status = %d", func, st.status);
        }
        return SSF_RC_SIGNER_CERT_UNKNOWN;
    }
    // Reached only when every URL failed; rc is the last URL's failure, or the initial
    // bad-response code if the list was somehow empty.
    log_error("%s() 24 : first get_OCSP_response() failed for all OCSP URLs", func);
    return rc;
}

namespace
{

/*
 * add_revValues: the .24 and .22 attributes of cert's chain (each certificate but the root with
 * its evidence at time t) on si; the chain's certificates and the responders go into to_add. 0,
 * SSF_RC_CHAIN_BUILD_FAILED, a code of get_revValue, SSF_API_INSUFFICIENT_MEMORY or
 * SSF_API_UNKNOWN_SECTK_ERROR.
 */
SsfResult add_revValues_attribute(SsfCall &call, X509 *cert, PKCS7_SIGNER_INFO *si, X509_STORE *store,
                                  const EVP_MD *md, int64_t t, STACK_OF(X509) * to_add,
                                  STACK_OF(X509) * untrusted)
{
    static const char *const func = "add_revValues_attribute";
    std::string reason;
    bool init_failed = false;
    // The chain must verify now; its untrusted helpers are the certificates carried by the
    // surrounding message or token.
    kvt_ptr<STACK_OF(X509)> chain = verified_chain(call, store, cert, untrusted, &reason, &init_failed);
    if (!chain) {
        if (init_failed) {
            log_error("%s() 1 : X509_STORE_CTX_init() failed", func);
            return SSF_API_UNKNOWN_SECTK_ERROR;
        }
        log_error("%s() 2 : X509_verify_cert() failed, reason: '%s'", func, reason.c_str());
        return SSF_RC_CHAIN_BUILD_FAILED;
    }
    // values collects the revocation data (.24) and refs the matching references (.22), filled in
    // the same order.
    kvt_ptr<REVOCATION_VALUES> values(new_revocation_values());
    kvt_ptr<COMPLETE_REVOCATION_REFS> refs(new_complete_revocation_refs());
    if (!values || !refs) {
        log_error("%s() 5 : COMPLETE_REVOCATION_REFS_new() failed", func);
        return SSF_API_INSUFFICIENT_MEMORY;
    }
    // Every reference, OCSP or CRL, goes into the first CRL_OCSP_REF of refs.
    CRL_OCSP_REF *ref = sk_CRL_OCSP_REF_value(refs.get(), 0);
    const int n = sk_X509_num(chain.get());
    // Each link except the anchor gets evidence: for a chain of signer, sub-CA and root (n = 3),
    // the passes cover the signer issued by the sub-CA and the sub-CA issued by the root.
    for (int i = 0; i + 1 < n; ++i) {
        X509 *c = sk_X509_value(chain.get(), i);
        X509 *issuer = sk_X509_value(chain.get(), i + 1);
        X509 *responder = nullptr;
        OCSP_BASICRESP *bs = nullptr;
        X509_CRL *crl = nullptr;
        X509_CRL *delta = nullptr;
        // t is the time the evidence must cover; for a signature it is the genTime of its
        // signature time stamp.
        const SsfResult rc = get_revValue(call, md, issuer, c, store, t, &responder, &bs, &crl, &delta);
        // Ownership is taken at once, so every return below frees whatever get_revValue handed
        // over.
        kvt_ptr<X509> responder_owner(responder);
        kvt_ptr<OCSP_BASICRESP> bs_owner(bs);
        kvt_ptr<X509_CRL> crl_owner(crl);
        kvt_ptr<X509_CRL> delta_owner(delta);
        if (rc != 0) {
            log_error("%s() 8 : get_revValue() failed for certificate #%d (subject DN = '%s')", func, i,
                      loggable_text(x509_subject_text(c)).c_str());
            return rc;
        }
        // A basic response means the OCSP route was taken; its reference is a hash made with md
        // and the response itself becomes a value.
        if (bs != nullptr) {
            kvt_ptr<OCSP_RESPONSES_ID> id(make_ocsp_id(md, bs));
            if (!id || sk_OCSP_RESPONSES_ID_push(ref->ocspids->OcspRespIds, id.get()) <= 0) {
                log_error("%s() 9 : make_ocsp_resp_id() failed for certificate #%d (subject DN = '%s')", func,
                          i, loggable_text(x509_subject_text(c)).c_str());
                return SSF_API_INSUFFICIENT_MEMORY;
            }
            // The id is released only after the push has succeeded, so on failure the kvt_ptr
            // frees it and nothing is freed twice.
            id.release();
            if (sk_OCSP_BASICRESP_push(values->ocspVals, bs_owner.get()) <= 0) {
                return SSF_API_INSUFFICIENT_MEMORY;
            }
            bs_owner.release();
            // The responder's certificate joins to_add so that it reaches the certValues
            // attribute.
            add_cert_to_stack_once(to_add, responder);
        } else {
            if (crl == nullptr) {
                log_error("%s() 9 : make_ocsp_resp_id() failed for certificate #%d (subject DN = '%s')", func,
                          i, loggable_text(x509_subject_text(c)).c_str());
                return SSF_API_INSUFFICIENT_MEMORY;
            }
            // The full CRL and then the delta CRL, when present, each get a reference and a value,
            // in matching order.
            for (kvt_ptr<X509_CRL> *owner : {&crl_owner, &delta_owner}) {
                if (!*owner) {
                    continue;
                }
                kvt_ptr<CRL_VALIDATED_ID> id(make_crl_id(md, owner->get()));
                if (!id || sk_CRL_VALIDATED_ID_push(ref->crlids->crls, id.get()) <= 0) {
                    log_error("%s() 9 : make_ocsp_resp_id() failed for certificate #%d (subject DN = '%s')",
                              func, i, loggable_text(x509_subject_text(c)).c_str());
                    return SSF_API_INSUFFICIENT_MEMORY;
                }
                id.release();
                if (sk_X509_CRL_push(values->crlVals, owner->get()) <= 0) {
                    return SSF_API_INSUFFICIENT_MEMORY;
                }
                owner->release();
            }
        }
        // Both ends of each link are collected, so a chain of signer, sub-CA and root brings all
        // three into to_add.
        add_cert_to_stack_once(to_add, c);
        add_cert_to_stack_once(to_add, issuer);
    }
    // The top of the built chain must also be found by find_certificate_in_trusted_root; a chain
    // that ends elsewhere fails.
    X509 *root = sk_X509_value(chain.get(), n - 1);
    if (!find_certificate_in_trusted_root(call, root)) {
        log_error("%s() 10 : signer's root CA certificate not found in Trusted Root Store", func);
        return SSF_RC_CHAIN_BUILD_FAILED;
    }
    // For a one-certificate chain the loop never runs, so the lone self-issued certificate is
    // added here with no revocation evidence.
    if (n == 1) {
        add_cert_to_stack_once(to_add, root);
    }
    unsigned char *der = nullptr;
    // On an encoding failure len is not positive, values_der stays empty and add_attribute reports
    // it.
    int len = i2d_REVOCATION_VALUES(values.get(), &der);
    std::string values_der(reinterpret_cast<char *>(der), len > 0 ? static_cast<size_t>(len) : 0);
    OPENSSL_free(der);
    der = nullptr;
    if (!add_attribute(values_der, NID_id_smime_aa_ets_revocationValues, si)) {
        log_error("%s() 12 : i2d_REVOCATION_VALUES() failed", func);
        return SSF_API_INSUFFICIENT_MEMORY;
    }
    // der was reset after the first free, so this i2d allocates a new buffer rather than writing
    // into the freed one.
    len = i2d_COMPLETE_REVOCATION_REFS(refs.get(), &der);
    std::string refs_der(reinterpret_cast<char *>(der), len > 0 ? static_cast<size_t>(len) : 0);
    OPENSSL_free(der);
    if (!add_attribute(refs_der, NID_id_smime_aa_ets_RevocationRefs, si)) {
        log_error("%s() 15 : i2d_COMPLETEREVOCATIONREFS() failed", func);
        return SSF_API_INSUFFICIENT_MEMORY;
    }
    return 0;
}

/* add_certValues: the .23 and .21 attributes of the verified chains of certs; 1, or
 * SSF_RESULT_LIBRARY_FAILED. */
SsfResult add_certValues_attribute(SsfCall &call, PKCS7_SIGNER_INFO *si, const EVP_MD *md,
                                   STACK_OF(X509) * certs, X509_STORE *store, STACK_OF(X509) * added,
                                   STACK_OF(X509) * untrusted)
{
    // Success is 1 here, not the 0 of the other functions, and callers test for 1.
    static const char *const func = "add_certValues_attribute";
    for (int i = 0; i < sk_X509_num(certs); ++i) {
        X509 *cert = sk_X509_value(certs, i);
        std::string reason;
        // Each certificate's chain must verify now; one failure fails the whole attribute pair.
        kvt_ptr<STACK_OF(X509)> chain = verified_chain(call, store, cert, untrusted, &reason);
        if (!chain) {
            log_write("%s() 5 : X509_verify_cert() failed for '%s', reason: '%s'", func,
                      loggable_text(x509_subject_text(cert)).c_str(), reason.c_str());
            return SSF_RESULT_LIBRARY_FAILED;
        }
        // added gathers every certificate of every chain, so chain members shared by several
        // inputs are offered to it more than once.
        add_certs_to_stack_once(added, chain.get());
    }
    std::vector<std::string> values;
    std::vector<std::string> refs;
    // si must name its signer by issuer and serial; that certificate is placed in certValues but
    // left out of the references, as the SignerInfo already names it.
    X509_NAME *si_issuer = si->issuer_and_serial->issuer;
    const ASN1_INTEGER *si_serial = si->issuer_and_serial->serial;
    for (int i = 0; i < sk_X509_num(added); ++i) {
        X509 *cert = sk_X509_value(added, i);
        values.push_back(x509_der_text(cert));
        if (X509_NAME_cmp(X509_get_issuer_name(cert), si_issuer) == 0 &&
            ASN1_INTEGER_cmp(X509_get0_serialNumber(cert), si_serial) == 0) {
            continue;
        }
        // Each reference holds a hash of the certificate made with md together with its issuer and
        // serial.
        kvt_ptr<OTHERCERTID> id(OTHERCERTID_create(cert, md));
        unsigned char *der = nullptr;
        const int len = id ? i2d_OTHERCERTID(id.get(), &der) : -1;
        if (len <= 0) {
            log_error("%s() 9 : PKCS7_make_other_cert_id() failed", func);
            return SSF_RESULT_LIBRARY_FAILED;
        }
        refs.emplace_back(reinterpret_cast<char *>(der), static_cast<size_t>(len));
        OPENSSL_free(der);
    }
    // Both lists keep the order of added: the values hold every certificate, the references every
    // one except the signer's.
    if (!add_attribute(sequence_of(values), NID_id_smime_aa_ets_certValues, si) ||
        !add_attribute(sequence_of(refs), NID_id_smime_aa_ets_CertificateRefs, si)) {
        return SSF_RESULT_LIBRARY_FAILED;
    }
    return 1;
}

} // namespace

SsfResult AddTimestampRevocationValues(SsfCall &call, const EVP_MD *md, PKCS7 *token, X509 *tsa_cert,
                                       X509_STORE *store)
{
    // Adds, to the time stamp token's own SignerInfo, the CRLs of the TSA chain's intermediate CAs
    // with their references, plus the chain's certificates and references to them.
    static const char *const func = "AddTimestampRevocationValues";
    if (md == nullptr || token == nullptr || tsa_cert == nullptr || store == nullptr) {
        log_error("%s() 1 : bad args", func);
        return SSF_RC_BAD_TSP_RESPONSE;
    }
    // Certificates carried in the token serve as untrusted helpers when the TSA chain is built.
    STACK_OF(X509) *carried =
        PKCS7_type_is_signed(token) && token->d.sign != nullptr ? token->d.sign->cert : nullptr;
    std::string reason;
    bool init_failed = false;
    kvt_ptr<STACK_OF(X509)> chain = verified_chain(call, store, tsa_cert, carried, &reason, &init_failed);
    if (!chain) {
        if (init_failed) {
            log_error("%s() 2 : X509_STORE_CTX_init() failed", func);
            return SSF_RC_BAD_TSP_RESPONSE;
        }
        log_error("%s() 3 : X509_verify_cert() failed, reason: '%s'", func, reason.c_str());
        return SSF_RC_TSP_CERT_UNTRUSTED;
    }
    const int n = sk_X509_num(chain.get());
    // A TSA issued directly by the root (n = 2) or a self-signed TSA (n = 1) has no intermediate
    // CA, so nothing is added and success is returned.
    if (n <= 2) {
        log_write("%s(): no intermediate CA found in TSA certificate chain", func);
        return 0;
    }
    kvt_ptr<REVOCATION_VALUES> values(new_revocation_values());
    kvt_ptr<COMPLETE_REVOCATION_REFS> refs(new_complete_revocation_refs());
    if (!values || !refs) {
        return SSF_RC_BAD_TSP_RESPONSE;
    }
    // Index 0, the TSA itself, and the root at n - 1 are skipped; TSA, CA1, root gives n = 3 and
    // one pass, for CA1, over http and ldap CRLs only.
    for (int i = 1; i + 1 < n; ++i) {
        X509 *ca = sk_X509_value(chain.get(), i);
        kvt_ptr<X509_STORE_CTX> ctx(X509_STORE_CTX_new());
        X509_CRL *crl = nullptr;
        X509_CRL *delta = nullptr;
        if (!ctx || X509_STORE_CTX_init(ctx.get(), store, ca, carried) != 1 ||
            check_for_revocation(ca, ctx.get(), {"http", "ldap"}, &crl, &delta) != 1) {
            // check_for_revocation may have set one CRL before failing, so both are freed here.
            X509_CRL_free(crl);
            X509_CRL_free(delta);
            log_error("%s() 7 : check_for_revocation #%d failed", func, i);
            return SSF_RC_TSP_CERT_UNTRUSTED;
        }
        // A CRL that cannot be pushed is freed and left out without failing the call.
        for (X509_CRL *c : {crl, delta}) {
            if (c != nullptr && sk_X509_CRL_push(values->crlVals, c) <= 0) {
                X509_CRL_free(c);
            }
        }
    }
    PKCS7_SIGNER_INFO *si = first_signer_info(token);
    if (si == nullptr) {
        log_error("%s() 8 : signer_info in timestamp not found", func);
        return SSF_RC_BAD_TSP_RESPONSE;
    }
    // The token's first SignerInfo must name tsa_cert, so the attributes are added to the signer
    // they describe.
    if (X509_NAME_cmp(si->issuer_and_serial->issuer, X509_get_issuer_name(tsa_cert)) != 0 ||
        ASN1_INTEGER_cmp(si->issuer_and_serial->serial, X509_get0_serialNumber(tsa_cert)) != 0) {
        log_error("%s() 9 : signer_info and certificate don't match", func);
        return SSF_RC_BAD_TSP_RESPONSE;
    }
    CRL_OCSP_REF *ref = sk_CRL_OCSP_REF_value(refs.get(), 0);
    // References are made after all CRLs are in, one per entry of crlVals and in the same order.
    for (int i = 0; i < sk_X509_CRL_num(values->crlVals); ++i) {
        kvt_ptr<CRL_VALIDATED_ID> id(make_crl_id(md, sk_X509_CRL_value(values->crlVals, i)));
        if (!id || sk_CRL_VALIDATED_ID_push(ref->crlids->crls, id.get()) <= 0) {
            log_error("%s() 11 : make_crl_id( #%d ) failed", func, i);
            return SSF_RC_BAD_TSP_RESPONSE;
        }
        id.release();
    }
    kvt_ptr<STACK_OF(X509)> added(sk_X509_new_null());
    // The whole TSA chain is passed as the certificates, so each member is verified again and its
    // chain lands in added.
    if (!added || add_certValues_attribute(call, si, md, chain.get(), store, added.get(), carried) != 1) {
        log_error("%s() 16 : add_certValues_attribute() failed", func);
        return SSF_RC_BAD_TSP_RESPONSE;
    }
    unsigned char *der = nullptr;
    int len = i2d_REVOCATION_VALUES(values.get(), &der);
    const std::string values_der(reinterpret_cast<char *>(der), len > 0 ? static_cast<size_t>(len) : 0);
    OPENSSL_free(der);
    der = nullptr;
    len = i2d_COMPLETE_REVOCATION_REFS(refs.get(), &der);
    const std::string refs_der(reinterpret_cast<char *>(der), len > 0 ? static_cast<size_t>(len) : 0);
    OPENSSL_free(der);
    // The token is changed in place; make_time_stamp encodes it again afterwards.
    if (!add_attribute(values_der, NID_id_smime_aa_ets_revocationValues, si) ||
        !add_attribute(refs_der, NID_id_smime_aa_ets_RevocationRefs, si)) {
        return SSF_RC_BAD_TSP_RESPONSE;
    }
    return 0;
}

SsfResult make_time_stamp(SsfCall &call, const unsigned char *data, X509_STORE *store, int type,
                          ASN1_OCTET_STRING **token_out, size_t len, const EVP_MD *md, X509 **tsa_out,
                          ASN1_GENERALIZEDTIME **gen_time)
{
    static const char *const func = "make_time_stamp";
    const std::shared_ptr<const SsfConfig> config_snapshot = ssf_config();
    const SsfConfig &config = *config_snapshot;
    // An unset option becomes an empty URL, which is rejected only after the request has been
    // built.
    const std::optional<std::string> &url_opt =
        is_gost2012_digest(md) ? config.tsp_server_2012 : config.tsp_server;
    const std::string url = url_opt ? *url_opt : "";
    log_write("%s() : '%s' digest algorithm, tsp_url = '%s'", func, OBJ_nid2ln(EVP_MD_type(md)),
              loggable_text(url).c_str());

    /* TimeStampReq v1: imprint (digest OID without parameters), certReq; no policy, nonce, extensions. */
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_len = 0;
    kvt_ptr<TS_REQ> req(TS_REQ_new());
    kvt_ptr<TS_MSG_IMPRINT> imprint(TS_MSG_IMPRINT_new());
    kvt_ptr<X509_ALGOR> alg(X509_ALGOR_new());
    // The imprint algorithm has no parameters (V_ASN1_UNDEF); the request asks the TSA to include
    // its certificate, which ssf_get_ts_cert relies on below.
    if (!req || !imprint || !alg || EVP_Digest(data, len, digest, &digest_len, md, nullptr) != 1 ||
        X509_ALGOR_set0(alg.get(), OBJ_nid2obj(EVP_MD_type(md)), V_ASN1_UNDEF, nullptr) != 1 ||
        TS_MSG_IMPRINT_set_algo(imprint.get(), alg.get()) != 1 ||
        TS_MSG_IMPRINT_set_msg(imprint.get(), digest, static_cast<int>(digest_len)) != 1 ||
        TS_REQ_set_version(req.get(), 1) != 1 || TS_REQ_set_msg_imprint(req.get(), imprint.get()) != 1 ||
        TS_REQ_set_cert_req(req.get(), 1) != 1) {
        log_error("%s() : TS_REQ_new() failed", func);
        log_crypto_errors();
        return SSF_RESULT_FAILED;
    }
    if (url.empty()) {
        log_error("%s() 1 : 'tsp_server' is not specified", func);
        return SSF_RC_TSP_URL_NOT_SPECIFIED;
    }
    unsigned char *der = nullptr;
    const int der_len = i2d_TS_REQ(req.get(), &der);
    if (der_len <= 0) {
        return SSF_RESULT_FAILED;
    }
    const std::string request(reinterpret_cast<char *>(der), static_cast<size_t>(der_len));
    OPENSSL_free(der);
    std::string body;
    // Transport errors from ssf_http_post are returned unchanged.
    SsfResult rc = ssf_http_post(call, func, SsfExchange::tsp, url, request, &body);
    if (rc != 0) {
        return rc;
    }
    const unsigned char *p = reinterpret_cast<const unsigned char *>(body.data());
    kvt_ptr<TS_RESP> resp(d2i_TS_RESP(nullptr, &p, static_cast<long>(body.size())));
    if (!resp) {
        // An error is pushed so that log_crypto_errors has an entry to print for a body that does
        // not parse.
        ERR_raise(ERR_LIB_OCSP, ERR_R_NESTED_ASN1_ERROR);
        log_error("%s() 5 : my_TS_sendreq_bio( '%s' ) failed", func, loggable_text(url).c_str());
        log_crypto_errors();
        return SSF_RC_BAD_TSP_RESPONSE;
    }
    PKCS7 *token = TS_RESP_get_token(resp.get());
    TS_TST_INFO *tst = TS_RESP_get_tst_info(resp.get());
    // A missing token or TSTInfo means the TSA refused the request; its status code and texts are
    // logged before failing.
    if (token == nullptr || tst == nullptr) {
        TS_STATUS_INFO *status = TS_RESP_get_status_info(resp.get());
        const ASN1_INTEGER *code = status != nullptr ? TS_STATUS_INFO_get0_status(status) : nullptr;
        log_error("%s() 6 : TS_RESP_get_token() failed, response has status '%s'", func,
                  bytes_to_hex_string(code));
        std::string texts;
        const STACK_OF(ASN1_UTF8STRING) *text =
            status != nullptr ? TS_STATUS_INFO_get0_text(status) : nullptr;
        for (int i = 0; i < sk_ASN1_UTF8STRING_num(text); ++i) {
            const ASN1_UTF8STRING *s = sk_ASN1_UTF8STRING_value(text, i);
            // Status texts are joined with "; ", so two texts a and b are logged as "a; b".
            texts += std::string(i > 0 ? "; " : "") +
                     std::string(reinterpret_cast<const char *>(ASN1_STRING_get0_data(s)),
                                 static_cast<size_t>(ASN1_STRING_length(s)));
        }
        log_error("%s() 6 : status code: %ld, status text: %s", func,
                  code != nullptr ? ASN1_INTEGER_get(code) : -1L, loggable_text(texts).c_str());
        return SSF_RC_BAD_TSP_RESPONSE;
    }
    // A genTime that cannot be converted becomes negative and is refused below.
    const int64_t gen = asn1_time_to_time_t(TS_TST_INFO_get_time(tst));
    kvt_ptr<X509> tsa(ssf_get_ts_cert(call, token));
    // The TSA certificate is required only when the caller asks for it; without it the type 1 and
    // type 3 steps are skipped.
    if (tsa_out != nullptr && !tsa) {
        log_error("%s() 7 : ssf_get_ts_cert() failed", func);
        return SSF_RC_BAD_TSP_RESPONSE;
    }
    // A negative gen is refused here too, together with GOST 2001 tokens dated after the cut-off.
    if (token_after_gost2001_cutoff(token, gen) || gen < 0) {
        log_error("%s() 7.1 : Gost R 34.10-2001 not allowed", func);
        return SSF_RESULT_FAILED;
    }
    // Type 1, used by EnhanceSignature for the signature time stamp, adds CRL evidence of the
    // TSA's intermediate CAs into the token.
    if (type == 1 && tsa) {
        // The TSA's CA certificates are put into the store first, so the chains built below can
        // reach them.
        AddCACertsToStore(call, tsa.get(), store);
        /* The token keeps its certificates: a verifier needs the TSA certificate from it. */
        rc = AddTimestampRevocationValues(call, md, token, tsa.get(), store);
        if (rc != 0) {
            log_error("%s() 8 : AddTimestampRevocationValues() failed", func);
            return rc;
        }
    }
    // Type 3 puts full evidence into the token: revocation values and references for the TSA chain
    // at genTime, then the certificates and their references, then a validity check at genTime.
    if (type == 3 && tsa) {
        AddCACertsToStore(call, tsa.get(), store);
        PKCS7_SIGNER_INFO *si = first_signer_info(token);
        kvt_ptr<STACK_OF(X509)> to_add(sk_X509_new_null());
        kvt_ptr<STACK_OF(X509)> added(sk_X509_new_null());
        if (si == nullptr || !to_add || !added) {
            return SSF_RC_BAD_TSP_RESPONSE;
        }
        rc = add_revValues_attribute(call, tsa.get(), si, store, md, gen, to_add.get(), token->d.sign->cert);
        if (rc != 0) {
            log_error("%s() : add_revValues_attribute() failed", func);
            return rc;
        }
        if (add_certValues_attribute(call, si, md, to_add.get(), store, added.get(), token->d.sign->cert) !=
            1) {
            log_error("%s() : add_certValues_attribute() failed", func);
            return SSF_API_INSUFFICIENT_MEMORY;
        }
        if (check_certs_validity(added.get(), gen) != 1) {
            log_error("%s() 8 : not all certificates are valid at timestamp time", func);
            return SSF_API_INSUFFICIENT_MEMORY;
        }
    }
    // The token is encoded again from its structure, so attributes added above are part of the
    // returned bytes.
    der = nullptr;
    const int token_len = i2d_PKCS7(token, &der);
    kvt_ptr<ASN1_STRING> out(ASN1_OCTET_STRING_new());
    if (token_len <= 0 || !out || ASN1_STRING_set(out.get(), der, token_len) != 1) {
        OPENSSL_free(der);
        return SSF_API_INSUFFICIENT_MEMORY;
    }
    OPENSSL_free(der);
    /* The token is checked at once, as a verifier will check it, with the TSA's chain at genTime. */
    rc = ssf_verify_TS(call, ASN1_STRING_get0_data(out.get()), static_cast<size_t>(token_len), data, len,
                       store, type, nullptr, nullptr, TS_TST_INFO_get_time(tst));
    // A token that fails this check is not returned, and no output is set.
    if (rc != 0) {
        log_error("%s() 11 : ssf_verify_TS() failed", func);
        return rc;
    }
    // Outputs are set only on success; gen_time receives a copy that the caller frees.
    if (gen_time != nullptr) {
        *gen_time = ASN1_STRING_dup(TS_TST_INFO_get_time(tst));
    }
    if (tsa_out != nullptr) {
        *tsa_out = tsa.release();
    }
    *token_out = out.release();
    return 0;
}

SsfResult EnhanceSignature(SsfCall &call, PKCS7 *p7, PKCS7_SIGNER_INFO *si, X509 *cert, X509_STORE *store)
{
    // Turns one signature into CAdES-X Long Type 1 by adding attributes to si in a fixed order:
    // the signature time stamp gives the time t used by the revocation evidence, whose
    // certificates feed the certificate values, and the ES-C stamp covers the attributes added
    // before it.
    static const char *const func = "EnhanceSignature";
    const std::string subject = x509_subject_text(cert);
    log_debug("%s() begin, signer '%s'", func, loggable_text(subject).c_str());
    X509_ALGOR *digest_alg = nullptr;
    PKCS7_SIGNER_INFO_get0_algs(si, nullptr, &digest_alg, nullptr);
    // The signer's digest algorithm is used for both time stamp imprints, the OCSP CertIDs and
    // every hash in the references.
    const EVP_MD *md = digest_alg != nullptr ? EVP_get_digestbyobj(digest_alg->algorithm) : nullptr;
    if (md == nullptr) {
        log_error("%s() 0 : failed to get digest algorithm for '%s'", func, loggable_text(subject).c_str());
        return SSF_RESULT_FAILED;
    }
    log_write("%s() : digest algorithm for signer '%s' is '%s'", func, loggable_text(subject).c_str(),
              OBJ_nid2ln(EVP_MD_type(md)));
    kvt_ptr<STACK_OF(X509)> to_add(sk_X509_new_null());
    if (!to_add) {
        log_error("%s() 1 : sk_X509_new_null() failed for '%s'", func, loggable_text(subject).c_str());
        return SSF_RESULT_FAILED;
    }
    // Certificates carried in the message serve as untrusted helpers for every chain built below.
    STACK_OF(X509) *carried = PKCS7_type_is_signed(p7) && p7->d.sign != nullptr ? p7->d.sign->cert : nullptr;

    /* .14: the signature time stamp over the signature value. */
    ASN1_OCTET_STRING *token = nullptr;
    X509 *tsa = nullptr;
    ASN1_GENERALIZEDTIME *ts_time = nullptr;
    // The imprint covers the signature value bytes held in enc_digest.
    SsfResult rc =
        make_time_stamp(call, ASN1_STRING_get0_data(si->enc_digest), store, 1, &token,
                        static_cast<size_t>(ASN1_STRING_length(si->enc_digest)), md, &tsa, &ts_time);
    // Ownership is taken before the result is checked, so every return frees what make_time_stamp
    // handed over.
    kvt_ptr<ASN1_STRING> token_owner(token);
    kvt_ptr<X509> tsa_owner(tsa);
    kvt_ptr<ASN1_STRING> ts_time_owner(ts_time);
    if (rc != 0) {
        log_write("add_timeStampToken_attribute() 1 : make_time_stamp() failed");
        log_error("%s() 2 : add_timeStampToken_attribute() failed for '%s'", func,
                  loggable_text(subject).c_str());
        return rc;
    }
    if (ts_time == nullptr) {
        log_error("%s() 3 : ts_time is NULL", func);
        return SSF_RC_SIGNATURE_INVALID;
    }
    if (SSF_PKCS7_add_attribute(ASN1_STRING_get0_data(token), static_cast<size_t>(ASN1_STRING_length(token)),
                                NID_id_smime_aa_timeStampToken, V_ASN1_SEQUENCE, si) != 1) {
        log_error("%s() 2 : add_timeStampToken_attribute() failed for '%s'", func,
                  loggable_text(subject).c_str());
        return SSF_API_INSUFFICIENT_MEMORY;
    }
    // The TSA certificate joins to_add so that its chain also reaches the certValues attribute.
    add_cert_to_stack_once(to_add.get(), tsa);
    // t, the genTime of the signature time stamp, is the time all revocation evidence must cover.
    const int64_t t = asn1_time_to_time_t(ts_time);

    /* .24 and .22: evidence for the signer's chain at the time stamp's time. */
    rc = add_revValues_attribute(call, cert, si, store, md, t, to_add.get(), carried);
    if (rc != 0) {
        log_error("%s() 4 : add_revValues_attribute() failed for '%s'", func, loggable_text(subject).c_str());
        return rc;
    }
    log_write("%s() : ts_time->data = '%s'", func,
              loggable_text(ASN1_STRING_get0_data(ts_time), static_cast<size_t>(ASN1_STRING_length(ts_time)))
                  .c_str());

    /* .23 and .21: the certificates and references to them. */
    kvt_ptr<STACK_OF(X509)> added(sk_X509_new_null());
    // added ends up with every certificate of the verified chains of the signer's chain, the OCSP
    // responders and the TSA.
    if (!added || add_certValues_attribute(call, si, md, to_add.get(), store, added.get(), carried) != 1) {
        log_error("%s() 5 : add_certValues_attribute() failed for '%s'", func,
                  loggable_text(subject).c_str());
        return SSF_API_INSUFFICIENT_MEMORY;
    }

    /* .25: the ES-C time stamp over the signature value, .14, .21 and .22 with their headers. */
    size_t esc_len = 0;
    // get_esc_timestamp_tbs reads si, so this must follow the attributes it covers; its buffer is
    // released with std::free.
    unsigned char *esc = get_esc_timestamp_tbs(si, &esc_len, 1);
    if (esc == nullptr) {
        log_error("%s() 6 : add_escTimeStamp_attribute() failed for '%s'", func,
                  loggable_text(subject).c_str());
        return SSF_API_INSUFFICIENT_MEMORY;
    }
    ASN1_OCTET_STRING *esc_token = nullptr;
    ASN1_GENERALIZEDTIME *esc_time = nullptr;
    // Type 2 adds nothing inside the ES-C token, and its TSA certificate is not requested.
    rc = make_time_stamp(call, esc, store, 2, &esc_token, esc_len, md, nullptr, &esc_time);
    std::free(esc);
    kvt_ptr<ASN1_STRING> esc_token_owner(esc_token);
    kvt_ptr<ASN1_STRING> esc_time_owner(esc_time);
    if (rc != 0) {
        log_write("add_escTimeStamp_attribute() 1 : make_time_stamp() failed");
        log_error("%s() 6 : add_escTimeStamp_attribute() failed for '%s'", func,
                  loggable_text(subject).c_str());
        return rc;
    }
    if (esc_time == nullptr) {
        log_error("%s() 7 : esc_time is NULL", func);
        return SSF_RC_SIGNATURE_INVALID;
    }
    if (SSF_PKCS7_add_attribute(ASN1_STRING_get0_data(esc_token),
                                static_cast<size_t>(ASN1_STRING_length(esc_token)),
                                NID_id_smime_aa_ets_escTimeStamp, V_ASN1_SEQUENCE, si) != 1) {
        log_error("%s() 6 : add_escTimeStamp_attribute() failed for '%s'", func,
                  loggable_text(subject).c_str());
        return SSF_API_INSUFFICIENT_MEMORY;
    }
    // Every collected certificate is checked against the ES-C stamp's time; a failure here comes
    // after all attributes are already on si.
    if (check_certs_validity(added.get(), asn1_time_to_time_t(esc_time)) != 1) {
        log_error("%s() 8 : not all certificates are valid at ES-C timestamp time", func);
        return SSF_API_INSUFFICIENT_MEMORY;
    }
    log_debug("%s() end, return code = 0", func);
    return 0;
}

SsfResult EnhanceAllSignatures(SsfCall &call, PKCS7 *p7, STACK_OF(X509) * certs, SigRcpSsfInfoList signers,
                               X509_STORE *store)
{
    static const char *const func = "EnhanceAllSignatures";
    // SignerInfo i is paired with certificate i of certs and with node i of the signer list.
    STACK_OF(PKCS7_SIGNER_INFO) *sis = PKCS7_get_signer_info(p7);
    SsfResult result = SSF_API_OK;
    SigRcpSsfInfoList node = signers;
    // node advances with i and stays null once the list is shorter than the signer infos.
    for (int i = 0; i < sk_PKCS7_SIGNER_INFO_num(sis); ++i, node = node != nullptr ? node->next : nullptr) {
        // sk_X509_value returns null past the end of certs, and such a signer fails without an
        // attempt.
        X509 *cert = sk_X509_value(certs, i);
        const SsfResult rc = cert != nullptr
                                 ? EnhanceSignature(call, p7, sk_PKCS7_SIGNER_INFO_value(sis, i), cert, store)
                                 : SSF_RESULT_FAILED;
        // A failure does not stop the loop: with three signers where the second fails, the first
        // and third are enhanced, node 2 records the code in uResult, and the call returns
        // SSF_API_SIGNER_ERRORS.
        if (rc != 0) {
            log_write("%s() 1 : EnhanceSignature( '%s' ) failed, idx = %d", func,
                      loggable_text(x509_subject_text(cert)).c_str(), i);
            if (node != nullptr && node->ptrSigRcp != nullptr) {
                node->ptrSigRcp->uResult = static_cast<uint32_t>(rc);
            }
            result = SSF_API_SIGNER_ERRORS;
        }
    }
    return result;
}

extern "C" SsfResult add_archival_timestamp(PKCS7 *p7, BIO *content, PKCS7_SIGNER_INFO *si,
                                            STACK_OF(X509) * pab_certs)
{
    static const char *const func = "add_archival_timestamp";
    // The entry point makes its own SsfCall for the whole operation.
    SsfCall call;
    log_debug("%s() begin", func);
    if (p7 == nullptr || si == nullptr || !PKCS7_type_is_signed(p7)) {
        log_error("%s() 0 : bad args", func);
        return SSF_RC_INITIAL_VALUE;
    }
    /* Only "Root" makes anchors; the address book's certificates are helpers of the check below. */
    const kvt_ptr<X509_STORE> store(ssf_root_store(call));
    if (!store) {
        log_error("%s() 1 : X509_STORE_new() failed", func);
        return SSF_API_INSUFFICIENT_MEMORY;
    }
    size_t input_len = 0;
    unsigned char *input = nullptr;
    // The archival input is built from the message, the content and si; the buffer is released
    // with std::free.
    if (get_arch_timestamp_tbs(p7, &input_len, &input, content, si) != 0) {
        log_error("%s() 2 : get_arch_timestamp_tbs() failed", func);
        return SSF_API_UNKNOWN_SECTK_ERROR;
    }
    ASN1_OCTET_STRING *token_raw = nullptr;
    ASN1_GENERALIZEDTIME *gen_raw = nullptr;
    SsfResult rc = make_time_stamp(call, input, store.get(), SSF_TS_TYPE_ARCHIVE, &token_raw, input_len,
                                   get_md_gost94(), nullptr, &gen_raw);
    std::free(input);
    const kvt_ptr<ASN1_STRING> token(token_raw);
    const kvt_ptr<ASN1_STRING> gen(gen_raw);
    if (rc != 0) {
        log_error("%s() 3 : make_time_stamp() failed", func);
        return rc;
    }
    const unsigned char *p = ASN1_STRING_get0_data(token.get());
    // The new token is decoded again only to read its genTime for the comparison below.
    const kvt_ptr<PKCS7> fresh(d2i_PKCS7(nullptr, &p, ASN1_STRING_length(token.get())));
    const kvt_ptr<TS_TST_INFO> fresh_tst(fresh ? PKCS7_to_TS_TST_INFO(fresh.get()) : nullptr);
    const kvt_ptr<STACK_OF(PKCS7)> existing(get_arch_timestamps(si));
    if (!fresh_tst || !existing) {
        log_error("%s() 4 : get_arch_timestamps() failed", func);
        log_crypto_errors();
        return SSF_API_UNKNOWN_SECTK_ERROR;
    }
    // The new stamp must be strictly later than every existing archive time stamp: equal times are
    // refused, and so is an existing stamp whose TSTInfo cannot be read.
    for (int i = 0; i < sk_PKCS7_num(existing.get()); ++i) {
        const kvt_ptr<TS_TST_INFO> tst(PKCS7_to_TS_TST_INFO(sk_PKCS7_value(existing.get(), i)));
        if (!tst || compare_ts_gen_time(fresh_tst.get(), tst.get()) <= 0) {
            const ASN1_GENERALIZEDTIME *old = tst ? TS_TST_INFO_get_time(tst.get()) : nullptr;
            const std::string fresh_text = loggable_text(ASN1_STRING_get0_data(gen.get()),
                                                         static_cast<size_t>(ASN1_STRING_length(gen.get())));
            const std::string old_text =
                old != nullptr
                    ? loggable_text(ASN1_STRING_get0_data(old), static_cast<size_t>(ASN1_STRING_length(old)))
                    : std::string();
            log_error("%s() 6 : new stamp (%s) is older than existing stamp #%d (%s)", func,
                      fresh_text.c_str(), i, old_text.c_str());
            return SSF_RC_ARCHIVAL_TIMESTAMP_OLDER;
        }
    }
    // NID_undef means the archive time stamp v2 attribute is unknown, which fails before anything
    // is added.
    const int nid = ssf_nid_archive_timestamp_v2();
    if (nid == NID_undef || SSF_PKCS7_add_attribute(ASN1_STRING_get0_data(token.get()),
                                                    static_cast<size_t>(ASN1_STRING_length(token.get())), nid,
                                                    V_ASN1_SEQUENCE, si) != 1) {
        log_error("%s() 7 : PKCS7_add_attribute() failed", func);
        return SSF_API_INSUFFICIENT_MEMORY;
    }
    /* The whole signature again: the digest path is the content read through the library's chain. */
    if (content != nullptr) {
        // The content is rewound because get_arch_timestamp_tbs has already read it.
        BIO_reset(content);
    }
    // PKCS7_dataInit sets up a read path through the message's digest BIOs, with the content at
    // its end when given.
    kvt_ptr<BIO> path(PKCS7_dataInit(p7, content));
    if (!path) {
        log_error("%s() 8 : PKCS7_dataInit() failed", func);
        log_crypto_errors();
        return SSF_API_INSUFFICIENT_MEMORY;
    }
    char chunk[4096];
    // Reading everything through the path feeds the digests that VerifyEnhancedSignature then
    // checks.
    while (BIO_read(path.get(), chunk, sizeof chunk) > 0) {
    }
    // The whole signature is verified with the new attribute in place.
    rc = VerifyEnhancedSignature(call, path.get(), content, p7, nullptr, 0, si, pab_certs, nullptr);
    if (content != nullptr) {
        /* The caller's content leaves the digest chain before the chain is freed. */
        if (path.get() == content) {
            (void)path.release();
        } else {
            BIO_pop(content);
        }
    }
    // The attribute stays on si even when verification fails; only rc tells the caller.
    if (rc != 0) {
        log_error("%s() 9 : VerifyEnhancedSignature() failed", func);
    }
    log_debug("%s() end, return code = %d", func, rc);
    return rc;
}
