#include "client/progress.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>
#include <utility>
#include <vector>

namespace ombrix::client {
namespace {

// One drawing of the bar, as it appears on the terminal.
std::string line(const std::string& bar, const std::string& percent) {
  return "\r\x1b[36mProgress: [" + bar + "] " + percent + "%\x1b[0m";
}

std::string bar(int filled) { return std::string(filled, '=') + std::string(20 - filled, '-'); }

// A source that plays back scripted reads, for failures and for ends that
// come together with the last bytes. Each delivered byte is 'x'.
class ScriptedSource : public ByteSource {
 public:
  void Add(size_t n, bool end = false, base::Status status = base::Status::OK()) {
    script_.push_back({n, end, std::move(status)});
  }
  ReadResult Read(char* p, size_t size) override {
    EXPECT_FALSE(script_.empty()) << "read past the script";
    if (script_.empty()) return {0, true, base::Status::OK()};
    ReadResult r = script_.front();
    script_.pop_front();
    EXPECT_LE(r.n, size);
    for (size_t i = 0; i < r.n; ++i) p[i] = 'x';
    return r;
  }

 private:
  std::deque<ReadResult> script_;
};

// Captures what the reader draws in memory.
class ProgressTest : public ::testing::Test {
 protected:
  void SetUp() override {
    out_ = open_memstream(&buf_, &len_);
    ASSERT_NE(out_, nullptr);
  }
  void TearDown() override {
    std::fclose(out_);
    std::free(buf_);
  }
  TrackedReader Track(ByteSource* source, int64_t total) {
    TrackedReader r(source, total);
    r.Out = out_;
    return r;
  }
  // What was drawn so far. Each drawing flushes, so no flush is done here:
  // a missing flush shows as missing output.
  std::string Drawn() const { return std::string(buf_, len_); }

