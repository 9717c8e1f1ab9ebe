// What an operator runs the server with, through the built binary: a bind
// address, the health check and the metrics page.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/drop_server.h"
#include "tests/harness.h"

namespace ombrix::testing {
namespace {

// Whether a TCP connection to `address`:`port` is accepted.
bool Reachable(const std::string& address, int port) {
  // One zeroed buffer serves both families, with v4 and v6 as two views of it. Zeroing it leaves
  // the flow and scope fields of an IPv6 address at 0.
  sockaddr_storage ss{};
  socklen_t len = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof *v4;
  } else if (::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof *v6;
  } else {
    return false;
  }
  // The length passed to connect is that of the family filled in above, not of the whole buffer.
  // Nothing is sent, so the server just sees a client come and go.
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0;
  ::close(fd);
  return ok;
}

// Binding to ::1 with port 0 lets the kernel pick a free port, so the check cannot clash with a
// running service. It fails where IPv6 is switched off, either at the socket call or at the bind.
bool HaveIpv6Loopback() {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  const bool ok = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

TEST(ServerListenAddress, ListensOnlyWhereItIsTold) {
  struct Case {
    std::string address;
    std::string shown;      // in the start-up line, before ":0"
    std::string bound;      // the bound-port line, before the port
    std::string reachable;  // an address that reaches it
    std::string not_reachable;
  } const kCases[] = {
      {"127.0.0.1", "127.0.0.1", "127.0.0.1:", "127.0.0.1", "127.0.0.2"},
      {"::1", "[::1]", "[::1]:", "::1", "127.0.0.1"},
      {"", "", "[::]:", "127.0.0.2", ""},  // every interface, as without the key
  };
  for (const Case& c : kCases) {
    // A machine without an IPv6 loopback would fail this case for a reason that has nothing to do
    // with the server.
    if (c.address == "::1" && !HaveIpv6Loopback()) continue;
    TempDir dir;
    // An empty address leaves the key out altogether, so the last case tests the default and not
    // an empty string. Port "0" lets the kernel choose, which is why the start-up line shows ":0"
    // and the real port appears only in the bound-port line.
    WriteFile(dir.File("ombrix.json"), "{\"port\":\"0\",\"storage_path\":\"st\",\"max_file_size\":10,\"retention\":\"1h\"" +
                                           (c.address.empty() ? "" : ",\"listen_address\":\"" + c.address + "\"") + "}");
    ServerProcess server(dir.path(), "ombrix.json", 0);
    ASSERT_GT(server.port(), 0) << c.address << "\n" << server.Stderr();
    EXPECT_EQ(server.Stdout(), "Ombrix Daemon listening on " + c.shown + ":0 (Storage: st, MaxSize: 10 bytes)\n");
    // A search rather than an equality, so other text may stand before the message and around its
    // line.
    EXPECT_NE(server.Stderr().find(" Bound to " + c.bound + std::to_string(server.port()) + "\n"), std::string::npos)
        << server.Stderr();
    EXPECT_TRUE(Reachable(c.reachable, server.port())) << c.address;
    if (!c.not_reachable.empty()) {
      EXPECT_FALSE(Reachable(c.not_reachable, server.port())) << c.address << " must not be reachable on "
                                                               << c.not_reachable;
    }
    EXPECT_EQ(server.Stop(SIGTERM), 0);
  }
}

TEST(ServerListenAddress, HostNamesAreLookedUp) {
  TempDir dir;
  WriteFile(dir.File("ombrix.json"),
            R"({"port":"0","storage_path":"st","max_file_size":10,"retention":"1h","listen_address":"localhost"})");
  ServerProcess server(dir.path(), "ombrix.json", 0);
  ASSERT_GT(server.port(), 0) << server.Stderr();
  EXPECT_EQ(server.Stdout(), "Ombrix Daemon listening on localhost:0 (Storage: st, MaxSize: 10 bytes)\n");
  EXPECT_TRUE(Reachable("127.0.0.1", server.port()) || Reachable("::1", server.port()));
  EXPECT_FALSE(Reachable("127.0.0.2", server.port()));

  // The .invalid domain is reserved and never resolves, so the lookup is sure to fail. RunProcess
  // fits here because this server is expected to exit by itself, with status 1.
  WriteFile(dir.File("bad.json"),
            R"({"port":"0","storage_path":"st","max_file_size":10,"retention":"1h","listen_address":"no-such-host.invalid"})");
  RunOptions options;
  options.cwd = dir.path();
  RunResult r = RunProcess({Binary(), "server", "-config", "bad.json"}, options);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(" Cannot listen on no-such-host.invalid:0: no address for the host name\n"), std::string::npos)
      << r.err;
}

// Each probe gets a connection of its own that ends with the reply. The last argument marks a HEAD
// request, whose reply has no body even if its header gives a length.
HttpReply Probe(int port, const std::string& method, const std::string& target) {
  return RawRequest(port, Request(method, target, "", "Connection: close\r\n"), 10000, method == "HEAD");
}

TEST(ServerHealth, AnswersOkAndIsNeverLogged) {
  DropServer s;
  const std::string id = s.Upload("untouched");
  const std::string log_before = s.process().Stderr();
  HttpReply r = Probe(s.port(), "GET", "/healthz");
  EXPECT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body, "ok\n");
  EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.Header("Cache-Control"), "no-store");
  EXPECT_EQ(Probe(s.port(), "HEAD", "/healthz").status, 200);
  HttpReply post = Probe(s.port(), "POST", "/healthz");
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.Header("Allow"), "GET, HEAD");
  EXPECT_EQ(Probe(s.port(), "GET", "/healthz/").status, 404);
  // The whole log is compared, so a line from any probe would show, the refused POST and the
  // unknown path included. The download has to come after this, since it logs a line of its own.
  EXPECT_EQ(s.process().Stderr(), log_before) << "probes are not logged";
  EXPECT_EQ(s.Stored(), std::vector<std::string>{id});
  EXPECT_EQ(Get(s.port(), "/download/" + id).body, "untouched");
}

