// Placeholder so that the executable links while the get run is written.
#include "client/get.h"

namespace ombrix::client {
int Get(const std::string&, const std::string&, const std::string&) { return 1; }
}  // namespace ombrix::client
