// What every store shares: the shape of item names.
#include "server/store/item_store.h"

#include "base/strings.h"

namespace ombrix::server {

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
