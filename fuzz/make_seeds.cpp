// Writes the seed corpora of the fuzz targets, made by the fixture generator at run time:
//   make_seeds <dir>   one folder per target under <dir>
// The toolkit's develope target opens its inputs with one recipient key pair, kept in the folder
// VELUMARK_FUZZ_KEYS names (made there once, reused by later runs so that grown corpora stay
// addressed to it); its seeds are envelopes for that recipient. The provider layer's targets hold
// that recipient key in a container, and the key blob target's agreement key is made with a
// sender key kept there too.
#include "ssf.h"
#include "ssf_fuzz_env.h"
#include "test_http_server.h"
#include "test_pki.h"
#include "test_responders.h"
#include "test_signer_attrs.h"

#include "base/kvt_ptr.h"
#include "fuzz_env.h"
#include "keyseal/keyseal.h"
#include "net/kvt_net.h"
#include "st_internal.h"
#include "wincrypt/capi_admin.h"
#include "wincrypt/wincrypt.h"

#include <openssl/evp.h>
#include <openssl/ocsp.h>
#include <openssl/ts.h>
#include <openssl/x509.h>

#include <sys/stat.h>

#include <dirent.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

namespace
{

// Writes bytes to path and replaces any file already there. Returns true only when the file
// opened, every byte was written and the close succeeded, so an error that surfaces only at close
// is still reported. An empty string gives an empty file and true, since fwrite then returns 0,
// which equals the size.
bool write_file(const std::string &path, const std::string &bytes)
{
    FILE *f = std::fopen(path.c_str(), "wb");
    const bool ok = f != nullptr && std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // fclose runs whenever the open succeeded, even after a short write, and the && order keeps it
    // from ever seeing a null handle.
    return (f != nullptr && std::fclose(f) == 0) && ok;
}

// Serializes obj with the given OpenSSL i2d function. A null obj or a non-positive length gives
// "", which Seeds::add then counts as a missing seed, so callers can pass the result of a failed
// step straight through.
template <typename T> std::string der(T *obj, int (*i2d)(const T *, unsigned char **))
{
    unsigned char *out = nullptr;
    // With out null, i2d allocates the output buffer itself and points out at it; owner holds that
    // buffer for the rest of the call.
    const int len = obj != nullptr ? i2d(obj, &out) : -1;
    const kvt_mem_ptr<> owner(out);
    return len > 0 ? std::string(reinterpret_cast<char *>(out), static_cast<size_t>(len)) : std::string();
}

// Holds the output root and a running count of seeds that could not be made. Each maker keeps
// going after a failure, and main turns a non-zero count into exit status 1.
struct Seeds {
    std::string dir;
    int failures = 0;
    // Writes bytes as dir/target/name and makes the target folder on demand. Empty bytes count as
    // a failure, because every maker in this file returns "" when it fails; seeds meant to be
    // short, such as the empty octet string or an empty sealed secret, still encode to non-empty
    // bytes.
    void add(const std::string &target, const std::string &name, const std::string &bytes)
    {
        const std::string folder = dir + "/" + target;
        // The result is ignored: after a target's first seed the folder already exists, and any
        // other failure shows up when write_file cannot open the file.
        mkdir(folder.c_str(), 0755);
        if (bytes.empty() || !write_file(folder + "/" + name, bytes)) {
            std::fprintf(stderr, "make_seeds: no seed %s/%s\n", target.c_str(), name.c_str());
            failures++;
        }
    }
};

// The key transport of a 32-byte key to recipient, as the engine's encrypt slot makes it.
std::string key_transport(EVP_PKEY *recipient)
{
    // A fixed content key, so every run wraps the same 32 bytes for each recipient kind.
    const unsigned char cek[32] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                                   17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
    const kvt_ptr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(recipient, nullptr));
    size_t len = 0;
    // Sizing pass: with a null output buffer, EVP_PKEY_encrypt only stores the needed output
    // length in len.
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) <= 0 ||
        EVP_PKEY_encrypt(ctx.get(), nullptr, &len, cek, sizeof cek) <= 0) {
        return {};
    }
    std::string out(len, '\0');
    if (EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char *>(out.data()), &len, cek, sizeof cek) <=
        0) {
        return {};
    }
    // The real call may write fewer bytes than the sizing pass allowed for, so the string is cut
    // to the length it returned.
    out.resize(len);
    return out;
}

// Reads a whole file in 4096-byte blocks. A file that cannot be opened and an empty file both give
// "".
std::string file_bytes(const std::string &path)
{
    std::string bytes;
    FILE *f = std::fopen(path.c_str(), "rb");
    if (f != nullptr) {
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
            bytes.append(buf, n);
        }
        std::fclose(f);
    }
    return bytes;
}

// The certificate's SHA1 ID (20 lower-case hex pairs separated by blanks).
std::string sha1_id(X509 *cert)
{
    // SHA-1 fills 20 of the buffer's bytes, so the loop writes 20 pairs and 19 blanks, 59
    // characters in all.
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (cert == nullptr || X509_digest(cert, EVP_sha1(), md, &len) != 1) {
        return {};
    }
    std::string id;
    char pair[4];
    for (unsigned int i = 0; i < len; ++i) {
        // pair has room for " xx" and the terminator, 4 bytes; only the first pair goes without
        // its leading blank.
        std::snprintf(pair, sizeof pair, i == 0 ? "%02x" : " %02x", md[i]);
        id += pair;
    }
    return id;
}

// Copies a buffer that the Ssf API returned, then always releases it through SsfDELOctetString,
// even when nothing was copied. A null buffer or a non-positive length gives "".
std::string take_output(unsigned char **data, int32_t *length)
{
    std::string out = *data != nullptr && *length > 0
                          ? std::string(reinterpret_cast<char *>(*data), static_cast<size_t>(*length))
                          : std::string();
    SsfDELOctetString(data, length);
    return out;
}

