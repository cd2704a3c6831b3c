/*
 * The toolkit's one-time initialization and its configuration file "WinSSF.cfg".
 *
 * init_lib runs at the first SSF entry point: it opens the toolkit log ($HOME/Velumark-CSP.log;
 * no effect when the application opened its own log first), writes the revision and version
 * lines, initialises the crypto library with the system's additions and engines, finds the
 * enhanced-signature attribute identifiers and reads every key of "WinSSF.cfg" (in the current
 * directory) into the process-wide configuration SsfConfig. The file is read once per process;
 * afterwards only set_tsp_server and set_ocsp_server (ssf.h) change the configuration.
 *
 * Reading rules: section and key names compare without regard to case; a boolean is on only for
 * the exact value "yes"; an integer is decimal digits only, up to INT_MAX (anything else keeps
 * the default, with an ERROR record); an unquoted value ends at ";" or "#" (quote the value to
 * keep them); a line longer than 1024 characters is an error. A missing file leaves every
 * setting at its default; a file that exists but cannot be read or parsed stops the toolkit
 * (init_lib fails, and the next entry point tries again).
 *
 * Internal to the toolkit (C++).
 */
#ifndef SSF_INIT_H
#define SSF_INIT_H

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/kvt_secret.h"
#include "ssf_app.h"
#include "ssf_list.h"

struct _dictionary_; /* iniparser's dictionary */

/* The certificate directory's namespace when dorel:dorel_namespace is not set. */
#define DOREL_DEFAULT_SERVICE_NS "http://ws.dorel/"

/*
 * The process-wide configuration: the keys of "WinSSF.cfg" (section:key) and what follows from them.
 * Secrets (passwords, credentials) are kvt_secrets: absent unless a value was given.
 */
struct SsfConfig {
    std::optional<std::string> write_log;            /* common:write_log, no effect */
    std::optional<std::string> cert_check_options;   /* common:cert_check_options */
    bool check_chain = false;                        /* the word "check_chain" in cert_check_options */
    bool check_crl = false;                          /* the word "check_crl" in cert_check_options */
    std::vector<std::string> crl_protocols;          /* common:crl_protocols, read only with check_crl */
    std::optional<std::string> tsp_server;           /* cades:tsp_server */
    std::optional<std::string> tsp_server_2012;      /* cades:tsp_server_2012 */
    std::optional<std::string> ocsp_server;          /* cades:ocsp_server */
    bool use_profile_timestamp = false;              /* common:use_profile_timestamp */
    kvt_secret default_password;                     /* common:default_password */
    std::string local_encoding = "UTF-8";            /* the encoding of texts the application passes */
    std::string server_encoding = "UTF-8";           /* common:server_encoding */
    bool use_func_mutex = true;                      /* common:use_func_mutex */
    bool use_heapdump = false;                       /* common:use_heapdump, logged only */
    bool debug_mode = false;                         /* common:debug_mode */
    std::optional<std::string> default_verify_name;  /* common:default_verify_name */
    int max_tsp_ocsp_diff = 60;                      /* cades:max_tsp_ocsp_diff, seconds */
    std::optional<std::string> default_crl_url;      /* cades:default_crl_url */
    std::optional<std::string> default_crl_url_2012; /* cades:default_crl_url_2012 */
    bool password_caching = false;                   /* common:password_caching */
    bool use_only_default_crl_url = false;           /* cades:use_only_default_crl_url */
    std::optional<std::string> proxy_url;            /* proxy:proxy_url as given, when usable */
    std::string proxy_host;                          /* empty: no proxy (IPv6 without brackets) */
    std::string proxy_port;                          /* empty: none given */
    kvt_secret proxy_login_pwd;                      /* proxy:proxy_login_pwd, "login:password" */
    bool disable_ocsp_issuer_check = false;          /* cades:disable_ocsp_issuer_check */
    bool verify_use_signing_time = false;            /* common:verify_use_signing_time */
    bool disable_cades_crl_using = false;            /* cades:disable_cades_crl_using */
    bool use_csp_crypto = true;                      /* common:use_csp_crypto */
    std::optional<std::string> dorel_urls;           /* dorel:dorel_urls */
    kvt_secret dorel_login;                          /* dorel:dorel_login */
    kvt_secret dorel_password;                       /* dorel:dorel_password */
    std::string dorel_namespace;                     /* dorel:dorel_namespace (the service's URI) */
    bool verify_use_sha1_id = false;                 /* common:verify_use_sha1_id */
    int max_ocsp_age = 0;                            /* cades:max_ocsp_age, seconds */
    bool use_profile_password_encryption = false;    /* common:use_profile_password_encryption */
    /* common:password_encryption_key: the key of encrypted profile passwords, 64 hex digits */
    kvt_secret password_encryption_key{"7d3f9a0c5e21b84f6a0d93c7e52b18f4a6c09d3e7b25f18a4c6e09b3d7f2a158"};
};

/*
 * init_lib prepares the toolkit once per process and returns 0 when it is ready (also when it
 * already was), -1 when the crypto library could not be initialised, an object identifier is not
 * known, or "WinSSF.cfg" exists but cannot be read or parsed (an ERROR record names the path).
 * After a failure nothing is kept and the next call runs the whole initialization again. Safe
 * from any thread: it has its own lock.
 */
extern "C" int init_lib(void);

/* ssf_is_initialized returns true once init_lib has succeeded. */
bool ssf_is_initialized();

/*
 * ssf_config returns the configuration as it is now: a snapshot that never changes and that the
 * caller shares (its secrets are not copied). init_lib, set_tsp_server and set_ocsp_server replace
 * the whole snapshot under the configuration lock, so that a reader sees the configuration before
 * or after a change, never halfway. A function that reads several keys takes one snapshot.
 */
std::shared_ptr<const SsfConfig> ssf_config();

/* ssf_config_use_func_mutex returns common:use_func_mutex (on before the file is read). */
bool ssf_config_use_func_mutex();

/*
 * ssf_api_mutex returns the process-wide recursive mutex on which the entry points serialise
 * while common:use_func_mutex is on. It exists before any call.
 */
std::recursive_mutex &ssf_api_mutex();

/*
 * ovn_get_parameter returns a copy of the value of key ("section:key") in the parsed file, or
 * nothing when the key is absent or dict is NULL.
 */
std::optional<std::string> ovn_get_parameter(const struct _dictionary_ *dict, const char *key);

/* get_config_dir returns ".": "WinSSF.cfg" is read from the current directory. */
const char *get_config_dir(void);

/* get_log_file_path returns $HOME/Velumark-CSP.log, "" without a home directory. */
std::string get_log_file_path();

/*
 * get_sap_work_dir returns $HOME/SapWorkDir and creates it (mode 0700) when it is missing. Without
 * a home directory it writes "can't find environment var 'HOME'" and returns "".
 */
std::string get_sap_work_dir();

/* get_fallback_log_file_path returns $HOME/SapWorkDir/kestrow-ssf-client.log, "" without a home. */
std::string get_fallback_log_file_path();

/*
 * split_string_to_list splits text at blanks and tabs into new nodes of list, each holding a
 * malloc'ed copy of one word (free them with free); empty pieces are dropped. Returns the number
 * of words added, -1 when list or text is NULL or memory runs out (the words added so far stay).
 */
int split_string_to_list(ssf_list_node *list, const char *text);

/* ssf_version_text returns the toolkit's version text (static). */
const char *ssf_version_text(void);

#endif /* SSF_INIT_H */
