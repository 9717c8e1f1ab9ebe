// The server's life through the built binary: configuration files to start-up
// line, listen errors, the listening socket, and orderly stops on signals.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <functional>
#include <chrono>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "tests/drop_server.h"
#include "tests/harness.h"

namespace ombrix::testing {
namespace {

// Replaces every "$P" in `text` with `port`.
std::string WithPort(std::string text, int port) {
  for (size_t pos; (pos = text.find("$P")) != std::string::npos;) text.replace(pos, 2, std::to_string(port));
  return text;
}

// Waits until `p`'s standard output holds a whole line and returns it.
std::string FirstLine(ServerProcess& p, int timeout_ms = 10000) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    std::string out = p.Stdout();
    size_t nl = out.find('\n');
    if (nl != std::string::npos) return out.substr(0, nl + 1);
    if (std::chrono::steady_clock::now() > deadline) return out;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool WaitUntil(const std::function<bool()>& done, int timeout_ms = 10000) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

const std::regex kLogLine(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} .*\n)");

TEST(ServerStart, ConfigurationFileToStartUpLine) {
  struct Case {
    std::string name;
    std::string file;  // "$P" stands for a free port
    std::string line;
    bool on_port;  // listens on that port
  } const kCases[] = {
      {"every key", R"({"port":"$P","storage_path":"st","max_file_size":123,"retention":"1h"})",
       ":$P (Storage: st, MaxSize: 123 bytes)", true},
      {"port only", R"({"port":"$P"})", ":$P (Storage: , MaxSize: 0 bytes)", true},
      {"names in other case", R"({"PORT":"$P","Storage_Path":"st2","Max_File_Size":77})",
       ":$P (Storage: st2, MaxSize: 77 bytes)", true},
      {"wrong type keeps the empty value", R"({"port":"$P","max_file_size":"10","storage_path":null})",
       ":$P (Storage: , MaxSize: 0 bytes)", true},
      {"port as a number", R"({"port":$P,"storage_path":"st"})", ": (Storage: st, MaxSize: 0 bytes)", false},
      {"byte-order mark", "\xEF\xBB\xBF{\"port\":\"$P\",\"storage_path\":\"st\"}", ": (Storage: , MaxSize: 0 bytes)",
       false},
      {"trailing text", R"({"port":"$P"} x)", ": (Storage: , MaxSize: 0 bytes)", false},
      {"empty file", "", ": (Storage: , MaxSize: 0 bytes)", false},
  };
  for (const Case& c : kCases) {
    TempDir dir;
    const int port = FreePort();
    WriteFile(dir.File("ombrix.json"), WithPort(c.file, port));
    ServerProcess server(dir.path(), dir.File("ombrix.json"), port, c.on_port);
    EXPECT_EQ(FirstLine(server), "Ombrix Daemon listening on " + WithPort(c.line, port) + "\n") << c.name;
    ASSERT_TRUE(server.Running()) << c.name << "\n" << server.Stderr();
    if (c.on_port) {
      EXPECT_EQ(Get(port, "/sentinel").body, "404 page not found\n") << c.name;
    }
    EXPECT_EQ(server.Stop(SIGTERM), 0) << c.name;
    EXPECT_EQ(server.Stderr(), "") << c.name << ": a file that exists logs nothing";
  }
}

TEST(ServerStart, PortOnlyFileStoresIntoTheWorkingDirectory) {
  TempDir dir;
  const int port = FreePort();
  WriteFile(dir.File("ombrix.json"), WithPort(R"({"port":"$P"})", port));
  ServerProcess server(dir.path(), "ombrix.json", port);
  // The limit is 0: only an empty body is taken, and it lands beside the file.
  EXPECT_EQ(Post(port, "/upload", "x").status, 413);
  HttpReply r = Post(port, "/upload", "");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(ListDir(dir.path()), (std::vector<std::string>{r.body, "ombrix.json"}));
  EXPECT_EQ(Get(port, "/download/" + r.body).status, 200);
  EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{"ombrix.json"});
}

