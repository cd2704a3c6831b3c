// The extension module played as a file manager plays it: load it, get its class object, make a
// handler, hand it the selection, ask for the menu and the help text, and invoke the commands,
// which start the stand-in of the desktop program from a temporary installation.
#include "shellext_test_env.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

using namespace shellext_test;

// The shared prefix of the log line for AppPath failures. Each case appends the code the module
// prints after the comma, for example "0x2\n" when the value is missing.
const char kNotFoundLine[] = "CSimpleShlExt::InvokeCommand() : 'AppPath' not found in "
                             "'Software\\Wow6432Node\\Orvane-Soft\\Velumark' key, ";

// The module is loaded once for the program, after HOME points into the test's folder (the log's
// place is fixed at load); each test gets a registry of its own.
class Driver : public ::testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        // The UserFolders must exist before the Module, because the module fixes its log place
        // from HOME when it loads. TearDownTestSuite deletes them in the reverse order.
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
    void SetUp() override
    {
        // If the module failed to load, every test stops here instead of calling through a null
        // pointer.
        ASSERT_NE(module_->DllGetClassObject, nullptr);
        // The log length at the start lets new_log return only the lines this test caused.
        log_start_ = vtest::read_file(folders_->log()).size();
    }

    // The log written since the test began.
    std::string new_log() const { return vtest::read_file(folders_->log()).substr(log_start_); }

    // A new handler, asked for IContextMenu (released by the caller).
    IContextMenu *new_handler()
    {
        IClassFactory *factory = nullptr;
        // EXPECT rather than ASSERT, because gtest's ASSERT cannot return a value. A failed call
        // gives nullptr, which callers check.
        EXPECT_EQ(S_OK,
                  module_->DllGetClassObject(kClsid, IID_IClassFactory, reinterpret_cast<void **>(&factory)));
        if (factory == nullptr) {
            return nullptr;
        }
        IContextMenu *menu = nullptr;
        EXPECT_EQ(S_OK, factory->CreateInstance(nullptr, IID_IContextMenu, reinterpret_cast<void **>(&menu)));
        // The factory is released as soon as the instance exists, so only the caller's reference
        // to the handler remains.
        factory->Release();
        return menu;
    }

    // Initialize of the handler's IShellExtInit with a data object (or none).
    HRESULT initialize(IContextMenu *menu, IDataObject *data)
    {
        IShellExtInit *init = nullptr;
        EXPECT_EQ(S_OK, menu->QueryInterface(IID_IShellExtInit, reinterpret_cast<void **>(&init)));
        // No folder and no key are passed (the first and third arguments are null); only the data
        // object matters. init is released before returning, so only the caller's reference to the
        // handler remains.
        const HRESULT hr = init->Initialize(nullptr, data, nullptr);
        init->Release();
        return hr;
    }

    HRESULT initialize(IContextMenu *menu, const std::vector<std::string> &paths, bool offer_hdrop = true)
    {
        // offer_hdrop false builds a data object that does not offer CF_HDROP, which the "no
        // CF_HDROP" case relies on. This function releases its own reference once Initialize
        // returns.
        IDataObject *data = winshell_new_drop_data_object(paths, offer_hdrop);
        const HRESULT hr = initialize(menu, data);
        data->Release();
        return hr;
    }

    static HRESULT invoke(IContextMenu *menu, LPCSTR verb)
    {
        // Zero-initialized so every field besides cbSize and lpVerb is empty.
        CMINVOKECOMMANDINFO info{};
        info.cbSize = sizeof info;
        info.lpVerb = verb;
        return menu->InvokeCommand(&info);
    }
    static HRESULT invoke(IContextMenu *menu, uintptr_t verb)
    {
        // A numeric verb travels as the pointer's value, as the shell passes command offsets. The
        // tests check that the whole value counts, not just its low 16 bits.
        return invoke(menu, reinterpret_cast<LPCSTR>(verb));
    }

    static UserFolders *folders_;
    static Module *module_;
    vtest::TempDir registry_;
    // Declared after registry_, so it is built once that folder exists and restored before the
    // folder is removed. It overrides the suite-wide VELUMARK_REGISTRY_ROOT, so each test starts
    // with an empty registry.
    ScopedEnv registry_env_{"VELUMARK_REGISTRY_ROOT", registry_.path()};
    size_t log_start_ = 0;
};

