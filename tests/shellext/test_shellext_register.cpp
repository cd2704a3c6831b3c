// Registration and unregistration of the extension: the registry script, the approval, the
// registration tool, and the Linux file managers' entries (checked by desktop-file-validate, and
// run: each Exec line split by the Desktop Entry rules, each GNOME Files script, must start the
// program with the action number and the file).
#include "shellext_test_env.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <map>
#include <sstream>

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace
{

using namespace shellext_test;

// One zero byte. REG_SZ data is stored and compared with its terminator, so each expected text
// gets this appended.
const std::string kZero(1, '\0');
// The "Approved" key's place in the file-backed store: lower-cased names joined by '/'. The tests
// use it to read that folder's raw ".values" file and to plant a regular file where the key's
// folder would go.
const std::string kApprovedFolder =
    "hkey_local_machine/software/microsoft/windows/currentversion/shell extensions/approved";
// Indexed by command - 1, so commands 1 to 4 take these ids in order. Each id names a KDE "Desktop
// Action" group and the base name of a Nemo action file.
const char *const kActionIds[] = {"velumark-sign", "velumark-verify", "velumark-encrypt", "velumark-decrypt"};

// The module is loaded once for the program (HOME fixed before); each test has its own registry
// and XDG data folder.
class Registration : public ::testing::Test
{
  protected:
    // Runs once for the whole suite, so every test shares one loaded module. folders_ is made
    // before module_ and deleted after it. Each test steers the shared module only through the
    // environment variables its own fixture sets.
    static void SetUpTestSuite()
    {
        folders_ = new UserFolders;
        module_ = new Module;
    }
    static void TearDownTestSuite()
    {
        delete module_;
        delete folders_;
        module_ = nullptr;
        folders_ = nullptr;
    }
    // A failed ASSERT in SetUp skips the test body, so no test goes on to call a null
    // DllRegisterServer.
    void SetUp() override { ASSERT_NE(module_->DllRegisterServer, nullptr); }

    // Joins rel under this test's XDG data folder; for example, "applications/x.desktop" becomes
    // "<data>/applications/x.desktop".
    std::string data(const std::string &rel) const { return data_.path() + "/" + rel; }
    // command is 1-based and must be 1 to 4. With 0, command - 1 wraps around as a UINT and
    // indexes far out of range. The GNOME script is named by the command's text, not its id.
    std::string script(UINT command) const { return data("nautilus/scripts/" + kCommandTexts[command - 1]); }
    std::string nemo(UINT command) const
    {
        return data(std::string("nemo/actions/") + kActionIds[command - 1] + ".nemo_action");
    }
    // Ten paths that registration writes and unregistration removes: the KDE service menu, the
    // launcher, and a script plus a Nemo action for each command 1 to 4.
    std::vector<std::string> entry_files() const
    {
        std::vector<std::string> files = {data("kio/servicemenus/velumark.desktop"),
                                          data("applications/velumark.desktop")};
        for (UINT command = 1; command <= 4; ++command) {
            files.push_back(script(command));
            files.push_back(nemo(command));
        }
        return files;
    }

    static UserFolders *folders_;
    static Module *module_;
    vtest::TempDir registry_;
    vtest::TempDir data_;
    // Members are built in declaration order. So registry_ and data_ exist before these variables
    // take their paths, and the variables are restored before the folders are destroyed.
    ScopedEnv registry_env_{"VELUMARK_REGISTRY_ROOT", registry_.path()};
    ScopedEnv data_env_{"XDG_DATA_HOME", data_.path()};
};

UserFolders *Registration::folders_ = nullptr;
Module *Registration::module_ = nullptr;

// ---- Reading desktop entries as their readers do ----

// A desktop entry file: group -> key -> value, with the string escapes (\s \n \t \r \\) undone.
using Groups = std::map<std::string, std::map<std::string, std::string>>;

// Undoes the escapes one character at a time. "a\sb" gives "a b", and "\\" gives one backslash. An
// unknown escape such as "\x" keeps only "x". A backslash that ends the string is kept as it is.
std::string unescape_string(const std::string &raw)
{
    std::string out;
    for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '\\' || i + 1 == raw.size()) {
            out += raw[i];
            continue;
        }
        const char c = raw[++i];
        out += c == 's' ? ' ' : c == 'n' ? '\n' : c == 't' ? '\t' : c == 'r' ? '\r' : c;
    }
    return out;
}

// Lines before any group header go into the group "". The key is everything before the first '=',
// with no trimming. A repeated key keeps its last value, and a line with no '=' is ignored. For
// "[Desktop Entry]", substr(1, find(']') - 1) yields "Desktop Entry".
Groups parse_entry(const std::string &text)
{
    Groups groups;
    std::istringstream in(text);
    std::string line;
    std::string group;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') {
            continue;
        }
        if (line[0] == '[') {
            group = line.substr(1, line.find(']') - 1);
            continue;
        }
        const size_t eq = line.find('=');
        if (eq != std::string::npos) {
            groups[group][line.substr(0, eq)] = unescape_string(line.substr(eq + 1));
        }
    }
    return groups;
}