// A PKCS#7 data ContentInfo holding text, the input form of SsfSign and SsfEnvelope.
std::string data_content_info(const std::string &text)
{
    // Any failing step returns "", which then reaches SsfSign or SsfEnvelope as an empty input and
    // shows up as a missing seed.
    const kvt_ptr<PKCS7> p7(PKCS7_new());
    if (!p7 || PKCS7_set_type(p7.get(), NID_pkcs7_data) != 1 ||
        ASN1_OCTET_STRING_set(p7->d.data, reinterpret_cast<const unsigned char *>(text.data()),
                              static_cast<int>(text.size())) != 1) {
        return {};
    }
    return der<PKCS7>(p7.get(), i2d_PKCS7);
}

// A record for SsfNEWSigRcpSsfInfo's list; null on failure.
SigRcpSsfInfoList one_record_list(const std::string &id, const std::string &profile)
{
    // If either the create or the insert fails, rec goes to SsfDELSigRcpSsfInfo and null is
    // returned. On success only the list is returned, and callers free it with
    // SsfDELSigRcpSsfInfoList.
    SigRcpSsfInfo *rec = nullptr;
    SigRcpSsfInfoList list = nullptr;
    // An empty profile is passed as null with length 0. The envelope path does this, because it
    // finds its recipient through the pab directory and not through key files.
    if (SsfNEWSigRcpSsfInfo(id.data(), static_cast<int32_t>(id.size()), nullptr, 0,
                            profile.empty() ? nullptr : profile.data(), static_cast<int32_t>(profile.size()),
                            nullptr, 0, 28, &rec) != 0 ||
        SsfINSSigRcpSsfInfo(rec, &list) != 0) {
        SsfDELSigRcpSsfInfo(&rec);
        return nullptr;
    }
    return list;
}

// The recipient pair of the develope target in keys: reused when present, made otherwise.
bool recipient_pair(const std::string &keys, test_pki::CertPtr *cert)
{
    // Both mkdir results are ignored, since the folders already exist on later runs. The pab
    // folder receives a copy of the recipient certificate and is later given to SsfEnvelope as its
    // directory.
    mkdir(keys.c_str(), 0700);
    mkdir((keys + "/pab").c_str(), 0700);
    *cert = test_pki::read_cert(keys + "/recipient.pem");
    // The pair is reused only when both the certificate and the key read back. If either file is
    // missing, a new pair is made and overwrites both, and envelopes in earlier corpora then no
    // longer match it.
    if (*cert && test_pki::read_key(keys + "/recipient.key")) {
        return true;
    }
    // Made with no issuer identity; the key kind is the same as the CA's in main.
    const test_pki::Identity id = test_pki::make_identity({"gost2012_256", "A", {}},
                                                          test_pki::user_spec("/CN=Fuzz recipient"), nullptr);
    // If any write fails the caller gets false and skips every signature and envelope seed.
    if (!id || !test_pki::write_cert(keys + "/recipient.pem", id.cert.get(), test_pki::Format::Pem) ||
        !test_pki::write_key(keys + "/recipient.key", id.key.get(), test_pki::Format::Pem) ||
        !test_pki::write_cert(keys + "/pab/recipient.pem", id.cert.get(), test_pki::Format::Pem)) {
        return false;
    }
    *cert = test_pki::read_cert(keys + "/recipient.pem");
    return static_cast<bool>(*cert);
}

