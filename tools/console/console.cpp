/*
 * Console plumbing of stampctl and statusctl: start-up, messages, files, URLs (RFC 3986) and
 * HTTP/1.0 connections (RFC 1945) over TCP or TLS (RFC 8446, SNI per RFC 6066, 3); and text from
 * outside as every console program shows it (capictl too): UTF-8 as RFC 3629 defines it, the
 * general categories of Unicode 15.0.
 */
#include "console.h"

#include "kvt_init.h"

#include "base/kvt_utf8.h"

#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/ocsp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace
{

// Shared plumbing for the console programs: argument parsing and dispatch to a verb, error and
// status messages, a certificate store, input files, an output file that is only kept on success,
// captured stdout, and HTTP request round trips over a network connection. Every piece of text
// from outside (formatted messages, library error lines, argv[0], captured stdout) passes through
// console_shown before reaching the terminal. Controls, format characters and separators are
// escaped, and invalid UTF-8 bytes are shown as hex. The three verb runners each check their
// options, read or build the data, and write it only at the end through console_output or
// console_finish_stdout.
std::string vformat(const char *fmt, va_list ap)
{
    va_list copy;
    // The list is walked twice, once to measure and once to print, and a va_list cannot be reused
    // after vsnprintf consumes it, so the measuring pass works on a copy.
    va_copy(copy, ap);
    const int len = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    // A negative length signals an encoding error and zero an empty result, and both give an empty
    // string.
    if (len <= 0) {
        return "";
    }
    // One byte is added for the NUL that vsnprintf writes and is dropped again from the result;
    // for example "%d" with 42 measures 2 and uses a 3-byte buffer.
    std::vector<char> buf(static_cast<size_t>(len) + 1);
    std::vsnprintf(buf.data(), buf.size(), fmt, ap);
    return std::string(buf.data(), static_cast<size_t>(len));
}

// The list must end with a nullptr entry, and words match only if they are exactly equal.
bool in_list(const char *const *list, const char *word)
{
    for (; *list != nullptr; ++list) {
        if (std::strcmp(*list, word) == 0) {
            return true;
        }
    }
    return false;
}

/* The format characters (general category Cf) of Unicode 15.0, as ranges of code points. */
struct code_range {
    // Both bounds are inclusive, so a single code point has first equal to last.
    char32_t first;
    char32_t last;
};

constexpr code_range kFormatCharacters[] = {
    {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},
    {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},   {0x200B, 0x200F},   {0x202A, 0x202E},
    {0x2060, 0x2064},   {0x2066, 0x206F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
    {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
    {0xE0020, 0xE007F},
};

/* Characters that steer how a terminal lays text out, or that it obeys, rather than shows: the
 * controls (Cc), the format characters (Cf) and the line and paragraph separators (Zl, Zp). */
bool is_steering(char32_t c)
{
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029) {
        return true;
    }
    for (const code_range &range : kFormatCharacters) {
        if (c >= range.first && c <= range.last) {
            return true;
        }
    }
    return false;
}

/* The program's name for the usage text: argv[0] after its last path separator. */
const char *program_name(const char *argv0)
{
    // A null argv0 yields an empty name.
    const char *name = argv0 != nullptr ? argv0 : "";
    for (const char *p = name; *p != '\0'; ++p) {
        // Both separators count, so "C:\tools\x.exe" and "/usr/bin/x.exe" both give "x.exe", and a
        // trailing separator gives an empty name.
        if (*p == '/' || *p == '\\') {
            name = p + 1;
        }
    }
    return name;
}

} // namespace

std::string console_shown(std::string_view text)
{
    std::string shown;
    shown.reserve(text.size());
    size_t at = 0;
    while (at < text.size()) {
        char32_t c = 0;
        const size_t length = kvt_utf8_sequence(text, at, &c);
        char escape[16];
        // A zero length escapes just the one byte and moves on by one, so a single bad byte does
        // not hide the valid text after it.
        if (length == 0) {
            std::snprintf(escape, sizeof escape, "\\x%02X",
                          static_cast<unsigned>(static_cast<unsigned char>(text[at])));
            shown += escape;
            ++at;
            continue;
        }
        if (is_steering(c)) {
            std::snprintf(escape, sizeof escape, c > 0xFFFF ? "\\U%08X" : "\\u%04X",
                          static_cast<unsigned>(c));
            shown += escape;
        } else {
            shown.append(text.substr(at, length));
        }
        at += length;
    }
    return shown;
}

// The result points into the map's own string, so it stays valid only while this object and that
// entry do, and it is null when the option was not given.
const char *console_args::value(const char *option) const
{
    const auto it = values.find(option);
    return it == values.end() ? nullptr : it->second.c_str();
}

void console_msg(const char *func, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    const std::string text = vformat(fmt, ap);
    va_end(ap);
    // Only the formatted text is escaped, so file names and other arguments cannot steer the
    // terminal, while the "func : " prefix and the line end are written as they are.
    std::fprintf(stderr, "%s : %s\n", func, console_shown(text).c_str());
    std::fflush(stderr);
}

void console_line(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    const std::string text = vformat(fmt, ap);
    va_end(ap);
    std::fprintf(stderr, "%s\n", console_shown(text).c_str());
    std::fflush(stderr);
}

void console_print_errors()
{
    ERR_print_errors_cb(
        [](const char *line, size_t length, void *) {
            std::string_view text(line, length);
            if (!text.empty() && text.back() == '\n') {
                text.remove_suffix(1);
            }
            std::fprintf(stderr, "%s\n", console_shown(text).c_str());
            return 1;
        },
        nullptr);
    std::fflush(stderr);
}

int console_init()
{
    // Both initialisers always run, and the result is true only when each returned 1.
    const int crypto = kvt_OPENSSL_add_all_algorithms_noconf();
    const int ssl = OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_LOAD_SSL_STRINGS, nullptr);
    return crypto == 1 && ssl == 1;
}

