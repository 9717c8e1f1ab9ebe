// The limit per client against real, non-loopback addresses: the server runs
// in a network namespace of the test's own, reached over a veth pair whose
// near end holds several client addresses. Needs root and `ip` (iproute2);
// skipped, saying why, where either is missing or the namespace cannot be
// made.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tests/drop_server.h"
#include "tests/harness.h"

namespace ombrix::testing {
namespace {

using Clock = std::chrono::steady_clock;

const char* IpTool() {
  for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
    if (::access(p, X_OK) == 0) return p;
  }
  return nullptr;
}

// A namespace with one end of a veth pair in it; the other end stays here.
// Both ends get every address given; the namespace goes (and the pair with
// it) when this does.
class Namespace {
 public:
  Namespace() : name_("ombrix-t" + std::to_string(::getpid())) {
    const std::string id = std::to_string(::getpid() % 100000);
    near_ = "omb" + id + "h";
    far_ = "omb" + id + "n";
  }
  ~Namespace() {
    if (made_) RunProcess({ip_, "netns", "del", name_});
  }

  // Makes it; "" on success, else what failed.
  std::string Make(const std::vector<std::string>& near_addresses, const std::vector<std::string>& far_addresses) {
    ip_ = IpTool() ? IpTool() : "";
    if (ip_.empty()) return "ip (iproute2) is not installed";
    if (::geteuid() != 0) return "needs root";
    if (RunProcess({ip_, "netns", "add", name_}).status != 0) return "cannot make a network namespace";
    made_ = true;
    std::vector<std::vector<std::string>> steps = {
        {ip_, "link", "add", near_, "type", "veth", "peer", "name", far_},
        {ip_, "link", "set", far_, "netns", name_},
        {ip_, "-n", name_, "link", "set", "lo", "up"},
    };
    // No duplicate address detection: the addresses are usable at once.
    for (const std::string& a : near_addresses) steps.push_back(addressStep("", a, near_));
    for (const std::string& a : far_addresses) steps.push_back(addressStep(name_, a, far_));
    steps.push_back({ip_, "link", "set", near_, "up"});
    steps.push_back({ip_, "-n", name_, "link", "set", far_, "up"});
    for (const auto& step : steps) {
      RunResult r = RunProcess(step);
      if (r.status != 0) return "`" + joined(step) + "` failed: " + r.err;
    }
    return "";
  }

  // `argv` run inside the namespace.
  std::vector<std::string> Inside(const std::vector<std::string>& argv) const {
    std::vector<std::string> out = {ip_, "netns", "exec", name_};
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
  }

 private:
  std::vector<std::string> addressStep(const std::string& ns, const std::string& address, const std::string& dev) {
    std::vector<std::string> step = {ip_};
    if (!ns.empty()) step.insert(step.end(), {"-n", ns});
    const bool v6 = address.find(':') != std::string::npos;
    step.insert(step.end(), {v6 ? "-6" : "-4", "addr", "add", address, "dev", dev});
    if (v6) step.push_back("nodad");
    return step;
  }
  static std::string joined(const std::vector<std::string>& argv) {
    std::string out;
    for (const std::string& a : argv) out += (out.empty() ? "" : " ") + a;
    return out;
  }