// The toolkit's seeds: configuration files, signed data made by SsfSign and envelopes made by
// SsfEnvelope.
void add_toolkit_seeds(Seeds &seeds)
{
    // A well-formed file that sets keys in the common, cades, proxy and dorel sections. Its URLs
    // point at the loopback address or at local files.
    seeds.add("ssf_config", "every_key",
              "[common]\ndebug_mode = no\nwrite_log = yes\ncert_check_options = check_chain check_crl\n"
              "crl_protocols = http;ldap;file\nuse_func_mutex = yes\nuse_heapdump = no\nuse_csp_crypto = no\n"
              "default_password = secret\npassword_caching = yes\nserver_encoding = CP1251\n"
              "default_verify_name = CN=Someone\nverify_use_signing_time = yes\nverify_use_sha1_id = yes\n"
              "use_profile_timestamp = no\nuse_profile_password_encryption = yes\n"
              "password_encryption_key = 00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff\n"
              "[cades]\ntsp_server = http://127.0.0.1:3180/tsp\ntsp_server_2012 = http://127.0.0.1:3181/\n"
              "ocsp_server = http://127.0.0.1:3182/ocsp\nmax_tsp_ocsp_diff = 120\nmax_ocsp_age = 3600\n"
              "default_crl_url = http://127.0.0.1/a.crl\ndefault_crl_url_2012 = file:///tmp/b.crl\n"
              "use_only_default_crl_url = yes\ndisable_ocsp_issuer_check = no\ndisable_cades_crl_using = no\n"
              "[proxy]\nproxy_url = http://[::1]:3128/\nproxy_login_pwd = user:pass\n"
              "[dorel]\ndorel_urls = http://127.0.0.1:8080/ws;https://localhost/ws\ndorel_login = login\n"
              "dorel_password = \"pa;ss#word\"\ndorel_namespace = http://ws.dorel/\n");
    // Values at the parser's edges: an upper-case section and mixed-case key, a quoted value
    // followed by a comment, a number too large and a negative one, an unknown check option, a
    // proxy URL without a scheme, and a URL list of separators only.
    seeds.add("ssf_config", "odd_values",
              "; comment\n[COMMON]\nDebug_Mode = \"yes\" ; trailing\nmax_tsp_ocsp_diff = 99999999999\n"
              "cert_check_options = check_chainX\n[cades]\nmax_ocsp_age = -1\n[proxy]\n"
              "proxy_url = host:port/path\n[dorel]\ndorel_urls = ;;\n");

    // Without the keys folder there is no recipient, so the rest of this function is skipped and
    // counted as one failure; the two ssf_config seeds above are already written by then.
    const char *keys_env = std::getenv("VELUMARK_FUZZ_KEYS");
    if (keys_env == nullptr) {
        std::fprintf(stderr,
                     "make_seeds: VELUMARK_FUZZ_KEYS is not set: no toolkit sign and envelope seeds\n");
        seeds.failures++;
        return;
    }
    const std::string keys = keys_env;
    test_pki::CertPtr recipient;
    if (!recipient_pair(keys, &recipient)) {
        std::fprintf(stderr, "make_seeds: no recipient pair in %s\n", keys.c_str());
        seeds.failures++;
        return;
    }
    // The toolkit is set up only after the recipient pair exists, right before its first Ssf call.
    ssf_fuzz::setup("/dev/null");

    const std::string document = data_content_info("Velumark fuzz document\n");
    // The signer is named by its kept files; for a keys folder /k this gives
    // certfile=/k/recipient.pem,keyfile=/k/recipient.key.
    const std::string profile = "certfile=" + keys + "/recipient.pem,keyfile=" + keys + "/recipient.key";
    const std::string id = sha1_id(recipient.get());
    // One signature per hash name. The GOST-R-34.11-12-256 one also becomes document_model's
    // "classic" seed, so a failed SsfSign there costs two seeds.
    for (const auto &[name, hash] :
         {std::pair<const char *, const char *>{"gost12_256", "GOST-R-34.11-12-256"},
          {"gost94", "GOST-R-34.11-94"},
          {"sha1", "SHA1"}}) {
        // Each call gets a new list, because each list is freed right after its call.
        SigRcpSsfInfoList signers = one_record_list(id, profile);
        unsigned char *out = nullptr;
        int32_t out_len = 0;
        // 5 is the length of "PKCS7", and the hash length is taken with strlen.
        const int32_t rc = SsfSign("PKCS7", 5, hash, static_cast<int32_t>(std::strlen(hash)), 1, 0,
                                   reinterpret_cast<const unsigned char *>(document.data()),
                                   static_cast<int32_t>(document.size()), signers, &out, &out_len);
        SsfDELSigRcpSsfInfoList(&signers);
        // take_output runs whatever rc was, so any buffer is released; rc only decides whether the
        // bytes become a seed.
        const std::string sig = take_output(&out, &out_len);
        seeds.add("ssf_verify", name, rc == 0 ? sig : std::string());
        if (std::strcmp(name, "gost12_256") == 0) {
            seeds.add("document_model", "classic", rc == 0 ? sig : std::string());
        }
    }
    {
        SigRcpSsfInfoList signers = one_record_list(id, profile);
        unsigned char *out = nullptr;
        int32_t out_len = 0;
        // This call differs from the loop's calls only in the flag before the document, set to 1
        // here, and its output is seeded as "detached". 19 is the length of the hash name.
        const int32_t rc = SsfSign("PKCS7", 5, "GOST-R-34.11-12-256", 19, 1, 1,
                                   reinterpret_cast<const unsigned char *>(document.data()),
                                   static_cast<int32_t>(document.size()), signers, &out, &out_len);
        SsfDELSigRcpSsfInfoList(&signers);
        const std::string sig = take_output(&out, &out_len);
        seeds.add("document_model", "detached", rc == 0 ? sig : std::string());
    }

    // The recipient is looked up in the pab folder, which holds only its certificate, so the
    // record list carries the SHA1 ID and no profile.
    const std::string pab = "directory=" + keys + "/pab";
    for (const auto &[name, text] :
         {std::pair<const char *, std::string>{"short", "x"}, {"long", std::string(3000, 'v')}}) {
        const std::string in = data_content_info(text);
        SigRcpSsfInfoList recipients = one_record_list(id, "");
        unsigned char *out = nullptr;
        int32_t out_len = 0;
        // 13 is the length of "GOST-28147-89".
        const int32_t rc =
            SsfEnvelope("PKCS7", 5, "GOST-28147-89", 13, reinterpret_cast<const unsigned char *>(in.data()),
                        static_cast<int32_t>(in.size()), pab.data(), static_cast<int32_t>(pab.size()),
                        nullptr, 0, recipients, &out, &out_len);
        SsfDELSigRcpSsfInfoList(&recipients);
        const std::string env = take_output(&out, &out_len);
        seeds.add("ssf_develope", name, rc == 0 ? env : std::string());
    }

    /*
     * A ContentInfo of each PKCS#7 type without its content: the readers must refuse it before
     * they reach into the content. Mutating the envelopes above hardly ever gets there: the whole
     * content and the outer length have to change together for the message to decode at all.
     */
    const std::string pkcs7_arc("\x06\x09\x2a\x86\x48\x86\xf7\x0d\x01\x07", 10);
    // The last arc byte, 1 to 6, picks each PKCS#7 content type in the order the names give.
    for (const auto &[name, last_arc] : {std::pair<const char *, char>{"bare_data", 1},
                                         {"bare_signed", 2},
                                         {"bare_enveloped", 3},
                                         {"bare_signed_and_enveloped", 4},
                                         {"bare_digested", 5},
                                         {"bare_encrypted", 6}}) {
        // The header's length byte has to count the 11 bytes that follow: 10 of pkcs7_arc plus
        // last_arc. Each bare message seeds both readers.
        const std::string bare = "\x30\x0b" + pkcs7_arc + last_arc;
        seeds.add("ssf_verify", name, bare);
        seeds.add("ssf_develope", name, bare);
    }
}

// The document model's annotated seeds: a signature whose signer carries a COMMENT, a signature
// and an ES-C time stamp of the TSA (with and without its certificate), certificate values and the
// responder's OCSP responses (good and revoked), whole and as the bare SignerInfo.
void add_model_seeds(Seeds &seeds, const test_pki::Identity &signer, const test_pki::Identity &ca,
                     const vtest::TsaConfig &tsa_config, const vtest::OcspConfig &ocsp_config)
{
    vtest::SignerAttributes attrs;
    attrs.with_comment = true;
    attrs.comment = vtest::utf16be("Fuzz comment");
    attrs.resource_id = vtest::utf16be("Resource");
    attrs.signature_purpose = vtest::utf16be("Purpose");
    // Both tokens are made from fixed texts, not from the signature made below, so they decode as
    // tokens but are not bound to that signature.
    attrs.timestamp_token = vtest::make_timestamp_token(tsa_config, "signature value", true);
    attrs.esc_timestamp_token = vtest::make_timestamp_token(tsa_config, "ES-C input", false);
    attrs.cert_values = {signer.cert.get(), ca.cert.get(), tsa_config.signer->cert.get()};
    // revoked is a copy of the responder setup that differs only in its revoked list, so the two
    // OCSP responses for the same signer certificate differ in the status they report.
    vtest::OcspConfig revoked = ocsp_config;
    revoked.revoked = {{1, 1}};
    attrs.ocsp_responses = {vtest::ocsp_basic_response(ocsp_config, signer.cert.get()),
                            vtest::ocsp_basic_response(revoked, signer.cert.get())};
    // A null signer gives "", and the SignerInfo seed cut from it is then missing too, so one
    // failure costs two seeds.
    const std::string sig =
        signer ? vtest::sign_with_attributes(signer, "Velumark fuzz document\n", attrs) : std::string();
    seeds.add("document_model", "annotated", sig);
    seeds.add("document_model", "annotated_signer_info", vtest::signer_info_der(sig, 0));
}

