// The program as build/bin/velumark runs it, one command line per process: a file named like one of
// Qt's options ("-style", "-platform", "-reverse") is the program's own argument and joins the
// window's file list; Qt does not take it for an option. Its painting ends when the address space
// runs out.
#include "file_list_box.h"
#include "main_form.h"
#include "sanitizer_build.h"
#include "test_process.h"
#include "velumark_main.h"

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QStringList>
#include <QThreadPool>
#include <QTimer>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// The inputs of the file list of the program's window, read once the window is shown.
QStringList g_inputs;
bool g_windowSeen = false;
bool g_paintThreadsKept = false;

// Runs from the application object's constructor: while the program runs, a modal box (the usage
// box of a command line the program did not get) is closed, and the shown window's file list is
// read before the event loop is ended.
void WatchTheProgram()
{
    auto *timer = new QTimer(QCoreApplication::instance());
    QObject::connect(timer, &QTimer::timeout, [timer] {
        if (QWidget *modal = QApplication::activeModalWidget()) {
            modal->close();
            return;
        }
        for (QWidget *widget : QApplication::topLevelWidgets()) {
            auto *window = qobject_cast<MainForm *>(widget);
            if (window == nullptr || !window->isVisible()) {
                continue;
            }
            g_windowSeen = true;
            // The program made its painting threads to keep (PreparePaintThreads).
            g_paintThreadsKept = QThreadPool::globalInstance()->expiryTimeout() < 0;
            const auto *list = window->findChild<FileListBox *>(QStringLiteral("flbInOut"));
            for (int row = 0; list != nullptr && row < list->rowCount(); row++) {
                g_inputs.append(list->inputPath(row));
            }
            timer->stop();
            QCoreApplication::exit(0);
            return;
        }
    });
    timer->start(10);
}

class Program : public ::testing::TestWithParam<const char *>
{
};

TEST_P(Program, FileNamedLikeAQtOption)
{
    const std::string name = GetParam();
    const vtest::TempDir home;
    const vtest::TempDir start;
    setenv("HOME", home.path().c_str(), 1);
    mkdir(home.file("capi").c_str(), 0700);
    setenv("VELUMARK_CAPI_ROOT", home.file("capi").c_str(), 1);
    ASSERT_TRUE(vtest::write_file(start.file(name), "content"));
    ASSERT_EQ(0, chdir(start.path().c_str()));

    qAddPreRoutine(WatchTheProgram);
    std::string program = "velumark";
    std::string action = "1";
    std::string file = name;
    char *argv[] = {program.data(), action.data(), file.data(), nullptr};
    EXPECT_EQ(0, VelumarkMain(3, argv));
    ASSERT_EQ(0, chdir("/"));
    EXPECT_TRUE(g_windowSeen);
    EXPECT_TRUE(g_paintThreadsKept);
    EXPECT_EQ(start.file(name), g_inputs.join(QLatin1Char('\n')).toStdString());
    EXPECT_NE(std::string::npos, vtest::read_file(home.file("Velumark.log")).find("main() : argc = 3\n"));
}

std::string RowName(const ::testing::TestParamInfo<const char *> &row)
{
    std::string name;
    for (const char *c = row.param; *c != '\0'; c++) {
        if (*c != '-') {
            name += *c;
        }
    }
    return name;
}

INSTANTIATE_TEST_SUITE_P(Options, Program, ::testing::Values("-style", "-platform", "-reverse"), RowName);

// Qt's painting hands a large fill to its thread pool and waits for it, and does not notice a pool
// thread that cannot be made: with the address space used up (by a large file), a window would wait
// forever. Once the program has made the pool's threads, a fill needs no new thread and ends, with
// nearly no address space left. (Without them the fill waits, and the watch ends the test.)
TEST(PaintThreads, AFillEndsWhenNoThreadCanBeMade)
{
    if (vtest::kSanitizerBuild) {
        GTEST_SKIP() << "the sanitizers reserve more address space than the limit leaves";
    }
    // Threads of earlier fills go first (waitForDone ends them): every thread the fill uses must be
    // one made here.
    QThreadPool::globalInstance()->waitForDone();
    PreparePaintThreads();
    QImage image(1024, 1024, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::white);
    rlimit saved{};
    ASSERT_EQ(0, getrlimit(RLIMIT_AS, &saved));
    rlimit limited = saved;
    limited.rlim_cur = vtest::address_space_in_use() + (rlim_t(4) << 20);
    {
        // A fill that waits for a thread that was never made ends the test here.
        const vtest::Watchdog watch(20);
        ASSERT_EQ(0, setrlimit(RLIMIT_AS, &limited));
        QPainter painter(&image);
        // Blended, as a progress bar's chunk is drawn: such fills are the ones handed to the pool.
        painter.fillRect(image.rect(), QColor(200, 0, 0, 128));
    }
    ASSERT_EQ(0, setrlimit(RLIMIT_AS, &saved));
    EXPECT_NE(QColor(Qt::white).rgba(), image.pixel(512, 512));
}

} // namespace

int main(int argc, char **argv)
{
    const vtest::TempDir process_dir;
    setenv("XDG_CONFIG_HOME", process_dir.file("config").c_str(), 1);
    // Qt's runtime folder, which it would otherwise make as TMPDIR/runtime-<user> and leave.
    setenv("XDG_RUNTIME_DIR", process_dir.path().c_str(), 1);
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
