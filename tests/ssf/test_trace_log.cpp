// Trace log: the record format, the once-per-process log_open, debug mode, hex dumps, error-queue
// copies, unwritable files, and records that two processes and their threads append at once.
// The log's state lives for the whole process, so every case runs its logging in a child process.
#include "trace_log.h"

#include "test_process.h"

#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

// The rule lines are 61 characters; the time pattern is ctime's form, with a space-padded day of
// the month.
const std::string kDash(61, '-');
const std::string kEquals(61, '=');
const char kTimePattern[] = "[A-Z][a-z]{2} [A-Z][a-z]{2} [ 123][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4}";

// in_child runs body in a new process (its standard error into err_path when given) and returns
// the child's exit status: body's return value, or -1 when the child did not exit normally.
int in_child(const std::function<int()> &body, const std::string &err_path = "")
{
    // Flushing before fork keeps stdio buffers from being written twice, once by each process.
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        if (!err_path.empty()) {
            const int fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (fd >= 0) {
                // Standard error is redirected in the child only; the test process keeps its own.
                dup2(fd, 2);
                close(fd);
            }
        }
        const int rc = body();
        fflush(nullptr);
        // _exit skips atexit handlers and static destructors, gtest's included, in the child;
        // stdio was flushed just before because _exit does not flush it.
        _exit(rc);
    }
    int status = 0;
    // A failed fork, a failed waitpid or a child killed by a signal all come back as -1.
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

// getline drops each newline, so a trailing newline adds no empty element, while a last line
// without one is still returned.
std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        lines.push_back(line);
    }
    return lines;
}

// The start block every successful log_open writes.
void expect_start_block(const std::vector<std::string> &lines, size_t at)
{
    ASSERT_GE(lines.size(), at + 3);
    EXPECT_EQ(lines[at], kEquals);
    EXPECT_TRUE(
        std::regex_match(lines[at + 1], std::regex(std::string(" Trace file started on ") + kTimePattern)))
        << lines[at + 1];
    EXPECT_EQ(lines[at + 2], kEquals);
}

// expect_record checks the five lines of a record at lines[at] (one message line).
void expect_record(const std::vector<std::string> &lines, size_t at, const std::string &tag,
                   const std::string &level, const std::string &message)
{
    ASSERT_GE(lines.size(), at + 5);
    EXPECT_EQ(lines[at], kDash);
    const std::string &tag_line = lines[at + 1];
    // The tag line is the tag, one space, then the time: the prefix is compared with the space
    // included and the rest must match the whole time pattern.
    EXPECT_TRUE(tag_line.size() > tag.size() && tag_line.compare(0, tag.size() + 1, tag + " ") == 0 &&
                std::regex_match(tag_line.substr(tag.size() + 1), std::regex(kTimePattern)))
        << tag_line.substr(0, 200);
    EXPECT_EQ(lines[at + 2], level);
    EXPECT_EQ(lines[at + 3], message);
    EXPECT_EQ(lines[at + 4], kDash);
}

// Each test gets a fresh temporary directory, so log always starts missing.
class TraceLog : public ::testing::Test
{
  protected:
    vtest::TempDir dir;
    std::string log = dir.file("trace.log");
};

