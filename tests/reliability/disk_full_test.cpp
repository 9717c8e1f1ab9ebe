// Disk full: the store lives on a file system of a few MiB made for the test.
// Uploads that do not fit get 500 "Storage error", nothing partial is left,
// the space comes back, downloads go on working and the server never stops.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/harness.h"
#include "tests/reliability/reliability.h"

namespace ombrix::reliability {
namespace {

using testing::ServerProcess;
using testing::TempDir;

// The whole body is compared, newline included, so a 500 with other words counts as a wrong reply.
constexpr char kStorageError[] = "Storage error\n";

// A small file system mounted at `path` for the test's life: a tmpfs, or an
// ext4 image on a loop device where tmpfs cannot be mounted.
class SmallFileSystem {
 public:
  // Never fails outright: the caller must ask mounted(). kind_ is set only after a mount
  // succeeded, while why_ gathers the reason for each attempt that did not, and may hold text even
  // when the fallback worked.
  explicit SmallFileSystem(const std::string& path, const std::string& image) : path_(path) {
    // The result is not checked, since a missing directory makes the mounts below fail and they
    // report it.
    mkdir(path.c_str(), 0755);
    if (::mount("tmpfs", path.c_str(), "tmpfs", 0, "size=4m,mode=0755") == 0) {
      kind_ = "tmpfs of 4 MiB";
      return;
    }
    // errno is read at once, before the calls below can overwrite it.
    why_ = std::string("mount tmpfs: ") + std::strerror(errno);
    // The loop device fallback needs mkfs.ext4 and mount(8).
    auto mkfs = testing::RunProcess({"/sbin/mkfs.ext4", "-q", "-F", "-m", "0", image, "4M"});
    if (mkfs.status != 0) {
      why_ += "; mkfs.ext4: " + mkfs.out + mkfs.err;
      return;
    }
    // Run as a program because mount(8) sets up the loop device itself, which the mount system
    // call does not do.
    auto mount = testing::RunProcess({"/bin/mount", "-o", "loop", image, path});
    if (mount.status != 0) {
      why_ += "; mount -o loop: " + mount.out + mount.err;
      return;
    }
    kind_ = "ext4 of 4 MiB on a loop device";
  }
  ~SmallFileSystem() {
    // Detaching lazily lets the unmount succeed even if something still holds a file open there.
    if (!kind_.empty()) ::umount2(path_.c_str(), MNT_DETACH);
  }
  // A copy would unmount the same path a second time.
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;

  bool mounted() const { return !kind_.empty(); }
  const std::string& kind() const { return kind_; }
  const std::string& why_not() const { return why_; }

