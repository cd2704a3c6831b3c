/*
 * The client of the Dorel certificate directory: a SOAP 1.1 web service reached by HTTP/1.1 POST
 * (or https) at the URLs of dorel:dorel_urls, asked getCertsByOwner (the fingerprint of the
 * certificate of the person with a SNILS number) and getCertsByIds (the certificate with a
 * fingerprint). The enveloping worker asks it for recipients named by SNILS or missing from the
 * address book.
 *
 * Settings ("WinSSF.cfg"): dorel:dorel_urls (comma-separated URLs, tried in their order),
 * dorel:dorel_login, dorel:dorel_password, dorel:dorel_namespace (the service's namespace URI).
 * Every exchange has the connect and read time-out of the system's other network clients
 * (VELUMARK_NET_TIMEOUT seconds, default 30) and takes replies up to 1 MiB; https verifies the
 * server's certificate against the default trust store and its name against the URL's host.
 *
 * Texts returned come from the crypto library's allocator (OPENSSL_free). Internal to the
 * toolkit; the functions are C-callable.
 */
#ifndef SSF_DOREL_UTILS_H
#define SSF_DOREL_UTILS_H

#include <openssl/bio.h>
#include <openssl/x509.h>

#include "ssf_list.h"
#include "ssf_result.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The SOAP 1.1 envelope namespace. The service's namespace is dorel:dorel_namespace (ssf_init.h). */
#define DOREL_SOAP_ENV_NS "http://schemas.xmlsoap.org/soap/envelope/"

/* The largest reply (head and body) the client takes. */
#define DOREL_MAX_RESPONSE (1024 * 1024)

/*
 * parse_url_list splits urls at every "," into new nodes of list, each holding a malloc'ed copy
 * of one piece (empty pieces kept), and returns the number of pieces; -1 with "%s() 1 : p_list or
 * urls is NULL" for NULL arguments, or -1 when memory runs out (the pieces added so far stay).
 */
int parse_url_list(const char *urls, ssf_list_node *list);

/*
 * create_url_list returns a new list of the URLs in urls (free it with list_free(list, free)), or
 * NULL with "%s() 1 : urls is NULL", "%s() 2 : list_create() failed" or "%s() 3 :
 * parse_url_list() failed".
 */
ssf_list_node *create_url_list(const char *urls);

/*
 * send_and_recv_dorel_resp writes the request (the fixed header for path, host and port, then
 * body) to conn, reads the reply until the server closes (net_read_all: at most
 * DOREL_MAX_RESPONSE bytes, within the network time-out) and takes it apart (net_reply_body: a
 * 200 status, the header fields, a chunked body joined), and returns the body as a new
 * NUL-terminated text. NULL on failure, with the reason on the error queue under this function's
 * name: "server write error", "server read error" ("timed out after <n> seconds" after the
 * time-out), "response too large", or what net_reply_body raises ("server response error" with
 * the data "Code=<code>[,Reason=<reason>]" for another status). secrets_masked_body, when not
 * NULL, is what the debug dump shows in place of body.
 */
char *send_and_recv_dorel_resp(const char *port, BIO *conn, const char *host, const char *path,
                               const char *body, const char *secrets_masked_body);

/*
 * get_dorel_resp sends body to url and returns the inner texts of every begin_tag ... end_tag
 * pair of the reply body, each followed by a NUL, in one buffer: its first NUL-terminated text is
 * the first element's. NULL when an argument is NULL, the URL does not parse, the server cannot be
 * reached, the exchange fails or the reply holds no begin tag; a begin tag without its end tag
 * ends the gathering (what came before is returned). masked_body as for send_and_recv_dorel_resp.
 */
char *get_dorel_resp(const char *body, const char *url, const char *begin_tag, const char *end_tag,
                     const char *masked_body);

/*
 * ssf_clean_str returns a new copy of str without its numeric character references: every part
 * from "&#" up to and including the next ";" is removed, and a "&#" without a following ";" ends
 * the text. NULL with "%s() 1 : str is NULL" or an allocation failure.
 */
char *ssf_clean_str(const char *str);

/*
 * dorel_get_fingerprint_by_snils asks the URLs in turn for the fingerprint of the certificate of
 * the owner of snils (11 digits, "-" and blanks are dropped first) and returns 0 with *fingerprint
 * a new text of 40 hex digits (the service's text), or SSF_RC_CERTIFICATE_NOT_FOUND: NULL
 * arguments, a SNILS that is not 11 digits, no usable URL list, or no URL answered with one.
 */
SsfResult dorel_get_fingerprint_by_snils(const char *snils, char **fingerprint);

/*
 * dorel_get_cert_by_fingerprint asks the URLs in turn for the certificate whose SHA-1 fingerprint
 * is fingerprint (40 hex digits, either case) and returns 0 with *cert replaced by it (a previous
 * certificate is freed), or SSF_RC_CERTIFICATE_NOT_FOUND: NULL arguments, a fingerprint that is not 40 hex
 * digits, no usable URL list, or no URL gave a certificate with that fingerprint (*cert is then left alone).
 */
SsfResult dorel_get_cert_by_fingerprint(const char *fingerprint, X509 **cert);

#ifdef __cplusplus
}
#endif

#endif /* SSF_DOREL_UTILS_H */