TEST_F(TraceLog, RecordsLinesAndStartBlockHaveTheirFormat)
{
    ASSERT_EQ(in_child([&] {
                  log_error("before the log is open"); // goes nowhere, does not fail
                  // Only this open's return is checked; the log_error before it must not stop the
                  // child.
                  if (log_open(log.c_str(), "Velumark", 0) != 0) {
                      return 1;
                  }
                  log_info("%s() : %d files", "sign", 3);
                  log_error("%s() 3 : imito does not match", "DecryptPassword");
                  log_write("plain %s", "line");
                  log_dash_line();
                  log_equals_line();
                  // log_record takes its message as text rather than a format: a null message
                  // writes nothing and returns 0, a written record returns 1.
                  const int null_message = log_record("INFO", nullptr);
                  const int written = log_record("WARN", "a%sb%n");
                  // Null formats to log_info and log_write write nothing, which the line count
                  // below relies on.
                  log_info(nullptr);
                  log_write(nullptr);
                  return null_message == 0 && written == 1 ? 0 : 2;
              }),
              0);
    const auto lines = lines_of(vtest::read_file(log));
    // 21 lines: start block 3, INFO record 5, ERROR record 5, plain line, dash rule, equals rule,
    // WARN record 5.
    ASSERT_EQ(lines.size(), 3u + 5 + 5 + 1 + 1 + 1 + 5);
    expect_start_block(lines, 0);
    expect_record(lines, 3, "Velumark", "INFO", "sign() : 3 files");
    expect_record(lines, 8, "Velumark", "ERROR", "DecryptPassword() 3 : imito does not match");
    EXPECT_EQ(lines[13], "plain line");
    EXPECT_EQ(lines[14], kDash);
    EXPECT_EQ(lines[15], kEquals);
    expect_record(lines, 16, "Velumark", "WARN", "a%sb%n");

    struct stat st;
    ASSERT_EQ(stat(log.c_str(), &st), 0);
    // The file is created with mode 0600 whatever the umask gave.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(TraceLog, SecondOpenChangesNothing)
{
    const std::string other = dir.file("other.log");
    ASSERT_EQ(in_child([&] {
                  const int first = log_open(log.c_str(), "First", 0);
                  // A second open returns 1 and neither switches file nor changes the tag.
                  const int second = log_open(other.c_str(), "Second", 0);
                  log_info("after");
                  return first == 0 && second == 1 ? 0 : 1;
              }),
              0);
    const auto lines = lines_of(vtest::read_file(log));
    // 8 lines: the first open's start block and one record tagged First.
    ASSERT_EQ(lines.size(), 8u);
    expect_record(lines, 3, "First", "INFO", "after");
    EXPECT_FALSE(vtest::read_file(other).size() > 0);
    struct stat st;
    // The second path is never even created.
    EXPECT_NE(stat(other.c_str(), &st), 0);
}

TEST_F(TraceLog, OldContentIsKeptAndEveryProcessAddsItsStartBlock)
{
    // The file is appended to rather than truncated: 1 old line plus a 3-line start block from
    // each of the two processes gives 7.
    ASSERT_TRUE(vtest::write_file(log, "old line\n"));
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(in_child([&] { return log_open(log.c_str(), "T", 0); }), 0);
    }
    const auto lines = lines_of(vtest::read_file(log));
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(lines[0], "old line");
    expect_start_block(lines, 1);
    expect_start_block(lines, 4);
}

// One row per case of the open arguments: what log_open returns and where the records go.
struct OpenCase {
    const char *name;
    // An empty result stands for NULL; the lambda takes the temporary directory so long paths can
    // be sized to it.
    std::function<std::string(const std::string &dir)> path; // "" stands for NULL
    const char *tag;
    int add_pid;
    int expected;
};

