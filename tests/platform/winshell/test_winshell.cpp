// The shell stand-in on its own: GUID texts, drop lists, menus, string copies, message boxes, the
// registry store, the registrar and the launcher.
#include "shellext_test_env.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

using namespace shellext_test;

TEST(WinshellGuid, TextIsUpperCaseRegistryForm)
{
    // Only the last byte of Data4 differs in other, so IsEqualGUID must compare the GUIDs through
    // to their final byte to report a difference.
    EXPECT_EQ(kClsidText, winshell_guid_text(kClsid));
    EXPECT_EQ("{00000000-0000-0000-C000-000000000046}", winshell_guid_text(IID_IUnknown));
    EXPECT_TRUE(IsEqualGUID(kClsid, kClsid));
    GUID other = kClsid;
    other.Data4[7] = 1;
    EXPECT_FALSE(IsEqualGUID(kClsid, other));
}

// A CF_HDROP block as a data object hands it out, locked.
class DropList
{
  public:
    // The data object is released as soon as GetData returns; from then on the test relies on the
    // returned medium alone to keep the block usable, and the lock taken here is held until the
    // destructor.
    explicit DropList(const std::vector<std::string> &paths)
    {
        IDataObject *data = winshell_new_drop_data_object(paths);
        FORMATETC format = {CF_HDROP, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
        EXPECT_EQ(S_OK, data->GetData(&format, &medium_));
        data->Release();
        drop_ = static_cast<HDROP>(GlobalLock(medium_.hGlobal));
    }
    ~DropList()
    {
        // Unlocks before releasing the medium, matching the one lock the constructor took; the
        // release may free the block, so unlocking afterwards would touch memory that is gone.
        GlobalUnlock(medium_.hGlobal);
        ReleaseStgMedium(&medium_);
    }
    HDROP drop() const { return drop_; }

  private:
    STGMEDIUM medium_{};
    HDROP drop_ = nullptr;
};

TEST(WinshellDrop, DragQueryFileCountsMeasuresAndCopies)
{
    // The count query (index 0xFFFFFFFF) gives 3, and a null buffer returns a name's length
    // without its zero. "/b/Второй" is 15 because its three ASCII bytes are followed by six
    // letters of two UTF-8 bytes each. Index 3 is past the last name and gives 0.
    const DropList list({"/a/first file", "/b/Второй", "/c"});
    ASSERT_NE(nullptr, list.drop());
    EXPECT_EQ(3u, DragQueryFileA(list.drop(), 0xFFFFFFFFu, nullptr, 0));
    EXPECT_EQ(13u, DragQueryFileA(list.drop(), 0, nullptr, 0));
    EXPECT_EQ(15u, DragQueryFileA(list.drop(), 1, nullptr, 0)); // bytes of UTF-8
    EXPECT_EQ(0u, DragQueryFileA(list.drop(), 3, nullptr, 0));
    // Each row is a buffer size and the expected result. At most size minus one bytes are copied
    // and a zero always follows, so size 5 gives "/a/f" and 4, size 1 gives "" and 0, and 14 is
    // just enough for the 13-byte name.
    const struct {
        UINT index;
        UINT size;
        UINT copied;
        std::string text;
    } copies[] = {
        {0, 64, 13, "/a/first file"},
        {0, 14, 13, "/a/first file"},
        {0, 5, 4, "/a/f"},
        {2, 64, 2, "/c"},
        {0, 1, 0, ""},
    };
    for (const auto &c : copies) {
        char buf[64];
        // The '#' fill shows the zero really is written: without it, std::string(buf) would run on
        // into the fill past the copied text.
        std::memset(buf, '#', sizeof buf);
        EXPECT_EQ(c.copied, DragQueryFileA(list.drop(), c.index, buf, c.size));
        EXPECT_EQ(c.text, std::string(buf));
    }
}

TEST(WinshellDrop, MalformedListsGiveNoFile)
{
    const std::string name = "/x";
    // Each case builds a DROPFILES block by hand that the parser must reject, both for the count
    // and for the first name. "/x" takes 2 bytes, so size + 2 leaves room for its zero and the
    // list's closing zero, size + 1 for its own zero only, and size for neither.
    const struct {
        const char *what;
        BOOL wide;
        DWORD offset;
        size_t size; // bytes of the block after DROPFILES
        bool closed;
    } cases[] = {
        {"wide names", TRUE, sizeof(DROPFILES), name.size() + 2, true},
        {"names before the head's end", FALSE, 4, name.size() + 2, true},
        {"names beyond the block", FALSE, 4096, name.size() + 2, true},
        {"a name without its zero", FALSE, sizeof(DROPFILES), name.size(), false},
        {"a list without its closing zero", FALSE, sizeof(DROPFILES), name.size() + 1, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // GHND memory starts zeroed, so the zeros after the name come only from the fill, and
        // c.size alone decides how many there are; the min keeps the copy inside the block.
        HGLOBAL mem = GlobalAlloc(GHND, sizeof(DROPFILES) + c.size);
        auto *head = static_cast<DROPFILES *>(GlobalLock(mem));
        head->pFiles = c.offset;
        head->fWide = c.wide;
        std::memcpy(reinterpret_cast<char *>(head) + sizeof(DROPFILES), name.data(),
                    std::min(c.size, name.size()));
        const auto drop = reinterpret_cast<HDROP>(head);
        EXPECT_EQ(0u, DragQueryFileA(drop, 0xFFFFFFFFu, nullptr, 0));
        EXPECT_EQ(0u, DragQueryFileA(drop, 0, nullptr, 0));
        GlobalUnlock(mem);
        GlobalFree(mem);
    }
    // A null handle counts as a list with no files, like a damaged one.
    EXPECT_EQ(0u, DragQueryFileA(nullptr, 0xFFFFFFFFu, nullptr, 0));
}

TEST(WinshellDrop, GlobalMemoryAndStorageMedia)
{
    HGLOBAL mem = GlobalAlloc(GHND, 8);
    ASSERT_NE(nullptr, mem);
    // Locks are counted: after two, the first unlock returns TRUE because one lock remains. The
    // second returns FALSE with the last error left at ERROR_SUCCESS, which tells a final unlock
    // apart from a failed one.
    EXPECT_EQ(0, std::memcmp(GlobalLock(mem), "\0\0\0\0\0\0\0\0", 8));
    EXPECT_NE(nullptr, GlobalLock(mem));
    EXPECT_TRUE(GlobalUnlock(mem)); // one lock left
    EXPECT_FALSE(GlobalUnlock(mem));
    EXPECT_EQ(ERROR_SUCCESS, GetLastError());
    EXPECT_EQ(nullptr, GlobalLock(nullptr));
    EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());

    // A medium with an owner is released through it, not freed.
    IDataObject *owner = winshell_new_drop_data_object({});
    // This extra reference is the one the medium holds. ReleaseStgMedium gives it back through the
    // owner and clears hGlobal without freeing the block, so mem is still live for the owned
    // release below.
    owner->AddRef();
    STGMEDIUM medium = {TYMED_HGLOBAL, mem, owner};
    ReleaseStgMedium(&medium);
    EXPECT_EQ(nullptr, medium.hGlobal);
    EXPECT_EQ(0u, owner->Release()); // the medium's reference was dropped: this was the last
    STGMEDIUM owned = {TYMED_HGLOBAL, mem, nullptr};
    ReleaseStgMedium(&owned); // frees the block (the sanitizer build sees a leak otherwise)

    // The data object offers CF_HDROP as global memory only.
    IDataObject *data = winshell_new_drop_data_object({"/a"});
    // A tymed of 0 asks for no medium, and the second request names a format other than CF_HDROP.
    // Both are refused with DV_E_FORMATETC, and QueryGetData answers E_NOTIMPL for any request.
    FORMATETC other = {CF_HDROP, nullptr, DVASPECT_CONTENT, -1, 0};
    STGMEDIUM out{};
    EXPECT_EQ(DV_E_FORMATETC, data->GetData(&other, &out));
    other = {1, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
    EXPECT_EQ(DV_E_FORMATETC, data->GetData(&other, &out));
    EXPECT_EQ(E_NOTIMPL, data->QueryGetData(&other));
    data->Release();
}

TEST(WinshellMenu, InsertByPositionAndReadBack)
{
    HMENU menu = CreatePopupMenu();
    // Two inserts at position 0 put "a" before "b", and position 99, past the end, appends. A
    // separator keeps no text, whatever string is passed.
    EXPECT_TRUE(InsertMenuA(menu, 0, MF_BYPOSITION | MF_STRING, 1, "b"));
    EXPECT_TRUE(InsertMenuA(menu, 0, MF_BYPOSITION | MF_STRING, 2, "a"));
    EXPECT_TRUE(InsertMenuA(menu, 99, MF_BYPOSITION | MF_SEPARATOR, 3, "not shown"));
    // Insertion by command is refused with ERROR_NOT_SUPPORTED, and the 0x0100 flag is refused as
    // well.
    EXPECT_FALSE(InsertMenuA(menu, 0, MF_BYCOMMAND | MF_STRING, 4, "by command"));
    EXPECT_EQ(ERROR_NOT_SUPPORTED, GetLastError());
    EXPECT_FALSE(InsertMenuA(menu, 0, MF_BYPOSITION | 0x0100u, 5, "a bitmap"));
    std::string text = "copied";
    // The menu keeps its own copy of the text: changing the string after the insert leaves item 1
    // reading "copied". The order ends as a, copied, b, separator.
    EXPECT_TRUE(InsertMenuA(menu, 1, MF_BYPOSITION | MF_STRING, 6, text.c_str()));
    text = "changed";
    const std::vector<WinshellMenuItem> items = winshell_menu_items(menu);
    ASSERT_EQ(4u, items.size());
    EXPECT_EQ("a", items[0].text);
    EXPECT_EQ("copied", items[1].text);
    EXPECT_EQ(6u, items[1].id);
    EXPECT_EQ("b", items[2].text);
    EXPECT_EQ(MF_SEPARATOR, items[3].flags);
    EXPECT_EQ("", items[3].text);
    EXPECT_EQ(4, GetMenuItemCount(menu));
    EXPECT_TRUE(DestroyMenu(menu));
    // A null menu counts as -1, which sets it apart from a menu with no items.
    EXPECT_EQ(-1, GetMenuItemCount(nullptr));
}

TEST(WinshellStrings, LstrcpynCopiesAtMostSizeLessOne)
{
    for (const int size : {0, 1, 5, 64}) {
        SCOPED_TRACE(size);
        char a[64];
        WCHAR w[64];
        std::memset(a, '#', sizeof a);
        std::fill(std::begin(w), std::end(w), L'#');
        // Both versions return the destination. For size n the copy holds the first n - 1
        // characters and a zero: 5 gives four characters, 1 gives only the zero, and 0 writes
        // nothing, so a[0] still holds '#'.
        EXPECT_EQ(a, lstrcpynA(a, "Velumark", size));
        EXPECT_EQ(w, lstrcpynW(w, L"Velumark", size));
        const std::string expected =
            size == 0 ? "#" : std::string("Velumark").substr(0, static_cast<size_t>(size - 1));
        EXPECT_EQ(expected, size == 0 ? std::string(1, a[0]) : std::string(a));
        EXPECT_EQ(std::wstring(expected.begin(), expected.end()),
                  size == 0 ? std::wstring(1, w[0]) : std::wstring(w));
    }
}

TEST(WinshellMessageBox, GoesThroughThePrompts)
{
    // While no ScriptedPrompts object is alive the call returns IDOK and shows nothing. Once one
    // exists, the box is routed to it and recorded: MB_OK arrives as an info prompt with an OK
    // button, and the scripted PROMPT_BUTTON_OK comes back as IDOK.
    EXPECT_EQ(IDOK, MessageBoxA(nullptr, "nobody", "there", MB_OK)); // no handler: nothing shown
    test_prompts::ScriptedPrompts prompts;
    prompts.answer_message_box(PROMPT_BUTTON_OK);
    EXPECT_EQ(IDOK, MessageBoxA(nullptr, "Text", "Caption", MB_OK));
    const auto records = prompts.records();
    ASSERT_EQ(1u, records.size());
    EXPECT_EQ(PROMPT_KIND_INFO, records[0].message_kind);
    EXPECT_EQ(PROMPT_BUTTONS_OK, records[0].buttons);
    EXPECT_EQ("Caption", records[0].title);
    EXPECT_EQ("Text", records[0].text);
}

class WinshellRegistry : public ::testing::Test
{
  protected:
    // A fresh UserFolders for each test; its registry() folder is where the store writes, and
    // tree() reads the files back from there.
    UserFolders folders_;
};

TEST_F(WinshellRegistry, KeysAndValues)
{
    HKEY key = nullptr;
    // A missing key gives ERROR_FILE_NOT_FOUND both as the result and as the last error.
    EXPECT_EQ(ERROR_FILE_NOT_FOUND,
              static_cast<DWORD>(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Test", 0, KEY_READ, &key)));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, GetLastError());
    DWORD disposition = 0;
    // All three levels of the path are created in one call, and the trailing backslash is
    // accepted; a doubled or leading backslash is not, as the end of this test shows.
    ASSERT_EQ(ERROR_SUCCESS,
              static_cast<DWORD>(RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\Test\\Deep\\", 0, nullptr, 0,
                                                 KEY_ALL_ACCESS, nullptr, &key, &disposition)));
    EXPECT_EQ(REG_CREATED_NEW_KEY, disposition);
    // The REG_SZ value is stored exactly as the 8 bytes given: no zero is added and the \x01 byte
    // is kept, which the later query checks byte for byte.
    const std::string raw("no zero\x01", 8);
    EXPECT_EQ(ERROR_SUCCESS, static_cast<DWORD>(RegSetValueExA(
                                 key, "Name", 0, REG_SZ, reinterpret_cast<const BYTE *>(raw.data()), 8)));
    // A null name sets the default value, which is read back through "" as REG_BINARY with zero
    // bytes.
    EXPECT_EQ(ERROR_SUCCESS, static_cast<DWORD>(RegSetValueExA(key, nullptr, 0, REG_BINARY, nullptr, 0)));
    RegCloseKey(key);

    // Names compare without case; the key opened again for reading only.
    ASSERT_EQ(ERROR_SUCCESS,
              static_cast<DWORD>(RegCreateKeyExA(HKEY_CURRENT_USER, "SOFTWARE\\test\\DEEP", 0, nullptr, 0,
                                                 KEY_QUERY_VALUE, nullptr, &key, &disposition)));
    EXPECT_EQ(REG_OPENED_EXISTING_KEY, disposition);
    // With a null buffer, only the type and the full size of 8 come back. With size 7, the call
    // fails with ERROR_MORE_DATA and writes the needed 8 into size, so the caller can retry with a
    // larger buffer.
    DWORD type = 0;
    DWORD size = 0;
    EXPECT_EQ(ERROR_SUCCESS,
              static_cast<DWORD>(RegQueryValueExA(key, "NAME", nullptr, &type, nullptr, &size)));
    EXPECT_EQ(REG_SZ, type);
    EXPECT_EQ(8u, size);
    BYTE buf[16];
    size = 7;
    EXPECT_EQ(ERROR_MORE_DATA, static_cast<DWORD>(RegQueryValueExA(key, "name", nullptr, &type, buf, &size)));
    EXPECT_EQ(ERROR_MORE_DATA, GetLastError());
    EXPECT_EQ(8u, size);
    size = sizeof buf;
    EXPECT_EQ(ERROR_SUCCESS, static_cast<DWORD>(RegQueryValueExA(key, "name", nullptr, &type, buf, &size)));
    EXPECT_EQ(raw, std::string(reinterpret_cast<char *>(buf), size));
    EXPECT_EQ(ERROR_SUCCESS, static_cast<DWORD>(RegQueryValueExA(key, "", nullptr, &type, nullptr, &size)));
    EXPECT_EQ(REG_BINARY, type);
    EXPECT_EQ(0u, size);
    EXPECT_EQ(ERROR_FILE_NOT_FOUND,
              static_cast<DWORD>(RegQueryValueExA(key, "other", nullptr, &type, nullptr, &size)));
    // A handle opened with KEY_QUERY_VALUE only can read; both setting and deleting give
    // ERROR_ACCESS_DENIED.
    EXPECT_EQ(ERROR_ACCESS_DENIED, static_cast<DWORD>(RegSetValueExA(key, "x", 0, REG_SZ, buf, 1)));
    EXPECT_EQ(ERROR_ACCESS_DENIED, static_cast<DWORD>(RegDeleteValueA(key, "name")));
    RegCloseKey(key);

    ASSERT_EQ(ERROR_SUCCESS, static_cast<DWORD>(RegOpenKeyExA(HKEY_CURRENT_USER, "software\\test\\deep", 0,
                                                              KEY_SET_VALUE, &key)));
    // KEY_SET_VALUE is enough to delete. A second delete of the same name, in another case, finds
    // nothing.
    EXPECT_EQ(ERROR_SUCCESS, static_cast<DWORD>(RegDeleteValueA(key, "nAmE")));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, static_cast<DWORD>(RegDeleteValueA(key, "name")));
    EXPECT_EQ(ERROR_INVALID_HANDLE, static_cast<DWORD>(RegCloseKey(nullptr)));
    RegCloseKey(key);

    // Odd names stay one key each, in a folder of their own.
    for (const char *name : {"a/b", "..", ".values", "100%", "*"}) {
        SCOPED_TRACE(name);
        // Each name is one key level stored in its own lower-cased folder, together with a .values
        // file. '/' becomes %2F, '%' becomes %25, and a leading '.' becomes %2E, so ".." and
        // ".values" can clash neither with the parent folder nor with a values file; "*" is kept
        // as it is.
        set_value(HKEY_CURRENT_USER, std::string("Odd\\") + name, "v", REG_SZ, std::string(name) + '\0');
        std::string bytes;
        ASSERT_TRUE(query_value(HKEY_CURRENT_USER, std::string("Odd\\") + name, "v", type, bytes));
        EXPECT_EQ(std::string(name) + '\0', bytes);
    }
    EXPECT_EQ((std::vector<std::string>{"%2E./", "%2E./.values", "%2Evalues/", "%2Evalues/.values", "*/",
                                        "*/.values", "100%25/", "100%25/.values", "a%2Fb/", "a%2Fb/.values"}),
              tree(folders_.registry() + "/hkey_current_user/odd"));
    // An empty level, from a doubled or leading backslash, is refused with
    // ERROR_INVALID_PARAMETER.
    EXPECT_EQ(ERROR_INVALID_PARAMETER,
              static_cast<DWORD>(RegOpenKeyExA(HKEY_CURRENT_USER, "a\\\\b", 0, KEY_READ, &key)));
    EXPECT_EQ(ERROR_INVALID_PARAMETER,
              static_cast<DWORD>(RegOpenKeyExA(HKEY_CURRENT_USER, "\\a", 0, KEY_READ, &key)));
}

TEST_F(WinshellRegistry, TreesAndDamagedStores)
{
    set_value(HKEY_LOCAL_MACHINE, "A\\B\\C", "v", REG_SZ, std::string("1", 2));
    set_value(HKEY_LOCAL_MACHINE, "A", "v", REG_SZ, std::string("2", 2));
    HKEY a = nullptr;
    ASSERT_EQ(ERROR_SUCCESS,
              static_cast<DWORD>(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "A", 0, KEY_ALL_ACCESS, &a)));
    // With a null subkey the tree is emptied in place: A loses its values and all its subkeys but
    // still exists. With a subkey path, the named key itself goes too, and a second delete finds
    // nothing.
    EXPECT_EQ(ERROR_SUCCESS, static_cast<DWORD>(RegDeleteTreeA(a, nullptr))); // A's values and subkeys
    EXPECT_TRUE(key_exists(HKEY_LOCAL_MACHINE, "A"));
    EXPECT_FALSE(key_exists(HKEY_LOCAL_MACHINE, "A\\B"));
    DWORD type = 0;
    std::string bytes;
    EXPECT_FALSE(query_value(HKEY_LOCAL_MACHINE, "A", "v", type, bytes));
    RegCloseKey(a);
    set_value(HKEY_LOCAL_MACHINE, "A\\B\\C", "v", REG_SZ, std::string("1", 2));
    EXPECT_EQ(ERROR_SUCCESS, static_cast<DWORD>(RegDeleteTreeA(HKEY_LOCAL_MACHINE, "a\\b")));
    EXPECT_FALSE(key_exists(HKEY_LOCAL_MACHINE, "A\\B"));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, static_cast<DWORD>(RegDeleteTreeA(HKEY_LOCAL_MACHINE, "A\\B")));
    // Nothing of a removal is left behind in the store's folders.
    EXPECT_EQ((std::vector<std::string>{"a/"}), tree(folders_.registry() + "/hkey_local_machine"));

