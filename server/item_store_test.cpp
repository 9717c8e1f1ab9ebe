#include "server/item_store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "server/config.h"
#include "server/server.h"
#include "tests/append_only.h"

namespace ombrix::server {
namespace {

namespace fs = std::filesystem;
using Kind = base::Status::Kind;
using ombrix::testing::AppendOnly;

constexpr int64_t kSecond = 1000000000;
constexpr int64_t kHour = 3600 * kSecond;

// Gives each fixture its own directory and deletes it with everything in it at the end. It is not
// meant to be copied: each copy would delete the same path.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the X's in place, so the template has to be a writable array. The result
    // points into that array and is copied into path_ before the array goes away.
    char templ[] = "/tmp/ombrix-store-XXXXXX";
    path_ = ::mkdtemp(templ);
  }
  ~TempDir() {
    std::error_code ec;
    // Owner permissions come back first, so a directory whose mode was narrowed can still be
    // emptied. The error_code overloads keep the destructor from throwing.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Directory iteration has no defined order, so the names are sorted by byte value to be comparable
// with a literal list. Hidden names come first, because '.' sorts before the digits.
std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A missing file reads as an empty string, just like an empty one. Callers that must tell the two
// apart use fs::exists.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Opening truncates, so writing over an existing file replaces its content entirely.
void writeFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary);
  out << data;
}

// The i / 251 term shifts the letters by one every 251 bytes, so the text repeats after 3263 bytes
// (13 * 251) instead of 26, and lost or swapped blocks show up. For i = 250 the letter is 1750 %
// 26 = 8, 'i'; for i = 251 it is (1757 + 1) % 26 = 16, 'q'.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

// Everything a claimed item delivers: its head, then every Read.
std::string drain(ClaimedItem& item, size_t piece) {
  std::string out = item.head();
  std::string buf(piece, '\0');
  for (;;) {
    auto [n, st] = item.Read(buf.data(), buf.size());
    EXPECT_TRUE(st.ok()) << st.message();
    if (!st.ok() || n == 0) break;
    out.append(buf.data(), n);
  }
  return out;
}

// Stores `data` under `id` through a fresh writer, in pieces of `piece` bytes.
base::Status store(ItemStore& s, const std::string& id, const std::string& data, size_t piece = 1000) {
  auto [w, st] = s.Begin(id);
  if (!st.ok()) return st;
  for (size_t i = 0; i < data.size(); i += piece) {
    base::Status a = w->Append(std::string_view(data).substr(i, piece));
    if (!a.ok()) return a;
  }
  EXPECT_EQ(w->size(), static_cast<int64_t>(data.size()));
  return w->Commit({});
}

class ItemStoreTest : public ::testing::TestWithParam<TempFiles> {
 protected:
  TempDir dir_;
  std::unique_ptr<ItemStore> store_ = NewDirectoryStore(dir_.path(), true, GetParam());
};

INSTANTIATE_TEST_SUITE_P(BothTemporaryKinds, ItemStoreTest,
                         ::testing::Values(TempFiles::kAnonymousFirst, TempFiles::kNamedOnly),
                         [](const auto& info) {
                           return info.param == TempFiles::kAnonymousFirst ? "Anonymous" : "Named";
                         });

TEST_P(ItemStoreTest, UnfinishedUploadIsNeverAnItem) {
  auto [w, st] = store_->Begin("unfinished");
  ASSERT_TRUE(st.ok()) << st.message();
  ASSERT_TRUE(w->Append("partial body").ok());
  for (const std::string& name : listDir(dir_.path())) {
    // Only a hidden temporary may be there, and no download can reach it.
    EXPECT_EQ(name[0], '.') << name;
    auto [item, cst] = store_->Claim(name, std::nullopt);
    EXPECT_EQ(cst.kind(), Kind::kNotFound) << name;
    EXPECT_TRUE(fs::exists(dir_.File(name))) << name;
  }
  w.reset();
  EXPECT_TRUE(listDir(dir_.path()).empty());
}