// A null ca_file leaves the store without loaded certificates instead of failing. Each failure
// prints the caller's own text from texts and then the library errors, and returns nullptr.
kvt_ptr<X509_STORE> console_store(const char *func, const char *ca_file, const console_store_texts &texts)
{
    kvt_ptr<X509_STORE> store(X509_STORE_new());
    if (!store) {
        console_msg(func, "%s", texts.create_failed);
        console_print_errors();
        return nullptr;
    }
    X509_LOOKUP *lookup = X509_STORE_add_lookup(store.get(), X509_LOOKUP_file());
    if (lookup == nullptr) {
        console_msg(func, "%s", texts.lookup_failed);
        console_print_errors();
        return nullptr;
    }
    if (ca_file != nullptr && X509_LOOKUP_load_file(lookup, ca_file, X509_FILETYPE_PEM) != 1) {
        // The message is assembled as before-text, the quoted path, then after-text.
        console_msg(func, "%s'%s'%s", texts.load_failed_before, ca_file, texts.load_failed_after);
        console_print_errors();
        return nullptr;
    }
    return store;
}

/* The usage text: its "Usage:" line with the program's name, then the program's commands. */
void print_usage(const char *commands, const char *name)
{
    std::fputs("\n\nUsage: ", stdout);
    // The name comes from argv and is escaped, while the commands text is printed exactly as
    // given.
    std::fputs(console_shown(name).c_str(), stdout);
    std::fputs(" [COMMAND] [OPTIONS]...\n\n", stdout);
    std::fputs(commands, stdout);
}

int console_main(int argc, char **argv, const console_program &program)
{
    // The banner goes out before any parsing, so it appears even when the arguments are rejected.
    std::fprintf(program.banner_to_stderr ? stderr : stdout, "%s\n\n", program.banner);
    std::fflush(program.banner_to_stderr ? stderr : stdout);
    const char *name = program_name(argc > 0 ? argv[0] : nullptr);
    const auto usage = [&] {
        print_usage(program.usage, name);
        std::fflush(stdout);
    };
    // A failed initialisation is reported, but the run still goes on.
    if (!console_init()) {
        console_line("failed to initialise the crypto library");
        console_print_errors();
    }
    ERR_load_crypto_strings();

    console_args args;
    const console_verb *verb = nullptr;
    // Each argument is matched first against verbs, then value options, then flags. A later verb
    // replaces an earlier one and a repeated value option overwrites its value, so "sign -in a -in
    // b" runs sign with -in set to b.
    for (int i = 1; i < argc; ++i) {
        const char *arg = argv[i];
        const console_verb *named = program.verbs;
        // The verb table ends with an entry whose name is null.
        while (named->name != nullptr && std::strcmp(named->name, arg) != 0) {
            ++named;
        }
        if (named->name != nullptr) {
            verb = named;
            args.verb = arg;
        } else if (in_list(program.values, arg)) {
            // A value option given as the last argument has no value, so the usage text is shown
            // and -1 returned.
            if (i + 1 >= argc) {
                usage();
                return -1;
            }
            // The next argument is taken as the value whatever it looks like, even when it names
            // another option.
            args.values[arg] = argv[++i];
        } else if (in_list(program.flags, arg)) {
            args.flags.insert(arg);
        } else {
            console_line("Unrecognized parameter: '%s'", arg);
            usage();
            return -1;
        }
    }
    if (verb == nullptr) {
        console_line("No command specified");
        usage();
        return -1;
    }
    // The verb's result becomes the exit value, and only 0 prints "OK!".
    const int rc = verb->run(args);
    console_line(rc == 0 ? "OK!" : "FAILED!");
    return rc;
}

