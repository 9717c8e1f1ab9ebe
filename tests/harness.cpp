#include "tests/harness.h"

#include <arpa/inet.h>
#include <openssl/sha.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "base/base64.h"

extern char** environ;

namespace ombrix::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Clamped at zero because poll takes a negative timeout as "wait forever". The cast truncates, so
// less than a millisecond left already counts as expired.
int msLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// Folds both ways of ending into one number, as shells do: exit code 3 gives 3, death by SIGKILL
// (9) gives 137.
int decodeStatus(int wstatus) {
  if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) return 128 + WTERMSIG(wstatus);
  return -1;
}

// The variables that choose where and how the clients connect: a test sets
// them itself when it means to.
bool isProxyVariable(const char* entry) {
  static const char* const kNames[] = {"http_proxy", "https_proxy", "no_proxy",     "all_proxy",
                                       "ombrix_host", "ssl_cert_file", "ssl_cert_dir"};
  std::string name(entry, strcspn(entry, "="));
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const char* n : kNames) {
    if (name == n) return true;
  }
  return false;
}

// Where the children of this test process keep their history of sent
// drops: a directory of the run's own, never the user's.
const std::string& stateHome() {
  static TempDir dir;  // removed when the test process ends
  return dir.path();
}

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// The child's environment: ours without those variables, plus `extra`; its
// XDG_STATE_HOME is the run's own unless `extra` names one.
std::vector<std::string> childEnvironment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (!isProxyVariable(*e) && !startsWith(*e, "XDG_STATE_HOME=")) env.emplace_back(*e);
  }
  const bool named = std::any_of(extra.begin(), extra.end(),
                                 [](const std::string& e) { return startsWith(e, "XDG_STATE_HOME="); });
  if (!named) env.push_back("XDG_STATE_HOME=" + stateHome());
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// The pointers lead into the strings of `v`, which must outlive the result and stay unmodified.
// The closing null is what execve needs to find the end.
std::vector<char*> cStrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Closes every descriptor above 2 in a forked child before exec.
void closeInheritedDescriptors() {
  long max = sysconf(_SC_OPEN_MAX);
  // The limit can be -1 (none) or very large; the cap keeps the loop from making a million close
  // calls for each child.
  if (max < 0 || max > 65536) max = 65536;
  for (int fd = 3; fd < max; ++fd) close(fd);
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Parses one reply starting at `raw`; `complete` tells whether all of it was there.
// `closed` says the peer has closed, which ends a body without length.
HttpReply parseOne(std::string_view raw, bool head, bool closed, size_t* consumed) {
  // An incomplete reply is returned early with the fields filled so far. RawRequest relies on this
  // to see Content-Length before the body has arrived.
  HttpReply reply;
  reply.raw = std::string(raw);
  size_t end = raw.find("\r\n\r\n");
  if (end == std::string_view::npos) return reply;
  std::string_view head_text = raw.substr(0, end);
  size_t line_end = head_text.find("\r\n");
  std::string_view status_line = head_text.substr(0, line_end);
  // "HTTP/1.1 200 OK"
  size_t sp1 = status_line.find(' ');
  if (sp1 == std::string_view::npos) return reply;
  // For "HTTP/1.1 404 Not Found" the rest is "404 Not Found", so sp2 is 3, the status 404 and the
  // reason "Not Found". Without a second space the reason is empty.
  std::string_view rest = status_line.substr(sp1 + 1);
  size_t sp2 = rest.find(' ');
  reply.status = std::atoi(std::string(rest.substr(0, sp2)).c_str());
  reply.reason = sp2 == std::string_view::npos ? "" : std::string(rest.substr(sp2 + 1));
  if (line_end != std::string_view::npos) {
    std::string_view lines = head_text.substr(line_end + 2);
    while (!lines.empty()) {
      size_t e = lines.find("\r\n");
      std::string_view line = lines.substr(0, e);
      size_t colon = line.find(':');
      if (colon != std::string_view::npos) {
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
        reply.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
      }
      // The header block was cut before its final CRLF, so the last line has no terminator and
      // ends the loop here.
      if (e == std::string_view::npos) break;
      lines.remove_prefix(e + 2);
    }
  }
  std::string_view body = raw.substr(end + 4);
  size_t body_start = end + 4;
  // These replies have no body even if they carry a Content-Length, so this must be decided before
  // the length is looked at; otherwise the parser would wait for bytes that never come.
  bool no_body = head || reply.status / 100 == 1 || reply.status == 204 || reply.status == 304;
  if (no_body) {
    reply.ok = true;
    *consumed = body_start;
    return reply;
  }
  // Checked before Content-Length because chunked framing takes precedence when both are present.
  if (lower(reply.Header("Transfer-Encoding")).find("chunked") != std::string::npos) {
    reply.chunked = true;
    size_t pos = 0;
    while (true) {
      size_t e = body.find("\r\n", pos);
      if (e == std::string_view::npos) return reply;
      // The size is hexadecimal, so "1a" means 26. Parsing stops at the first other character,
      // which skips a chunk extension after ';'.
      size_t size = std::strtoul(std::string(body.substr(pos, e - pos)).c_str(), nullptr, 16);
      pos = e + 2;
      if (size == 0) {
        size_t trailer_end = body.find("\r\n", pos);
        if (trailer_end == std::string_view::npos) return reply;
        reply.ok = true;
        *consumed = body_start + trailer_end + 2;
        return reply;
      }
      // The data is followed by its own CRLF, hence the 2. For "5\r\nhello\r\n" pos is 3, 10 bytes
      // are needed, and the next chunk starts at 10.
      if (body.size() < pos + size + 2) return reply;
      reply.body.append(body.substr(pos, size));
      pos += size + 2;
    }
  }
  if (reply.HasHeader("Content-Length")) {
    size_t length = std::strtoul(reply.Header("Content-Length").c_str(), nullptr, 10);
    // Bytes beyond the length are not an error: they stay unconsumed and belong to whatever
    // follows this reply.
    if (body.size() < length) return reply;
    reply.body = std::string(body.substr(0, length));
    reply.ok = true;
    *consumed = body_start + length;
    return reply;
  }
  reply.body = std::string(body);
  // Without any framing only the close marks the end, so the body so far is returned but counts as
  // whole only when `closed` is set.
  reply.ok = closed;
  *consumed = raw.size();
  return reply;
}

}  // namespace