TEST(ServerStart, MissingFileMeansDefaults) {
  TempDir dir;
  ServerProcess server(dir.path(), "ombrix.json", 8080, false);
  EXPECT_EQ(FirstLine(server), "Ombrix Daemon listening on :8080 (Storage: ./uploads, MaxSize: 10485760 bytes)\n");
  EXPECT_TRUE(WaitUntil([&] { return server.Stderr().find('\n') != std::string::npos; }));
  const std::string log = server.Stderr();
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Config file not found, using defaults\.\n)")))
      << log;
  struct stat st;
  ASSERT_EQ(::stat(dir.File("uploads").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // Port 8080 may belong to someone else on this machine; then the server
  // must say so and end with status 1.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  if (server.Running()) {
    EXPECT_EQ(server.Stop(SIGTERM), 0);
  } else {
    EXPECT_EQ(server.Wait(1000), 1);
    EXPECT_NE(server.Stderr().find("listen tcp :8080: bind: address already in use\n"), std::string::npos);
  }
}

// A listening IPv4 socket on every interface, holding `port`.
class PortHolder {
 public:
  explicit PortHolder(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 4) == 0;
  }
  ~PortHolder() { ::close(fd_); }
  bool ok() const { return ok_; }

 private:
  int fd_;
  bool ok_ = false;
};

// Runs the server with standard error joined to standard output, so that
// the order of the start-up line and the error shows.
RunResult RunJoined(const std::string& dir, const std::string& config) {
  RunOptions options;
  options.cwd = dir;
  options.timeout_ms = 20000;
  return RunProcess({"/bin/sh", "-c", "exec \"$0\" server -config \"$1\" 2>&1", Binary(), config}, options);
}

TEST(ServerStart, PortAlreadyInUse) {
  for (const std::string holder : {"socket", "another server"}) {
    TempDir dir;
    const int port = FreePort();
    std::unique_ptr<PortHolder> socket_holder;
    std::unique_ptr<ServerProcess> server_holder;
    if (holder == "socket") {
      socket_holder = std::make_unique<PortHolder>(port);
      ASSERT_TRUE(socket_holder->ok());
    } else {
      TempDir other;
      server_holder = std::make_unique<ServerProcess>(other.path(), WriteConfig(other.path(), port, "st"), port);
    }
    RunResult r = RunJoined(dir.path(), WriteConfig(dir.path(), port, "st"));
    EXPECT_EQ(r.status, 1) << holder;
    const std::string p = std::to_string(port);
    EXPECT_TRUE(std::regex_match(
        r.out, std::regex("Ombrix Daemon listening on :" + p + R"( \(Storage: st, MaxSize: 10485760 bytes\)\n)" +
                          R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} listen tcp :)" + p +
                          ": bind: address already in use\n")))
        << holder << "\n" << r.out;
  }
}

TEST(ServerStart, PortTextsThatNameNoPort) {
  struct Case {
    std::string port;
    std::string error;
  } const kCases[] = {
      {"70000", "listen tcp: address 70000: invalid port"},
      {"99999999999999999999", "listen tcp: address 99999999999999999999: invalid port"},
      {"no-such-service", "listen tcp: lookup tcp/no-such-service: unknown port"},
      {"-1", "listen tcp: lookup tcp/-1: unknown port"},
  };
  for (const Case& c : kCases) {
    TempDir dir;
    WriteFile(dir.File("ombrix.json"), "{\"port\":\"" + c.port + "\"}");
    RunResult r = RunJoined(dir.path(), "ombrix.json");
    EXPECT_EQ(r.status, 1) << c.port;
    const std::string line = "Ombrix Daemon listening on :" + c.port + " (Storage: , MaxSize: 0 bytes)\n";
    ASSERT_EQ(r.out.substr(0, line.size()), line) << r.out;
    const std::string log = r.out.substr(line.size());
    EXPECT_TRUE(std::regex_match(log, kLogLine)) << log;
    EXPECT_EQ(log.substr(20), c.error + "\n") << c.port;
  }
}

