/*
 * stampctl: Time-Stamp Protocol client (RFC 3161). Makes and prints time-stamp requests (2.4.1),
 * sends them to a TSA over HTTP (3.4) and stores the token, prints and verifies tokens (2.4.2).
 */
#include "console/console.h"
#include "stampctl_http.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ts.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace
{

// Options that consume the next argument. console_main matches each scanned argument against this
// list, and the null entry ends it.
const char *const kValues[] = {"-in",     "-out",    "-data_file", "-digest", "-CAfile",
                               "-md_alg", "-policy", "-url",       nullptr};
// Options that take no argument. Each is only tested with console_args::flag, and the null entry
// ends the list.
const char *const kFlags[] = {"-dump_cert", "-no_nonce", "-cert_req", nullptr};

/* The commands of the usage text, after its "Usage:" line. */
const char kUsage[] =
    "\treqinfo -in REQUEST_FILE\n"
    "\t\tPrint information about time-stamp request\n"
    "\n"
    "\tstampinfo -in STAMP_FILE [ -dump_cert ]\n"
    "\t\tPrint information about time-stamp\n"
    "\t\t\t-dump_cert \t\t output TSA certificate if present\n"
    "\n"
    "\tmakereq < -in DATA_FILE | -digest DIGEST_VALUE > -out REQUEST_FILE [ -md_alg DIGEST_ALG ] "
    "[ -policy OID ] [ -no_nonce ] [ -cert_req ]\n"
    "\t\tMake time-stamp request and save it to file\n"
    "\t\t\tDIGEST_ALG \t\t digest algorithm. Possible values: md_gost94 (default), md_gost12_256, "
    "md_gost12_512, md4, md5, sha, sha1, sha224, sha256, sha384, sha512, mdc2, ripemd160\n"
    "\t\t\tOID \t\t\t TSA policy OID\n"
    "\t\t\t-no_nonce \t\t don't generate random nonce field\n"
    "\t\t\t-cert_req \t\t include flag 'certreq' into request to get TSA certificate in the time-stamp\n"
    "\n"
    "\tsendreq -in REQUEST_FILE -out STAMP_FILE -url TSA_URL\n"
    "\t\tSend time-stamp request from file\n"
    "\t\t\tTSA_URL \t\t TSA URL to send request to\n"
    "\n"
    "\tverify -in STAMP_FILE < -data_file DATA_FILE | -digest DIGEST_VALUE > -CAfile CA_FILE\n"
    "\t\tVerify timestamp\n"
    "\t\t\tCA_FILE \t\t file contains CA certificates\n"
    "\n";

using req_ptr = kvt_ptr<TS_REQ>;
using pkcs7_ptr = kvt_ptr<PKCS7>;
using tst_ptr = kvt_ptr<TS_TST_INFO>;
using x509_ptr = kvt_ptr<X509>;

// console_store puts the CA file's name in single quotes between the last two texts, so a bad
// -CAfile reads as "failed to open file 'ca.pem' as PEM-encoded certificate file".
const console_store_texts kStoreTexts = {"X509_STORE_new() failed", "X509_STORE_add_lookup() failed",
                                         "failed to open file ", " as PEM-encoded certificate file"};

/*
 * hex_to_digest decodes hex text (pairs of digits, colons allowed between them) that must give
 * exactly size bytes; else it writes the "bad digest" message under func and returns false.
 */
bool hex_to_digest(const char *func, const char *hex, int size, std::string *out)
{
    // OPENSSL_hexstr2buf takes pairs of hex digits with optional colons between them and stores
    // the decoded byte count in len. For example, "0a:1B:ff" gives 3 bytes, so a 32-byte digest
    // needs 64 digits.
    long len = 0;
    unsigned char *buf = OPENSSL_hexstr2buf(hex, &len);
    // The decoded length must equal size exactly. When the caller passes size 0 (an unknown
    // imprint algorithm), every imprint that decodes to one or more bytes is rejected.
    const bool ok = buf != nullptr && len == size;
    if (ok) {
        out->assign(reinterpret_cast<char *>(buf), static_cast<size_t>(len));
    } else {
        // The library's parse error is dropped, so that only the "bad digest" line with the
        // required byte count is reported.
        ERR_clear_error();
        console_msg(func, "bad digest, %d bytes must be specified", size);
    }
    // buf is freed on both paths; OPENSSL_free does nothing with null.
    OPENSSL_free(buf);
    return ok;
}

/*
 * create_digest computes the digest of everything input yields, or decodes hex when input is
 * null. A read error is a failure: a partial file never gets a digest.
 */
bool create_digest(BIO *input, const char *hex, const EVP_MD *md, std::string *out)
{
    static const char func[] = "create_digest";
    // The size is needed only on the hex path, where it fixes how many bytes the -digest text must
    // give.
    const int size = EVP_MD_get_size(md);
    if (input == nullptr) {
        return hex_to_digest(func, hex, size, out);
    }
    kvt_ptr<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) {
        console_msg(func, "failed to initialise digest");
        console_print_errors();
        return false;
    }
    unsigned char buf[4096];
    int n = 0;
    // The data is hashed in 4096-byte blocks until BIO_read returns 0 at the end or a negative
    // count on an error.
    while ((n = BIO_read(input, buf, sizeof buf)) > 0) {
        if (EVP_DigestUpdate(ctx.get(), buf, static_cast<size_t>(n)) != 1) {
            console_msg(func, "failed to compute digest");
            console_print_errors();
            return false;
        }
    }
    // A negative last count means the read failed part-way. The partial hash is discarded instead
    // of being returned as the file's digest.
    if (n < 0) {
        console_msg(func, "failed to read data");
        console_print_errors();
        return false;
    }
    // EVP_MAX_MD_SIZE is large enough for any digest the library makes, and len receives the real
    // size.
    unsigned char value[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx.get(), value, &len) != 1) {
        console_msg(func, "failed to compute digest");
        console_print_errors();
        return false;
    }
    out->assign(reinterpret_cast<char *>(value), len);
    return true;
}