TEST_F(TraceLog, OpenArguments)
{
    const std::vector<OpenCase> cases = {
        {"null path", [](const std::string &) { return std::string(); }, "T", 0, -1},
        {"path of 102400 characters",
         [](const std::string &d) { return d + "/" + std::string(102399 - d.size(), 'p'); }, "T", 0, -1},
        {"null tag", [](const std::string &d) { return d + "/null_tag.log"; }, nullptr, 0, 0},
        {"pid suffix", [](const std::string &d) { return d + "/pid.log"; }, "T", 1, 0},
        {"tag of 200000 characters", [](const std::string &d) { return d + "/long_tag.log"; }, nullptr, 0, 0},
    };
    const std::string long_tag(200000, 't');
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = c.path(dir.path());
        // The 200000-character tag is picked by the row's name, since the row itself carries a
        // null tag.
        const bool is_long_tag = std::string(c.name).find("200000") != std::string::npos;
        int pid = 0;
        const std::string pid_file = dir.file("pid");
        ASSERT_EQ(in_child([&] {
                      const int rc = log_open(path.empty() ? nullptr : path.c_str(),
                                              is_long_tag ? long_tag.c_str() : c.tag, c.add_pid);
                      // The child records its pid and log_pid_text so the parent can check the
                      // text is eight zero-padded lowercase hex digits, e.g. pid 4660 gives
                      // 00001234.
                      vtest::write_file(pid_file, std::to_string(getpid()) + " " + log_pid_text());
                      log_info("message");
                      // After a refusal a good path still opens.
                      if (rc == -1 && log_open(dir.file("after_refusal.log").c_str(), "T", 0) != 0) {
                          return 100;
                      }
                      // Adding 1 maps -1 and 0 to exit statuses 0 and 1; an exit status of -1
                      // would read back as 255.
                      return rc + 1;
                  }),
                  c.expected + 1);
        std::istringstream pid_text(vtest::read_file(pid_file));
        std::string pid_hex;
        pid_text >> pid >> pid_hex;
        char expected_hex[16];
        snprintf(expected_hex, sizeof expected_hex, "%.8x", static_cast<unsigned>(pid));
        EXPECT_EQ(pid_hex, expected_hex);
        if (c.expected != 0) {
            continue;
        }
        // With add_pid set the file name is the path, an underscore and the pid's hex text.
        const std::string file = c.add_pid != 0 ? path + "_" + expected_hex : path;
        const auto lines = lines_of(vtest::read_file(file));
        ASSERT_EQ(lines.size(), 8u) << file;
        // A null tag is written as UNKNOWNAPP; the long tag appears whole.
        expect_record(lines, 3, is_long_tag ? long_tag : (c.tag != nullptr ? c.tag : "UNKNOWNAPP"), "INFO",
                      "message");
    }
    // A 102399-character path is not refused (the file system refuses it instead).
    const std::string longest = dir.path() + "/" + std::string(102398 - dir.path().size(), 'p');
    ASSERT_EQ(longest.size(), 102399u);
    // Standard error is captured so the file-system failure message stays out of the test output.
    EXPECT_EQ(in_child([&] { return log_open(longest.c_str(), "T", 0); }, dir.file("err")), 0);
}

// A batch holds back what its thread writes until the outermost end (or a flush), then the file
// gets the same lines and records as without it; another thread writes straight through meanwhile.
TEST_F(TraceLog, BatchWritesTheSameTextAtItsEnd)
{
    ASSERT_EQ(in_child([&] {
                  if (log_open(log.c_str(), "Velumark", 0) != 0) {
                      return 1;
                  }
                  const auto size = [&] {
                      struct stat st {
                      };
                      return stat(log.c_str(), &st) == 0 ? st.st_size : -1;
                  };
                  // size() is -1 when stat fails, so a missing file never looks like an unchanged
                  // one.
                  const off_t opened = size();
                  log_batch_begin();
                  log_write("first %d", 1);
                  log_info("%s() : batched", "verify");
                  log_batch_begin();
                  log_write("nested");
                  // The inner end only closes the nested batch; nothing reaches the file until the
                  // outer batch ends or is flushed.
                  log_batch_end();
                  const bool held = size() == opened;
                  // Another thread's write goes straight to the file while the batch holds this
                  // thread's, which is why "other thread" comes first in the file.
                  std::thread([] { log_write("other thread"); }).join();
                  const off_t other = size();
                  log_batch_flush();
                  const bool flushed = size() > other;
                  const off_t after_flush = size();
                  // After a flush the batch is still open, so this record is held again until the
                  // final end.
                  log_error("%s() 2 : after the flush", "verify");
                  const bool held_again = size() == after_flush;
                  log_batch_end();
                  log_batch_end(); // unmatched: nothing happens
                  log_write("after");
                  return held && other > opened && flushed && held_again ? 0 : 2;
              }),
              0);
    const auto lines = lines_of(vtest::read_file(log));
    // 17 lines: start block 3, other thread 1, first 1, INFO record 5, nested 1, ERROR record 5,
    // after 1.
    ASSERT_EQ(lines.size(), 3u + 1 + 1 + 5 + 1 + 5 + 1);
    expect_start_block(lines, 0);
    EXPECT_EQ(lines[3], "other thread");
    EXPECT_EQ(lines[4], "first 1");
    expect_record(lines, 5, "Velumark", "INFO", "verify() : batched");
    EXPECT_EQ(lines[10], "nested");
    expect_record(lines, 11, "Velumark", "ERROR", "verify() 2 : after the flush");
    EXPECT_EQ(lines[16], "after");
}

