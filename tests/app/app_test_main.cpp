// The main of the desktop program's test programs: GoogleTest on a QCoreApplication, with
// XDG_CONFIG_HOME (QSettings fixes its path at first use) and VELUMARK_SOFTTOKEN_CONF pointing into a
// temporary folder of this process, so that no test sees the user's settings or tokens.
#include "test_process.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <cstdlib>

int main(int argc, char **argv)
{
    const vtest::TempDir process_dir;
    setenv("XDG_CONFIG_HOME", process_dir.file("config").c_str(), 1);
    setenv("VELUMARK_SOFTTOKEN_CONF", process_dir.file("softtoken.conf").c_str(), 1);
    ::testing::InitGoogleTest(&argc, argv);
    QCoreApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
