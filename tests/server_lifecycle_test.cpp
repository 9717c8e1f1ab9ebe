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

// Waits until `p`'s standard output holds a whole line and returns it.
std::string FirstLine(ServerProcess& p, int timeout_ms = 10000) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    std::string out = p.Stdout();
    size_t nl = out.find('\n');
    if (nl != std::string::npos) return out.substr(0, nl + 1);
    // On timeout the partial text goes back, so the caller's comparison fails and shows what did
    // arrive.
    if (std::chrono::steady_clock::now() > deadline) return out;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// The members besides "port" that keep the defaults line out of the log.
constexpr char kOtherKeys[] = R"("storage_path":"st","max_file_size":0,"retention":"1h")";

// The stamp takes 20 characters: 10 for the date, a space, 8 for the time, a space. The dot
// matches no line break, so a full match means exactly one line.
const std::regex kLogLine(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} .*\n)");

// Runs the server with standard error joined to standard output, so that
// the order of the start-up line and the error shows.
RunResult RunJoined(const std::string& dir, const std::string& config) {
  RunOptions options;
  options.cwd = dir;
  // Puts an end to a run in which the server accepts the file, against expectation, and goes on
  // serving.
  options.timeout_ms = 20000;
  // exec lets the server take the shell's place, so the status is its own. The binary and the file
  // name go in as $0 and $1 and need no quoting of their own.
  return RunProcess({"/bin/sh", "-c", "exec \"$0\" server -config \"$1\" 2>&1", Binary(), config}, options);
}

// The log's lines without their time stamps; every line must carry one.
std::string Untimed(const std::string& log) {
  std::string out;
  size_t pos = 0;
  while (pos < log.size()) {
    size_t nl = log.find('\n', pos);
    // A last line without a newline is still taken, and then fails the match, which requires one.
    if (nl == std::string::npos) nl = log.size();
    const std::string line = log.substr(pos, nl - pos + 1);
    EXPECT_TRUE(std::regex_match(line, kLogLine)) << line;
    // Drops the stamp. The min keeps substr from throwing on a line shorter than 20 characters.
    out += line.substr(std::min<size_t>(20, line.size()));
    pos = nl + 1;
  }
  return out;
}

TEST(ServerStart, ConfigurationFileToStartUpLine) {
  struct Case {
    std::string name;
    std::string file;
    std::string line;
    std::string log;  // after the bound-port line's removal
  } const kCases[] = {
      {"every key", R"({"port":"0","storage_path":"st","max_file_size":123,"retention":"1h"})",
       ":0 (Storage: st, MaxSize: 123 bytes)", ""},
      {"port only", R"({"port":"0"})", ":0 (Storage: ./uploads, MaxSize: 10485760 bytes)",
       "Config: ombrix.json: defaults used for storage_path, max_file_size, retention\n"},
      {"names in other case", R"({"PORT":"0","Storage_Path":"st2","Max_File_Size":77,"RETENTION":"2h"})",
       ":0 (Storage: st2, MaxSize: 77 bytes)", ""},
      {"null takes the default", R"({"port":"0","storage_path":null,"max_file_size":5,"retention":"1h"})",
       ":0 (Storage: ./uploads, MaxSize: 5 bytes)", "Config: ombrix.json: defaults used for storage_path\n"},
      {"unknown member", R"({"port":"0","storage_path":"st","max_file_size":5,"retention":"1h","colour":1})",
       ":0 (Storage: st, MaxSize: 5 bytes)", "Config warning: ombrix.json: unknown member \"colour\" ignored\n"},
  };
  for (const Case& c : kCases) {
    TempDir dir;
    WriteFile(dir.File("ombrix.json"), c.file);
    ServerProcess server(dir.path(), "ombrix.json", 0);
    ASSERT_GT(server.port(), 0) << c.name << "\n" << server.Stderr();
    EXPECT_EQ(FirstLine(server), "Ombrix Daemon listening on " + c.line + "\n") << c.name;
    EXPECT_EQ(Get(server.port(), "/sentinel").body, "404 page not found\n") << c.name;
    EXPECT_EQ(server.Stop(SIGTERM), 0) << c.name;
    // The bound address comes once the socket listens, then where the
    // store's syncs go (io_uring, or the file pool and why, which depends on
    // the machine).
    std::string log = Untimed(server.Stderr());
    static const std::regex kSyncs(R"(Disk syncs: (io_uring|the file pool( \(.+\))?)\n$)");
    std::smatch syncs;
    EXPECT_TRUE(std::regex_search(log, syncs, kSyncs)) << c.name << "\n" << log;
    log.resize(log.size() - syncs.length(0));
    EXPECT_EQ(log, c.log + "Bound to [::]:" + std::to_string(server.port()) + "\n") << c.name;
  }
}