TEST_F(TraceLog, TextsWithPercentAndLongLinesAreWrittenWhole)
{
    // The name is passed through "%s", so its own % sequences must come out as text, never be
    // formatted again.
    const std::string name = "report 100% done %s %d %n.txt";
    const std::string long_line(300000, 'x');
    ASSERT_EQ(in_child(
                  [&] {
                      log_open(log.c_str(), "T", 0);
                      // Debug mode is on so log_debug writes; its copy on standard error goes to
                      // the captured file.
                      log_set_debug_mode(1);
                      log_info("%s", name.c_str());
                      log_error("%s", name.c_str());
                      log_debug("%s", name.c_str());
                      log_write("%s", long_line.c_str());
                      log_info("%s", long_line.c_str());
                      return 0;
                  },
                  dir.file("err")),
              0);
    const auto lines = lines_of(vtest::read_file(log));
    // 20 lines: log_debug writes a plain line rather than a record, as does log_write, while the
    // 300000-character INFO record is not cut.
    ASSERT_EQ(lines.size(), 3u + 5 + 5 + 1 + 1 + 5);
    expect_record(lines, 3, "T", "INFO", name);
    expect_record(lines, 8, "T", "ERROR", name);
    EXPECT_EQ(lines[13], name);
    EXPECT_EQ(lines[14], long_line);
    expect_record(lines, 15, "T", "INFO", long_line);
}

TEST_F(TraceLog, DebugLinesAndHexDumpsOnlyInDebugMode)
{
    const std::string err = dir.file("err");
    // Byte i is i * 7 modulo 256, so the first three are 00 07 0e; 4097 bytes is one over the
    // largest dump that is written.
    std::vector<unsigned char> bytes(4097);
    for (size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<unsigned char>(i * 7);
    }
    ASSERT_EQ(in_child(
                  [&] {
                      log_open(log.c_str(), "T", 0);
                      const int off = log_get_debug_mode();
                      log_debug("debug off");
                      // With debug mode off, log_debug and log_hex_dump write nothing, while
                      // log_write still does.
                      log_hex_dump(bytes.data(), 3, "off");
                      log_write("write off");
                      log_set_debug_mode(1);
                      const int on = log_get_debug_mode();
                      log_debug("debug %s", "on");
                      log_hex_dump(bytes.data(), 3, "strSigRcpId");
                      log_hex_dump(bytes.data(), 4096, nullptr);
                      // Dumps over 4096 bytes, of length 0 or from a null pointer write nothing,
                      // not even the blank line a dump starts with.
                      log_hex_dump(bytes.data(), 4097, "too long");
                      log_hex_dump(bytes.data(), 0, "empty");
                      log_hex_dump(nullptr, 3, "null");
                      log_set_debug_mode(0);
                      log_debug("debug off again");
                      return off == 0 && on == 1 ? 0 : 1;
                  },
                  err),
              0);
    // A dump with a null label starts with ": size=4096:" and gives every byte as a space and two
    // lowercase hex digits.
    std::string dump4096 = ": size=4096:";
    char hex[8];
    for (size_t i = 0; i < 4096; ++i) {
        snprintf(hex, sizeof hex, " %02x", bytes[i]);
        dump4096 += hex;
    }
    const auto lines = lines_of(vtest::read_file(log));
    // Each written dump is one blank line followed by one line of label, size and bytes.
    const std::vector<std::string> expected = {
        "write off", "debug on", "", "strSigRcpId: size=3: 00 07 0e", "", dump4096,
    };
    ASSERT_EQ(lines.size(), 3u + expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(lines[3 + i], expected[i]) << i;
    }
    // The debug line's copy on standard error, in debug mode only.
    EXPECT_EQ(vtest::read_file(err), "debug on\n");
}

