#include "server/store/dir/file_ring.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace ombrix::server::files {
namespace {

namespace fs = std::filesystem;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

struct RingCase {
  const char* name;
  FileRing::Notify notify;
  bool batch;
};

class FileRingTest : public ::testing::TestWithParam<RingCase> {
 protected:
  void SetUp() override {
    if (!ProbeRing().usable) GTEST_SKIP() << "io_uring is not usable here: " << ProbeRing().reason;
    char pattern[] = "/tmp/ombrix-ring-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    dir_fd_ = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir_fd_, 0);
    options_.notify = GetParam().notify;
    options_.batch_submits = GetParam().batch;
  }
  void TearDown() override {
    if (dir_fd_ >= 0) ::close(dir_fd_);
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // The ring of ioc_, as its thread would get it.
  FileRing* ring() { return FileRing::Of(ioc_.get_executor(), options_); }

  // Runs the io_context until `done` holds or nothing is left to run.
  template <typename Pred>
  void runUntil(Pred done) {
    while (!done()) {
      ioc_.restart();
      if (ioc_.run_one() == 0) break;
    }
  }

  // Runs `chain` to its end and returns its results.
  ChainResults runChain(RingChain chain) {
    bool finished = false;
    ChainResults out;
    ring()->Run(std::move(chain), [&](const ChainResults& r) {
      out = r;
      finished = true;
    });
    EXPECT_FALSE(finished) << "answered inside the call";
    runUntil([&] { return finished; });
    EXPECT_TRUE(finished);
    return out;
  }

  std::string dir_;
  int dir_fd_ = -1;
  FileRing::Options options_;
  net::io_context ioc_{1};
};

// An upload's commit: an unnamed file written, synced and linked to its name
// in one chain, the name then durable with a directory sync. The handlers run
// on the io_context, never inside the call.
TEST_P(FileRingTest, WriteSyncLinkNamesTheWrittenFile) {
  ASSERT_NE(ring(), nullptr);
  int fd = ::open(dir_.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  const std::string body(100000, 'z');
  const std::string head = "first piece;";
  ASSERT_EQ(::write(fd, head.data(), head.size()), static_cast<ssize_t>(head.size()));
  const std::string name = dir_ + "/item";
  RingChain chain;
  chain.Write(fd, body, head.size()).Fsync(fd).Link("/proc/self/fd/" + std::to_string(fd), name, AT_SYMLINK_FOLLOW);
  ChainResults r = runChain(std::move(chain));
  ::close(fd);
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0], static_cast<int>(body.size()));
  EXPECT_EQ(r[1], 0);
  EXPECT_EQ(r[2], 0);
  EXPECT_EQ(readFile(name), head + body);

