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
#include "ssf_result.h"

/* The kinds of exchange: their request texts and the codes their failures give. */
enum class SsfExchange { tsp, ocsp };

/*
 * ssf_http_post sends the DER request to the URL (http or https; through the configured proxy
 * when there is one) and returns in *response the DER body of a 200 reply of at most 1 MiB.
 * Returns 0, or the code of the kind: for tsp SSF_RC_INVALID_TSP_URL (bad URL),
 * SSF_RC_TSP_UNREACHABLE (unreachable or CONNECT refused), SSF_RC_BAD_TSP_RESPONSE (no or bad
 * reply, 401/407 included), SSF_RC_CANCELLED_BY_USER (proxy prompt cancelled), SSF_RESULT_FAILED
 * (TLS unavailable); for ocsp SSF_RC_INVALID_OCSP_URL, SSF_RC_OCSP_UNREACHABLE,
 * SSF_RC_BAD_OCSP_RESPONSE, SSF_RC_CANCELLED_BY_USER and SSF_RESULT_LIBRARY_FAILED. Writes the ERROR
 * records under func. The https exchanges of one call share the call's TLS client context.
 */
SsfResult ssf_http_post(SsfCall &call, const char *func, SsfExchange kind, const std::string &url,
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
