// A probe of the toolkit's initialization in a fresh process: it changes to the directory given
// as the first argument (where "WinSSF.cfg" is read) and runs the commands that follow, printing
// one "name=value" line per result on standard output.
//
//   init          init_lib's result ("init=0")
//   config        every setting of the configuration
//   entry         each of the twelve entry points once with valid arguments: "<name>=<code>"
//   mend          removes WinSSF.cfg (a file or an empty directory) and renames WinSSF.cfg.next to it
//   rewrite       replaces WinSSF.cfg by WinSSF.cfg.next (the toolkit must not read it again)
//   set_tsp=URL / set_tsp_null / set_ocsp=URL   set_tsp_server / set_ocsp_server
//   register      SSF_register_additional_OIDS once more
//   nids          the NIDs of the two enhanced-signature attributes, as found and as the library has them
//   mutex_free    whether another thread can take the API mutex now ("mutex_free=1")
#include "pk7_enh_sig.h"
#include "ssf.h"
#include "ssf_init.h"

#include <openssl/crypto.h>
#include <openssl/objects.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

namespace
{

void print_text(const char *name, const std::optional<std::string> &value)
{
    std::printf("%s=%s\n", name, value ? value->c_str() : "<absent>");
}

void print_secret(const char *name, const kvt_secret &value)
{
    std::printf("%s=%s\n", name, value.present() ? value.c_str() : "<absent>");
}

void print_bool(const char *name, bool value)
{
    std::printf("%s=%s\n", name, value ? "on" : "off");
}

void print_config()
{
    const std::shared_ptr<const SsfConfig> snapshot = ssf_config();
    const SsfConfig &c = *snapshot;
    print_text("write_log", c.write_log);
    print_text("cert_check_options", c.cert_check_options);
    print_bool("check_chain", c.check_chain);
    print_bool("check_crl", c.check_crl);
    std::string protocols;
    for (const std::string &p : c.crl_protocols) {
        protocols += "[" + p + "]";
    }
    std::printf("crl_protocols=%zu%s\n", c.crl_protocols.size(), protocols.c_str());
    print_text("tsp_server", c.tsp_server);
    print_text("tsp_server_2012", c.tsp_server_2012);
    print_text("ocsp_server", c.ocsp_server);
    print_bool("use_profile_timestamp", c.use_profile_timestamp);
    print_secret("default_password", c.default_password);
    std::printf("local_encoding=%s\n", c.local_encoding.c_str());
    std::printf("server_encoding=%s\n", c.server_encoding.c_str());
    print_bool("use_func_mutex", c.use_func_mutex);
    print_bool("use_heapdump", c.use_heapdump);
    print_bool("debug_mode", c.debug_mode);
    print_text("default_verify_name", c.default_verify_name);
    std::printf("max_tsp_ocsp_diff=%d\n", c.max_tsp_ocsp_diff);
    print_text("default_crl_url", c.default_crl_url);
    print_text("default_crl_url_2012", c.default_crl_url_2012);
    print_bool("password_caching", c.password_caching);
    print_bool("use_only_default_crl_url", c.use_only_default_crl_url);
    print_text("proxy_url", c.proxy_url);
    std::printf("proxy_host=%s\n", c.proxy_host.c_str());
    std::printf("proxy_port=%s\n", c.proxy_port.c_str());
    print_secret("proxy_login_pwd", c.proxy_login_pwd);
    print_bool("disable_ocsp_issuer_check", c.disable_ocsp_issuer_check);
    print_bool("verify_use_signing_time", c.verify_use_signing_time);
    print_bool("disable_cades_crl_using", c.disable_cades_crl_using);
    print_bool("use_csp_crypto", c.use_csp_crypto);
    print_text("dorel_urls", c.dorel_urls);
    print_secret("dorel_login", c.dorel_login);
    print_secret("dorel_password", c.dorel_password);
    print_bool("verify_use_sha1_id", c.verify_use_sha1_id);
    std::printf("max_ocsp_age=%d\n", c.max_ocsp_age);
    print_bool("use_profile_password_encryption", c.use_profile_password_encryption);
}

// Every entry point once, with arguments that pass its checks.
void run_entry_points()
{
    const unsigned char data[] = "data";
    const int32_t len = 4;
    unsigned char *out = nullptr;
    int32_t out_len = 0;
    SigRcpSsfInfo record = {};
    SigRcpSsfInformationListElement element = {nullptr, &record};
    SigRcpSsfInfoList results = nullptr;

    std::printf("SsfEncode=%d\n", SsfEncode("BASE64", 6, data, len, &out, &out_len));
    SsfDELOctetString(&out, &out_len);
    std::printf("SsfDecode=%d\n", SsfDecode("BASE64", 6, reinterpret_cast<const unsigned char *>("ZGF0YQ=="),
                                            8, &out, &out_len));
    SsfDELOctetString(&out, &out_len);
    std::printf("SsfSign=%d\n",
                SsfSign("PKCS7", 5, "GOST-R-34.11-94", 15, 1, 0, data, len, &element, &out, &out_len));
    std::printf("SsfAddSign=%d\n", SsfAddSign("PKCS7", 5, "GOST-R-34.11-94", 15, 1, data, len, nullptr, 0,
                                              &record, &out, &out_len));
    std::printf("SsfVerify=%d\n", SsfVerify("PKCS7", 5, 1, data, len, nullptr, 0, nullptr, 0, nullptr, 0,
                                            &results, &out, &out_len));
    std::printf("SsfEnvelope=%d\n", SsfEnvelope("PKCS7", 5, "GOST-28147-89", 13, data, len, nullptr, 0,
                                                nullptr, 0, &element, &out, &out_len));
    std::printf("SsfDevelope=%d\n", SsfDevelope("PKCS7", 5, data, len, &record, &out, &out_len));

    SigRcpSsfInfo *created = nullptr;
    std::printf("SsfNEWSigRcpSsfInfo=%d\n",
                SsfNEWSigRcpSsfInfo("id", 2, nullptr, 0, nullptr, 0, nullptr, 0, 28, &created));
    SigRcpSsfInfoList list = nullptr;
    if (created == nullptr) {
        // The toolkit is not ready: the list operations are shown with a record of our own.
        created = static_cast<SigRcpSsfInfo *>(OPENSSL_zalloc(sizeof(SigRcpSsfInfo)));
    }
    const int32_t ins = SsfINSSigRcpSsfInfo(created, &list);
    std::printf("SsfINSSigRcpSsfInfo=%d\n", ins);
    if (ins != 0) {
        // The list did not take the record: an element of our own carries it to the delete.
        auto *e = static_cast<SigRcpSsfInformationListElement *>(
            OPENSSL_zalloc(sizeof(SigRcpSsfInformationListElement)));
        e->ptrSigRcp = created;
        list = e;
    }
    SigRcpSsfInfo *single = static_cast<SigRcpSsfInfo *>(OPENSSL_zalloc(sizeof(SigRcpSsfInfo)));
    std::printf("SsfDELSigRcpSsfInfo=%d\n", SsfDELSigRcpSsfInfo(&single));
    std::printf("SsfDELSigRcpSsfInfoList=%d\n", SsfDELSigRcpSsfInfoList(&list));
    unsigned char *octets = static_cast<unsigned char *>(OPENSSL_malloc(3));
    int32_t octets_len = 3;
    std::printf("SsfDELOctetString=%d\n", SsfDELOctetString(&octets, &octets_len));
    std::printf("deleted=%d\n", single == nullptr && list == nullptr && octets == nullptr && octets_len == 0);
}

bool replace_config()
{
    struct stat st {
    };
    if (stat("WinSSF.cfg", &st) == 0) {
        if (S_ISDIR(st.st_mode) ? rmdir("WinSSF.cfg") != 0 : unlink("WinSSF.cfg") != 0) {
            return false;
        }
    }
    return rename("WinSSF.cfg.next", "WinSSF.cfg") == 0;
}

int nid_of(const char *oid)
{
    ASN1_OBJECT *obj = OBJ_txt2obj(oid, 1);
    const int nid = obj != nullptr ? OBJ_obj2nid(obj) : NID_undef;
    ASN1_OBJECT_free(obj);
    return nid;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2 || chdir(argv[1]) != 0) {
        std::fprintf(stderr, "usage: ssf_config_probe <dir> <command>...\n");
        return 2;
    }
    for (int i = 2; i < argc; i++) {
        const std::string cmd = argv[i];
        if (cmd == "init") {
            std::printf("init=%d\n", init_lib());
        } else if (cmd == "config") {
            print_config();
        } else if (cmd == "entry") {
            run_entry_points();
        } else if (cmd == "mend" || cmd == "rewrite") {
            std::printf("%s=%d\n", cmd.c_str(), replace_config() ? 1 : 0);
        } else if (cmd.rfind("set_tsp=", 0) == 0) {
            set_tsp_server(cmd.c_str() + 8);
        } else if (cmd == "set_tsp_null") {
            set_tsp_server(nullptr);
        } else if (cmd.rfind("set_ocsp=", 0) == 0) {
            set_ocsp_server(cmd.c_str() + 9);
        } else if (cmd == "nids") {
            std::printf("sig_cert_v2=%d library=%d by_oid=%d\n", ssf_nid_signing_certificate_v2(),
                        NID_id_smime_aa_signingCertificateV2, nid_of("1.2.840.113549.1.9.16.2.47"));
            std::printf("arch_ts_v2=%d by_oid=%d\n", ssf_nid_archive_timestamp_v2(),
                        nid_of("1.2.840.113549.1.9.16.2.48"));
        } else if (cmd == "register") {
            std::printf("register=%d\n", SSF_register_additional_OIDS());
        } else if (cmd == "mutex_free") {
            bool got = false;
            std::thread other([&got] {
                got = ssf_api_mutex().try_lock();
                if (got) {
                    ssf_api_mutex().unlock();
                }
            });
            other.join();
            std::printf("mutex_free=%d\n", got ? 1 : 0);
        } else {
            std::fprintf(stderr, "unknown command %s\n", cmd.c_str());
            return 2;
        }
        std::fflush(stdout);
    }
    return 0;
}