// With "metrics_listen_address" the probes have an address of their own,
// and the drop port no longer shows the counters.
TEST(ServerProbes, MetricsCanLiveOnAListenerOfTheirOwn) {
  DropServer s("\"max_file_size\":1000,\"retention\":\"24h\",\"metrics_listen_address\":\"127.0.0.1:0\"");
  ASSERT_TRUE(s.WaitForLog("Probes (/metrics, /healthz) on 127.0.0.1:")) << s.process().Stderr();
  const std::string log = s.process().Stderr();
  const size_t at = log.find("Probes (/metrics, /healthz) on 127.0.0.1:");
  const int probes = std::stoi(log.substr(log.find(':', at + 31) + 1));
  ASSERT_GT(probes, 0) << log;

  HttpReply metrics = Probe(probes, "GET", "/metrics");
  EXPECT_EQ(metrics.status, 200) << metrics.raw;
  EXPECT_NE(metrics.body.find("ombrix_uploads_total"), std::string::npos) << metrics.body;
  EXPECT_EQ(Probe(probes, "GET", "/healthz").body, "ok\n");
  HttpReply head = Probe(probes, "HEAD", "/metrics");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  // Nothing but the probes there: no page, no drops.
  EXPECT_EQ(Probe(probes, "GET", "/").status, 404);
  EXPECT_EQ(Probe(probes, "GET", "/download/" + std::string(36, 'a')).status, 404);
  EXPECT_EQ(Post(probes, "/upload", "x").status, 404);

  // The drop port keeps /healthz for load balancers, and shows no counters.
  EXPECT_EQ(Probe(s.port(), "GET", "/metrics").status, 404);
  EXPECT_EQ(Probe(s.port(), "GET", "/healthz").status, 200);
  const std::string id = s.Upload("counted");
  EXPECT_NE(Probe(probes, "GET", "/metrics").body.find("ombrix_uploads_total 1\n"), std::string::npos);
  EXPECT_FALSE(id.empty());
}