// The reason is compared as a whole, which also fixes what it leaves out: for the Redis address it
// quotes the port 99999 but not the password before it.
TEST(ServerStart, ConfigurationThatCannotBeMeantStopsTheServer) {
  struct Case {
    std::string file;
    std::string reason;
  } const kCases[] = {
      {R"({"port":"0","retention":"7d"})", R"("retention": unknown unit "d" in duration "7d")"},
      {R"({"port":8080})", R"("port": must be a string, not a number)"},
      {R"({"port":"0","retention":"0"})", R"("retention": must be more than zero, not "0")"},
      {R"({"port":"0","retention":"-1h"})", R"("retention": must be more than zero, not "-1h")"},
      {R"({"port":"0","max_file_size":"10"})", R"("max_file_size": must be an integer, not a string)"},
      {R"({"port":"0","max_file_size":-5})", R"("max_file_size": must not be negative)"},
      {R"({"port":"0","storage_path":""})", R"("storage_path": must not be empty)"},
      {R"({"port":"0","header_timeout":"1x"})", R"("header_timeout": unknown unit "x" in duration "1x")"},
      {R"({"port":"0","max_storage":1.5})", R"("max_storage": must be an integer without fraction or exponent)"},
      {R"({"port":"0","store":"redis://:hunter2@h:99999"})", R"("store": invalid port "99999")"},
      {R"({"port":"0","store":"redis://h","max_storage":5})",
       R"("max_storage": cannot be kept with a Redis store, which other servers share)"},
      {"{\"port\":\"0\",", "not well-formed JSON: the text ends too early"},
      {"\xEF\xBB\xBF{\"port\":\"0\"}", "not well-formed JSON: a byte-order mark at the start"},
      {"", "not well-formed JSON: no value at all"},
      {"[]", "the top level is an array, not an object"},
  };
  for (const Case& c : kCases) {
    TempDir dir;
    WriteFile(dir.File("ombrix.json"), c.file);
    RunResult r = RunJoined(dir.path(), "ombrix.json");
    EXPECT_EQ(r.status, 1) << c.file;
    // One line, and nothing before it: the server never started.
    EXPECT_EQ(Untimed(r.out), "Config error: ombrix.json: " + c.reason + "\n") << c.file;
    // No storage directory may appear, neither the default nor a named one: a rejected file ends
    // the run before one is made.
    EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{"ombrix.json"}) << c.file << ": no directory made";
  }
  // A configuration file that is a directory cannot be read.
  TempDir dir;
  ::mkdir(dir.File("ombrix.json").c_str(), 0755);
  RunResult r = RunJoined(dir.path(), "ombrix.json");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(Untimed(r.out), "Config error: ombrix.json: cannot read: is a directory\n");
}

TEST(ServerStart, MissingFileMeansDefaults) {
  TempDir dir;
  // The file named here does not exist, and 8080 is the built-in default, so unlike elsewhere the
  // port cannot be chosen by the system.
  ServerProcess server(dir.path(), "ombrix.json", 8080, false);
  EXPECT_EQ(FirstLine(server), "Ombrix Daemon listening on :8080 (Storage: ./uploads, MaxSize: 10485760 bytes)\n");
  // Port 8080 may belong to someone else on this machine; then the server
  // must say so and end with status 1. Either way the log tells.
  const int bound = WaitForBoundPort(server);
  const std::string log = server.Stderr();
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Config file not found, using defaults\.\n)")))
      << log;
  struct stat st;
  // Checked whether or not the port was free: the directory is made even if listening then fails.
  ASSERT_EQ(::stat(dir.File("uploads").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  if (bound != 0) {
    EXPECT_EQ(bound, 8080);
    EXPECT_EQ(server.Stop(SIGTERM), 0);
  } else {
    EXPECT_EQ(server.Wait(5000), 1);
    EXPECT_NE(server.Stderr().find("Cannot listen on :8080: bind: address already in use\n"), std::string::npos);
  }
}

// A listening IPv4 socket on every interface, on a port the system picks.
class PortHolder {
 public:
  PortHolder() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t len = sizeof a;
    // The && chain stops at the first failure. getsockname comes last, since it overwrites a with
    // the port chosen at bind; before that the field is 0.
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 4) == 0 &&
          ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0;
    port_ = ntohs(a.sin_port);
  }
  // Until this close the port stays taken, so the object has to outlive the server run that is
  // meant to fail.
  ~PortHolder() { ::close(fd_); }
  bool ok() const { return ok_; }
  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
  bool ok_ = false;
};


TEST(ServerStart, PortAlreadyInUse) {
  for (const std::string holder : {"socket", "another server"}) {
    TempDir dir;
    TempDir other;
    int port = 0;
    std::unique_ptr<PortHolder> socket_holder;
    std::unique_ptr<ServerProcess> server_holder;
    if (holder == "socket") {
      socket_holder = std::make_unique<PortHolder>();
      ASSERT_TRUE(socket_holder->ok());
      port = socket_holder->port();
    } else {
      server_holder = std::make_unique<ServerProcess>(other.path(), WriteConfig(other.path(), 0, "st"), 0);
      port = server_holder->port();
      ASSERT_GT(port, 0) << server_holder->Stderr();
    }
    RunResult r = RunJoined(dir.path(), WriteConfig(dir.path(), port, "st"));
    EXPECT_EQ(r.status, 1) << holder;
    const std::string p = std::to_string(port);
    // A server that cannot listen never says it does: the error is all.
    EXPECT_TRUE(std::regex_match(r.out, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Cannot listen on :)" + p +
                                                   ": bind: address already in use\n")))
        << holder << "\n" << r.out;
  }
}