std::vector<std::string> WithoutRecords(std::vector<std::string> names) {
  names.erase(std::remove_if(names.begin(), names.end(),
                             [](const std::string& n) { return n.rfind(".ombrix-record-", 0) == 0; }),
              names.end());
  return names;
}

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string templ = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/ombrix-test-XXXXXX";
  // mkdtemp writes the chosen name over the X's in place, so `templ` holds the real path
  // afterwards.
  if (mkdtemp(templ.data()) == nullptr) std::abort();
  path_ = templ;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Make every directory writable again first, in case a test took permissions away.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Done while the iterator stands on the directory, before the increment that descends into it,
    // so that its contents can be listed.
    if (it->is_directory(ec)) chmod(it->path().c_str(), 0755);
  }
  std::filesystem::remove_all(path_, ec);  // best effort: a leftover temp dir harms nothing
}

std::string TempDir::File(std::string_view name) const { return path_ + "/" + std::string(name); }

void WriteFile(const std::string& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// A file that cannot be opened reads as an empty string, the same as an empty file; FileExists
// tells them apart.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool FileExists(const std::string& path) {
  struct stat st;
  // lstat does not follow links, so a dangling symbolic link counts as existing.
  return lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> ListDir(const std::string& path) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(path, ec)) {
    names.push_back(entry.path().filename().string());
  }
  // Directory order is unspecified; sorting lets tests compare against a fixed list. A directory
  // that cannot be read gives an empty list.
  std::sort(names.begin(), names.end());
  return names;
}

