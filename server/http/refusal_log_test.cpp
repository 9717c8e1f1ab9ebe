#include "server/http/refusal_log.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ombrix::server {
namespace {

using Lines = std::vector<std::string>;
using std::chrono::seconds;

TEST(RefusalLogTest, OneLineAnItemAMinuteWithTheCountOfTheRest) {
  RefusalLog log;
  const auto t0 = RefusalLog::Clock::time_point{} + std::chrono::hours(1);
  EXPECT_EQ(log.Refused("a", t0), Lines{"Download refused: wrong key: a"});
  for (int i = 1; i <= 41; ++i) EXPECT_EQ(log.Refused("a", t0 + seconds(i)), Lines{}) << i;
  // Another item has a line of its own at once.
  EXPECT_EQ(log.Refused("b", t0 + seconds(42)), Lines{"Download refused: wrong key: b"});
  // A minute after a's line, its next refusal writes the count.
  EXPECT_EQ(log.Refused("a", t0 + seconds(60)),
            Lines{"Download refused: wrong key: a (41 more in the minute before)"});
  EXPECT_EQ(log.Refused("a", t0 + seconds(61)), Lines{});
}

TEST(RefusalLogTest, ACountIsWrittenWhenItsItemIsNoLongerTried) {
  RefusalLog log;
  const auto t0 = RefusalLog::Clock::time_point{} + std::chrono::hours(1);
  log.Refused("a", t0);
  log.Refused("a", t0 + seconds(1));
  log.Refused("a", t0 + seconds(2));
  // Any refusal after the minute closes a's window.
  EXPECT_EQ(log.Refused("b", t0 + seconds(70)),
            (Lines{"Download refused: wrong key: b", "Download refused: wrong key: a (2 more in the minute before)"}));
  EXPECT_EQ(log.Refused("a", t0 + seconds(71)), Lines{"Download refused: wrong key: a"});
}

TEST(RefusalLogTest, ManyItemsStayWithinTheBound) {
  RefusalLog log;
  const auto t0 = RefusalLog::Clock::time_point{} + std::chrono::hours(1);
  size_t lines = 0;
  for (size_t i = 0; i < 3 * RefusalLog::kMaxItems; ++i) {
    const std::string id = "item" + std::to_string(i);
    lines += log.Refused(id, t0).size();
    lines += log.Refused(id, t0).size();  // one unwritten each
  }
  // Every item got its line, and every count closed early was written.
  EXPECT_GE(lines, 3 * RefusalLog::kMaxItems);
  EXPECT_LE(lines, 6 * RefusalLog::kMaxItems);
}

}  // namespace
}  // namespace ombrix::server
