// capictl reads what a user names on its command line (-in, file:) as a regular file or as a FIFO
// or pipe, a shell's <(...) included, also when the writer comes late; anything else is refused at
// once with the reason. Names from outside (subjects, containers) are printed with their control
// and bidirectional characters escaped.
#include "test_pki.h"
#include "test_process.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

class Capictl : public ::testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        test_pki::init();
        ca_ = new test_pki::Identity(
            test_pki::make_identity({"gost2012_256", "A", {}}, test_pki::ca_spec("/CN=Capictl CA"), nullptr));
        user_ = new test_pki::Identity(
            test_pki::make_identity({"gost2012_256", "A", {}}, test_pki::user_spec("/CN=Capictl user"), ca_));
    }
    static void TearDownTestSuite()
    {
        delete user_;
        delete ca_;
    }
    void SetUp() override
    {
        test_pki::P12Spec spec;
        spec.password = "p12-secret";
        spec.key_pbe = "gost89";
        spec.cert_pbe = "gost89";
        spec.mac_digest = "md_gost12_512";
        spec.mac_scheme = test_pki::MacScheme::Tc26;
        ASSERT_TRUE(test_pki::write_pkcs12(files_.file("user.p12"), *user_, {}, spec));
        ASSERT_TRUE(test_pki::write_cert(files_.file("ca.pem"), ca_->cert.get(), test_pki::Format::Pem));
    }

    // Runs script in bash, which gets capictl as $C and the test's folder as $D.
    vtest::RunResult bash(const std::string &script)
    {
        return vtest::run_program(
            {"/bin/bash", "-c", "cd \"$D\" && " + script},
            {"C=" CAPICTL, "D=" + files_.path(), "VELUMARK_CAPI_ROOT=" + root_.path(), "PIN=1234"}, "", 30);
    }

    static test_pki::Identity *ca_;
    static test_pki::Identity *user_;
    vtest::TempDir files_;
    vtest::TempDir root_;
};

test_pki::Identity *Capictl::ca_ = nullptr;
test_pki::Identity *Capictl::user_ = nullptr;

TEST_F(Capictl, ReadsPipesAndFifosTheUserNames)
{
    const struct {
        const char *name;
        std::string script;
        std::string out;
    } cases[] = {
        {"process substitution",
         "\"$C\" import-p12 -in <(cat user.p12) -container user -password file:<(printf p12-secret) -pin "
         "env:PIN",
         "container user created\n"},
        {"certificate through a pipe", "cat ca.pem | \"$C\" add-cert -store CA -in /dev/stdin",
         "added to store CA: CN=Capictl CA\n"},
        // The writers open their FIFOs after capictl has: a read before then would see no writer.
        {"FIFOs whose writers come late",
         "mkfifo in pw; { sleep 0.3; cat user.p12 > in; } & { sleep 0.6; printf p12-secret > pw; } & "
         "\"$C\" import-p12 -in in -container late -password file:pw -pin env:PIN",
         "container late created\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const vtest::RunResult r = bash(c.script);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(0, r.exit_code) << r.err;
        EXPECT_NE(std::string::npos, r.out.find(c.out)) << r.out;
    }
}

// A device, a folder or a missing file is refused at once, and the message gives the reason rather
// than blaming the content.
TEST_F(Capictl, RefusedInputsNameTheReason)
{
    const std::string dir = files_.path();
    const struct {
        const char *name;
        std::string in;
        std::string err;
    } cases[] = {
        {"folder", dir, "capictl: '" + dir + "' is not a regular file\n"},
        {"device", "/dev/zero", "capictl: '/dev/zero' is not a regular file\n"},
        {"missing", dir + "/none", "capictl: cannot read '" + dir + "/none': No such file or directory\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        for (const std::vector<std::string> &command :
             {std::vector<std::string>{"import-p12", "-in", c.in, "-password", "env:PIN", "-pin", "env:PIN"},
              std::vector<std::string>{"add-cert", "-store", "CA", "-in", c.in}}) {
            std::vector<std::string> argv = {CAPICTL};
            argv.insert(argv.end(), command.begin(), command.end());
            const vtest::RunResult r =
                vtest::run_program(argv, {"VELUMARK_CAPI_ROOT=" + root_.path(), "PIN=1234"}, "", 20);
            EXPECT_FALSE(r.timed_out);
            EXPECT_EQ(1, r.exit_code);
            EXPECT_EQ(c.err, r.err) << command[0];
        }
    }
}

// A subject holding a right-to-left override and a line break, and a container name holding an
// override and a C1 control (the provider refuses C0 controls in names), are printed escaped by
// add-cert, import-p12 and list, each on its own line; Cyrillic stays as it is.
TEST_F(Capictl, NamesArePrintedEscaped)
{
    test_pki::CertSpec spec = test_pki::user_spec("/CN=unused");
    spec.subject_entries = {{"O", "Банк"}, {"CN", "Invoice \u202Efdp.exe\nforged line"}};
    const test_pki::Identity hostile = test_pki::make_identity({"gost2012_256", "A", {}}, spec, ca_);
    ASSERT_TRUE(hostile);
    ASSERT_TRUE(test_pki::write_cert(files_.file("hostile.pem"), hostile.cert.get(), test_pki::Format::Pem));
    const std::string subject = "CN=Invoice \\u202Efdp.exe\\u000Aforged line,O=Банк";
    const std::string container = "ключ\u202Eтсет\u0085";
    const std::string container_shown = "ключ\\u202Eтсет\\u0085";

    vtest::RunResult r = bash("\"$C\" add-cert -store AddressBook -in hostile.pem");
    EXPECT_EQ(0, r.exit_code) << r.err;
    EXPECT_EQ("added to store AddressBook: " + subject + "\n", r.out);
    r = vtest::run_program({CAPICTL, "import-p12", "-in", files_.file("user.p12"), "-container", container,
                            "-password", "env:P12", "-pin", "env:PIN"},
                           {"VELUMARK_CAPI_ROOT=" + root_.path(), "PIN=1234", "P12=p12-secret"}, "", 30);
    EXPECT_EQ(0, r.exit_code) << r.err;
    EXPECT_EQ(0u, r.out.rfind("container " + container_shown + " created\n", 0)) << r.out;

    r = bash("\"$C\" list");
    EXPECT_EQ(0, r.exit_code) << r.err;
    EXPECT_NE(std::string::npos, r.out.find("  " + subject + "\n")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("  CN=Capictl user  [container " + container_shown + "]\n"))
        << r.out;
    EXPECT_NE(std::string::npos, r.out.find("\ncontainer " + container_shown + "  ")) << r.out;
    EXPECT_EQ(std::string::npos, r.out.find("\u202E")) << r.out;
    EXPECT_EQ(std::string::npos, r.out.find("\nforged line")) << r.out;
}

} // namespace