TEST_F(TraceLog, ErrorQueueCopies)
{
    ASSERT_EQ(in_child([&] {
                  // Without a log the queue is emptied all the same.
                  ERR_raise_data(ERR_LIB_EVP, EVP_R_BAD_DECRYPT, "before %s", "open");
                  // Without an open log the queue is still emptied, so "before open" never reaches
                  // the file.
                  log_crypto_errors();
                  if (ERR_peek_error() != 0) {
                      return 1;
                  }
                  log_open(log.c_str(), "T", 0);
                  ERR_raise_data(ERR_LIB_EVP, EVP_R_BAD_DECRYPT, "first");
                  ERR_raise_data(ERR_LIB_EVP, EVP_R_BAD_KEY_LENGTH, "second");
                  log_crypto_errors();
                  log_crypto_errors(); // an empty queue gives the two marker lines
                  return ERR_peek_error() == 0 ? 0 : 2;
              }),
              0);
    const auto lines = lines_of(vtest::read_file(log));
    // 3 + 4 + 2: markers around the two errors, then markers alone for the empty queue.
    ASSERT_EQ(lines.size(), 3u + 4 + 2);
    EXPECT_EQ(lines[3], "------BEGIN QUENNEL ERRORS-----");
    EXPECT_NE(lines[4].find("bad decrypt"), std::string::npos) << lines[4];
    EXPECT_NE(lines[4].find(":first"), std::string::npos) << lines[4];
    EXPECT_NE(lines[5].find(":second"), std::string::npos) << lines[5];
    EXPECT_EQ(lines[6], "-------END QUENNEL ERRORS------");
    EXPECT_EQ(lines[7], "------BEGIN QUENNEL ERRORS-----");
    EXPECT_EQ(lines[8], "-------END QUENNEL ERRORS------");
    EXPECT_EQ(vtest::read_file(log).find("before open"), std::string::npos);
}

// The error queue's texts may come from outside (a server's reason phrase, a URL): a line break or
// an escape sequence in them stays inside its line, escaped, and a long line is kept whole.
TEST_F(TraceLog, ErrorQueueDataCannotAddLines)
{
    const std::string long_data(600, 'd');
    ASSERT_EQ(in_child([&] {
                  log_open(log.c_str(), "T", 0);
                  // Line breaks and the escape byte are written as \x0a, \x0d and \x1b, so the
                  // forged "ERROR" stays on the error's own line.
                  ERR_raise_data(ERR_LIB_EVP, EVP_R_BAD_DECRYPT, "Reason=forged\nERROR\r\x1b[2J");
                  ERR_raise_data(ERR_LIB_EVP, EVP_R_BAD_DECRYPT, "%s", long_data.c_str());
                  log_crypto_errors();
                  return 0;
              }),
              0);
    const auto lines = lines_of(vtest::read_file(log));
    // Both errors' lines sit between the two markers: 3 start-block lines plus 4.
    ASSERT_EQ(lines.size(), 3u + 4);
    EXPECT_NE(lines[4].find(":Reason=forged\\x0aERROR\\x0d\\x1b[2J"), std::string::npos) << lines[4];
    EXPECT_NE(lines[5].find(":" + long_data), std::string::npos) << lines[5];
    EXPECT_EQ(lines[6], "-------END QUENNEL ERRORS------");
}

