// The toolkit's initialization and "WinSSF.cfg": each case writes a small configuration file into
// a temporary directory and runs the probe (ssf_config_probe) in a fresh process there, with a
// temporary HOME, and checks the configuration it prints and the toolkit log it leaves.
#include "test_process.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace
{

// Collects what one probe run leaves: the exit code, standard output both as raw lines and as
// name=value pairs, the toolkit log read from the temporary HOME, standard error, and the path
// where the fallback log directory is expected.
struct ProbeResult {
    // Stays -1 until run_probe copies the child's exit code in, so an unfilled result never reads
    // as success.
    int exit_code = -1;
    // A name printed twice, as when commands are repeated after "mend", keeps only its second
    // value; tests that need the first round scan lines instead.
    std::map<std::string, std::string> values; // the last value printed for each name
    // Every output line in order, including lines without '='; SsfBrokenConfig reads them up to
    // "mend=1" and the NID test picks out its repeated lines from here.
    std::vector<std::string> lines;
    std::string log;     // $HOME/Velumark-CSP.log
    std::string err;     // the probe's standard error
    // Only a path built from HOME; run_probe does not check that it exists, so tests stat it
    // themselves.
    std::string workdir; // $HOME/SapWorkDir
};

// run_probe writes cfg (when given) as WinSSF.cfg and next (when given) as WinSSF.cfg.next and
// runs the probe with the commands.
ProbeResult run_probe(const vtest::TempDir &dir, const std::optional<std::string> &cfg,
                      const std::vector<std::string> &commands,
                      const std::optional<std::string> &next = std::nullopt)
{
    // Both directories sit inside the case's own TempDir, so each run gets a fresh working
    // directory and HOME and nothing carries over between cases.
    const std::string work = dir.file("work");
    const std::string home = dir.file("home");
    // Results are ignored: in the Directory case the test has already made "work", and mkdir then
    // fails with EEXIST without harm.
    mkdir(work.c_str(), 0700);
    mkdir(home.c_str(), 0700);
    // With cfg absent no file is written, which is how the missing-file test gets the stat error
    // in the log.
    if (cfg) {
        EXPECT_TRUE(vtest::write_file(work + "/WinSSF.cfg", *cfg));
    }
    // The tests expect this text in place of the first file once the probe's "rewrite" or "mend"
    // command has run, e.g. the mended server is printed after "mend".
    if (next) {
        EXPECT_TRUE(vtest::write_file(work + "/WinSSF.cfg.next", *next));
    }
    // The working directory is the probe's first argument and the commands follow in the order
    // given, since the probe runs them one after another.
    std::vector<std::string> argv = {SSF_CONFIG_PROBE, work};
    argv.insert(argv.end(), commands.begin(), commands.end());
    // HOME is the only variable set, so the log and the fallback directory land under the
    // temporary home and never under the real user's.
    const vtest::RunResult run = vtest::run_program(argv, {"HOME=" + home});
    ProbeResult r;
    r.exit_code = run.exit_code;
    r.err = run.err;
    std::istringstream in(run.out);
    std::string line;
    // Only lines holding '=' become values, split at the first '=': "sig_cert_v2=5 library=5
    // by_oid=5" is stored under "sig_cert_v2" with the value "5 library=5 by_oid=5".
    while (std::getline(in, line)) {
        r.lines.push_back(line);
        const size_t eq = line.find('=');
        if (eq != std::string::npos) {
            // Plain assignment, so a later print of the same name overwrites the earlier one.
            r.values[line.substr(0, eq)] = line.substr(eq + 1);
        }
    }
    // Read only after run_program has returned the output, so the log holds everything the run
    // wrote.
    r.log = vtest::read_file(home + "/Velumark-CSP.log");
    r.workdir = home + "/SapWorkDir";
    return r;
}

// What a missing file leaves: every setting at its default.
const std::map<std::string, std::string> kDefaults = {
    {"write_log", "<absent>"},
    {"cert_check_options", "<absent>"},
    {"check_chain", "off"},
    {"check_crl", "off"},
    {"crl_protocols", "0"},
    {"tsp_server", "<absent>"},
    {"tsp_server_2012", "<absent>"},
    {"ocsp_server", "<absent>"},
    {"use_profile_timestamp", "off"},
    {"default_password", "<absent>"},
    {"local_encoding", "UTF-8"},
    {"server_encoding", "UTF-8"},
    {"use_func_mutex", "on"},
    {"use_heapdump", "off"},
    {"debug_mode", "off"},
    {"default_verify_name", "<absent>"},
    {"max_tsp_ocsp_diff", "60"},
    {"default_crl_url", "<absent>"},
    {"default_crl_url_2012", "<absent>"},
    {"password_caching", "off"},
    {"use_only_default_crl_url", "off"},
    {"proxy_url", "<absent>"},
    {"proxy_host", ""},
    {"proxy_port", ""},
    {"proxy_login_pwd", "<absent>"},
    {"disable_ocsp_issuer_check", "off"},
    {"verify_use_signing_time", "off"},
    {"disable_cades_crl_using", "off"},
    {"use_csp_crypto", "on"},
    {"dorel_urls", "<absent>"},
    {"dorel_login", "<absent>"},
    {"dorel_password", "<absent>"},
    {"verify_use_sha1_id", "off"},
    {"max_ocsp_age", "0"},
    {"use_profile_password_encryption", "off"},
};

// A missing file is logged as an error but init still returns 0, unlike the broken files of
// SsfBrokenConfig, which make init fail.
TEST(SsfConfig, MissingFileGivesEveryDefaultAndTheToolkitWorks)
{
    vtest::TempDir dir;
    const ProbeResult r = run_probe(dir, std::nullopt, {"init", "config"});
    ASSERT_EQ(0, r.exit_code) << r.err;
    EXPECT_EQ("0", r.values.at("init"));
    // The one value beyond kDefaults is the "init" line itself; a setting printed by "config"
    // without a kDefaults entry breaks this count.
    EXPECT_EQ(kDefaults.size() + 1, r.values.size());
    for (const auto &[name, value] : kDefaults) {
        EXPECT_EQ(value, r.values.at(name)) << name;
    }
    // The path appears as './WinSSF.cfg', relative to the working directory passed to the probe,
    // and errno 2 is the stat failure on the absent file.
    EXPECT_NE(std::string::npos,
              r.log.find("ERROR\nstat( './WinSSF.cfg' ) failed, errno = 2 (No such file or directory)\n"))
        << r.log;
    EXPECT_NE(std::string::npos, r.log.find("init_lib() : use_csp_crypto is 'on'\n"));
    EXPECT_NE(std::string::npos, r.log.find("init_lib() 25 : 'proxy:proxy_url' parameter not found\n"));
    // The fallback log's directory is the user's own.
    struct stat st {
    };
    ASSERT_EQ(0, stat(r.workdir.c_str(), &st));
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // Masking with 0777 compares only permission bits: 0700 leaves the directory to its owner, as
    // 0600 does the log below.
    EXPECT_EQ(0700u, st.st_mode & 0777u);
    struct stat log_st {
    };
    // The log's path is rebuilt here because ProbeResult keeps only the log's contents.
    ASSERT_EQ(0, stat((dir.file("home") + "/Velumark-CSP.log").c_str(), &log_st));
    EXPECT_EQ(0600u, log_st.st_mode & 0777u);
}

// One table row; its name becomes the gtest parameter name, so it must be unique and hold only
// letters, digits or underscores.
struct ConfigCase {
    const char *name;
    std::string cfg;
    // Settings missing here are checked against kDefaults, so a row lists only what its file
    // changes.
    std::map<std::string, std::string> expected; // settings that differ from kDefaults
    std::vector<std::string> log_has;            // lines or records the log must hold
    // Checked against standard error as well as the log.
    std::vector<std::string> log_lacks;          // texts the log must not hold
};

// Several rows pin the accepted spellings: only lowercase "yes" keeps use_func_mutex on, while
// "no", "Yes" and "1" all turn it off, and "true" turns use_csp_crypto off.
std::vector<ConfigCase> config_cases()
{
    // In the proxy rows a usable proxy_url is split into host and port (a bare host leaves the
    // port empty); a refused URL leaves proxy_url absent and both parts empty, and any
    // max_tsp_ocsp_diff outside 0 to 2147483647 keeps 60.
    return {
        {"UseFuncMutexNo", "[common]\nuse_func_mutex = no\n", {{"use_func_mutex", "off"}}, {}, {}},
        {"UseFuncMutexCapitalYes", "[common]\nuse_func_mutex = Yes\n", {{"use_func_mutex", "off"}}, {}, {}},
        {"UseFuncMutexOne", "[common]\nuse_func_mutex = 1\n", {{"use_func_mutex", "off"}}, {}, {}},
        {"UseFuncMutexYes",
         "[common]\nuse_func_mutex = yes\n",
         {},
         {"init_lib() : use_func_mutex is 'on'\n"},
         {}},
        {"UseCspCryptoTrue", "[common]\nuse_csp_crypto = true\n", {{"use_csp_crypto", "off"}}, {}, {}},
        {"EveryBooleanYes",
         "[common]\nuse_profile_timestamp=yes\nuse_heapdump=yes\npassword_caching=yes\nverify_use_signing_"
         "time=yes\n"
         "verify_use_sha1_id=yes\nuse_profile_password_encryption=yes\n[cades]\nuse_only_default_crl_url="
         "yes\n"
         "disable_ocsp_issuer_check=yes\ndisable_cades_crl_using=yes\n",
         {{"use_profile_timestamp", "on"},
          {"use_heapdump", "on"},
          {"password_caching", "on"},
          {"verify_use_signing_time", "on"},
          {"verify_use_sha1_id", "on"},
          {"use_profile_password_encryption", "on"},
          {"use_only_default_crl_url", "on"},
          {"disable_ocsp_issuer_check", "on"},
          {"disable_cades_crl_using", "on"}},
         {"init_lib() : verify_use_sha1_id is 'on'\n"},
         {}},
        {"UpperCaseNames",
         "[COMMON]\nDEBUG_MODE = yes\nServer_Encoding = CP1251\n[CADES]\nTSP_SERVER = "
         "http://Tsa.example/TSP\n",
         {{"debug_mode", "on"}, {"server_encoding", "CP1251"}, {"tsp_server", "http://Tsa.example/TSP"}},
         {"init_lib() : TSP server: 'http://Tsa.example/TSP'\n"},
         {}},
        {"ProxyWithSchemeAndPort",
         "[proxy]\nproxy_url = http://h:3128\n",
         {{"proxy_url", "http://h:3128"}, {"proxy_host", "h"}, {"proxy_port", "3128"}},
         {"init_lib() : 'http://h:3128' is: host = 'h', port = '3128'\n"},
         {}},
        {"ProxyBareHost", "[proxy]\nproxy_url = h\n", {{"proxy_url", "h"}, {"proxy_host", "h"}}, {}, {}},
        {"ProxyPathDropped",
         "[proxy]\nproxy_url = h:3128/p\n",
         {{"proxy_url", "h:3128/p"}, {"proxy_host", "h"}, {"proxy_port", "3128"}},
         {},
         {}},
        {"ProxyIpv6",
         "[proxy]\nproxy_url = http://[::1]:8080/\n",
         {{"proxy_url", "http://[::1]:8080/"}, {"proxy_host", "::1"}, {"proxy_port", "8080"}},
         {},
         {}},
        {"ProxyUserinfoRefused",
         "[proxy]\nproxy_url = u:pSecret@h:1\n",
         {},
         {"ERROR\ninit_lib() 25.1 : 'proxy:proxy_url' not usable: it holds user information\n",
          "init_lib() : proxy is NOT USED\n"},
         {"pSecret"}},
        {"ProxyOtherSchemeRefused",
         "[proxy]\nproxy_url = ftp://h:1\n",
         {},
         {"ERROR\ninit_lib() 25.1 : 'proxy:proxy_url' value 'ftp://h:1' not usable: the scheme is not "
          "http\n"},
         {}},
        {"ProxyBadPortRefused", "[proxy]\nproxy_url = h:99999\n", {}, {"not usable: bad port\n"}, {}},
        {"ProxyZeroPortRefused", "[proxy]\nproxy_url = h:0\n", {}, {"not usable: bad port\n"}, {}},
        {"ProxyHostWithBlankRefused",
         "[proxy]\nproxy_url = \"h x:80\"\n",
         {},
         {"not usable: bad host name\n"},
         {}},
        {"CrlProtocolsEmptyPiecesDropped",
         "[common]\ncert_check_options = check_crl\ncrl_protocols = http  ldap\n",
         {{"cert_check_options", "check_crl"}, {"check_crl", "on"}, {"crl_protocols", "2[http][ldap]"}},
         {"init_lib(): \t1)\t'http'\ninit_lib(): \t2)\t'ldap'\n", "init_lib() : \tCRL validity\n"},
         {}},
        {"CrlProtocolsNotReadWithoutCheckCrl",
         "[common]\ncert_check_options = check_chain\ncrl_protocols = http ldap\n",
         {{"cert_check_options", "check_chain"}, {"check_chain", "on"}},
         {"init_lib() : \tCertificate chain validity\n"},
         {"supported CRL protocols"}},
        {"CertCheckOptionsWholeWords",
         "[common]\ncert_check_options = nocheck_chain check_crlx\n",
         {{"cert_check_options", "nocheck_chain check_crlx"}},
         {},
         {"\tCertificate chain validity", "\tCRL validity"}},
        {"CertCheckOptionsBoth",
         "[common]\ncert_check_options = \"check_chain,check_crl\"\n",
         {{"cert_check_options", "check_chain,check_crl"}, {"check_chain", "on"}, {"check_crl", "on"}},
         {"init_lib(): 'common:crl_protocols' parameter not found\n"},
         {}},
        {"MaxDiffLetters",
         "[cades]\nmax_tsp_ocsp_diff = abc\n",
         {},
         {"ERROR\ninit_lib() 21.1 : 'cades:max_tsp_ocsp_diff' is not a number from 0 to 2147483647: 'abc', "
          "60 is "
          "kept\n",
          "init_lib() : max_tsp_ocsp_diff = 60\n"},
         {}},
        {"MaxDiffNegative", "[cades]\nmax_tsp_ocsp_diff = -5\n", {}, {"'-5', 60 is kept\n"}, {}},
        {"MaxDiffTooLarge",
         "[cades]\nmax_tsp_ocsp_diff = 99999999999\n",
         {},
         {"'99999999999', 60 is kept\n"},
         {}},
        {"MaxDiffEmpty", "[cades]\nmax_tsp_ocsp_diff =\n", {}, {"'', 60 is kept\n"}, {}},
        {"MaxDiffNumber",
         "[cades]\nmax_tsp_ocsp_diff = 120\nmax_ocsp_age = 2147483647\n",
         {{"max_tsp_ocsp_diff", "120"}, {"max_ocsp_age", "2147483647"}},
         {"init_lib() : max_tsp_ocsp_diff = 120\n"},
         {}},
        {"QuotedSemicolonKept",
         "[cades]\ntsp_server = \"http://h/a;b#c\"\nocsp_server = http://h/a;b\n",
         {{"tsp_server", "http://h/a;b#c"}, {"ocsp_server", "http://h/a"}},
         {},
         {}},
        {"TextKeys",
         "[common]\nwrite_log = yes\ndefault_verify_name = Ivanov\n[cades]\ntsp_server_2012 = http://t12/\n"
         "default_crl_url = http://crl/a.crl\ndefault_crl_url_2012 = http://crl/b.crl\n[dorel]\n"
         "dorel_urls = http://d1/,http://d2/\n",
         {{"write_log", "yes"},
          {"default_verify_name", "Ivanov"},
          {"tsp_server_2012", "http://t12/"},
          {"default_crl_url", "http://crl/a.crl"},
          {"default_crl_url_2012", "http://crl/b.crl"},
          {"dorel_urls", "http://d1/,http://d2/"}},
         {"init_lib() : default_crl_url_2012 is 'http://crl/b.crl'\n"},
         {}},
        // iniparser reads a line with its line end into 1024 bytes: 1022 characters and "\n" are read
        // whole (docs/toolkit.md); one more stops the toolkit (SsfBrokenConfig).
        {"LongestLineReadWhole",
         "[common]\ndefault_verify_name = " + std::string(1000, 'v') + "\n",
         {{"default_verify_name", std::string(1000, 'v')}},
         {},
         {}},
        {"SecretsNeverLogged",
         "[common]\ndebug_mode = yes\ndefault_password = Pw1Secret\n[proxy]\nproxy_url = h:8080\n"
         "proxy_login_pwd = user:Pw2Secret\n[dorel]\ndorel_login = Login3Secret\ndorel_password = "
         "Pw4Secret\n",
         {{"debug_mode", "on"},
          {"default_password", "Pw1Secret"},
          {"proxy_url", "h:8080"},
          {"proxy_host", "h"},
          {"proxy_port", "8080"},
          {"proxy_login_pwd", "user:Pw2Secret"},
          {"dorel_login", "Login3Secret"},
          {"dorel_password", "Pw4Secret"}},
         {"init_lib() : default_password used\n", "init_lib() : proxy_login_pwd is used\n",
          "init_lib() : dorel_login is set\n", "init_lib() : dorel_password is set\n",
          "SsfEncode() start, strFormat = "},
         {"Pw1Secret", "Pw2Secret", "Login3Secret", "Pw4Secret"}},
    };
}

// Carries no state; it only binds ConfigCase as the parameter type for TEST_P.
class SsfConfigTable : public ::testing::TestWithParam<ConfigCase>
{
};

// Each row runs in its own TempDir, so rows are independent and may run in any order.
TEST_P(SsfConfigTable, ProbePrintsTheSettings)
{
    const ConfigCase &c = GetParam();
    vtest::TempDir dir;
    // "entry" runs between "init" and "config"; the SecretsNeverLogged row needs that call for its
    // "SsfEncode() start" record.
    const ProbeResult r = run_probe(dir, c.cfg, {"init", "entry", "config"});
    ASSERT_EQ(0, r.exit_code) << r.err;
    EXPECT_EQ("0", r.values.at("init"));
    // Iterating kDefaults rather than the printed values makes every known setting compared, and
    // at() throws, failing the test, if the probe left one out.
    for (const auto &[name, value] : kDefaults) {
        const auto want = c.expected.find(name);
        EXPECT_EQ(want != c.expected.end() ? want->second : value, r.values.at(name)) << name;
    }
    // Each text is a substring search, so one entry may span several log lines or only part of
    // one.
    for (const std::string &text : c.log_has) {
        EXPECT_NE(std::string::npos, r.log.find(text)) << text << "\n--- log:\n" << r.log;
    }
    for (const std::string &text : c.log_lacks) {
        // Secrets must be absent from standard error as well as from the log.
        EXPECT_EQ(std::string::npos, r.log.find(text)) << text;
        EXPECT_EQ(std::string::npos, r.err.find(text)) << text;
    }
}

// The lambda turns each row's name into the instantiated test's suffix.
INSTANTIATE_TEST_SUITE_P(Rows, SsfConfigTable, ::testing::ValuesIn(config_cases()),
                         [](const ::testing::TestParamInfo<ConfigCase> &row) { return row.param.name; });

// The expected "rewrite=1" shows the file was replaced, yet tsp_server keeps the first value and
// the log never shows "second", so neither the entry nor the second "init" reads the file again.
TEST(SsfConfig, FileIsReadOnce)
{
    vtest::TempDir dir;
    const ProbeResult r =
        run_probe(dir, "[cades]\ntsp_server = http://first/\n",
                  {"init", "rewrite", "entry", "init", "config"}, "[cades]\ntsp_server = http://second/\n");
    ASSERT_EQ(0, r.exit_code) << r.err;
    EXPECT_EQ("1", r.values.at("rewrite"));
    EXPECT_EQ("http://first/", r.values.at("tsp_server"));
    EXPECT_EQ(std::string::npos, r.log.find("second"));
}

// Each set command replaces only its own server: tsp_server_2012 keeps the file's value while
// tsp_server and ocsp_server take the application's.
TEST(SsfConfig, SetServersReplaceOnlyTheirOwnSetting)
{
    vtest::TempDir dir;
    const ProbeResult r =
        run_probe(dir,
                  "[cades]\ntsp_server = http://t/\ntsp_server_2012 = http://t12/\n"
                  "ocsp_server = http://o/\n",
                  {"init", "set_tsp=http://app-tsa/", "set_ocsp=http://app-ocsp/", "config"});
    ASSERT_EQ(0, r.exit_code) << r.err;
    EXPECT_EQ("http://app-tsa/", r.values.at("tsp_server"));
    EXPECT_EQ("http://t12/", r.values.at("tsp_server_2012"));
    EXPECT_EQ("http://app-ocsp/", r.values.at("ocsp_server"));
    EXPECT_NE(std::string::npos, r.log.find("set_tsp_server() : tsp_server is now 'http://app-tsa/'\n"));

    vtest::TempDir dir2;
    // A separate TempDir gives a fresh process: "set_tsp_null" clears the file's tsp_server, which
    // then prints as "<absent>".
    const ProbeResult cleared =
        run_probe(dir2, "[cades]\ntsp_server = http://t/\n", {"init", "set_tsp_null", "config"});
    EXPECT_EQ("<absent>", cleared.values.at("tsp_server"));

    // Set before the file is read: the application's value stands.
    vtest::TempDir dir3;
    // The order is the point: the value set before "init" is not overwritten when init reads a
    // file naming another server.
    const ProbeResult early =
        run_probe(dir3, "[cades]\ntsp_server = http://t/\n", {"set_tsp=http://early/", "init", "config"});
    EXPECT_EQ("http://early/", early.values.at("tsp_server"));
}

// A file that exists but cannot be read stops the toolkit; once mended, the next call works.
struct BrokenCase {
    const char *name;
    std::optional<std::string> cfg; // nullopt: a directory named WinSSF.cfg
    // One record the log must hold for the row's kind of breakage.
    std::string log_has;
};

// Carries no state; it only binds BrokenCase as the parameter type.
class SsfBrokenConfig : public ::testing::TestWithParam<BrokenCase>
{
};

TEST_P(SsfBrokenConfig, EntryPointsRefuseUntilMended)
{
    const BrokenCase &c = GetParam();
    vtest::TempDir dir;
    // For the Directory row "work" is made first so a directory takes the file's name; run_probe
    // then writes no cfg, and its own mkdir of "work" fails harmlessly.
    if (!c.cfg) {
        mkdir(dir.file("work").c_str(), 0700);
        mkdir(dir.file("work/WinSSF.cfg").c_str(), 0700);
    }
    // The entry points and NID lookups run twice, broken and after "mend"; "register" and "config"
    // run only on the mended file.
    const std::vector<std::string> commands = {"init",  "entry", "nids",     "mend",
                                               "entry", "nids",  "register", "config"};
    // run_probe keeps the values printed last; the first round is read from the lines.
    const ProbeResult r = run_probe(dir, c.cfg, commands, "[cades]\ntsp_server = http://mended/\n");
    ASSERT_EQ(0, r.exit_code) << r.err;
    std::map<std::string, std::string> first;
    // Lines before "mend=1" belong to the broken round and are split at the first '=' as run_probe
    // does.
    for (const std::string &line : r.lines) {
        if (line == "mend=1") {
            break;
        }
        const size_t eq = line.find('=');
        first[line.substr(0, eq)] = line.substr(eq + 1);
    }
    // A file that exists but cannot be read makes init return -1.
    EXPECT_EQ("-1", first["init"]);
    // While broken, these entry points are expected to print 1, the three DEL entry points 0, and
    // "deleted" 1.
    for (const char *ep : {"SsfEncode", "SsfDecode", "SsfSign", "SsfAddSign", "SsfVerify", "SsfEnvelope",
                           "SsfDevelope", "SsfNEWSigRcpSsfInfo", "SsfINSSigRcpSsfInfo"}) {
        EXPECT_EQ("1", first[ep]) << ep;
    }
    for (const char *ep : {"SsfDELSigRcpSsfInfo", "SsfDELSigRcpSsfInfoList", "SsfDELOctetString"}) {
        EXPECT_EQ("0", first[ep]) << ep;
    }
    EXPECT_EQ("1", first["deleted"]);
    EXPECT_NE(std::string::npos, r.log.find(c.log_has)) << r.log;
    // Every row puts this marker inside the broken line or value, so its absence shows the log
    // quotes nothing of a broken file.
    EXPECT_EQ(std::string::npos, r.log.find("brokenSecret"));

    // Mended: the next calls initialise and work.
    EXPECT_EQ("1", r.values.at("mend"));
    // The values map holds the second round here, since later prints overwrite the first.
    EXPECT_EQ("0", r.values.at("SsfEncode"));
    EXPECT_EQ("0", r.values.at("SsfDecode"));
    EXPECT_EQ("12", r.values.at("SsfSign")); // the signing worker runs: the probe's data is no PKCS#7
    EXPECT_EQ("0", r.values.at("SsfNEWSigRcpSsfInfo"));
    EXPECT_EQ("0", r.values.at("SsfINSSigRcpSsfInfo"));
    EXPECT_EQ("0", r.values.at("SsfDELSigRcpSsfInfoList"));
    EXPECT_EQ("http://mended/", r.values.at("tsp_server"));
    EXPECT_EQ("0", r.values.at("register"));
}

// Worked lengths: "default_verify_name = " is 22 characters, so 12 marker characters plus 1011
// make a value of 1023, plus 1012 make 1024, and 22 + 12 + 989 make a line of 1023, one over the
// 1022 that fit.
INSTANTIATE_TEST_SUITE_P(
    Rows, SsfBrokenConfig,
    ::testing::Values(
        BrokenCase{"SyntaxError",
                   std::string("[common]\nuse_func_mutex = no\nbrokenSecret line without equals\n"),
                   "ERROR\ninit_lib() : iniparser: syntax error in './WinSSF.cfg', line 3\n"},
        BrokenCase{"LineTooLong", "[common]\ndefault_password = brokenSecret" + std::string(1100, 'x') + "\n",
                   "ERROR\ninit_lib() : iniparser: input line too long in './WinSSF.cfg', line 2\n"},
        // A value of 1023 or 1024 characters, and the line one character over the limit, stop the
        // toolkit whole rather than being cut into another value.
        BrokenCase{"ValueOf1023Characters",
                   "[common]\ndefault_verify_name = brokenSecret" + std::string(1011, 'x') + "\n",
                   "ERROR\ninit_lib() : iniparser: input line too long in './WinSSF.cfg', line 2\n"},
        BrokenCase{"ValueOf1024Characters",
                   "[common]\ndefault_verify_name = brokenSecret" + std::string(1012, 'x') + "\n",
                   "ERROR\ninit_lib() : iniparser: input line too long in './WinSSF.cfg', line 2\n"},
        BrokenCase{"LineOf1023Characters",
                   "[common]\ndefault_verify_name = brokenSecret" + std::string(989, 'x') + "\n",
                   "ERROR\ninit_lib() : iniparser: input line too long in './WinSSF.cfg', line 2\n"},
        // A NUL byte would cut the last line's value where it stands, without a word.
        BrokenCase{"NulByteInLastLine",
                   std::string("[common]\nuse_func_mutex = no\ndefault_password = brokenSecret") +
                       std::string(1, '\0') + "tail",
                   "ERROR\ninit_lib() 0.7 : './WinSSF.cfg' holds a NUL byte in line 3: the configuration "
                   "cannot be read\n"},
        BrokenCase{"OverOneMebibyte", "[common]\nuse_func_mutex = no\n" + std::string(size_t{1} << 20, '\n'),
                   "ERROR\ninit_lib() 0.6 : './WinSSF.cfg' is larger than 1048576 bytes: the configuration "
                   "cannot be read\n"},
        BrokenCase{"Directory", std::nullopt,
                   "ERROR\ninit_lib() 0.4 : './WinSSF.cfg' is not a regular file: the configuration cannot "
                   "be read\n"}),
    [](const ::testing::TestParamInfo<BrokenCase> &row) { return row.param.name; });

// signingCertificateV2 is the library's object; archiveTimestampV2 is the one created with the
// system's objects, found again by every later registration.
TEST(SsfConfig, AttributeIdentifiersResolveToOneNidEach)
{
    // NIDs are printed before and after "register", so the two rounds can be compared.
    vtest::TempDir dir;
    const ProbeResult r = run_probe(dir, std::nullopt, {"init", "nids", "register", "nids"});
    ASSERT_EQ(0, r.exit_code) << r.err;
    std::vector<std::string> nid_lines;
    for (const std::string &line : r.lines) {
        if (line.rfind("sig_cert_v2=", 0) == 0 || line.rfind("arch_ts_v2=", 0) == 0) {
            nid_lines.push_back(line);
        }
    }
    // Two lines per round, four in all; another count means a round lost or gained a line.
    ASSERT_EQ(4u, nid_lines.size());
    // Registering again must not change either NID.
    EXPECT_EQ(nid_lines[0], nid_lines[2]);
    EXPECT_EQ(nid_lines[1], nid_lines[3]);
    int found = 0, library = 0, by_oid = 0;
    // The first line carries three numbers; the NID found must equal both the library's and the
    // one looked up by OID.
    ASSERT_EQ(3, std::sscanf(nid_lines[0].c_str(), "sig_cert_v2=%d library=%d by_oid=%d", &found, &library,
                             &by_oid));
    EXPECT_EQ(library, found);
    EXPECT_EQ(library, by_oid);
    ASSERT_EQ(2, std::sscanf(nid_lines[1].c_str(), "arch_ts_v2=%d by_oid=%d", &found, &by_oid));
    // archiveTimestampV2 must get a nonzero NID, the same one a lookup by its OID gives.
    EXPECT_NE(0, found);
    EXPECT_EQ(by_oid, found);
    // The registration's log record names the library's NID.
    EXPECT_NE(std::string::npos,
              r.log.find("SSF_register_additional_OIDS() : g_nNID_id_smime_aa_ets_SigCertV2 = " +
                         std::to_string(library)));
}

// The first call locks the API mutex (the setting is on until the file is read) and the file
// turns it off: that call still releases what it took.
TEST(SsfConfig, MutexFreeAfterTheFirstCallTurnsItOff)
{
    // Both settings run; with no "init" command the entry point comes first, so the mutex is taken
    // under the default, and "mutex_free=1" is expected either way.
    for (const char *cfg : {"[common]\nuse_func_mutex = no\n", "[common]\nuse_func_mutex = yes\n"}) {
        vtest::TempDir dir;
        const ProbeResult r = run_probe(dir, std::string(cfg), {"entry", "mutex_free", "config"});
        ASSERT_EQ(0, r.exit_code) << r.err;
        EXPECT_EQ("1", r.values.at("mutex_free")) << cfg;
    }
}

} // namespace
