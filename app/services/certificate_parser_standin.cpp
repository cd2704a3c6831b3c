/*
 * Decodes the borrowed certificate bytes into an owned X509; logs and returns false when decoding
 * fails.
 */
#include "certificate_parser_standin.h"

#include "services/app_utils.h"

#include "trace_log.h"

bool CertificateParser::Parse()
{
    cert_.reset(VL_ParseX509(der_, length_));
    if (!cert_) {
        log_write("%s() : VL_ParseX509() failed", "CertificateParser::Parse");
        return false;
    }
    return true;
}