    // A values file that is not the store's, and a file where a key's folder belongs: each call
    // fails, and the problem it leaves names the file.
    const std::string a_folder = folders_.registry() + "/hkey_local_machine/a";
    ASSERT_TRUE(vtest::write_file(a_folder + "/.values", "VLREG 1\n1 1 9\nvshort\n"));
    HKEY key = nullptr;
    ASSERT_EQ(ERROR_SUCCESS,
              static_cast<DWORD>(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "A", 0, KEY_ALL_ACCESS, &key)));
    // Opening the key succeeds and leaves no problem, because the damaged values file is first
    // noticed when a value is asked for.
    EXPECT_EQ("", winshell_registry_problem());
    const std::string damaged_values = "the registry file '" + a_folder + "/.values' is damaged";
    DWORD size = 0;
    // A damaged file gives ERROR_INVALID_DATA as both result and last error, and
    // winshell_registry_problem() names the file. Each later call sets the problem afresh, as the
    // missing-key open clearing it shows.
    EXPECT_EQ(ERROR_INVALID_DATA,
              static_cast<DWORD>(RegQueryValueExA(key, "v", nullptr, &type, nullptr, &size)));
    EXPECT_EQ(ERROR_INVALID_DATA, GetLastError());
    EXPECT_EQ(damaged_values, winshell_registry_problem());
    HKEY missing = nullptr;
    EXPECT_EQ(ERROR_FILE_NOT_FOUND,
              static_cast<DWORD>(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "A\\Missing", 0, KEY_READ, &missing)));
    EXPECT_EQ("", winshell_registry_problem()); // a missing key is no fault of the store
    // Setting a value fails with the same code and problem.
    EXPECT_EQ(ERROR_INVALID_DATA, static_cast<DWORD>(RegSetValueExA(key, "w", 0, REG_SZ,
                                                                    reinterpret_cast<const BYTE *>("x"), 2)));
    EXPECT_EQ(damaged_values, winshell_registry_problem());
    EXPECT_EQ("VLREG 1\n1 1 9\nvshort\n", vtest::read_file(a_folder + "/.values")); // left as it was
    RegCloseKey(key);
    // A plain file sits where the folder of key File would go, since names are lower-cased.
    // Creating a key below it and opening it both give ERROR_INVALID_DATA naming that file, not
    // ERROR_FILE_NOT_FOUND.
    ASSERT_TRUE(vtest::write_file(a_folder + "/file", ""));
    const std::string damaged_key = "the registry file '" + a_folder + "/file' is damaged";
    EXPECT_EQ(ERROR_INVALID_DATA,
              static_cast<DWORD>(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "A\\File\\Below", 0, nullptr, 0,
                                                 KEY_ALL_ACCESS, nullptr, &key, nullptr)));
    EXPECT_EQ(damaged_key, winshell_registry_problem());
    EXPECT_EQ(ERROR_INVALID_DATA,
              static_cast<DWORD>(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "A\\File", 0, KEY_READ, &key)));
    EXPECT_EQ(damaged_key, winshell_registry_problem());
}

