#include "base/large_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <string>

namespace ombrix::base {
namespace {

// Sizes on both sides of the point from which huge pages are advised, and
// ones that are not whole huge pages.
TEST(ReserveLargeTest, ReservesRoomAndKeepsTheContents) {
  static const size_t kSizes[] = {0, 1, 4095, 4 * 1024 * 1024 - 1, 4 * 1024 * 1024,
                                  10 * 1024 * 1024 + 7};
  for (size_t n : kSizes) {
    std::string s = "prefix";
    ReserveLarge(&s, n);
    EXPECT_GE(s.capacity(), n) << n;
    EXPECT_EQ(s, "prefix") << n;
    // The room is ordinary memory: fill all of it and read it back.
    s.append(n > s.size() ? n - s.size() : 0, 'x');
    EXPECT_EQ(s.size(), std::max<size_t>(n, 6)) << n;
    EXPECT_EQ(s.compare(0, 6, "prefix"), 0) << n;
    if (n > 6) {
      EXPECT_EQ(s.back(), 'x') << n;
    }
  }
}

TEST(ReserveLargeTest, RoomAlreadyThereIsLeftAlone) {
  std::string s;
  s.reserve(8 * 1024 * 1024);
  s = "kept";
  const char* before = s.data();
  ReserveLarge(&s, 1024 * 1024);
  EXPECT_EQ(s.data(), before);
  EXPECT_EQ(s, "kept");
}

}  // namespace
}  // namespace ombrix::base
