/*
 * The toolkit's one-time initialization and its configuration file "WinSSF.cfg" (see ssf_init.h).
 */
#include "ssf_init.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include <gnu/libc-version.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <iniparser.h>
#include <openssl/crypto.h>

#include "kvt_init.h"
#include "kvt_version.h"
#include "dorel_utils.h"
#include "pk7_enh_sig.h"
#include "ssf.h"
#include "ssf_keys.h"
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
        log_error("%s() : %s in '%s', line %d", kFunc, kind.c_str(), file != nullptr ? file : "", line);
    } else if (file != nullptr) {
        log_error("%s() : %s '%s'", kFunc, kind.c_str(), file);
    } else {
        log_error("%s() : %s", kFunc, kind.c_str());
    }
    return 0;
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

/* Reads every key into config, logging each as it goes. */
void read_config(const dictionary *dict, SsfConfig *config)
{
    const auto text_key = [dict](const char *key) { return ovn_get_parameter(dict, key); };
    const auto bool_key = [dict](const char *key, const char *step, bool *value) {
        const std::optional<std::string> v = ovn_get_parameter(dict, key);
        if (!v) {
            log_write("%s() %s : '%s' parameter not found", kFunc, step, key);
            return false;
        }
        *value = *v == "yes";
        return true;
    };
    const auto int_key = [dict](const char *key, const char *step, int *value) {
        const std::optional<std::string> v = ovn_get_parameter(dict, key);
        if (!v) {
            log_write("%s() %s : '%s' parameter not found", kFunc, step, key);
            return false;
        }
        int n = 0;
        if (parse_config_int(*v, &n)) {
            *value = n;
        } else {
            log_error("%s() %s.1 : '%s' is not a number from 0 to %d: '%s', %d is kept", kFunc, step, key,
                      INT_MAX, v->c_str(), *value);
        }
        return true;
    };

    /* common:write_log is read only when the file exists; it has no effect. */
    if (dict != nullptr) {
        config->write_log = text_key("common:write_log");
    }

    config->cert_check_options = text_key("common:cert_check_options");
    if (!config->cert_check_options) {
        log_write("%s() 5 : '%s' parameter not found", kFunc, "common:cert_check_options");
    } else {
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

    if (config->check_crl) {
        const std::optional<std::string> protocols = text_key("common:crl_protocols");
        if (!protocols) {
            log_write("%s(): '%s' parameter not found", kFunc, "common:crl_protocols");
        } else {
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
                log_write("%s(): \t%d)\t'%s'", kFunc, i++, p.c_str());
            }
        }
    }

    config->tsp_server = text_key("cades:tsp_server");
    if (config->tsp_server) {
        log_write("%s() : TSP server: '%s'", kFunc, config->tsp_server->c_str());
    } else {
        log_write("%s() 9 : '%s' parameter not found, default TSP server will be used", kFunc,
                  "cades:tsp_server");
    }
    config->tsp_server_2012 = text_key("cades:tsp_server_2012");
    if (config->tsp_server_2012) {
        log_write("%s() : TSP 2012 server: '%s'", kFunc, config->tsp_server_2012->c_str());
    } else {
        log_write("%s() 9.1 : '%s' parameter not found, default TSP server will be used", kFunc,
                  "cades:tsp_server_2012");
    }
    config->ocsp_server = text_key("cades:ocsp_server");
    if (config->ocsp_server) {
        log_write("%s() : OCSP server: '%s'", kFunc, config->ocsp_server->c_str());
    } else {
        log_write("%s() 10 : '%s' parameter not found, default OCSP server will be used", kFunc,
                  "cades:ocsp_server");
    }

    bool_key("common:use_profile_timestamp", "12", &config->use_profile_timestamp);
    log_write("%s() : use_profile_timestamp is '%s'", kFunc, on_off(config->use_profile_timestamp));

    {
        std::optional<std::string> pwd = text_key("common:default_password");
        if (pwd) {
            config->default_password = kvt_secret(*pwd);
            OPENSSL_cleanse(pwd->data(), pwd->size());
            log_write("%s() : default_password %s", kFunc, "used");
        } else {
            log_write("%s() 14 : '%s' parameter not found", kFunc, "common:default_password");
            log_write("%s() : default_password %s", kFunc, "NOT used");
        }
    }

    log_write("%s() : local encoding is '%s'", kFunc, config->local_encoding.c_str());

    if (const std::optional<std::string> enc = text_key("common:server_encoding")) {
        config->server_encoding = *enc;
    } else {
        log_write("%s() 15 : '%s' parameter not found", kFunc, "common:server_encoding");
    }
    log_write("%s() : server_encoding is '%s'", kFunc, config->server_encoding.c_str());

    bool_key("common:use_func_mutex", "16", &config->use_func_mutex);
    log_write("%s() : use_func_mutex is '%s'", kFunc, on_off(config->use_func_mutex));
    bool_key("common:use_heapdump", "17", &config->use_heapdump);
    log_write("%s() : use_heapdump is '%s'", kFunc, on_off(config->use_heapdump));
    bool_key("common:debug_mode", "18", &config->debug_mode);
    log_write("%s() : debug_mode is '%s'", kFunc, on_off(config->debug_mode));
    /* The crypto library of 3.0 has no memory debugging: debug mode is debug lines and hex dumps. */
    log_set_debug_mode(config->debug_mode ? 1 : 0);

    config->default_verify_name = text_key("common:default_verify_name");
    if (config->default_verify_name) {
        log_write("%s() : default_verify_name is '%s'", kFunc, config->default_verify_name->c_str());
    } else {
        log_write("%s() 20 : '%s' parameter not found", kFunc, "common:default_verify_name");
        log_write("%s() : default_verify_name is NOT USED", kFunc);
    }

    if (int_key("cades:max_tsp_ocsp_diff", "21", &config->max_tsp_ocsp_diff)) {
        log_write("%s() : max_tsp_ocsp_diff = %d", kFunc, config->max_tsp_ocsp_diff);
    }

    config->default_crl_url = text_key("cades:default_crl_url");
    if (config->default_crl_url) {
        log_write("%s() : default_crl_url is '%s'", kFunc, config->default_crl_url->c_str());
    } else {
        log_write("%s() 22 : '%s' parameter not found", kFunc, "cades:default_crl_url");
        log_write("%s() : default_crl_url is NOT USED", kFunc);
    }
    config->default_crl_url_2012 = text_key("cades:default_crl_url_2012");
    if (config->default_crl_url_2012) {
        log_write("%s() : default_crl_url_2012 is '%s'", kFunc, config->default_crl_url_2012->c_str());
    } else {
        log_write("%s() 22.1 : '%s' parameter not found", kFunc, "cades:default_crl_url_2012");
        log_write("%s() : default_crl_url_2012 is NOT USED", kFunc);
    }

    bool_key("common:password_caching", "23", &config->password_caching);
    log_write("%s() : password_caching is '%s'", kFunc, on_off(config->password_caching));
    bool_key("cades:use_only_default_crl_url", "24", &config->use_only_default_crl_url);
    log_write("%s() : use_only_default_crl_url is '%s'", kFunc, on_off(config->use_only_default_crl_url));

    if (const std::optional<std::string> url = text_key("proxy:proxy_url")) {
        std::string host;
        std::string port;
        bool has_userinfo = false;
        const std::string why = parse_proxy_url(*url, &host, &port, &has_userinfo);
        if (why.empty()) {
            config->proxy_url = *url;
            config->proxy_host = host;
            config->proxy_port = port;
            log_write("%s() : '%s' is: host = '%s', port = '%s'", kFunc, url->c_str(), host.c_str(),
                      port.c_str());
        } else {
            if (has_userinfo) {
                log_error("%s() 25.1 : '%s' not usable: %s", kFunc, "proxy:proxy_url", why.c_str());
            } else {
                log_error("%s() 25.1 : '%s' value '%s' not usable: %s", kFunc, "proxy:proxy_url",
                          url->c_str(), why.c_str());
            }
            log_write("%s() : proxy is NOT USED", kFunc);
        }
    } else {
        log_write("%s() 25 : '%s' parameter not found", kFunc, "proxy:proxy_url");
        log_write("%s() : proxy is NOT USED", kFunc);
    }

    {
        std::optional<std::string> login_pwd = text_key("proxy:proxy_login_pwd");
        if (login_pwd) {
            config->proxy_login_pwd = kvt_secret(*login_pwd);
            OPENSSL_cleanse(login_pwd->data(), login_pwd->size());
            log_write("%s() : proxy_login_pwd is used", kFunc);
        } else {
            log_write("%s() 26 : '%s' parameter not found", kFunc, "proxy:proxy_login_pwd");
            log_write("%s() : proxy_login_pwd is NOT USED", kFunc);
        }
    }

    bool_key("cades:disable_ocsp_issuer_check", "27", &config->disable_ocsp_issuer_check);
    log_write("%s() : disable_ocsp_issuer_check is '%s'", kFunc, on_off(config->disable_ocsp_issuer_check));
    bool_key("common:verify_use_signing_time", "28", &config->verify_use_signing_time);
    log_write("%s() : verify_use_signing_time is '%s'", kFunc, on_off(config->verify_use_signing_time));
    bool_key("cades:disable_cades_crl_using", "29", &config->disable_cades_crl_using);
    log_write("%s() : disable_cades_crl_using is '%s'", kFunc, on_off(config->disable_cades_crl_using));
    bool_key("common:use_csp_crypto", "30", &config->use_csp_crypto);
    log_write("%s() : use_csp_crypto is '%s'", kFunc, on_off(config->use_csp_crypto));

    config->dorel_urls = text_key("dorel:dorel_urls");
    if (config->dorel_urls) {
        log_write("%s() : dorel_urls is '%s'", kFunc, config->dorel_urls->c_str());
    } else {
        log_write("%s() 31 : '%s' parameter not found", kFunc, "dorel:dorel_urls");
    }
    /* Credentials are never logged: only whether they are set. */
    const struct {
        const char *key;
        const char *name;
        const char *step;
        kvt_secret *secret;
    } credentials[] = {
        {"dorel:dorel_login", "dorel_login", "32", &config->dorel_login},
        {"dorel:dorel_password", "dorel_password", "33", &config->dorel_password},
    };
    for (const auto &c : credentials) {
        std::optional<std::string> v = text_key(c.key);
        if (v) {
            *c.secret = kvt_secret(*v);
            OPENSSL_cleanse(v->data(), v->size());
            log_write("%s() : %s is set", kFunc, c.name);
        } else {
            log_write("%s() %s : '%s' parameter not found", kFunc, c.step, c.key);
        }
    }
    const std::optional<std::string> ns = text_key("dorel:dorel_namespace");
    config->dorel_namespace = ns ? *ns : DOREL_DEFAULT_SERVICE_NS;
    log_write("%s() : dorel_namespace is '%s'", kFunc, config->dorel_namespace.c_str());

    if (bool_key("common:verify_use_sha1_id", "34", &config->verify_use_sha1_id)) {
        log_write("%s() : verify_use_sha1_id is '%s'", kFunc, on_off(config->verify_use_sha1_id));
    }
    if (int_key("cades:max_ocsp_age", "35", &config->max_ocsp_age)) {
        log_write("%s() : max_ocsp_age = %d", kFunc, config->max_ocsp_age);
    }
    bool_key("common:use_profile_password_encryption", "36", &config->use_profile_password_encryption);
    log_write("%s() : use_profile_password_encryption is '%s'", kFunc,
              on_off(config->use_profile_password_encryption));

    /* The key of encrypted profile passwords: only whether it was set goes into the log. */
    if (std::optional<std::string> key = text_key("common:password_encryption_key")) {
        config->password_encryption_key = kvt_secret(*key);
        OPENSSL_cleanse(key->data(), key->size());
        log_write("%s() : password_encryption_key is '%s'", kFunc, "set");
    } else {
        log_write("%s() : password_encryption_key is '%s'", kFunc, "default");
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
    log_debug("config_file=%s", config_file.c_str());

    DictionaryPtr dict;
    struct stat st {
    };
    if (stat(config_file.c_str(), &st) != 0) {
        const int err = errno;
        if (err != ENOENT && err != ENOTDIR) {
            log_error("%s() 0.3 : stat( '%s' ) failed, errno = %d (%s): the configuration cannot be read",
                      kFunc, config_file.c_str(), err, std::strerror(err));
            return -1;
        }
        const std::string fallback = get_fallback_log_file_path();
        if (!fallback.empty()) {
            log_open(fallback.c_str(), kFallbackLogTag, 0);
        }
        log_error("stat( '%s' ) failed, errno = %d (%s)", config_file.c_str(), err, std::strerror(err));
    } else {
        if (!S_ISREG(st.st_mode)) {
            log_error("%s() 0.4 : '%s' is not a regular file: the configuration cannot be read", kFunc,
                      config_file.c_str());
            return -1;
        }
        iniparser_set_error_callback(ini_error_callback);
        dict.reset(iniparser_load(config_file.c_str()));
        if (dict == nullptr) {
            log_error("%s() 0.5 : couldn't parse file '%s'", kFunc, config_file.c_str());
            return -1;
        }
    }

    log_write("%s(): Revision info: '%s'", kFunc, get_ssf_revision_info());
    log_write("%s(): Version info: '%s'", kFunc, kVersionText);
    log_write("config_dir = '%s'", config_dir);
    log_write("config_file = '%s'", config_file.c_str());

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
        log_write("%s() : %s is now '%s'", func, what, url);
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
