// Placeholder so that the executable links while the send run is written.
#include "client/send.h"

namespace ombrix::client {
int Send(const std::string&, const std::string&) { return 1; }
}  // namespace ombrix::client