TEST_F(WinshellRegistry, DefaultRootIsTheUsersDataFolder)
{
    // With the root variable set but empty, the store falls back to a registry folder under
    // data_home().
    const ScopedEnv no_root("VELUMARK_REGISTRY_ROOT", "");
    set_value(HKEY_CURRENT_USER, "Where", "v", REG_SZ, std::string("x", 2));
    EXPECT_EQ((std::vector<std::string>{".values"}),
              tree(folders_.data_home() + "/Velumark/registry/hkey_current_user/where"));
}

TEST_F(WinshellRegistry, RegistrarAppliesAndRemovesAScript)
{
    // On removal, NEVER_REMOVE keys stay and REMOVE_WHOLE keys go with everything below them.
    // PLAIN keys go only when nothing outside the script lies below: Plain\Child is scripted,
    // while Shared\Theirs is not.
    const std::vector<WinshellScriptKey> script = {
        {HKEY_CLASSES_ROOT, "Kept", WINSHELL_KEY_NEVER_REMOVE, {{"", "never removed"}}},
        {HKEY_CLASSES_ROOT, "Kept\\Whole", WINSHELL_KEY_REMOVE_WHOLE, {{"", "%MODULE%"}, {"Named", "v"}}},
        {HKEY_CLASSES_ROOT, "Kept\\Whole\\Plain", WINSHELL_KEY_PLAIN, {{"", "%MODULE% twice %MODULE%"}}},
        {HKEY_CLASSES_ROOT, "Plain", WINSHELL_KEY_PLAIN, {{"", "plain"}}},
        {HKEY_CLASSES_ROOT, "Plain\\Child", WINSHELL_KEY_PLAIN, {}},
        {HKEY_CLASSES_ROOT, "Shared", WINSHELL_KEY_PLAIN, {}},
    };
    // Below the remove-whole key, from before: it goes when the script is applied.
    set_value(HKEY_CLASSES_ROOT, "Kept\\Whole\\Old", "", REG_SZ, std::string("o", 2));
    // Every occurrence of %MODULE% is replaced by the module path, and each string value is stored
    // with a trailing zero.
    ASSERT_EQ(S_OK, winshell_registrar_apply(script));
    const std::string self = winshell_module_path();
    ASSERT_FALSE(self.empty());
    DWORD type = 0;
    std::string bytes;
    ASSERT_TRUE(query_value(HKEY_CLASSES_ROOT, "Kept\\Whole", "", type, bytes));
    EXPECT_EQ(self + '\0', bytes);
    ASSERT_TRUE(query_value(HKEY_CLASSES_ROOT, "Kept\\Whole\\Plain", "", type, bytes));
    EXPECT_EQ(self + " twice " + self + '\0', bytes);
    EXPECT_FALSE(key_exists(HKEY_CLASSES_ROOT, "Kept\\Whole\\Old"));

    // Someone else's key below a plain key keeps it.
    set_value(HKEY_CLASSES_ROOT, "Shared\\Theirs", "", REG_SZ, std::string("t", 2));
    set_value(HKEY_CLASSES_ROOT, "Kept\\Whole\\Plain\\Theirs", "", REG_SZ, std::string("t", 2));
    // Kept\Whole goes even though Plain\Theirs lies below it, because the whole-key rule covers
    // everything underneath. Removing again succeeds, as keys that are already gone are not
    // errors.
    ASSERT_EQ(S_OK, winshell_registrar_remove(script));
    EXPECT_TRUE(query_value(HKEY_CLASSES_ROOT, "Kept", "", type, bytes));
    EXPECT_FALSE(key_exists(HKEY_CLASSES_ROOT, "Kept\\Whole"));
    EXPECT_FALSE(key_exists(HKEY_CLASSES_ROOT, "Plain"));
    EXPECT_TRUE(key_exists(HKEY_CLASSES_ROOT, "Shared\\Theirs"));
    EXPECT_EQ(S_OK, winshell_registrar_remove(script)); // nothing left to remove

    // A failure stops the script with its code.
    ASSERT_TRUE(vtest::write_file(folders_.registry() + "/hkey_classes_root/plain", ""));
    // A plain file where Plain's folder belongs stops the apply; the store's ERROR_INVALID_DATA
    // comes back wrapped by HRESULT_FROM_WIN32.
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_INVALID_DATA), winshell_registrar_apply(script));
}

