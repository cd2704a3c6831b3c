// capictl: provisioning of the provider layer's certificate stores and key containers.
//
//   capictl create-container -container NAME [-type gost2012_256|gost2012_512|gost2001|rsa]
//                            [-paramset SET] [-keyspec exchange|signature] [-pin SRC] [-out FILE]
//   capictl import-p12 -in FILE [-container NAME] [-keyspec exchange|signature]
//                      [-password SRC] [-pin SRC]
//   capictl add-cert -store NAME -in FILE [-container NAME] [-keyspec exchange|signature]
//   capictl list
//
// PINs and passwords come from a prompt without echo on the terminal ("prompt", the default), a
// file's first line ("file:PATH"), a file descriptor ("fd:N") or an environment variable
// ("env:NAME"); never from the command line itself. Nothing secret is printed. The files named here
// (-in, file:) may be FIFOs or pipes, as a shell's <(...) gives: the user is there to write them.
// Names from outside (subjects, stores, containers, paths) are printed through console_shown, so
// that a control or bidirectional character in one is seen and not obeyed by the terminal.
#include "console/console.h"
#include "wincrypt/capi_admin.h"
#include "wincrypt/capi_ptr.h"
#include "wincrypt/wincrypt.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include "kvt_init.h"
#include "kvt_p12_kiss.h"
#include "base/kvt_file.h"
#include "base/kvt_ptr.h"
#include "base/kvt_secret.h"
#include "base/kvt_utf8.h"

namespace
{

// The longest PIN or password taken from any source, in bytes: a 1024-byte line is accepted, and a
// 1025th byte before the line's end makes the read fail as too long.
constexpr size_t max_secret = 1024;
// The largest certificate or PKCS#12 file read: far above any real one.
constexpr size_t max_input = size_t{16} << 20;

// Every error line goes to stderr through console_shown, so a subject, store, path or other
// outside text quoted in a message has its control and bidirectional characters escaped instead of
// acted on by the terminal.
void fail_line(const std::string &text)
{
    std::fprintf(stderr, "capictl: %s\n", console_shown(text).c_str());
}

// Reports a failed call with its code as eight hex digits, e.g. code 5 prints 0x00000005; the text
// is fixed here, so it needs no escaping.
void fail_code(const char *what, DWORD code)
{
    std::fprintf(stderr, "capictl: %s failed, error 0x%08X\n", what, static_cast<unsigned>(code));
}

// The three outcomes of a line read: read_error leaves errno set for the caller's message,
// too_long and read_error both leave the output empty.
enum class line_status { ok, read_error, too_long };

// Reads one line (without its end) from fd into out: a read error or an over-long line fails.
line_status read_line_status(int fd, kvt_secret &out)
{
    // Clearing first means any failure below leaves no part of an earlier or partial secret in
    // out.
    out.clear();
    // Room for the longest secret at once, so that reading costs one buffer.
    out.reserve(max_secret + 1);
    // One byte per read, so that nothing after the newline is taken from the descriptor; this
    // matters for fd: and the terminal, whose later input belongs to someone else.
    char ch = 0;
    while (true) {
        const ssize_t n = read(fd, &ch, 1);
        // A signal interrupting read is retried rather than reported as a read error.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            // errno is saved across out.clear(), so the caller's strerror names the read's error
            // and not anything the clearing did.
            const int e = errno;
            out.clear();
            errno = e;
            return line_status::read_error;
        }
        // End of input ends the line as a newline does: a file without a final newline still gives
        // its text, and an empty input gives an empty secret with status ok.
        if (n == 0 || ch == '\n') {
            break;
        }
        // Checked before appending, so exactly max_secret bytes fit; the byte after them fails the
        // whole line.
        if (out.size() >= max_secret) {
            out.clear();
            return line_status::too_long;
        }
        out.push_back(ch);
    }
    // One trailing carriage return is dropped, so a line written with CRLF ends gives the same
    // secret as one with LF.
    if (!out.empty() && out.c_str()[out.size() - 1] == '\r') {
        out.resize(out.size() - 1);
    }
    return line_status::ok;
}

// A plain yes/no read for the prompt, where the cause of a failure gets no message of its own.
bool read_line(int fd, kvt_secret &out)
{
    return read_line_status(fd, out) == line_status::ok;
}