TEST_P(ItemStoreTest, CommittedItemHasItsNameContentAndMode) {
  const mode_t mask = ::umask(022);
  ASSERT_TRUE(store(*store_, "item-1", "sealed text").ok());
  ::umask(mask);
  EXPECT_EQ(listDir(dir_.path()), std::vector<std::string>{"item-1"});
  EXPECT_EQ(readFile(dir_.File("item-1")), "sealed text");
  struct stat st;
  ASSERT_EQ(::stat(dir_.File("item-1").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_P(ItemStoreTest, UmaskNarrowsTheMode) {
  const mode_t mask = ::umask(077);
  base::Status st = store(*store_, "narrow", "x");
  ::umask(mask);
  ASSERT_TRUE(st.ok()) << st.message();
  struct stat sb;
  ASSERT_EQ(::stat(dir_.File("narrow").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
}

TEST_P(ItemStoreTest, ClaimDeliversEveryByteOnceAtBoundarySizes) {
  static const size_t kSizes[] = {0, 1, 511, 512, 513, 32 * 1024 - 1, 32 * 1024, 32 * 1024 + 1, 100000};
  for (size_t size : kSizes) {
    const std::string id = "size-" + std::to_string(size);
    const std::string data = pattern(size);
    ASSERT_TRUE(store(*store_, id, data, 4096).ok()) << size;
    auto [item, st] = store_->Claim(id, std::nullopt);
    ASSERT_TRUE(st.ok()) << size << ": " << st.message();
    EXPECT_FALSE(fs::exists(dir_.File(id))) << "claimed items leave the directory at once: " << size;
    EXPECT_EQ(item->size(), static_cast<int64_t>(size));
    EXPECT_GE(item->head().size(), std::min<size_t>(size, 512)) << size;
    EXPECT_EQ(drain(*item, 7000), data) << size;
    auto [again, st2] = store_->Claim(id, std::nullopt);
    EXPECT_EQ(st2.kind(), Kind::kNotFound) << size;
  }
}

TEST_P(ItemStoreTest, ExactlyOneOfConcurrentClaimsWins) {
  constexpr int kRounds = 40;
  constexpr int kClaimers = 12;
  for (int round = 0; round < kRounds; ++round) {
    const std::string id = "race-" + std::to_string(round);
    ASSERT_TRUE(store(*store_, id, "only once").ok());
    std::atomic<int> ready{0}, won{0}, lost{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kClaimers; ++t) {
      threads.emplace_back([&] {
        ready++;
        while (ready.load() < kClaimers) std::this_thread::yield();
        auto [item, st] = store_->Claim(id, std::nullopt);
        if (st.ok() && drain(*item, 100) == "only once") won++;
        if (st.kind() == Kind::kNotFound) lost++;
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(won.load(), 1) << "round " << round;
    EXPECT_EQ(lost.load(), kClaimers - 1) << "round " << round;
  }
}

TEST_P(ItemStoreTest, ClaimWhoseRemovalFailsStillDeliversAndLeavesTheFile) {
  ASSERT_TRUE(store(*store_, "stuck", "still here").ok());
  AppendOnly guard(dir_.path());
  if (!guard.ok()) GTEST_SKIP() << "cannot make the directory append-only here";
  for (int i = 0; i < 2; ++i) {
    auto [item, st] = store_->Claim("stuck", std::nullopt);
    ASSERT_TRUE(st.ok()) << i << ": " << st.message();
    EXPECT_EQ(drain(*item, 100), "still here") << i;
    EXPECT_TRUE(fs::exists(dir_.File("stuck"))) << i;
  }
}

TEST_P(ItemStoreTest, ClaimRefusals) {
  ASSERT_EQ(::mkdir(dir_.File("subdir").c_str(), 0755), 0);
  writeFile(dir_.File("subdir/inner"), "x");
  ASSERT_EQ(::mkfifo(dir_.File("fifo").c_str(), 0644), 0);
  struct Case {
    std::string id;
    Kind kind;
  } const kCases[] = {
      {"missing", Kind::kNotFound},
      {"subdir/inner", Kind::kNotFound},  // a slash never leads anywhere
      {std::string("ab\0cd", 5), Kind::kNotFound},
      {"", Kind::kIOError},        // the directory itself
      {".", Kind::kIOError},
      {"..", Kind::kIOError},
      {"subdir", Kind::kIOError},  // a directory is not an item
      {"fifo", Kind::kIOError},    // and opening a FIFO must not hang
  };
  for (const Case& c : kCases) {
    auto [item, st] = store_->Claim(c.id, std::nullopt);
    EXPECT_EQ(st.kind(), c.kind) << "'" << c.id << "': " << st.message();
  }
  EXPECT_EQ(listDir(dir_.path()), (std::vector<std::string>{"fifo", "subdir"}));
  EXPECT_TRUE(fs::exists(dir_.File("subdir/inner")));
}

TEST_P(ItemStoreTest, BeginFailsOnAMissingDirectory) {
  auto s = NewDirectoryStore(dir_.File("absent"), true, GetParam());
  auto [w, st] = s->Begin("late");
  EXPECT_EQ(st.kind(), Kind::kNotFound);
  EXPECT_NE(st.message().find("no such file or directory"), std::string::npos) << st.message();
}

TEST_P(ItemStoreTest, BeginFailsWhenTheStoragePathIsAFile) {
  writeFile(dir_.File("plain"), "x");
  auto s = NewDirectoryStore(dir_.File("plain"), true, GetParam());
  auto [w, st] = s->Begin("late");
  EXPECT_FALSE(st.ok());
  EXPECT_NE(st.message().find("not a directory"), std::string::npos) << st.message();
}

TEST_P(ItemStoreTest, CommitIntoAVanishedDirectoryFailsAndLeavesNothing) {
  const std::string sub = dir_.File("store");
  ASSERT_EQ(::mkdir(sub.c_str(), 0755), 0);
  auto s = NewDirectoryStore(sub, true, GetParam());
  auto [w, st] = s->Begin("late");
  ASSERT_TRUE(st.ok()) << st.message();
  ASSERT_TRUE(w->Append("body").ok());
  fs::remove_all(sub);
  EXPECT_FALSE(w->Commit({}).ok());
  w.reset();
  EXPECT_TRUE(listDir(dir_.path()).empty());
}

TEST_P(ItemStoreTest, WithoutSyncItemsAreStoredAlike) {
  auto s = NewDirectoryStore(dir_.path(), false, GetParam());
  ASSERT_TRUE(store(*s, "nosync", "data").ok());
  EXPECT_EQ(readFile(dir_.File("nosync")), "data");
}

// ---- Sweeping ----

// Sets the modification time of `path` (not following a final symlink).
void setMtime(const std::string& path, int64_t ns) {
  // 1500000000 ns becomes 1 s and 500000000 ns. `ns` must not be negative, because a negative
  // remainder is no valid tv_nsec. A failed assertion here marks the test as failed but returns
  // only from this helper.
  struct timespec times[2];
  times[0].tv_sec = ns / kSecond;
  times[0].tv_nsec = ns % kSecond;
  times[1] = times[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Collects what Logf writes to standard error while it lives.
class StderrCapture {
 public:
  // The redirection works on descriptor 2, so it catches output whether it goes through stdio or
  // not. The flush keeps text buffered earlier out of the capture.
  StderrCapture() {
    std::fflush(stderr);
    saved_ = ::dup(2);
    std::FILE* f = std::tmpfile();
    // tmpfile's file has no lasting name and vanishes with its last descriptor; the duplicate
    // keeps it alive after the stream is closed.
    fd_ = ::dup(::fileno(f));
    std::fclose(f);
    ::dup2(fd_, 2);
  }
  ~StderrCapture() { restore(); }
  // Standard error is restored before reading, so later output goes to its usual place. Duplicated
  // descriptors share one file offset, which stands at the end after the writes, hence the rewind
  // before the read loop.
  std::string Take() {
    restore();
    std::string out;
    char buf[4096];
    ssize_t n;
    ::lseek(fd_, 0, SEEK_SET);
    while ((n = ::read(fd_, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }

 private:
  // Called by both Take and the destructor; a saved_ of -1 marks the work as done, so the second
  // call does nothing. The destructor's call covers tests that leave early without Take.
  void restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, 2);
    ::close(saved_);
    saved_ = -1;
  }
  int saved_ = -1;
  int fd_ = -1;
};

// The names in "Expired and removed: <name>" lines, in order.
std::vector<std::string> removedNames(const std::string& log) {
  std::vector<std::string> names;
  const std::string marker = "Expired and removed: ";
  std::istringstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    auto pos = line.find(marker);
    // Whatever stands before the marker on the line, such as a log prefix, is ignored, and the
    // rest of the line is taken as the name.
    if (pos != std::string::npos) names.push_back(line.substr(pos + marker.size()));
  }
  return names;
}

class SweepTest : public ::testing::Test {
 protected:
  // Sweep receives this time as an argument, so ages are exact to the nanosecond and do not depend
  // on when the test runs.
  static constexpr int64_t kNow = 1700000000LL * kSecond;

  // A file `age` nanoseconds old at kNow.
  void file(const std::string& name, int64_t age) {
    writeFile(dir_.File(name), name);
    // The time is set after the write, because writing would reset it. A negative age puts the
    // file ahead of kNow.
    setMtime(dir_.File(name), kNow - age);
  }

  std::vector<std::string> sweep(int64_t ttl) {
    StderrCapture capture;
    NewDirectoryStore(dir_.path(), true)->Sweep(ttl, kNow);
    return removedNames(capture.Take());
  }

  TempDir dir_;
};

TEST_F(SweepTest, RemovesStrictlyOlderEntriesInNameOrder) {
  file("c-old", 25 * kHour);
  file("a-older", 48 * kHour);
  file("b-exact", 24 * kHour);  // age equal to the retention: stays
  file("d-young", 1 * kHour);
  file("e-one-ns-over", 24 * kHour + 1);
  EXPECT_EQ(sweep(24 * kHour), (std::vector<std::string>{"a-older", "c-old", "e-one-ns-over"}));
  EXPECT_EQ(listDir(dir_.path()), (std::vector<std::string>{"b-exact", "d-young"}));
}

TEST_F(SweepTest, ZeroOrNegativeRetentionRemovesEverything) {
  struct Case {
    int64_t ttl;
  } const kCases[] = {{0}, {-1 * kHour}};
  for (const Case& c : kCases) {
    file("one", 1);
    file("two", 30 * kHour);
    if (c.ttl < 0) file("future", -kHour / 2);  // half an hour ahead of the clock
    std::vector<std::string> want = {"one", "two"};
    if (c.ttl < 0) want.insert(want.begin(), "future");
    EXPECT_EQ(sweep(c.ttl), want) << c.ttl;
    EXPECT_TRUE(listDir(dir_.path()).empty()) << c.ttl;
  }
}

TEST_F(SweepTest, EveryKindOfEntryCountsAndEveryAttemptIsLogged) {
  ASSERT_EQ(::mkdir(dir_.File("empty-dir").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(dir_.File("full-dir").c_str(), 0755), 0);
  writeFile(dir_.File("full-dir/inside"), "x");
  ASSERT_EQ(::symlink("/nonexistent/target", dir_.File("link").c_str()), 0);
  setMtime(dir_.File("empty-dir"), kNow - 2 * kHour);
  setMtime(dir_.File("full-dir"), kNow - 2 * kHour);
  setMtime(dir_.File("link"), kNow - 2 * kHour);  // the link's own time, not its target's
  file("young", 0);
  // The non-empty directory cannot go, and is still logged.
  EXPECT_EQ(sweep(kHour), (std::vector<std::string>{"empty-dir", "full-dir", "link"}));
  EXPECT_EQ(listDir(dir_.path()), (std::vector<std::string>{"full-dir", "young"}));
}

TEST_F(SweepTest, UnlistableDirectoryIsAQuietNoOp) {
  for (const std::string& dir : {std::string(""), dir_.File("absent")}) {
    StderrCapture capture;
    NewDirectoryStore(dir, true)->Sweep(0, kNow);
    // Making the store happens inside the capture too, so neither that nor the sweep may log
    // anything.
    EXPECT_EQ(capture.Take(), "") << "'" << dir << "'";
  }
}

TEST_F(SweepTest, CleanupExpiredFilesSweepsTheConfiguredDirectory) {
  file("stale", 3 * kHour);
  file("fresh", 0);
  config.StoragePath = dir_.path();
  StderrCapture capture;
  cleanupExpiredFiles(2 * kHour, kNow);
  EXPECT_EQ(removedNames(capture.Take()), std::vector<std::string>{"stale"});
  EXPECT_EQ(listDir(dir_.path()), std::vector<std::string>{"fresh"});
  config = Config{};
}

}  // namespace
}  // namespace ombrix::server
