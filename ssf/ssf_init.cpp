/*
 * The toolkit's one-time initialization and its configuration file "WinSSF.cfg" (see ssf_init.h).
 */
#include "ssf_init.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <variant>

#include <gnu/libc-version.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <iniparser.h>
#include <openssl/crypto.h>

#include "kvt_init.h"
#include "base/kvt_file.h"
#include "base/kvt_secret.h"
#include "kvt_version.h"
#include "pk7_enh_sig.h"
#include "ssf.h"
#include "ssf_password_cache.h"
#include "trace_log.h"

namespace
{

constexpr const char kFunc[] = "init_lib";
constexpr const char kConfigFileName[] = "WinSSF.cfg";
constexpr const char kToolkitLogTag[] = "Kestrow-SSF (Velumark Assembly)";
constexpr const char kFallbackLogTag[] = "Kestrow-SSF";
constexpr const char kRevisionInfo[] = "Revision number: 626 Repository URL: ssf/trunk";
constexpr const char kVersionText[] =
    "Kestrow-SSF Client Win32 Version 1.14.0.626 (Velumark Assembly); Used Russian cryptography "
    "standards: GOST R 34.11-2012, GOST R 34.10-2012, GOST R 34.11-94, GOST R 34.10-2001, GOST 28147-89";

/* The API mutex exists before the first entry point waits on it. */
std::recursive_mutex g_api_mutex;

/* init_lib's own lock: two first calls in two threads initialise once. */
std::mutex g_init_mutex;
std::atomic<bool> g_initialized{false};

/* The configuration and what set_tsp_server / set_ocsp_server did before the file was read. */
std::mutex g_config_mutex;
/*
 * The current snapshot, replaced as a whole under g_config_mutex. Made at its first use, so that a
 * call from another module's static initializer finds it.
 */
std::shared_ptr<const SsfConfig> &config_store()
{
    static std::shared_ptr<const SsfConfig> config = std::make_shared<const SsfConfig>();
    return config;
}
bool g_tsp_server_set = false;
bool g_ocsp_server_set = false;

const char *on_off(bool on)
{
    return on ? "on" : "off";
}

/* The password cache is emptied at the start of the initialization. */
void clear_users_of_password_cache()
{
    ClearUsers();
}

/*
 * iniparser's messages carry the offending line itself, which may hold a secret: only the kind of
 * error, the file and the line number are logged.
 */
int ini_error_callback(const char *format, ...)
{
    if (format == nullptr) {
        return 0;
    }
    std::string kind;
    const char *file = nullptr;
    int line = -1;
    va_list args;
    va_start(args, format);
    for (const char *p = format; *p != '\0'; p++) {
        if (*p != '%') {
            if (file == nullptr && line < 0 && *p != '\n') {
                kind.push_back(*p);
            }
            continue;
        }
        p++;
        if (*p == 's' && file == nullptr) {
            file = va_arg(args, const char *);
        } else if (*p == 'd' && line < 0) {
            line = va_arg(args, int);
            break; /* what follows the line number is the line's text */
        } else {
            break;
        }
    }
    va_end(args);
    /* "iniparser: syntax error in " -> "iniparser: syntax error" */
    const size_t in_pos = kind.rfind(" in ");
    if (in_pos != std::string::npos && in_pos + 4 == kind.size()) {
        kind.erase(in_pos);
    }
    while (!kind.empty() && (kind.back() == ' ' || kind.back() == ':')) {
        kind.pop_back();
    }
    if (line >= 0) {
        log_error("%s() : %s in '%s', line %d", kFunc, kind.c_str(),
                  loggable_text(file != nullptr ? file : "").c_str(), line);
    } else if (file != nullptr) {
        log_error("%s() : %s '%s'", kFunc, kind.c_str(), loggable_text(file).c_str());
    } else {
        log_error("%s() : %s", kFunc, kind.c_str());
    }
    return 0;
}

/* The largest WinSSF.cfg read: far above any real configuration. */
constexpr size_t kMaxConfigFile = size_t{1} << 20;

/*
 * Reads the configuration file through the bounded reader and checks its bytes before iniparser
 * parses it; false after an ERROR record. iniparser reads each line into a buffer of 1024 bytes: a
 * longer line stops it with its own "input line too long" record, but a NUL byte ends the line's
 * text where it stands, so that on a last line without a line end the rest of the value would be
 * dropped without a word. Such a file is refused here instead. The bytes hold passwords: they are
 * held as a secret, wiped after the check.
 */
bool check_config_bytes(const std::string &config_file)
{
    kvt_secret bytes;
    const kvt_read_result read = kvt_file_read(config_file, kMaxConfigFile, bytes);
    if (read.status == kvt_read_status::not_regular) {
        log_error("%s() 0.4 : '%s' is not a regular file: the configuration cannot be read", kFunc,
                  loggable_text(config_file).c_str());
        return false;
    }
    if (read.status == kvt_read_status::too_large) {
        log_error("%s() 0.6 : '%s' is larger than %zu bytes: the configuration cannot be read", kFunc,
                  loggable_text(config_file).c_str(), kMaxConfigFile);
        return false;
    }
    if (!read) {
        log_error("%s() 0.5 : couldn't parse file '%s'", kFunc, loggable_text(config_file).c_str());
        return false;
    }
    const char *const text = bytes.c_str();
    const char *const nul = static_cast<const char *>(std::memchr(text, '\0', bytes.size()));
    if (nul != nullptr) {
        const long line = 1 + std::count(text, nul, '\n');
        log_error("%s() 0.7 : '%s' holds a NUL byte in line %ld: the configuration cannot be read", kFunc,
                  loggable_text(config_file).c_str(), line);
        return false;
    }
    return true;
}

/* The parsed file holds passwords: its values are wiped before it is freed. */
struct DictionaryFree {
    void operator()(dictionary *d) const noexcept
    {
        for (ssize_t i = 0; i < d->size; i++) {
            if (d->val[i] != nullptr) {
                OPENSSL_cleanse(d->val[i], std::strlen(d->val[i]));
            }
        }
        iniparser_freedict(d);
    }
};
using DictionaryPtr = std::unique_ptr<dictionary, DictionaryFree>;

/* Splits a value into words of letters, digits and "_" (cert_check_options: whole words). */
std::vector<std::string> words_of(const std::string &value)
{
    std::vector<std::string> words;
    std::string word;
    for (const char c : value) {
        const unsigned char u = static_cast<unsigned char>(c);
        if ((u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || u == '_') {
            word.push_back(c);
        } else if (!word.empty()) {
            words.push_back(word);
            word.clear();
        }
    }
    if (!word.empty()) {
        words.push_back(word);
    }
    return words;
}

/* A decimal integer of digits only, 0 to INT_MAX. */
bool parse_config_int(const std::string &text, int *value)
{
    if (text.empty()) {
        return false;
    }
    long long v = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        v = v * 10 + (c - '0');
        if (v > INT_MAX) {
            return false;
        }
    }
    *value = static_cast<int>(v);
    return true;
}

bool is_host_char(char c)
{
    const unsigned char u = static_cast<unsigned char>(c);
    return (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || u == '-' ||
           u == '.' || u == '_';
}

/*
 * proxy:proxy_url: ["http://"] host or "[" IPv6 "]", then optionally ":" and a port of 1 to 65535,
 * then optionally a path, which is dropped. Returns "" and fills host and port, or the reason the
 * value is refused. User information is refused (credentials belong in proxy:proxy_login_pwd) and
 * the reason does not repeat the value then.
 */
std::string parse_proxy_url(const std::string &value, std::string *host, std::string *port,
                            bool *has_userinfo)
{
    *has_userinfo = false;
    size_t pos = 0;
    const size_t scheme_end = value.find("://");
    if (scheme_end != std::string::npos) {
        std::string scheme = value.substr(0, scheme_end);
        for (char &c : scheme) {
            if (c >= 'A' && c <= 'Z') {
                c = static_cast<char>(c - 'A' + 'a');
            }
        }
        pos = scheme_end + 3;
        const size_t auth_end = value.find_first_of("/?#", pos);
        if (value.substr(pos, auth_end == std::string::npos ? std::string::npos : auth_end - pos).find('@') !=
            std::string::npos) {
            *has_userinfo = true;
            return "it holds user information";
        }
        if (scheme != "http") {
            return "the scheme is not http";
        }
    } else if (value.compare(0, 2, "//") == 0) {
        pos = 2;
    }
    const size_t auth_end = value.find_first_of("/?#", pos);
    const std::string authority =
        value.substr(pos, auth_end == std::string::npos ? std::string::npos : auth_end - pos);
    if (authority.find('@') != std::string::npos) {
        *has_userinfo = true;
        return "it holds user information";
    }
    std::string h;
    std::string rest;
    if (!authority.empty() && authority[0] == '[') {
        const size_t close = authority.find(']');
        if (close == std::string::npos) {
            return "the IPv6 address has no closing bracket";
        }
        h = authority.substr(1, close - 1);
        rest = authority.substr(close + 1);
        if (h.empty() || h.find_first_not_of("0123456789abcdefABCDEF:.") != std::string::npos) {
            return "bad IPv6 address";
        }
        if (!rest.empty() && rest[0] != ':') {
            return "bad text after the IPv6 address";
        }
    } else {
        const size_t colon = authority.find(':');
        h = authority.substr(0, colon);
        rest = colon == std::string::npos ? std::string() : authority.substr(colon);
        if (h.empty()) {
            return "no host";
        }
        for (const char c : h) {
            if (!is_host_char(c)) {
                return "bad host name";
            }
        }
    }
    std::string p;
    if (!rest.empty()) {
        p = rest.substr(1);
        int n = 0;
        if (p.size() > 5 || !parse_config_int(p, &n) || n < 1 || n > 65535) {
            return "bad port";
        }
    }
    *host = h;
    *port = p;
    return std::string();
}

/* ---- The keys of "WinSSF.cfg" ------------------------------------------------------------------- */

/* A row that reads the file itself (or only writes lines): it gets the row's key, which may be NULL. */
using ReadKeyFn = void (*)(const dictionary *dict, const char *key, SsfConfig *config);

/* Where a key's value goes; the member's type says how its text is read. */
using KeyTarget = std::variant<bool SsfConfig::*, int SsfConfig::*, std::string SsfConfig::*,
                               std::optional<std::string> SsfConfig::*, kvt_secret SsfConfig::*, ReadKeyFn>;

/*
 * One key of the file. Its lines are written after "init_lib() : ", with "{}" standing for the value
 * as it then is (a switch as 'on' or 'off'); the lines of secrets have no "{}".
 */
struct ConfigKey {
    const char *key; /* "section:key" */
    KeyTarget target;
    const char *step;                /* the step of its "parameter not found" line; NULL: no such line */
    const char *given;               /* the line when the key is in the file; NULL: none */
    const char *absent = nullptr;    /* the line after "not found"; NULL: none */
    const char *fallback = nullptr;  /* the value when the key is absent; NULL keeps SsfConfig's */
    const char *not_found_tail = ""; /* what the "parameter not found" line adds */
};

/* The value a line shows: secrets and rows that read the file themselves show nothing. */
std::string shown(const SsfConfig &config, bool SsfConfig::*member)
{
    return on_off(config.*member);
}
std::string shown(const SsfConfig &config, int SsfConfig::*member)
{
    return std::to_string(config.*member);
}
std::string shown(const SsfConfig &config, std::string SsfConfig::*member)
{
    return config.*member;
}
std::string shown(const SsfConfig &config, std::optional<std::string> SsfConfig::*member)
{
    return (config.*member).value_or(std::string());
}
std::string shown(const SsfConfig &, kvt_secret SsfConfig::*)
{
    return std::string();
}
std::string shown(const SsfConfig &, ReadKeyFn)
{
    return std::string();
}

/* A switch is on only for the exact value "yes". */
void store(const ConfigKey &, const std::string &text, bool SsfConfig::*member, SsfConfig *config)
{
    config->*member = text == "yes";
}

/* A number that is not decimal digits up to INT_MAX keeps the value it replaces, with an ERROR record. */
void store(const ConfigKey &row, const std::string &text, int SsfConfig::*member, SsfConfig *config)
{
    int n = 0;
    if (parse_config_int(text, &n)) {
        config->*member = n;
    } else {
        log_error("%s() %s.1 : '%s' is not a number from 0 to %d: '%s', %d is kept", kFunc, row.step, row.key,
                  INT_MAX, loggable_text(text).c_str(), config->*member);
    }
}

void store(const ConfigKey &, const std::string &text, std::string SsfConfig::*member, SsfConfig *config)
{
    config->*member = text;
}

void store(const ConfigKey &, const std::string &text, std::optional<std::string> SsfConfig::*member,
           SsfConfig *config)
{
    config->*member = text;
}

void store(const ConfigKey &, const std::string &text, kvt_secret SsfConfig::*member, SsfConfig *config)
{
    config->*member = kvt_secret(text);
}

void store(const ConfigKey &, const std::string &, ReadKeyFn, SsfConfig *) {}

/* Writes line with value (as a log line may hold it) in place of its "{}"; nothing for a NULL line. */
void write_key_line(const char *line, const std::string &value)
{
    if (line == nullptr) {
        return;
    }
    std::string text = line;
    const size_t mark = text.find("{}");
    if (mark != std::string::npos) {
        text.replace(mark, 2, loggable_text(value));
    }
    log_write("%s() : %s", kFunc, text.c_str());
}

/* Reads the key of one row into config and writes its lines. The value read is wiped afterwards. */
void read_key(const dictionary *dict, const ConfigKey &row, SsfConfig *config)
{
    const auto show = [&row, config] {
        return std::visit([config](auto target) { return shown(*config, target); }, row.target);
    };
    std::optional<std::string> value = ovn_get_parameter(dict, row.key);
    if (value) {
        std::visit([&](auto target) { store(row, *value, target, config); }, row.target);
        OPENSSL_cleanse(value->data(), value->size());
        write_key_line(row.given, show());
        return;
    }
    if (row.step != nullptr) {
        log_write("%s() %s : '%s' parameter not found%s", kFunc, row.step, row.key, row.not_found_tail);
    }
    if (row.fallback != nullptr) {
        std::visit([&](auto target) { store(row, row.fallback, target, config); }, row.target);
    }
    write_key_line(row.absent, show());
}

/* The checks common:cert_check_options switches on: the whole words "check_chain" and "check_crl". */
void apply_check_options(const dictionary *, const char *, SsfConfig *config)
{
    if (config->cert_check_options) {
        for (const std::string &w : words_of(*config->cert_check_options)) {
            config->check_chain = config->check_chain || w == "check_chain";
            config->check_crl = config->check_crl || w == "check_crl";
        }
    }
    log_write("%s() 6 : Certificate check options :", kFunc);
    log_write("%s() : \tEnd certificate validity", kFunc);
    if (config->check_chain) {
        log_write("%s() : \tCertificate chain validity", kFunc);
    }
    if (config->check_crl) {
        log_write("%s() : \tCRL validity", kFunc);
    }
}

/* common:crl_protocols: read only when CRLs are checked. */
void read_crl_protocols(const dictionary *dict, const char *key, SsfConfig *config)
{
    if (!config->check_crl) {
        return;
    }
    const std::optional<std::string> protocols = ovn_get_parameter(dict, key);
    if (!protocols) {
        log_write("%s(): '%s' parameter not found", kFunc, key);
        return;
    }
    ssf_list_node *list = list_create();
    if (list != nullptr && split_string_to_list(list, protocols->c_str()) >= 0) {
        for (ssf_list_node *n = list_next(list); n != nullptr; n = list_next(n)) {
            config->crl_protocols.emplace_back(static_cast<const char *>(n->data));
        }
    } else {
        log_error("%s() 7 : no memory for the CRL protocol list", kFunc);
    }
    list_free(list, std::free);
    log_write("%s(): supported CRL protocols:", kFunc);
    int i = 1;
    for (const std::string &p : config->crl_protocols) {
        log_write("%s(): \t%d)\t'%s'", kFunc, i++, loggable_text(p).c_str());
    }
}

/* The encoding of the application's texts is fixed: the file does not set it, the log names it. */
void log_local_encoding(const dictionary *, const char *, SsfConfig *config)
{
    log_write("%s() : local encoding is '%s'", kFunc, loggable_text(config->local_encoding).c_str());
}

/* Debug mode takes effect at once. The crypto library of 3.0 has no memory debugging: debug mode is
 * debug lines and hex dumps. */
void apply_debug_mode(const dictionary *, const char *, SsfConfig *config)
{
    log_set_debug_mode(config->debug_mode ? 1 : 0);
}

/* proxy:proxy_url: used only when it parses; a value with user information is not repeated in the log. */
void read_proxy_url(const dictionary *dict, const char *key, SsfConfig *config)
{
    const std::optional<std::string> url = ovn_get_parameter(dict, key);
    if (!url) {
        log_write("%s() 25 : '%s' parameter not found", kFunc, key);
        log_write("%s() : proxy is NOT USED", kFunc);
        return;
    }
    std::string host;
    std::string port;
    bool has_userinfo = false;
    const std::string why = parse_proxy_url(*url, &host, &port, &has_userinfo);
    if (!why.empty()) {
        if (has_userinfo) {
            log_error("%s() 25.1 : '%s' not usable: %s", kFunc, key, why.c_str());
        } else {
            log_error("%s() 25.1 : '%s' value '%s' not usable: %s", kFunc, key, loggable_text(*url).c_str(),
                      why.c_str());
        }
        log_write("%s() : proxy is NOT USED", kFunc);
        return;
    }
    config->proxy_url = *url;
    config->proxy_host = host;
    config->proxy_port = port;
    log_write("%s() : '%s' is: host = '%s', port = '%s'", kFunc, loggable_text(*url).c_str(),
              loggable_text(host).c_str(), loggable_text(port).c_str());
}

/* Every key in the order it is read and logged. */
const ConfigKey kConfigKeys[] = {
    /* common:write_log has no effect and no line. */
    {"common:write_log", &SsfConfig::write_log, nullptr, nullptr},
    {"common:cert_check_options", &SsfConfig::cert_check_options, "5", nullptr},
    {nullptr, &apply_check_options, nullptr, nullptr},
    {"common:crl_protocols", &read_crl_protocols, nullptr, nullptr},
    {"cades:tsp_server", &SsfConfig::tsp_server, "9", "TSP server: '{}'", nullptr, nullptr,
     ", default TSP server will be used"},
    {"cades:tsp_server_2012", &SsfConfig::tsp_server_2012, "9.1", "TSP 2012 server: '{}'", nullptr, nullptr,
     ", default TSP server will be used"},
    {"cades:ocsp_server", &SsfConfig::ocsp_server, "10", "OCSP server: '{}'", nullptr, nullptr,
     ", default OCSP server will be used"},
    {"common:use_profile_timestamp", &SsfConfig::use_profile_timestamp, "12", "use_profile_timestamp is '{}'",
     "use_profile_timestamp is '{}'"},
    {"common:default_password", &SsfConfig::default_password, "14", "default_password used",
     "default_password NOT used"},
    {nullptr, &log_local_encoding, nullptr, nullptr},
    {"common:server_encoding", &SsfConfig::server_encoding, "15", "server_encoding is '{}'",
     "server_encoding is '{}'"},
    {"common:use_func_mutex", &SsfConfig::use_func_mutex, "16", "use_func_mutex is '{}'",
     "use_func_mutex is '{}'"},
    {"common:use_heapdump", &SsfConfig::use_heapdump, "17", "use_heapdump is '{}'", "use_heapdump is '{}'"},
    {"common:debug_mode", &SsfConfig::debug_mode, "18", "debug_mode is '{}'", "debug_mode is '{}'"},
    {nullptr, &apply_debug_mode, nullptr, nullptr},
    {"common:default_verify_name", &SsfConfig::default_verify_name, "20", "default_verify_name is '{}'",
     "default_verify_name is NOT USED"},
    {"cades:max_tsp_ocsp_diff", &SsfConfig::max_tsp_ocsp_diff, "21", "max_tsp_ocsp_diff = {}"},
    {"cades:default_crl_url", &SsfConfig::default_crl_url, "22", "default_crl_url is '{}'",
     "default_crl_url is NOT USED"},
    {"cades:default_crl_url_2012", &SsfConfig::default_crl_url_2012, "22.1", "default_crl_url_2012 is '{}'",
     "default_crl_url_2012 is NOT USED"},
    {"common:password_caching", &SsfConfig::password_caching, "23", "password_caching is '{}'",
     "password_caching is '{}'"},
    {"cades:use_only_default_crl_url", &SsfConfig::use_only_default_crl_url, "24",
     "use_only_default_crl_url is '{}'", "use_only_default_crl_url is '{}'"},
    {"proxy:proxy_url", &read_proxy_url, nullptr, nullptr},
    {"proxy:proxy_login_pwd", &SsfConfig::proxy_login_pwd, "26", "proxy_login_pwd is used",
     "proxy_login_pwd is NOT USED"},
    {"cades:disable_ocsp_issuer_check", &SsfConfig::disable_ocsp_issuer_check, "27",
     "disable_ocsp_issuer_check is '{}'", "disable_ocsp_issuer_check is '{}'"},
    {"common:verify_use_signing_time", &SsfConfig::verify_use_signing_time, "28",
     "verify_use_signing_time is '{}'", "verify_use_signing_time is '{}'"},
    {"cades:disable_cades_crl_using", &SsfConfig::disable_cades_crl_using, "29",
     "disable_cades_crl_using is '{}'", "disable_cades_crl_using is '{}'"},
    {"common:use_csp_crypto", &SsfConfig::use_csp_crypto, "30", "use_csp_crypto is '{}'",
     "use_csp_crypto is '{}'"},
    {"dorel:dorel_urls", &SsfConfig::dorel_urls, "31", "dorel_urls is '{}'"},
    /* Credentials are never logged: only whether they are set. */
    {"dorel:dorel_login", &SsfConfig::dorel_login, "32", "dorel_login is set"},
    {"dorel:dorel_password", &SsfConfig::dorel_password, "33", "dorel_password is set"},
    {"dorel:dorel_namespace", &SsfConfig::dorel_namespace, nullptr, "dorel_namespace is '{}'",
     "dorel_namespace is '{}'", DOREL_DEFAULT_SERVICE_NS},
    {"common:verify_use_sha1_id", &SsfConfig::verify_use_sha1_id, "34", "verify_use_sha1_id is '{}'"},
    {"cades:max_ocsp_age", &SsfConfig::max_ocsp_age, "35", "max_ocsp_age = {}"},
    {"common:use_profile_password_encryption", &SsfConfig::use_profile_password_encryption, "36",
     "use_profile_password_encryption is '{}'", "use_profile_password_encryption is '{}'"},
    /* The key of encrypted profile passwords: only whether it was set goes into the log. */
    {"common:password_encryption_key", &SsfConfig::password_encryption_key, nullptr,
     "password_encryption_key is 'set'", "password_encryption_key is 'default'"},
};

/* Reads every key into config, logging each as it goes. */
void read_config(const dictionary *dict, SsfConfig *config)
{
    for (const ConfigKey &row : kConfigKeys) {
        if (const ReadKeyFn *read = std::get_if<ReadKeyFn>(&row.target)) {
            (*read)(dict, row.key, config);
        } else {
            read_key(dict, row, config);
        }
    }
}

/* The whole initialization; 0 or -1 (see init_lib). Runs under g_init_mutex. */
int initialize()
{
    clear_users_of_password_cache();

    const std::string log_path = get_log_file_path();
    if (!log_path.empty()) {
        log_open(log_path.c_str(), kToolkitLogTag, 0);
    }

    log_debug("init_lib()!!!!!!");
    const char *const config_dir = get_config_dir();
    log_debug("config_dir=%s", config_dir);
    const std::string config_file = std::string(config_dir) + "/" + kConfigFileName;
    log_debug("config_file=%s", loggable_text(config_file).c_str());

    DictionaryPtr dict;
    struct stat st {
    };
    if (stat(config_file.c_str(), &st) != 0) {
        const int err = errno;
        if (err != ENOENT && err != ENOTDIR) {
            log_error("%s() 0.3 : stat( '%s' ) failed, errno = %d (%s): the configuration cannot be read",
                      kFunc, loggable_text(config_file).c_str(), err, std::strerror(err));
            return -1;
        }
        const std::string fallback = get_fallback_log_file_path();
        if (!fallback.empty()) {
            log_open(fallback.c_str(), kFallbackLogTag, 0);
        }
        log_error("stat( '%s' ) failed, errno = %d (%s)", loggable_text(config_file).c_str(), err,
                  std::strerror(err));
    } else {
        if (!S_ISREG(st.st_mode)) {
            log_error("%s() 0.4 : '%s' is not a regular file: the configuration cannot be read", kFunc,
                      loggable_text(config_file).c_str());
            return -1;
        }
        if (!check_config_bytes(config_file)) {
            return -1;
        }
        iniparser_set_error_callback(ini_error_callback);
        dict.reset(iniparser_load(config_file.c_str()));
        if (dict == nullptr) {
            log_error("%s() 0.5 : couldn't parse file '%s'", kFunc, loggable_text(config_file).c_str());
            return -1;
        }
    }

    log_write("%s(): Revision info: '%s'", kFunc, get_ssf_revision_info());
    log_write("%s(): Version info: '%s'", kFunc, kVersionText);
    log_write("config_dir = '%s'", config_dir);
    log_write("config_file = '%s'", loggable_text(config_file).c_str());

    if (!kvt_OPENSSL_add_all_algorithms_noconf()) {
        log_error("%s() 3 : kvt_OPENSSL_add_all_algorithms_noconf() failed", kFunc);
        log_crypto_errors();
        return -1;
    }
    tzset();

    log_write("%s(): QUENNEL revision info: '%s'", kFunc, toolkit_revision_text());
    log_write("%s(): libiconv revision info: '%s'", kFunc, gnu_get_libc_version());

    if (SSF_register_additional_OIDS() != 0) {
        log_error("%s() 4.1 : SSF_register_additional_OIDS() failed", kFunc);
        return -1;
    }

    SsfConfig config;
    read_config(dict.get(), &config);
    {
        const std::lock_guard<std::mutex> lock(g_config_mutex);
        /* What the application set before the file was read stands. */
        if (g_tsp_server_set) {
            config.tsp_server = config_store()->tsp_server;
        }
        if (g_ocsp_server_set) {
            config.ocsp_server = config_store()->ocsp_server;
        }
        config_store() = std::make_shared<const SsfConfig>(std::move(config));
    }
    return 0;
}

void set_server(const char *func, const char *what, std::optional<std::string> SsfConfig::*field,
                bool *set_flag, const char *url)
{
    {
        const std::lock_guard<std::mutex> lock(g_config_mutex);
        /* Readers keep the snapshot they took: the change is a new one. */
        auto changed = std::make_shared<SsfConfig>(*config_store());
        if (url != nullptr) {
            (*changed).*field = std::string(url);
        } else {
            ((*changed).*field).reset();
        }
        config_store() = std::move(changed);
        *set_flag = true;
    }
    if (url != nullptr) {
        log_write("%s() : %s is now '%s'", func, what, loggable_text(url).c_str());
    } else {
        log_write("%s() : %s is now not set", func, what);
    }
}

} // namespace

extern "C" int init_lib(void)
{
    if (g_initialized.load(std::memory_order_acquire)) {
        return 0;
    }
    const std::lock_guard<std::mutex> lock(g_init_mutex);
    if (g_initialized.load(std::memory_order_relaxed)) {
        return 0;
    }
    if (initialize() != 0) {
        return -1;
    }
    g_initialized.store(true, std::memory_order_release);
    return 0;
}

bool ssf_is_initialized()
{
    return g_initialized.load(std::memory_order_acquire);
}

std::shared_ptr<const SsfConfig> ssf_config()
{
    const std::lock_guard<std::mutex> lock(g_config_mutex);
    return config_store();
}

bool ssf_config_use_func_mutex()
{
    const std::lock_guard<std::mutex> lock(g_config_mutex);
    return config_store()->use_func_mutex;
}

std::recursive_mutex &ssf_api_mutex()
{
    return g_api_mutex;
}

std::optional<std::string> ovn_get_parameter(const struct _dictionary_ *dict, const char *key)
{
    if (dict == nullptr || key == nullptr) {
        return std::nullopt;
    }
    const char *const value = iniparser_getstring(dict, key, nullptr);
    if (value == nullptr) {
        return std::nullopt;
    }
    return std::string(value);
}

const char *get_config_dir(void)
{
    return ".";
}

std::string ssf_home_dir()
{
    const char *const home = std::getenv("HOME");
    if (home != nullptr && home[0] != '\0') {
        return home;
    }
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    if (size <= 0) {
        size = 16384;
    }
    std::vector<char> buf(static_cast<size_t>(size));
    struct passwd pw {
    };
    struct passwd *found = nullptr;
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && found->pw_dir[0] != '\0') {
        return found->pw_dir;
    }
    return std::string();
}