UserFolders *Driver::folders_ = nullptr;
Module *Driver::module_ = nullptr;

struct Releaser {
    // ComPtr releases on every exit path, including early returns from a failed ASSERT, so no
    // reference outlives the test.
    void operator()(IUnknown *p) const { p->Release(); }
};
template <typename T> using ComPtr = std::unique_ptr<T, Releaser>;

TEST_F(Driver, ClassObjectAndInstances)
{
    // out starts non-null so the checks prove the module writes nullptr on failure.
    void *out = reinterpret_cast<void *>(1);
    EXPECT_EQ(CLASS_E_CLASSNOTAVAILABLE,
              module_->DllGetClassObject(kIidSimpleShlExt, IID_IClassFactory, &out));
    EXPECT_EQ(nullptr, out);
    EXPECT_EQ(E_NOINTERFACE, module_->DllGetClassObject(kClsid, IID_IDispatch, &out));
    EXPECT_EQ(nullptr, out);

    IClassFactory *raw = nullptr;
    ASSERT_EQ(S_OK, module_->DllGetClassObject(kClsid, IID_IClassFactory, reinterpret_cast<void **>(&raw)));
    const ComPtr<IClassFactory> factory(raw);
    const struct {
        const char *what;
        bool outer;
        const IID &iid;
        HRESULT expected;
    } cases[] = {
        {"aggregation", true, IID_IUnknown, CLASS_E_NOAGGREGATION},
        {"unknown interface", false, IID_IClassFactory, E_NOINTERFACE},
        {"IUnknown", false, IID_IUnknown, S_OK},
        {"IContextMenu", false, IID_IContextMenu, S_OK},
    };
    // Any non-null outer unknown asks for aggregation; the factory pointer serves as one.
    IUnknown *outer = reinterpret_cast<IUnknown *>(factory.get());
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        void *object = reinterpret_cast<void *>(1);
        EXPECT_EQ(c.expected, factory->CreateInstance(c.outer ? outer : nullptr, c.iid, &object));
        // Success must yield an object and failure must leave nullptr; exactly one holds in each
        // case.
        EXPECT_EQ(c.expected == S_OK, object != nullptr);
        if (object != nullptr) {
            static_cast<IUnknown *>(object)->Release();
        }
    }
}

// Every interface of the map reaches every other, each always as the same pointer, and IUnknown is
// the first entry's (ISimpleShlExt).
TEST_F(Driver, QueryInterfaceIdentityOverTheInterfaceMap)
{
    const ComPtr<IContextMenu> menu(new_handler());
    ASSERT_NE(menu, nullptr);
    // The order fixes the indexes used below: 0 is ISimpleShlExt, 1 IDispatch and 4 IUnknown.
    const IID *const map[] = {&kIidSimpleShlExt, &IID_IDispatch, &IID_IShellExtInit, &IID_IContextMenu,
                              &IID_IUnknown};
    std::vector<void *> expected;
    for (const IID *iid : map) {
        void *p = nullptr;
        ASSERT_EQ(S_OK, menu->QueryInterface(*iid, &p)) << winshell_guid_text(*iid);
        expected.push_back(p);
        // The pointers are still compared after this Release, because menu keeps the object alive.
        static_cast<IUnknown *>(p)->Release();
    }
    EXPECT_EQ(expected[4], expected[0]);
    EXPECT_EQ(expected[1], expected[0]); // IDispatch is ISimpleShlExt's base
    // All 5×5 pairs are checked, so QueryInterface from any interface must return exactly the same
    // pointer the handler gave for the target.
    for (size_t from = 0; from < 5; ++from) {
        auto *source = static_cast<IUnknown *>(expected[from]);
        for (size_t to = 0; to < 5; ++to) {
            void *p = nullptr;
            EXPECT_EQ(S_OK, source->QueryInterface(*map[to], &p));
            EXPECT_EQ(expected[to], p) << from << " -> " << to;
            static_cast<IUnknown *>(p)->Release();
        }
        void *none = reinterpret_cast<void *>(1);
        EXPECT_EQ(E_NOINTERFACE, source->QueryInterface(IID_IClassFactory, &none));
        EXPECT_EQ(nullptr, none);
    }

    // The dual interface has no type information.
    auto *dispatch = static_cast<IDispatch *>(expected[1]);
    // count starts non-zero, so 0 afterwards shows the module wrote it.
    UINT count = 7;
    EXPECT_EQ(S_OK, dispatch->GetTypeInfoCount(&count));
    EXPECT_EQ(0u, count);
    EXPECT_EQ(E_NOTIMPL, dispatch->GetTypeInfo(0, 0, nullptr));
    EXPECT_EQ(E_NOTIMPL, dispatch->GetIDsOfNames(IID_IUnknown, nullptr, 0, 0, nullptr));
    EXPECT_EQ(E_NOTIMPL, dispatch->Invoke(0, IID_IUnknown, 0, 0, nullptr, nullptr, nullptr, nullptr));
}