// The sender key of the key blob target's agreement key: reused when present, made otherwise.
bool sender_key(const std::string &keys)
{
    // Only the key is kept, with no certificate. The provider layer seeds put it into the
    // container named "sender".
    if (test_pki::read_key(keys + "/sender.key")) {
        return true;
    }
    // It is made only when no readable key is there, so the agreement behind the SIMPLEBLOB seeds
    // stays the same from run to run.
    const test_pki::KeyPtr key = test_pki::make_key({"gost2012_256", "A", {}});
    return key && test_pki::write_key(keys + "/sender.key", key.get(), test_pki::Format::Pem);
}

// The soft token's seeds: configuration files, and object files written by the module's writer
// from what its import makes of keys and a certificate, private ones sealed under the fixed token
// key of the object target, with their attribute records (read back from the files).
void add_softtoken_seeds(Seeds &seeds)
{
    // The seeds include a slot number one past the largest 32-bit unsigned value, a token marked
    // absent, and comment lines of both the ';' and the '#' kind.
    seeds.add("softtoken_config", "every_key",
              "; tokens of the module\n[slot 1]\nlabel = Velumark token\nserial = 0001\ndir = tokens/one\n"
              "pin_file = pins/one.pin\nmax_tries = 5\nkdf_iter = 1000\npresent = yes\n"
              "import = certs/user.pem, keys/user.key\n\n# absent token\n[slot 4294967296]\ndir = /tmp/two\n"
              "present = no\n");
    // Mixed-case section and key names, a padded and quoted label, and an iteration count of zero.
    seeds.add("softtoken_config", "odd_case",
              "[SLOT 7]\n  Label=  \"quoted label\"  \nDIR=t\nKDF_ITER = 0\n");

    // Keys and certificates go in a temporary folder. The objects subfolder is made first, because
    // the import writes object files into it.
    const std::string dir = fuzz_env::temp_dir("seeds-softtoken");
    const std::string token_dir = dir + "/token";
    std::error_code ec;
    std::filesystem::create_directories(token_dir + "/objects", ec);
    struct Import {
        const char *type;
        const char *paramset;
    };
    // One import per key kind. The RSA entry has no parameter set and gets its 1024-bit size
    // through controls instead.
    const Import imports[] = {{"gost2012_256", "A"}, {"gost2012_512", "A"}, {"gost2001", "A"}, {"rsa", ""}};
    st::Module m;
    st::Token t;
    t.cfg.id = 1;
    t.cfg.dir = token_dir;
    // The token key is the fixed sealing key, so private object files are sealed under the key the
    // object target opens them with, and keyseal_open_key below can open them too.
    std::memcpy(t.token_key, fuzz_env::sealing_key(), sizeof(t.token_key));
    int n = 0;
    for (const Import &imp : imports) {
        test_pki::KeySpec spec{imp.type, imp.paramset, {}};
        if (std::strcmp(imp.type, "rsa") == 0) {
            spec.controls = {{"rsa_keygen_bits", "1024"}};
        }
        const test_pki::Identity id =
            test_pki::make_identity(spec, test_pki::user_spec(std::string("/CN=Fuzz ") + imp.type), nullptr);
        // Files are numbered 0.key, 0.pem, 1.key and so on. n also counts kinds that failed, so a
        // gap in the numbers marks a kind that could not be made.
        const std::string base = dir + "/" + std::to_string(n++);
        if (!id || !test_pki::write_key(base + ".key", id.key.get(), test_pki::Format::Der) ||
            !test_pki::write_cert(base + ".pem", id.cert.get(), test_pki::Format::Pem)) {
            seeds.failures++;
            continue;
        }
        // The key and the certificate of a kind are pushed together; a kind that failed pushes
        // neither.
        t.cfg.imports.push_back(base + ".key");
        t.cfg.imports.push_back(base + ".pem");
    }
    // Only a result other than CKR_OK stops here; otherwise every object the module now holds gets
    // seeded.
    if (st::import_files(&m, &t) != CKR_OK) {
        std::fprintf(stderr, "make_seeds: the soft token imported nothing\n");
        seeds.failures++;
        return;
    }
    n = 0;
    // n starts over, so object seeds are named 0_public, 1_private and so on in the map's order,
    // which has nothing to do with the file numbers above.
    for (const auto &entry : m.objects) {
        const st::Object &obj = *entry.second;
        const std::string file = fuzz_env::read_file(token_dir + "/objects/" + obj.file);
        const std::string name = std::to_string(n++) + (obj.priv ? "_private" : "_public");
        seeds.add("softtoken_object", name, file);
        // The record: the digested part of a public file, the sealed part of a private one opened.
        std::string record;
        // Public files lose their first 6 and last 32 bytes, so a 100-byte file yields the 62
        // bytes from offset 6. A public file of 38 bytes or fewer leaves the record empty, and the
        // seed counts as missing.
        if (!obj.priv && file.size() > 6 + 32) {
            record = file.substr(6, file.size() - 6 - 32);
        } else if (obj.priv) {
            // plain and plain_len are handed to keyseal_free whatever the open returned.
            uint8_t *plain = nullptr;
            size_t plain_len = 0;
            if (keyseal_open_key(fuzz_env::sealing_key(), obj.sealed.data(), obj.sealed.size(), &plain,
                                 &plain_len) == KEYSEAL_OK) {
                record.assign(reinterpret_cast<char *>(plain), plain_len);
            }
            keyseal_free(plain, plain_len);
        }
        seeds.add("softtoken_object", name + "_record", record);
    }
}