std::string get_log_file_path()
{
    const std::string home = ssf_home_dir();
    return home.empty() ? std::string() : home + "/Velumark-CSP.log";
}

std::string get_sap_work_dir()
{
    const std::string home = ssf_home_dir();
    if (home.empty()) {
        log_write("can't find environment var '%s'", "HOME");
        return std::string();
    }
    const std::string dir = home + "/SapWorkDir";
    /* Private to the user: it holds the toolkit's fallback log and working files. */
    mkdir(dir.c_str(), 0700);
    return dir;
}

std::string get_fallback_log_file_path()
{
    const std::string dir = get_sap_work_dir();
    return dir.empty() ? std::string() : dir + "/kestrow-ssf-client.log";
}

int split_string_to_list(ssf_list_node *list, const char *text)
{
    if (list == nullptr || text == nullptr) {
        return -1;
    }
    int count = 0;
    const char *p = text;
    while (*p != '\0') {
        while (*p == ' ' || *p == '\t') {
            p++;
        }
        const char *const start = p;
        while (*p != '\0' && *p != ' ' && *p != '\t') {
            p++;
        }
        if (p == start) {
            continue;
        }
        const size_t len = static_cast<size_t>(p - start);
        char *const word = static_cast<char *>(std::malloc(len + 1));
        if (word == nullptr) {
            return -1;
        }
        std::memcpy(word, start, len);
        word[len] = '\0';
        ssf_list_node *const node = list_node_create(word);
        if (node == nullptr) {
            std::free(word);
            return -1;
        }
        list_push(list, node);
        count++;
    }
    return count;
}

const char *ssf_version_text(void)
{
    return kVersionText;
}

extern "C" const char *get_ssf_revision_info(void)
{
    return kRevisionInfo;
}

extern "C" void set_tsp_server(const char *url)
{
    set_server("set_tsp_server", "tsp_server", &SsfConfig::tsp_server, &g_tsp_server_set, url);
}

extern "C" void set_ocsp_server(const char *url)
{
    set_server("set_ocsp_server", "ocsp_server", &SsfConfig::ocsp_server, &g_ocsp_server_set, url);
}