/* create_nonce returns a positive random INTEGER of at most 64 bits, or null. */
ASN1_INTEGER *create_nonce()
{
    // Eight random bytes are read as an unsigned big-endian number, so the nonce is never negative
    // and fits in 64 bits.
    unsigned char buf[8];
    if (RAND_bytes(buf, sizeof buf) != 1) {
        console_msg("create_nonce", "could not create nonce");
        return nullptr;
    }
    kvt_ptr<BIGNUM> bn(BN_bin2bn(buf, sizeof buf, nullptr));
    ASN1_INTEGER *nonce = bn ? BN_to_ASN1_INTEGER(bn.get(), nullptr) : nullptr;
    if (nonce == nullptr) {
        console_msg("create_nonce", "could not create nonce");
    }
    return nonce;
}

// Flag 0 lets OBJ_txt2obj accept a known short or long name as well as a dotted OID. The caller
// owns the returned object.
ASN1_OBJECT *txt2obj(const char *text)
{
    ASN1_OBJECT *obj = OBJ_txt2obj(text, 0);
    if (obj == nullptr) {
        console_msg("txt2obj", "cannot convert '%s' to OID", text);
    }
    return obj;
}

/* Inputs of a request. */
struct query_params {
    BIO *data;          /* data to hash, or null */
    const char *digest; /* hex imprint when data is null */
    // The digest both names the imprint's algorithm and hashes the data, so the two always agree.
    const EVP_MD *md;
    const char *policy; /* or null */
    // When true, the request carries no nonce, so a response cannot be matched to this request by
    // nonce.
    bool no_nonce;
    bool cert_req;
};