  std::string ip_;
  std::string name_, near_, far_;
  bool made_ = false;
};

// A connection from `source` to `target`:`port` (IPv4 or IPv6 literals).
class Client {
 public:
  Client(const std::string& source, const std::string& target, int port)
      : fd_(ConnectFrom(source, target, port)), ok_(fd_ >= 0) {}
  ~Client() { ::close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool ok() const { return ok_; }
  // Sends `request` and reads until its reply's header is in or the server
  // closes; the reply's text ("" when it closed without one).
  std::string Exchange(const std::string& request) {
    if (!SendAll(fd_, request)) return "";
    std::string got;
    char buf[4096];
    for (auto deadline = Clock::now() + std::chrono::seconds(10); Clock::now() < deadline;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
      const size_t end = got.find("\r\n\r\n");
      if (end != std::string::npos) {
        HttpReply h = ParseReply(std::string_view(got).substr(0, end + 4), true);
        if (!h.HasHeader("Content-Length") || got.size() >= end + 4 + std::stoul(h.Header("Content-Length"))) break;
      }
    }
    return got;
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

std::string Get(const std::string& target) {
  return "GET " + target + " HTTP/1.1\r\nHost: drop\r\n\r\n";
}

int StatusOf(const std::string& reply) { return reply.empty() ? 0 : ParseReply(reply).status; }

// Three addresses of one IPv6 /64 are one client; another /64 is another;
// each IPv4 address is one. Over its share a client's connection is closed
// before a byte of it is read, while other clients are served.
TEST(ServerPerClientLimit, CountsByAddressAndIPv6Slash64OverRealInterfaces) {
  Namespace ns;
  const std::string why = ns.Make({"10.213.0.1/24", "10.213.0.3/24", "fd5e:1:2:3::1/64", "fd5e:1:2:3::99/64",
                                   "fd5e:1:2:3:aaaa::7/64", "fd5e:1:2:4::1/64"},
                                  {"10.213.0.2/24", "fd5e:1:2:3::2/64", "fd5e:1:2:4::2/64"});
  if (!why.empty()) GTEST_SKIP() << why;
  TempDir dir;
  const std::string store = dir.File("store");
  const std::string config =
      WriteConfig(dir.path(), 0, store, R"("max_file_size":1000,"retention":"24h","max_connections_per_client":2)");
  ServerProcess server(ns.Inside({Binary(), "server", "-config", config}), dir.path(), 0, true);
  const int port = server.port();
  ASSERT_GT(port, 0) << server.Stderr();

  struct Step {
    const char* source;
    const char* target;
    bool served;
  } const kSteps[] = {
      {"fd5e:1:2:3::1", "fd5e:1:2:3::2", true},
      {"fd5e:1:2:3::99", "fd5e:1:2:3::2", true},
      {"fd5e:1:2:3:aaaa::7", "fd5e:1:2:3::2", false},  // the third of one /64
      {"fd5e:1:2:4::1", "fd5e:1:2:4::2", true},        // another /64
      {"10.213.0.1", "10.213.0.2", true},
      {"10.213.0.1", "10.213.0.2", true},
      {"10.213.0.1", "10.213.0.2", false},  // the third of one address
      {"10.213.0.3", "10.213.0.2", true},   // another address
  };
  std::vector<std::unique_ptr<Client>> held;
  int refused = 0;
  for (const Step& s : kSteps) {
    held.push_back(std::make_unique<Client>(s.source, s.target, port));
    ASSERT_TRUE(held.back()->ok()) << s.source;
    const std::string reply = held.back()->Exchange(Get("/nothing"));
    EXPECT_EQ(StatusOf(reply), s.served ? 404 : 0) << s.source << "\n" << reply;
    refused += !s.served;
  }
  // The metrics say so, asked by a client that still has room.
  Client asker("fd5e:1:2:4::1", "fd5e:1:2:4::2", port);
  const std::string page = asker.Exchange(Get("/metrics"));
  EXPECT_NE(page.find("ombrix_connections_refused_total{limit=\"per_client\"} " + std::to_string(refused) + "\n"),
            std::string::npos)
      << page;
  // A client that lets one go has its place again.
  held.erase(held.begin());
  std::string reply;
  for (auto deadline = Clock::now() + std::chrono::seconds(10); Clock::now() < deadline;) {
    Client again("fd5e:1:2:3:aaaa::7", "fd5e:1:2:3::2", port);
    reply = again.Exchange(Get("/nothing"));
    if (StatusOf(reply) == 404) break;
  }
  EXPECT_EQ(StatusOf(reply), 404) << reply;
  EXPECT_TRUE(server.Running()) << server.Stderr();
}

}  // namespace
}  // namespace ombrix::testing
