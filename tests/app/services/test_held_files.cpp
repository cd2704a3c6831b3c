// The files a folder run holds: the walk (order, hidden entries, links inside and outside, FIFOs,
// names that are not UTF-8) with the report lines of what it leaves out; reading a walked file
// only while it and the folders on its way are the ones the walk saw; outputs placed below a held
// output folder, never through a link, whether the link was there first or appears later; the
// names shown with their raw bytes escaped.
#include "services/app_utils.h"
#include "services/held_files.h"

#include "test_process.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>

#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Part of the utilities' test program (test_app_utils.cpp): its toolkit surroundings, and its
// report lines in Russian, the default language.
namespace
{

QString Q(const std::string &s)
{
    return QString::fromStdString(s);
}

QStringList Paths(const std::vector<WalkedEntry> &entries)
{
    QStringList paths;
    for (const WalkedEntry &entry : entries) {
        paths << entry.path;
    }
    return paths;
}

QStringList Lines(const FolderWalk &walk)
{
    QStringList lines;
    for (const LeftOut &entry : walk.leftOut) {
        lines << LeftOutLine(entry) + (LeftOutFails(entry) ? "" : " (note)");
    }
    return lines;
}

void MakeFolders(const vtest::TempDir &dir, std::initializer_list<const char *> folders)
{
    for (const char *folder : folders) {
        ASSERT_EQ(0, mkdir(dir.file(folder).c_str(), 0700)) << folder;
    }
}

void MakeFiles(const vtest::TempDir &dir, std::initializer_list<const char *> files)
{
    for (const char *file : files) {
        ASSERT_TRUE(vtest::write_file(dir.file(file), file)) << file;
    }
}

// A name shows its bytes: UTF-8 as it is, every byte outside it escaped.
TEST(HeldFiles, EscapedNames)
{
    struct Row {
        QByteArray name;
        const char *shown;
        bool valid;
    };
    const Row rows[] = {
        {"plain.txt", "plain.txt", true},
        {QByteArray("\xD0\xB4\xD0\xBE\xD0\xBA.txt"), "\xD0\xB4\xD0\xBE\xD0\xBA.txt", true},
        {QByteArray("a\xff.txt"), "a\\xFF.txt", false},
        {QByteArray("\xC0\xAF"), "\\xC0\\xAF", false},            // overlong "/"
        {QByteArray("\xED\xA0\x80x"), "\\xED\\xA0\\x80x", false}, // a surrogate
        {QByteArray("end\xE2\x82"), "end\\xE2\\x82", false},      // cut short
        {QByteArray("\xF0\x9F\x98\x80\xF5"), "\xF0\x9F\x98\x80\\xF5", false},
    };
    for (const Row &row : rows) {
        bool valid = !row.valid;
        EXPECT_EQ(QString::fromUtf8(row.shown), EscapedName(row.name, &valid)) << row.shown;
        EXPECT_EQ(row.valid, valid) << row.shown;
    }
}

// The walk: folders first, then files, each by name; hidden entries left out silently; links are
// never followed (one to a file or folder the walk carries gets a note and its target is walked
// where it stands; one to a hidden file the walk leaves out, one out of the folder, a broken one, a
// FIFO and a name that is not UTF-8 each get a line that fails the row).
TEST(HeldFiles, WalkOrderLinksAndNames)
{
    vtest::TempDir dir;
    const std::string root = dir.file("root");
    MakeFolders(dir, {"root", "root/b", "root/a", "root/a/inner", "root/.hidden", "outside"});
    MakeFiles(dir, {"root/z.txt", "root/B.txt", "root/a/inner/x", "root/b/y", "root/.dot", "outside/o"});
    ASSERT_EQ(0, symlink(root.c_str(), dir.file("root/b/loop").c_str()));
    ASSERT_EQ(0, symlink("../../outside", dir.file("root/b/out").c_str()));
    ASSERT_EQ(0, symlink("../z.txt", dir.file("root/b/z-link").c_str()));
    ASSERT_EQ(0, symlink("missing", dir.file("root/broken").c_str()));
    ASSERT_EQ(0, symlink(".dot", dir.file("root/alias").c_str()));
    ASSERT_EQ(0, mkfifo(dir.file("root/pipe").c_str(), 0600));
    ASSERT_TRUE(vtest::write_file(root + "/a\xff.txt", "not UTF-8"));
    ASSERT_EQ(0, mkdir((root + "/d\xfe").c_str(), 0700));
    ASSERT_TRUE(vtest::write_file(root + "/d\xfe/under", "below a name that is not UTF-8"));

    const FolderWalk walk = WalkFolder(Q(root));
    ASSERT_TRUE(walk.root.IsOpen());
    EXPECT_EQ((QStringList{Q(root + "/a/inner/x"), Q(root + "/b/y"), Q(root + "/B.txt"), Q(root + "/z.txt")}),
              Paths(walk.files));
    EXPECT_EQ((QStringList{Q(root + "/a"), Q(root + "/a/inner"), Q(root + "/b")}), Paths(walk.folders));
    const QString canonical = QFileInfo(Q(root)).canonicalFilePath();
    const QString outside = QFileInfo(Q(dir.file("outside"))).canonicalFilePath();
    EXPECT_EQ(
        (QStringList{
            QString::fromUtf8("'%1' является ссылкой на '%2' внутри каталога: ссылка пропущена, цель "
                              "обрабатывается под своим именем (note)")
                .arg(Q(root + "/b/loop"), canonical),
            QString::fromUtf8("Пропущен '%1': ссылка на '%2' вне каталога").arg(Q(root + "/b/out"), outside),
            QString::fromUtf8("'%1' является ссылкой на '%2' внутри каталога: ссылка пропущена, цель "
                              "обрабатывается под своим именем (note)")
                .arg(Q(root + "/b/z-link"), canonical + "/z.txt"),
            QString::fromUtf8("Пропущен '%1': имя не в кодировке UTF-8").arg(Q(root) + "/d\\xFE"),
            QString::fromUtf8("Пропущен '%1': имя не в кодировке UTF-8").arg(Q(root) + "/a\\xFF.txt"),
            QString::fromUtf8("Пропущен '%1': ссылка на '%2', который не обрабатывается")
                .arg(Q(root + "/alias"), canonical + "/.dot"),
            QString::fromUtf8("Пропущен '%1': ссылка никуда не ведёт").arg(Q(root + "/broken")),
            QString::fromUtf8("Пропущен '%1': не обычный файл").arg(Q(root + "/pipe"))}),
        Lines(walk));

    const FolderWalk missing = WalkFolder(Q(dir.file("missing")));
    EXPECT_FALSE(missing.root.IsOpen());
    EXPECT_EQ(
        QStringList{
            QString::fromUtf8("Пропущен '%1': каталог не удаётся прочитать").arg(Q(dir.file("missing")))},
        Lines(missing));
}

// A walked file is read only while it, and every folder on its way, is the one the walk saw: a file
// swapped for a link or for another file, or written again in place, or a folder swapped for a link
// or another folder, is not read (Changed), whatever the new one holds.
TEST(HeldFiles, ReadOnlyWhatTheWalkSaw)
{
    struct Swap {
        const char *what;
        const char *file; // the walked file read after the swap
        std::function<void(const vtest::TempDir &)> swap;
    };
    const Swap swaps[] = {
        {"file for a link", "share/b.txt",
         [](const vtest::TempDir &d) {
             ASSERT_EQ(0, unlink(d.file("share/b.txt").c_str()));
             ASSERT_EQ(0, symlink(d.file("private/secret.txt").c_str(), d.file("share/b.txt").c_str()));
         }},
        {"file for another file", "share/b.txt",
         [](const vtest::TempDir &d) {
             ASSERT_EQ(0, rename(d.file("private/secret.txt").c_str(), d.file("share/b.txt").c_str()));
         }},
        {"folder for a link", "share/sub/secret.txt",
         [](const vtest::TempDir &d) {
             ASSERT_EQ(0, rename(d.file("share/sub").c_str(), d.file("share/sub.old").c_str()));
             ASSERT_EQ(0, symlink(d.file("private").c_str(), d.file("share/sub").c_str()));
         }},
        {"file written again in place (its inode kept)", "share/b.txt",
         [](const vtest::TempDir &d) {
             // Past the coarse clock's tick, so that the change time moves.
             usleep(20 * 1000);
             ASSERT_TRUE(vtest::write_file(d.file("share/b.txt"), "not what was walked"));
         }},
        {"folder for another folder", "share/sub/secret.txt",
         [](const vtest::TempDir &d) {
             ASSERT_EQ(0, rename(d.file("share/sub").c_str(), d.file("share/sub.old").c_str()));
             ASSERT_EQ(0, rename(d.file("private").c_str(), d.file("share/sub").c_str()));
         }},
    };
    for (const Swap &swap : swaps) {
        SCOPED_TRACE(swap.what);
        vtest::TempDir dir;
        MakeFolders(dir, {"share", "share/sub", "private"});
        MakeFiles(dir, {"share/a.txt", "share/b.txt", "share/sub/secret.txt", "private/secret.txt"});
        const FolderWalk walk = WalkFolder(Q(dir.file("share")));
        const QStringList files = Paths(walk.files);
        const auto index = static_cast<size_t>(files.indexOf(Q(dir.file(swap.file))));
        ASSERT_LT(index, walk.files.size());
        QByteArray bytes;
        ASSERT_EQ(HeldRead::Read, ReadWalkedFile(walk, index, 1024, bytes));
        EXPECT_EQ(QByteArray(swap.file), bytes);

        swap.swap(dir);
        bytes = "left over";
        EXPECT_EQ(HeldRead::Changed, ReadWalkedFile(walk, index, 1024, bytes));
        EXPECT_TRUE(bytes.isEmpty());
        const auto kept = static_cast<size_t>(files.indexOf(Q(dir.file("share/a.txt"))));
        ASSERT_EQ(HeldRead::Read, ReadWalkedFile(walk, kept, 1024, bytes)); // it stands as it was
        EXPECT_EQ("share/a.txt", bytes);
    }

    // A file the walk saw that has grown too large is read by nobody, and says so apart.
    vtest::TempDir dir;
    MakeFolders(dir, {"share"});
    MakeFiles(dir, {"share/a.txt"});
    const FolderWalk walk = WalkFolder(Q(dir.file("share")));
    QByteArray bytes;
    EXPECT_EQ(HeldRead::Failed, ReadWalkedFile(walk, 0, 4, bytes));

    // A file the user named is read in its held folder only while it is the file found first, a
    // link at its name followed only when the caller says so.
    struct stat found {
    };
    ASSERT_EQ(0, stat(dir.file("share/a.txt").c_str(), &found));
    ASSERT_EQ(0, symlink("a.txt", dir.file("share/alias").c_str()));
    const HeldPath share = HoldPath(Q(dir.file("share")));
    ASSERT_TRUE(share.Exists());
    EXPECT_EQ(HeldRead::Read, ReadHeld(share.base->Fd(), "a.txt", false, found, 1024, bytes));
    EXPECT_EQ(HeldRead::Read, ReadHeld(share.base->Fd(), "alias", true, found, 1024, bytes));
    EXPECT_EQ(HeldRead::Changed, ReadHeld(share.base->Fd(), "alias", false, found, 1024, bytes));
    ASSERT_TRUE(vtest::write_file(dir.file("other"), "other"));
    ASSERT_EQ(0, rename(dir.file("other").c_str(), dir.file("share/a.txt").c_str()));
    EXPECT_EQ(HeldRead::Changed, ReadHeld(share.base->Fd(), "a.txt", false, found, 1024, bytes));
}

// Outputs below a held output folder: folders made one at a time; an output folder, or a folder
// below it, that is a link is never entered (planted before, or appearing later); the output folder
// held stays the one written in when its path is turned into a link later; links above the output
// folder are followed (the user's own path). What stands at a name is looked at again at the write.
TEST(HeldFiles, OutputsNeverGoThroughALink)
{
    vtest::TempDir dir;
    MakeFolders(dir, {"home", "elsewhere"});
    ASSERT_EQ(0, symlink("home", dir.file("linked-home").c_str()));
    const QString folder = Q(dir.file("linked-home/out"));
    OutputTree tree(HoldPath(Q(dir.file("linked-home"))), "out", folder);
    ASSERT_EQ(OutputTree::State::Usable, tree.GetState());
    OutputPlace place = tree.Place({"sub", "deeper"}, "a.sig", folder + "/sub/deeper/a.sig", nullptr);
    ASSERT_TRUE(place.folder.IsOpen());
    EXPECT_EQ(OutputSlot::Free, place.slot);
    ASSERT_TRUE(WriteOutput(place, "one", false, nullptr, 0600));
    EXPECT_EQ("one", vtest::read_file(dir.file("home/out/sub/deeper/a.sig")));

    // A link planted below the output folder during the run.
    ASSERT_EQ(0, symlink(dir.file("elsewhere").c_str(), dir.file("home/out/link").c_str()));
    place = tree.Place({"link"}, "b.sig", folder + "/link/b.sig", nullptr);
    EXPECT_FALSE(place.folder.IsOpen());
    EXPECT_EQ(folder + "/link", place.linkedFolder);
    EXPECT_FALSE(WriteOutput(place, "two", true, nullptr, 0600));

    // A file planted where a folder below the output folder goes: nothing is written there, and the
    // refusal names it.
    ASSERT_TRUE(vtest::write_file(dir.file("home/out/file"), "a file"));
    place = tree.Place({"file"}, "f.sig", folder + "/file/f.sig", nullptr);
    EXPECT_FALSE(place.folder.IsOpen());
    EXPECT_EQ(folder + "/file", place.notFolder);
    EXPECT_EQ(QString::fromUtf8("Выходной каталог '%1' не является каталогом: в него ничего не записывается")
                  .arg(folder + "/file"),
              OutputRefusal(place));
    EXPECT_FALSE(WriteOutput(place, "two", true, nullptr, 0600));

    // The output folder's path turned into a link: the held folder is still the one written in.
    ASSERT_EQ(0, rename(dir.file("home/out").c_str(), dir.file("home/moved").c_str()));
    ASSERT_EQ(0, symlink(dir.file("elsewhere").c_str(), dir.file("home/out").c_str()));
    place = tree.Place({"sub"}, "c.sig", folder + "/sub/c.sig", nullptr);
    ASSERT_TRUE(WriteOutput(place, "three", false, nullptr, 0600));
    EXPECT_EQ("three", vtest::read_file(dir.file("home/moved/sub/c.sig")));

    // An output folder that is a link when the tree is made: nothing below it, ever.
    OutputTree linked(HoldPath(Q(dir.file("linked-home"))), "out", folder);
    EXPECT_EQ(OutputTree::State::Linked, linked.GetState());
    place = linked.Place({}, "d.sig", folder + "/d.sig", nullptr);
    EXPECT_EQ(folder, place.linkedFolder);
    EXPECT_EQ(
        QString::fromUtf8("Выходной каталог '%1' является символьной ссылкой: в него ничего не записывается")
            .arg(folder),
        OutputRefusal(place));
    EXPECT_FALSE(WriteOutput(place, "four", true, nullptr, 0600));
    EXPECT_EQ(folder, linked.Place({"sub"}, "e.sig", folder + "/sub/e.sig", nullptr).linkedFolder);
    EXPECT_EQ(0, rmdir(dir.file("elsewhere").c_str())) << "something was written elsewhere";

    // At the name: a link appearing after the place was looked at is not replaced; a file appearing
    // is not replaced unasked; the input is never written.
    ASSERT_TRUE(vtest::write_file(dir.file("home/input"), "input"));
    struct stat input {
    };
    ASSERT_EQ(0, stat(dir.file("home/input").c_str(), &input));
    place = PlaceAtPath(Q(dir.file("linked-home/x.sig")), &input);
    ASSERT_EQ(OutputSlot::Free, place.slot);
    ASSERT_EQ(0, symlink("input", dir.file("home/x.sig").c_str()));
    EXPECT_FALSE(WriteOutput(place, "five", true, &input, 0600));
    EXPECT_EQ(OutputSlot::Link, place.slot);
    ASSERT_EQ(0, unlink(dir.file("home/x.sig").c_str()));
    ASSERT_TRUE(vtest::write_file(dir.file("home/x.sig"), "appeared"));
    EXPECT_FALSE(WriteOutput(place, "five", false, &input, 0600));
    EXPECT_EQ(EEXIST, place.error);
    EXPECT_EQ("appeared", vtest::read_file(dir.file("home/x.sig")));
    place = PlaceAtPath(Q(dir.file("linked-home/input")), &input);
    EXPECT_EQ(OutputSlot::Input, place.slot);
    EXPECT_FALSE(WriteOutput(place, "six", true, &input, 0600));
    EXPECT_EQ("input", vtest::read_file(dir.file("home/input")));
}

// A walk goes no deeper than its limit: the folder below it gets a line that fails the row, and
// nothing of it is carried.
TEST(HeldFiles, TheWalkStopsAtItsDepth)
{
    vtest::TempDir dir;
    MakeFolders(dir, {"root"});
    std::string path = dir.file("root");
    QString shown = Q(path);
    for (int level = 0; level <= WalkDepthLimit(); ++level) {
        path += "/d";
        shown += "/d";
        ASSERT_EQ(0, mkdir(path.c_str(), 0700)) << level;
    }
    ASSERT_TRUE(vtest::write_file(path + "/deep.txt", "deep"));
    ASSERT_TRUE(vtest::write_file(dir.file("root/top.txt"), "top"));
    const FolderWalk walk = WalkFolder(Q(dir.file("root")));
    EXPECT_EQ(QStringList{Q(dir.file("root/top.txt"))}, Paths(walk.files));
    EXPECT_EQ(static_cast<size_t>(WalkDepthLimit()), walk.folders.size());
    EXPECT_EQ(
        QStringList{QString::fromUtf8("Пропущен '%1': каталог лежит глубже %2 уровней").arg(shown).arg(256)},
        Lines(walk));
}

// A folder held from the start: the folders of its path that were missing are made later, one at a
// time below the folder that was there, never through a link planted meanwhile; swapping a folder
// above it for a link later changes nothing.
TEST(HeldFiles, HeldPathsAreResolvedOnce)
{
    vtest::TempDir dir;
    MakeFolders(dir, {"share", "share/drop", "elsewhere"});
    const HeldPath drop = HoldPath(Q(dir.file("share/drop")));
    ASSERT_TRUE(drop.Exists());
    const HeldPath missing = HoldPath(Q(dir.file("share/drop/new/deeper")));
    ASSERT_FALSE(missing.Exists());
    ASSERT_EQ(2u, missing.missing.size());
    ASSERT_EQ(0, rename(dir.file("share/drop").c_str(), dir.file("share/drop.old").c_str()));
    ASSERT_EQ(0, symlink(dir.file("elsewhere").c_str(), dir.file("share/drop").c_str()));

    OutputPlace shallow = PlaceIn(drop, "a.sig", "a.sig", nullptr);
    ASSERT_TRUE(WriteOutput(shallow, "a", false, nullptr, 0600));
    OutputPlace deep = PlaceIn(missing, "b.sig", "b.sig", nullptr);
    ASSERT_TRUE(WriteOutput(deep, "b", false, nullptr, 0600));
    EXPECT_EQ("a", vtest::read_file(dir.file("share/drop.old/a.sig")));
    EXPECT_EQ("b", vtest::read_file(dir.file("share/drop.old/new/deeper/b.sig")));

    // A missing folder planted as a link before it is made is never entered.
    const HeldPath planted = HoldPath(Q(dir.file("share/drop.old/later/x")));
    ASSERT_EQ(0, symlink(dir.file("elsewhere").c_str(), dir.file("share/drop.old/later").c_str()));
    const OutputPlace refused = PlaceIn(planted, "c.sig", "c.sig", nullptr);
    EXPECT_FALSE(refused.folder.IsOpen());
    EXPECT_EQ(Q(dir.file("share/drop.old/later")), refused.linkedFolder);
    EXPECT_TRUE(QDir(Q(dir.file("elsewhere"))).isEmpty());
}

// Replaces the file name in dir, made first with mode old (and owned by owner when given), and
// returns the mode of the file written in its place with the new file's mode 0600.
mode_t ReplacedMode(const vtest::TempDir &dir, const std::string &name, mode_t old, const uid_t *owner)
{
    EXPECT_TRUE(vtest::write_file(dir.file(name), "old"));
    if (owner != nullptr) {
        EXPECT_EQ(0, chown(dir.file(name).c_str(), *owner, *owner));
    }
    EXPECT_EQ(0, chmod(dir.file(name).c_str(), old));
    OutputPlace place =
        PlaceIn(HoldPath(Q(dir.path())), QByteArray::fromStdString(name), Q(dir.file(name)), nullptr);
    EXPECT_EQ(OutputSlot::File, place.slot);
    EXPECT_TRUE(WriteOutput(place, "new", true, nullptr, 0600));
    EXPECT_EQ("new", vtest::read_file(dir.file(name)));
    struct stat st {
    };
    EXPECT_EQ(0, stat(dir.file(name).c_str(), &st));
    EXPECT_EQ(geteuid(), st.st_uid);
    return st.st_mode & 07777;
}

// A replaced file of the user's own keeps its permission bits, but never a set-user-ID,
// set-group-ID or sticky bit.
TEST(HeldFiles, ReplacedFilesKeepOnlyTheirPermissionBits)
{
    vtest::TempDir dir;
    EXPECT_EQ(0640u, ReplacedMode(dir, "plain", 0640, nullptr));
    EXPECT_EQ(0777u, ReplacedMode(dir, "set-id", 06777, nullptr));
    EXPECT_EQ(0755u, ReplacedMode(dir, "sticky", 01755, nullptr));
}

// A replaced file of another user gives the new file nothing of its mode: the new file's mode.
TEST(HeldFiles, ReplacedFilesOfAnotherUserGiveNoBits)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "a file of another user can only be made as root";
    }
    vtest::TempDir dir;
    const uid_t nobody = 65534;
    EXPECT_EQ(0600u, ReplacedMode(dir, "set-id", 06777, &nobody));
    EXPECT_EQ(0600u, ReplacedMode(dir, "shared", 0666, &nobody));
}

} // namespace
