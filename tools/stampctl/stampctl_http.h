/*
 * The time-stamp client's HTTP exchange (RFC 3161, 3.4): one HTTP/1.0 POST of a DER
 * TimeStampReq as "application/timestamp-query" and the DER TimeStampResp read back.
 */
#ifndef VELUMARK_TOOLS_STAMPCTL_HTTP_H
#define VELUMARK_TOOLS_STAMPCTL_HTTP_H

#include "console/console.h"

#include <openssl/ts.h>

/*
 * query_tsa sends req over the connected BIO to url's path and host and returns the response,
 * or null with an error record that says why (server write or read error, an unreadable status
 * line, an HTTP status other than 200 with its code and reason, no end of the headers, a body
 * that is not a TimeStampResp, a response over CONSOLE_MAX_RESPONSE bytes). The reply is read
 * until the server closes the connection or the deadline passes.
 */
TS_RESP *query_tsa(BIO *conn, const console_url &url, TS_REQ *req, time_t deadline);

#endif