// Sealed data of both kinds; PIN-sealed data with the smallest iteration count the library takes.
void add_keyseal_seeds(Seeds &seeds)
{
    // Fixed plaintexts of 64 and 300 bytes. pin_empty seals nothing, which still gives non-empty
    // sealed output.
    const std::string secret(64, '\x5a');
    const std::string long_secret(300, '\x33');
    struct Seal {
        const char *name;
        bool pin;
        const std::string *plain;
    };
    // empty lives outside the list, like the other plaintexts, so the pointers in Seal stay valid
    // for the whole loop.
    const std::string empty;
    for (const Seal &seal : {Seal{"pin_key", true, &secret}, Seal{"pin_empty", true, &empty},
                             Seal{"key_key", false, &secret}, Seal{"key_long", false, &long_secret}}) {
        uint8_t *out = nullptr;
        size_t out_len = 0;
        const auto *plain = reinterpret_cast<const uint8_t *>(seal.plain->data());
        const int rc =
            seal.pin ? keyseal_seal_pin(fuzz_env::keyseal_pin, std::strlen(fuzz_env::keyseal_pin),
                                        KEYSEAL_MIN_ITERATIONS, plain, seal.plain->size(), &out, &out_len)
                     : keyseal_seal_key(fuzz_env::sealing_key(), plain, seal.plain->size(), &out, &out_len);
        // A failed seal adds "" and so counts as missing; out is freed in both cases.
        seeds.add("keyseal_open", seal.name,
                  rc == KEYSEAL_OK ? std::string(reinterpret_cast<char *>(out), out_len) : std::string());
        keyseal_free(out, out_len);
    }
}

// Exports key in two calls, a sizing call with a null buffer and then the real one. with is the
// wrapping key, 0 for public blobs. The result is cut to the length the second call reports, and
// either failure gives "".
std::string exported(HCRYPTKEY key, HCRYPTKEY with, DWORD type)
{
    DWORD len = 0;
    if (!CryptExportKey(key, with, type, 0, nullptr, &len)) {
        return {};
    }
    std::string blob(len, '\0');
    if (!CryptExportKey(key, with, type, 0, reinterpret_cast<BYTE *>(blob.data()), &len)) {
        return {};
    }
    blob.resize(len);
    return blob;
}

// The PUBLICKEYBLOB of a new container holding key; "" on failure.
std::string public_blob(const char *container, DWORD prov_type, EVP_PKEY *key)
{
    HCRYPTPROV prov = 0;
    HCRYPTKEY pair = 0;
    std::string blob;
    // The container is created with key as its key-exchange key under the fixed PIN, opened
    // silently, and its user key is exported. A null key or any failed step leaves blob as "".
    if (key != nullptr &&
        capi_create_container(container, prov_type, key, AT_KEYEXCHANGE, fuzz_env::capi_pin,
                              std::strlen(fuzz_env::capi_pin)) == ERROR_SUCCESS &&
        CryptAcquireContextA(&prov, container, nullptr, prov_type, CRYPT_SILENT) &&
        CryptGetUserKey(prov, AT_KEYEXCHANGE, &pair)) {
        blob = exported(pair, 0, PUBLICKEYBLOB);
    }
    // These run on every path, with handles still 0 when their steps were not reached.
    CryptDestroyKey(pair);
    CryptReleaseContext(prov, 0);
    return blob;
}

// Encodes info as the given structure type in two calls, a sizing call and then the real one;
// either failure gives "".
std::string encoded(LPCSTR type, const void *info)
{
    DWORD len = 0;
    if (!CryptEncodeObjectEx(X509_ASN_ENCODING, type, info, 0, nullptr, nullptr, &len)) {
        return {};
    }
    std::string der(len, '\0');
    if (!CryptEncodeObjectEx(X509_ASN_ENCODING, type, info, 0, nullptr, der.data(), &len)) {
        return {};
    }
    return der;
}

