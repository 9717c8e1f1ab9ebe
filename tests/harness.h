// Helpers for the integration tests: run the built binary, start a real server
// on a free loopback port in a temporary directory, talk raw HTTP to it.
#ifndef OMBRIX_TESTS_HARNESS_H_
#define OMBRIX_TESTS_HARNESS_H_

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ombrix::testing {

// A fresh directory under $TMPDIR (or /tmp), removed with its contents at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string File(std::string_view name) const;

 private:
  std::string path_;
};

void WriteFile(const std::string& path, std::string_view data);
// The rest of the line of `out` that begins with `label` ("ID:  "), or ""
// when no line does; the first line of `out` is never one.
std::string LineAfter(const std::string& out, const std::string& label);

// The whole file, or "" when it cannot be read (ReadFileOk says which).
std::string ReadFile(const std::string& path);
bool FileExists(const std::string& path);
// Names in a directory, sorted, without "." and "..".
std::vector<std::string> ListDir(const std::string& path);
// `names` without the records that ended drops with an owner leave in a
// directory store (".ombrix-record-<id>").
std::vector<std::string> WithoutRecords(std::vector<std::string> names);
// `n` random bytes (a fixed seed per call site is up to the caller: `seed`).
std::string RandomBytes(size_t n, unsigned seed = 1);

// SHA-256 of `data`, as raw bytes.
std::string Sha256(const std::string& data);
// `bytes` in URL-safe base64, as the key-proof headers carry them.
std::string UrlSafe(const std::string& bytes);
// A download proof of the test's own and the verifier that goes with it.
struct Key {
  std::string proof = RandomBytes(32, 11);
  std::string verifier = Sha256(proof);
};

struct RunOptions {
  std::string cwd;                  // empty: the current directory
  std::vector<std::string> env;     // extra "NAME=value" entries
  std::string stdin_data;           // fed to standard input, then closed
  int timeout_ms = 120000;          // the child is killed after this
};

struct RunResult {
  int status = -1;  // exit status, or 128 + signal number when killed by a signal
  std::string out;  // standard output, whole
  std::string err;  // standard error, whole
};

// Runs `args` (args[0] is the program path; use Binary() for ombrix) and waits.
// (Not named Run: inside a TEST body that name is GoogleTest's own.)
// The proxy variables of the test's own environment are removed first.
RunResult RunProcess(const std::vector<std::string>& args, const RunOptions& options = {});
// The path of the built ombrix binary.
std::string Binary();

// A connected TCP socket to 127.0.0.1:`port` (no delay on small writes), or -1.
// Send and receive time-outs are set to `timeout_ms`.
int ConnectLoopback(int port, int timeout_ms = 10000);
// A connected, blocking TCP socket to 127.0.0.1:`port` whose receive buffer was
// set to `receive_buffer` bytes before connecting (so the window it offers
// stays small), or -1. No time-outs are set.
int ConnectWithReceiveBuffer(int port, int receive_buffer);
// A connected, blocking TCP socket from the local address `source` to
// `target`:`port` (both IPv4, or both IPv6), so that one machine can be
// several clients; -1 on failure.
int ConnectFrom(const std::string& source, const std::string& target, int port);
// Writes all of `data`; false when the peer stops taking it.
bool SendAll(int fd, std::string_view data);

// A field of /proc/<pid>/status (VmRSS, VmHWM) in bytes, or -1.
long ProcessStatusBytes(pid_t pid, const std::string& field);

// A TCP port on 127.0.0.1 that was free a moment ago.
int FreePort();

// A child process whose standard output and error go to temporary files, so
// that they can be read at any time while it runs.
class ChildProcess {
 public:
  // Starts `argv` (argv[0] a path) in `cwd` (empty: the current directory),
  // with standard input from /dev/null and the proxy variables removed.
  ChildProcess(const std::vector<std::string>& argv, const std::string& cwd);
  ~ChildProcess();  // SIGKILL if still running
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  std::string Stdout() const;
  std::string Stderr() const;
  // Sends `sig` and waits up to `timeout_ms`; returns the exit status as RunResult does, -1 on timeout.
  int Stop(int sig, int timeout_ms = 10000);
  // Waits for the process to end on its own; returns its status, -1 on timeout.
  int Wait(int timeout_ms);
  bool Running();

 private:
  pid_t pid_ = -1;
  std::string out_path_, err_path_;
  int status_ = -1;
};

// Waits until 127.0.0.1:`port` accepts a connection, for at most `timeout_ms`
// and, when `child` is given, only while it runs.
bool WaitForPort(int port, int timeout_ms, ChildProcess* child = nullptr);

// The port of the server's "Bound to <address>:<port>" log line in `log`, or 0.
int BoundPort(const std::string& log);
// Waits until `child` logs the port it bound and returns it; 0 when the
// child ends or `timeout_ms` passes first.
int WaitForBoundPort(ChildProcess& child, int timeout_ms = 15000);

// How many times `part` stands in `text`.
int CountOf(std::string_view text, std::string_view part);
// Waits until what `read` gives (a process's log, say) holds `part` at
// least `count` times; false once `timeout` has passed without.
bool WaitForText(const std::function<std::string()>& read, std::string_view part, int count,
                 std::chrono::milliseconds timeout);

// An `ombrix server` child process.
class ServerProcess : public ChildProcess {
 public:
  // Starts `ombrix server -config <config_path>` in `cwd` (extra args appended)
  // and, when `wait_for_port` is set, waits until the server logs the port it
  // bound. A `port` of 0 (a configuration with "port":"0") then becomes
  // that bound port.
  ServerProcess(const std::string& cwd, const std::string& config_path, int port,
                bool wait_for_port = true, std::vector<std::string> extra_args = {});
  // The same for a command line of the caller's own (a shell that sets a
  // limit first, for instance) that ends up running the server.
  ServerProcess(const std::vector<std::string>& argv, const std::string& cwd, int port, bool wait_for_port);

  int port() const { return port_; }
  std::string Url() const;  // "http://127.0.0.1:<port>"

 private:
  int port_ = 0;
};

// Writes a configuration file for `port` and `storage` into `dir` and returns its path.
// Extra members (already JSON, e.g. "\"max_file_size\":100") are appended when given.
std::string WriteConfig(const std::string& dir, int port, const std::string& storage,
                        const std::string& extra_members = "\"max_file_size\":10485760,\"retention\":\"24h\"");

struct HttpReply {
  bool ok = false;  // a whole reply was parsed
  int status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // de-chunked
  std::string raw;   // every byte received
  bool chunked = false;
  // First header of that name (case-insensitive), or "" .
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

// Sends `request` (whole raw bytes) to 127.0.0.1:`port`, then reads until the
// peer closes or `timeout_ms` passes, and parses the first reply in what came.
// For a HEAD request pass head=true so no body is expected.
HttpReply RawRequest(int port, std::string_view request, int timeout_ms = 10000, bool head = false);
// Every byte received for `request`, until close or timeout.
std::string RawExchange(int port, std::string_view request, int timeout_ms = 10000);
// Parses one reply from `raw`.
HttpReply ParseReply(std::string_view raw, bool head = false);

// Convenience: a request with "Connection: close".
HttpReply Get(int port, const std::string& target);
HttpReply Post(int port, const std::string& target, std::string_view body);

}  // namespace ombrix::testing

#endif  // OMBRIX_TESTS_HARNESS_H_
