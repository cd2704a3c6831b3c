// The surroundings of enhanced signatures built through the toolkit: a root CA and a CA under it
// with GOST R 34.10-2012 keys, a signer under the CA, a time-stamp authority under the root, OCSP
// responders of the CA and the root (their certificates carry id-pkix-ocsp-nocheck), served on
// 127.0.0.1 by the test TSA and OCSP responder; the signer and the CA name their responder in
// authorityInfoAccess. Also signing through SsfSign and reading back through SsfVerify.
#ifndef VELUMARK_TESTS_SSF_ENH_TEST_PEERS_H
#define VELUMARK_TESTS_SSF_ENH_TEST_PEERS_H

#include "ssf_test_env.h"
#include "test_http_server.h"
#include "test_pki.h"
#include "test_responders.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace enh_test
{

std::string der_of(X509 *cert);

// The certificate's SHA-1, 40 lower-case hex digits (a SHA1 ID the toolkit accepts).
std::string sha1_hex(X509 *cert);

// A GOST R 34.10-2012 (256-bit, parameter set A) identity certified by spec.
test_pki::Identity make(const test_pki::CertSpec &spec, const test_pki::Identity *issuer);

// Adds the certificate to the provider layer's system store of that name ("Root", "CA").
void add_to_store(const char *name, X509 *cert);

// Writes certificate and key of id into one PEM file dir/<name>.pem (a "certfile=" profile).
std::string write_identity_pem(const vtest::TempDir &dir, const std::string &name,
                               const test_pki::Identity &id);

struct PeerOptions {
    std::string name;                 // first word of the subjects' common names ("Enhanced")
    std::vector<std::string> digests; // imprint digests the TSA accepts
    bool tsa_names_root_ocsp = false; // the TSA's certificate names the root's responder
    SSL_CTX *tls = nullptr;           // the TSA and the responders speak TLS with it
};

// The TSA, the two OCSP responders and the identities. Not copied or moved: the servers'
// responders read the configurations of the object while the test changes them.
struct Peers {
    vtest::TempDir dir;
    test_pki::Identity root, ca, signer, tsa, ocsp_ca, ocsp_root;
    vtest::TsaConfig tsa_config;
    vtest::OcspConfig ocsp_ca_config, ocsp_root_config;
    std::unique_ptr<vtest::HttpServer> tsa_server, ocsp_ca_server, ocsp_root_server;
    std::string signer_pem; // certificate and key of signer
    std::string signer_id;  // SHA-1 of its certificate, 40 hex digits

    Peers() = default;
    Peers(const Peers &) = delete;
    Peers &operator=(const Peers &) = delete;

    // start starts the servers and makes the identities; false when a server cannot listen.
    bool start(const PeerOptions &options);
    // The WinSSF.cfg lines for these peers: debug mode, both TSA URLs, max_ocsp_age 5.
    std::string config() const;
};

struct Signed {
    int32_t rc = -1;
    uint32_t result = 0; // the signer record's uResult
    std::string der;
};

// SsfSign of a data ContentInfo of document with one "certfile=" signer, GOST R 34.11-2012 (256),
// certificates included.
Signed sign(const char *format, unsigned char detached, const std::string &signer_id,
            const std::string &signer_pem, const std::string &document);

struct Verified {
    int32_t rc = -1;
    std::string content;
    struct Record {
        uint32_t result = 0;
        std::string profile;
    };
    std::vector<Record> records;
};

// SsfVerify ("CADES_XLT1", address book in the toolkit home) of a DER signature.
Verified verify(const std::string &der);

} // namespace enh_test

#endif
