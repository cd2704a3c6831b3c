/*
 * SsfCall: what one toolkit call learns once and uses many times. The entry point makes it (its
 * prologue, ApiCall in ssf.cpp) and hands it down as a parameter to every step that asks for it;
 * it dies when the call returns. A step reached without a call (the application calling ssf_app.h,
 * a test) makes one of its own for that step alone.
 *
 * The rule: a call remembers, for its own lifetime and nothing longer,
 * - one reading of the current user's "Root" store, made at the first look-up: checking an
 *   enhanced signature asks "is this certificate in Root?" and "which are the anchors?" several
 *   times (the signer's chain, each time-stamp token's, each OCSP responder's), and reading the
 *   store means listing its folder and reading and decoding every file. A certificate added to or
 *   removed from Root is seen by the next call;
 * - the certificates decoded from encodings: the same bytes give the same certificate again;
 * - the TLS client context of its https exchanges (the system's trust store is read once);
 * - what the provider layer's chain of each certificate gave AddCACertsToStore (the certificates
 *   to add and the outcome), asked once;
 * - the chains verified during the call, in a memo of verified chains (kvt_chain_memo.h, whose
 *   rule holds) under the anchors of its Root reading: the library's checks of the same chain (the
 *   signer's for its evidence and again for its values, the TSA's for each token, each
 *   responder's) check its signatures once, and a chain the provider layer built without any fault
 *   up to a self-signed anchor counts as verified. Validity at the time asked, anchors, extensions,
 *   purposes and names are checked every time.
 * A call runs on one thread. Internal to the toolkit.
 */
#ifndef SSF_CALL_H
#define SSF_CALL_H

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "base/kvt_ptr.h"
#include "kvt_chain_memo.h"

/* The certificates the "Root" store held when it was read; opened is false when it could not be. */
struct SsfRootReading {
    bool opened = false;
    std::vector<kvt_ptr<X509>> certs;
};

/* What the provider layer's chain of one certificate gave AddCACertsToStore. */
struct SsfChainFinding {
    int rc = 0;
    int chains = 0;                    /* the chain context's count of simple chains */
    int length = 0;                    /* the elements of its first chain */
    std::vector<kvt_ptr<X509>> to_add; /* what goes into the caller's store, in order */
};

class SsfCall
{
  public:
    SsfCall();
    ~SsfCall();
    SsfCall(const SsfCall &) = delete;
    SsfCall &operator=(const SsfCall &) = delete;

    /* root: the call's reading of "Root" (read at the first request). */
    const SsfRootReading &root();

    /* root_holds: whether the reading was made and holds a certificate identical to cert. */
    bool root_holds(X509 *cert);

    /*
     * decode: the certificate of the DER encoding (a new reference the caller frees), decoded once
     * per call. NULL when the bytes do not decode.
     */
    X509 *decode(const unsigned char *der, size_t len);

    /* tls_context: the call's TLS client context, made by make at the first request; owned by the
     * call. NULL when make fails. */
    SSL_CTX *tls_context(SSL_CTX *(*make)());

    /* chain_finding: what the call keeps for a certificate identical to cert, or NULL. */
    const SsfChainFinding *chain_finding(X509 *cert) const;

    /* remember_chain_finding: keeps the finding for cert until the call ends. */
    void remember_chain_finding(X509 *cert, SsfChainFinding finding);

    /*
     * install: the store's contexts (for the library's verifiers that make their own) or the one
     * context (after X509_STORE_CTX_init) verify chain signatures through the call's memo. The
     * store or context must not outlive the call.
     */
    void install(X509_STORE *store);
    void install(X509_STORE_CTX *ctx);

    /*
     * remember_verified_chain: records a chain (leaf first, anchor last) whose whole verification
     * with the library's default step passed elsewhere in the call, such as the provider layer's
     * chain build without faults. The stack is only read.
     */
    void remember_verified_chain(const STACK_OF(X509) * chain);

  private:
    /* The memo's name of the reading's anchors. */
    const std::string &anchors();

    bool read_ = false;
    SsfRootReading reading_;
    bool named_ = false;
    std::string anchors_;
    std::vector<std::pair<std::string, kvt_ptr<X509>>> decoded_;
    kvt_ptr<SSL_CTX> tls_;
    std::vector<std::pair<kvt_ptr<X509>, SsfChainFinding>> findings_;
    KvtChainMemo chains_;
};

#endif /* SSF_CALL_H */
