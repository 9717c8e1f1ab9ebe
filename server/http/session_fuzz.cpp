// Fuzzes the server's request handling: each input is sent as raw bytes to a
// real session of the server over a loopback TCP connection, with the real
// router, handlers and directory store behind it. The client then closes its
// sending side and reads until the server closes.
//
// Properties: nothing crashes; the session ends soon after the client has
// finished; whatever the server sends begins as an HTTP/1.x reply; the storage
// directory holds nothing but items (no temporary is left behind), and the
// file beside it is never touched.
#include "server/http/session.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "base/strings.h"
#include "fuzz/fuzz_support.h"
#include "server/config/config.h"
#include "server/store/dir/directory_store.h"
#include "server/store/item_store.h"

namespace {

namespace fs = std::filesystem;
using namespace ombrix::server;
using Clock = std::chrono::steady_clock;

// An item that inputs can fetch: seeds name it, and it is put back after each run.
constexpr char kKnownId[] = "3f1e0c2a-8b7d-4c1e-9a2b-0c1d2e3f4a5b";
constexpr char kKnownContent[] = "BMknown item content, served to whoever asks first";
// A larger one, sent in several pieces after the part read when it is claimed.
constexpr char kKnownLargeId[] = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
const std::string& knownLargeContent() {
  static const std::string content = [] {
    std::string s;
    for (int i = 0; s.size() < 100000; ++i) s += "piece " + std::to_string(i) + " of a larger item\n";
    return s;
  }();
  return content;
}
constexpr char kSentinelContent[] = "sentinel beside the storage directory";
// Small, so that inputs reach the upload limit.
constexpr int64_t kMaxFileSize = 4096;
// How long a session may take to end after its client finished: several of
// the 2 s deadlines may run one after another, and a loaded machine (sanitizer
// builds beside other work) stretches each of them.
constexpr auto kSessionEndLimit = std::chrono::seconds(20);

bool isItemId(const std::string& name) {
  if (name.size() != 36) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? c != '-' : !ombrix::base::IsLowerHexDigit(c)) return false;
  }
  return true;
}