/* build_query fills req; it writes the failing step's message and returns false on failure. */
bool build_query(TS_REQ *req, const query_params &p)
{
    // Every message here is written under "create_query", the same name that create_query itself
    // reports under.
    static const char func[] = "create_query";
    // RFC 3161 defines only version v1 of TimeStampReq.
    if (!TS_REQ_set_version(req, 1)) {
        console_msg(func, "failed to set version");
        return false;
    }
    // imprint and algo stay owned by their smart pointers, because the library setters store
    // copies of them.
    kvt_ptr<TS_MSG_IMPRINT> imprint(TS_MSG_IMPRINT_new());
    if (!imprint) {
        console_msg(func, "failed to create TS_MSG_IMPRINT");
        return false;
    }
    kvt_ptr<X509_ALGOR> algo(X509_ALGOR_new());
    if (!algo) {
        console_msg(func, "failed to create X509_ALGOR");
        return false;
    }
    // A digest with no OID maps to the undefined object, whose encoding is empty. The length check
    // rejects it, so the imprint never names an empty algorithm.
    ASN1_OBJECT *alg_obj = OBJ_nid2obj(EVP_MD_get_type(p.md));
    if (alg_obj == nullptr || OBJ_length(alg_obj) == 0) {
        console_msg(func, "failed to determine digest algorithm");
        return false;
    }
    /* The parameters are an explicit NULL, as the library's own request maker writes them. */
    if (!X509_ALGOR_set0(algo.get(), alg_obj, V_ASN1_NULL, nullptr)) {
        console_msg(func, "failed to create algorithm parameter");
        return false;
    }
    if (!TS_MSG_IMPRINT_set_algo(imprint.get(), algo.get())) {
        console_msg(func, "failed to set digest algorithm");
        return false;
    }
    std::string digest;
    if (!create_digest(p.data, p.digest, p.md, &digest)) {
        console_msg(func, "failed to create digest");
        return false;
    }
    // The library copies the digest bytes into the imprint. For a GOST R 34.11-94 digest that is
    // 32 bytes.
    if (!TS_MSG_IMPRINT_set_msg(imprint.get(), reinterpret_cast<unsigned char *>(&digest[0]),
                                static_cast<int>(digest.size()))) {
        console_msg(func, "failed to set data imprint");
        return false;
    }
    if (!TS_REQ_set_msg_imprint(req, imprint.get())) {
        console_msg(func, "failed to set imprint");
        return false;
    }
    // A policy is added only when -policy is given. A name or OID that does not convert fails the
    // whole request rather than being dropped.
    if (p.policy != nullptr) {
        kvt_ptr<ASN1_OBJECT> policy(txt2obj(p.policy));
        if (!policy) {
            console_msg(func, "failed to determine policy");
            return false;
        }
        if (!TS_REQ_set_policy_id(req, policy.get())) {
            console_msg(func, "failed to set policy");
            return false;
        }
    }
    // A nonce is included by default. The set call copies it, and the smart pointer frees the
    // original.
    if (!p.no_nonce) {
        kvt_ptr<ASN1_INTEGER> nonce(create_nonce());
        if (!nonce) {
            console_msg(func, "failed to create nonce");
            return false;
        }
        if (!TS_REQ_set_nonce(req, nonce.get())) {
            console_msg(func, "failed to set nonce");
            return false;
        }
    }
    // certReq is always written explicitly: 1 with -cert_req and 0 without it.
    if (!TS_REQ_set_cert_req(req, p.cert_req ? 1 : 0)) {
        console_msg(func, "failed to set cert_req flag");
        return false;
    }
    return true;
}

// Returns a request that the caller owns, or null. If TS_REQ_new fails, both messages are written.
TS_REQ *create_query(const query_params &p)
{
    req_ptr req(TS_REQ_new());
    if (!req) {
        console_msg("create_query", "failed to create TS_REQ");
    }
    if (!req || !build_query(req.get(), p)) {
        console_msg("create_query", "could not create query");
        return nullptr;
    }
    return req.release();
}

