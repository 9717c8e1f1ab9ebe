// Helpers for the tests of any item store.
#ifndef OMBRIX_SERVER_STORE_ITEM_STORE_TESTING_H_
#define OMBRIX_SERVER_STORE_ITEM_STORE_TESTING_H_

#include <gtest/gtest.h>

#include <string>

#include "server/store/item_store.h"

namespace ombrix::server {

// Everything a claimed item delivers: its head, then every Read of up to
// `piece` bytes. A failed Read fails the test and ends what is returned.
inline std::string Drain(ClaimedItem& item, size_t piece = 64 * 1024) {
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

}  // namespace ombrix::server

#endif  // OMBRIX_SERVER_STORE_ITEM_STORE_TESTING_H_