TEST_F(Driver, CanUnloadNowWhileObjectsOrLocksAreHeld)
{
    // S_OK means no objects and no locks are held. The class object alone already changes that, as
    // the next check shows.
    EXPECT_EQ(S_OK, module_->DllCanUnloadNow());
    IClassFactory *factory = nullptr;
    ASSERT_EQ(S_OK,
              module_->DllGetClassObject(kClsid, IID_IClassFactory, reinterpret_cast<void **>(&factory)));
    EXPECT_EQ(S_FALSE, module_->DllCanUnloadNow());
    IUnknown *object = nullptr;
    ASSERT_EQ(S_OK, factory->CreateInstance(nullptr, IID_IUnknown, reinterpret_cast<void **>(&object)));
    EXPECT_EQ(S_OK, factory->LockServer(TRUE));
    factory->Release();
    // The factory is gone, but the object it made and the lock it took remain.
    EXPECT_EQ(S_FALSE, module_->DllCanUnloadNow()); // the object and the lock
    object->Release();
    EXPECT_EQ(S_FALSE, module_->DllCanUnloadNow()); // the lock
    // The lock is module-wide, so a fresh factory can undo it with LockServer(FALSE).
    ASSERT_EQ(S_OK,
              module_->DllGetClassObject(kClsid, IID_IClassFactory, reinterpret_cast<void **>(&factory)));
    EXPECT_EQ(S_OK, factory->LockServer(FALSE));
    factory->Release();
    EXPECT_EQ(S_OK, module_->DllCanUnloadNow());
}

TEST_F(Driver, InitializeTakesACfHdropListWithAFile)
{
    const ComPtr<IContextMenu> menu(new_handler());
    ASSERT_NE(menu, nullptr);
    const struct {
        const char *what;
        std::vector<std::string> paths;
        bool hdrop;
        HRESULT expected;
    } cases[] = {
        {"one file", {"/tmp/a.txt"}, true, S_OK},
        {"three files", {"/tmp/a.txt", "/tmp/b.txt", "/tmp/c.txt"}, true, S_OK},
        {"no CF_HDROP", {"/tmp/a.txt"}, false, E_INVALIDARG},
        {"zero files", {}, true, E_INVALIDARG},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.expected, initialize(menu.get(), c.paths, c.hdrop));
    }
    // The same handler is initialized repeatedly. The last call passes no data object at all.
    EXPECT_EQ(E_INVALIDARG, initialize(menu.get(), static_cast<IDataObject *>(nullptr)));
}