console_bio console_open(const char *func, const char *path, bool write)
{
    // Binary mode keeps the bytes exactly as they are on platforms that translate line ends.
    console_bio bio(BIO_new_file(path, write ? "wb" : "rb"));
    if (!bio) {
        console_msg(func, "failed to open file '%s' for %s", path, write ? "writing" : "reading");
    }
    return bio;
}

console_output::~console_output()
{
    discard();
}

// After this, bio_ is null, so a later commit returns false.
void console_output::discard()
{
    BIO_free_all(bio_);
    bio_ = nullptr;
    file_.discard();
}

bool console_output::open(const char *func, const char *path, const char *input)
{
    // Device and inode are compared, so the same file reached through another path or a link is
    // caught. If either stat fails, for example because the output does not exist yet, the open
    // goes ahead.
    struct stat out_st, in_st;
    if (input != nullptr && stat(path, &out_st) == 0 && stat(input, &in_st) == 0 &&
        out_st.st_dev == in_st.st_dev && out_st.st_ino == in_st.st_ino) {
        console_msg(func, "output file '%s' is the input file", path);
        return false;
    }
    /* The file gets the mode that a plain create would have given it. */
    const mode_t mask = umask(0);
    umask(mask);
    if (file_.open(path, 0666 & ~mask)) {
        /* Buffered as a stdio stream would be: the writers print piece by piece. */
        BIO *const fd = BIO_new_fd(file_.fd(), BIO_NOCLOSE);
        BIO *const buffer = fd != nullptr ? BIO_new(BIO_f_buffer()) : nullptr;
        if (buffer != nullptr) {
            bio_ = BIO_push(buffer, fd);
        } else {
            // If the buffer cannot be made, the fd BIO is freed on its own and bio_ stays null.
            BIO_free(fd);
        }
    }
    if (bio_ == nullptr) {
        discard();
        console_msg(func, "failed to open file '%s' for writing", path);
        return false;
    }
    return true;
}

bool console_output::commit()
{
    if (bio_ == nullptr) {
        return false;
    }
    // Buffered data reaches the file only on flush, so file_.commit runs only after a successful
    // flush, and a failed flush discards the file.
    const bool flushed = BIO_flush(bio_) == 1;
    BIO_free_all(bio_);
    bio_ = nullptr;
    if (!flushed) {
        file_.discard();
        return false;
    }
    return file_.commit();
}

console_bio console_stdout()
{
    // Output is collected in memory so that console_finish_stdout can escape it before it reaches
    // the terminal.
    return console_bio(BIO_new(BIO_s_mem()));
}

bool console_finish_stdout(BIO *out)
{
    char *data = nullptr;
    const long size = BIO_get_mem_data(out, &data);
    // A negative size is treated as empty.
    const std::string_view printed(data, size > 0 ? static_cast<size_t>(size) : 0);
    std::string shown;
    shown.reserve(printed.size());
    size_t start = 0;
    while (start < printed.size()) {
        const size_t feed = printed.find('\n', start);
        const size_t end = feed == std::string_view::npos ? printed.size() : feed + 1;
        size_t text_end = feed == std::string_view::npos ? end : feed;
        // The text_end > start guard keeps an empty line ("\n") from reading before its start.
        if (text_end > start && feed != std::string_view::npos && printed[text_end - 1] == '\r') {
            --text_end;
        }
        shown += console_shown(printed.substr(start, text_end - start));
        shown.append(printed.substr(text_end, end - text_end));
        start = end;
    }
    const bool written = std::fwrite(shown.data(), 1, shown.size(), stdout) == shown.size();
    (void)BIO_reset(out);
    // Success needs the whole write, the flush and a clean stream error state.
    return written && std::fflush(stdout) == 0 && std::ferror(stdout) == 0;
}

bool console_parse_url(const char *url, console_url *out)
{
    return net_parse_url(url, out);
}

int console_timeout()
{
    return net_timeout();
}

console_bio console_connect(const char *func, const console_url &url, int timeout)
{
    // Messages from the connection code are routed through console_msg under the caller's func,
    // and on failure the library error queue is printed as well.
    console_bio conn =
        net_connect(url, timeout, [func](const std::string &line) { console_msg(func, "%s", line.c_str()); });
    if (!conn) {
        console_print_errors();
    }
    return conn;
}

void console_report_timeout(const char *func, const console_url &url, int timeout, time_t deadline)
{
    // The timeout is reported only when the deadline has really passed, and other failures get no
    // timeout line.
    if (time(nullptr) >= deadline) {
        console_msg(func, "timed out after %d seconds waiting for host = '%s', port = '%s'", timeout,
                    url.host.c_str(), url.port.c_str());
    }
}