// The provider layer's seeds, made by the layer in a data root of their own: key blobs it exports
// (public keys of each kind, SIMPLEBLOBs wrapped by the kept sender key for the kept recipient),
// structures it encodes (and a message it envelopes), and link files it writes.
void add_wincrypt_seeds(Seeds &seeds, const std::string &keys)
{
    // Every container, store and link file made below lands under this temporary root. The link
    // scan near the end reads the same variable back to find the store folder.
    setenv("VELUMARK_CAPI_ROOT", fuzz_env::temp_dir("seeds-capi").c_str(), 1);
    const test_pki::KeyPtr recipient = test_pki::read_key(keys + "/recipient.key");
    const test_pki::CertPtr recipient_cert = test_pki::read_cert(keys + "/recipient.pem");
    // main called sender_key before this, so here it normally just confirms that the key file is
    // there.
    const test_pki::KeyPtr sender = sender_key(keys) ? test_pki::read_key(keys + "/sender.key") : nullptr;

    // The recipient's container is the one the provider targets use, and its public blob is also
    // the partner of the agreement below.
    const std::string recipient_public =
        public_blob(fuzz_env::capi_container, PROV_VELUMARK_GOST, recipient.get());
    seeds.add("wincrypt_import_key", "public_recipient", recipient_public);
    seeds.add("wincrypt_import_key", "public_sender",
              public_blob("sender", PROV_VELUMARK_GOST, sender.get()));
    // These keys are made fresh on each run and exist only in their containers. A failed make_key
    // passes null, and public_blob returns "".
    seeds.add("wincrypt_import_key", "public_2001",
              public_blob("k2001", PROV_VELUMARK_GOST, test_pki::make_key({"gost2001", "A", {}}).get()));
    seeds.add("wincrypt_import_key", "public_512",
              public_blob("k512", PROV_VELUMARK_GOST, test_pki::make_key({"gost2012_512", "A", {}}).get()));
    seeds.add("wincrypt_import_key", "public_rsa",
              public_blob("rsa", PROV_RSA_AES,
                          test_pki::make_key({"rsa", "", {{"rsa_keygen_bits", "1024"}}}).get()));
    HCRYPTPROV prov = 0;
    HCRYPTKEY pair = 0;
    HCRYPTKEY agree = 0;
    // Importing the recipient's public blob with the sender's key-exchange key as the import key
    // yields agree, the agreement key that wraps both session keys.
    if (CryptAcquireContextA(&prov, "sender", nullptr, PROV_VELUMARK_GOST, CRYPT_SILENT) &&
        CryptSetProvParam(prov, PP_KEYEXCHANGE_PIN, reinterpret_cast<const BYTE *>(fuzz_env::capi_pin), 0) &&
        CryptGetUserKey(prov, AT_KEYEXCHANGE, &pair) &&
        CryptImportKey(prov, reinterpret_cast<const BYTE *>(recipient_public.data()),
                       static_cast<DWORD>(recipient_public.size()), pair, 0, &agree)) {
        // One session key keeps the default cipher parameters, and the other has KP_CIPHEROID set
        // before export.
        for (const char *cipher : {"", "1.2.643.2.2.31.1"}) {
            HCRYPTKEY session = 0;
            std::string blob;
            if (CryptGenKey(prov, CALG_G28147, CRYPT_EXPORTABLE, &session) &&
                (cipher[0] == '\0' ||
                 CryptSetKeyParam(session, KP_CIPHEROID, reinterpret_cast<const BYTE *>(cipher), 0))) {
                blob = exported(session, agree, SIMPLEBLOB);
            }
            CryptDestroyKey(session);
            // A failed generation or export adds "" under that name; each session key is destroyed
            // before the next one is made.
            seeds.add("wincrypt_import_key", cipher[0] == '\0' ? "simpleblob" : "simpleblob_cryptopro_a",
                      blob);
        }
    } else {
        // Only the "simpleblob" name is added here, so this path counts a single failure.
        seeds.add("wincrypt_import_key", "simpleblob", "");
    }
    CryptDestroyKey(agree);
    CryptDestroyKey(pair);
    CryptReleaseContext(prov, 0);

    // Structures: octet strings, ContentInfo with and without content, an enveloped message.
    for (const auto &[name, bytes] : {std::pair<const char *, std::string>{"octets_short", "abc"},
                                      {"octets_long", std::string(300, '\x04')},
                                      {"octets_empty", ""}}) {
        // The blob structure takes a non-const pointer; the bytes are passed only as encoding
        // input.
        CRYPT_DATA_BLOB blob{static_cast<DWORD>(bytes.size()),
                             reinterpret_cast<BYTE *>(const_cast<char *>(bytes.data()))};
        seeds.add("wincrypt_decode", name, encoded(X509_OCTET_STRING, &blob));
    }
    // "hello", 5 bytes, is wrapped as an octet string and becomes the content of a data
    // ContentInfo. The signedData one below carries no content.
    CRYPT_DATA_BLOB text{5, reinterpret_cast<BYTE *>(const_cast<char *>("hello"))};
    const std::string inner = encoded(X509_OCTET_STRING, &text);
    CRYPT_CONTENT_INFO ci{
        const_cast<LPSTR>(szOID_RSA_data),
        {static_cast<DWORD>(inner.size()), reinterpret_cast<BYTE *>(const_cast<char *>(inner.data()))}};
    seeds.add("wincrypt_decode", "content_info_data", encoded(PKCS_CONTENT_INFO, &ci));
    CRYPT_CONTENT_INFO bare{const_cast<LPSTR>(szOID_RSA_signedData), {0, nullptr}};
    seeds.add("wincrypt_decode", "content_info_bare", encoded(PKCS_CONTENT_INFO, &bare));
    // One certificate context serves both as the envelope recipient and as the certificate the
    // link files attach to. A missing certificate gives "" here, a null context, and a failure for
    // the envelope and for both links.
    const std::string cert_der = der<X509>(recipient_cert.get(), i2d_X509);
    PCCERT_CONTEXT cert =
        CertCreateCertificateContext(X509_ASN_ENCODING, reinterpret_cast<const BYTE *>(cert_der.data()),
                                     static_cast<DWORD>(cert_der.size()));
    CRYPT_ENCRYPT_MESSAGE_PARA para{};
    para.cbSize = sizeof para;
    para.dwMsgEncodingType = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
    para.ContentEncryptionAlgorithm.pszObjId = const_cast<LPSTR>(szOID_CP_GOST_28147);
    // sizeof counts the terminating NUL, so the 32 characters make 33 enveloped bytes.
    const BYTE plain[] = "enveloped for the fuzz recipient";
    DWORD env_len = 0;
    std::string envelope;
    // The same two-call sizing pattern; if the second call fails the buffer is cleared, so the
    // seed counts as missing.
    if (cert != nullptr && CryptEncryptMessage(&para, 1, &cert, plain, sizeof plain, nullptr, &env_len)) {
        envelope.resize(env_len);
        if (!CryptEncryptMessage(&para, 1, &cert, plain, sizeof plain,
                                 reinterpret_cast<BYTE *>(envelope.data()), &env_len)) {
            envelope.clear();
        }
    }
    seeds.add("wincrypt_decode", "enveloped", envelope);

    // Link files, as the layer writes them beside the recipient certificate in a store folder.
    struct Link {
        const char *name;
        const wchar_t *container;
        const wchar_t *provider;
        DWORD type;
        DWORD flags;
        DWORD spec;
    };
    // A GOST container with flags 0 and the exchange key spec, and an RSA container whose name
    // lies outside ASCII, with the silent flag and the signature key spec.
    const Link links[] = {
        {"gost", fuzz_env::capi_container_w, VELUMARK_GOST_PROV_W, PROV_VELUMARK_GOST, 0, AT_KEYEXCHANGE},
        {"rsa_utf8", L"\u041a\u043b\u044e\u0447 \u2116 1", MS_ENH_RSA_AES_PROV_W, PROV_RSA_AES, CRYPT_SILENT,
         AT_SIGNATURE}};
    // CERT_STORE_ADD_NEW refuses a certificate the store already holds, and then neither link seed
    // is made.
    HCERTSTORE store =
        CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, fuzz_env::capi_store);
    PCCERT_CONTEXT added = nullptr;
    const bool stored = store != nullptr && cert != nullptr &&
                        CertAddCertificateContextToStore(store, cert, CERT_STORE_ADD_NEW, &added);
    for (const Link &l : links) {
        CRYPT_KEY_PROV_INFO info{};
        info.pwszContainerName = const_cast<LPWSTR>(l.container);
        info.pwszProvName = const_cast<LPWSTR>(l.provider);
        info.dwProvType = l.type;
        info.dwFlags = l.flags;
        info.dwKeySpec = l.spec;
        std::string file;
        // Both passes set the property on the same added certificate. After each set, the store
        // folder is scanned and the last file ending in ".link" that readdir returns is read.
        if (stored && CertSetCertificateContextProperty(added, CERT_KEY_PROV_INFO_PROP_ID, 0, &info)) {
            const std::string folder = std::string(std::getenv("VELUMARK_CAPI_ROOT")) + "/stores/fuzz";
            if (DIR *d = opendir(folder.c_str()); d != nullptr) {
                while (const dirent *e = readdir(d)) {
                    const std::string name = e->d_name;
                    // The size check skips a file named just ".link".
                    if (name.size() > 5 && name.compare(name.size() - 5, 5, ".link") == 0) {
                        file = fuzz_env::read_file(folder + "/" + name);
                    }
                }
                closedir(d);
            }
        }
        seeds.add("wincrypt_store_link", l.name, file);
    }
    // Released after the loop's last use: the stored copy, then the store, then the original
    // context.
    CertFreeCertificateContext(added);
    CertCloseStore(store, 0);
    CertFreeCertificateContext(cert);
}