// The same seed and size give the same bytes on each run. For n = 10 one draw fills 8 bytes and
// two more draws give one byte each, so a shorter result need not be a prefix of a longer one.
std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::string out(n, '\0');
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t v = rng();
    std::memcpy(&out[i], &v, 8);
  }
  for (; i < n; ++i) out[i] = static_cast<char>(rng());
  return out;
}

// Returns the 32 raw digest bytes, not hexadecimal text.
std::string Sha256(const std::string& data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  return std::string(reinterpret_cast<const char*>(md), sizeof md);
}

std::string UrlSafe(const std::string& bytes) { return base::Base64Encode(bytes, base::Base64Alphabet::kUrlSafe); }

namespace {

// A blocking TCP socket connected to 127.0.0.1:`port`, its receive buffer set
// to `receive_buffer` bytes first unless that is 0; -1 on failure.
int connectedSocket(int port, int receive_buffer) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Must come before connect, since the TCP window scale is settled in the handshake.
  if (receive_buffer > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

int ConnectLoopback(int port, int timeout_ms) {
  int fd = connectedSocket(port, 0);
  if (fd < 0) return -1;
  // Splits milliseconds into seconds and microseconds: 1500 becomes 1 and 500000. The limits are
  // set after connecting, so they bound single sends and receives, not the connect.
  timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  int one = 1;
  // Sends small pieces at once instead of letting the kernel hold them back to merge them.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Sets no send or receive timeout, unlike ConnectLoopback, so a plain recv on this socket can
// block indefinitely.
int ConnectWithReceiveBuffer(int port, int receive_buffer) { return connectedSocket(port, receive_buffer); }

int ConnectFrom(const std::string& source, const std::string& target, int port) {
  const bool v6 = target.find(':') != std::string::npos;
  const int family = v6 ? AF_INET6 : AF_INET;
  sockaddr_storage from{}, to{};
  from.ss_family = to.ss_family = static_cast<sa_family_t>(family);
  void* from_addr = v6 ? static_cast<void*>(&reinterpret_cast<sockaddr_in6*>(&from)->sin6_addr)
                       : static_cast<void*>(&reinterpret_cast<sockaddr_in*>(&from)->sin_addr);
  void* to_addr = v6 ? static_cast<void*>(&reinterpret_cast<sockaddr_in6*>(&to)->sin6_addr)
                     : static_cast<void*>(&reinterpret_cast<sockaddr_in*>(&to)->sin_addr);
  if (v6) {
    reinterpret_cast<sockaddr_in6*>(&to)->sin6_port = htons(static_cast<uint16_t>(port));
  } else {
    reinterpret_cast<sockaddr_in*>(&to)->sin_port = htons(static_cast<uint16_t>(port));
  }
  if (::inet_pton(family, source.c_str(), from_addr) != 1 || ::inet_pton(family, target.c_str(), to_addr) != 1) {
    return -1;
  }
  const socklen_t len = v6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), len) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), len) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

long ProcessStatusBytes(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1)) * 1024;
  }
  return -1;
}

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into a
    // false result instead of a SIGPIPE that would kill the test process.
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string Binary() { return OMBRIX_BINARY; }