TEST_F(Driver, QueryContextMenuInsertsSixItemsAtOnePlace)
{
    const ComPtr<IContextMenu> handler(new_handler());
    ASSERT_NE(handler, nullptr);
    HMENU menu = CreatePopupMenu();
    // The two items sit at positions 0 and 1, and the handler is asked to insert at position 1,
    // between them.
    ASSERT_TRUE(InsertMenuA(menu, 0, MF_BYPOSITION | MF_STRING, 1, "Open"));
    ASSERT_TRUE(InsertMenuA(menu, 1, MF_BYPOSITION | MF_STRING, 2, "Copy"));

    // With CMF_DEFAULTONLY the handler adds nothing and returns 0, leaving the two items.
    EXPECT_EQ(0, handler->QueryContextMenu(menu, 1, 100, 200, CMF_DEFAULTONLY));
    EXPECT_EQ(2, GetMenuItemCount(menu));

    // Each item has id = idCmdFirst + offset: separator 0 is 100, commands 1 to 4 are 101 to 104,
    // and separator 5 is 105. The return of 6 is the count of ids used. Every item goes in at
    // position 1, so the last inserted, 105, ends up first.
    EXPECT_EQ(6, handler->QueryContextMenu(menu, 1, 100, 200, CMF_NORMAL));
    const std::vector<WinshellMenuItem> items = winshell_menu_items(menu);
    const struct {
        UINT flags;
        UINT_PTR id;
        std::string text;
    } expected[] = {
        {MF_STRING, 1, "Open"},
        {MF_SEPARATOR, 105, ""},
        {MF_STRING, 104, kCommandTexts[3]},
        {MF_STRING, 103, kCommandTexts[2]},
        {MF_STRING, 102, kCommandTexts[1]},
        {MF_STRING, 101, kCommandTexts[0]},
        {MF_SEPARATOR, 100, ""},
        {MF_STRING, 2, "Copy"},
    };
    ASSERT_EQ(std::size(expected), items.size());
    for (size_t i = 0; i < items.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(expected[i].flags, items[i].flags);
        EXPECT_EQ(expected[i].id, items[i].id);
        EXPECT_EQ(expected[i].text, items[i].text);
    }
    DestroyMenu(menu);
}

