#include "server/store/dir/directory_store.h"
#include "server/store/item_store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <openssl/sha.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "server/store/item_store_testing.h"
#include "tests/append_only.h"

namespace ombrix::server {
namespace {

namespace fs = std::filesystem;
using Kind = base::Status::Kind;
using ombrix::testing::AppendOnly;

constexpr int64_t kSecond = 1000000000;
constexpr int64_t kHour = 3600 * kSecond;

class TempDir {
 public:
  TempDir() {
    char templ[] = "/tmp/ombrix-store-XXXXXX";
    path_ = ::mkdtemp(templ);
  }
  ~TempDir() {
    std::error_code ec;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary);
  out << data;
}

std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

// Sets the modification time of `path` (not following a final symlink).
void setMtime(const std::string& path, int64_t ns) {
  struct timespec times[2];
  times[0].tv_sec = ns / kSecond;
  times[0].tv_nsec = ns % kSecond;
  times[1] = times[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// The n-th identifier of a test: a well-formed item name.
std::string testId(unsigned n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012x", n);
  return buf;
}

// A download proof and the verifier that goes with it.
struct KeyProof {
  std::string proof, verifier;
};
KeyProof keyProof(char fill) {
  KeyProof k;
  k.proof.assign(32, fill);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(k.proof.data()), k.proof.size(), digest);
  k.verifier.assign(reinterpret_cast<const char*>(digest), sizeof digest);
  return k;
}

struct StoreKind {
  TempFiles temp;
  VerifierHome verifiers;
  const char* name;
};

class ItemStoreTest : public ::testing::TestWithParam<StoreKind> {
 protected:
  DirectoryOptions options(bool sync = true) const {
    DirectoryOptions o;
    o.sync = sync;
    o.temp = GetParam().temp;
    o.verifiers = GetParam().verifiers;
    return o;
  }
  std::unique_ptr<ItemStore> open(const std::string& dir) {
    return NewDirectoryStore(dir, options(), one_file_.get_executor());
  }
  // Waits until the file pool has run every task given it so far (a
  // dropped writer's clean-up among them): one thread of it.
  void settle() {
    std::promise<void> idle;
    net::post(one_file_, [&] { idle.set_value(); });
    idle.get_future().wait();
  }
  // Stores `data` under `id` in pieces of `piece` bytes.
  base::Status store(const std::string& id, const std::string& data, size_t piece = 1000,
                     std::string_view verifier = {}) {
    return drive_.Store(id, data, piece, verifier);
  }

  // The verifier kept for `id`, wherever this kind of store keeps it ("" for none).
  std::string keptVerifier(const std::string& id) const {
    if (GetParam().verifiers == VerifierHome::kSidecarOnly) {
      const std::string sidecar = dir_.File(".ombrix-verifier-" + id);
      return fs::exists(sidecar) ? readFile(sidecar) : "";
    }
    char buf[64];
    ssize_t n = ::getxattr(dir_.File(id).c_str(), "user.ombrix.verifier", buf, sizeof buf);
    return n < 0 ? "" : std::string(buf, static_cast<size_t>(n));
  }

  TempDir dir_;
  // One file thread: what is posted to it runs in order.
  net::thread_pool one_file_{1};
  std::unique_ptr<ItemStore> store_ = open(dir_.path());
  StoreDriver drive_{*store_};
};

INSTANTIATE_TEST_SUITE_P(EveryKind, ItemStoreTest,
                         ::testing::Values(StoreKind{TempFiles::kAnonymousFirst, VerifierHome::kAttributeFirst, "Anonymous"},
                                           StoreKind{TempFiles::kNamedOnly, VerifierHome::kAttributeFirst, "Named"},
                                           StoreKind{TempFiles::kAnonymousFirst, VerifierHome::kSidecarOnly, "AnonymousSidecar"},
                                           StoreKind{TempFiles::kNamedOnly, VerifierHome::kSidecarOnly, "NamedSidecar"}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_P(ItemStoreTest, UnfinishedUploadIsNeverAnItem) {
  auto [w, st] = drive_.Begin(testId(1));
  ASSERT_TRUE(st.ok()) << st.message();
  ASSERT_TRUE(drive_.Append(*w, "partial body").ok());
  for (const std::string& name : listDir(dir_.path())) {
    // Only a hidden temporary may be there, and no download can reach it.
    EXPECT_EQ(name[0], '.') << name;
    auto [item, cst] = drive_.Claim(name, std::nullopt);
    EXPECT_EQ(cst.kind(), Kind::kNotFound) << name;
    EXPECT_TRUE(fs::exists(dir_.File(name))) << name;
  }
  EXPECT_EQ(drive_.Claim(testId(1), std::nullopt).status.kind(), Kind::kNotFound);
  drive_.Drop(std::move(w));
  settle();
  EXPECT_TRUE(listDir(dir_.path()).empty());
}

TEST_P(ItemStoreTest, CommittedItemHasItsNameContentAndMode) {
  const mode_t mask = ::umask(022);
  ASSERT_TRUE(store(testId(1), "sealed text").ok());
  ::umask(mask);
  EXPECT_EQ(listDir(dir_.path()), std::vector<std::string>{testId(1)});
  EXPECT_EQ(readFile(dir_.File(testId(1))), "sealed text");
  struct stat st;
  ASSERT_EQ(::stat(dir_.File(testId(1)).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_P(ItemStoreTest, UmaskNarrowsTheMode) {
  const mode_t mask = ::umask(077);
  base::Status st = store(testId(2), "x");
  ::umask(mask);
  ASSERT_TRUE(st.ok()) << st.message();
  struct stat sb;
  ASSERT_EQ(::stat(dir_.File(testId(2)).c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
}

// Every byte once at every boundary size is the contract's (store_contract_test);
// here, that a claimed item's file leaves the directory at once.
TEST_P(ItemStoreTest, ClaimedItemLeavesTheDirectoryBeforeItsBytesAreRead) {
  for (size_t size : {size_t{0}, size_t{64 * 1024 + 1}, size_t{100000}}) {
    const std::string id = testId(static_cast<unsigned>(size) + 1);
    const std::string data = pattern(size);
    ASSERT_TRUE(store(id, data, 4096).ok()) << size;
    auto [item, st] = drive_.Claim(id, std::nullopt);
    ASSERT_TRUE(st.ok()) << size << ": " << st.message();
    EXPECT_FALSE(fs::exists(dir_.File(id))) << "claimed items leave the directory at once: " << size;
    EXPECT_GE(item->FileDescriptor(), 0) << "sent by sendfile";
    EXPECT_EQ(drive_.Drain(*item, 7000), data) << size;
    drive_.Drop(std::move(item));
  }
}

TEST_P(ItemStoreTest, ClaimRefusesNamesThatAreNoItemsWithoutLookingThemUp) {
  // Each of these exists in the directory, so a lookup would find it.
  const std::string upper = "ABCDEF01-2345-4678-89AB-CDEF01234567";
  static const char* const kNames[] = {
      "abc", ".", "..", "ABCDEF01-2345-4678-89AB-CDEF01234567",
      "00000000-0000-4000-8000-0000000000011",  // one digit too many
      "00000000-0000-1000-8000-000000000001",   // not version 4
      "00000000-0000-4000-c000-000000000001",   // not the RFC variant
      ".ombrix-upload-0123456789abcdef0123456789abcdef",
      ".ombrix-verifier-00000000-0000-4000-8000-000000000001",
  };
  ASSERT_TRUE(store(testId(1), "real", 1000, keyProof('a').verifier).ok());
  for (const char* name : kNames) {
    if (std::string(name) != "." && std::string(name) != "..") writeFile(dir_.File(name), "sentinel");
  }
  const std::vector<std::string> before = listDir(dir_.path());
  std::vector<std::string> other = {"", "subdir/inner", std::string("ab\0cd", 5), testId(1) + "/x", "/" + testId(1)};
  for (const char* name : kNames) other.push_back(name);
  for (const std::string& id : other) {
    auto [item, st] = drive_.Claim(id, std::string_view("anything"));
    EXPECT_EQ(st.kind(), Kind::kNotFound) << "'" << id << "': " << st.message();
    auto [info, ist] = drive_.Inspect(id, std::nullopt);
    EXPECT_EQ(ist.kind(), Kind::kNotFound) << "'" << id << "': " << ist.message();
  }
  EXPECT_EQ(listDir(dir_.path()), before);
  EXPECT_EQ(readFile(dir_.File(upper)), "sentinel");
}

TEST_P(ItemStoreTest, AnythingButARegularFileIsAReadErrorAndStays) {
  writeFile(dir_.File("target"), "secret outside the items");
  ASSERT_EQ(::symlink("target", dir_.File(testId(1)).c_str()), 0);
  ASSERT_EQ(::symlink("/nonexistent", dir_.File(testId(2)).c_str()), 0);
  ASSERT_EQ(::mkdir(dir_.File(testId(3)).c_str(), 0755), 0);
  ASSERT_EQ(::mkfifo(dir_.File(testId(4)).c_str(), 0644), 0);  // opening it must not hang
  const std::vector<std::string> before = listDir(dir_.path());
  for (unsigned n = 1; n <= 4; ++n) {
    auto [item, st] = drive_.Claim(testId(n), std::nullopt);
    EXPECT_EQ(st.kind(), Kind::kIOError) << n << ": " << st.message();
    auto [info, ist] = drive_.Inspect(testId(n), std::nullopt);
    EXPECT_EQ(ist.kind(), Kind::kIOError) << n << ": " << ist.message();
  }
  EXPECT_EQ(listDir(dir_.path()), before);
  EXPECT_EQ(readFile(dir_.File("target")), "secret outside the items");
}

// Ways to make the removal of one item fail, even for root.
enum class Block { kAppendOnlyDirectory, kImmutableItem, kReadOnlyMount };

// Sets or clears an inode flag; false where the file system refuses it.
bool setInodeFlag(const std::string& path, int flag, bool on) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  int flags = 0;
  bool ok = fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags = on ? flags | flag : flags & ~flag;
  ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  if (fd >= 0) ::close(fd);
  return ok;
}

// Blocks removals in `dir` (of `item`) while it lives. A read-only mount is
// a read-only bind mount of the directory over itself.
class RemovalBlock {
 public:
  RemovalBlock(Block how, const std::string& dir, const std::string& item) : how_(how), dir_(dir), item_(item) {
    switch (how) {
      case Block::kAppendOnlyDirectory: ok_ = setInodeFlag(dir, FS_APPEND_FL, true); break;
      case Block::kImmutableItem: ok_ = setInodeFlag(item, FS_IMMUTABLE_FL, true); break;
      case Block::kReadOnlyMount:
        ok_ = ::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) == 0;
        if (ok_ && ::mount(nullptr, dir.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
          ::umount2(dir.c_str(), MNT_DETACH);
          ok_ = false;
        }
        break;
    }
  }
  ~RemovalBlock() {
    if (!ok_) return;
    switch (how_) {
      case Block::kAppendOnlyDirectory: setInodeFlag(dir_, FS_APPEND_FL, false); break;
      case Block::kImmutableItem: setInodeFlag(item_, FS_IMMUTABLE_FL, false); break;
      case Block::kReadOnlyMount: ::umount2(dir_.c_str(), MNT_DETACH); break;
    }
  }
  bool ok() const { return ok_; }

 private:
  Block how_;
  std::string dir_, item_;
  bool ok_ = false;
};

TEST_P(ItemStoreTest, ClaimWhoseRemovalFailsDeliversNothingAndLeavesTheItem) {
  struct Case {
    Block how;
    const char* name;
  } const kCases[] = {
      {Block::kAppendOnlyDirectory, "append-only directory"},
      {Block::kImmutableItem, "immutable item"},
      {Block::kReadOnlyMount, "read-only mount"},
  };
  const KeyProof key = keyProof('s');
  unsigned n = 0;
  for (const Case& c : kCases) {
    const std::string id = testId(++n);
    ASSERT_TRUE(store(id, "still here", 1000, key.verifier).ok()) << c.name;
    const StoreUsage usage = drive_.Usage();
    {
      RemovalBlock block(c.how, dir_.path(), dir_.File(id));
      if (!block.ok()) {
        std::printf("[  SKIPPED ] %s: this file system or these privileges cannot block removals that way\n", c.name);
        continue;
      }
      EXPECT_FALSE(drive_.Ready().ok() && c.how == Block::kReadOnlyMount) << c.name;
      for (int i = 0; i < 2; ++i) {
        auto [item, st] = drive_.Claim(id, std::string_view(key.proof));
        EXPECT_EQ(st.kind(), Kind::kInternal) << c.name << " " << i << ": " << st.message();
        EXPECT_EQ(item, nullptr) << c.name;
        EXPECT_TRUE(fs::exists(dir_.File(id))) << c.name << " " << i;
      }
    }
    EXPECT_EQ(drive_.Usage().items, usage.items) << c.name;
    EXPECT_EQ(keptVerifier(id), key.verifier) << c.name;
    auto [item, st] = drive_.Claim(id, std::string_view(key.proof));
    ASSERT_TRUE(st.ok()) << c.name << ": " << st.message();
    EXPECT_EQ(drive_.Drain(*item, 100), "still here") << c.name;
    drive_.Drop(std::move(item));
  }
}

// ---- Verifiers ----

// Which proofs claim an item is the contract's; here, that a refused claim
// or a look leaves the file, its time and its verifier exactly as they were,
// and that the burn takes the verifier with the item.
TEST_P(ItemStoreTest, RefusedClaimLeavesTheFileItsTimeAndItsVerifier) {
  const KeyProof right = keyProof('r'), wrong = keyProof('w');
  const std::string id = testId(1);
  const std::string body = pattern(40000);
  ASSERT_TRUE(store(id, body, 4096, right.verifier).ok());
  setMtime(dir_.File(id), 1600000000LL * kSecond);
  for (std::optional<std::string_view> proof : {std::optional<std::string_view>(wrong.proof),
                                                std::optional<std::string_view>(), std::optional<std::string_view>(right.proof)}) {
    (void)drive_.Inspect(id, proof);
    if (proof != std::optional<std::string_view>(right.proof)) {
      EXPECT_EQ(drive_.Claim(id, proof).status.kind(), Kind::kPermissionDenied);
    }
    EXPECT_EQ(readFile(dir_.File(id)), body);
    EXPECT_EQ(keptVerifier(id), right.verifier);
    struct stat sb;
    ASSERT_EQ(::stat(dir_.File(id).c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mtim.tv_sec, 1600000000);
  }
  auto [item, st] = drive_.Claim(id, std::string_view(right.proof));
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(drive_.Drain(*item, 9000), body);
  drive_.Drop(std::move(item));
  EXPECT_FALSE(fs::exists(dir_.File(".ombrix-verifier-" + id))) << "the burn takes the verifier too";
  EXPECT_TRUE(listDir(dir_.path()).empty());
}

TEST_P(ItemStoreTest, VerifierIsKeptBesideTheBodyNotInIt) {
  const KeyProof key = keyProof('b');
  ASSERT_TRUE(store(testId(1), "exact body", 1000, key.verifier).ok());
  EXPECT_EQ(readFile(dir_.File(testId(1))), "exact body");
  EXPECT_EQ(keptVerifier(testId(1)), key.verifier);
  std::vector<std::string> want = {testId(1)};
  if (GetParam().verifiers == VerifierHome::kSidecarOnly) want.insert(want.begin(), ".ombrix-verifier-" + testId(1));
  EXPECT_EQ(listDir(dir_.path()), want);
}

TEST_P(ItemStoreTest, DamagedVerifierIsAReadErrorAndTheItemStays) {
  ASSERT_TRUE(store(testId(1), "body", 1000, keyProof('d').verifier).ok());
  if (GetParam().verifiers == VerifierHome::kSidecarOnly) {
    writeFile(dir_.File(".ombrix-verifier-" + testId(1)), "short");
  } else {
    ASSERT_EQ(::setxattr(dir_.File(testId(1)).c_str(), "user.ombrix.verifier", "short", 5, XATTR_REPLACE), 0);
  }
  EXPECT_EQ(drive_.Claim(testId(1), std::string_view(keyProof('d').proof)).status.kind(), Kind::kIOError);
  EXPECT_EQ(readFile(dir_.File(testId(1))), "body");
}

// A store touches its directory only with an upload's first bytes: where
// the directory is missing or is no directory, the upload fails there.
TEST_P(ItemStoreTest, UploadFailsOnAMissingDirectory) {
  auto s = open(dir_.File("absent"));
  StoreDriver d(*s);
  base::Status st = d.Store(testId(1), "body");
  EXPECT_EQ(st.kind(), Kind::kNotFound);
  EXPECT_NE(st.message().find("no such file or directory"), std::string::npos) << st.message();
}

TEST_P(ItemStoreTest, UploadFailsWhenTheStoragePathIsAFile) {
  writeFile(dir_.File("plain"), "x");
  auto s = open(dir_.File("plain"));
  StoreDriver d(*s);
  base::Status st = d.Store(testId(1), pattern(100000), 4096);
  EXPECT_FALSE(st.ok());
  EXPECT_NE(st.message().find("not a directory"), std::string::npos) << st.message();
}

TEST_P(ItemStoreTest, CommitIntoAVanishedDirectoryFailsAndLeavesNothing) {
  const std::string sub = dir_.File("store");
  ASSERT_EQ(::mkdir(sub.c_str(), 0755), 0);
  auto s = open(sub);
  StoreDriver d(*s);
  auto [w, st] = d.Begin(testId(1));
  ASSERT_TRUE(st.ok()) << st.message();
  ASSERT_TRUE(d.Append(*w, "body").ok());
  fs::remove_all(sub);
  EXPECT_FALSE(d.Commit(*w, keyProof('x').verifier).ok());
  d.Drop(std::move(w));
  settle();
  EXPECT_TRUE(listDir(dir_.path()).empty());
  EXPECT_EQ(d.Usage().items, 0);
}

// ---- Usage and readiness ----

TEST_P(ItemStoreTest, UsageFollowsEveryCommitClaimAndSweep) {
  // What is there before the store is made is counted once; foreign files are not.
  writeFile(dir_.File(testId(90)), std::string(100, 'p'));
  writeFile(dir_.File("foreign"), std::string(1000, 'f'));
  ASSERT_EQ(::symlink("foreign", dir_.File(testId(91)).c_str()), 0);
  auto s = open(dir_.path());
  StoreDriver d(*s);
  struct Step {
    const char* what;
    std::function<void()> run;
    StoreUsage want;
  };
  const KeyProof key = keyProof('u');
  auto claim = [&](unsigned n, std::optional<std::string_view> proof) {
    auto [item, st] = d.Claim(testId(n), proof);
    d.Drop(std::move(item));
    return st;
  };
  const Step kSteps[] = {
      {"made", [] {}, {1, 100}},
      {"commit 10 bytes", [&] { ASSERT_TRUE(d.Store(testId(1), std::string(10, 'a')).ok()); }, {2, 110}},
      {"commit 5 keyed", [&] { ASSERT_TRUE(d.Store(testId(2), "12345", 1000, key.verifier).ok()); }, {3, 115}},
      {"uncommitted writer", [&] {
         auto w = d.Begin(testId(3)).value;
         ASSERT_TRUE(d.Append(*w, "zz").ok());
         d.Drop(std::move(w));
       }, {3, 115}},
      {"refused commit", [&] { EXPECT_FALSE(d.Store(testId(4), "", 1, "bad").ok()); }, {3, 115}},
      {"wrong proof", [&] { EXPECT_EQ(claim(2, std::nullopt).kind(), Kind::kPermissionDenied); }, {3, 115}},
      {"claim of nothing", [&] { EXPECT_EQ(claim(5, std::nullopt).kind(), Kind::kNotFound); }, {3, 115}},
      {"inspect", [&] { EXPECT_TRUE(d.Inspect(testId(1), std::nullopt).status.ok()); }, {3, 115}},
      {"claim 10", [&] { EXPECT_TRUE(claim(1, std::nullopt).ok()); }, {2, 105}},
      {"claim again", [&] { EXPECT_EQ(claim(1, std::nullopt).kind(), Kind::kNotFound); }, {2, 105}},
      {"sweep the old one", [&] {
         setMtime(dir_.File(testId(90)), 1000 * kSecond);
         d.Sweep(kHour, 2000 * kSecond + kHour);
       }, {1, 5}},
      {"claim keyed", [&] { EXPECT_TRUE(claim(2, std::string_view(key.proof)).ok()); }, {0, 0}},
  };
  for (const Step& step : kSteps) {
    step.run();
    const StoreUsage u = d.Usage();
    EXPECT_EQ(u.items, step.want.items) << step.what;
    EXPECT_EQ(u.bytes, step.want.bytes) << step.what;
  }
}

TEST_P(ItemStoreTest, ReadyOnlyWhenTheDirectoryTakesUploads) {
  writeFile(dir_.File("plain"), "x");
  struct Case {
    std::string dir;
    bool ready;
  } const kCases[] = {
      {dir_.path(), true},
      {dir_.File("absent"), false},
      {dir_.File("plain"), false},
  };
  for (const Case& c : kCases) {
    auto s = open(c.dir);
    base::Status st = StoreDriver(*s).Ready();
    EXPECT_EQ(st.ok(), c.ready) << c.dir << ": " << st.message();
    if (!c.ready) {
      EXPECT_NE(st.message().find(c.dir), std::string::npos) << st.message();
    }
  }
  RemovalBlock ro(Block::kReadOnlyMount, dir_.path(), "");
  if (!ro.ok()) GTEST_SKIP() << "no read-only bind mount here";
  base::Status st = drive_.Ready();
  EXPECT_FALSE(st.ok());
  EXPECT_NE(st.message().find("read-only file system"), std::string::npos) << st.message();
}

// ---- Sweeping ----


// Collects what Logf writes to standard error while it lives.
class StderrCapture {
 public:
  StderrCapture() {
    std::fflush(stderr);
    saved_ = ::dup(2);
    std::FILE* f = std::tmpfile();
    fd_ = ::dup(::fileno(f));
    std::fclose(f);
    ::dup2(fd_, 2);
  }
  ~StderrCapture() { restore(); }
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
    if (pos != std::string::npos) names.push_back(line.substr(pos + marker.size()));
  }
  return names;
}

class SweepTest : public ::testing::Test {
 protected:
  static constexpr int64_t kNow = 1700000000LL * kSecond;

  // A file `age` nanoseconds old at kNow.
  void file(const std::string& name, int64_t age) {
    writeFile(dir_.File(name), name);
    setMtime(dir_.File(name), kNow - age);
  }

  // The names the sweep logged as removed; `expired` gets the count it returned.
  std::vector<std::string> sweep(int64_t ttl, int64_t* expired = nullptr) {
    StderrCapture capture;
    const int64_t n = sweepOnce(dir_.path(), ttl);
    if (expired) *expired = n;
    return removedNames(capture.Take());
  }

  std::unique_ptr<ItemStore> open(const std::string& dir, bool sync = true) {
    return NewDirectoryStore(dir, sync, files_.get_executor());
  }
  // One sweep of `dir` through a store of its own.
  int64_t sweepOnce(const std::string& dir, int64_t ttl) {
    auto s = open(dir);
    return StoreDriver(*s).Sweep(ttl, kNow);
  }

  TempDir dir_;
  net::thread_pool files_{2};
};

TEST_F(SweepTest, RemovesStrictlyOlderItemsInNameOrder) {
  file(testId(3), 25 * kHour);
  file(testId(1), 48 * kHour);
  file(testId(2), 24 * kHour);  // age equal to the retention: stays
  file(testId(4), 1 * kHour);
  file(testId(5), 24 * kHour + 1);
  int64_t expired = 0;
  EXPECT_EQ(sweep(24 * kHour, &expired), (std::vector<std::string>{testId(1), testId(3), testId(5)}));
  EXPECT_EQ(expired, 3);
  EXPECT_EQ(listDir(dir_.path()), (std::vector<std::string>{testId(2), testId(4)}));
}

TEST_F(SweepTest, ZeroOrNegativeRetentionRemovesEveryItem) {
  struct Case {
    int64_t ttl;
  } const kCases[] = {{0}, {-1 * kHour}};
  for (const Case& c : kCases) {
    file(testId(2), 1);
    file(testId(3), 30 * kHour);
    if (c.ttl < 0) file(testId(1), -kHour / 2);  // half an hour ahead of the clock
    std::vector<std::string> want = {testId(2), testId(3)};
    if (c.ttl < 0) want.insert(want.begin(), testId(1));
    EXPECT_EQ(sweep(c.ttl), want) << c.ttl;
    EXPECT_TRUE(listDir(dir_.path()).empty()) << c.ttl;
  }
}

TEST_F(SweepTest, RemovesOnlyWhatTheStoreOwns) {
  const std::string stale_temp = ".ombrix-upload-0123456789abcdef0123456789abcdef";
  const std::string fresh_temp = ".ombrix-upload-fedcba9876543210fedcba9876543210";
  const std::string sidecar = ".ombrix-verifier-" + testId(1);
  const std::string orphan = ".ombrix-verifier-" + testId(7);
  const std::string fresh_sidecar = ".ombrix-verifier-" + testId(2);
  struct Entry {
    std::string name;
    enum { kFile, kLink, kDir } kind;
    bool stays;
  } const kEntries[] = {
      {testId(1), Entry::kFile, false},  // an old item
      {sidecar, Entry::kFile, false},    // and its verifier, which goes with it
      {testId(2), Entry::kFile, true},   // a young item
      {fresh_sidecar, Entry::kFile, true},
      {orphan, Entry::kFile, false},     // a verifier whose item is gone
      {testId(3), Entry::kLink, false},  // the link goes, never its target
      {stale_temp, Entry::kFile, false},
      {fresh_temp, Entry::kFile, true},
      {".ombrix-upload-0123", Entry::kFile, true},  // not a name the store makes
      {".ombrix-verifier-junk", Entry::kFile, true},
      {"ABCDEF01-2345-4678-89AB-CDEF01234567", Entry::kFile, true},
      {"00000000-0000-4000-8000-0000000000011", Entry::kFile, true},
      {"notes.txt", Entry::kFile, true},
      {"link-to-notes", Entry::kLink, true},
      {"subdir", Entry::kDir, true},
      {".hidden", Entry::kFile, true},
  };
  for (const Entry& e : kEntries) {
    const std::string path = dir_.File(e.name);
    if (e.kind == Entry::kFile) writeFile(path, e.name);
    if (e.kind == Entry::kLink) {
      ASSERT_EQ(::symlink("notes.txt", path.c_str()), 0);
    }
    if (e.kind == Entry::kDir) {
      ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
    }
    const bool young = e.name == testId(2) || e.name == fresh_sidecar || e.name == fresh_temp;
    setMtime(path, kNow - (young ? kSecond : 30 * kHour));
  }
  int64_t expired = 0;
  const std::vector<std::string> removed = sweep(kHour, &expired);
  EXPECT_EQ(removed, (std::vector<std::string>{stale_temp, testId(1), testId(3)}));
  // Only the old item counts: neither a temporary nor a link under an item's name is one.
  EXPECT_EQ(expired, 1);
  std::vector<std::string> want;
  for (const Entry& e : kEntries) {
    if (e.stays) want.push_back(e.name);
  }
  std::sort(want.begin(), want.end());
  EXPECT_EQ(listDir(dir_.path()), want);
  EXPECT_EQ(readFile(dir_.File("notes.txt")), "notes.txt");
}

TEST_F(SweepTest, FailedRemovalIsLoggedWithItsReasonAndNeverAsRemoved) {
  file(testId(1), 2 * kHour);
  ASSERT_EQ(::mkdir(dir_.File(testId(2)).c_str(), 0755), 0);  // an item name on a directory
  setMtime(dir_.File(testId(2)), kNow - 2 * kHour);
  StderrCapture capture;
  {
    AppendOnly guard(dir_.path());
    if (!guard.ok()) GTEST_SKIP() << "cannot make the directory append-only here";
    sweepOnce(dir_.path(), kHour);
  }
  const std::string log = capture.Take();
  EXPECT_TRUE(removedNames(log).empty()) << log;
  EXPECT_NE(log.find("Could not remove expired " + testId(1) + ": operation not permitted\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Could not remove expired " + testId(2) + ": "), std::string::npos) << log;
  EXPECT_EQ(listDir(dir_.path()), (std::vector<std::string>{testId(1), testId(2)}));
}

TEST_F(SweepTest, SidecarOfACommitInFlightIsNotAnOrphan) {
  // A sidecar store commits while sweeps run as fast as they can: no item may
  // ever lose its verifier to a sweep that took the sidecar for an orphan.
  DirectoryOptions o;
  o.sync = false;
  o.verifiers = VerifierHome::kSidecarOnly;
  auto s = NewDirectoryStore(dir_.path(), o, files_.get_executor());
  const KeyProof key = keyProof('f');
  std::atomic<bool> stop{false};
  std::thread sweeper([&] {
    StoreDriver sd(*s);
    while (!stop) sd.Sweep(kHour, kNow);  // everything here is young: only orphans can go
  });
  StoreDriver d(*s);
  constexpr unsigned kItems = 300;
  for (unsigned n = 0; n < kItems; ++n) ASSERT_TRUE(d.Store(testId(n), "x", 1000, key.verifier).ok()) << n;
  stop = true;
  sweeper.join();
  for (unsigned n = 0; n < kItems; ++n) {
    EXPECT_EQ(d.Claim(testId(n), std::nullopt).status.kind(), Kind::kPermissionDenied) << n;
  }
}

TEST_F(SweepTest, OrphanSidecarsGoWhenTheStoreIsMade) {
  writeFile(dir_.File(".ombrix-verifier-" + testId(1)), std::string(32, 'v'));
  writeFile(dir_.File(".ombrix-verifier-" + testId(2)), std::string(32, 'v'));
  writeFile(dir_.File(testId(2)), "item");
  StderrCapture capture;
  auto s = open(dir_.path());
  capture.Take();
  EXPECT_EQ(listDir(dir_.path()), (std::vector<std::string>{".ombrix-verifier-" + testId(2), testId(2)}));
  EXPECT_EQ(StoreDriver(*s).Usage().items, 1);
}

TEST_F(SweepTest, UnlistableDirectoryIsLoggedWithTheReason) {
  const std::string absent = dir_.File("absent");
  StderrCapture capture;
  EXPECT_EQ(sweepOnce(absent, 0), 0);
  const std::string log = capture.Take();
  EXPECT_NE(log.find("Counting stored items: cannot list the storage directory " + absent + ": no such file or directory"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Sweep: cannot list the storage directory " + absent + ": no such file or directory"),
            std::string::npos)
      << log;
}

}  // namespace
}  // namespace ombrix::server
