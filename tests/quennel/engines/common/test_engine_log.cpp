// The engines' diagnostics: single lines and error blocks on standard error, long texts cut.
#include "engines/common/engine_log.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

namespace
{

// Runs fn with standard error sent to a file in memory (no name in any folder) and returns what was
// written.
std::string captured_stderr(const std::function<void()> &fn)
{
    const int fd = memfd_create("stderr", MFD_CLOEXEC);
    EXPECT_GE(fd, 0);
    std::fflush(stderr);
    const int saved = dup(STDERR_FILENO);
    dup2(fd, STDERR_FILENO);
    fn();
    std::fflush(stderr);
    dup2(saved, STDERR_FILENO);
    close(saved);
    std::string text;
    char buf[4096];
    ssize_t n = 0;
    while ((n = pread(fd, buf, sizeof buf, static_cast<off_t>(text.size()))) > 0) {
        text.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return text;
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