// Reads the secret's line from fd, saying why it could not (where it came from names the source).
bool read_secret_line(int fd, const std::string &where, const char *question, kvt_secret &out)
{
    // Turns each failing status into its own message; errno is still the read's when strerror
    // reads it, because read_line_status restored it.
    const line_status status = read_line_status(fd, out);
    if (status == line_status::read_error) {
        fail_line("cannot read " + where + " for the " + question + ": " + std::strerror(errno));
    } else if (status == line_status::too_long) {
        fail_line("the " + std::string(question) + " from " + where + " is longer than " +
                  std::to_string(max_secret) + " bytes");
    }
    return status == line_status::ok;
}

// A memory BIO over the bytes of the file the user named, read through the bounded reader: a
// regular file, or a FIFO or pipe read to its end; a device, a folder or an oversized input fails at
// once, named with the reason. Null when it cannot be read.
kvt_ptr<BIO> read_input(const char *path, kvt_secret &bytes)
{
    // fifo_ok lets -in name a FIFO or a pipe such as a shell's <(...), read to its end within
    // max_input.
    kvt_read_options named_by_the_user;
    named_by_the_user.fifo_ok = true;
    const kvt_read_result read = kvt_file_read(path, max_input, bytes, named_by_the_user);
    const std::string name = std::string("'") + path + "'";
    switch (read.status) {
    case kvt_read_status::ok:
        // The memory BIO reads the caller's bytes in place, so bytes must outlive the returned
        // BIO; the int cast holds because bytes never exceed max_input (16 MiB).
        return kvt_ptr<BIO>(BIO_new_mem_buf(bytes.c_str(), static_cast<int>(bytes.size())));
    case kvt_read_status::not_regular:
        fail_line(name + " is not a regular file");
        break;
    case kvt_read_status::too_large:
        // max_input >> 20 prints the limit in MiB, 16 here.
        fail_line(name + " is larger than " + std::to_string(max_input >> 20) + " MiB");
        break;
    case kvt_read_status::missing:
    case kvt_read_status::open_failed:
    case kvt_read_status::read_error:
        fail_line("cannot read " + name + ": " + std::strerror(read.error));
        break;
    }
    // An empty pointer tells the caller a message has already been printed.
    return kvt_ptr<BIO>();
}

