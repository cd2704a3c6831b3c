/*
 * What one toolkit call learns once and uses many times: one reading of the current user's "Root"
 * store, and the certificate chains whose signatures it has verified.
 *
 * Checking an enhanced signature asks "is this certificate in Root?" and "which are the anchors?"
 * several times (signer chain, each time-stamp token's chain, each OCSP responder), and opening
 * the store means listing its folder and reading and decoding every certificate file. While a
 * scope is alive on a thread, the store is read once (at the first look-up) and the look-ups of
 * that thread use the reading; without a scope every look-up reads the store afresh. A scope is
 * opened by the outermost step of a call and nests: inner scopes use the outer one's reading, so a
 * certificate added to or removed from Root is seen by the next call.
 *
 * Building an enhanced signature verifies the same chains several times (the signer's for its
 * evidence and again for its certificate values, the TSA's for each token and its values, each
 * responder's for its response and its values), and so does checking one. A certificate's
 * signature under its issuer's key is the same whatever the store, the time or the purpose: while
 * a scope is alive, the signature checks of a chain the library has built are made once per call
 * (ssf_scoped_verify, the verifier's signature-and-validity step). Everything else about a chain,
 * its anchors, extensions, purpose, names and validity at the time asked, is checked every time.
 *
 * Building one also asks the provider layer for the chain of a certificate (AddCACertsToStore)
 * before the library verifies the same chain: while a scope is alive, what the provider found for
 * a certificate (the certificates to add and the outcome) is found once per call, and a chain the
 * provider verified without any fault counts as verified for the library's step.
 * Internal to the toolkit.
 */
#ifndef SSF_CALL_SCOPE_H
#define SSF_CALL_SCOPE_H

#include <memory>
#include <string>
#include <vector>

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "base/kvt_ptr.h"

/* The certificates the "Root" store held when it was read; opened is false when it could not be. */
struct SsfRootReading {
    bool opened = false;
    std::vector<kvt_ptr<X509>> certs;
};

class SsfCallScope
{
  public:
    SsfCallScope();
    ~SsfCallScope();
    SsfCallScope(const SsfCallScope &) = delete;
    SsfCallScope &operator=(const SsfCallScope &) = delete;

  private:
    bool outermost_;
};

/*
 * ssf_scoped_root_reading: the reading of the thread's active scope (the store is read at the first
 * call within the scope), or NULL when no scope is active. Owned by the scope.
 */
const SsfRootReading *ssf_scoped_root_reading();

/* ssf_scoped_root_holds: whether the reading holds a certificate identical to cert. */
bool ssf_scoped_root_holds(const SsfRootReading &reading, X509 *cert);

/*
 * ssf_scoped_verify: the signature and validity step of the library's chain verification. When a
 * chain with the same certificates in the same order, or one that continues it below (the chain is
 * the upper part of it, up to the same anchor), has had its signatures checked earlier in the
 * scope and every certificate is valid at the context's time, 1 without checking signatures
 * again; otherwise the library's own step on the chain the library has built, and a chain whose
 * signatures pass is remembered. Meant for X509_STORE_CTX_set_verify / X509_STORE_set_verify.
 */
int ssf_scoped_verify(X509_STORE_CTX *ctx);

/*
 * ssf_scoped_verify_hook: ssf_scoped_verify while a scope is active on this thread, else NULL
 * (the library's own step).
 */
X509_STORE_CTX_verify_fn ssf_scoped_verify_hook();

/* ssf_scoped_remember_chain: records the context's chain, whose signatures have passed the library's step
 * (no-op without scope). */
void ssf_scoped_remember_chain(X509_STORE_CTX *ctx);

/*
 * ssf_scoped_remember_verified_chain: records a chain (leaf first, anchor last) whose whole
 * verification with the library's default step passed elsewhere in the call, such as the provider
 * layer's chain build without faults; no-op without a scope. The stack is only read.
 */
void ssf_scoped_remember_verified_chain(const STACK_OF(X509) * chain);

/* What the provider layer's chain of one certificate gave AddCACertsToStore. */
struct SsfChainFinding {
    int rc = 0;
    int chains = 0;                    /* the chain context's count of simple chains */
    int length = 0;                    /* the elements of its first chain */
    std::vector<kvt_ptr<X509>> to_add; /* what goes into the caller's store, in order */
};

/*
 * ssf_scoped_chain_finding: what the active scope remembers for a certificate identical to cert,
 * or NULL (no scope, nothing remembered, or cert NULL). Owned by the scope.
 */
const SsfChainFinding *ssf_scoped_chain_finding(X509 *cert);

/*
 * ssf_scoped_decode: the certificate of the DER encoding (a new reference the caller frees), decoded
 * once per scope: the same bytes give the same certificate again while the scope is alive. Without
 * a scope, a fresh decoding. NULL when the bytes do not decode.
 */
X509 *ssf_scoped_decode(const unsigned char *der, size_t len);

/*
 * ssf_scoped_tls_context: the TLS client context of the active scope, made by make at the first
 * request (several https exchanges of one call read the trust store once); owned by the scope.
 * NULL without a scope or when make fails.
 */
SSL_CTX *ssf_scoped_tls_context(SSL_CTX *(*make)());

/* ssf_scoped_remember_chain_finding: keeps the finding for cert until the scope ends (no-op without one). */
void ssf_scoped_remember_chain_finding(X509 *cert, SsfChainFinding finding);

#endif
