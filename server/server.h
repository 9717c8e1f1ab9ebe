// The run of the `server` command, and its hourly expiry sweep.
#ifndef OMBRIX_SERVER_SERVER_H_
#define OMBRIX_SERVER_SERVER_H_

#include <cstdint>
#include <string>

namespace ombrix::server {

// Loads the configuration from `configPath`, starts the expiry sweeper and
// serves the drop endpoints. Returns the process exit status: 1 when the
// configuration is refused or listening or serving fails, 0 after an orderly
// stop on SIGINT or SIGTERM.
int Start(const std::string& configPath);

// Threads for blocking disk work (writes, fsync, claims, sweeps), so that a
// slow disk never holds up the network threads. A syncing store's threads
// mostly wait for the disk rather than use a CPU, and the more syncs are in
// flight at once, the more of them share one journal commit (and one grouped
// directory sync): it gets many more threads.
inline constexpr int kFileThreads = 8;
inline constexpr int kSyncingFileThreads = 64;

// The server's network threads: one per CPU this process may run on, and at
// least two.
int NetworkThreads();

}  // namespace ombrix::server

#endif  // OMBRIX_SERVER_SERVER_H_
