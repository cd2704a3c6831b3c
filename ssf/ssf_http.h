/*
 * The toolkit's HTTP exchange with time-stamp authorities and OCSP responders (ssf_http.cpp),
 * directly or through an HTTP proxy with Basic credentials (CONNECT for https), over the system's
 * network plumbing (net/kvt_net.h). Internal to the toolkit.
 */
#ifndef SSF_HTTP_H
#define SSF_HTTP_H

#include <cstddef>
#include <string>

#include "ssf_call.h"

/* The kinds of exchange: their request texts and the codes their failures give. */
enum class SsfExchange { tsp, ocsp };

/*
 * ssf_http_post sends the DER request to the URL (http or https; through the configured proxy
 * when there is one) and returns in *response the DER body of a 200 reply of at most 1 MiB.
 * Returns 0, or the code of the kind: tsp 112 bad URL, 113 unreachable (or CONNECT refused), 114
 * no or bad reply (401/407 included), 124 proxy prompt cancelled, -1 TLS unavailable; ocsp 103,
 * 104, 105, 124, 255. Writes the ERROR records under func. The https exchanges of one call share
 * the call's TLS client context.
 */
int ssf_http_post(SsfCall &call, const char *func, SsfExchange kind, const std::string &url,
                  const std::string &request, std::string *response);

/*
 * ssf_http_request_head: the request text sent before the DER body (Host without port; the full
 * URL as the target when through a proxy, then with the Basic value of the credentials).
 */
std::string ssf_http_request_head(SsfExchange kind, const std::string &target, const std::string &host,
                                  size_t length, const char *basic);

/* ssf_forget_proxy_credentials drops (and wipes) the credentials remembered from a prompt. */
void ssf_forget_proxy_credentials();

#endif /* SSF_HTTP_H */
