// Placeholder so that the executable links while the server run is written.
#include "server/server.h"

namespace ombrix::server {
int Start(const std::string&) { return 1; }
}  // namespace ombrix::server