void writeFile(const std::string& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The server side, alive for the whole fuzzing run.
struct Rig {
  std::string root, store_dir, sentinel;
  net::io_context ioc;
  net::executor_work_guard<net::io_context::executor_type> work{ioc.get_executor()};
  net::thread_pool files{1};  // one thread: a task posted last runs after all before it
  Options options;
  std::unique_ptr<ItemStore> store;
  std::unique_ptr<ServerState> state;
  tcp::acceptor acceptor{ioc};
  std::thread runners[2];

  Rig() {
    char templ[] = "/tmp/ombrix-fuzz-session-XXXXXX";
    root = mkdtemp(templ);
    store_dir = root + "/store";
    sentinel = root + "/sentinel";
    fs::create_directories(store_dir);
    writeFile(sentinel, kSentinelContent);
    Config config = DefaultConfig();
    config.StoragePath = store_dir;
    config.MaxFileSize = kMaxFileSize;
    config.Fsync = false;
    // Deadlines short enough to pass within a run, so that their paths are
    // fuzzed too, and well within kSessionEndLimit.
    config.HeaderTimeout = config.BodyTimeout = config.IdleTimeout = config.SendTimeout = "2s";
    ombrix::base::Result<Options> checked = CheckConfig(config);
    FUZZ_CHECK(checked.ok());
    options = checked.value;
    store = NewDirectoryStore(store_dir, false, files.get_executor());
    state = std::make_unique<ServerState>(options, *store);
    state->idle().Start(ioc.get_executor());
    tcp::endpoint ep(net::ip::address_v4::loopback(), 0);
    acceptor.open(ep.protocol());
    acceptor.bind(ep);
    acceptor.listen();
    for (auto& t : runners) t = std::thread([this] { ioc.run(); });
  }

  // Waits until every task posted to the file pool so far has run.
  void syncFiles() {
    std::promise<void> done;
    net::post(files, [&done] { done.set_value(); });
    done.get_future().wait();
  }
};

Rig& rig() {
  static Rig* r = [] {
    Rig* made = new Rig();  // never destroyed: its threads run until the process exits
    std::atexit([] {
      std::error_code ec;  // a leftover directory in /tmp harms nothing
      fs::remove_all(rig().root, ec);
    });
    return made;
  }();
  return *r;
}

// Waits until the non-blocking connect on `fd` has ended; its outcome as an errno value.
int connectOutcome(int fd) {
  pollfd p{fd, POLLOUT, 0};
  while (::poll(&p, 1, -1) < 0) {
    if (errno != EINTR) return errno;
  }
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
  return err;
}

int connectTo(uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Other programs on the machine may use up loopback ports for a moment: a
  // failed connect is the harness's trouble, not the server's, and is retried.
  // The connect is non-blocking and waited for: libFuzzer's timer signal
  // would interrupt a blocking one, whose connection may then be made all
  // the same and would be taken for the next one.
  for (int attempt = 0;; ++attempt) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    FUZZ_CHECK(fd >= 0 && "the fuzzing process ran out of descriptors: does a session leak its socket?");
    int err = 0;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      err = errno == EINPROGRESS || errno == EINTR ? connectOutcome(fd) : errno;
    }
    if (err == 0) return fd;
    ::close(fd);
    if (attempt == 200) {
      std::fprintf(stderr, "connect to the session's port: %s\n", std::strerror(err));
      ::ombrix::fuzz::FuzzFail(__FILE__, __LINE__, "cannot connect to the server side");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// The server side of the connection `client` made: a connection of an
// earlier attempt that is still queued is closed and passed over.
tcp::socket acceptFrom(int client) {
  sockaddr_in local{};
  socklen_t len = sizeof local;
  FUZZ_CHECK(::getsockname(client, reinterpret_cast<sockaddr*>(&local), &len) == 0);
  while (true) {
    tcp::socket side(net::make_strand(rig().ioc));
    rig().acceptor.accept(side);
    boost::system::error_code ec;  // one reset already has no peer
    const auto peer = side.remote_endpoint(ec);
    if (!ec && peer.port() == ntohs(local.sin_port)) return side;
  }
}

// Sends `input`, half-closes, and reads until the server closes. Returns what came back.
std::string talk(int fd, std::string_view input) {
  std::string received;
  bool sending = true;
  auto deadline = Clock::now() + kSessionEndLimit;
  char buf[16384];
  if (input.empty()) {
    ::shutdown(fd, SHUT_WR);
    sending = false;
  }
  const size_t total = input.size();
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      // Where the exchange stood tells a server that stopped reading from
      // one that stopped answering or never closed. It goes with the
      // failure, which reaches the log even when standard error is closed.
      char what[256];
      std::snprintf(what, sizeof what,
                    "the session did not end after the client finished: %zu of %zu input bytes sent (%s), "
                    "%zu bytes received",
                    total - input.size(), total, sending ? "still sending" : "half-closed", received.size());
      ::ombrix::fuzz::FuzzFail(__FILE__, __LINE__, what);
    }
    pollfd p{fd, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) {
        received.append(buf, static_cast<size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        return received;  // closed or reset by the server
      }
    }
    if (sending && (p.revents & POLLOUT)) {
      ssize_t n = ::send(fd, input.data(), input.size(), MSG_NOSIGNAL);
      if (n > 0) input.remove_prefix(static_cast<size_t>(n));
      if ((n < 0 && errno != EAGAIN && errno != EINTR) || input.empty()) {
        ::shutdown(fd, SHUT_WR);
        sending = false;
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::signal(SIGPIPE, SIG_IGN);  // a write to a closed peer fails instead
  rig();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Rig& r = rig();
  writeFile(r.store_dir + "/" + kKnownId, kKnownContent);
  if (!fs::exists(r.store_dir + "/" + kKnownLargeId)) writeFile(r.store_dir + "/" + kKnownLargeId, knownLargeContent());

  int client = connectTo(r.acceptor.local_endpoint().port());
  auto session = std::make_shared<Session>(acceptFrom(client), *r.state);
  std::weak_ptr<Session> alive = session;
  session->Run();
  session.reset();

  std::string reply = talk(client, ombrix::fuzz::AsText(data, size));
  ::close(client);
  if (!reply.empty()) FUZZ_CHECK(reply.rfind("HTTP/1.1 ", 0) == 0 || reply.rfind("HTTP/1.0 ", 0) == 0);

  // The session goes away once its last handler has run.
  auto deadline = Clock::now() + kSessionEndLimit;
  while (!alive.expired()) {
    FUZZ_CHECK(Clock::now() < deadline && "the session outlived its connection");
    r.syncFiles();
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  r.syncFiles();  // writers dropped by the session are gone too

  for (const auto& entry : fs::directory_iterator(r.store_dir)) {
    std::string name = entry.path().filename().string();
    FUZZ_CHECK(isItemId(name) && "a file that is not an item was left in the store");
    if (name != kKnownId && name != kKnownLargeId) fs::remove(entry.path());
  }
  FUZZ_CHECK(readFile(r.sentinel) == kSentinelContent);
  return 0;
}