TEST_F(Driver, GetCommandStringAnswersTheHelpTextOnly)
{
    const ComPtr<IContextMenu> menu(new_handler());
    ASSERT_NE(menu, nullptr);
    const std::string help = "This is the simple shell extension's help";
    const struct {
        const char *what;
        UINT_PTR offset;
        UINT type;
        UINT size;
        HRESULT expected;
        std::string text; // what the buffer holds after ("#" where nothing was written)
    } cases[] = {
        {"help text", 0, GCS_HELPTEXTA, 64, S_OK, help},
        {"help text, wide", 0, GCS_HELPTEXTW, 64, S_OK, help},
        {"cut at 5", 0, GCS_HELPTEXTA, 5, S_OK, "This"},
        {"size 1", 0, GCS_HELPTEXTA, 1, S_OK, ""},
        {"cut at 5, wide", 0, GCS_HELPTEXTW, 5, S_OK, "This"},
        {"size 0", 0, GCS_HELPTEXTA, 0, S_OK, "#"},
        {"size 0, wide", 0, GCS_HELPTEXTW, 0, S_OK, "#"},
        {"verb", 0, GCS_VERBA, 64, E_INVALIDARG, "#"},
        {"verb, wide", 0, GCS_VERBW, 64, E_INVALIDARG, "#"},
        {"validate", 0, GCS_VALIDATEA, 64, E_INVALIDARG, "#"},
        {"other command", 1, GCS_HELPTEXTA, 64, E_INVALIDARG, "#"},
        {"separator", 5, GCS_HELPTEXTW, 64, E_INVALIDARG, "#"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string got;
        if ((c.type & GCS_UNICODE) != 0) {
            std::vector<WCHAR> buf(64, L'#');
            EXPECT_EQ(c.expected, menu->GetCommandString(c.offset, c.type, nullptr,
                                                         reinterpret_cast<CHAR *>(buf.data()), c.size));
            // The wide characters are narrowed one by one up to the terminator. A '#' in the first
            // place means the buffer was untouched, and the loop stops at once with "#".
            for (size_t i = 0; i < buf.size() && buf[i] != 0 && got != "#"; ++i) {
                got += static_cast<char>(buf[i]);
            }
        } else {
            std::vector<char> buf(64, '#');
            EXPECT_EQ(c.expected, menu->GetCommandString(c.offset, c.type, nullptr, buf.data(), c.size));
            // A '#' in the first byte means nothing was written; otherwise the text runs to the
            // first zero.
            got = buf[0] == '#' ? std::string("#") : std::string(buf.data(), strnlen(buf.data(), buf.size()));
        }
        EXPECT_EQ(c.text, got);
    }
}

// Commands 1 to 4 start the program of the installation with the action number and the first
// selected file, whatever the file's name holds; its working directory is the installation
// folder, it inherits no descriptor above 2 and is reaped once it ends.
TEST_F(Driver, InvokeCommandStartsTheProgramWithTheFirstFile)
{
    // A folder name full of shell characters. The cwd check below passes only if the name is used
    // exactly as given.
    const std::string app = folders_->folder("app folder $(HOME) \"q\" 'x'");
    install_stub(app);
    // A valid REG_SZ, stored with its terminating zero.
    set_value(HKEY_LOCAL_MACHINE, kInstallKey, "AppPath", REG_SZ, app + std::string(1, '\0'));
    const std::string records = folders_->folder("records");
    // Restores VELUMARK_STUB_RECORD when the test ends; setenv below gives it a new record file
    // for each command.
    ScopedEnv record_env("VELUMARK_STUB_RECORD", "");
    ModulePrompts prompts(*module_);
    // A descriptor the test leaves open to children: the program must not get it.
    const int leaked = open("/dev/null", O_RDONLY);
    ASSERT_GE(leaked, 3);

    const std::string odd = records + "/a file with blanks, \"quotes\", 'single', $(touch pwned) and `x`.txt";
    const std::string long_path =
        records + "/" + std::string(150, 'd') + "/" + std::string(150, 'f') + ".txt";
    ASSERT_GT(long_path.size(), 300u);
    const std::vector<std::string> firsts = {odd, long_path, "/tmp/plain.txt", odd};
    for (UINT command = 1; command <= 4; ++command) {
        SCOPED_TRACE(command);
        const std::string first = firsts[command - 1];
        const ComPtr<IContextMenu> menu(new_handler());
        ASSERT_NE(menu, nullptr);
        // Three files are selected, but only the first reaches the program's arguments.
        ASSERT_EQ(S_OK, initialize(menu.get(), {first, "/tmp/second.txt", "/tmp/third.txt"}));
        const std::string record_file = records + "/record" + std::to_string(command);
        setenv("VELUMARK_STUB_RECORD", record_file.c_str(), 1);
        EXPECT_EQ(S_OK, invoke(menu.get(), command));
        StubRecord record;
        ASSERT_TRUE(wait_for_record(record_file, record));
        EXPECT_EQ((std::vector<std::string>{"velumark", std::to_string(command), first}), record.argv);
        EXPECT_EQ(app, record.cwd);
        // Exactly 0, 1 and 2: the leaked descriptor, at least 3, must be absent.
        EXPECT_EQ((std::vector<std::string>{"0", "1", "2"}), record.fds);
        EXPECT_TRUE(wait_until_reaped(record.pid)) << "the program was left as a zombie";
    }
    close(leaked);
    EXPECT_TRUE(prompts.boxes().empty());
    EXPECT_EQ(std::string::npos, new_log().find("cannot start"));
    // Running the odd name through a shell would have created a pwned file; this check expects
    // none.
    EXPECT_TRUE(vtest::read_file(app + "/pwned").empty());
}

TEST_F(Driver, InvokeCommandOfNoCommand)
{
    const std::string app = folders_->folder("app-nocommand");
    install_stub(app);
    set_value(HKEY_LOCAL_MACHINE, kInstallKey, "AppPath", REG_SZ, app + std::string(1, '\0'));
    const std::string record_file = folders_->folder("records-nocommand") + "/record";
    ScopedEnv record_env("VELUMARK_STUB_RECORD", record_file);
    const ComPtr<IContextMenu> menu(new_handler());
    ASSERT_NE(menu, nullptr);
    ASSERT_EQ(S_OK, initialize(menu.get(), {"/tmp/a.txt"}));
    static const char kTextVerb[] = "open";
    const struct {
        const char *what;
        uintptr_t verb;
        HRESULT expected;
        bool box;
    } cases[] = {
        {"separator 0", 0, S_OK, true},
        {"separator 5", 5, S_OK, true},
        {"offset 6", 6, E_INVALIDARG, true},
        {"offset 65535", 65535, E_INVALIDARG, true},
        {"text verb", reinterpret_cast<uintptr_t>(kTextVerb), E_INVALIDARG, false},
        // Low 16 bits of 1, but a pointer: the whole value counts.
        {"verb 0x10001", 0x10001u, E_INVALIDARG, false},
        {"verb above 32 bits", (uintptr_t{1} << 32) | 1u, E_INVALIDARG, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh ModulePrompts for each case, so boxes() holds only that case's boxes.
        ModulePrompts prompts(*module_);
        EXPECT_EQ(c.expected, invoke(menu.get(), c.verb));
        EXPECT_EQ(c.box ? std::vector<std::string>{"|Not a command"} : std::vector<std::string>{},
                  prompts.boxes());
        const auto records = prompts.records();
        if (c.box && !records.empty()) {
            EXPECT_EQ(PROMPT_KIND_INFO, records[0].message_kind);
            EXPECT_EQ(PROMPT_BUTTONS_OK, records[0].buttons);
        }
    }
    StubRecord record;
    // A short wait is enough here: no invoke should have written a record.
    EXPECT_FALSE(wait_for_record(record_file, record, 200)) << "a program was started";
}

// A broken installation: its box, its log line and its result, and no program started.
TEST_F(Driver, InvokeCommandWithABrokenInstallation)
{
    const std::string app = folders_->folder("app-broken");
    install_stub(app);
    const std::string empty_folder = folders_->folder("app-without-program");
    const std::string plain_file_folder = folders_->folder("app-not-executable");
    // The file exists but has mode 0644, so starting it fails with "Permission denied".
    ASSERT_TRUE(vtest::write_file(plain_file_folder + "/velumark", "#!/bin/sh\n"));
    chmod((plain_file_folder + "/velumark").c_str(), 0644);
    const std::string z(1, '\0');
    // The test writes a plain file at this path in the "registry damaged" case, and the expected
    // log line names it.
    const std::string software = registry_.path() + "/hkey_local_machine/software";
    const struct {
        const char *what;
        bool damaged; // a file where the key "Software" belongs
        bool key;
        bool value;
        DWORD type;
        std::string bytes;
        const char *box;
        std::string line; // "" for none
        HRESULT expected;
    } cases[] = {
        {"key missing", false, false, false, 0, "", "|Velumark installation corrupted 1", "", E_INVALIDARG},
        {"registry damaged", true, false, false, 0, "", "|Velumark installation corrupted 1",
         "CSimpleShlExt::InvokeCommand() : the key 'Software\\Wow6432Node\\Orvane-Soft\\Velumark' cannot be "
         "opened: the registry file '" +
             software + "' is damaged\n",
         E_INVALIDARG},
        {"AppPath missing", false, true, false, 0, "", "|Velumark installation corrupted 0",
         std::string(kNotFoundLine) + "0x2\n", E_INVALIDARG},
        {"AppPath empty", false, true, true, REG_SZ, z, "|Velumark installation corrupted 0",
         std::string(kNotFoundLine) + "0xd\n", E_INVALIDARG},
        {"AppPath of size 0", false, true, true, REG_SZ, "", "|Velumark installation corrupted 0",
         std::string(kNotFoundLine) + "0xd\n", E_INVALIDARG},
        {"AppPath binary", false, true, true, REG_BINARY, app + z, "|Velumark installation corrupted 0",
         std::string(kNotFoundLine) + "0xd\n", E_INVALIDARG},
        {"AppPath a number", false, true, true, REG_DWORD, std::string("\x01\x00\x00\x00", 4),
         "|Velumark installation corrupted 0", std::string(kNotFoundLine) + "0xd\n", E_INVALIDARG},
        {"AppPath not terminated", false, true, true, REG_SZ, app, "|Velumark installation corrupted 0",
         std::string(kNotFoundLine) + "0xd\n", E_INVALIDARG},
        {"AppPath longer than its buffer", false, true, true, REG_SZ, "/" + std::string(1100, 'a') + z,
         "|Velumark installation corrupted 0", std::string(kNotFoundLine) + "0xea\n", E_INVALIDARG},
        {"AppPath with a zero byte inside", false, true, true, REG_SZ, app + z + "x" + z,
         "|Velumark installation corrupted 0", std::string(kNotFoundLine) + "0xd\n", E_INVALIDARG},
        {"no program", false, true, true, REG_SZ, empty_folder + z, "|Velumark installation corrupted 2",
         "CSimpleShlExt::InvokeCommand() : cannot start '" + empty_folder +
             "/velumark': No such file or directory\n",
         E_FAIL},
        {"program not executable", false, true, true, REG_SZ, plain_file_folder + z,
         "|Velumark installation corrupted 2",
         "CSimpleShlExt::InvokeCommand() : cannot start '" + plain_file_folder +
             "/velumark': Permission denied\n",
         E_FAIL},
        {"environment reference, not expanded", false, true, true, REG_EXPAND_SZ, "$HOME/app" + z,
         "|Velumark installation corrupted 2",
         "CSimpleShlExt::InvokeCommand() : cannot start '$HOME/app/velumark': No such file or directory\n",
         E_FAIL},
    };
    const std::string record_file = folders_->folder("records-broken") + "/record";
    ScopedEnv record_env("VELUMARK_STUB_RECORD", record_file);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts with no Software at all: the damaged file from an earlier case and any
        // key tree are both removed.
        unlink(software.c_str());
        RegDeleteTreeA(HKEY_LOCAL_MACHINE, "Software");
        if (c.damaged) {
            // The parent folder is created first so that write_file can create the file inside it.
            mkdir((registry_.path() + "/hkey_local_machine").c_str(), 0700);
            ASSERT_TRUE(vtest::write_file(software, "not a key"));
        }
        if (c.key) {
            HKEY key = nullptr;
            ASSERT_EQ(ERROR_SUCCESS,
                      static_cast<DWORD>(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kInstallKey, 0, nullptr, 0,
                                                         KEY_SET_VALUE, nullptr, &key, nullptr)));
            RegCloseKey(key);
        }
        if (c.value) {
            set_value(HKEY_LOCAL_MACHINE, kInstallKey, "AppPath", c.type, c.bytes);
        }
        const ComPtr<IContextMenu> menu(new_handler());
        ASSERT_NE(menu, nullptr);
        ASSERT_EQ(S_OK, initialize(menu.get(), {"/tmp/a.txt"}));
        ModulePrompts prompts(*module_);
        // The length is taken per case, so lines holds only this invoke's output. An empty line
        // field expects nothing logged.
        const size_t before = vtest::read_file(folders_->log()).size();
        EXPECT_EQ(c.expected, invoke(menu.get(), 1));
        EXPECT_EQ(std::vector<std::string>{c.box}, prompts.boxes());
        const std::string lines = vtest::read_file(folders_->log()).substr(before);
        EXPECT_EQ(c.line, lines);
    }
    StubRecord record;
    EXPECT_FALSE(wait_for_record(record_file, record, 200)) << "a program was started";
}