// Splits an Exec value (string escapes already undone) by the Desktop Entry rules: fields separated
// by blanks; a field in double quotes takes the rest literally except '\' before '"', '`', '$' or
// '\'; "%%" is a "%"; %f and %F outside quotes become the file as one field. false for a value the
// rules do not allow (a reserved character outside quotes, an open quote, an unknown field code).
bool split_exec(const std::string &exec, const std::string &file, std::vector<std::string> &argv)
{
    // in_field tracks whether a field is open, separately from its text. That way a quoted ""
    // still yields an empty argument, and a"b"c joins into the single field abc. Example:
    // "\"/opt/a b/v\" 1 %f" with the file "/x y" gives {"/opt/a b/v", "1", "/x y"}.
    argv.clear();
    std::string field;
    bool in_field = false;
    for (size_t i = 0; i < exec.size(); ++i) {
        const char c = exec[i];
        if (c == ' ') {
            if (in_field) {
                argv.push_back(field);
                field.clear();
                in_field = false;
            }
        } else if (c == '"') {
            in_field = true;
            // When this loop ends, i rests on the closing quote, and the outer loop's ++i steps
            // past it.
            for (++i; i < exec.size() && exec[i] != '"'; ++i) {
                if (exec[i] == '\\') {
                    // Inside quotes, a backslash may only escape ", `, $ or \. Any other character
                    // after it, or the end of the value, makes the line invalid.
                    if (i + 1 == exec.size() ||
                        std::string("\"`$\\").find(exec[i + 1]) == std::string::npos) {
                        return false;
                    }
                    ++i;
                }
                field += exec[i];
            }
            // Reaching the end without a closing quote is an open quote, which the rules refuse.
            if (i == exec.size()) {
                return false;
            }
        } else if (c == '%') {
            if (i + 1 == exec.size()) {
                return false;
            }
            const char code = exec[++i];
            if (code == '%') {
                field += '%';
                in_field = true;
            } else if ((code == 'f' || code == 'F') && !in_field) {
                argv.push_back(file);
            } else {
                return false;
            }
        } else if (std::string("\t\n\"'\\><~|&;$*?#()`").find(c) != std::string::npos) {
            return false;
        } else {
            field += c;
            in_field = true;
        }
    }
    if (in_field) {
        argv.push_back(field);
    }
    return true;
}

// Nemo's way: the path of the selection put for %F in single quotes (Quote=single, a quote inside
// written '\''), "%%" a "%", then the line split into words as a POSIX shell would, without one.
bool split_nemo_exec(const std::string &exec, const std::string &file, std::vector<std::string> &argv)
{
    std::string line;
    for (size_t i = 0; i < exec.size(); ++i) {
        if (exec[i] == '%' && i + 1 < exec.size() && exec[i + 1] == 'F') {
            line += "'";
            for (const char c : file) {
                line += c == '\'' ? std::string("'\\''") : std::string(1, c);
            }
            line += "'";
            ++i;
        } else if (exec[i] == '%' && i + 1 < exec.size() && exec[i + 1] == '%') {
            line += '%';
            ++i;
        } else {
            line += exec[i];
        }
    }
    argv.clear();
    std::string word;
    bool in_word = false;
    for (size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (c == ' ' || c == '\t') {
            if (in_word) {
                argv.push_back(word);
                word.clear();
                in_word = false;
            }
        } else if (c == '\'') {
            const size_t end = line.find('\'', i + 1);
            if (end == std::string::npos) {
                return false;
            }
            // Everything between the single quotes is taken literally; i then jumps to the closing
            // quote.
            word += line.substr(i + 1, end - i - 1);
            i = end;
            in_word = true;
        } else if (c == '"') {
            for (++i; i < line.size() && line[i] != '"'; ++i) {
                if (line[i] == '\\' && i + 1 < line.size() &&
                    std::string("$`\"\\").find(line[i + 1]) != std::string::npos) {
                    ++i;
                }
                word += line[i];
            }
            if (i == line.size()) {
                return false;
            }
            in_word = true;
        } else if (c == '\\' && i + 1 < line.size()) {
            word += line[++i];
            in_word = true;
        } else {
            word += c;
            in_word = true;
        }
    }
    if (in_word) {
        argv.push_back(word);
    }
    return true;
}