  bool synced = false;
  int result = -1;
  ring()->SyncDirectory(dir_fd_, [&](int res) {
    result = res;
    synced = true;
  });
  EXPECT_FALSE(synced);
  runUntil([&] { return synced; });
  EXPECT_EQ(result, 0);
  EXPECT_EQ(ring()->in_flight(), 0u);
}

// A claim: the removal and the directory sync as one chain.
TEST_P(FileRingTest, UnlinkThenDirectorySyncRemovesTheItem) {
  const std::string name = dir_ + "/item";
  std::ofstream(name) << "x";
  RingChain chain;
  chain.Unlink(name).Fsync(dir_fd_);
  ChainResults r = runChain(std::move(chain));
  EXPECT_EQ(r, (ChainResults{0, 0}));
  EXPECT_FALSE(fs::exists(name));
}

// A failed write cancels every step after it, so that no name is given to
// a file that was not written. A failed link or removal does not stop the
// kernel from running what follows (for the store, only a directory sync,
// which is harmless); either way the status names the step that failed, not
// one after it.
TEST_P(FileRingTest, AFailureIsTheOneReportedAndAFailedWriteCancelsTheRest) {
  const std::string name = dir_ + "/taken";
  std::ofstream(name) << "old";
  int fd = ::open(dir_.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  struct Case {
    const char* what;
    std::function<RingChain()> make;
    std::vector<std::string> steps;  // how the status names each step
    ChainResults expected;
    const char* text;
  };
  const Case cases[] = {
      {"name taken", [&] { return std::move(RingChain().Write(fd, "new", 0).Link(proc, name, AT_SYMLINK_FOLLOW).Fsync(dir_fd_)); },
       {"write", "link", "sync"}, {3, -EEXIST, 0}, "link: file exists"},
      {"bad descriptor", [&] { return std::move(RingChain().Write(-1, "new", 0).Fsync(-1).Unlink(name)); },
       {"write", "sync", "unlink"}, {-EBADF, -ECANCELED, -ECANCELED}, "write: bad file descriptor"},
      {"no such item", [&] { return std::move(RingChain().Unlink(dir_ + "/absent").Fsync(dir_fd_)); },
       {"unlink", "sync"}, {-ENOENT, 0}, "unlink: no such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const RingChain chain = c.make();
    ChainResults r = runChain(c.make());
    EXPECT_EQ(r, c.expected);
    base::Status st = ChainStatus(chain, r, c.steps);
    EXPECT_FALSE(st.ok());
    EXPECT_EQ(st.message(), c.text);
  }
  ::close(fd);
  // The failed link replaced nothing, and the cancelled removal removed nothing.
  EXPECT_EQ(readFile(name), "old");
}

// A write that writes fewer bytes than asked is a failure too.
TEST_P(FileRingTest, AShortWriteIsAFailure) {
  RingChain chain;
  chain.Write(dir_fd_, "abc", 0);
  EXPECT_FALSE(ChainStatus(chain, {2}, {"write"}).ok());
  EXPECT_EQ(ChainStatus(chain, {2}, {"write"}).message(), "write: wrote 2 of 3 bytes");
  EXPECT_TRUE(ChainStatus(chain, {3}, {"write"}).ok());
}

// Many callers of the directory sync at once share a few fsyncs: with one
// round slot, the first caller's round runs alone and the next covers every
// caller that asked meanwhile. A directory that cannot be synced fails every
// caller its round covers.
TEST_P(FileRingTest, DirectorySyncsAreGroupedAndShareTheirOutcome) {
  options_.directory_rounds = 1;
  FileRing* r = ring();
  ASSERT_NE(r, nullptr);
  for (int fd : {dir_fd_, -1}) {
    SCOPED_TRACE(fd);
    int answered = 0, failed = 0;
    const uint64_t calls_before = r->submit_calls();
    for (int i = 0; i < 100; ++i) {
      r->SyncDirectory(fd, [&](int res) {
        ++answered;
        if (res != 0) ++failed;
      });
    }
    runUntil([&] { return answered == 100; });
    EXPECT_EQ(answered, 100);
    EXPECT_EQ(failed, fd < 0 ? 100 : 0);
    EXPECT_LE(r->submit_calls() - calls_before, 2u);
  }
  EXPECT_EQ(r->in_flight(), 0u);
}

// More chains at once than the submission queue holds: those that do not
// fit wait for room, and every one completes.
TEST_P(FileRingTest, ChainsBeyondTheQueueWaitForRoom) {
  options_.entries = 8;
  FileRing* r = ring();
  ASSERT_NE(r, nullptr);
  constexpr int kChains = 60;
  int ok = 0, answered = 0;
  for (int i = 0; i < kChains; ++i) {
    const std::string name = dir_ + "/f" + std::to_string(i);
    std::ofstream(name) << i;
    RingChain chain;
    chain.Unlink(name).Fsync(dir_fd_).Fsync(dir_fd_);
    r->Run(std::move(chain), [&](const ChainResults& res) {
      ++answered;
      if (res == ChainResults{0, 0, 0}) ++ok;
    });
  }
  runUntil([&] { return answered == kChains; });
  EXPECT_EQ(ok, kChains);
  EXPECT_TRUE(fs::is_empty(dir_));
}

// A chain still in flight when its io_context goes away is waited for, its
// handler dropped unrun, and nothing it points into is freed under the kernel.
TEST_P(FileRingTest, AnIoContextThatGoesAwayWaitsForItsChains) {
  bool ran = false;
  const std::string body(1 << 20, 'q');
  {
    net::io_context ioc(1);
    FileRing* r = FileRing::Of(ioc.get_executor(), options_);
    ASSERT_NE(r, nullptr);
    int fd = ::open(dir_.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    RingChain chain;
    chain.Write(fd, body, 0).Fsync(fd).Link("/proc/self/fd/" + std::to_string(fd), dir_ + "/late", AT_SYMLINK_FOLLOW);
    r->Run(std::move(chain), [&ran, fd](const ChainResults&) {
      ran = true;
      ::close(fd);
    });
  }
  EXPECT_FALSE(ran);
  EXPECT_EQ(readFile(dir_ + "/late"), body);
}

INSTANTIATE_TEST_SUITE_P(Notify, FileRingTest,
                         ::testing::Values(RingCase{"EventFd", FileRing::Notify::kEventFd, false},
                                           RingCase{"RingFd", FileRing::Notify::kRingFd, false},
                                           RingCase{"EventFdBatched", FileRing::Notify::kEventFd, true},
                                           RingCase{"RingFdBatched", FileRing::Notify::kRingFd, true}),
                         [](const ::testing::TestParamInfo<RingCase>& c) { return std::string(c.param.name); });

// Each io_context has a ring of its own, the same on every call; an executor
// that is not an io_context's (a thread pool's) has none, and its caller
// does the work another way.
TEST(FileRingOf, OneRingPerIoContextAndNoneForAPool) {
  if (!ProbeRing().usable) GTEST_SKIP() << "io_uring is not usable here: " << ProbeRing().reason;
  net::io_context a(1), b(1);
  FileRing* ra = FileRing::Of(a.get_executor());
  ASSERT_NE(ra, nullptr);
  EXPECT_EQ(FileRing::Of(a.get_executor()), ra);
  EXPECT_EQ(FileRing::Of(net::make_strand(a)), ra);
  FileRing* rb = FileRing::Of(b.get_executor());
  ASSERT_NE(rb, nullptr);
  EXPECT_NE(ra, rb);
  net::thread_pool pool(1);
  EXPECT_EQ(FileRing::Of(pool.get_executor()), nullptr);
  pool.join();
}

// The probe gives a reason whenever it says no, and none when it says yes.
TEST(FileRingProbe, AReasonExactlyWhenUnusable) {
  const RingSupport& s = ProbeRing();
  EXPECT_EQ(s.usable, s.reason.empty()) << s.reason;
  EXPECT_EQ(&ProbeRing(), &s);
}

}  // namespace
}  // namespace ombrix::server::files
