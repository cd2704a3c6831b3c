/*
 * Certificate checks against a store of the crypto library (time validity, the chain, revocation)
 * and the revocation check by certificate revocation lists (RFC 5280): lists downloaded from the
 * certificate's CRL distribution points (or its CA's), filtered by a protocol list, or from the
 * configured default location; delta CRLs named in a CRL's freshestCRL extension are consulted too.
 * Downloads go through libcurl (http, https, ldap, ldaps and file only, no redirects, an HTTP error
 * status is a failure, time-outs of VELUMARK_NET_TIMEOUT seconds, bodies up to 64 MiB). Nothing is
 * cached. Internal to the toolkit.
 */
#ifndef SSF_CRL_H
#define SSF_CRL_H

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <openssl/x509.h>

/* Largest CRL body accepted from a server or file. */
constexpr size_t SSF_MAX_CRL_SIZE = 64u * 1024 * 1024;

/* The settings that steer where CRLs come from (WinSSF.cfg, section cades). */
struct CrlSettings {
    bool use_only_default_crl_url = false;
    std::optional<std::string> default_crl_url;      /* certificates not signed with GOST R 34.10-2012 */
    std::optional<std::string> default_crl_url_2012; /* certificates signed with GOST R 34.10-2012 */
};

/* crl_settings_from_config: those settings from the toolkit's configuration. */
CrlSettings crl_settings_from_config();

/*
 * check_for_revocation: is cert revoked? ctx is a store context initialised for cert (its store
 * gives the CA certificates; a chain already built there is used for the CRL issuer). CRLs come
 * from the distribution points of cert (or of its CA in the store) whose scheme is in protocols,
 * in the order of protocols, else from the default location of settings. Returns 1 not revoked
 * (then *crl and *delta_crl, when not NULL, receive copies of the CRLs used; *delta_crl NULL when
 * there was none), 0 revoked or the CRL is not valid, -1 when no CRL could be had or checked.
 */
int check_for_revocation(X509 *cert, X509_STORE_CTX *ctx, const std::vector<std::string> &protocols,
                         X509_CRL **crl, X509_CRL **delta_crl, const CrlSettings &settings);
/* The same with the toolkit's configuration. */
int check_for_revocation(X509 *cert, X509_STORE_CTX *ctx, const std::vector<std::string> &protocols,
                         X509_CRL **crl, X509_CRL **delta_crl);

/*
 * download_crl_from_list: for each protocol in order, each URL of that scheme in order (schemes
 * compare without regard to case): the first CRL that downloads and decodes (caller frees), or NULL.
 * An empty protocol list tries nothing.
 */
X509_CRL *download_crl_from_list(const std::vector<std::string> &urls,
                                 const std::vector<std::string> &protocols);

/* download_crl: the CRL at the URL, DER or Base64 (PEM body without armour), or NULL. */
X509_CRL *download_crl(const std::string &url);

/*
 * InstallCRLFromServer: the CRL bytes at the URL in *data (malloc'ed, free with free) and their
 * length; for ldap and ldaps URLs the CRL taken out of the LDAP body (crl_from_ldap_body). Returns
 * 0, a libcurl code, or -1 (an LDAP body without a CRL, a file:// URL that is not a local regular
 * file, a scheme other than http, https, ldap, ldaps and file).
 */
int InstallCRLFromServer(const char *url, unsigned char **data, size_t *length);

/*
 * crl_from_ldap_body: the CRL in an LDAP search result as libcurl prints it: the first value
 * written "\t<attribute>:: <Base64>" (one line), or else the bytes after "List: " up to the end
 * less the last two bytes. false when the body holds neither.
 */
bool crl_from_ldap_body(const std::string &body, std::string *crl);

/*
 * verify_crl: the CRL's signature with its issuer's key (the issuer of ctx's certificate: the
 * chain's, else the store's issuer that verifies that certificate), thisUpdate <= when < nextUpdate
 * (when NULL: now), and no GOST R 34.10-2001 signature after the cut-off. 1 valid, 0 not valid
 * (bad signature, not yet valid, expired), -1 error (no issuer, unreadable times, no nextUpdate,
 * GOST R 34.10-2001 after the cut-off).
 */
int verify_crl(X509_CRL *crl, X509_STORE_CTX *ctx, const ASN1_TIME *when);

/* check_crl_gost2001: -1 when the CRL is signed with GOST R 34.10-2001 and its thisUpdate lies
 * after 2020-01-01 00:00:00 local time, else 1. */
int check_crl_gost2001(X509_CRL *crl);

/*
 * check_revoked_crl: 1 when every CRL of crls issued under cert's issuer name is valid at when
 * (verify_crl) and none lists cert, and there is at least one such CRL; else 0.
 */
int check_revoked_crl(X509 *cert, STACK_OF(X509_CRL) * crls, X509_STORE *store, const ASN1_TIME *when);

/*
 * verify_certificate_store: neither check asked: the certificate's notBefore and notAfter against
 * now (1 valid, 0 not yet or no longer valid, -1 unreadable). Otherwise the chain in the store when
 * check_chain (0 when it does not verify) and then, when check_crl, check_for_revocation with the
 * protocols. 1 when every check asked passed, 0 when one refused, -1 on an error.
 */
int verify_certificate_store(X509_STORE *store, X509 *cert, int check_crl, int check_chain,
                             const std::vector<std::string> &protocols);

/* x509_name_to_string: the name on one line, most significant part first ("CN=.., O=.."), at most
 * 1023 characters and a NUL into buf (1024 bytes); returns the length. */
size_t x509_name_to_string(char *buf, const X509_NAME *name);

/* x509_subject_text: the subject of cert as x509_name_to_string writes it; "" for a NULL cert. */
std::string x509_subject_text(X509 *cert);

/* x509_der_text: the DER encoding of cert; "" for a NULL cert or when it cannot be encoded. */
std::string x509_der_text(X509 *cert);

#endif /* SSF_CRL_H */
