/*
 * Console plumbing shared by stampctl (RFC 3161 time-stamp client) and statusctl (RFC 6960 OCSP
 * client): start-up and command-line scanning, the message writer and error dump, file BIOs, URL
 * splitting, and connections to HTTP/1.0 (RFC 1945) servers over TCP or TLS with time-outs; and
 * console_shown, through which every console program (capictl too) prints text from outside.
 */
#ifndef VELUMARK_TOOLS_CONSOLE_H
#define VELUMARK_TOOLS_CONSOLE_H

#include <openssl/bio.h>
#include <openssl/evp.h>

#include <cstddef>
#include <cstdio>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "net/kvt_net.h"
#include "base/kvt_file.h"
#include "base/kvt_ptr.h"

using console_bio = kvt_ptr<BIO>;

/* Largest HTTP response (head and body) a client accepts from a server. */
constexpr size_t CONSOLE_MAX_RESPONSE = NET_MAX_RESPONSE;

/* Default connect and read time-out in seconds; VELUMARK_NET_TIMEOUT overrides it. */
constexpr int CONSOLE_DEFAULT_TIMEOUT = NET_DEFAULT_TIMEOUT;

/*
 * console_shown returns text (bytes meant as UTF-8: a name, a path, a printed certificate field)
 * as a console shows text from outside, on one line that a terminal neither reorders nor obeys,
 * as the desktop program's windows show it: control characters (C0 with the line break and the
 * tab, DEL, C1), format characters (the bidirectional controls, zero-width characters, ...) and
 * line and paragraph separators are written "\uXXXX" ("\U00XXXXXX" beyond the basic plane), upper
 * case hex; a byte that does not begin a valid UTF-8 sequence (an overlong form, a surrogate, past
 * U+10FFFF, or cut short) is written "\xNN"; every other character, Cyrillic included, stays as
 * it is.
 */
std::string console_shown(std::string_view text);

/*
 * console_msg writes one diagnostic line to standard error: func, " : " and the formatted text
 * through console_shown (the paths and names in it are from outside). The text is never cut.
 */