// Waits until the FIFO fd, opened without blocking, has data or its writer has come and gone, then
// makes its reads block: a read before that would find no writer yet and take it for the end.
bool await_writer(int fd)
{
    // Waits with no timeout; poll is retried on EINTR, and any other poll error returns false with
    // errno left for the caller's message.
    pollfd p{fd, POLLIN, 0};
    while (poll(&p, 1, -1) < 0) {
        if (errno != EINTR) {
            return false;
        }
    }
    // Clearing O_NONBLOCK makes the byte reads in read_line_status wait for data; a non-blocking
    // read with nothing yet would fail with EAGAIN and be taken as a read error.
    const int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

// Asks on the terminal without echo.
bool prompt_tty(const char *question, kvt_secret &out)
{
    // The question goes to /dev/tty and not stdin, so a command whose standard input or output is
    // redirected still asks the person at the terminal.
    const int fd = open("/dev/tty", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        fail_line(std::string("no terminal to ask for the ") + question + "; give it by file:, fd: or env:");
        return false;
    }
    termios old{};
    // When the descriptor is no terminal, the question is still asked, only with echo left on.
    const bool have_term = tcgetattr(fd, &old) == 0;
    if (have_term) {
        termios quiet = old;
        quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
        // TCSAFLUSH also drops input typed before the question, so type-ahead cannot become part
        // of the secret.
        tcsetattr(fd, TCSAFLUSH, &quiet);
    }
    const std::string ask = std::string("Enter ") + question + ": ";
    ssize_t w = write(fd, ask.data(), ask.size());
    const bool ok = read_line(fd, out);
    if (have_term) {
        // Echo is restored before the newline is written, and on every path once the line has been
        // read.
        tcsetattr(fd, TCSAFLUSH, &old);
    }
    // The user's Enter was not echoed, so a newline is written to move the terminal past the
    // question; its result is not checked.
    w = write(fd, "\n", 1);
    (void)w;
    close(fd);
    return ok;
}

// Reads a secret from its source: prompt, file:PATH, fd:N or env:NAME.
bool read_secret(const char *source, const char *question, bool confirm, kvt_secret &out)
{
    // A missing -pin or -password means prompt, the default the usage text names.
    const std::string src = source != nullptr ? source : "prompt";
    if (src == "prompt") {
        if (!prompt_tty(question, out)) {
            return false;
        }
        // A new PIN is asked twice; a failure of the second prompt is reported as differing
        // entries too, and either way the command stops.
        if (confirm) {
            kvt_secret again;
            const std::string q = std::string(question) + " again";
            if (!prompt_tty(q.c_str(), again) || again != out) {
                fail_line(std::string("the two ") + question + " entries differ");
                return false;
            }
        }
        return true;
    }
    // For file:PATH the path is everything after the five-character prefix, e.g. file:/run/pin
    // reads /run/pin.
    if (src.compare(0, 5, "file:") == 0) {
        // Opened without blocking, so that a device cannot hold the command; a FIFO or pipe is
        // then waited on for its writer. The line read stops at max_secret bytes.
        const int fd = open(src.c_str() + 5, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        if (fd < 0) {
            fail_line(std::string("cannot read the file named for the ") + question);
            return false;
        }
        struct stat st {
        };
        // Only a regular file or a FIFO is read; anything else is closed and rejected after the
        // non-blocking open, before any read could wait on it.
        if (fstat(fd, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISFIFO(st.st_mode))) {
            close(fd);
            fail_line("the file '" + src.substr(5) + "' named for the " + question +
                      " is not a regular file");
            return false;
        }
        // A FIFO is read only once a writer has shown up; a regular file is read at once.
        if (S_ISFIFO(st.st_mode) && !await_writer(fd)) {
            fail_line("cannot read file '" + src.substr(5) + "' for the " + question + ": " +
                      std::strerror(errno));
            close(fd);
            return false;
        }
        const bool ok = read_secret_line(fd, "file '" + src.substr(5) + "'", question, out);
        close(fd);
        return ok;
    }
    // fd:N must be all decimal digits in 0..1024: fd:3 reads descriptor 3, while fd:, fd:3x and
    // fd:-1 fail; the descriptor belongs to the caller and is left open.
    if (src.compare(0, 3, "fd:") == 0) {
        char *end = nullptr;
        const long fd = std::strtol(src.c_str() + 3, &end, 10);
        if (end == src.c_str() + 3 || *end != '\0' || fd < 0 || fd > 1024) {
            fail_line(std::string("bad descriptor for the ") + question);
            return false;
        }
        return read_secret_line(static_cast<int>(fd), "descriptor " + std::to_string(fd), question, out);
    }
    // env:NAME takes the whole value, newlines included, with no line splitting; the length is
    // checked after the copy and the copy is cleared when too long.
    if (src.compare(0, 4, "env:") == 0) {
        const char *v = std::getenv(src.c_str() + 4);
        if (v == nullptr) {
            fail_line(std::string("the environment variable named for the ") + question + " is not set");
            return false;
        }
        out.assign(v);
        if (out.size() > max_secret) {
            out.clear();
            fail_line(std::string("the ") + question + " from the environment is longer than " +
                      std::to_string(max_secret) + " bytes");
            return false;
        }
        return true;
    }
    // Any other source text is refused, so a password typed directly after -pin or -password is
    // never used as the secret itself.
    fail_line(std::string("the ") + question +
              " is never taken from the command line: use prompt, file:PATH, fd:N or env:NAME");
    return false;
}

using Args = std::map<std::string, std::string>;

// Options after the verb come as "-name value" pairs stored under name; a later repeat wins, e.g.
// "-in a -in b" keeps b, and an option with no value after it fails.
bool parse_args(int argc, char **argv, Args &args)
{
    for (int i = 2; i < argc; ++i) {
        const std::string opt = argv[i];
        if (opt.size() < 2 || opt[0] != '-' || i + 1 >= argc) {
            fail_line(std::string("unexpected argument '") + argv[i] + "'");
            return false;
        }
        args[opt.substr(1)] = argv[++i];
    }
    return true;
}

// Null when the option was not given; the returned pointer stays valid while args lives and is not
// changed.
const char *arg(const Args &args, const char *name)
{
    const auto it = args.find(name);
    return it != args.end() ? it->second.c_str() : nullptr;
}

// No -keyspec means the exchange key; any value other than exchange or signature fails with a
// message.
bool key_spec_of(const Args &args, DWORD &spec)
{
    const char *v = arg(args, "keyspec");
    if (v == nullptr || std::strcmp(v, "exchange") == 0) {
        spec = AT_KEYEXCHANGE;
        return true;
    }
    if (std::strcmp(v, "signature") == 0) {
        spec = AT_SIGNATURE;
        return true;
    }
    fail_line(std::string("-keyspec takes exchange or signature, not '") + v + "'");
    return false;
}

// True only for the three GOST R 34.10 base key ids; callers take every other key as RSA when
// picking provider and provider type.
bool is_gost(EVP_PKEY *k)
{
    const int id = EVP_PKEY_get_base_id(k);
    return id == NID_id_GostR3410_2001 || id == NID_id_GostR3410_2012_256 || id == NID_id_GostR3410_2012_512;
}

// The certificate's 20-byte SHA-1 as 40 lowercase hex digits, or "?" when the property cannot be
// had; buf holds two digits and their terminator.
std::string sha1_hex(PCCERT_CONTEXT c)
{
    BYTE h[20];
    DWORD n = sizeof(h);
    if (!CertGetCertificateContextProperty(c, CERT_SHA1_HASH_PROP_ID, h, &n)) {
        return "?";
    }
    std::string s;
    char buf[4];
    for (DWORD i = 0; i < n; ++i) {
        std::snprintf(buf, sizeof(buf), "%02x", h[i]);
        s += buf;
    }
    return s;
}

// The subject as RFC 2253 prints it, its characters as they are: console_shown escapes the
// controls among them as it escapes every other steering character.
std::string subject_of(X509 *x)
{
    // RFC 2253 output with the escaping of bytes above 0x7F and of controls turned off, so UTF-8
    // names print as text and console_shown alone deals with controls.
    kvt_ptr<BIO> b(BIO_new(BIO_s_mem()));
    X509_NAME_print_ex(b.get(), X509_get_subject_name(x), 0,
                       XN_FLAG_RFC2253 & ~(ASN1_STRFLGS_ESC_MSB | ASN1_STRFLGS_ESC_CTRL));
    char *data = nullptr;
    // The BIO's bytes are copied by length, so the string needs no terminator in the BIO.
    const long n = BIO_get_mem_data(b.get(), &data);
    return std::string(data, static_cast<size_t>(n));
}

// A container name kept as wide text, in UTF-8 (a surrogate or a code point past Unicode becomes U+FFFD).
std::string utf8_of(const wchar_t *text)
{
    std::string out;
    for (; text != nullptr && *text != L'\0'; ++text) {
        if (!kvt_utf8_append(out, static_cast<char32_t>(*text))) {
            kvt_utf8_append(out, 0xFFFD);
        }
    }
    return out;
}

// Adds cert to store, linked to container when one is named; the container's key must be the
// certificate's.
bool add_cert(const char *store_name, X509 *cert, const char *container, DWORD key_spec)
{
    // i2d_X509 allocates the DER; der_owner frees it on every return below.
    unsigned char *der = nullptr;
    const int len = i2d_X509(cert, &der);
    kvt_mem_ptr<> der_owner(der);
    if (len <= 0) {
        fail_line("cannot encode the certificate");
        return false;
    }
    capi::ContextOwner ctx(CertCreateCertificateContext(X509_ASN_ENCODING, der, static_cast<DWORD>(len)));
    if (ctx.context == nullptr) {
        fail_code("CertCreateCertificateContext", GetLastError());
        return false;
    }
    std::wstring wcontainer;
    std::wstring wprov;
    if (container != nullptr) {
        // The container's public key must equal the certificate's; a mismatch is reported with
        // NTE_BAD_PUBLIC_KEY and nothing is added.
        kvt_ptr<EVP_PKEY> pub(capi_container_public_key(container));
        if (!pub) {
            fail_code("opening the container", GetLastError());
            return false;
        }
        if (EVP_PKEY_eq(pub.get(), X509_get0_pubkey(cert)) != 1) {
            fail_code("matching the container's key with the certificate", NTE_BAD_PUBLIC_KEY);
            return false;
        }
        const bool gost = is_gost(pub.get());
        // Provider name and type both follow the key family, so a GOST key is linked to the GOST
        // provider and any other to the RSA AES one.
        const char *prov = gost ? VELUMARK_GOST_PROV_A : MS_ENH_RSA_AES_PROV_A;
        // UTF-8 is decoded by its lead byte: e.g. "é" is C3 A9, so n is 2, cp starts as 0x03 and
        // becomes (0x03 << 6) | 0x29 = 0xE9.
        for (const char *p = container; *p != '\0';) {
            // Container names are UTF-8; the link keeps them as wide text.
            const auto b = static_cast<unsigned char>(*p);
            const int n = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : 4;
            uint32_t cp = n == 1 ? b : (n == 2 ? b & 0x1Fu : (n == 3 ? b & 0x0Fu : b & 0x07u));
            for (int k = 1; k < n && p[k] != '\0'; ++k) {
                cp = (cp << 6) | (static_cast<unsigned char>(p[k]) & 0x3Fu);
            }
            wcontainer.push_back(static_cast<wchar_t>(cp));
            p += n;
        }
        // The provider name is ASCII, so each byte is widened as it is.
        for (const char *p = prov; *p != '\0'; ++p) {
            wprov.push_back(static_cast<wchar_t>(*p));
        }
        // The pointers point into wcontainer and wprov, which stay alive past the property call
        // that reads them.
        CRYPT_KEY_PROV_INFO info{};
        info.pwszContainerName = &wcontainer[0];
        info.pwszProvName = &wprov[0];
        info.dwProvType = gost ? PROV_VELUMARK_GOST : PROV_RSA_AES;
        info.dwKeySpec = key_spec;
        if (!CertSetCertificateContextProperty(ctx.context, CERT_KEY_PROV_INFO_PROP_ID, 0, &info)) {
            fail_code("CertSetCertificateContextProperty", GetLastError());
            return false;
        }
    }
    capi::StoreOwner store(CertOpenSystemStoreA(0, store_name));
    if (store.store == nullptr) {
        fail_code("CertOpenSystemStoreA", GetLastError());
        return false;
    }
    // REPLACE_EXISTING makes adding the same certificate again succeed, replacing the stored one
    // and its container link.
    const BOOL ok =
        CertAddCertificateContextToStore(store.store, ctx.context, CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
    // The error is read before the handles are released, since closing them could change the last
    // error.
    const DWORD err = GetLastError();
    ctx.reset();
    store.reset();
    if (!ok) {
        fail_code("CertAddCertificateContextToStore", err);
        return false;
    }
    // Success prints the store and subject, both escaped; the certificate's bytes and any key are
    // not printed.
    std::printf("added to store %s: %s\n", console_shown(store_name).c_str(),
                console_shown(subject_of(cert)).c_str());
    return true;
}

// Order matters: arguments are checked and the key is made before any PIN is asked, so a bad type
// or key spec fails without a prompt; the public key is printed only after the container exists.
int cmd_create(const Args &args)
{
    const char *name = arg(args, "container");
    if (name == nullptr) {
        fail_line("create-container needs -container NAME");
        return 1;
    }
    // With no -type a GOST R 34.10-2012 256-bit key is made.
    const std::string type = arg(args, "type") != nullptr ? arg(args, "type") : "gost2012_256";
    DWORD spec = 0;
    if (!key_spec_of(args, spec)) {
        return 1;
    }
    kvt_ptr<EVP_PKEY_CTX> ctx;
    if (type == "rsa") {
        ctx.reset(EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr));
    } else if (type == "gost2001" || type == "gost2012_256" || type == "gost2012_512") {
        // The three GOST names are also the key types' short names, so OBJ_sn2nid turns each into
        // its key id.
        ctx.reset(EVP_PKEY_CTX_new_id(OBJ_sn2nid(type.c_str()), nullptr));
    } else {
        fail_line("unknown key type '" + type + "'");
        return 1;
    }
    const char *paramset = arg(args, "paramset");
    EVP_PKEY *raw = nullptr;
    // GOST keys use -paramset or "A" when absent; RSA keys are always 2048 bits and -paramset is
    // not used for them.
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 ||
        (type != "rsa" &&
         EVP_PKEY_CTX_ctrl_str(ctx.get(), "paramset", paramset != nullptr ? paramset : "A") <= 0) ||
        (type == "rsa" && EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), 2048) <= 0) ||
        EVP_PKEY_keygen(ctx.get(), &raw) != 1) {
        fail_line("key generation failed");
        ERR_print_errors_fp(stderr);
        return 1;
    }
    kvt_ptr<EVP_PKEY> key(raw);
    kvt_secret pin;
    if (!read_secret(arg(args, "pin"), "new PIN", true, pin)) {
        return 1;
    }
    // The PIN is cleared right after the container is created, whatever the result.
    const DWORD rc = capi_create_container(name, type == "rsa" ? PROV_RSA_AES : PROV_VELUMARK_GOST, key.get(),
                                           spec, pin.c_str(), pin.size());
    pin.clear();
    if (rc != ERROR_SUCCESS) {
        fail_code("creating the container", rc);
        return 1;
    }
    const char *out = arg(args, "out");
    // Without -out the PEM public key goes to stdout, which BIO_NOCLOSE keeps open after the BIO
    // is freed.
    kvt_ptr<BIO> bio(out != nullptr ? BIO_new_file(out, "w") : BIO_new_fp(stdout, BIO_NOCLOSE));
    if (!bio || PEM_write_bio_PUBKEY(bio.get(), key.get()) != 1 || BIO_flush(bio.get()) != 1) {
        fail_line("cannot write the public key");
        return 1;
    }
    return 0;
}