RunResult RunProcess(const std::vector<std::string>& args, const RunOptions& options) {
  RunResult result;
  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
    return result;
  }
  std::vector<std::string> argv_strings = args;
  std::vector<std::string> env_strings = childEnvironment(options.env);
  std::vector<char*> argv = cStrings(argv_strings);
  std::vector<char*> envp = cStrings(env_strings);

  pid_t pid = fork();
  if (pid == 0) {
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    closeInheritedDescriptors();
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);

  std::string_view to_write = options.stdin_data;
  int in_fd = in_pipe[1];
  // A child that stops reading its input early (a run that gives up) must
  // end the write with EPIPE, not end the test with SIGPIPE.
  static const bool kPipeSignalIgnored = std::signal(SIGPIPE, SIG_IGN) != SIG_ERR;
  (void)kPipeSignalIgnored;
  if (to_write.empty()) {
    close(in_fd);
    in_fd = -1;
  }
  auto deadline = Clock::now() + std::chrono::milliseconds(options.timeout_ms);
  bool out_open = true, err_open = true;
  char buf[65536];
  while ((out_open || err_open) && msLeft(deadline) > 0) {
    pollfd fds[3];
    int nfds = 0;
    if (out_open) fds[nfds++] = {out_pipe[0], POLLIN, 0};
    if (err_open) fds[nfds++] = {err_pipe[0], POLLIN, 0};
    if (in_fd >= 0) fds[nfds++] = {in_fd, POLLOUT, 0};
    if (poll(fds, nfds, msLeft(deadline)) < 0 && errno != EINTR) break;
    for (int i = 0; i < nfds; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == in_fd) {
        ssize_t n = write(in_fd, to_write.data(), to_write.size());
        if (n > 0) to_write.remove_prefix(static_cast<size_t>(n));
        if (n < 0 || to_write.empty()) {
          close(in_fd);
          in_fd = -1;
        }
        continue;
      }
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      bool is_out = fds[i].fd == out_pipe[0];
      if (n > 0) {
        (is_out ? result.out : result.err).append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        (is_out ? out_open : err_open) = false;
      }
    }
  }
  if (in_fd >= 0) close(in_fd);
  close(out_pipe[0]);
  close(err_pipe[0]);
  int wstatus = 0;
  while (true) {
    pid_t r = waitpid(pid, &wstatus, WNOHANG);
    if (r == pid) break;
    if (msLeft(deadline) == 0) {
      kill(pid, SIGKILL);
      waitpid(pid, &wstatus, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  result.status = decodeStatus(wstatus);
  return result;
}

int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose, and getsockname reads the choice back. The port is free on
  // return but not reserved.
  addr.sin_port = 0;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

namespace {

std::vector<std::string> serverArgv(const std::string& config_path, const std::vector<std::string>& extra_args) {
  std::vector<std::string> argv = {Binary(), "server", "-config", config_path};
  argv.insert(argv.end(), extra_args.begin(), extra_args.end());
  return argv;
}

}  // namespace

// Output goes to files rather than pipes, so the child never stalls on a full pipe that no one
// reads.
ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::string& cwd) {
  char out_templ[] = "/tmp/ombrix-child-out-XXXXXX";
  char err_templ[] = "/tmp/ombrix-child-err-XXXXXX";
  int out_fd = mkstemp(out_templ);
  int err_fd = mkstemp(err_templ);
  out_path_ = out_templ;
  err_path_ = err_templ;

  std::vector<std::string> argv_strings = argv;
  std::vector<std::string> env_strings = childEnvironment({});
  std::vector<char*> cargv = cStrings(argv_strings);
  std::vector<char*> envp = cStrings(env_strings);

  pid_ = fork();
  if (pid_ == 0) {
    int null_fd = open("/dev/null", O_RDONLY);
    dup2(null_fd, 0);
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    closeInheritedDescriptors();
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    execve(cargv[0], cargv.data(), envp.data());
    _exit(127);
  }
  close(out_fd);
  close(err_fd);
}

ChildProcess::~ChildProcess() {
  // Killing is followed by a wait so that no zombie is left; the output files go last.
  if (Running()) {
    kill(pid_, SIGKILL);
    Wait(10000);
  }
  unlink(out_path_.c_str());
  unlink(err_path_.c_str());
}

std::string ChildProcess::Stdout() const { return ReadFile(out_path_); }
std::string ChildProcess::Stderr() const { return ReadFile(err_path_); }

// Also reaps the child: waitpid reports an exit only once, so the status is kept in status_, where
// -1 means not known yet.
bool ChildProcess::Running() {
  if (status_ != -1 || pid_ <= 0) return false;
  int wstatus = 0;
  pid_t r = waitpid(pid_, &wstatus, WNOHANG);
  if (r == pid_) {
    status_ = decodeStatus(wstatus);
    return false;
  }
  return r == 0;
}

int ChildProcess::Wait(int timeout_ms) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (Running()) {
    // On timeout the child is left running; -1 tells this apart from a decoded exit status.
    if (msLeft(deadline) == 0) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return status_;
}

int ChildProcess::Stop(int sig, int timeout_ms) {
  // Signals only a child not yet reaped, since its pid could otherwise belong to another process.
  // A child that ignores the signal makes the result -1.
  if (Running()) kill(pid_, sig);
  return Wait(timeout_ms);
}

bool WaitForPort(int port, int timeout_ms, ChildProcess* child) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  // A child that has died ends the wait early; without a child only the deadline does.
  while (msLeft(deadline) > 0 && (child == nullptr || child->Running())) {
    int fd = ConnectLoopback(port, 1000);
    if (fd >= 0) {
      close(fd);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

int BoundPort(const std::string& log) {
  static constexpr std::string_view kBound = " Bound to ";
  size_t at = log.find(kBound);
  if (at == std::string::npos) return 0;
  size_t nl = log.find('\n', at);
  // An unfinished line is treated as not there yet: the log might end at "80" while "8080" is
  // still being written.
  if (nl == std::string::npos) return 0;
  // The last colon of the line is taken, so colons within an address do no harm. One that lies
  // before the marker, as in a time of day, is rejected below.
  size_t colon = log.rfind(':', nl);
  if (colon == std::string::npos || colon < at) return 0;
  int port = 0;
  for (size_t i = colon + 1; i < nl; ++i) {
    if (log[i] < '0' || log[i] > '9') return 0;
    port = port * 10 + (log[i] - '0');
  }
  return port;
}

int WaitForBoundPort(ChildProcess& child, int timeout_ms) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    if (int port = BoundPort(child.Stderr()); port > 0) return port;
    // The log is read once more because the child may have written the line after the read above
    // and before it exited.
    if (msLeft(deadline) == 0 || !child.Running()) return BoundPort(child.Stderr());
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

ServerProcess::ServerProcess(const std::string& cwd, const std::string& config_path, int port,
                             bool wait_for_port, std::vector<std::string> extra_args)
    : ServerProcess(serverArgv(config_path, extra_args), cwd, port, wait_for_port) {}

ServerProcess::ServerProcess(const std::vector<std::string>& argv, const std::string& cwd, int port,
                             bool wait_for_port)
    : ChildProcess(argv, cwd), port_(port) {
  if (!wait_for_port) return;
  // The server logs the port it bound once it listens; that is the signal.
  const int bound = WaitForBoundPort(*this, 15000);
  // A port given by the caller is kept. With port 0 the logged one is taken, which is still 0 if
  // the server exited or the wait ran out.
  if (port_ == 0) port_ = bound;
}

std::string ServerProcess::Url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string WriteConfig(const std::string& dir, int port, const std::string& storage,
                        const std::string& extra_members) {
  std::string path = dir + "/ombrix.json";
  // The port is written as a JSON string. Nothing is escaped, so `storage` must not need it;
  // `extra_members` is JSON text without a leading comma.
  std::string text = "{\"port\":\"" + std::to_string(port) + "\",\"storage_path\":\"" + storage + "\"";
  if (!extra_members.empty()) text += "," + extra_members;
  text += "}";
  WriteFile(path, text);
  return path;
}

// Returns the first match, ignoring case. A missing header and an empty one both give "", which is
// why HasHeader exists.
std::string HttpReply::Header(std::string_view name) const {
  std::string want = lower(name);
  for (const auto& [k, v] : headers) {
    if (lower(k) == want) return v;
  }
  return "";
}

bool HttpReply::HasHeader(std::string_view name) const {
  std::string want = lower(name);
  for (const auto& [k, v] : headers) {
    if (lower(k) == want) return true;
  }
  return false;
}

HttpReply ParseReply(std::string_view raw, bool head) {
  size_t consumed = 0;
  // All bytes are in hand, so the peer counts as closed and a body without a length is accepted as
  // whole.
  HttpReply reply = parseOne(raw, head, true, &consumed);
  // Interim replies (100 Continue) precede the real one.
  while (reply.ok && reply.status / 100 == 1 && consumed < raw.size()) {
    raw.remove_prefix(consumed);
    reply = parseOne(raw, head, true, &consumed);
  }
  return reply;
}

namespace {

// Reads from `fd` until `done(received, closed)` says so, the peer closes, or the deadline.
template <typename Done>
std::string receive(int fd, int timeout_ms, Done done) {
  std::string received;
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  char buf[65536];
  while (msLeft(deadline) > 0) {
    pollfd p{fd, POLLIN, 0};
    // Polling with the time left keeps the overall deadline even when the peer sends a few bytes
    // at a time.
    int r = poll(&p, 1, msLeft(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    received.append(buf, static_cast<size_t>(n));
    if (done(received)) break;
  }
  return received;
}

}  // namespace

std::string RawExchange(int port, std::string_view request, int timeout_ms) {
  int fd = ConnectLoopback(port, timeout_ms);
  if (fd < 0) return "";
  SendAll(fd, request);
  // Never satisfied, so this reads until the peer closes; a connection kept open costs the full
  // timeout.
  std::string received = receive(fd, timeout_ms, [](const std::string&) { return false; });
  close(fd);
  return received;
}

HttpReply RawRequest(int port, std::string_view request, int timeout_ms, bool head) {
  int fd = ConnectLoopback(port, timeout_ms);
  if (fd < 0) return HttpReply{};
  SendAll(fd, request);
  // A reply that announced its length is whole only once that many bytes are
  // in: until then it is not parsed again, so that a long body is not copied
  // and parsed anew for every piece that arrives.
  size_t whole_at = 0;
  std::string received = receive(fd, timeout_ms, [head, &whole_at](const std::string& so_far) {
    if (so_far.size() < whole_at) return false;
    size_t consumed = 0;
    std::string_view raw = so_far;
    // The peer has not closed yet, so a body without a length is never whole here and reading goes
    // on until the close.
    HttpReply r = parseOne(raw, head, false, &consumed);
    while (r.ok && r.status / 100 == 1 && consumed < raw.size()) {
      raw.remove_prefix(consumed);
      r = parseOne(raw, head, false, &consumed);
    }
    if (r.ok) return r.status / 100 != 1;
    const size_t header_end = raw.find("\r\n\r\n");
    const std::string length = r.Header("Content-Length");
    if (header_end != std::string_view::npos && r.status / 100 != 1 && !r.chunked && !length.empty()) {
      // The offset counts from the start of all received bytes, skipped interim replies included.
      // After a 25-byte "100 Continue", a header end at 80 and a length of 1000 give 25 + 80 + 4 +
      // 1000 = 1109.
      whole_at = (so_far.size() - raw.size()) + header_end + 4 + std::strtoull(length.c_str(), nullptr, 10);
    }
    return false;
  });
  close(fd);
  HttpReply reply = ParseReply(received, head);
  // ParseReply leaves only the last reply in raw; this restores all received bytes, interim
  // replies included.
  reply.raw = received;
  return reply;
}

HttpReply Get(int port, const std::string& target) {
  // Asks the server to close after replying, so a reply without a length also ends promptly. The
  // target is inserted as it stands and must already be encoded.
  return RawRequest(port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
}

HttpReply Post(int port, const std::string& target, std::string_view body) {
  std::string request = "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                        "Content-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
                        "\r\n\r\n";
  // Appended by size, so a body with NUL bytes is sent in full and matches the announced length.
  request.append(body);
  return RawRequest(port, request, 30000);
}

std::string LineAfter(const std::string& out, const std::string& label) {
  auto pos = out.find("\n" + label);
  if (pos == std::string::npos) return "";
  pos += label.size() + 1;
  return out.substr(pos, out.find('\n', pos) - pos);
}

int CountOf(std::string_view text, std::string_view part) {
  if (part.empty()) return 0;
  int n = 0;
  for (size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

bool WaitForText(const std::function<std::string()>& read, std::string_view part, int count,
                 std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (CountOf(read(), part) >= count) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace ombrix::testing
