// The start-up, one row per process (it changes the working directory and opens
// the log once): no arguments; each action with a relative file (made absolute
// against the start folder); a file that is not there and a name that is not
// UTF-8 (a warning naming it, no file, the window opens); and the command lines
// that give the usage box and -1 after the settings are saved. Every row writes
// the opening lines of the log and builds the window before the command line is
// looked at.
#include "scripted_prompts.h"
#include "services/settings.h"
#include "services/startup.h"
#include "test_process.h"

#include <QDir>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace
{

struct Row {
    const char *name;
    std::vector<std::string> args; // after the program's name
    int verdict;
    int action;
    const char *file;    // below the start folder
    const char *made;    // the file put below the start folder first, if any
    const char *warning; // the start of the warning about the file, below the start folder
};

void PrintTo(const Row &row, std::ostream *os)
{
    *os << row.name;
}

std::string RowName(const ::testing::TestParamInfo<Row> &row)
{
    return row.param.name;
}

class Startup : public ::testing::TestWithParam<Row>
{
};

TEST_P(Startup, CommandLine)
{
    const Row &row = GetParam();
    const vtest::TempDir home;
    const vtest::TempDir program;
    const vtest::TempDir start;
    setenv("HOME", home.path().c_str(), 1);
    mkdir(home.file("capi").c_str(), 0700);
    setenv("VELUMARK_CAPI_ROOT", home.file("capi").c_str(), 1);
    ASSERT_TRUE(vtest::write_file(program.file("WinSSF.cfg"), "[common]\n"));
    ASSERT_EQ(0, chdir(start.path().c_str()));
    if (row.made != nullptr) {
        mkdir(start.file("sub").c_str(), 0700);
        ASSERT_TRUE(vtest::write_file(start.file(row.made), "content"));
    }
    test_prompts::ScriptedPrompts prompts(true);
    if (row.verdict != 0 || row.warning != nullptr) {
        prompts.answer_message_box(PROMPT_BUTTON_OK);
    }

    std::vector<std::string> args = {"test_app_startup"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    std::vector<char *> argv;
    for (std::string &a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    bool built = false;
    CommandLineFile file;
    const int verdict = VelumarkStartup(
        static_cast<int>(args.size()), argv.data(), QString::fromStdString(program.path()),
        [&built] { built = true; }, &file);
    const std::string log = vtest::read_file(home.file("Velumark.log"));
    const std::string cwd = QDir::currentPath().toStdString();
    ASSERT_EQ(0, chdir("/"));

    EXPECT_EQ(row.verdict, verdict);
    EXPECT_TRUE(built);
    EXPECT_EQ(program.path(), cwd);
    EXPECT_NE(std::string::npos, log.find("\nVelumark started\n"));
    EXPECT_NE(std::string::npos, log.find("main(): Revision info: 'Revision number: 287 Repository "
                                          "URL: velumark/trunk'\n"));
    EXPECT_NE(std::string::npos, log.find("main(): QUENNEL revision info: 'Revision number: "));
    EXPECT_NE(std::string::npos, log.find("main() : argc = " + std::to_string(args.size()) + "\n"));
    EXPECT_EQ(row.action, file.action);
    if (row.file != nullptr) {
        EXPECT_EQ(start.path() + "/" + row.file, file.path.toStdString());
    }
    const auto asked = prompts.records();
    if (row.verdict != 0) {
        ASSERT_EQ(1u, asked.size());
        EXPECT_EQ(PROMPT_KIND_WARNING, asked[0].message_kind);
        EXPECT_EQ("Предупреждение", asked[0].title);
        EXPECT_EQ(0u, asked[0].text.find("Использование:\n        test_app_startup\nили\n        "
                                         "test_app_startup "
                                         "<действие> <имя-файла>\n"));
        EXPECT_FALSE(
            vtest::read_file(std::string(std::getenv("XDG_CONFIG_HOME")) + "/Orvane-Soft/Velumark.conf")
                .empty());
    } else if (row.warning != nullptr) {
        ASSERT_EQ(1u, asked.size());
        EXPECT_EQ(PROMPT_KIND_WARNING, asked[0].message_kind);
        EXPECT_EQ("Предупреждение", asked[0].title);
        const std::string warning = row.warning;
        const size_t at = warning.find("%1");
        EXPECT_EQ(warning.substr(0, at) + start.path() + "/" + warning.substr(at + 2), asked[0].text);
        EXPECT_NE(std::string::npos, log.find("ERROR"));
    } else {
        EXPECT_TRUE(asked.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, Startup,
    ::testing::Values(
        Row{"NoArguments", {}, 0, 0, nullptr, nullptr, nullptr},
        Row{"Sign", {"1", "doc.txt"}, 0, 1, "doc.txt", "doc.txt", nullptr},
        Row{"Verify", {"2", "sub/doc.txt.sig"}, 0, 2, "sub/doc.txt.sig", "sub/doc.txt.sig", nullptr},
        Row{"Envelope", {"3", "sub/../doc.txt"}, 0, 3, "doc.txt", "doc.txt", nullptr},
        Row{"Develope", {"4", "doc.txt.p7m"}, 0, 4, "doc.txt.p7m", "doc.txt.p7m", nullptr},
        Row{"Folder", {"1", "sub"}, 0, 1, "sub", "sub/doc.txt", nullptr},
        Row{"MissingFile", {"1", "none.txt"}, 0, 0, nullptr, "doc.txt", "Файл '%1none.txt' не найден"},
        // A line break in a name is shown, never obeyed: the name cannot add a line of its own.
        Row{"MissingFileWithLineBreak",
            {"1", "none\nFile found.txt"},
            0,
            0,
            nullptr,
            "doc.txt",
            "Файл '%1none\\u000AFile found.txt' не найден"},
        Row{"NameNotUtf8",
            {"1", "doc\xff.txt"},
            0,
            0,
            nullptr,
            "doc\xff.txt",
            "Имя файла '%1doc\\xFF.txt' не в кодировке UTF-8: программа не может открыть этот файл"},
        Row{"ActionAlone", {"1"}, -1, 0, nullptr, nullptr, nullptr},
        Row{"ActionFive", {"5", "doc.txt"}, -1, 0, nullptr, nullptr, nullptr},
        Row{"NoNumber", {"x", "doc.txt"}, -1, 0, nullptr, nullptr, nullptr},
        Row{"ThreeArguments", {"1", "a", "b"}, -1, 0, nullptr, nullptr, nullptr}),
    RowName);

} // namespace