// The file is read and checked as PKCS#12 before the password is asked, and the new PIN is asked
// only after the file has opened with that password.
int cmd_import_p12(const Args &args)
{
    const char *in = arg(args, "in");
    if (in == nullptr) {
        fail_line("import-p12 needs -in FILE");
        return 1;
    }
    DWORD spec = 0;
    if (!key_spec_of(args, spec)) {
        return 1;
    }
    kvt_secret bytes;
    kvt_ptr<BIO> bio(read_input(in, bytes));
    if (!bio) {
        return 1;
    }
    kvt_ptr<PKCS12> p12(d2i_PKCS12_bio(bio.get(), nullptr));
    if (!p12) {
        fail_line(std::string("'") + in + "' is not a PKCS#12 file");
        return 1;
    }
    kvt_secret password;
    if (!read_secret(arg(args, "password"), "PKCS#12 password", false, password)) {
        return 1;
    }
    EVP_PKEY *pkey = nullptr;
    X509 *cert = nullptr;
    STACK_OF(X509) *ca = nullptr;
    // The password is cleared right after parsing, and each output is owned before the result is
    // checked, so nothing leaks when parsing fails.
    const int parsed = kvt_PKCS12_parse(p12.get(), password.c_str(), &pkey, &cert, &ca);
    password.clear();
    kvt_ptr<EVP_PKEY> key(pkey);
    kvt_ptr<X509> x(cert);
    kvt_ptr<STACK_OF(X509)> others(ca);
    if (parsed != 1) {
        fail_line("cannot open the PKCS#12 file (wrong password or damaged file)");
        ERR_clear_error();
        return 1;
    }
    // A file holding only certificates, or a key without its certificate, is refused.
    if (!key || !x) {
        fail_line("the PKCS#12 file holds no key with its certificate");
        return 1;
    }
    // An empty -container counts as none; the name is then the certificate's SHA-1 in hex, 40
    // digits, or empty when no context could be made.
    std::string name = arg(args, "container") != nullptr ? arg(args, "container") : "";
    if (name.empty()) {
        unsigned char *der = nullptr;
        const int len = i2d_X509(x.get(), &der);
        const capi::ContextOwner tmp(
            len > 0 ? CertCreateCertificateContext(X509_ASN_ENCODING, der, static_cast<DWORD>(len))
                    : nullptr);
        OPENSSL_free(der);
        name = tmp.context != nullptr ? sha1_hex(tmp.context) : "";
    }
    kvt_secret pin;
    if (!read_secret(arg(args, "pin"), "new PIN", true, pin)) {
        return 1;
    }
    const DWORD rc =
        capi_create_container(name.c_str(), is_gost(key.get()) ? PROV_VELUMARK_GOST : PROV_RSA_AES, key.get(),
                              spec, pin.c_str(), pin.size());
    pin.clear();
    if (rc != ERROR_SUCCESS) {
        fail_code("creating the container", rc);
        return 1;
    }
    // The container name is printed before the certificates are added, so a later failure still
    // shows which container exists.
    std::printf("container %s created\n", console_shown(name).c_str());
    // The leaf goes to "My" linked to the new container with the chosen key spec; the first
    // failing add ends the command with 1.
    if (!add_cert("My", x.get(), name.c_str(), spec)) {
        return 1;
    }
    // Further certificates go to "CA": never to "Root", so that no file makes its own anchors.
    for (int i = 0; i < sk_X509_num(others.get()); ++i) {
        if (!add_cert("CA", sk_X509_value(others.get(), i), nullptr, 0)) {
            return 1;
        }
    }
    return 0;
}

