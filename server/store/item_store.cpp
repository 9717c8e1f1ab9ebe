// What every store shares: the shape of item names, and the answers of a store
// that does not offer the calls that never block.
#include "server/store/item_store.h"

#include "base/strings.h"

namespace ombrix::server {

void ItemStore::StoreNow(const net::any_io_executor& ex, const std::string& /*id*/, std::string_view /*body*/,
                         std::string_view /*verifier*/, StoreDone done) {
  net::post(ex, [done = std::move(done)] { done(base::Status::Internal("this store cannot store without blocking")); });
}

void ItemStore::ClaimNow(const net::any_io_executor& ex, const std::string& /*id*/,
                         std::optional<std::string> /*proof*/, ClaimDone done) {
  net::post(ex, [done = std::move(done)] { done(base::Status::Internal("this store cannot claim without blocking")); });
}

bool IsItemName(std::string_view name) {
  if (name.size() != 36) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!base::IsLowerHexDigit(c)) {
      return false;
    }
  }
  return name[14] == '4' && (name[19] == '8' || name[19] == '9' || name[19] == 'a' || name[19] == 'b');
}

}  // namespace ombrix::server