 private:
  std::string path_, kind_, why_;
};

// Sends the body in chunks of 32 KiB, each led by its size in hex: a full one starts with "8000",
// and 5 MiB makes 160 of them. No total length is announced, so the server cannot refuse by
// looking at a header. An empty body gives just the closing chunk.
std::string chunkedUpload(const std::string& body) {
  std::string request = "POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (size_t at = 0; at < body.size(); at += 32768) {
    std::string piece = body.substr(at, 32768);
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    request += size + piece + "\r\n";
  }
  return request + "0\r\n\r\n";
}

// The free space once the server has let go of what it was writing.
long long settledFree(const std::string& path, long long want) {
  // Polls every 10 ms for about two seconds at most and returns the last reading, whether or not
  // it reached `want`, so callers still have to compare.
  long long free = FreeBytes(path);
  for (int i = 0; i < 200 && free < want; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    free = FreeBytes(path);
  }
  return free;
}

TEST(DiskFull, RefusedUploadsLeaveNothingAndServingGoesOn) {
  TempDir dir;
  const std::string store = dir.File("store");
  SmallFileSystem fs(store, dir.File("fs.img"));
  if (!fs.mounted()) {
    std::printf("disk full: skipped, no small file system could be mounted here (%s)\n", fs.why_not().c_str());
    Figure("disk full", "skipped", "no small file system could be mounted", "");
    GTEST_SKIP() << fs.why_not();
  }
  int port = testing::FreePort();
  ServerProcess server(dir.path(), testing::WriteConfig(dir.path(), port, store, "\"max_file_size\":16777216"), port);
  ASSERT_TRUE(server.Running()) << server.Stderr();
  const long long free_empty = FreeBytes(store);

  long refused = 0, refused_wrong = 0;
  auto refuse = [&](const std::string& request, const char* what) {
    HttpReply reply = testing::ParseReply(SendWhileReading(port, request, 30000));
    if (reply.status == 500 && reply.body == kStorageError) {
      ++refused;
    } else {
      ++refused_wrong;
      ADD_FAILURE() << what << ": " << reply.raw.substr(0, 300);
    }
  };

  // Larger than the whole file system, with a length and chunked.
  refuse(UploadRequest(testing::RandomBytes(6 << 20, 1)), "6 MiB with a length");
  refuse(chunkedUpload(testing::RandomBytes(5 << 20, 2)), "5 MiB chunked");
  EXPECT_TRUE(testing::ListDir(store).empty()) << "nothing partial";
  long long free_after_refusals = settledFree(store, free_empty);
  EXPECT_EQ(free_after_refusals, free_empty) << "the space of refused uploads comes back";

  // Fill it up with items that fit, until one does not.
  std::vector<std::pair<std::string, std::string>> stored;
  for (int i = 0; i < 64; ++i) {
    std::string body = testing::RandomBytes(256 * 1024, 100 + static_cast<unsigned>(i));
    HttpReply reply = testing::ParseReply(SendWhileReading(port, UploadRequest(body, true), 30000));
    if (reply.status == 200) {
      stored.emplace_back(reply.body, body);
      continue;
    }
    if (reply.status == 500 && reply.body == kStorageError) {
      ++refused;
    } else {
      ++refused_wrong;
      ADD_FAILURE() << "filling: " << reply.raw.substr(0, 300);
    }
    break;
  }
  EXPECT_GT(stored.size(), 4u);
  EXPECT_LE(stored.size(), 16u) << "the file system never filled";
  refuse(UploadRequest(testing::RandomBytes(1 << 20, 3)), "1 MiB on a full disk");
  refuse(chunkedUpload(testing::RandomBytes(1 << 20, 4)), "1 MiB chunked on a full disk");
  for (int i = 0; i < 20; ++i) refuse(UploadRequest(testing::RandomBytes(512 * 1024, 10 + i), true), "repeated");

  // Only whole, acknowledged items are on disk.
  std::set<std::string> expected;
  for (const auto& [id, body] : stored) expected.insert(id);
  long stray = 0;
  for (const std::string& name : testing::ListDir(store)) {
    if (expected.count(name) == 0) {
      ++stray;
      ADD_FAILURE() << "stray file " << name;
    }
  }
  EXPECT_TRUE(server.Running()) << server.Stderr();

  // Downloads work on a full disk, and free the space again.
  long failed_downloads = 0;
  for (const auto& [id, body] : stored) {
    HttpReply reply = testing::Get(port, "/download/" + id);
    if (reply.status != 200 || reply.body != body) ++failed_downloads;
  }
  EXPECT_EQ(failed_downloads, 0);
  EXPECT_TRUE(testing::ListDir(store).empty());
  long long free_at_end = settledFree(store, free_empty);
  EXPECT_EQ(free_at_end, free_empty);

  // And uploads work again.
  HttpReply again = testing::Post(port, "/upload", "room again");
  ASSERT_EQ(again.status, 200) << again.raw;
  EXPECT_EQ(testing::Get(port, "/download/" + again.body).body, "room again");
  EXPECT_TRUE(server.Running()) << server.Stderr();
  EXPECT_NE(server.Stderr().find("Disk write error: "), std::string::npos) << server.Stderr();

  // Many uploads at once racing for the last space: whatever was acknowledged
  // is whole, whatever was refused left nothing.
  long racing_refused = 0, racing_stored = 0, racing_bad = 0, racing_stray = 0;
  for (int wave = 0; wave < 3; ++wave) {
    std::mutex mu;
    std::vector<std::pair<std::string, std::string>> won;
    std::vector<std::thread> racers;
    for (int i = 0; i < 16; ++i) {
      racers.emplace_back([&, i] {
        std::string body = testing::RandomBytes(512 * 1024, 1000 + wave * 100 + i);
        HttpReply reply = testing::ParseReply(SendWhileReading(port, UploadRequest(body, true), 30000));
        std::lock_guard<std::mutex> lock(mu);
        if (reply.status == 200 && IsItemId(reply.body)) {
          won.emplace_back(reply.body, std::move(body));
        } else if (reply.status == 500 && reply.body == kStorageError) {
          ++racing_refused;
        } else {
          ++racing_bad;
          std::fprintf(stderr, "racing upload: %d %s\n", reply.status, reply.raw.substr(0, 300).c_str());
        }
      });
    }
    for (auto& t : racers) t.join();
    std::set<std::string> ids;
    for (const auto& [id, body] : won) ids.insert(id);
    for (const std::string& name : testing::ListDir(store)) racing_stray += ids.count(name) == 0;
    for (const auto& [id, body] : won) {
      HttpReply reply = testing::Get(port, "/download/" + id);
      if (reply.status != 200 || reply.body != body) {
        ++racing_bad;
        std::fprintf(stderr, "racing download: %d size %zu of %zu\n", reply.status, reply.body.size(), body.size());
      }
    }
    racing_stored += static_cast<long>(won.size());
    EXPECT_LE(won.size(), 8u);
    EXPECT_EQ(settledFree(store, free_empty), free_empty);
  }
  EXPECT_EQ(racing_bad, 0);
  EXPECT_EQ(racing_stray, 0);
  EXPECT_GT(racing_refused, 0);
  EXPECT_TRUE(server.Running()) << server.Stderr();
  stray += racing_stray;

  const std::string test = "disk full";
  Figure(test, "file system", fs.kind(), "");
  Figure(test, "items that fitted", static_cast<double>(stored.size()), "");
  Figure(test, "uploads refused with \"Storage error\"", refused, "");
  Figure(test, "racing uploads of 512 KiB stored / refused", std::to_string(racing_stored) + " / " +
         std::to_string(racing_refused), "");
  Figure(test, "racing uploads with another reply or a damaged item", racing_bad, "0");
  Figure(test, "refusals with another reply", refused_wrong, "0");
  Figure(test, "stray files left", stray, "0");
  Figure(test, "free bytes missing after refusals", static_cast<double>(free_empty - free_after_refusals), "0");
  Figure(test, "free bytes missing at the end", static_cast<double>(free_empty - free_at_end), "0");
  Figure(test, "downloads that failed on the full disk", failed_downloads, "0");
}

}  // namespace
}  // namespace ombrix::reliability
