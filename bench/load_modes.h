// The load tool's options and the modes that need no HTTP: idle connections,
// the bare durable-store loop and the port helpers.
#ifndef OMBRIX_BENCH_LOAD_MODES_H_
#define OMBRIX_BENCH_LOAD_MODES_H_

#include <string>

namespace ombrix::bench {

struct Options {
  std::string mode;
  std::string proto = "ombrix";  // "ombrix" or "dav"
  std::string host = "127.0.0.1";
  int port = 0;
  int conns = 64;
  double seconds = 10;   // measured window
  double warmup = 1;     // before the window, not counted
  long count = 0;        // cycles in all; when set, replaces the time window
  long items = 32;       // large mode: items uploaded, then downloaded
  size_t size = 1400;    // body bytes
  bool verify = false;   // compare downloaded bodies with the upload
  // A key proof for every drop (its text, and its verifier's), as real
  // clients send them: empty, none.
  std::string proof, verifier;
  std::string path = "/";  // get mode
  std::string dir;         // durable mode: a directory on the disk under test
  bool sync = true;        // durable mode: fsync the file and the directory
  bool fetch = false;      // durable mode: also open, read and close each file before removing it
  bool burn_sync = true;   // durable mode, with sync: sync the directory after the removal too
  int threads = 0;         // durable-ring mode: threads, each with a ring (0: one per CPU allowed)
  double timeout = 30;     // wait-port; idle: longest hold
};

// Parses "MODE --name value ..." (and the flag --verify). Prints the error
// and returns false on an unknown or malformed option.
bool ParseOptions(int argc, char** argv, Options* o);

// Raises the soft open-file limit to at least `want` where the hard limit
// (or, for root, the system) allows it.
void RaiseFileLimit(long want);

// Dispatches o.mode; the process's exit status.
int RunMode(const Options& o);

int RunIdle(const Options& o);
int RunDurable(const Options& o);
int RunDurableRing(const Options& o);
int RunFreePort();
int RunWaitPort(const Options& o);

}  // namespace ombrix::bench

#endif  // OMBRIX_BENCH_LOAD_MODES_H_