TEST(ServerStart, PortTextsThatNameNoPort) {
  struct Case {
    std::string port;
    std::string error;
  } const kCases[] = {
      {"70000", "Cannot listen on :70000: port out of range"},
      {"99999999999999999999", "Cannot listen on :99999999999999999999: port out of range"},
      {"no-such-service", "Cannot listen on :no-such-service: neither a port number nor a known service name"},
      {"-1", "Cannot listen on :-1: neither a port number nor a known service name"},
  };
  for (const Case& c : kCases) {
    TempDir dir;
    WriteFile(dir.File("ombrix.json"), "{\"port\":\"" + c.port + "\"," + kOtherKeys + "}");
    RunResult r = RunJoined(dir.path(), "ombrix.json");
    EXPECT_EQ(r.status, 1) << c.port;
    EXPECT_EQ(r.out.find("Ombrix Daemon listening"), std::string::npos) << r.out;
    const std::string& log = r.out;
    EXPECT_TRUE(std::regex_match(log, kLogLine)) << log;
    EXPECT_EQ(log.substr(20), c.error + "\n") << c.port;
  }
}

TEST(ServerStart, AProbeAddressThatCannotBeListenedOnStopsTheStart) {
  TempDir dir;
  for (const std::string& address : {std::string("no-port"), std::string("::1:9100"), std::string("127.0.0.1:70000")}) {
    RunResult r = RunJoined(dir.path(), WriteConfig(dir.path(), 0, "st", "\"metrics_listen_address\":\"" + address + "\""));
    EXPECT_EQ(r.status, 1) << address << "\n" << r.out;
    EXPECT_NE(r.out.find("Cannot listen for probes on " + address + ": "), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Ombrix Daemon listening"), std::string::npos) << r.out;
  }
}

TEST(ServerStart, ServiceNameIsLookedUp) {
  TempDir dir;
  WriteFile(dir.File("ombrix.json"), std::string(R"({"port":"http",)") + kOtherKeys + "}");
  ServerProcess server(dir.path(), "ombrix.json", 80, false);
  if (WaitForBoundPort(server) == 0) {
    // Port 80 taken or not ours to bind: still the service's port in the error.
    EXPECT_EQ(server.Wait(5000), 1);
    EXPECT_NE(server.Stderr().find("Cannot listen on :http: bind: "), std::string::npos) << server.Stderr();
    return;
  }
  EXPECT_EQ(FirstLine(server), "Ombrix Daemon listening on :http (Storage: st, MaxSize: 0 bytes)\n");
  EXPECT_NE(server.Stderr().find(" Bound to [::]:80\n"), std::string::npos) << server.Stderr();
  EXPECT_EQ(Get(80, "/sentinel").body, "404 page not found\n");
  EXPECT_EQ(server.Stop(SIGTERM), 0);
}

TEST(ServerStart, ListensOnIpv6Too) {
  DropServer s;
  Conn c(s.port(), AF_INET6);
  if (!c.ok()) {
    // Tells a machine without IPv6 from a server that ignores it: binding a socket to ::1 works
    // only where that address exists. The port stays 0, so it cannot clash with another.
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
  // Kept in a variable, as the smatch points into this string.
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
    // Afterwards this connection is idle too, but between requests, whereas the other has sent
    // none.
    ASSERT_TRUE(used.Send(Request("GET", "/nothing")));
    EXPECT_EQ(used.Read().status, 404);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(s.process().Stop(sig), 0) << sig;
    // No more than the time a stalled upload is granted in the last test, so idle connections must
    // be closed without that wait.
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
  // Five of ten bytes; the other five follow after the signal and make first-half.
  ASSERT_TRUE(c.Send("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nfirst"));
  // Gives the server time to read the header, as a request not yet begun would not be one in
  // flight.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ::kill(s.process().pid(), SIGTERM);
  // Time for the signal to take effect, before the checks that the server no longer accepts but
  // has not ended.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(s.process().Running());
  EXPECT_FALSE(Conn(s.port()).ok()) << "no longer accepting";
  ASSERT_TRUE(c.Send("-half"));
  HttpReply r = c.Read();
  ASSERT_EQ(r.status, 200) << r.raw;
  // The client did not ask for it; the server announces the close because it is stopping.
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
  // Allows 15 seconds, well over the 8 permitted below, so that a late stop fails on the measured
  // time and not here.
  EXPECT_EQ(s.process().Stop(SIGTERM, 15000), 0);
  const auto took = std::chrono::steady_clock::now() - start;
  // The lower bound shows that the server waited for the missing five bytes, the upper that it
  // gave up on them.
  EXPECT_GE(took, std::chrono::seconds(4));
  EXPECT_LT(took, std::chrono::seconds(8));
  EXPECT_TRUE(s.Stored().empty()) << "the unfinished upload left nothing";
}

}  // namespace
}  // namespace ombrix::testing
