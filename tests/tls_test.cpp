// Trust for https: a drop server behind a TLS front (tests/tls/tls_proxy.py)
// whose certificate is signed by a CA made here with the openssl command.
// The clients trust it through -cacert, SSL_CERT_FILE or SSL_CERT_DIR, and
// without any of them say which host failed and how to trust it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/drop_server.h"
#include "tests/harness.h"

namespace ombrix::testing {
namespace {

class TlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* d : {"pki", "pki/hashed", "sender", "receiver"}) mkdir(dir_.File(d).c_str(), 0755);
    // A CA, and a certificate for 127.0.0.1 that it signs.
    WriteFile(dir_.File("pki/server.ext"), "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n");
    const std::vector<std::vector<std::string>> steps = {
        {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", "ca.key",
         "-out", "ca.pem", "-days", "2", "-subj", "/CN=Ombrix test CA", "-addext",
         "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"},
        {"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", "server.key",
         "-out", "server.csr", "-subj", "/CN=127.0.0.1"},
        // A CA of no concern to this server.
        {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
         "other.key", "-out", "other.pem", "-days", "2", "-subj", "/CN=Another CA"},
        {"x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-out",
         "server.pem", "-days", "2", "-extfile", "server.ext"},
    };
    RunOptions in_pki;
    in_pki.cwd = dir_.File("pki");
    for (auto args : steps) {
      args.insert(args.begin(), "/usr/bin/openssl");
      RunResult r = RunProcess(args, in_pki);
      ASSERT_EQ(r.status, 0) << args[1] << ": " << r.err;
    }
    WriteFile(dir_.File("pki/hashed/ca.pem"), ReadFile(dir_.File("pki/ca.pem")));
    RunResult rehash = RunProcess({"/usr/bin/openssl", "rehash", dir_.File("pki/hashed")});
    ASSERT_EQ(rehash.status, 0) << rehash.err;

    proxy_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/bin/python3", std::string(OMBRIX_SOURCE_DIR) + "/tests/tls/tls_proxy.py",
                                 dir_.File("pki/server.pem"), dir_.File("pki/server.key"),
                                 std::to_string(server_.port())},
        dir_.path());
    // Waits for its line, never for a fixed time.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (port_ == 0 && std::chrono::steady_clock::now() < deadline && proxy_->Running()) {
      const std::string out = proxy_->Stdout();
      if (auto pos = out.find("listening on "); pos != std::string::npos && out.find('\n', pos) != std::string::npos) {
        port_ = std::stoi(out.substr(pos + 13));
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    ASSERT_NE(port_, 0) << proxy_->Stderr();
  }

  std::string Host() const { return "https://127.0.0.1:" + std::to_string(port_); }
  std::string CaFile() const { return dir_.File("pki/ca.pem"); }

  RunResult Run(std::vector<std::string> args, const std::string& cwd, std::vector<std::string> env = {}) {
    args.insert(args.begin(), Binary());
    RunOptions o;
    o.cwd = dir_.File(cwd);
    o.env = std::move(env);
    return RunProcess(args, o);
  }

  // The text of a failed verification, after the URL.
  std::string Untrusted() const {
    return "the certificate of 127.0.0.1:" + std::to_string(port_) + " cannot be verified (";
  }

  TempDir dir_;
  DropServer server_;
  std::unique_ptr<ChildProcess> proxy_;
  int port_ = 0;
};

TEST_F(TlsTest, UntrustedServerIsNamedWithTheWayToTrustIt) {
  WriteFile(dir_.File("sender/a.txt"), "over tls");
  RunResult s = Run({"send", "-file", "a.txt", "-host", Host()}, "sender");
  EXPECT_EQ(s.status, 1);
  const std::string lead = "\nConnection error: Post \"" + Host() + "/upload\": " + Untrusted();
  EXPECT_NE(s.out.find(lead), std::string::npos) << s.out;
  const std::string tail = "); name the CA that signed it with -cacert FILE\n";
  ASSERT_GT(s.out.size(), tail.size());
  EXPECT_EQ(s.out.substr(s.out.size() - tail.size()), tail) << s.out;
  EXPECT_EQ(s.out.find("KEY:"), std::string::npos);
  EXPECT_TRUE(server_.Stored().empty());

  RunResult g = Run({"get", "-id", "x", "-key", std::string(43, 'A') + "=", "-host", Host()}, "receiver");
  EXPECT_EQ(g.status, 1);
  EXPECT_NE(g.out.find("Connection error: Get \"" + Host() + "/download/x\": " + Untrusted()), std::string::npos)
      << g.out;
  EXPECT_NE(g.out.find("-cacert FILE\n"), std::string::npos) << g.out;
  // A CA that did not sign it is no help either.
  RunResult wrong = Run({"send", "-file", "a.txt", "-host", Host(), "-cacert", dir_.File("pki/other.pem")}, "sender");
  EXPECT_EQ(wrong.status, 1);
  EXPECT_NE(wrong.out.find(Untrusted()), std::string::npos) << wrong.out;
}

TEST_F(TlsTest, TrustFromTheFlagAndFromTheEnvironment) {
  struct Case {
    const char* name;
    std::vector<std::string> flags;
    std::vector<std::string> env;
  } cases[] = {
      {"-cacert", {"-cacert", CaFile()}, {}},
      {"SSL_CERT_FILE", {}, {"SSL_CERT_FILE=" + CaFile()}},
      {"SSL_CERT_DIR", {}, {"SSL_CERT_DIR=" + dir_.File("pki/hashed")}},
      // The flag wins over a variable that names nothing useful.
      {"-cacert over SSL_CERT_FILE", {"-cacert", CaFile()}, {"SSL_CERT_FILE=" + dir_.File("missing.pem")}},
  };
  const char* const files[] = {"f1.txt", "f2.txt", "f3.txt", "f4.txt"};
  size_t n = 0;
  for (const Case& c : cases) {
    const std::string file = files[n++];
    WriteFile(dir_.File("sender/" + file), std::string("sealed for ") + c.name);
    std::vector<std::string> send = {"send", "-file", file, "-host", Host()};
    send.insert(send.end(), c.flags.begin(), c.flags.end());
    RunResult s = Run(send, "sender", c.env);
    ASSERT_EQ(s.status, 0) << c.name << s.out;
    std::vector<std::string> get = {"get", "-id", LineAfter(s.out, "ID:  "), "-key", LineAfter(s.out, "KEY: "),
                                    "-host", Host()};
    get.insert(get.end(), c.flags.begin(), c.flags.end());
    RunResult g = Run(get, "receiver", c.env);
    EXPECT_EQ(g.status, 0) << c.name << g.out;
    EXPECT_EQ(ReadFile(dir_.File("receiver/downloaded_" + file)), std::string("sealed for ") + c.name) << c.name;
  }
}

}  // namespace
}  // namespace ombrix::testing
