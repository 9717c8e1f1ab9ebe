#include "client/history.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/harness.h"

namespace ombrix::client {
namespace {

using testing::TempDir;

mode_t ModeOf(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

SentDrop Drop(const std::string& id) {
  return {"https://drop.example.org", id, "owner-" + id, "report \xE2\x80\x94 final.pdf", 1234,
          "2027-01-03T04:00:00Z", "2027-01-04T04:00:00Z"};
}

TEST(HistoryTest, DropsRoundTripInOrderUnderAPrivateFile) {
  TempDir dir;
  const std::string path = dir.File("state/ombrix/sent.json");
  auto [none, st] = LoadHistory(path);
  ASSERT_TRUE(st.ok()) << st.ToString();
  EXPECT_TRUE(none.empty()) << "no file is no drops";
  ASSERT_TRUE(RecordDrop(path, Drop("a")).ok());
  ASSERT_TRUE(RecordDrop(path, Drop("b")).ok());
  auto [drops, lst] = LoadHistory(path);
  ASSERT_TRUE(lst.ok()) << lst.ToString();
  ASSERT_EQ(drops.size(), 2u);
  EXPECT_EQ(drops[0].id, "a");
  EXPECT_EQ(drops[1].id, "b");
  EXPECT_EQ(drops[1].owner, "owner-b");
  EXPECT_EQ(drops[1].name, "report \xE2\x80\x94 final.pdf");
  EXPECT_EQ(drops[1].size, 1234);
  EXPECT_EQ(drops[1].expires_at, "2027-01-04T04:00:00Z");
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_EQ(ModeOf(dir.File("state/ombrix")), 0700u);
  // Nothing but the history itself is left in its directory.
  EXPECT_EQ(testing::ListDir(dir.File("state/ombrix")), std::vector<std::string>{"sent.json"});
}

TEST(HistoryTest, WhatIsNoHistoryIsRefusedAndLeftAlone) {
  TempDir dir;
  const std::string path = dir.File("sent.json");
  for (const std::string text : {"{}", "not json", "[1]", "[{\"id\":\"x\"}]"}) {
    std::ofstream(path) << text;
    EXPECT_FALSE(LoadHistory(path).ok()) << text;
    EXPECT_FALSE(RecordDrop(path, Drop("a")).ok()) << text;
    std::ifstream in(path);
    std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(kept, text) << "a history that cannot be read is never overwritten";
  }
}

TEST(HistoryTest, ThePlaceFollowsTheStateDirectory) {
  const char* old_state = std::getenv("XDG_STATE_HOME");
  const char* old_home = std::getenv("HOME");
  const std::string saved_state = old_state ? old_state : "", saved_home = old_home ? old_home : "";
  ::setenv("XDG_STATE_HOME", "/srv/state", 1);
  ::setenv("HOME", "/home/ann", 1);
  EXPECT_EQ(HistoryPath().value, "/srv/state/ombrix/sent.json");
  ::setenv("XDG_STATE_HOME", "relative/state", 1);  // not absolute: ignored
  EXPECT_EQ(HistoryPath().value, "/home/ann/.local/state/ombrix/sent.json");
  ::unsetenv("XDG_STATE_HOME");
  EXPECT_EQ(HistoryPath().value, "/home/ann/.local/state/ombrix/sent.json");
  ::unsetenv("HOME");
  EXPECT_FALSE(HistoryPath().ok());
  if (old_state) ::setenv("XDG_STATE_HOME", saved_state.c_str(), 1);
  if (old_home) ::setenv("HOME", saved_home.c_str(), 1);
}

}  // namespace
}  // namespace ombrix::client