// The file's first certificate is taken as PEM, or else the whole input as DER.
int cmd_add_cert(const Args &args)
{
    const char *store = arg(args, "store");
    const char *in = arg(args, "in");
    if (store == nullptr || in == nullptr) {
        fail_line("add-cert needs -store NAME and -in FILE");
        return 1;
    }
    DWORD spec = 0;
    if (!key_spec_of(args, spec)) {
        return 1;
    }
    kvt_secret bytes;
    kvt_ptr<BIO> bio(read_input(in, bytes));
    if (!bio) {
        return 1;
    }
    kvt_ptr<X509> x(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!x) {
        ERR_clear_error();
        // BIO_reset rewinds the read-only memory BIO, so the DER attempt starts from the first
        // byte that PEM reading consumed.
        BIO_reset(bio.get());
        x.reset(d2i_X509_bio(bio.get(), nullptr));
    }
    if (!x) {
        fail_line(std::string("'") + in + "' holds no certificate");
        return 1;
    }
    // -container is optional here; when given, add_cert checks its key against the certificate
    // before linking.
    return add_cert(store, x.get(), arg(args, "container"), spec) ? 0 : 1;
}

// The data folder comes from VELUMARK_CAPI_ROOT when set and non-empty, else an absolute
// XDG_DATA_HOME, else HOME; with none of them dir stays empty.
int cmd_list()
{
    const char *root = std::getenv("VELUMARK_CAPI_ROOT");
    std::string dir;
    if (root != nullptr && root[0] != '\0') {
        dir = root;
    } else if (const char *xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') {
        dir = std::string(xdg) + "/Velumark/capi";
    } else if (const char *home = std::getenv("HOME"); home != nullptr) {
        dir = std::string(home) + "/.local/share/Velumark/capi";
    }
    // The four standard stores are listed first; other store folders follow, and the lower-case
    // folders of the standard four are skipped so none is listed twice.
    std::vector<std::string> stores = {"My", "CA", "Root", "AddressBook"};
    if (DIR *d = opendir((dir + "/stores").c_str())) {
        while (const dirent *e = readdir(d)) {
            const std::string n = e->d_name;
            if (n[0] != '.' && n != "my" && n != "ca" && n != "root" && n != "addressbook") {
                stores.push_back(n);
            }
        }
        closedir(d);
    }
    int rc = 0;
    for (const std::string &s : stores) {
        // A folder that exists but cannot be listed would open as an empty store: say so instead.
        std::string folder;
        // A store's folder is its name with ASCII letters lowered and other bytes kept, e.g.
        // "AddressBook" lives in "addressbook".
        for (const char ch : s) {
            const auto u = static_cast<unsigned char>(ch);
            folder.push_back(u < 0x80 ? static_cast<char>(std::tolower(u)) : ch);
        }
        const std::string path = dir + "/stores/" + folder;
        // A missing folder is not an error: the store is then opened with OPEN_EXISTING, and a
        // null handle is skipped without output.
        if (DIR *d = opendir(path.c_str())) {
            closedir(d);
        } else if (errno != ENOENT) {
            fail_line("store " + s + ": cannot read its folder '" + path + "': " + std::strerror(errno));
            rc = 1;
            continue;
        }
        const capi::StoreOwner h(CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, 0,
                                               CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_OPEN_EXISTING_FLAG,
                                               s.c_str()));
        if (h.store == nullptr) {
            continue;
        }
        std::printf("store %s\n", console_shown(s).c_str());
        PCCERT_CONTEXT c = nullptr;
        // Passing the previous context to the enumeration releases it, so the loop owns at most
        // one context at a time.
        while ((c = CertEnumCertificatesInStore(h.store, c)) != nullptr) {
            const unsigned char *p = c->pbCertEncoded;
            kvt_ptr<X509> x(d2i_X509(nullptr, &p, static_cast<long>(c->cbCertEncoded)));
            std::printf("  %s  %s", sha1_hex(c).c_str(),
                        x ? console_shown(subject_of(x.get())).c_str() : "?");
            DWORD len = 0;
            // The first call asks only for the size, the second fills a buffer of that size.
            if (CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &len)) {
                std::vector<BYTE> buf(len);
                if (CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, buf.data(), &len)) {
                    const auto *info = reinterpret_cast<const CRYPT_KEY_PROV_INFO *>(buf.data());
                    std::printf("  [container %s]", console_shown(utf8_of(info->pwszContainerName)).c_str());
                }
            }
            std::printf("\n");
        }
    }
    capi::ProvOwner prov;
    // A verify context opens no key; only containers the GOST provider type enumerates are listed,
    // each with its key type or "(no key)".
    if (CryptAcquireContextA(&prov.prov, nullptr, nullptr, PROV_VELUMARK_GOST, CRYPT_VERIFYCONTEXT)) {
        char name[256];
        DWORD len = sizeof(name);
        for (DWORD flags = CRYPT_FIRST;
             CryptGetProvParam(prov.prov, PP_ENUMCONTAINERS, reinterpret_cast<BYTE *>(name), &len, flags);
             flags = 0) {
            kvt_ptr<EVP_PKEY> pub(capi_container_public_key(name));
            std::printf("container %s  %s\n", console_shown(name).c_str(),
                        pub ? OBJ_nid2sn(EVP_PKEY_get_base_id(pub.get())) : "(no key)");
            // len is set back to the buffer size because each call overwrites it with the returned
            // name's length.
            len = sizeof(name);
        }
    }
    // 1 only when some store's folder existed but could not be read; the other stores are still
    // listed.
    return rc;
}