  std::FILE* out_ = nullptr;
  char* buf_ = nullptr;
  size_t len_ = 0;
};

TEST_F(ProgressTest, AQuarterOfTheTotal) {
  ScriptedSource src;
  src.Add(50);
  TrackedReader r = Track(&src, 200);
  char buf[64];
  ReadResult got = r.Read(buf, sizeof buf);
  EXPECT_EQ(got.n, 50u);
  EXPECT_TRUE(got.status.ok());
  EXPECT_EQ(r.BytesRead, 50);
  EXPECT_EQ(Drawn(), line("=====---------------", "25.00"));
}

// A source that reports its end on a read of its own leaves the 100.00 %
// line twice, each ended by a newline.
TEST_F(ProgressTest, ThreeSingleBytesThenTheEnd) {
  StringSource src("abc");
  TrackedReader r = Track(&src, 3);
  std::string got;
  char c;
  for (int i = 0; i < 3; ++i) {
    ReadResult res = r.Read(&c, 1);
    ASSERT_EQ(res.n, 1u);
    EXPECT_FALSE(res.end);
    got += c;
  }
  ReadResult end = r.Read(&c, 1);
  EXPECT_EQ(end.n, 0u);
  EXPECT_TRUE(end.end);
  EXPECT_TRUE(end.status.ok());
  EXPECT_EQ(got, "abc");
  EXPECT_EQ(r.BytesRead, 3);
  EXPECT_EQ(Drawn(), line(bar(6), "33.33") + line(bar(13), "66.67") + line(bar(20), "100.00") + "\n" +
                         line(bar(20), "100.00") + "\n");
}

TEST_F(ProgressTest, EndTogetherWithTheLastBytesDrawsOnce) {
  ScriptedSource src;
  src.Add(100);
  src.Add(100, /*end=*/true);
  TrackedReader r = Track(&src, 200);
  char buf[128];
  r.Read(buf, sizeof buf);
  ReadResult last = r.Read(buf, sizeof buf);
  EXPECT_TRUE(last.end);
  EXPECT_EQ(Drawn(), line(bar(10), "50.00") + line(bar(20), "100.00") + "\n");
}

TEST_F(ProgressTest, EndOfDataAtTheTotalDrawsTheLineAgain) {
  ScriptedSource src;
  src.Add(0, /*end=*/true);
  TrackedReader r = Track(&src, 10);
  r.BytesRead = 10;
  char buf[16];
  ReadResult got = r.Read(buf, sizeof buf);
  EXPECT_EQ(got.n, 0u);
  EXPECT_TRUE(got.end);
  EXPECT_EQ(r.BytesRead, 10);
  EXPECT_EQ(Drawn(), line(bar(20), "100.00") + "\n");
}

TEST_F(ProgressTest, FailingReadPassesItsErrorThrough) {
  ScriptedSource src;
  src.Add(50);
  src.Add(0, false, base::Status::Network("connection reset by peer"));
  TrackedReader r = Track(&src, 200);
  char buf[64];
  r.Read(buf, sizeof buf);
  ReadResult failed = r.Read(buf, sizeof buf);
  EXPECT_EQ(failed.n, 0u);
  EXPECT_FALSE(failed.end);
  EXPECT_EQ(failed.status.kind(), base::Status::Kind::kNetwork);
  EXPECT_EQ(failed.status.message(), "connection reset by peer");
  EXPECT_EQ(r.BytesRead, 50);
  // Drawn again, the count unchanged.
  EXPECT_EQ(Drawn(), line(bar(5), "25.00") + line(bar(5), "25.00"));
}

TEST_F(ProgressTest, FailureWithBytesCountsTheBytes) {
  ScriptedSource src;
  src.Add(30, false, base::Status::IOError("read: input/output error"));
  TrackedReader r = Track(&src, 40);
  char buf[64];
  ReadResult got = r.Read(buf, sizeof buf);
  EXPECT_EQ(got.n, 30u);
  EXPECT_EQ(got.status.message(), "read: input/output error");
  EXPECT_EQ(r.BytesRead, 30);
  EXPECT_EQ(Drawn(), line(bar(15), "75.00"));
}

// Past the total the bar stays at its 20 cells and the percentage tells the
// truth; the count never equals the total, so no newline comes.
TEST_F(ProgressTest, CountPastTheTotal) {
  ScriptedSource src;
  src.Add(3);
  src.Add(3);
  src.Add(0, true);
  TrackedReader r = Track(&src, 4);
  char buf[8];
  r.Read(buf, sizeof buf);
  r.Read(buf, sizeof buf);
  r.Read(buf, sizeof buf);
  EXPECT_EQ(r.BytesRead, 6);
  EXPECT_EQ(Drawn(), line(bar(15), "75.00") + line(bar(20), "150.00") + line(bar(20), "150.00"));

  // Far past it, too.
  ScriptedSource more;
  more.Add(0, true);
  TrackedReader far = Track(&more, 1);
  far.BytesRead = int64_t{1} << 40;
  far.Read(buf, sizeof buf);
  EXPECT_EQ(Drawn().substr(Drawn().rfind('\r')), line(bar(20), "109951162777600.00"));
}

TEST_F(ProgressTest, BarCellsAreTruncated) {
  struct Case {
    int64_t total, read;
    int filled;
    const char* percent;
  };
  const Case cases[] = {
      {1, 0, 0, "0.00"},       {1000, 1, 0, "0.10"},   {100, 5, 1, "5.00"},   {7, 1, 2, "14.29"},
      {10, 7, 14, "70.00"},    {20, 19, 19, "95.00"},  {1000, 999, 19, "99.90"},
      {10485760, 10485759, 19, "100.00"},  // rounds to 100.00 in print, yet no newline
  };
  for (const auto& c : cases) {
    ScriptedSource src;
    src.Add(static_cast<size_t>(c.read));
    TrackedReader r = Track(&src, c.total);
    std::string buf(static_cast<size_t>(c.read) + 1, '\0');
    const size_t before = len_;
    r.Read(buf.data(), buf.size());
    EXPECT_EQ(Drawn().substr(before), line(bar(c.filled), c.percent)) << c.total << " " << c.read;
  }
}

TEST_F(ProgressTest, BytesPassThroughUnchanged) {
  std::string data(100000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  StringSource src(data);
  TrackedReader r = Track(&src, static_cast<int64_t>(data.size()));
  std::string got;
  char buf[4096];
  int reads = 0;
  for (;;) {
    ReadResult res = r.Read(buf, sizeof buf);
    got.append(buf, res.n);
    ++reads;
    if (res.end) break;
  }
  EXPECT_EQ(got, data);
  EXPECT_EQ(r.BytesRead, static_cast<int64_t>(data.size()));
  EXPECT_EQ(reads, static_cast<int>((data.size() + sizeof buf - 1) / sizeof buf) + 1);
  // Exactly two line ends: after the last bytes and after the end read.
  const std::string drawn = Drawn();
  EXPECT_EQ(std::count(drawn.begin(), drawn.end(), '\n'), 2);
  EXPECT_EQ(std::count(drawn.begin(), drawn.end(), '\r'), reads);
}

TEST(StringSourceTest, EndComesOnAReadOfItsOwn) {
  StringSource src("hello");
  char buf[8];
  ReadResult a = src.Read(buf, 3);
  EXPECT_EQ(a.n, 3u);
  EXPECT_FALSE(a.end);
  EXPECT_EQ(std::string(buf, 3), "hel");
  ReadResult empty = src.Read(buf, 0);  // a zero-length read before the end is no end
  EXPECT_EQ(empty.n, 0u);
  EXPECT_FALSE(empty.end);
  ReadResult b = src.Read(buf, sizeof buf);
  EXPECT_EQ(b.n, 2u);
  EXPECT_FALSE(b.end);
  EXPECT_EQ(std::string(buf, 2), "lo");
  for (int i = 0; i < 2; ++i) {
    ReadResult end = src.Read(buf, sizeof buf);
    EXPECT_EQ(end.n, 0u);
    EXPECT_TRUE(end.end);
    EXPECT_TRUE(end.status.ok());
  }
  StringSource none("");
  EXPECT_TRUE(none.Read(buf, sizeof buf).end);
  EXPECT_TRUE(none.Read(nullptr, 0).end);
}

// A clock the test moves by hand.
TrackedReader::Clock::time_point fake_now{};
TrackedReader::Clock::time_point fakeClock() { return fake_now; }

TEST(HumanUnitsTest, BytesAndTimes) {
  const std::pair<int64_t, const char*> bytes[] = {
      {0, "0 B"},           {1023, "1023 B"},        {1024, "1.0 KiB"},         {1536, "1.5 KiB"},
      {10485760, "10.0 MiB"}, {536870912, "512.0 MiB"}, {1073741824, "1.0 GiB"}, {int64_t{1} << 50, "1.0 PiB"},
  };
  for (const auto& [n, text] : bytes) EXPECT_EQ(HumanBytes(n), text) << n;
  const std::pair<double, const char*> times[] = {
      {0, "0s"}, {0.2, "1s"}, {59, "59s"}, {60, "1m00s"}, {125, "2m05s"}, {3600, "1h00m"}, {12000, "3h20m"},
  };
  for (const auto& [t, text] : times) EXPECT_EQ(HumanDuration(t), text) << t;
}

// On a terminal: sizes, the rate and the time left, at most ten drawings a
// second, and always the drawing that reaches the total.
TEST_F(ProgressTest, TerminalLineShowsSizesRateAndTimeLeftTenTimesASecond) {
  using std::chrono::milliseconds;
  ScriptedSource src;
  // 1,000 MiB in reads of 1 MiB, 10 ms apart, after a first read of nothing.
  const int64_t kMiB = 1 << 20, kTotal = 1000 * kMiB;
  const int kReads = 1000;
  src.Add(0);
  for (int i = 0; i < kReads; ++i) src.Add(kMiB);
  TrackedReader r = Track(&src, kTotal);
  r.terminal = TrackedReader::Terminal::kYes;
  r.now = &fakeClock;
  fake_now = TrackedReader::Clock::time_point{} + std::chrono::hours(1);
  std::vector<char> buf(kMiB);
  for (int i = 0; i <= kReads; ++i) {
    r.Read(buf.data(), buf.size());
    fake_now += milliseconds(10);
  }
  const std::string drawn = Drawn();
  size_t drawings = 0;
  for (size_t pos = 0; (pos = drawn.find('\r', pos)) != std::string::npos; ++pos) ++drawings;
  // 10 s of reads: one drawing per 100 ms, the last among them.
  EXPECT_EQ(drawings, 101u);
  // Half way: 500 MiB in 5 s, 5 s left.
  EXPECT_NE(drawn.find("\r\x1b[36mProgress: [==========----------] 50.00%  500.0 MiB / 1000.0 MiB  100 MiB/s  5s "
                       "left\x1b[0m\x1b[K\r"),
            std::string::npos)
      << drawn.substr(0, 400);
  // The last drawing ends the line and says nothing of time left.
  const std::string last = drawn.substr(drawn.rfind('\r'));
  EXPECT_EQ(last, "\r\x1b[36mProgress: [====================] 100.00%  1000.0 MiB / 1000.0 MiB  100 MiB/s\x1b[0m\x1b[K\n");
}

// Without a known total (a pipe): the bytes so far, at most ten times a
// second, and once more with a newline at the end.
TEST_F(ProgressTest, UnknownTotalShowsTheBytesSoFar) {
  ScriptedSource src;
  for (int i = 0; i < 30; ++i) src.Add(1024);
  src.Add(0, /*end=*/true);
  TrackedReader r = Track(&src, 0);
  r.now = &fakeClock;
  fake_now = TrackedReader::Clock::time_point{} + std::chrono::hours(2);
  char buf[2048];
  for (int i = 0; i < 31; ++i) {
    r.Read(buf, sizeof buf);
    fake_now += std::chrono::milliseconds(20);
  }
  // Reads 0, 5, 10, ... 25 draw (every 100 ms), then the end.
  EXPECT_EQ(Drawn(), "\r\x1b[36mProgress: 1.0 KiB\x1b[0m\r\x1b[36mProgress: 6.0 KiB\x1b[0m"
                     "\r\x1b[36mProgress: 11.0 KiB\x1b[0m\r\x1b[36mProgress: 16.0 KiB\x1b[0m"
                     "\r\x1b[36mProgress: 21.0 KiB\x1b[0m\r\x1b[36mProgress: 26.0 KiB\x1b[0m"
                     "\r\x1b[36mProgress: 30.0 KiB\x1b[0m\n");
}

}  // namespace
}  // namespace ombrix::client
