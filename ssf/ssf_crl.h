/*
 * Certificate checks against a store of the crypto library: time validity alone, the chain, and
 * the revocation step. Revocation lists are not fetched yet: a check that asks for revocation
 * fails as an unreachable list does. Internal to the toolkit.
 */
#ifndef SSF_CRL_H
#define SSF_CRL_H

#include <string>
#include <vector>

#include <openssl/x509.h>

/*
 * verify_certificate_store: neither check asked: the certificate's notBefore and notAfter against
 * now (1 valid, 0 not yet or no longer valid, -1 unreadable). Otherwise the chain in the store when
 * check_chain (0 when it does not verify) and then, when check_crl, the revocation step (-1 for
 * now). 1 when every check asked passed.
 */
int verify_certificate_store(X509_STORE *store, X509 *cert, int check_crl, int check_chain,
                             const std::vector<std::string> &protocols);

#endif /* SSF_CRL_H */