// Runs argv (argv[0] a path) in cwd and waits for it; its exit status, -1 when it did not start.
int run_in(const std::string &cwd, const std::vector<std::string> &argv)
{
    std::vector<char *> args;
    for (const std::string &a : argv) {
        args.push_back(const_cast<char *>(a.c_str()));
    }
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // posix_spawn_file_actions_addchdir_np is a glibc extension; it makes the child start in cwd
    // without changing this process's directory.
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    pid_t pid = 0;
    // posix_spawn, unlike posix_spawnp, does not search PATH, so argv[0] must be a path. The child
    // gets the current environ, which includes whatever VELUMARK_STUB_RECORD value the caller set
    // just before. The strings are only read, which is why the const_cast is needed only to meet
    // the char *const[] signature.
    const int e = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (e != 0) {
        return -1;
    }
    int status = 0;
    // Retries only when interrupted by a signal. A child that was killed rather than exiting gives
    // -1, like one that never started.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// lstat reports a symlink itself, not its target. The mask keeps the permission bits plus setuid,
// setgid and sticky, and drops the file type. A missing path gives 0, which the tests read as
// "removed". A file whose mode is 0 would look the same.
mode_t mode_of(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// The search resumes one character after each match, so overlapping matches count: "aa" occurs
// twice in "aaa".
size_t count(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) {
        ++n;
    }
    return n;
}

// Drops every entry that is exactly ".lock", so before-and-after listings of the store compare
// only the rest.
std::vector<std::string> without_lock(std::vector<std::string> files)
{
    files.erase(std::remove(files.begin(), files.end(), ".lock"), files.end());
    return files;
}

// ---- Tests ----

TEST_F(Registration, TwiceLeavesOneApprovalAndTheScriptsKeys)
{
    // A key left below the class's from before goes: the class key is replaced whole.
    set_value(HKEY_CLASSES_ROOT, std::string("CLSID\\") + kClsidText + "\\Stale", "", REG_SZ, "old" + kZero);
    // Registering twice checks that a second run replaces what the first wrote instead of adding
    // to it.
    ASSERT_EQ(S_OK, module_->DllRegisterServer());
    ASSERT_EQ(S_OK, module_->DllRegisterServer());

    DWORD type = 0;
    std::string bytes;
    ASSERT_TRUE(query_value(HKEY_LOCAL_MACHINE, kApprovedKey, "Velumark Shell Extension", type, bytes));
    EXPECT_EQ(REG_SZ, type);
    EXPECT_EQ(kClsidText + kZero, bytes); // 39 bytes, the terminating zero counted
    // Counts the name in the approval folder's raw ".values" file rather than through a lookup, so
    // a second copy of the value would show.
    EXPECT_EQ(1u, count(vtest::read_file(registry_.path() + "/" + kApprovedFolder + "/.values"),
                        "Velumark Shell Extension"));

    const std::string clsid = std::string("CLSID\\") + kClsidText;
    const std::string typelib = std::string("TypeLib\\") + kLibidText;
    const std::string iface = std::string("Interface\\") + kIidText;
    // Every value here must be REG_SZ with exactly its text and terminator. The name "" is the
    // key's default value.
    const struct {
        std::string key;
        std::string name;
        std::string text;
    } values[] = {
        {"VelumarkShellExt.SimpleShlExt.1", "", "Velumark ShellExt Class"},
        {"VelumarkShellExt.SimpleShlExt.1\\CLSID", "", kClsidText},
        {"VelumarkShellExt.SimpleShlExt", "", "SimpleShlExt Class"},
        {"VelumarkShellExt.SimpleShlExt\\CLSID", "", kClsidText},
        {"VelumarkShellExt.SimpleShlExt\\CurVer", "", "VelumarkShellExt.SimpleShlExt.1"},
        {clsid, "", "Velumark ShellExt Class"},
        {clsid + "\\ProgID", "", "VelumarkShellExt.SimpleShlExt.1"},
        {clsid + "\\VersionIndependentProgID", "", "VelumarkShellExt.SimpleShlExt"},
        {clsid + "\\InprocServer32", "", module_path()},
        {clsid + "\\InprocServer32", "ThreadingModel", "Apartment"},
        {clsid + "\\TypeLib", "", kLibidText},
        {"*\\ShellEx\\ContextMenuHandlers\\SimpleShlExt", "", kClsidText},
        {typelib + "\\1.0", "", "SimpleExt 1.0 Type Library"},
        {typelib + "\\1.0\\FLAGS", "", "0"},
        {typelib + "\\1.0\\0\\win64", "", module_path()},
        {iface, "", "ISimpleShlExt"},
        {iface + "\\ProxyStubClsid32", "", "{00020424-0000-0000-C000-000000000046}"},
        {iface + "\\TypeLib", "", kLibidText},
        {iface + "\\TypeLib", "Version", "1.0"},
    };
    for (const auto &v : values) {
        SCOPED_TRACE(v.key + " " + v.name);
        // ASSERT rather than EXPECT, so a missing value stops the loop before type and bytes from
        // the previous pass are compared.
        ASSERT_TRUE(query_value(HKEY_CLASSES_ROOT, v.key, v.name, type, bytes));
        EXPECT_EQ(REG_SZ, type);
        EXPECT_EQ(v.text + kZero, bytes);
    }
    // Only the key's existence is checked; no value under "Programmable" is.
    EXPECT_TRUE(key_exists(HKEY_CLASSES_ROOT, clsid + "\\Programmable"));
    EXPECT_FALSE(key_exists(HKEY_CLASSES_ROOT, clsid + "\\Stale"));
}

// A store whose "Approved" key cannot be made (its place holds a regular file, which stops root as
// well): E_ACCESSDENIED, a message that names the file, and nothing else is written.
TEST_F(Registration, UnwritableApprovalWritesNothingElse)
{
    const std::string approved = registry_.path() + "/" + kApprovedFolder;
    // Only the parent chain is made. The last name then becomes a regular file, so the key cannot
    // be created as a folder.
    ASSERT_EQ(0, system(("mkdir -p '" + approved.substr(0, approved.rfind('/')) + "'").c_str()));
    ASSERT_TRUE(vtest::write_file(approved, "not a key"));
    const std::vector<std::string> registry_before = without_lock(tree(registry_.path()));

    // Captures the module's message boxes as strings, each the title, a '|' and the text.
    ModulePrompts prompts(*module_);
    EXPECT_EQ(E_ACCESSDENIED, module_->DllRegisterServer());
    EXPECT_EQ(std::vector<std::string>{"Velumark Shell Extension|The context-menu extension cannot be "
                                       "registered: the registry file '" +
                                       approved + "' is damaged."},
              prompts.boxes());
    EXPECT_EQ(registry_before, without_lock(tree(registry_.path())));
    // The data folder stays empty, so a failed approval also leaves no desktop entries behind.
    EXPECT_TRUE(tree(data_.path()).empty());
}

TEST_F(Registration, UnregisterRemovesWhatTheScriptAddedAndKeepsTheRest)
{
    const std::string app = folders_->folder("app-unregister");
    // AppPath is stored before registration, so the entries name the program in this folder. The
    // test later checks that unregistration keeps this value.
    set_value(HKEY_LOCAL_MACHINE, kInstallKey, "AppPath", REG_SZ, app + kZero);
    // Keys of others below the keys that are never removed.
    set_value(HKEY_CLASSES_ROOT, "CLSID\\{00000000-1111-2222-3333-444444444444}", "", REG_SZ,
              "other" + kZero);
    set_value(HKEY_CLASSES_ROOT, "*\\ShellEx\\ContextMenuHandlers\\Other", "", REG_SZ, "other" + kZero);
    // Another extension's approval under the same key must survive; only this extension's named
    // value goes.
    set_value(HKEY_LOCAL_MACHINE, kApprovedKey, "Other", REG_SZ, "other" + kZero);
    ASSERT_EQ(S_OK, module_->DllRegisterServer());
    ASSERT_EQ(S_OK, module_->DllUnregisterServer());

    const std::string clsid = std::string("CLSID\\") + kClsidText;
    // Each of these key trees was written whole by registration and must be gone.
    for (const std::string &gone :
         {std::string("VelumarkShellExt.SimpleShlExt.1"), std::string("VelumarkShellExt.SimpleShlExt"), clsid,
          std::string("*\\ShellEx\\ContextMenuHandlers\\SimpleShlExt"), std::string("TypeLib\\") + kLibidText,
          std::string("Interface\\") + kIidText}) {
        EXPECT_FALSE(key_exists(HKEY_CLASSES_ROOT, gone)) << gone;
    }
    // Shared parent keys and others' keys under them stay, even when this extension's subkeys were
    // the only ones it added there.
    for (const std::string &kept :
         {std::string("CLSID"), std::string("CLSID\\{00000000-1111-2222-3333-444444444444}"),
          std::string("*"), std::string("*\\ShellEx"), std::string("*\\ShellEx\\ContextMenuHandlers"),
          std::string("*\\ShellEx\\ContextMenuHandlers\\Other"), std::string("TypeLib"),
          std::string("Interface")}) {
        EXPECT_TRUE(key_exists(HKEY_CLASSES_ROOT, kept)) << kept;
    }
    DWORD type = 0;
    std::string bytes;
    EXPECT_FALSE(query_value(HKEY_LOCAL_MACHINE, kApprovedKey, "Velumark Shell Extension", type, bytes));
    EXPECT_TRUE(query_value(HKEY_LOCAL_MACHINE, kApprovedKey, "Other", type, bytes));
    EXPECT_TRUE(query_value(HKEY_LOCAL_MACHINE, kInstallKey, "AppPath", type, bytes));
    // mode_of gives 0 only when lstat fails, so each of the ten entry files must be absent.
    for (const std::string &file : entry_files()) {
        EXPECT_EQ(0u, mode_of(file)) << file << " is left";
    }
    // Nothing left to remove is no failure.
    EXPECT_EQ(S_OK, module_->DllUnregisterServer());
}

TEST_F(Registration, DesktopEntriesPassTheValidator)
{
    // The folder name holds a space, $, double quotes, backticks, a backslash and non-ASCII
    // letters. Every Exec value that names the program must escape all of them to pass the
    // validator.
    const std::string app = folders_->folder("app dir $HOME \"q\" `x` \\ Велумарк");
    set_value(HKEY_LOCAL_MACHINE, kInstallKey, "AppPath", REG_SZ, app + kZero);
    ASSERT_EQ(S_OK, module_->DllRegisterServer());

    const vtest::RunResult launcher =
        vtest::run_program({desktop_file_validate(), data("applications/velumark.desktop")});
    EXPECT_EQ(0, launcher.exit_code) << launcher.out << launcher.err;

    // The validator knows Type=Service (KDE's) but allows MimeType and Actions only to applications:
    // those two complaints, which every KDE service menu draws, and nothing else.
    const std::string kde = data("kio/servicemenus/velumark.desktop");
    const vtest::RunResult service = vtest::run_program({desktop_file_validate(), kde});
    const std::string only_for_applications = "\" is present in group \"Desktop Entry\", but the type is "
                                              "\"Service\" while this key is only valid for "
                                              "type \"Application\"\n";
    // An exact match on stdout plus stderr, so any third complaint or changed wording fails the
    // test.
    EXPECT_EQ(kde + ": error: key \"MimeType" + only_for_applications + kde + ": error: key \"Actions" +
                  only_for_applications,
              service.out + service.err);

    // The validator refuses the Nemo format itself (its group and file name); what Nemo reads as a
    // desktop entry's keys (Name and Exec) must pass as the keys of an application.
    for (UINT command = 1; command <= 4; ++command) {
        SCOPED_TRACE(command);
        const std::string text = vtest::read_file(nemo(command));
        // find returns 0 only when the file starts with this group header.
        ASSERT_EQ(0u, text.find("[Nemo Action]\n"));
        std::string keys;
        std::istringstream in(text);
        std::string line;
        while (std::getline(in, line)) {
            // rfind(prefix, 0) == 0 is a starts-with test; it keeps just the Name and Exec lines.
            if (line.rfind("Name=", 0) == 0 || line.rfind("Exec=", 0) == 0) {
                keys += line + "\n";
            }
        }
        const std::string as_entry = data_.path() + "/nemo-as-entry.desktop";
        // The keys are wrapped in a minimal application entry so the validator judges them as
        // such. The file is rewritten on each pass.
        ASSERT_TRUE(vtest::write_file(as_entry, "[Desktop Entry]\nType=Application\n" + keys));
        const vtest::RunResult run = vtest::run_program({desktop_file_validate(), as_entry});
        EXPECT_EQ(0, run.exit_code) << run.out << run.err;
    }
}

// Each Exec line starts the program with the action number and the file as separate arguments,
// whatever the program's folder and the file's name hold.
TEST_F(Registration, ExecLinesStartTheProgramWithTheFile)
{
    // This adds a single quote to the earlier folder's characters. The Nemo lines must get through
    // this quote by splitting alone.
    const std::string app = folders_->folder("app dir $HOME \"q\" 'x' `y` \\ Велумарк");
    // The stub is expected at app + "/velumark". Each start writes its argv to the file named in
    // VELUMARK_STUB_RECORD, which wait_for_record reads back.
    install_stub(app);
    set_value(HKEY_LOCAL_MACHINE, kInstallKey, "AppPath", REG_SZ, app + kZero);
    ASSERT_EQ(S_OK, module_->DllRegisterServer());
    const std::string program = app + "/velumark";
    // The file name holds a space, a single quote, double quotes, $(...), backticks, a backslash
    // and %. Each must reach the program unchanged as one argument.
    const std::string file = "/tmp/a dir/it's \"q\" $(touch pwned) `x` \\ 100%.txt";
    const std::string records = folders_->folder("records-exec");
    // Restores the variable when the test ends. The loop below sets a fresh value before each
    // start.
    ScopedEnv record_env("VELUMARK_STUB_RECORD", "");

    struct Line {
        std::string what;
        std::string exec;
        bool nemo;
        std::vector<std::string> expected;
    };
    std::vector<Line> lines;
    const Groups kde = parse_entry(vtest::read_file(data("kio/servicemenus/velumark.desktop")));
    const Groups launcher = parse_entry(vtest::read_file(data("applications/velumark.desktop")));
    EXPECT_EQ("Service", kde.at("Desktop Entry").at("Type"));
    EXPECT_EQ("velumark-sign;velumark-verify;velumark-encrypt;velumark-decrypt;",
              kde.at("Desktop Entry").at("Actions"));
    // The launcher opens the window: it has no file to give an action, so it offers none.
    EXPECT_EQ(1u, launcher.size());
    EXPECT_EQ(0u, launcher.at("Desktop Entry").count("Actions"));
    // The launcher expects just the program: no action number and no file.
    lines.push_back({"launcher", launcher.at("Desktop Entry").at("Exec"), false, {program}});
    for (UINT command = 1; command <= 4; ++command) {
        const std::string group = std::string("Desktop Action ") + kActionIds[command - 1];
        // The same expected argv serves the KDE line and the Nemo line of a command. For command 2
        // it is {program, "2", file}.
        const std::vector<std::string> expected = {program, std::to_string(command), file};
        EXPECT_EQ(kCommandTexts[command - 1], kde.at(group).at("Name"));
        lines.push_back({group, kde.at(group).at("Exec"), false, expected});
        const Groups action = parse_entry(vtest::read_file(nemo(command)));
        const auto &keys = action.at("Nemo Action");
        EXPECT_EQ(kCommandTexts[command - 1], keys.at("Name"));
        EXPECT_EQ("s", keys.at("Selection"));
        EXPECT_EQ("any;", keys.at("Extensions"));
        EXPECT_EQ("single", keys.at("Quote"));
        lines.push_back({std::string("Nemo ") + kActionIds[command - 1], keys.at("Exec"), true, expected});
    }
    // Nine lines: the launcher, then a KDE line and a Nemo line for each of the four commands.
    for (size_t i = 0; i < lines.size(); ++i) {
        const Line &line = lines[i];
        SCOPED_TRACE(line.what + ": " + line.exec);
        std::vector<std::string> argv;
        ASSERT_TRUE(line.nemo ? split_nemo_exec(line.exec, file, argv) : split_exec(line.exec, file, argv));
        // One record file per line index, so a record from an earlier start cannot pass for this
        // one.
        const std::string record_file = records + "/record" + std::to_string(i);
        setenv("VELUMARK_STUB_RECORD", record_file.c_str(), 1);
        // The stub is started in the records folder, so the check after the loop looks there for
        // "pwned".
        EXPECT_EQ(0, run_in(records, argv));
        StubRecord record;
        ASSERT_TRUE(wait_for_record(record_file, record));
        EXPECT_EQ(line.expected, record.argv);
    }
    // If any step ran the $(touch pwned) in the file name, the records folder would hold that
    // file; here it must read as empty.
    EXPECT_TRUE(vtest::read_file(records + "/pwned").empty());
}

// GNOME Files runs a script with the selected names, relative to the folder it shows (its working
// directory): the program gets the first, made absolute; without a selection nothing starts.
TEST_F(Registration, NautilusScriptsStartTheProgramWithTheFirstFile)
{
    // The folder holds a single quote and $HOME. The scripts must quote the program path so that
    // neither is changed by the shell running them.
    const std::string app = folders_->folder("app 'quoted' $HOME");
    install_stub(app);
    set_value(HKEY_LOCAL_MACHINE, kInstallKey, "AppPath", REG_SZ, app + kZero);
    ASSERT_EQ(S_OK, module_->DllRegisterServer());
    const std::string program = app + "/velumark";
    const std::string shown = folders_->folder("shown folder");
    const std::string records = folders_->folder("records-scripts");
    ScopedEnv record_env("VELUMARK_STUB_RECORD", "");
    // The KDE service menu must be executable as well as the scripts; the same 0755 is expected of
    // both.
    EXPECT_EQ(0755u, mode_of(data("kio/servicemenus/velumark.desktop")));
    for (UINT command = 1; command <= 4; ++command) {
        SCOPED_TRACE(command);
        const std::string path = script(command);
        EXPECT_EQ(0755u, mode_of(path));
        // The first run gives two absolute names and expects only the first, unchanged. The second
        // gives a name relative to the shown folder that starts with a dash. It must arrive made
        // absolute, as shown + "/-name with a dash.txt", so it begins with '/'.
        const struct {
            std::vector<std::string> args;
            std::string expected_file;
        } runs[] = {
            {{"/tmp/x y/it's \"q\" $(touch pwned).txt", "/tmp/second"},
             "/tmp/x y/it's \"q\" $(touch pwned).txt"},
            {{"-name with a dash.txt"}, shown + "/-name with a dash.txt"},
        };
        for (size_t i = 0; i < std::size(runs); ++i) {
            const std::string record_file =
                records + "/record" + std::to_string(command) + "-" + std::to_string(i);
            setenv("VELUMARK_STUB_RECORD", record_file.c_str(), 1);
            std::vector<std::string> argv = {path};
            argv.insert(argv.end(), runs[i].args.begin(), runs[i].args.end());
            // The shown folder is the working directory, as it would be under GNOME Files, so
            // relative names resolve against it.
            EXPECT_EQ(0, run_in(shown, argv));
            StubRecord record;
            ASSERT_TRUE(wait_for_record(record_file, record));
            EXPECT_EQ((std::vector<std::string>{program, std::to_string(command), runs[i].expected_file}),
                      record.argv);
        }
        const std::string none = records + "/none" + std::to_string(command);
        setenv("VELUMARK_STUB_RECORD", none.c_str(), 1);
        // With no selection the script still exits 0 but starts nothing, so its record file stays
        // empty.
        EXPECT_EQ(0, run_in(shown, {path}));
        EXPECT_TRUE(vtest::read_file(none).empty());
    }
    EXPECT_TRUE(vtest::read_file(shown + "/pwned").empty());
}

// Without "AppPath" the entries name the program alone, for PATH to find.
TEST_F(Registration, WithoutAppPathTheEntriesNameTheProgramAlone)
{
    // This test's fresh registry holds no AppPath, so registration has no folder to put before the
    // program's name.
    ASSERT_EQ(S_OK, module_->DllRegisterServer());
    const Groups kde = parse_entry(vtest::read_file(data("kio/servicemenus/velumark.desktop")));
    EXPECT_EQ("\"velumark\" 1 %f", kde.at("Desktop Action velumark-sign").at("Exec"));
    // Command 4's script must exec the bare name, quoted, followed by the action number and the
    // quoted file variable.
    EXPECT_NE(std::string::npos, vtest::read_file(script(4)).find("\nexec 'velumark' 4 \"$file\"\n"));
}

// A stored program folder that desktop entries cannot name, or that the menu itself could not read,
// stops the registration before anything is written.
TEST_F(Registration, ProgramPathsThatCannotServeAreRefused)
{
    const std::string cannot_name = "desktop entries cannot name";
    const struct {
        std::string bytes;
        std::string message;
    } cases[] = {
        {"/opt/100% velumark" + kZero, cannot_name},
        {"/opt/line\nbreak" + kZero, cannot_name},
        {"/opt/\xff\xfe" + kZero, cannot_name},
        {"/" + std::string(1023, 'a') + kZero, "'AppPath' is longer than 1023 bytes"},
        {"/opt/velumark" + kZero + "/tmp" + kZero, "'AppPath' holds a zero byte before its end"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.bytes.substr(0, 20));
        set_value(HKEY_LOCAL_MACHINE, kInstallKey, "AppPath", REG_SZ, c.bytes);
        ModulePrompts prompts(*module_);
        EXPECT_EQ(E_INVALIDARG, module_->DllRegisterServer());
        ASSERT_EQ(1u, prompts.boxes().size());
        EXPECT_NE(std::string::npos, prompts.boxes()[0].find(c.message)) << prompts.boxes()[0];
        // Each case runs in the same fresh registry, and every one fails. So CLSID must still be
        // missing after all of them.
        EXPECT_FALSE(key_exists(HKEY_CLASSES_ROOT, "CLSID"));
        EXPECT_TRUE(tree(data_.path()).empty());
    }
}

// A file of the user's own under one of the entries' names stops the registration before anything
// is written, and unregistration leaves it alone: a file is the registration's only when it begins
// with the header the registration writes, not when it merely mentions the mark.
TEST_F(Registration, UserFilesAreNeverOverwrittenOrRemoved)
{
    const struct {
        const char *what;
        std::string path;
        // An empty content marks the case that plants a symlink instead of a regular file.
        std::string content; // "" for a link
    } cases[] = {
        {"a script of the user's", script(3), "#!/bin/sh\necho mine\n"},
        {"a script that mentions the mark", script(3),
         "#!/bin/sh\n# copied from X-Velumark-Shell-Extension=true\necho mine\n"},
        {"a link of the user's", data("kio/servicemenus/velumark.desktop"), ""},
        {"a launcher that mentions the mark", data("applications/velumark.desktop"),
         "[Desktop Entry]\nType=Application\nName=Mine\nExec=mine\nX-Velumark-Shell-Extension=true\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Empties the data folder so only this case's file can block registration, then makes that
        // file's parent folder.
        ASSERT_EQ(0, system(("rm -rf '" + data_.path() + "'/* && mkdir -p '" +
                             c.path.substr(0, c.path.rfind('/')) + "'")
                                .c_str()));
        if (c.content.empty()) {
            // The link itself is the user's file. Its target is never written, and its content is
            // not checked below, since read_file would follow the link.
            ASSERT_EQ(0, symlink("/etc/hostname", c.path.c_str()));
        } else {
            ASSERT_TRUE(vtest::write_file(c.path, c.content));
        }
        const std::vector<std::string> before = tree(data_.path());
        ModulePrompts prompts(*module_);
        // ERROR_FILE_EXISTS is 80, so HRESULT_FROM_WIN32 gives 0x80070050, the value the tool
        // prints further down.
        EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_FILE_EXISTS), module_->DllRegisterServer());
        ASSERT_EQ(1u, prompts.boxes().size());
        EXPECT_EQ(
            "Velumark Shell Extension|The file '" + c.path +
                "' is not one of Velumark's context-menu entries: it is left as it is and the context-menu "
                "entries are not installed.",
            prompts.boxes()[0]);
        // An identical listing shows that no entry was written before the conflict was found.
        EXPECT_EQ(before, tree(data_.path()));
        EXPECT_FALSE(key_exists(HKEY_CLASSES_ROOT, "CLSID"));
        EXPECT_FALSE(key_exists(HKEY_LOCAL_MACHINE, kApprovedKey));
        if (!c.content.empty()) {
            EXPECT_EQ(c.content, vtest::read_file(c.path));
        }
    }

    // Registered, then user's files replace two of the entries: unregistration removes the rest.
    ASSERT_EQ(0, system(("rm -rf '" + data_.path() + "'/*").c_str()));
    ASSERT_EQ(S_OK, module_->DllRegisterServer());
    // The Nemo file has no mark at all. The script mentions the mark in a comment but lacks the
    // header that registration writes. Both count as the user's.
    const std::map<std::string, std::string> mine = {
        {nemo(2), "[Nemo Action]\nName=Mine\nExec=true\n"},
        {script(1), "#!/bin/bash\n# X-Velumark-Shell-Extension=true\necho mine\n"},
    };
    for (const auto &[path, content] : mine) {
        // Removes the registered file first, then writes the user's content in its place.
        ASSERT_EQ(0, unlink(path.c_str()));
        ASSERT_TRUE(vtest::write_file(path, content));
    }
    // Only log lines written after this point are compared, so earlier logging in the test does
    // not matter.
    const size_t log_before = vtest::read_file(folders_->log()).size();
    EXPECT_EQ(S_OK, module_->DllUnregisterServer());
    std::string left_lines;
    for (const std::string &file : entry_files()) {
        const auto it = mine.find(file);
        if (it == mine.end()) {
            EXPECT_EQ(0u, mode_of(file)) << file << " is left";
        } else {
            EXPECT_EQ(it->second, vtest::read_file(file));
            // Lines are built in entry_files order, so the log must report the kept files in that
            // same order.
            left_lines += "DllUnregisterServer() : '" + file +
                          "' is not one of Velumark's context-menu entries, it is left as it is\n";
        }
    }
    EXPECT_EQ(left_lines, vtest::read_file(folders_->log()).substr(log_before));
}

