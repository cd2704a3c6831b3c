/*
 * Certificate checks against a store of the crypto library. The revocation step is the error
 * branch of a revocation check until revocation lists are fetched: never a silent pass.
 */
#include "ssf_crl.h"

#include <openssl/err.h>
#include <openssl/x509_vfy.h>

#include "kvt_ptr.h"
#include "trace_log.h"

namespace
{

/* The revocation check: -1 (failed), 0 (revoked) or 1 (not revoked). Lists are not fetched yet. */
int check_for_revocation(X509 * /*cert*/, X509_STORE_CTX * /*ctx*/,
                         const std::vector<std::string> & /*protocols*/, const char **reason)
{
    *reason = "revocation lists are not checked by this version";
    return -1;
}

} // namespace

int verify_certificate_store(X509_STORE *store, X509 *cert, int check_crl, int check_chain,
                             const std::vector<std::string> &protocols)
{
    static const char *const func = "verify_certificate_store";
    if (check_crl == 0 && check_chain == 0) {
        log_debug("Neither CA nor CRL check requested. Certificate time-validity will be only checked");
        const int before = X509_cmp_current_time(X509_get0_notBefore(cert));
        if (before == 0) {
            log_error("%s() 1 : there is error in 'notBefore' field", func);
            return -1;
        }
        if (before > 0) {
            log_error("%s() 2 : certificate is not valid yet", func);
            return 0;
        }
        const int after = X509_cmp_current_time(X509_get0_notAfter(cert));
        if (after == 0) {
            log_error("%s() 3 : there is error in 'notAfter' field", func);
            return -1;
        }
        if (after < 0) {
            log_error("%s() 4 : certificate expired", func);
            return 0;
        }
        return 1;
    }

    const kvt_ptr<X509_STORE_CTX> ctx(X509_STORE_CTX_new());
    if (!ctx || X509_STORE_CTX_init(ctx.get(), store, cert, nullptr) != 1) {
        log_error("%s() : X509_STORE_CTX_new() failed: %s", func,
                  ERR_reason_error_string(ERR_peek_last_error()));
        return -1;
    }
    int result = 1;
    if (check_chain != 0) {
        if (X509_verify_cert(ctx.get()) != 1) {
            log_error("%s() : certificate is invalid: %s", func,
                      X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get())));
            return 0;
        }
        log_write("%s() : certificate signature is valid", func);
    }
    if (check_crl != 0) {
        const char *reason = "";
        result = check_for_revocation(cert, ctx.get(), protocols, &reason);
        if (result < 0) {
            log_error("%s() : check_for_revocation() failed: %s", func, reason);
            return -1;
        }
        log_write(result > 0 ? "%s() : certificate has not been revoked"
                             : "%s() : certificate has been revoked",
                  func);
    }
    return result;
}