void usage()
{
    std::fprintf(
        stderr,
        "usage: capictl create-container -container NAME [-type gost2012_256|gost2012_512|gost2001|rsa]\n"
        "                                [-paramset SET] [-keyspec exchange|signature] [-pin SRC] "
        "[-out FILE]\n"
        "       capictl import-p12 -in FILE [-container NAME] [-keyspec exchange|signature]\n"
        "                          [-password SRC] [-pin SRC]\n"
        "       capictl add-cert -store NAME -in FILE [-container NAME] [-keyspec exchange|signature]\n"
        "       capictl list\n"
        "SRC: prompt (default, no echo), file:PATH, fd:N or env:NAME\n");
}

} // namespace

// Exits 2 for usage errors (no verb, bad options, unknown verb), 1 for failures, 0 on success; the
// crypto library is set up before any verb runs.
int main(int argc, char **argv)
{
    if (argc < 2) {
        usage();
        return 2;
    }
    if (kvt_OPENSSL_add_all_algorithms_noconf() != 1) {
        fail_line("the crypto library could not be initialised");
        return 1;
    }
    const std::string verb = argv[1];
    Args args;
    if (!parse_args(argc, argv, args)) {
        usage();
        return 2;
    }
    if (verb == "create-container") {
        return cmd_create(args);
    }
    if (verb == "import-p12") {
        return cmd_import_p12(args);
    }
    if (verb == "add-cert") {
        return cmd_add_cert(args);
    }
    if (verb == "list") {
        return cmd_list();
    }
    usage();
    return 2;
}
