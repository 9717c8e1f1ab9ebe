// A redis-server of the test's own: Debian's binary on a loopback port and a
// unix socket in a temporary directory, stopped at the end. It can be
// stopped, killed, paused and started again on the same address, for the
// tests of a store that outlives its Redis.
#ifndef OMBRIX_TESTS_REDIS_SERVER_H_
#define OMBRIX_TESTS_REDIS_SERVER_H_

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "tests/harness.h"

namespace ombrix::testing {

// The path of a program found on $PATH (or in /usr/bin), or "".
inline std::string FindProgram(const std::string& name) {
  const char* env = std::getenv("PATH");
  std::string path = env != nullptr ? env : "";
  path += ":/usr/bin:/usr/sbin";
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string candidate = path.substr(start, end - start) + "/" + name;
    if (end > start && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return "";
}

struct RedisOptions {
  std::string password;            // requirepass, when not empty
  bool append_only = false;        // appendonly yes, with appendfsync always
  std::vector<std::string> extra;  // further arguments, e.g. {"--user", "alice", "on", ...}
  // Without TCP, only the unix socket: a restart then cannot find its
  // address taken by another process's connection meanwhile.
  bool tcp = true;
  // With a directory of certificates (see TlsFiles in redis_fleet.h), the
  // port speaks TLS only: server.crt/server.key, clients checked against
  // ca.crt and asked for a certificate of their own only when
  // `tls_client_certs` is set; client.crt/client.key are what it shows
  // where it connects out.
  std::string tls_dir;
  bool tls_client_certs = false;
};

class RedisServer {
 public:
  using Options = RedisOptions;

  explicit RedisServer(Options options = Options()) : options_(std::move(options)), socket_(dir_.File("redis.sock")) {
    // A port that was free a moment ago may be taken before redis-server
    // binds it: then another is tried.
    for (int attempt = 0; attempt < 5; ++attempt) {
      port_ = FreePort();
      if (launch()) return;
      if (log_.find("Address already in use") == std::string::npos) break;
    }
    ADD_FAILURE() << "redis-server did not start:\n" << log_;
  }
  ~RedisServer() { Stop(SIGKILL); }
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  // Starts redis-server again on the same port, socket and directory (its
  // append-only file included) and waits until it accepts commands. While
  // it was down, a client elsewhere may have been given its port for a
  // moment: a restart then tries again for a few seconds.
  bool Start() {
    for (int attempt = 0;; ++attempt) {
      if (launch()) return true;
      if (attempt == 50 || log_.find("Address already in use") == std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ADD_FAILURE() << "redis-server did not start:\n" << log_;
    return false;
  }

  // Ends redis-server with `sig` (SIGTERM: a clean shutdown; SIGKILL: a
  // crash) and waits for it; returns its status as ChildProcess::Stop does.
  int Stop(int sig = SIGTERM) {
    if (process_ == nullptr) return -1;
    if (paused_) Resume();
    const int status = process_->Stop(sig, 20000);
    log_ = process_->Stdout() + process_->Stderr();
    process_.reset();
    return status;
  }

  // Freezes redis-server (SIGSTOP): it keeps its sockets but answers nothing.
  void Pause() {
    if (process_ != nullptr && ::kill(process_->pid(), SIGSTOP) == 0) paused_ = true;
  }
  void Resume() {
    if (process_ != nullptr) ::kill(process_->pid(), SIGCONT);
    paused_ = false;
  }

  int port() const { return port_; }
  const std::string& socket_path() const { return socket_; }
  const TempDir& dir() const { return dir_; }
  // "redis://127.0.0.1:<port>", with ":<password>@" when there is one.
  std::string Url() const {
    std::string auth = options_.password.empty() ? "" : ":" + options_.password + "@";
    return "redis://" + auth + "127.0.0.1:" + std::to_string(port_);
  }
  std::string UnixUrl() const { return "unix://" + socket_; }
  // "rediss://<host>:<port>" for a TLS server (host: the name its
  // certificate is for, 127.0.0.1 or localhost).
  std::string TlsUrl(const std::string& host = "127.0.0.1") const {
    std::string auth = options_.password.empty() ? "" : ":" + options_.password + "@";
    return "rediss://" + auth + host + ":" + std::to_string(port_);
  }
  // Waits until the log holds `text` `count` times, for at most `timeout`.
  bool WaitForLog(std::string_view text, int count = 1,
                  std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
    return WaitForText([this] { return Log(); }, text, count, timeout);
  }
  std::string Log() const { return process_ != nullptr ? process_->Stdout() + process_->Stderr() : log_; }

  // Runs one command through redis-cli (independent of Ombrix's own client)
  // and returns its raw output, without the trailing newline.
  std::string Cli(const std::vector<std::string>& command) const {
    // A TLS server is asked over its unix socket, which has no TLS.
    std::vector<std::string> argv = {FindProgram("redis-cli"), "--raw"};
    if (options_.tls_dir.empty()) {
      argv.insert(argv.end(), {"-h", "127.0.0.1", "-p", std::to_string(port_)});
    } else {
      argv.insert(argv.end(), {"-s", socket_});
    }
    if (!options_.password.empty()) {
      argv.insert(argv.end(), {"--no-auth-warning", "-a", options_.password});
    }
    argv.insert(argv.end(), command.begin(), command.end());
    RunOptions options;
    options.timeout_ms = 10000;
    RunResult r = RunProcess(argv, options);
    std::string out = r.out;
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  // The keys that match `pattern` (KEYS), sorted.
  std::set<std::string> Keys(const std::string& pattern) const {
    std::set<std::string> out;
    const std::string all = Cli({"KEYS", pattern});
    for (size_t start = 0; start < all.size();) {
      size_t end = all.find('\n', start);
      if (end == std::string::npos) end = all.size();
      if (end > start) out.insert(all.substr(start, end - start));
      start = end + 1;
    }
    return out;
  }

 private:
  // Starts redis-server once and waits for its ready line; false when it
  // exits or does not get ready in time (log_ says why).
  bool launch() {
    Stop(SIGKILL);
    const bool tls = !options_.tls_dir.empty();
    std::vector<std::string> argv = {FindProgram("redis-server"),
                                     "--port", options_.tcp && !tls ? std::to_string(port_) : "0",
                                     "--bind", "127.0.0.1",
                                     "--unixsocket", socket_,
                                     "--unixsocketperm", "700",
                                     "--dir", dir_.path(),
                                     "--save", "",
                                     "--daemonize", "no",
                                     "--logfile", "",
                                     "--appendonly", options_.append_only ? "yes" : "no",
                                     "--appendfsync", "always",
                                     // A replica's first copy starts at once.
                                     "--repl-diskless-sync-delay", "0"};
    if (!options_.password.empty()) {
      argv.push_back("--requirepass");
      argv.push_back(options_.password);
    }
    if (tls) {
      argv.insert(argv.end(), {"--tls-port", std::to_string(port_),
                               "--tls-cert-file", options_.tls_dir + "/server.crt",
                               "--tls-key-file", options_.tls_dir + "/server.key",
                               "--tls-ca-cert-file", options_.tls_dir + "/ca.crt",
                               "--tls-auth-clients", options_.tls_client_certs ? "yes" : "no",
                               // What it shows when it connects out itself: a
                               // replica to its master, a cluster node to the
                               // bus of another, which always asks for one.
                               "--tls-client-cert-file", options_.tls_dir + "/client.crt",
                               "--tls-client-key-file", options_.tls_dir + "/client.key"});
    }
    argv.insert(argv.end(), options_.extra.begin(), options_.extra.end());
    process_ = std::make_unique<ChildProcess>(argv, dir_.path());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      log_ = process_->Stdout() + process_->Stderr();
      // Its last line at start-up, with TCP and without.
      if (log_.find("Ready to accept connections") != std::string::npos ||
          log_.find("ready to accept connections at") != std::string::npos) {
        return true;
      }
      if (!process_->Running() || std::chrono::steady_clock::now() > deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  Options options_;
  TempDir dir_;
  std::string socket_;
  int port_ = 0;
  std::unique_ptr<ChildProcess> process_;
  std::string log_;
  bool paused_ = false;
};

}  // namespace ombrix::testing

#endif  // OMBRIX_TESTS_REDIS_SERVER_H_