int make_request(const console_args &args)
{
    // data and req are captured by reference in the callbacks below. They hold the opened data
    // file and the built request between the prepare, build and write steps of
    // console_make_request.
    console_bio data;
    req_ptr req;
    console_maker verb;
    verb.write_failed = "failed to write timestamp request";
    // -in takes precedence: when given, its file is opened and hashed, and -digest is ignored.
    // With neither option the verb ends here.
    verb.prepare = [&](const char *func, const console_args &a) {
        const char *in = a.value("-in");
        if (in != nullptr) {
            data = console_open(func, in, false);
            return static_cast<bool>(data);
        }
        if (a.value("-digest") == nullptr) {
            console_msg(func, "neither input file nor digest specified");
            return false;
        }
        return true;
    };
    // When only -digest was given, data is null, so create_digest decodes the hex instead of
    // hashing. Returning 0 leaves the "failed to create query" message to console_make_request.
    verb.build = [&](const EVP_MD *md) {
        const query_params params{data.get(),
                                  args.value("-digest"),
                                  md,
                                  args.value("-policy"),
                                  args.flag("-no_nonce"),
                                  args.flag("-cert_req")};
        req.reset(create_query(params));
        return req ? 1 : 0;
    };
    // The request is written as DER, the form that the reqinfo and sendreq verbs read back.
    verb.write = [&](BIO *out) { return i2d_TS_REQ_bio(out, req.get()) == 1; };
    return console_make_request(args, verb);
}

// Reads a DER request from -in and prints it. Opening, output and messages are handled by
// console_print_input.
int print_reqinfo(const console_args &args)
{
    req_ptr req;
    console_printer verb;
    verb.func = "print_reqinfo";
    verb.parse_failed = "failed to parse timestamp request";
    verb.print_failed = "failed to print timestamp request";
    verb.read = [&](BIO *in) {
        req.reset(d2i_TS_REQ_bio(in, nullptr));
        return static_cast<bool>(req);
    };
    verb.print = [&](BIO *out) { return TS_REQ_print_bio(out, req.get()) == 1; };
    return console_print_input(args, verb);
}

/* status_to_hex returns the PKIStatus bytes as lower-case hex pairs separated by blanks. */
std::string status_to_hex(const ASN1_INTEGER *status)
{
    // A missing status gives an empty string, which the caller shows as ''.
    std::string text;
    if (status == nullptr) {
        return text;
    }
    // The INTEGER's content bytes are written as they are stored. For example, status rejection
    // (2) gives "02", and a two-byte value 0x01 0x00 gives "01 00".
    const unsigned char *p = ASN1_STRING_get0_data(status);
    for (int i = 0; i < ASN1_STRING_length(status); ++i) {
        char pair[4];
        std::snprintf(pair, sizeof pair, "%02x", p[i]);
        text += (i == 0 ? "" : " ");
        text += pair;
    }
    return text;
}

int send_request(const console_args &args)
{
    // token points into resp and is not owned. It stays valid only while resp is held, and write
    // uses it before the function returns.
    req_ptr req;
    kvt_ptr<TS_RESP> resp;
    PKCS7 *token = nullptr;
    console_sendreq verb;
    verb.url_missing = "no TSA URL specified";
    verb.read_failed = "failed to read timestamp request";
    verb.no_response = "failed to get response";
    verb.write_failed = "failed to write timestamp";
    verb.read = [&](BIO *in) {
        req.reset(d2i_TS_REQ_bio(in, nullptr));
        return static_cast<bool>(req);
    };
    // One deadline bounds both sending the request and reading the reply.
    verb.exchange = [&](BIO *conn, const console_url &url, int, time_t deadline) {
        resp.reset(query_tsa(conn, url, req.get(), deadline));
        // Returning 0 makes console_send_request report no_response and dump the error queue,
        // where query_tsa has left its reasons.
        if (!resp) {
            return 0;
        }
        // A response without a granted status carries no token. Its PKIStatus is then printed, and
        // -1 is returned because the message is already written.
        token = TS_RESP_get_token(resp.get());
        if (token == nullptr) {
            const TS_STATUS_INFO *info = TS_RESP_get_status_info(resp.get());
            const std::string status =
                status_to_hex(info != nullptr ? TS_STATUS_INFO_get0_status(info) : nullptr);
            console_msg("send_request", "TS_RESP_get_token() failed, response has status '%s'",
                        status.c_str());
            console_print_errors();
            return -1;
        }
        return 1;
    };
    /* The token alone, without the surrounding TimeStampResp. */
    verb.write = [&](BIO *out) { return i2d_PKCS7_bio(out, token) == 1; };
    return console_send_request(args, verb);
}