TEST(ServerStart, ServiceNameIsLookedUp) {
  TempDir dir;
  WriteFile(dir.File("ombrix.json"), R"({"port":"http"})");
  ServerProcess server(dir.path(), "ombrix.json", 80, false);
  EXPECT_EQ(FirstLine(server), "Ombrix Daemon listening on :http (Storage: , MaxSize: 0 bytes)\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  if (!server.Running()) {
    // Port 80 taken or not ours to bind: still the service's port in the error.
    EXPECT_EQ(server.Wait(1000), 1);
    EXPECT_NE(server.Stderr().find("listen tcp :http: bind: "), std::string::npos) << server.Stderr();
    return;
  }
  EXPECT_EQ(Get(80, "/sentinel").body, "404 page not found\n");
  EXPECT_EQ(server.Stop(SIGTERM), 0);
}

TEST(ServerStart, ListensOnIpv6Too) {
  DropServer s;
  Conn c(s.port(), AF_INET6);
  if (!c.ok()) {
    int probe = ::socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    const bool have_ipv6 = probe >= 0 && ::bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(probe);
    if (!have_ipv6) GTEST_SKIP() << "no IPv6 loopback here";
    FAIL() << "the server does not accept on ::1";
  }
  const std::string id = s.Upload("over ipv4");
  ASSERT_TRUE(c.Send(Request("GET", "/download/" + id)));
  EXPECT_EQ(c.Read().body, "over ipv4");
}

TEST(ServerStart, OpenFileLimitIsRaised) {
  DropServer s;
  std::string limits = ReadFile("/proc/" + std::to_string(s.process().pid()) + "/limits");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(limits, m, std::regex(R"(Max open files\s+(\S+)\s+(\S+))"))) << limits;
  EXPECT_EQ(m[1], m[2]) << "soft limit up to the hard one";
}

TEST(ServerStop, SignalsEndWithStatusZero) {
  for (int sig : {SIGTERM, SIGINT}) {
    DropServer s;
    const std::string id = s.Upload("survives the restart");
    Conn idle(s.port());
    Conn used(s.port());
    ASSERT_TRUE(used.Send(Request("GET", "/nothing")));
    EXPECT_EQ(used.Read().status, 404);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(s.process().Stop(sig), 0) << sig;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4)) << "idle clients do not delay it";
    bool closed = false;
    idle.ReadToClose(&closed, 2000);
    EXPECT_TRUE(closed) << sig;
    EXPECT_EQ(s.Stored(), std::vector<std::string>{id}) << "items stay on disk";
  }
}

TEST(ServerStop, RequestInFlightIsFinished) {
  DropServer s;
  Conn c(s.port());
  ASSERT_TRUE(c.Send("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nfirst"));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ::kill(s.process().pid(), SIGTERM);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(s.process().Running());
  EXPECT_FALSE(Conn(s.port()).ok()) << "no longer accepting";
  ASSERT_TRUE(c.Send("-half"));
  HttpReply r = c.Read();
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.Header("Connection"), "close");
  EXPECT_EQ(s.process().Wait(5000), 0);
  EXPECT_EQ(ReadFile(s.storage() + "/" + r.body), "first-half");
}

TEST(ServerStop, StalledRequestDelaysTheStopOnlyBriefly) {
  DropServer s;
  Conn c(s.port());
  ASSERT_TRUE(c.Send("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nnever"));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(s.process().Stop(SIGTERM, 15000), 0);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::seconds(4));
  EXPECT_LT(took, std::chrono::seconds(8));
  EXPECT_TRUE(s.Stored().empty()) << "the unfinished upload left nothing";
}

}  // namespace
}  // namespace ombrix::testing