console_bio console_stdout(const char *func)
{
    console_bio out = console_stdout();
    if (!out) {
        console_msg(func, "failed to open stdout");
    }
    return out;
}

const char *console_input_file(const char *func, const console_args &args)
{
    const char *in = args.value("-in");
    if (in == nullptr) {
        console_msg(func, "no input file specified");
    }
    return in;
}

int console_make_request(const console_args &args, const console_maker &verb)
{
    // The steps run in order: -out is checked, the verb prepares, the digest is looked up, the
    // request is built, and only then is the output opened, so nothing is written unless a request
    // exists.
    static const char func[] = "make_request";
    const char *out = args.value("-out");
    if (out == nullptr) {
        console_msg(func, "no output file specified");
        return -1;
    }
    if (!verb.prepare(func, args)) {
        return -1;
    }
    // Without -md_alg the digest is the one OpenSSL names SN_id_GostR3411_94, and any name is
    // resolved through EVP_get_digestbyname, so an unknown name fails.
    const char *md_name = args.value("-md_alg") != nullptr ? args.value("-md_alg") : SN_id_GostR3411_94;
    const EVP_MD *md = EVP_get_digestbyname(md_name);
    if (md == nullptr) {
        console_msg(func, "failed to create digest alg");
        return -1;
    }
    const int made = verb.build(md);
    // A build result of 0 prints the generic message, and any other value other than 1 fails
    // without it.
    if (made != 1) {
        if (made == 0) {
            console_msg(func, "failed to create query");
        }
        return -1;
    }
    console_output output;
    // Passing -in keeps the request from overwriting its own input file.
    if (!output.open(func, out, args.value("-in"))) {
        return -1;
    }
    // If writing fails, commit is skipped, and the output's destructor discards the file.
    if (!verb.write(output.bio()) || !output.commit()) {
        console_msg(func, "%s", verb.write_failed);
        return -1;
    }
    return 0;
}

int console_print_input(const console_args &args, const console_printer &verb)
{
    // The input is read in full before anything is printed, and the printed text goes to memory
    // first, so it can be escaped on its way to stdout.
    const char *in = console_input_file(verb.func, args);
    if (in == nullptr) {
        return -1;
    }
    console_bio input = console_open(verb.func, in, false);
    if (!input) {
        return -1;
    }
    if (!verb.read(input.get())) {
        console_msg(verb.func, "%s", verb.parse_failed);
        return -1;
    }
    console_bio out = console_stdout(verb.func);
    if (!out) {
        return -1;
    }
    if (!verb.print(out.get()) || !console_finish_stdout(out.get())) {
        console_msg(verb.func, "%s", verb.print_failed);
        return -1;
    }
    return 0;
}

int console_send_request(const console_args &args, const console_sendreq &verb)
{
    static const char func[] = "send_request";
    const char *in = args.value("-in");
    const char *out = args.value("-out");
    const char *url_text = args.value("-url");
    // All three options are checked before any file or connection is opened.
    if (in == nullptr) {
        console_msg(func, "no input file specified");
        return -1;
    }
    if (out == nullptr) {
        console_msg(func, "no output file specified");
        return -1;
    }
    if (url_text == nullptr) {
        console_msg(func, "%s", verb.url_missing);
        return -1;
    }
    {
        // The inner block closes the input before the network exchange starts.
        console_bio input = console_open(func, in, false);
        if (!input) {
            return -1;
        }
        if (!verb.read(input.get())) {
            console_msg(func, "%s", verb.read_failed);
            console_print_errors();
            return -1;
        }
    }
    console_url url;
    if (!console_parse_url(url_text, &url)) {
        console_msg(func, "failed to parse URL '%s'", url_text);
        console_print_errors();
        return -1;
    }
    const int timeout = console_timeout();
    console_bio conn = console_connect(func, url, timeout);
    if (!conn) {
        return -1;
    }
    // The deadline is counted from after the connect, so the time spent connecting is not part of
    // it.
    const time_t deadline = time(nullptr) + timeout;
    const int got = verb.exchange(conn.get(), url, timeout, deadline);
    // An exchange result of 0 means no response and gets the timeout check and the messages. Every
    // result other than 1 fails.
    if (got == 0) {
        console_report_timeout(func, url, timeout, deadline);
        console_msg(func, "%s", verb.no_response);
        console_print_errors();
    }
    if (got != 1) {
        return -1;
    }
    // The output file is opened only after a response has arrived.
    console_output output;
    if (!output.open(func, out, in)) {
        return -1;
    }
    if (!verb.write(output.bio()) || !output.commit()) {
        console_msg(func, "%s", verb.write_failed);
        return -1;
    }
    return 0;
}