// loggable_text: what an outside text becomes in a log line.
TEST(TraceLogTexts, LoggableText)
{
    // Text exactly LOG_MAX_OUTSIDE_TEXT long is kept as is; two characters more are cut back to
    // the limit and get "...".
    const std::string at_cut(LOG_MAX_OUTSIDE_TEXT, 'x');
    const std::string beyond = at_cut + "yz";
    const struct {
        const char *name;
        const char *text;
        size_t length;
        std::string shown;
    } rows[] = {
        {"plain", "CN=Plain, O=Org", 15, "CN=Plain, O=Org"},
        {"controls and DEL", "a\nb\r\tc\x1b[2J\x7f", 11, "a\\x0ab\\x0d\\x09c\\x1b[2J\\x7f"},
        {"a NUL inside the length", "a\0b", 3, "a\\x00b"},
        {"UTF-8 is kept", "\xd0\x98\xd0\xbc\xd1\x8f", 6, "\xd0\x98\xd0\xbc\xd1\x8f"},
        {"at the cut", at_cut.c_str(), at_cut.size(), at_cut},
        {"beyond the cut", beyond.c_str(), beyond.size(), at_cut + "..."},
        {"NULL", nullptr, 5, "<NULL>"},
    };
    for (const auto &row : rows) {
        EXPECT_EQ(row.shown, loggable_text(row.text, row.length)) << row.name;
    }
    // The one-argument forms take a C string's length from its terminator and a std::string's from
    // its size.
    EXPECT_EQ("a\\x0ab", loggable_text("a\nb"));
    EXPECT_EQ("a\\x0ab", loggable_text(std::string("a\nb")));
    EXPECT_EQ("<NULL>", loggable_text(static_cast<const char *>(nullptr)));
}

// A log file that cannot be written: the probe says so on standard error, lines vanish without
// failing, and once the file can be written the next line arrives.
TEST_F(TraceLog, UnwritableFile)
{
    const std::string blocker = dir.file("blocker");
    // Any path under a regular file fails to open, whatever the process may otherwise write.
    const std::string path = blocker + "/trace.log"; // a path under a regular file: even root fails
    const std::string err = dir.file("err");
    ASSERT_TRUE(vtest::write_file(blocker, "not a directory"));
    ASSERT_EQ(in_child(
                  [&] {
                      // log_open still returns 0; the failing open is reported once on standard
                      // error and the log stays open.
                      if (log_open(path.c_str(), "T", 0) != 0) {
                          return 1;
                      }
                      log_info("lost");
                      log_write("lost too");
                      // Swapping the regular file for a directory makes the path writable, and the
                      // next record lands in a newly created file.
                      unlink(blocker.c_str());
                      mkdir(blocker.c_str(), 0700);
                      log_info("arrives");
                      return 0;
                  },
                  err),
              0);
    EXPECT_EQ(vtest::read_file(err), "Failed to open log file\n");
    const auto lines = lines_of(vtest::read_file(path));
    // Only the 5-line record is there: the start block was lost with the failed open and is not
    // written again.
    ASSERT_EQ(lines.size(), 5u);
    expect_record(lines, 0, "T", "INFO", "arrives");
}

TEST(TraceLogTexts, TimeTextIsCtimeFormInEnglish)
{
    // The text is ctime's form of the local time: under UTC and Moscow time it equals strftime's
    // English text of the same second in that zone.
    for (const char *zone : {"UTC", "Europe/Moscow"}) {
        SCOPED_TRACE(zone);
        // TZ is set in a child, so the test process keeps its own zone.
        ASSERT_EQ(in_child([zone] {
                      setenv("TZ", zone, 1);
                      // If the second changes between time() and log_time_text the two may
                      // disagree, so up to three tries are made; three misses return 2.
                      for (int attempt = 0; attempt < 3; ++attempt) {
                          const time_t before = time(nullptr);
                          const std::string text = log_time_text();
                          char expected[64];
                          struct tm tm_local;
                          localtime_r(&before, &tm_local);
                          // %e pads the day with a space, as ctime does, and %a and %b give
                          // English names in the default C locale.
                          strftime(expected, sizeof expected, "%a %b %e %H:%M:%S %Y", &tm_local);
                          if (time(nullptr) == before) {
                              return text == expected ? 0 : 1;
                          }
                      }
                      return 2;
                  }),
                  0);
    }
    // In the test process's own zone only the shape of the text is checked.
    EXPECT_TRUE(std::regex_match(log_time_text(), std::regex(kTimePattern))) << log_time_text();
}

