/*
 * Checks the logger in two ways. The exact form of a line is tested through FormatLogLine with a
 * fixed time and zone, while the functions that really write are run with descriptor 2 pointed at
 * a temporary file that is then read back. Those lines carry the current time, so their stamp is
 * matched by pattern or skipped as a fixed 20-character prefix. Each capture is restored before
 * its text is read.
 */
#include "base/log.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace ombrix::base {
namespace {

// Runs the logger with standard error sent into a temporary file and returns
// what reached it.
class StderrCapture {
 public:
  StderrCapture() {
    char name[] = "/tmp/ombrix_log_test_XXXXXX";
    fd_ = ::mkstemp(name);
    ::unlink(name);
    // The real standard error must be duplicated before the dup2 below replaces it, or there would
    // be nothing to restore.
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(fd_, STDERR_FILENO);
  }
  ~StderrCapture() {
    Restore();
    ::close(fd_);
  }
  // Runs at most once in effect: saved_ becomes -1 after the first call, so the destructor's call
  // does nothing when a test has already restored the stream.
  void Restore() {
    if (saved_ >= 0) {
      ::dup2(saved_, STDERR_FILENO);
      ::close(saved_);
      saved_ = -1;
    }
  }
  // Reads the file from its start. Descriptor 2 shares its offset with fd_ while redirected, so
  // rewinding then would also move where the logger writes next; call Restore first.
  std::string Text() {
    std::string out;
    char buf[4096];
    ssize_t n;
    ::lseek(fd_, 0, SEEK_SET);
    while ((n = ::read(fd_, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }

 private:
  int fd_ = -1;
  int saved_ = -1;
};

// Puts TZ back after each test, telling an unset variable from an empty one, so a zone chosen in
// one test does not leak into the next.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = ::getenv("TZ");
    had_tz_ = tz != nullptr;
    // Copied, because a later setenv may invalidate the pointer getenv returned.
    if (had_tz_) old_tz_ = tz;
  }
  void TearDown() override {
    if (had_tz_) {
      ::setenv("TZ", old_tz_.c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  // localtime_r need not look at TZ again by itself, so tzset has to follow every change.
  static void UseZone(const char* zone) {
    ::setenv("TZ", zone, 1);
    ::tzset();
  }

 private:
  bool had_tz_ = false;
  std::string old_tz_;
};

// The stamp is 10 characters of date, a space, 8 of time and a space: 20 in all, hence substr(20)
// in the tests below.
const std::regex kLinePattern(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");

TEST_F(LogTest, FormatsLocalDateAndTime) {
  struct Case {
    const char* zone;
    std::time_t when;
    const char* message;
    const char* want;
  } cases[] = {
      {"UTC0", 0, "hello", "1970/01/01 00:00:00 hello\n"},
      {"UTC0", 1700000000, "Stored new item: x (3 bytes)", "2023/11/14 22:13:20 Stored new item: x (3 bytes)\n"},
      // Local time, not UTC: nine hours ahead.
      {"JST-9", 1700000000, "m", "2023/11/15 07:13:20 m\n"},
      // Single-digit fields are zero-padded.
      {"UTC0", 1000000000 - 86400 * 200, "p", "2001/02/21 01:46:40 p\n"},
      {"UTC0", 253402300799, "last", "9999/12/31 23:59:59 last\n"},
  };
  // POSIX zone strings count westward, so "JST-9" lies nine hours east of UTC: 22:13:20 on the
  // 14th becomes 07:13:20 on the 15th.
  for (const Case& c : cases) {
    UseZone(c.zone);
    EXPECT_EQ(FormatLogLine(c.when, c.message), c.want) << c.zone << " " << c.when;
  }
}

TEST_F(LogTest, EndsEveryLineWithExactlyOneNewline) {
  UseZone("UTC0");
  struct Case {
    // A std::string, not a C string, so that the row with an embedded NUL keeps its full length:
    // 20 + 8 + 1 = 29 bytes.
    std::string message;
    std::string want;
  } cases[] = {
      {"", "1970/01/01 00:00:00 \n"},
      {"a", "1970/01/01 00:00:00 a\n"},
      {"a\n", "1970/01/01 00:00:00 a\n"},
      {"a\n\n", "1970/01/01 00:00:00 a\n\n"},
      {"\n", "1970/01/01 00:00:00 \n"},
      {"two\nlines", "1970/01/01 00:00:00 two\nlines\n"},
      {std::string("nul\0byte", 8), std::string("1970/01/01 00:00:00 nul\0byte\n", 29)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatLogLine(0, c.message), c.want) << c.message;
  }
}

TEST_F(LogTest, LogLineWritesToStandardError) {
  StderrCapture capture;
  LogLine("Config file not found, using defaults.");
  LogLine("second\n");
  capture.Restore();
  std::string text = capture.Text();
  std::istringstream in(text);
  std::string first, second, rest;
  ASSERT_TRUE(std::getline(in, first)) << text;
  ASSERT_TRUE(std::getline(in, second)) << text;
  // A third line here would mean that "second\n" had been given another newline.
  EXPECT_FALSE(std::getline(in, rest)) << text;
  EXPECT_TRUE(std::regex_search(first, kLinePattern)) << first;
  EXPECT_EQ(first.substr(20), "Config file not found, using defaults.");
  EXPECT_EQ(second.substr(20), "second");
  EXPECT_EQ(text.back(), '\n');
}

TEST_F(LogTest, LogfFormatsLikePrintf) {
  StderrCapture capture;
  Logf("Stored new item: %s (%lld bytes)", "abc", 42LL);
  Logf("%d%%", 5);
  Logf("no arguments");
  capture.Restore();
  std::string text = capture.Text();
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 3u) << text;
  EXPECT_EQ(lines[0].substr(20), "Stored new item: abc (42 bytes)");
  EXPECT_EQ(lines[1].substr(20), "5%");
  EXPECT_EQ(lines[2].substr(20), "no arguments");
}

TEST_F(LogTest, LogfHandlesMessagesLongerThanItsStackBuffer) {
  // Lengths around the internal buffer and well beyond it.
  for (size_t len : {1022u, 1023u, 1024u, 1025u, 5000u, 100000u}) {
    std::string long_text(len, 'x');
    // A distinct last character makes a cut or shifted tail visible. The brackets add two, so even
    // 1022 gives 1024 characters, one more than a 1024-byte buffer holds beside its terminator.
    long_text[len - 1] = 'y';
    StderrCapture capture;
    Logf("[%s]", long_text.c_str());
    capture.Restore();
    std::string text = capture.Text();
    ASSERT_EQ(text.size(), 20 + len + 2 + 1) << len;
    EXPECT_EQ(text.substr(20), "[" + long_text + "]\n") << len;
  }
}

TEST_F(LogTest, ConcurrentLinesNeverInterleave) {
  constexpr int kThreads = 8;
  constexpr int kLinesEach = 200;
  StderrCapture capture;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      // Long lines, beyond the size that a pipe writes atomically.
      std::string body(8000, static_cast<char>('a' + t));
      for (int i = 0; i < kLinesEach; ++i) Logf("%d:%s", t, body.c_str());
    });
  }
  // Joined before Restore, so that no thread still writes once the stream is switched back.
  for (auto& th : threads) th.join();
  capture.Restore();
  std::string text = capture.Text();
  std::istringstream in(text);
  int count = 0;
  for (std::string line; std::getline(in, line); ++count) {
    ASSERT_TRUE(std::regex_search(line, kLinePattern)) << count;
    std::string msg = line.substr(20);
    ASSERT_GE(msg.size(), 2u);
    // Reads the thread number from one digit, which holds only while kThreads is at most 10. The
    // body must then consist of that thread's letter alone.
    int t = msg[0] - '0';
    ASSERT_TRUE(t >= 0 && t < kThreads) << count;
    EXPECT_EQ(msg, std::to_string(t) + ":" + std::string(8000, static_cast<char>('a' + t))) << count;
  }
  EXPECT_EQ(count, kThreads * kLinesEach);
}

}  // namespace
}  // namespace ombrix::base