TEST(ServerHealth, StoreThatCannotTakeAnUploadIs503) {
  DropServer s;
  std::filesystem::remove_all(s.storage());
  HttpReply r = Probe(s.port(), "GET", "/healthz");
  EXPECT_EQ(r.status, 503) << r.raw;
  EXPECT_EQ(r.reason, "Service Unavailable");
  // The client learns no path; the log has the reason, once however often
  // it is asked, and the recovery once.
  EXPECT_EQ(r.body, "storage unavailable\n");
  EXPECT_EQ(r.body.find(s.storage()), std::string::npos);
  EXPECT_EQ(Probe(s.port(), "GET", "/healthz").status, 503);
  ::mkdir(s.storage().c_str(), 0755);
  EXPECT_EQ(Probe(s.port(), "GET", "/healthz").status, 200);
  EXPECT_EQ(Probe(s.port(), "GET", "/healthz").status, 200);
  const std::string log = s.process().Stderr();
  const std::string down = "Health: storage unavailable: storage directory " + s.storage() + ": no such file or directory\n";
  EXPECT_EQ(DropServer::Count(log, down), 1) << log;
  EXPECT_EQ(DropServer::Count(log, "Health: storage available again\n"), 1) << log;
}

// The samples of a metrics page: "name{labels}" to value; comments checked.
std::map<std::string, std::string> Samples(const std::string& page) {
  std::map<std::string, std::string> out;
  size_t pos = 0;
  while (pos < page.size()) {
    size_t nl = page.find('\n', pos);
    EXPECT_NE(nl, std::string::npos) << "every line ends in a newline";
    // Without this break, npos + 1 would wrap to 0 and the loop would start over at the top of the
    // page.
    if (nl == std::string::npos) break;
    const std::string line = page.substr(pos, nl - pos);
    pos = nl + 1;
    // Only these two kinds of comment are skipped. Any other line goes on to be split as a sample.
    if (line.rfind("# HELP ", 0) == 0 || line.rfind("# TYPE ", 0) == 0) continue;
    // The last space is the separator because label values may hold spaces. The line
    // `ombrix_refusals_total{reason="method"} 1` gives everything up to the brace as the key and
    // "1" as the value.
    const size_t sp = line.rfind(' ');
    EXPECT_NE(sp, std::string::npos) << line;
    if (sp != std::string::npos) out[line.substr(0, sp)] = line.substr(sp + 1);
  }
  return out;
}

// Runs Debian's parser of the exposition format over `page`, where it is installed.
std::string PythonParse(const std::string& page) {
  // Prints one line per sample, such as "counter ombrix_uploads_total {} 2", with the labels
  // sorted so that their order on the page does not matter. A failed run returns its error text
  // instead, which lets the caller tell a missing module from a page that does not parse.
  RunOptions options;
  options.stdin_data = page;
  RunResult r = RunProcess(
      {"/usr/bin/python3", "-c",
       "import sys\n"
       "from prometheus_client.parser import text_string_to_metric_families as parse\n"
       "for f in parse(sys.stdin.read()):\n"
       "    for s in f.samples:\n"
       "        print(f.type, s.name, dict(sorted(s.labels.items())), int(s.value))\n"},
      options);
  return r.status == 0 ? r.out : "parser failed: " + r.err;
}