// What a client reads from the test HTTP server: a time-stamp reply, an error status, a reply
// cut before the end of its header fields and a chunked reply.
void add_net_seeds(Seeds &seeds, const vtest::TsaConfig &tsa_config)
{
    // One time-stamp request is sent for all four replies.
    const std::string request = vtest::ts_request("Velumark fuzz document\n");
    struct Reply {
        const char *name;
        vtest::Fault fault;
    };
    for (const Reply &r :
         {Reply{"tsa_200", vtest::Fault::None}, Reply{"status_500", vtest::Fault::Http500},
          Reply{"no_blank_line", vtest::Fault::NoBlankLine}, Reply{"chunked", vtest::Fault::Raw}}) {
        // Each case gets its own server. For Raw, the handler returns a chunked reply whose sizes
        // are hex: 1a is 26, matching the 26 x bytes, then a 4-byte chunk and the final zero chunk
        // with a trailer.
        vtest::HttpServer server(
            [&](const std::string &body) {
                return r.fault == vtest::Fault::Raw
                           ? std::string("HTTP/1.1 200 OK\r\nContent-Type: application/timestamp-reply\r\n"
                                         "Transfer-Encoding: chunked\r\n\r\n") +
                                 "1a;name=value\r\n" + std::string(26, 'x') +
                                 "\r\n4\r\nyyyy\r\n0\r\nTrailer: 1\r\n\r\n"
                           : vtest::tsa_respond(tsa_config, body);
            },
            "application/timestamp-reply");
        // The same fault is handed to the server as well; for the Raw case the handler above
        // already builds the whole reply.
        server.set_fault(r.fault);
        std::string reply;
        // One 30-second deadline covers both writes and the read; the connect takes its own
        // 30-second limit.
        const time_t deadline = time(nullptr) + 30;
        const kvt_ptr<BIO> conn = server.start() ? net_connect_tcp("127.0.0.1", std::to_string(server.port()),
                                                                   30, [](const std::string &) {})
                                                 : nullptr;
        const std::string head =
            "POST /tsa HTTP/1.0\r\nHost: 127.0.0.1\r\nContent-Type: application/timestamp-query"
            "\r\nContent-Length: " +
            std::to_string(request.size()) + "\r\n\r\n";
        // Any failed step clears the reply, so the seed counts as missing. Otherwise it is what
        // net_read_all collected, up to NET_MAX_RESPONSE.
        if (!conn || !net_write(conn.get(), head.data(), head.size(), deadline) ||
            !net_write(conn.get(), request.data(), request.size(), deadline) ||
            !net_read_all(conn.get(), deadline, NET_MAX_RESPONSE, "make_seeds", &reply)) {
            reply.clear();
        }
        // Stopped before the next case, so every case gets a server and port of its own.
        server.stop();
        seeds.add("net_reply", r.name, reply);
    }
}

} // namespace

