// The run of the `server` command.
#ifndef OMBRIX_SERVER_SERVER_H_
#define OMBRIX_SERVER_SERVER_H_

#include <string>

namespace ombrix::server {

// Loads the configuration from `configPath`, starts the expiry sweeper and
// serves the drop endpoints. Returns the process exit status: 1 when listening
// or serving fails, 0 after an orderly stop on SIGINT or SIGTERM.
int Start(const std::string& configPath);

}  // namespace ombrix::server

#endif  // OMBRIX_SERVER_SERVER_H_