// The module writes its start line when loaded and its finish line when unloaded (in a process of
// its own: a module that has started a program stays loaded).
TEST(ShellextModule, LogsItsStartAndFinish)
{
    // This test has its own folders, and the probe runs in a separate process, so the module is
    // really unloaded there.
    const UserFolders folders;
    // The trace log keeps its file name and tag for the life of the process, by design (exit
    // handlers may still log); once the module is unloaded they are 69 bytes nobody points to.
    const vtest::RunResult run =
        vtest::run_program({load_probe(), module_path(), folders.log()}, {"ASAN_OPTIONS=detect_leaks=0"});
    EXPECT_EQ(0, run.exit_code) << run.err;
    const std::string log = vtest::read_file(folders.log());
    // The start line follows a 61-dash line and the finish line precedes one. The start must come
    // first.
    const std::string dashes(61, '-');
    const size_t started = log.find(dashes + "\nVelumark Shell Extension started\n");
    const size_t finished = log.find("Velumark Shell Extension finished\n" + dashes + "\n");
    EXPECT_NE(std::string::npos, started) << log;
    EXPECT_NE(std::string::npos, finished) << log;
    EXPECT_LT(started, finished);
}

// The module exports these names and nothing else.
TEST(ShellextModule, ExportsExactlyItsEntryPoints)
{
    // nm -D --defined-only lists the module's defined dynamic symbols. The name is the last field
    // on each line, after its final blank.
    const vtest::RunResult run = vtest::run_program({NM_PROGRAM, "-D", "--defined-only", module_path()});
    ASSERT_EQ(0, run.exit_code) << run.err;
    std::vector<std::string> names;
    std::istringstream in(run.out);
    std::string line;
    while (std::getline(in, line)) {
        names.push_back(line.substr(line.rfind(' ') + 1));
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ((std::vector<std::string>{"DllCanUnloadNow", "DllGetClassObject", "DllRegisterServer",
                                        "DllUnregisterServer", "prompts_install"}),
              names);
}

} // namespace
