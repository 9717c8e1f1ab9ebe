#include "server/store/dir/item_files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace ombrix::server::files {
namespace {

namespace fs = std::filesystem;

// Runs `threads` threads that each call Sync `calls` times at once, and
// returns how many calls failed.
int syncFromMany(DirectorySync& sync, int threads, int calls) {
  std::atomic<int> failed{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      for (int i = 0; i < calls; ++i) {
        if (!sync.Sync().ok()) failed.fetch_add(1);
      }
    });
  }
  for (auto& th : pool) th.join();
  return failed.load();
}

class DirectorySyncTest : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/ombrix-dirsync-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string dir_;
};

// Many callers at once, more than there are round slots: every one returns,
// each with the outcome of a round, whichever slot handed it on.
TEST_P(DirectorySyncTest, EveryCallerReturnsWithItsRoundsOutcome) {
  DirectorySync sync(dir_, GetParam());
  EXPECT_EQ(syncFromMany(sync, 48, 40), 0);
  // The slots are all free again: a lone caller runs a round of its own.
  EXPECT_TRUE(sync.Sync().ok());
}

// A directory that cannot be synced fails every caller, those woken by a
// round included; none is told a sync worked.
TEST_P(DirectorySyncTest, AFailedRoundFailsEveryCallerItCovers) {
  DirectorySync sync(dir_ + "/gone", GetParam());
  EXPECT_EQ(syncFromMany(sync, 16, 20), 16 * 20);
  base::Status st = sync.Sync();
  EXPECT_FALSE(st.ok());
  EXPECT_NE(st.message().find("gone"), std::string::npos) << st.message();
}

INSTANTIATE_TEST_SUITE_P(RoundSlots, DirectorySyncTest, ::testing::Values(1, 2, DirectorySync::kDefaultRounds),
                         [](const ::testing::TestParamInfo<int>& slots) {
                           return "Slots" + std::to_string(slots.param);
                         });

}  // namespace
}  // namespace ombrix::server::files