/* A token as loaded: the ContentInfo, its TSTInfo and the first certificate it carries. */
struct timestamp {
    // The token owns the whole ContentInfo. info is a separately decoded copy of its TSTInfo.
    pkcs7_ptr token;
    tst_ptr info;
    // This is an independent copy of the first certificate in the SignedData, or null when none is
    // carried. Whether it signed the token is not checked.
    x509_ptr tsa_cert;
};

bool load_timestamp(const char *path, timestamp *ts)
{
    static const char func[] = "load_timestamp";
    console_bio input = console_open(func, path, false);
    if (!input) {
        return false;
    }
    // Only DER is read; a PEM token fails here.
    ts->token.reset(d2i_PKCS7_bio(input.get(), nullptr));
    if (!ts->token) {
        console_msg(func, "failed to parse timestamp");
        return false;
    }
    // The type and the signed pointer are checked before the certificate stack is touched, so a
    // token of another type simply has no certificate.
    if (PKCS7_type_is_signed(ts->token.get()) && ts->token->d.sign != nullptr &&
        sk_X509_num(ts->token->d.sign->cert) > 0) {
        ts->tsa_cert.reset(X509_dup(sk_X509_value(ts->token->d.sign->cert, 0)));
    }
    // The TSTInfo is decoded from the signed content. This fails for a ContentInfo that is not a
    // signed time-stamp token.
    ts->info.reset(PKCS7_to_TS_TST_INFO(ts->token.get()));
    if (!ts->info) {
        console_msg(func, "failed to extract TS_TST_INFO");
        return false;
    }
    return true;
}

int print_stampinfo(const console_args &args)
{
    static const char func[] = "print_stampinfo";
    const char *in = console_input_file(func, args);
    if (in == nullptr) {
        return -1;
    }
    timestamp ts;
    if (!load_timestamp(in, &ts)) {
        console_msg(func, "failed to load timestamp");
        return -1;
    }
    console_bio out = console_stdout(func);
    if (!out) {
        return -1;
    }
    // printed tracks every step: once a step fails, the later ones are skipped.
    bool printed = TS_TST_INFO_print_bio(out.get(), ts.info.get()) == 1;
    if (printed && args.flag("-dump_cert") && ts.tsa_cert) {
        // The certificate follows a line break, then as readable text, then as PEM. BIO_puts must
        // report both bytes of "\r\n" as written.
        printed = BIO_puts(out.get(), "\r\n") == 2 && X509_print(out.get(), ts.tsa_cert.get()) == 1 &&
                  PEM_write_bio_X509(out.get(), ts.tsa_cert.get()) == 1;
    }
    // When printing failed, console_finish_stdout is not called, so the gathered partial printout
    // never reaches standard output.
    if (!printed || !console_finish_stdout(out.get())) {
        console_msg(func, "failed to print timestamp");
        return -1;
    }
    return 0;
}

/* The size of the digest that the token's imprint names, or 0 when the library does not know it. */
int imprint_size(TS_TST_INFO *info)
{
    // The expected -digest size comes from the algorithm named in the token itself. For example, a
    // SHA-256 imprint requires 32 bytes.
    const X509_ALGOR *alg = TS_MSG_IMPRINT_get_algo(TS_TST_INFO_get_msg_imprint(info));
    const EVP_MD *md = alg != nullptr ? EVP_get_digestbyobj(alg->algorithm) : nullptr;
    return md != nullptr ? EVP_MD_get_size(md) : 0;
}

/* data_read_failed tells whether reading the data file hit an error (not the end of the file). */
bool data_read_failed(BIO *data)
{
    // BIO_get_fp works only on file BIOs. ferror separates a read error from the end of the file,
    // because the verification reads the data itself and would otherwise report a failed read as a
    // mismatch.
    FILE *fp = nullptr;
    return data != nullptr && BIO_get_fp(data, &fp) == 1 && fp != nullptr && std::ferror(fp) != 0;
}

