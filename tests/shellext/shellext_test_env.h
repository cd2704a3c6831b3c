// Shared set-up of the shell tests: the user's folders redirected into a temporary folder, the
// extension module loaded with its exports, scripted prompts that the module answers through, the
// stand-in of the desktop program and the record it leaves, and registry helpers.
#ifndef VELUMARK_TESTS_SHELLEXT_TEST_ENV_H
#define VELUMARK_TESTS_SHELLEXT_TEST_ENV_H

#include "scripted_prompts.h"
#include "test_process.h"
#include "winshell/winshell.h"

#include <string>
#include <sys/types.h>
#include <vector>

namespace shellext_test
{

// The extension's identifiers, as the platform registered them.
inline constexpr CLSID kClsid = {
    0x5E2121EE, 0x0300, 0x11D4, {0x8D, 0x3B, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};
inline constexpr IID kIidSimpleShlExt = {
    0x5E2121ED, 0x0300, 0x11D4, {0x8D, 0x3B, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};
inline constexpr const char *kClsidText = "{5E2121EE-0300-11D4-8D3B-444553540000}";
inline constexpr const char *kLibidText = "{5E2121E1-0300-11D4-8D3B-444553540000}";
inline constexpr const char *kIidText = "{5E2121ED-0300-11D4-8D3B-444553540000}";
inline constexpr const char *kInstallKey = "Software\\Wow6432Node\\Orvane-Soft\\Velumark";
inline constexpr const char *kApprovedKey =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Shell Extensions\\Approved";
// The commands, by action number 1 to 4.
inline const std::vector<std::string> kCommandTexts = {"Velumark:  Подписать файл",
                                                       "Velumark:  Проверить подпись",
                                                       "Velumark:  Зашифровать", "Velumark:  Расшифровать"};

// What the build made.
std::string module_path();  // build/lib/vlshellext.so, absolute and resolved
std::string stub_program(); // the desktop program's stand-in
std::string tool_program(); // build/bin/vlshellext-reg
std::string load_probe();   // the load and unload probe
std::string desktop_file_validate();

// Sets an environment variable for the object's lifetime and restores the old value after.
class ScopedEnv
{
  public:
    ScopedEnv(const char *name, const std::string &value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv &) = delete;
    ScopedEnv &operator=(const ScopedEnv &) = delete;

  private:
    std::string name_;
    bool had_ = false;
    std::string old_;
};

// HOME, XDG_DATA_HOME and VELUMARK_REGISTRY_ROOT in a temporary folder while the object lives, so
// that nothing touches the real user's folders.
class UserFolders
{
  public:
    UserFolders();
    std::string home() const { return dir_.path() + "/home"; }
    std::string data_home() const { return dir_.path() + "/data"; }
    std::string registry() const { return dir_.path() + "/registry"; }
    std::string log() const { return home() + "/Velumark.log"; }
    // A fresh folder inside, for a test's own files.
    std::string folder(const std::string &name) const;

  private:
    vtest::TempDir dir_;
    ScopedEnv home_;
    ScopedEnv data_;
    ScopedEnv registry_;
};

// The module, loaded with its five exports (and never unloaded: see the load probe for that).
struct Module {
    Module();
    ~Module();
    Module(const Module &) = delete;
    Module &operator=(const Module &) = delete;

    void *handle = nullptr;
    HRESULT (*DllCanUnloadNow)() = nullptr;
    HRESULT (*DllGetClassObject)(REFCLSID, REFIID, void **) = nullptr;
    HRESULT (*DllRegisterServer)() = nullptr;
    HRESULT (*DllUnregisterServer)() = nullptr;
    void (*prompts_install)(const prompt_handlers *) = nullptr;
};

// Scripted prompts that answer the test program's prompts and the module's alike.
class ModulePrompts : public test_prompts::ScriptedPrompts
{
  public:
    explicit ModulePrompts(const Module &module);
    ~ModulePrompts();
    // The message boxes asked, as "title|text".
    std::vector<std::string> boxes() const;

  private:
    const Module &module_;
};

// How the stand-in was started.
struct StubRecord {
    pid_t pid = 0;
    std::string cwd;
    std::vector<std::string> fds;
    std::vector<std::string> argv;
};

// Waits up to timeout_ms for the record file to appear and reads it; false when it did not.
bool wait_for_record(const std::string &path, StubRecord &record, int timeout_ms = 20000);

// Waits up to timeout_ms for the process to be gone (reaped: no zombie left). false when it is still
// there, running or as a zombie.
bool wait_until_reaped(pid_t pid, int timeout_ms = 20000);

// Makes folder (created as needed) an installation of the stand-in: folder/velumark.
void install_stub(const std::string &folder);

// Registry helpers on the current store: a value written raw under HKEY_LOCAL_MACHINE's key, and
// one read back (false when missing).
void set_value(HKEY root, const std::string &key, const std::string &name, DWORD type,
               const std::string &bytes);
bool query_value(HKEY root, const std::string &key, const std::string &name, DWORD &type, std::string &bytes);
bool key_exists(HKEY root, const std::string &key);

// The files below folder, relative to it, sorted (folders end with "/").
std::vector<std::string> tree(const std::string &folder);

} // namespace shellext_test

#endif
