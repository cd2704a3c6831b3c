// A stand-in for the certificate parser of the document model while that model is built beside
// this code: the constructor and Parse only, with Parse's outcome (the certificate decodes as DER
// or PEM). The document model's certificate_parser.h replaces this file; nothing else includes it.
#ifndef VELUMARK_SERVICES_CERTIFICATE_PARSER_STANDIN_H
#define VELUMARK_SERVICES_CERTIFICATE_PARSER_STANDIN_H

#include "base/kvt_ptr.h"

#include <openssl/x509.h>

#include <cstdint>

class CertificateParser
{
  public:
    // Keeps the pointer and the length (the bytes are borrowed, not copied).
    CertificateParser(const unsigned char *der, int32_t length) : der_(der), length_(length) {}
    // Parse decodes the certificate; false with a log line when it does not decode.
    bool Parse();

  private:
    kvt_ptr<X509> cert_;
    const unsigned char *der_;
    int32_t length_;
};

#endif