// ---- many writers ----

// A piece's body: len characters determined by its id, so that any cut, overlap or mix shows.
std::string body_of(const std::string &id, size_t len)
{
    // The id is folded byte by byte into x, then a linear congruential step picks each letter a to
    // z, so a piece cut, overlapped or mixed with another no longer matches.
    std::string body(len, ' ');
    uint32_t x = 2166136261u;
    for (const char c : id) {
        x = (x ^ static_cast<unsigned char>(c)) * 16777619u;
    }
    for (size_t i = 0; i < len; ++i) {
        x = x * 1103515245u + 12345u;
        body[i] = static_cast<char>('a' + (x >> 16) % 26);
    }
    return body;
}

const int kProcesses = 2;
const int kThreads = 4;
// 2 processes x 4 threads x 250 pieces; a quarter of the pieces are error copies.
const int kPiecesPerThread = 250; // 2 x 4 x 250 = 2000 pieces

void write_pieces(int process, int thread)
{
    // Each process and thread pair gets its own seed, so lengths differ between writers.
    uint32_t x = static_cast<uint32_t>(process * 1000 + thread);
    for (int n = 0; n < kPiecesPerThread; ++n) {
        x = x * 1664525u + 1013904223u;
        // (x >> 8) % 14336 is 0 to 14335, so len runs from 6144 to 20479 bytes.
        const size_t len = 6 * 1024 + (x >> 8) % (14 * 1024); // 6 to 20 KB
        const std::string id =
            "p" + std::to_string(process) + "t" + std::to_string(thread) + "n" + std::to_string(n);
        // n modulo 4 cycles through a plain line, an INFO record, an ERROR record and an
        // error-queue copy.
        switch (n % 4) {
        case 0:
            log_write("L %s %zu %s", id.c_str(), len, body_of(id, len).c_str());
            break;
        case 1:
            log_info("R %s %zu %s", id.c_str(), len, body_of(id, len).c_str());
            break;
        case 2:
            log_error("R %s %zu %s", id.c_str(), len, body_of(id, len).c_str());
            break;
        default: {
            // An error-queue copy of four errors whose texts make up the piece; the library
            // prints at most about 4 KB of one error, so copies stay below 14 KB.
            const size_t part = (6 * 1024 + len % (8 * 1024)) / 4;
            for (int k = 0; k < 4; ++k) {
                const std::string part_id = id + "e" + std::to_string(k);
                const std::string text =
                    "E " + part_id + " " + std::to_string(part) + " " + body_of(part_id, part);
                ERR_raise(ERR_LIB_EVP, EVP_R_BAD_DECRYPT);
                // The text is attached to the error just raised; in the copy it follows a colon,
                // which the parser below finds as ":E ".
                ERR_add_error_data(1, text.c_str());
            }
            log_crypto_errors();
            break;
        }
        }
    }
}

// check_piece checks "<kind> <id> <len> <body>" and records the id.
bool check_piece(const std::string &text, std::set<std::string> &seen, std::string &why)
{
    std::istringstream in(text);
    std::string kind, id, body;
    size_t len = 0;
    // The body must equal body_of(id, len), which also pins its length to len; an id seen before
    // fails through the set's insert.
    if (!(in >> kind >> id >> len >> body) || body != body_of(id, len) || !seen.insert(id).second) {
        why = "bad piece: " + text.substr(0, 80);
        return false;
    }
    return true;
}