int verify_timestamp(const console_args &args)
{
    static const char func[] = "verify_timestamp";
    const char *data_file = args.value("-data_file");
    const char *digest = args.value("-digest");
    const char *ca_file = args.value("-CAfile");
    // At least one of -data_file and -digest must be given. When both are given, both are checked
    // against the token.
    if (data_file == nullptr && digest == nullptr) {
        console_msg(func, "neither data_file nor digest specified");
        return -1;
    }
    timestamp ts;
    const char *in = console_input_file(func, args);
    if (in == nullptr) {
        return -1;
    }
    if (!load_timestamp(in, &ts)) {
        console_msg(func, "failed to load timestamp");
        return -1;
    }
    // The CA certificates in -CAfile anchor the signer check that the TS_VFY_SIGNER flag requests.
    kvt_ptr<X509_STORE> store = console_store(func, ca_file, kStoreTexts);
    if (!store) {
        return -1;
    }
    /* The context owns the store, the data BIO and the imprint from here on. */
    kvt_ptr<TS_VERIFY_CTX> ctx(TS_VERIFY_CTX_new());
    if (!ctx) {
        console_msg(func, "TS_VERIFY_CTX_new() failed");
        return -1;
    }
    // Signature, version and signer are always checked. The data and imprint checks are added
    // below only for the options given.
    TS_VERIFY_CTX_set_flags(ctx.get(), TS_VFY_SIGNATURE | TS_VFY_VERSION | TS_VFY_SIGNER);
    // The store is released because the context frees it from now on.
    TS_VERIFY_CTX_set_store(ctx.get(), store.release());
    BIO *data = nullptr;
    if (data_file != nullptr) {
        console_bio file = console_open(func, data_file, false);
        if (!file) {
            return -1;
        }
        // The context now owns and frees the file. The raw pointer is kept only for
        // data_read_failed, which runs while ctx is still alive.
        data = file.release();
        TS_VERIFY_CTX_set_data(ctx.get(), data);
        TS_VERIFY_CTX_add_flags(ctx.get(), TS_VFY_DATA);
    }
    if (digest != nullptr) {
        std::string value;
        // The hex must give exactly as many bytes as the token's algorithm produces. An unknown
        // algorithm rejects every digest.
        if (!hex_to_digest(func, digest, imprint_size(ts.info.get()), &value)) {
            return -1;
        }
        // A library-allocated copy is handed over because the context takes ownership of the
        // imprint and frees it.
        unsigned char *imprint = static_cast<unsigned char *>(OPENSSL_memdup(value.data(), value.size()));
        if (imprint == nullptr) {
            console_msg(func, "failed to set digest");
            return -1;
        }
        TS_VERIFY_CTX_set_imprint(ctx.get(), imprint, static_cast<long>(value.size()));
        TS_VERIFY_CTX_add_flags(ctx.get(), TS_VFY_IMPRINT);
    }
    // The read check comes after verification because the data file is read only inside
    // TS_RESP_verify_token.
    const int verified = TS_RESP_verify_token(ctx.get(), ts.token.get());
    // A read error is reported as such, ahead of the verification result it would have spoiled.
    if (data_read_failed(data)) {
        console_msg(func, "failed to read file '%s'", data_file);
        console_print_errors();
        return -1;
    }
    if (verified != 1) {
        console_msg(func, "TS_RESP_verify_token() failed");
        console_print_errors();
        return -1;
    }
    return 0;
}

// console_main matches the last verb on the command line by name against this table. The null
// entry ends it.
const console_verb kVerbs[] = {
    {"stampinfo", print_stampinfo}, {"reqinfo", print_reqinfo}, {"verify", verify_timestamp},
    {"makereq", make_request},      {"sendreq", send_request},  {nullptr, nullptr},
};

} // namespace

int main(int argc, char **argv)
{
    // The banner goes to standard output (false).
    const console_program program{"stampctl utility", false, kUsage, kVerbs, kValues, kFlags};
    return console_main(argc, argv, program);
}