// The uploads add 5 + 7 = 12 bytes and the one delivery 5. The 404 for /nothing on the held
// connection must not count as not_found, which stays at 2.
TEST(ServerMetrics, CountsAKnownSequence) {
  DropServer s("\"max_file_size\":100,\"retention\":\"24h\"");
  const std::string a = s.Upload("12345");
  s.Upload("1234567");
  EXPECT_EQ(Get(s.port(), "/download/" + a).body, "12345");
  EXPECT_EQ(Get(s.port(), "/download/" + a).status, 404);                                  // not found
  EXPECT_EQ(Get(s.port(), "/download/nonsense").status, 404);                              // not found
  EXPECT_EQ(Get(s.port(), "/upload").status, 405);                                         // method
  EXPECT_EQ(Post(s.port(), "/upload", std::string(101, 'x')).status, 413);                 // too large
  EXPECT_EQ(RawRequest(s.port(), Request("POST", "/upload", "x", "Ombrix-Verifier: no\r\n")).status, 400);  // malformed
  Conn held(s.port());  // an open connection besides the scrape's own
  ASSERT_TRUE(held.Send(Request("GET", "/nothing")));
  // Having the reply proves that the server accepted this connection before the scrape.
  ASSERT_EQ(held.Read().status, 404);

  HttpReply r = Probe(s.port(), "GET", "/metrics");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  const auto m = Samples(r.body);
  // Values are compared as text, so "2.0" would not pass for "2". Reasons that never occurred must
  // still be listed, with 0.
  const std::map<std::string, std::string> want = {
      {"ombrix_uploads_total", "2"},
      {"ombrix_upload_bytes_total", "12"},
      {"ombrix_downloads_total", "1"},
      {"ombrix_download_bytes_total", "5"},
      {"ombrix_refusals_total{reason=\"method\"}", "1"},
      {"ombrix_refusals_total{reason=\"too_large\"}", "1"},
      {"ombrix_refusals_total{reason=\"malformed\"}", "1"},
      {"ombrix_refusals_total{reason=\"not_found\"}", "2"},
      {"ombrix_refusals_total{reason=\"wrong_key\"}", "0"},
      {"ombrix_refusals_total{reason=\"storage\"}", "0"},
      {"ombrix_burn_failures_total", "0"},
      {"ombrix_expired_items_total", "0"},
  };
  for (const auto& [name, value] : want) {
    auto it = m.find(name);
    ASSERT_NE(it, m.end()) << name << "\n" << r.body;
    EXPECT_EQ(it->second, value) << name;
  }
  // The scrape's own and the held one; connections closed just before may
  // still be finishing.
  ASSERT_TRUE(m.count("ombrix_open_connections")) << r.body;
  EXPECT_GE(std::stoi(m.at("ombrix_open_connections")), 2);
  EXPECT_LE(std::stoi(m.at("ombrix_open_connections")), 9);
  bool build_info = false;
  // The version sits inside the key and differs between builds, so only the part before it is
  // matched.
  for (const auto& [name, value] : m) build_info |= name.rfind("ombrix_build_info{version=\"", 0) == 0 && value == "1";
  EXPECT_TRUE(build_info) << r.body;
  EXPECT_EQ(s.process().Stderr().find("metrics"), std::string::npos) << "scrapes are not logged";

  // A second opinion from an independent parser, left out where the interpreter or its module is
  // not installed. Any other parser failure lacks the expected lines and so fails the test.
  if (::access("/usr/bin/python3", X_OK) == 0) {
    const std::string parsed = PythonParse(r.body);
    if (parsed.find("No module named") == std::string::npos) {
      EXPECT_NE(parsed.find("counter ombrix_uploads_total {} 2\n"), std::string::npos) << parsed;
      EXPECT_NE(parsed.find("counter ombrix_refusals_total {'reason': 'not_found'} 2\n"), std::string::npos) << parsed;
      EXPECT_NE(parsed.find("gauge ombrix_open_connections {} "), std::string::npos) << parsed;
    }
  }
}

// Two items of 5 + 7 = 12 bytes become one of 7 once the first is delivered. Nothing waits between
// the download and the second scrape, so the gauges must have dropped by the time the client has
// its reply. A missing gauge reads as an empty string and fails the comparison.
TEST(ServerMetrics, StoredGaugesFollowTheStore) {
  DropServer s;
  const std::string a = s.Upload("12345");
  s.Upload("1234567");
  auto m = Samples(Probe(s.port(), "GET", "/metrics").body);
  EXPECT_EQ(m["ombrix_stored_items"], "2");
  EXPECT_EQ(m["ombrix_stored_bytes"], "12");
  EXPECT_EQ(Get(s.port(), "/download/" + a).status, 200);
  m = Samples(Probe(s.port(), "GET", "/metrics").body);
  EXPECT_EQ(m["ombrix_stored_items"], "1");
  EXPECT_EQ(m["ombrix_stored_bytes"], "7");
}

// With the setting off, the path is answered with a plain 404.
TEST(ServerMetrics, CanBeTurnedOff) {
  DropServer s("\"max_file_size\":100,\"retention\":\"24h\",\"metrics\":false");
  HttpReply r = Probe(s.port(), "GET", "/metrics");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "404 page not found\n");
  EXPECT_EQ(Probe(s.port(), "GET", "/healthz").status, 200) << "health stays";
}

}  // namespace
}  // namespace ombrix::testing
