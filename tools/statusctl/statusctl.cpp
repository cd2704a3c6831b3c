/*
 * statusctl: Online Certificate Status Protocol client (RFC 6960). Makes unsigned requests for
 * one certificate (4.1), sends them to a responder over HTTP (appendix A.1) and stores the
 * response, prints requests and responses, and verifies a response's signature and chain (3.2).
 */
#include "console/console.h"

#include <openssl/err.h>
#include <openssl/http.h>
#include <openssl/objects.h>
#include <openssl/ocsp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <string>

namespace
{

// Null-terminated list of the options that take a value, shared by all verbs; -verify_other is
// read only by verify, and -md_alg and -url reach the shared makereq and sendreq helpers through
// args.
const char *const kValues[] = {"-in", "-out", "-CAfile", "-md_alg", "-url", "-verify_other", nullptr};

/* Flag options and the OCSP_basic_verify flags they add. */
struct verify_flag {
    const char *option;
    unsigned long bit;
};
// Each entry pairs a flag option with the bit it contributes; verify_response walks this table, so
// a new flag needs an entry here and in kFlags to be recognised.
const verify_flag kVerifyFlags[] = {
    {"-no_intern", OCSP_NOINTERN},      {"-no_signature_verify", OCSP_NOSIGS},
    {"-no_chain", OCSP_NOCHAIN},        {"-no_cert_verify", OCSP_NOVERIFY},
    {"-no_cert_checks", OCSP_NOCHECKS}, {"-trust_other", OCSP_TRUSTOTHER},
};
/*
 * Signature values are always checked, and a certificate carried inside a response never becomes a
 * trust anchor: these two options are accepted for compatibility with existing scripts, but their
 * bits never reach OCSP_basic_verify. -trust_other still trusts the signer certificates of the
 * caller's own -verify_other file.
 */
const unsigned long kAlwaysChecked = OCSP_NOSIGS | OCSP_NOVERIFY;

// Null-terminated list of the options that take no value; -no_nonce is read only by makereq and so
// has no entry in kVerifyFlags.
const char *const kFlags[] = {"-no_nonce",       "-no_intern",      "-no_signature_verify", "-no_chain",
                              "-no_cert_verify", "-no_cert_checks", "-trust_other",         nullptr};

/* The commands of the usage text, after its "Usage:" line. */
const char kUsage[] =
    "\treqinfo -in REQUEST_FILE\n"
    "\t\tPrint information about OCSP request\n"
    "\n"
    "\trespinfo -in RESPONSE_FILE\n"
    "\t\tPrint information about OCSP response\n"
    "\n"
    "\tmakereq -in CERT_TO_CHECK -out REQUEST_FILE -CAfile CA_FILE [ -md_alg DIGEST_ALG ] [ -no_nonce ]\n"
    "\t\t\tCA_FILE \t\t file contains CA certificates\n"
    "\t\t\tDIGEST_ALG \t\t digest algorithm. Possible values: md_gost94 (default), md_gost12_256, "
    "md_gost12_512, md4, md5, sha, sha1, sha224, sha256, sha384, sha512, mdc2, ripemd160\n"
    "\t\t\t-no_nonce \t\t don't generate random nonce field\n"
    "\n"
    "\tsendreq -in REQUEST_FILE -out RESPONSE_FILE -url OCSP_URL\n"
    "\t\tSend OCSP request from file\n"
    "\t\t\tOCSP_URL \t\t OCSP URL to send request to\n"
    "\n"
    "\tverify -in RESPONSE_FILE -CAfile CA_FILE\n"
    "\t\tVerify OCSP response\n"
    "\t\t\tCA_FILE \t\t file contains CA certificates\n"
    "\n";

using x509_ptr = kvt_ptr<X509>;
using store_ptr = kvt_ptr<X509_STORE>;
using certs_ptr = kvt_ptr<STACK_OF(X509)>;
using request_ptr = kvt_ptr<OCSP_REQUEST>;
using response_ptr = kvt_ptr<OCSP_RESPONSE>;

// Message texts handed to console_store for each way building the CA store can fail; the file name
// is appended to the third text.
const console_store_texts kStoreTexts = {"failed to create store", "failed to add lookup",
                                         "failed to load CA file ", ""};

kvt_ptr<X509_STORE> make_store(const char *ca_file)
{
    // Returns null when the store cannot be built; the texts above describe each failure.
    return console_store("make_store", ca_file, kStoreTexts);
}

/* get_issuer returns a new reference to cert's issuer among the CA file's certificates, or null. */
X509 *get_issuer(const char *ca_file, X509 *cert)
{
    // Builds a fresh store from the CA file on every call, so the issuer lookup sees only that
    // file's certificates.
    static const char func[] = "get_issuer";
    store_ptr store = make_store(ca_file);
    if (!store) {
        return nullptr;
    }
    kvt_ptr<X509_STORE_CTX> ctx(X509_STORE_CTX_new());
    if (!ctx) {
        console_msg(func, "failed to create store context");
        console_print_errors();
        return nullptr;
    }
    // The context is set up for cert with no untrusted chain, so the issuer can only come from the
    // store.
    if (X509_STORE_CTX_init(ctx.get(), store.get(), cert, nullptr) != 1) {
        console_msg(func, "failed to initialize store context");
        console_print_errors();
        return nullptr;
    }
    X509 *issuer = nullptr;
    // The get1 call returns a reference the caller must free; make_request holds it in an
    // x509_ptr.
    if (X509_STORE_CTX_get1_issuer(&issuer, ctx.get(), cert) != 1) {
        console_msg(func, "failed to find issuer");
        console_print_errors();
        return nullptr;
    }
    return issuer;
}

/* load_certs returns the certificates of a PEM file (other PEM objects are skipped), or null. */
STACK_OF(X509) * load_certs(const char *path)
{
    static const char func[] = "load_certs";
    certs_ptr certs(sk_X509_new_null());
    if (!certs) {
        console_msg(func, "failed to create certificate stack");
        return nullptr;
    }
    console_bio input = console_open(func, path, false);
    if (!input) {
        return nullptr;
    }
    // Reads every PEM object of the file at once; entries without a certificate are passed over by
    // the loop.
    STACK_OF(X509_INFO) *infos = PEM_X509_INFO_read_bio(input.get(), nullptr, nullptr, nullptr);
    bool ok = infos != nullptr;
    for (int i = 0; ok && i < sk_X509_INFO_num(infos); ++i) {
        X509_INFO *info = sk_X509_INFO_value(infos, i);
        if (info->x509 != nullptr) {
            // A failed push stops the loop and the whole call returns null, so a partly filled
            // stack is never returned.
            ok = sk_X509_push(certs.get(), info->x509) > 0;
            if (ok) {
                // Ownership moved to certs, so the field is cleared to keep the pop_free below
                // from freeing a certificate now held by the stack; a failed push leaves it to be
                // freed there.
                info->x509 = nullptr;
            }
        }
    }
    sk_X509_INFO_pop_free(infos, X509_INFO_free);
    if (!ok) {
        console_msg(func, "failed to read certificates from file '%s'", path);
        console_print_errors();
        return nullptr;
    }
    return certs.release();
}

// Builds a request with one certificate ID hashed with md, plus a random nonce unless no_nonce is
// set; returns a new request or null after a message.
OCSP_REQUEST *create_query(X509 *issuer, X509 *cert, const EVP_MD *md, bool no_nonce)
{
    static const char func[] = "create_query";
    if (issuer == nullptr) {
        console_msg(func, "issuer certificate not specified");
        return nullptr;
    }
    // The ID names cert by issuer name hash, issuer key hash and serial, so both certificates are
    // needed.
    kvt_ptr<OCSP_CERTID> id(OCSP_cert_to_id(md, cert, issuer));
    if (!id) {
        console_msg(func, "OCSP_cert_to_id() failed");
        return nullptr;
    }
    request_ptr req(OCSP_REQUEST_new());
    if (!req) {
        console_msg(func, "OCSP_REQUEST_new() failed");
        return nullptr;
    }
    if (OCSP_request_add0_id(req.get(), id.get()) == nullptr) {
        console_msg(func, "OCSP_request_add0_id() failed");
        return nullptr;
    }
    // Released only after add0 succeeded, since the request now owns the ID; on failure the smart
    // pointer frees it.
    id.release();
    // A null value with length -1 asks the library for a random nonce of its default length.
    if (!no_nonce && OCSP_request_add1_nonce(req.get(), nullptr, -1) != 1) {
        console_msg(func, "failed to add nonce");
        return nullptr;
    }
    return req.release();
}

// Fills the shared makereq steps: prepare checks the arguments and reads the certificate, build
// makes the query with the chosen digest, write stores it as DER.
int make_request(const console_args &args)
{
    const char *ca_file = args.value("-CAfile");
    x509_ptr cert;
    request_ptr req;
    console_maker verb;
    verb.write_failed = "failed to write OCSP request";
    // Both file checks run before any file is opened, so a missing -CAfile is reported without
    // touching the input.
    verb.prepare = [&](const char *func, const console_args &a) {
        const char *in = console_input_file(func, a);
        if (in == nullptr) {
            return false;
        }
        if (ca_file == nullptr) {
            console_msg(func, "no CA file specified");
            return false;
        }
        console_bio input = console_open(func, in, false);
        if (!input) {
            return false;
        }
        cert.reset(PEM_read_bio_X509(input.get(), nullptr, nullptr, nullptr));
        if (!cert) {
            console_msg(func, "failed to read certificate from file '%s'", in);
            return false;
        }
        return true;
    };
    verb.build = [&](const EVP_MD *md) {
        // The issuer comes from the CA file alone; a certificate whose issuer is absent there ends
        // the verb.
        x509_ptr issuer(get_issuer(ca_file, cert.get()));
        if (!issuer) {
            console_msg("make_request", "failed to find issuer certificate");
            return -1;
        }
        req.reset(create_query(issuer.get(), cert.get(), md, args.flag("-no_nonce")));
        // A missing issuer returns -1 while a failed query returns 0, so the two failures stay
        // apart for console_make_request.
        return req ? 1 : 0;
    };
    verb.write = [&](BIO *out) { return i2d_OCSP_REQUEST_bio(out, req.get()) == 1; };
    return console_make_request(args, verb);
}

/*
 * exchange posts the request with the library's OCSP client (no Host header, as OCSP_sendreq_bio
 * sends it) within the deadline and a cap on the response's size.
 */
OCSP_RESPONSE *exchange(BIO *conn, const std::string &path, OCSP_REQUEST *req, int timeout)
{
    // A buffer size of 0 selects the library's default.
    kvt_ptr<OSSL_HTTP_REQ_CTX> ctx(OCSP_sendreq_new(conn, path.c_str(), req, 0));
    // No content type is required, the body is expected as ASN.1, and keep-alive is off, so the
    // server's close ends the read.
    if (!ctx || OSSL_HTTP_REQ_CTX_set_expected(ctx.get(), nullptr, 1, timeout, 0) != 1) {
        return nullptr;
    }
    OSSL_HTTP_REQ_CTX_set_max_response_length(ctx.get(), CONSOLE_MAX_RESPONSE);
    // The returned memory BIO belongs to ctx and is freed with it, so the response is decoded
    // before ctx goes out of scope.
    BIO *mem = OSSL_HTTP_REQ_CTX_exchange(ctx.get());
    return mem != nullptr ? d2i_OCSP_RESPONSE_bio(mem, nullptr) : nullptr;
}

// Fills the shared sendreq steps: read decodes the DER request file, exchange posts it to the
// URL's path, write stores the DER reply.
int send_request(const console_args &args)
{
    request_ptr req;
    response_ptr resp;
    console_sendreq verb;
    verb.url_missing = "no OCSP URL specified";
    verb.read_failed = "failed to read OCSP request";
    verb.no_response = "failed to get OCSP response";
    verb.write_failed = "failed to write OCSP response";
    verb.read = [&](BIO *in) {
        req.reset(d2i_OCSP_REQUEST_bio(in, nullptr));
        return static_cast<bool>(req);
    };
    // The deadline argument is unused here; the library's own timeout in seconds bounds the
    // exchange instead.
    verb.exchange = [&](BIO *conn, const console_url &url, int timeout, time_t) {
        resp.reset(exchange(conn, url.path, req.get(), timeout));
        return resp ? 1 : 0;
    };
    /* Whatever its status, the response is stored as it came. */
    verb.write = [&](BIO *out) { return i2d_OCSP_RESPONSE_bio(out, resp.get()) == 1; };
    return console_send_request(args, verb);
}

// Decodes a DER request from the input and prints it with the library's text form at indent 0.
int print_reqinfo(const console_args &args)
{
    request_ptr req;
    console_printer verb;
    verb.func = "print_reqinfo";
    verb.parse_failed = "failed to parse OCSP request";
    verb.print_failed = "failed to print OCSP request";
    verb.read = [&](BIO *in) {
        req.reset(d2i_OCSP_REQUEST_bio(in, nullptr));
        return static_cast<bool>(req);
    };
    verb.print = [&](BIO *out) { return OCSP_REQUEST_print(out, req.get(), 0) == 1; };
    return console_print_input(args, verb);
}

// Reads one DER response from path; returns a new response or null, after a message in either
// failure case.
OCSP_RESPONSE *load_ocsp_response(const char *path)
{
    static const char func[] = "load_ocsp_response";
    console_bio input = console_open(func, path, false);
    if (!input) {
        return nullptr;
    }
    OCSP_RESPONSE *resp = d2i_OCSP_RESPONSE_bio(input.get(), nullptr);
    if (resp == nullptr) {
        console_msg(func, "failed to parse OCSP response");
    }
    return resp;
}

// Prints a response's status and, when present, its basic body; the output counts only if both the
// print and console_finish_stdout succeed.
int print_respinfo(const console_args &args)
{
    static const char func[] = "print_respinfo";
    const char *in = console_input_file(func, args);
    if (in == nullptr) {
        return -1;
    }
    response_ptr resp(load_ocsp_response(in));
    if (!resp) {
        console_msg(func, "failed to load OCSP response");
        return -1;
    }
    console_bio out = console_stdout(func);
    if (!out) {
        return -1;
    }
    if (OCSP_RESPONSE_print(out.get(), resp.get(), 0) != 1 || !console_finish_stdout(out.get())) {
        console_msg(func, "failed to print OCSP response");
        return -1;
    }
    return 0;
}

// Needs -in and -CAfile; -verify_other adds untrusted certificates that may carry the signer or
// its chain.
int verify_response(const console_args &args)
{
    static const char func[] = "verify_response";
    const char *in = args.value("-in");
    const char *ca_file = args.value("-CAfile");
    const char *other_file = args.value("-verify_other");
    if (in == nullptr || ca_file == nullptr) {
        console_msg(func, "no input or CA file specified");
        return -1;
    }
    unsigned long flags = 0;
    // For example, -no_chain with -no_signature_verify leaves flags at OCSP_NOCHAIN and prints one
    // notice for the dropped option.
    for (const verify_flag &f : kVerifyFlags) {
        if (!args.flag(f.option)) {
            continue;
        }
        if ((f.bit & kAlwaysChecked) != 0) {
            console_msg(func,
                        "option '%s' is ignored: the response's signature and signer are always verified",
                        f.option);
            continue;
        }
        flags |= f.bit;
    }
    response_ptr resp(load_ocsp_response(in));
    if (!resp) {
        console_msg(func, "failed to load OCSP response");
        return -1;
    }
    store_ptr store = make_store(ca_file);
    if (!store) {
        return -1;
    }
    certs_ptr others;
    // Without -verify_other, others stays null and only the response's own certificates and the
    // store are used.
    if (other_file != nullptr) {
        others.reset(load_certs(other_file));
        if (!others) {
            console_msg(func, "failed to load certificates from file '%s'", other_file);
            return -1;
        }
    }
    // Yields null when the response status is not successful or holds no basic response, so an
    // error response fails here before any signature check.
    kvt_ptr<OCSP_BASICRESP> basic(OCSP_response_get1_basic(resp.get()));
    if (!basic) {
        console_msg(func, "failed to get OCSP_BASICRESP");
        return -1;
    }
    // The library returns 1 on success, 0 on a failed check and a negative value on error; both of
    // the latter fail the verb.
    if (OCSP_basic_verify(basic.get(), others.get(), store.get(), flags) <= 0) {
        console_msg(func, "OCSP_basic_verify failed");
        console_print_errors();
        return -1;
    }
    return 0;
}

// The verb table ends with a null pair; console_main picks the handler whose name matches the
// command given.
const console_verb kVerbs[] = {
    {"respinfo", print_respinfo}, {"reqinfo", print_reqinfo}, {"verify", verify_response},
    {"makereq", make_request},    {"sendreq", send_request},  {nullptr, nullptr},
};

} // namespace

int main(int argc, char **argv)
{
    // Hands the usage text, the verbs and both option lists to console_main, which parses argv and
    // runs the chosen verb.
    const console_program program{"statusctl utility", true, kUsage, kVerbs, kValues, kFlags};
    return console_main(argc, argv, program);
}