class WinshellSpawn : public ::testing::Test
{
  protected:
    UserFolders folders_;
};

TEST_F(WinshellSpawn, StartsWithTheVectorInTheFolderAndReaps)
{
    const std::string cwd = folders_.folder("work dir");
    const std::string record_file = folders_.folder("records") + "/record";
    // The launched stub writes its argv, working folder, open descriptors and pid to the file
    // named by this variable, and wait_for_record reads it back.
    const ScopedEnv record_env("VELUMARK_STUB_RECORD", record_file);
    // This descriptor is opened without O_CLOEXEC and is still open at the spawn; the record must
    // list only 0, 1 and 2, so it did not reach the child.
    const int leaked = open("/dev/null", O_RDONLY);
    // An empty argument, spaces, shell syntax and quotes must all arrive unchanged, argv[0]
    // included. No pwned file may appear in the working folder, showing that no shell parsed them.
    const std::vector<std::string> argv = {"name", "", "two words", "$(touch pwned)", "'\"\\"};
    ASSERT_EQ(0, winshell_spawn(stub_program(), argv, cwd));
    close(leaked);
    StubRecord record;
    ASSERT_TRUE(wait_for_record(record_file, record));
    EXPECT_EQ(argv, record.argv);
    EXPECT_EQ(cwd, record.cwd);
    EXPECT_EQ((std::vector<std::string>{"0", "1", "2"}), record.fds);
    // The child must be waited for by the launcher and not left behind as a zombie.
    EXPECT_TRUE(wait_until_reaped(record.pid));
    EXPECT_TRUE(vtest::read_file(cwd + "/pwned").empty());
}

TEST_F(WinshellSpawn, ReportsWhatCannotStart)
{
    const std::string cwd = folders_.folder("cwd");
    const std::string plain = cwd + "/plain";
    ASSERT_TRUE(vtest::write_file(plain, "#!/bin/sh\n"));
    // Mode 0644 clears every execute bit, so the start fails with EACCES even though the file
    // exists.
    chmod(plain.c_str(), 0644);
    // Failures come back as errno values rather than a generic code: ENOENT for a missing program
    // or working folder, EACCES for a file that cannot be executed, and EINVAL for an empty
    // argument vector.
    EXPECT_EQ(ENOENT, winshell_spawn(cwd + "/missing", {"x"}, cwd));
    EXPECT_EQ(EACCES, winshell_spawn(plain, {"x"}, cwd));
    EXPECT_EQ(ENOENT, winshell_spawn(stub_program(), {"x"}, cwd + "/no such folder"));
    EXPECT_EQ(EINVAL, winshell_spawn(stub_program(), {}, cwd));
}

} // namespace