int main(int argc, char **argv)
{
    // A usage error exits with 2, apart from the 1 that signals missing seeds.
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    test_pki::init();
    Seeds seeds{argv[1]};
    // The output root has to exist before Seeds::add makes target folders inside it; an error here
    // shows up as failed seeds.
    mkdir(seeds.dir.c_str(), 0755);

    struct KeyKind {
        const char *name;
        const char *type;
        const char *paramset;
    };
    const KeyKind kinds[] = {{"2001", "gost2001", "A"},
                             {"256a", "gost2012_256", "A"},
                             {"256tc26a", "gost2012_256", "1.2.643.7.1.2.1.1.1"},
                             {"512a", "gost2012_512", "A"},
                             {"512c", "gost2012_512", "1.2.643.7.1.2.1.2.3"}};
    // Made once, with no issuer. It issues the user, TSA and OCSP identities below and is passed
    // on for the certificate-values seed.
    const test_pki::Identity ca =
        test_pki::make_identity({"gost2012_256", "A", {}}, test_pki::ca_spec("/CN=Fuzz CA"), nullptr);
    for (const KeyKind &k : kinds) {
        test_pki::KeySpec spec;
        spec.type = k.type;
        spec.paramset = k.paramset;
        // Each kind seeds three targets from one key: its PKCS#8 form, its public key info and a
        // key transport to it. A failed make_key gives "" for all three.
        const test_pki::KeyPtr key = test_pki::make_key(spec);
        const kvt_ptr<PKCS8_PRIV_KEY_INFO> p8(key ? EVP_PKEY2PKCS8(key.get()) : nullptr);
        seeds.add("gost_pkcs8", k.name, der<PKCS8_PRIV_KEY_INFO>(p8.get(), i2d_PKCS8_PRIV_KEY_INFO));
        seeds.add("gost_spki", k.name, der<EVP_PKEY>(key.get(), i2d_PUBKEY));
        seeds.add("keyx_ber", k.name, key ? key_transport(key.get()) : std::string());
    }

    // PKCS#12 with both MAC schemes, password "fuzz".
    const test_pki::Identity user =
        test_pki::make_identity({"gost2012_256", "A", {}}, test_pki::user_spec("/CN=Fuzz user"), &ca);
    // The container is written to a hidden file in the output root, read back once per scheme, and
    // removed after the loop.
    const std::string p12_path = seeds.dir + "/.p12";
    for (const auto scheme : {test_pki::MacScheme::Rfc7292, test_pki::MacScheme::Tc26}) {
        test_pki::P12Spec spec;
        spec.password = "fuzz";
        spec.key_pbe = "gost89";
        spec.cert_pbe = "none";
        spec.mac_digest = "md_gost12_256";
        spec.mac_scheme = scheme;
        spec.iterations = 1;
        // The CA certificate goes in as the extra certificate. A failed write seeds "" under that
        // scheme's name.
        const bool ok = user && test_pki::write_pkcs12(p12_path, user, {ca.cert.get()}, spec);
        seeds.add("pkcs12", scheme == test_pki::MacScheme::Tc26 ? "tc26" : "rfc7292",
                  ok ? file_bytes(p12_path) : std::string());
    }
    std::remove(p12_path.c_str());

    // A time-stamp token and an OCSP response from the test responders.
    const test_pki::Identity tsa =
        test_pki::make_identity({"gost2012_256", "A", {}}, test_pki::tsa_spec("/CN=Fuzz TSA"), &ca);
    vtest::TsaConfig tsa_config;
    tsa_config.signer = &tsa;
    tsa_config.chain = {ca.cert.get()};
    tsa_config.digests = {"md_gost12_256"};
    const kvt_ptr<TS_REQ> req(TS_REQ_new());
    const kvt_ptr<TS_MSG_IMPRINT> imprint(TS_MSG_IMPRINT_new());
    const kvt_ptr<X509_ALGOR> algo(X509_ALGOR_new());
    // The imprint is 32 zero bytes under the algorithm given by OID text, and the request asks for
    // the TSA certificate.
    const unsigned char digest[32] = {0};
    std::string token;
    if (req && imprint && algo && TS_REQ_set_version(req.get(), 1) &&
        X509_ALGOR_set0(algo.get(), OBJ_txt2obj("1.2.643.7.1.1.2.2", 1), V_ASN1_NULL, nullptr) &&
        TS_MSG_IMPRINT_set_algo(imprint.get(), algo.get()) &&
        TS_MSG_IMPRINT_set_msg(imprint.get(), const_cast<unsigned char *>(digest), sizeof digest) &&
        TS_REQ_set_msg_imprint(req.get(), imprint.get()) && TS_REQ_set_cert_req(req.get(), 1)) {
        // The token is the PKCS7 taken out of the TSA's reply, so stampctl_reply gets the token
        // alone. A reply with no token reaches der as null and gives "".
        const std::string resp_der = vtest::tsa_respond(tsa_config, der<TS_REQ>(req.get(), i2d_TS_REQ));
        const unsigned char *p = reinterpret_cast<const unsigned char *>(resp_der.data());
        const kvt_ptr<TS_RESP> resp(d2i_TS_RESP(nullptr, &p, static_cast<long>(resp_der.size())));
        token = resp ? der<PKCS7>(TS_RESP_get_token(resp.get()), i2d_PKCS7) : std::string();
    }
    seeds.add("stampctl_reply", "token", token);

    const test_pki::Identity responder =
        test_pki::make_identity({"gost2012_256", "A", {}}, test_pki::ocsp_spec("/CN=Fuzz OCSP"), &ca);
    vtest::OcspConfig ocsp_config;
    ocsp_config.issuer = &ca;
    ocsp_config.signer = &responder;
    ocsp_config.revoked = {{7, 1}};
    std::string ocsp;
    const kvt_ptr<OCSP_REQUEST> oreq(OCSP_REQUEST_new());
    // The certificate ID is built with the md_gost12_256 digest. If the add succeeds the request
    // owns id; otherwise id is freed below.
    OCSP_CERTID *id =
        user ? OCSP_cert_to_id(EVP_get_digestbyname("md_gost12_256"), user.cert.get(), ca.cert.get())
             : nullptr;
    if (oreq && id != nullptr && OCSP_request_add0_id(oreq.get(), id) != nullptr) {
        ocsp = vtest::ocsp_respond(ocsp_config, der<OCSP_REQUEST>(oreq.get(), i2d_OCSP_REQUEST));
    } else {
        OCSP_CERTID_free(id);
    }
    seeds.add("statusctl_reply", "response", ocsp);
    // The dorel replies are literal HTTP text: a plain one, a chunked one with a chunk extension
    // and a trailer, and a bare error status.
    seeds.add("dorel_reply", "plain",
              "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: 44\r\n\r\n"
              "<certs><pkcs>MIIB&#13;\nMIIC&#13;\n</pkcs></certs>");
    seeds.add("dorel_reply", "chunked",
              "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10;x=y\r\n<fingerprint>0123\r\n"
              "3\r\n</f\r\n0\r\nTrailer: 1\r\n\r\n");
    seeds.add("dorel_reply", "status500", "HTTP/1.1 500 Internal Server Error\r\n\r\n");
    // The toolkit seeds depend on the kept keys. The model seeds reuse user, ca and both responder
    // setups, and the net seeds reuse the TSA setup.
    add_toolkit_seeds(seeds);
    add_model_seeds(seeds, user, ca, tsa_config, ocsp_config);
    add_softtoken_seeds(seeds);
    add_keyseal_seeds(seeds);
    add_net_seeds(seeds, tsa_config);
    // The sender key is made here, before the provider layer seeds need it. A missing keys
    // variable or a failed key counts as one failure.
    if (const char *keys = std::getenv("VELUMARK_FUZZ_KEYS"); keys != nullptr && sender_key(keys)) {
        add_wincrypt_seeds(seeds, keys);
    } else {
        std::fprintf(stderr, "make_seeds: no kept keys: no provider layer seeds\n");
        seeds.failures++;
    }
    // 0 only when every seed was written; 1 otherwise.
    return seeds.failures == 0 ? 0 : 1;
}
