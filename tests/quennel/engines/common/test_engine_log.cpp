// The engines' diagnostics: single lines and error blocks on standard error, long texts cut.
#include "engines/common/engine_log.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

namespace
{

// Runs fn with standard error sent to a temporary file and returns what was written.
std::string captured_stderr(const std::function<void()> &fn)
{
    char path[] = "/tmp/engine_log_XXXXXX";
    const int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    std::fflush(stderr);
    const int saved = dup(STDERR_FILENO);
    dup2(fd, STDERR_FILENO);
    fn();
    std::fflush(stderr);
    dup2(saved, STDERR_FILENO);
    close(saved);
    close(fd);
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    unlink(path);
    return text.str();
}

const std::string kDashes(61, '-');

TEST(EngineLog, LineIsFormattedAndEndedByANewline)
{
    EXPECT_EQ("kvt_cipher_ctl: Unsupported command 7\n",
              captured_stderr([] { engine_log_line("%s: Unsupported command %d", "kvt_cipher_ctl", 7); }));
}

TEST(EngineLog, ErrorIsABlockBetweenDashLines)
{
    EXPECT_EQ(kDashes + "\nERROR\nC_Login() : failed, rv = 0xa0\n" + kDashes + "\n",
              captured_stderr([] { engine_log_error("%s() : failed, rv = 0x%lx", "C_Login", 0xa0ul); }));
}

TEST(EngineLog, TextsLongerThanTheBufferAreCutTo1023Characters)
{
    const std::string long_text(3000, 'x');
    const std::string cut(1023, 'x');
    EXPECT_EQ(cut + "\n", captured_stderr([&] { engine_log_line("%s", long_text.c_str()); }));
    EXPECT_EQ(kDashes + "\nERROR\n" + cut + "\n" + kDashes + "\n",
              captured_stderr([&] { engine_log_error("%s", long_text.c_str()); }));
}

} // namespace