// The registration tool: "AppPath", registration and unregistration, its messages and results.
TEST_F(Registration, TheToolRegistersAndUnregisters)
{
    const std::string app = folders_->folder("app-tool");
    install_stub(app);
    // --app-path stores the folder as AppPath and then registers, echoing both steps on standard
    // output.
    vtest::RunResult run = vtest::run_program({tool_program(), "--app-path", app});
    EXPECT_EQ(0, run.exit_code) << run.err;
    EXPECT_EQ("AppPath = " + app + "\nDllRegisterServer: 0x00000000 (succeeded)\n", run.out);
    DWORD type = 0;
    std::string bytes;
    ASSERT_TRUE(query_value(HKEY_LOCAL_MACHINE, kInstallKey, "AppPath", type, bytes));
    EXPECT_EQ(REG_SZ, type);
    EXPECT_EQ(app + kZero, bytes);
    // The KDE Exec line double-quotes the full program path.
    EXPECT_NE(std::string::npos, vtest::read_file(data("kio/servicemenus/velumark.desktop"))
                                     .find("Exec=\"" + app + "/velumark\" 1 %f\n"));

    run = vtest::run_program({tool_program(), "--unregister"});
    EXPECT_EQ(0, run.exit_code) << run.err;
    EXPECT_EQ("DllUnregisterServer: 0x00000000 (succeeded)\n", run.out);
    for (const std::string &file : entry_files()) {
        EXPECT_EQ(0u, mode_of(file)) << file << " is left";
    }

    // A user's file in the way: the module's box on standard error, and a failure.
    ASSERT_EQ(0, system(("mkdir -p '" + data("applications") + "'").c_str()));
    ASSERT_TRUE(vtest::write_file(data("applications/velumark.desktop"), "[Desktop Entry]\n"));
    run = vtest::run_program({tool_program()});
    EXPECT_EQ(1, run.exit_code);
    // Registration fails when a user's file is in the way; the tool prints the code and exits with
    // 1.
    EXPECT_EQ("DllRegisterServer: 0x80070050 (failed)\n", run.out);
    // The module's box reaches standard error as the tool's name, the box title and its text,
    // joined by ": ".
    EXPECT_EQ("vlshellext-reg: Velumark Shell Extension: The file '" + data("applications/velumark.desktop") +
                  "' is not one of Velumark's context-menu entries: it is left as it is and the context-menu "
                  "entries are not installed.\n",
              run.err);

    const struct {
        std::vector<std::string> args;
        int exit_code;
    } wrong[] = {
        {{"--frobnicate"}, 2},
        {{"--app-path"}, 2},
        {{"--unregister", "--app-path", app}, 2},
        {{"--app-path", app + "/velumark"}, 1}, // not a folder
    };
    for (const auto &w : wrong) {
        std::vector<std::string> argv = {tool_program()};
        argv.insert(argv.end(), w.args.begin(), w.args.end());
        EXPECT_EQ(w.exit_code, vtest::run_program(argv).exit_code) << w.args[0];
    }
}