void console_msg(const char *func, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

/* console_line writes the formatted text through console_shown and a line feed to standard error. */
void console_line(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

/*
 * console_print_errors prints the crypto library's error queue to standard error, each line
 * through console_shown (the library's error data may name files), and empties it.
 */
void console_print_errors();

/* The command line as scanned: the last verb, the value options given, the flags given. */
struct console_args {
    std::string verb;
    std::map<std::string, std::string> values;
    std::set<std::string> flags;

    /* value returns the option's value, or null when the option was not given. */
    const char *value(const char *option) const;
    bool flag(const char *option) const { return flags.count(option) != 0; }
};

/* A verb and what runs it (returning 0 or -1). */
struct console_verb {
    const char *name;
    int (*run)(const console_args &args);
};

/* A console program: its texts and the words its command line knows. */
struct console_program {
    const char *banner;        /* first line of output, e.g. "stampctl utility" */
    bool banner_to_stderr;     /* else standard output */
    const char *usage;         /* the commands, printed after "Usage: NAME [COMMAND] [OPTIONS]..." */
    const console_verb *verbs; /* ended by an entry with a null name */
    const char *const *values; /* options that take the next argument; null-terminated */
    const char *const *flags;  /* options that take none; null-terminated */
};

/*
 * console_main runs a console program: banner, crypto library initialisation, left-to-right
 * scan of the arguments (the last verb wins, a later value replaces an earlier one), then the
 * verb and "OK!" or "FAILED!". Returns the process exit code: the verb's result, or -1 with the
 * usage text for a command line it cannot use.
 */
int console_main(int argc, char **argv, const console_program &program);

/* console_init initialises the crypto library and the project's engines; 1 on success. */
int console_init();

/*
 * console_open opens path through a file BIO in mode "rb" or "wb"; on failure it writes
 * "failed to open file '%s' for reading|writing" under func and returns null.
 */
console_bio console_open(const char *func, const char *path, bool write);

/* What a program writes when a step of console_store fails; the file's name goes between
 * load_failed_before and load_failed_after, in single quotes. */
struct console_store_texts {
    const char *create_failed;
    const char *lookup_failed;
    const char *load_failed_before;
    const char *load_failed_after;
};

/*
 * console_store returns a certificate store that looks certificates up in the PEM file ca_file
 * (none loaded when ca_file is null), or null after writing the failing step's text under func's
 * name and the library's errors.
 */
kvt_ptr<X509_STORE> console_store(const char *func, const char *ca_file, const console_store_texts &texts);

/*
 * console_output writes a file through a temporary file beside it and an atomic rename, so that
 * a failed run leaves no partial file and an existing file is replaced only by a complete one.
 */
class console_output
{
  public:
    console_output() = default;
    ~console_output();
    console_output(const console_output &) = delete;
    console_output &operator=(const console_output &) = delete;

    /*
     * open starts the file; it refuses (with "output file '%s' is the input file") a path that
     * names the same file as input (which may be null), and writes "failed to open file '%s' for
     * writing" under func when the temporary file cannot be made. Returns true on success.
     */
    bool open(const char *func, const char *path, const char *input);
    BIO *bio() const { return bio_; }
    /* commit flushes, syncs and closes the file and renames it into place; false on any failure. */
    bool commit();

  private:
    void discard();

    kvt_file_writer file_;
    BIO *bio_ = nullptr; /* buffered, over file_'s descriptor */
};

/* The parts of an http or https URL. */
using console_url = net_url;

/* A verb that prints the object in the -in file. */
struct console_printer {
    const char *func;                    /* reporting function name */
    const char *parse_failed;            /* message when read fails */
    const char *print_failed;            /* message when print fails */
    std::function<bool(BIO *in)> read;   /* parses the file; false when it does not parse */
    std::function<bool(BIO *out)> print; /* prints to standard output; false on failure */
};

/*
 * console_print_input runs such a verb; it writes "no input file specified", the open failure,
 * parse_failed, "failed to open stdout" or print_failed under func. Returns 0 or -1.
 */
int console_print_input(const console_args &args, const console_printer &verb);

/* What a client's "sendreq" verb does beyond the steps every client shares. */
struct console_sendreq {
    const char *url_missing;           /* message for a missing -url */
    const char *read_failed;           /* message when the request file does not parse */
    const char *no_response;           /* message when the exchange yields no response */
    const char *write_failed;          /* message when the response cannot be written */
    std::function<bool(BIO *in)> read; /* parses the request file; false when it does not parse */
    /*
     * exchange sends the request over conn and keeps the response: 1 with a response, 0 without
     * (the error queue says why), -1 when it failed and has written its own message.
     */
    std::function<int(BIO *conn, const console_url &url, int timeout, time_t deadline)> exchange;
    std::function<bool(BIO *out)> write; /* writes the kept response; false on failure */
};

/*
 * console_send_request runs "sendreq": -in, -out and -url must be given; the request file is
 * read, the URL split, the server connected, the exchange run within the time-out and the
 * response written to -out. Every failure writes its message under "send_request" (with the
 * error dump where the library has more to say). Returns 0 or -1.
 */
int console_send_request(const console_args &args, const console_sendreq &verb);

/*
 * console_stdout returns a BIO that gathers a printout for standard output, or null; the printout
 * reaches standard output at console_finish_stdout. The crypto library's printers copy names and
 * extension texts of certificates as they are, so a printout is shown through console_shown.
 */
console_bio console_stdout();

/* The same, writing "failed to open stdout" under func when there is none. */
console_bio console_stdout(const char *func);

/*
 * console_input_file returns the -in option's value, or null after writing "no input file
 * specified" under func.
 */
const char *console_input_file(const char *func, const console_args &args);

/* What a client's "makereq" verb does beyond the steps every client shares. */
struct console_maker {
    const char *write_failed; /* message when the request cannot be written */
    /* checks and reads the verb's inputs, writing its messages under func; false ends the verb */
    std::function<bool(const char *func, const console_args &args)> prepare;
    /*
     * build makes the request with the digest: 1 made, 0 not made ("failed to create query" is
     * written), -1 not made and its own message written.
     */
    std::function<int(const EVP_MD *md)> build;
    std::function<bool(BIO *out)> write; /* writes the request; false on failure */
};

/*
 * console_make_request runs "makereq" under "make_request": -out must be given; then the verb's
 * inputs, the digest that -md_alg names (GOST R 34.11-94 without it), the request made, and the
 * request written to -out through console_output (never over the -in file). Returns 0 or -1.
 */
int console_make_request(const console_args &args, const console_maker &verb);

/*
 * console_finish_stdout writes what out (a BIO of console_stdout) gathered to standard output, each
 * line through console_shown with its line end ("\n" or "\r\n") kept, and returns true when
 * everything reached it. A failed write of buffered output may surface only in the stream's error
 * flag, so that flag is checked too.
 */
bool console_finish_stdout(BIO *out);

/*
 * console_parse_url splits an absolute http:// or https:// URL (default ports 80 and 443,
 * default path "/"). Returns false for any other URL, one without a host, or a bad port.
 */
bool console_parse_url(const char *url, console_url *out);

/* console_timeout returns the connect and read time-out in seconds (VELUMARK_NET_TIMEOUT). */
int console_timeout();

/*
 * console_connect connects to the URL's host and port within the time-out, and for https
 * verifies the server's certificate against the default trust store (SSL_CERT_FILE and
 * SSL_CERT_DIR override it) and its name against the host, sending the host as SNI. The BIO is
 * non-blocking: use console_read and console_write. On failure it writes the message under func,
 * dumps the error queue and returns null.
 */
console_bio console_connect(const char *func, const console_url &url, int timeout);

/*
 * console_write writes all len bytes before the deadline (time(NULL) scale); console_read reads
 * up to size bytes and returns their count, 0 at the end of the stream, or -1 on an error or
 * when the deadline passes (net_write and net_read).
 */
inline bool console_write(BIO *bio, const void *data, size_t len, time_t deadline)
{
    return net_write(bio, data, len, deadline);
}
inline int console_read(BIO *bio, void *buf, int size, time_t deadline)
{
    return net_read(bio, buf, size, deadline);
}

/*
 * console_report_timeout writes "timed out after %d seconds waiting for host = '%s', port = '%s'"
 * under func when the deadline has passed, so that a stalled server is named as such.
 */
void console_report_timeout(const char *func, const console_url &url, int timeout, time_t deadline);

#endif
