/*
 * One reading of the current user's "Root" store for every look-up made during one toolkit call.
 *
 * Checking an enhanced signature asks "is this certificate in Root?" and "which are the anchors?"
 * several times (signer chain, each time-stamp token's chain, each OCSP responder), and opening
 * the store means listing its folder and reading and decoding every certificate file. While a
 * scope is alive on a thread, the store is read once (at the first look-up) and the look-ups of
 * that thread use the reading; without a scope every look-up reads the store afresh. A scope is
 * opened by the outermost step of a call and nests: inner scopes use the outer one's reading, so a
 * certificate added to or removed from Root is seen by the next call. Internal to the toolkit.
 */
#ifndef SSF_ROOT_SCOPE_H
#define SSF_ROOT_SCOPE_H

#include <memory>
#include <vector>

#include <openssl/x509.h>

#include "kvt_ptr.h"

/* The certificates the "Root" store held when it was read; opened is false when it could not be. */
struct SsfRootReading {
    bool opened = false;
    std::vector<kvt_ptr<X509>> certs;
};

class SsfRootScope
{
  public:
    SsfRootScope();
    ~SsfRootScope();
    SsfRootScope(const SsfRootScope &) = delete;
    SsfRootScope &operator=(const SsfRootScope &) = delete;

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

#endif