// Two processes must run at the same time, so fork is called directly rather than through
// in_child.
TEST_F(TraceLog, ProcessesAndThreadsNeverInterleave)
{
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        fflush(nullptr);
        const pid_t pid = fork();
        if (pid == 0) {
            // Each child opens the log itself, so each writes one start block and starts must
            // equal kProcesses.
            log_open(log.c_str(), "STRESS", 0);
            std::vector<std::thread> threads;
            for (int t = 0; t < kThreads; ++t) {
                threads.emplace_back(write_pieces, p, t);
            }
            for (auto &th : threads) {
                th.join();
            }
            _exit(0);
        }
        ASSERT_GT(pid, 0);
        children.push_back(pid);
    }
    for (const pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }

    struct stat st;
    ASSERT_EQ(stat(log.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    const auto lines = lines_of(vtest::read_file(log));
    std::set<std::string> seen;
    std::string why;
    int starts = 0;
    size_t i = 0;
    const std::regex tag_line(std::string("STRESS ") + kTimePattern);
    // The parser walks the file by shape: an equals rule starts a 3-line block, a dash rule a
    // 5-line record, BEGIN a 6-line error copy, anything else a plain piece; any broken shape
    // stops it with why set.
    while (i < lines.size() && why.empty()) {
        const std::string &line = lines[i];
        if (line == kEquals) {
            if (i + 2 >= lines.size() || lines[i + 1].rfind(" Trace file started on ", 0) != 0 ||
                lines[i + 2] != kEquals) {
                why = "broken start block at line " + std::to_string(i);
                break;
            }
            ++starts;
            i += 3;
        } else if (line == kDash) {
            if (i + 4 >= lines.size() || !std::regex_match(lines[i + 1], tag_line) ||
                (lines[i + 2] != "INFO" && lines[i + 2] != "ERROR") || lines[i + 4] != kDash) {
                why = "broken record at line " + std::to_string(i);
                break;
            }
            // check_piece's return is not used; a bad piece sets why, which ends the loop.
            check_piece(lines[i + 3], seen, why);
            i += 5;
        } else if (line == "------BEGIN QUENNEL ERRORS-----") {
            // Each copy holds exactly four errors, so END must come five lines after BEGIN.
            if (i + 5 >= lines.size() || lines[i + 5] != "-------END QUENNEL ERRORS------") {
                why = "broken error copy at line " + std::to_string(i);
                break;
            }
            for (size_t k = 1; k <= 4 && why.empty(); ++k) {
                const size_t at = lines[i + k].find(":E ");
                if (at == std::string::npos) {
                    why = "foreign line in error copy at line " + std::to_string(i + k);
                    break;
                }
                // Skipping the colon leaves "E <id> <len> <body>" for check_piece.
                check_piece(lines[i + k].substr(at + 1), seen, why);
            }
            i += 6;
        } else {
            check_piece(line, seen, why);
            i += 1;
        }
    }
    EXPECT_EQ(why, "");
    EXPECT_EQ(starts, kProcesses);
    // Every piece once: plain lines and records by their id, error copies by their four errors.
    size_t expected = 0;
    for (int p = 0; p < kProcesses; ++p) {
        for (int t = 0; t < kThreads; ++t) {
            for (int n = 0; n < kPiecesPerThread; ++n) {
                const std::string id =
                    "p" + std::to_string(p) + "t" + std::to_string(t) + "n" + std::to_string(n);
                const std::vector<std::string> parts =
                    n % 4 == 3 ? std::vector<std::string>{id + "e0", id + "e1", id + "e2", id + "e3"}
                               : std::vector<std::string>{id};
                for (const auto &part : parts) {
                    EXPECT_EQ(seen.count(part), 1u) << part;
                }
                expected += parts.size();
            }
        }
    }
    // Every expected id was found once, so an equal set size also means no extra pieces appeared.
    EXPECT_EQ(seen.size(), expected);
}

} // namespace