// A folder that the tool refuses, or whose registration fails, leaves the stored "AppPath" as it was
// and says why; the longest folder the menu reads (1023 bytes) is stored.
TEST_F(Registration, TheToolLeavesTheStoredPathWhenItRefusesOne)
{
    // Builds an absolute folder path exactly length bytes long. It starts from the resolved path
    // of a fresh folder and adds "/" plus 200 'd' while more than 250 bytes remain. It then ends
    // with one component of 'e's that fills the rest. With a 30-byte base and a length of 1024,
    // four 201-byte steps reach 834, then "/" and 189 'e's reach 1024. Every component stays under
    // 255 bytes. The base must be shorter than length.
    const auto folder_of_length = [this](const std::string &name, size_t length) {
        char base[PATH_MAX];
        EXPECT_NE(nullptr, realpath(folders_->folder(name).c_str(), base));
        std::string path = base;
        while (length - path.size() > 250) {
            path += "/" + std::string(200, 'd');
        }
        path += "/" + std::string(length - path.size() - 1, 'e');
        EXPECT_EQ(0, system(("mkdir -p '" + path + "'").c_str()));
        return path;
    };
    // A valid stored value with its terminator. Each case starts from it again, so a refusal can
    // be seen to leave it alone.
    const std::string before = folders_->folder("app-before") + kZero;
    const struct {
        const char *what;
        std::string folder;
        std::string message; // on standard error; "" when the folder is stored
    } cases[] = {
        {"1024 bytes", folder_of_length("long-1024", 1024), "'AppPath' is longer than 1023 bytes"},
        {"a name desktop entries cannot hold", folders_->folder("app 100%"), "desktop entries cannot name"},
        {"1023 bytes", folder_of_length("long-1023", 1023), ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        set_value(HKEY_LOCAL_MACHINE, kInstallKey, "AppPath", REG_SZ, before);
        const vtest::RunResult run = vtest::run_program({tool_program(), "--app-path", c.folder});
        EXPECT_EQ(c.message.empty() ? 0 : 1, run.exit_code) << run.err;
        // find("") returns 0, so for the stored case any standard error passes this check.
        EXPECT_NE(std::string::npos, run.err.find(c.message)) << run.err;
        DWORD type = 0;
        std::string bytes;
        ASSERT_TRUE(query_value(HKEY_LOCAL_MACHINE, kInstallKey, "AppPath", type, bytes));
        // A refused folder leaves the earlier value; the 1023-byte folder is stored with its
        // terminator.
        EXPECT_EQ(c.message.empty() ? c.folder + kZero : before, bytes);
    }

    // A damaged registry: the message names its file.
    ASSERT_EQ(0, system(("rm -rf '" + registry_.path() + "'/* && mkdir '" + registry_.path() +
                         "/hkey_local_machine'")
                            .c_str()));
    const std::string damaged = registry_.path() + "/hkey_local_machine/software";
    ASSERT_TRUE(vtest::write_file(damaged, "not a key"));
    const std::string app = folders_->folder("app-damaged");
    install_stub(app);
    const vtest::RunResult run = vtest::run_program({tool_program(), "--app-path", app});
    // Writing AppPath fails before registration is tried. The tool exits with 1 and names the
    // damaged file.
    EXPECT_EQ(1, run.exit_code);
    EXPECT_EQ("vlshellext-reg: cannot write AppPath: the registry file '" + damaged + "' is damaged\n",
              run.err);
}

} // namespace
