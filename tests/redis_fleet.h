// Redis set-ups of more than one process, all on loopback and started by the
// test itself: certificates for a TLS Redis, a master with a replica watched
// by three sentinels, and a cluster of three masters, the last two also on
// TLS ports alone and the sentinels also with passwords of their own. Each
// waits for the log lines that say it is ready, never for a fixed time, and
// is sized to start in a second or two.
#ifndef OMBRIX_TESTS_REDIS_FLEET_H_
#define OMBRIX_TESTS_REDIS_FLEET_H_

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/harness.h"
#include "tests/redis_server.h"

namespace ombrix::testing {

// A certificate authority of the test's own and what it signed, made with the
// openssl command in a temporary directory: ca.crt/ca.key, server.crt/
// server.key for 127.0.0.1 and localhost, client.crt/client.key, and
// other-ca.crt, a second authority that signed nothing here.
class TlsFiles {
 public:
  TlsFiles() {
    // EC keys: made in milliseconds, where RSA takes a while on a slow machine.
    ok_ = ca("ca") && ca("other-ca") &&
          leaf("server", "localhost", "subjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth\n") &&
          leaf("client", "ombrix-test-client", "extendedKeyUsage=clientAuth\n");
    if (!ok_) ADD_FAILURE() << "openssl could not make the test certificates:\n" << log_;
  }
  bool ok() const { return ok_; }
  const std::string& dir() const { return dir_.path(); }
  std::string File(const std::string& name) const { return dir_.File(name); }

 private:
  bool openssl(std::vector<std::string> args) {
    args.insert(args.begin(), FindProgram("openssl"));
    RunOptions options;
    options.cwd = dir_.path();
    options.timeout_ms = 30000;
    RunResult r = RunProcess(args, options);
    log_ += r.out + r.err;
    return r.status == 0;
  }
  bool ca(const std::string& name) {
    return openssl({"req", "-x509", "-new", "-nodes", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-keyout", name + ".key", "-out", name + ".crt", "-days", "2", "-subj", "/CN=Ombrix test " + name});
  }
  bool leaf(const std::string& name, const std::string& cn, const std::string& extensions) {
    WriteFile(dir_.File(name + ".ext"), extensions);
    return openssl({"req", "-new", "-nodes", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-keyout",
                    name + ".key", "-out", name + ".csr", "-subj", "/CN=" + cn}) &&
           openssl({"x509", "-req", "-in", name + ".csr", "-CA", "ca.crt", "-CAkey", "ca.key", "-CAcreateserial",
                    "-out", name + ".crt", "-days", "2", "-extfile", name + ".ext"});
  }

  TempDir dir_;
  std::string log_;
  bool ok_ = false;
};

// What a sentinel group's nodes and sentinels are asked for.
struct SentinelGroupOptions {
  // A directory of certificates (TlsFiles): the master, the replica and the
  // sentinels then listen on TLS ports only, and replicate, watch and talk
  // to each other over TLS.
  std::string tls_dir;
  // requirepass of the master and the replica (masterauth of the replica,
  // auth-pass of the sentinels), when not empty.
  std::string master_password;
  // requirepass of the sentinels themselves (and sentinel-pass, with which
  // they sign in to each other), when not empty.
  std::string sentinel_password;
};

// One redis-server in sentinel mode, watching the master named `name`.
class RedisSentinel {
 public:
  RedisSentinel(const std::string& name, int master_port, const SentinelGroupOptions& options = {}) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      port_ = FreePort();
      std::string conf = "bind 127.0.0.1\ndir " + dir_.path() + "\n" + "sentinel monitor " + name + " 127.0.0.1 " +
                         std::to_string(master_port) + " 2\n" +
                         // Quick to decide, so that a failover takes a few seconds.
                         "sentinel down-after-milliseconds " + name + " 1000\n" +
                         "sentinel failover-timeout " + name + " 4000\n" +
                         "sentinel parallel-syncs " + name + " 1\n";
      if (options.tls_dir.empty()) {
        conf += "port " + std::to_string(port_) + "\n";
      } else {
        // With tls-replication the sentinel reaches the nodes over TLS and
        // announces its TLS port to the other sentinels.
        const std::string& d = options.tls_dir;
        conf += "port 0\ntls-port " + std::to_string(port_) + "\ntls-cert-file " + d + "/server.crt\n" +
                "tls-key-file " + d + "/server.key\ntls-ca-cert-file " + d + "/ca.crt\n" +
                "tls-client-cert-file " + d + "/client.crt\ntls-client-key-file " + d + "/client.key\n" +
                "tls-auth-clients no\ntls-replication yes\n";
      }
      if (!options.master_password.empty()) conf += "sentinel auth-pass " + name + " " + options.master_password + "\n";
      if (!options.sentinel_password.empty()) {
        conf += "requirepass " + options.sentinel_password + "\nsentinel sentinel-pass " + options.sentinel_password +
                "\n";
      }
      WriteFile(dir_.File("sentinel.conf"), conf);
      process_ = std::make_unique<ChildProcess>(
          std::vector<std::string>{FindProgram("redis-server"), dir_.File("sentinel.conf"), "--sentinel"},
          dir_.path());
      if (WaitFor("+monitor master " + name, 1, std::chrono::seconds(20))) return;
      if (Log().find("Address already in use") == std::string::npos) break;
    }
    ADD_FAILURE() << "redis-sentinel did not start:\n" << Log();
  }
  int port() const { return port_; }
  std::string Log() const { return process_ ? process_->Stdout() + process_->Stderr() : ""; }
  // Waits until the log holds `text` at least `count` times.
  bool WaitFor(const std::string& text, int count = 1,
               std::chrono::milliseconds timeout = std::chrono::seconds(30)) const {
    return WaitForText([this] { return Log(); }, text, count, timeout);
  }

 private:
  TempDir dir_;
  int port_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

// A master, one replica of it and three sentinels that know each other and
// the replica, so that killing the master promotes the replica within a few
// seconds (two sentinels of three agree).
class RedisSentinelGroup {
 public:
  static constexpr const char* kName = "drops";

  explicit RedisSentinelGroup(SentinelGroupOptions options = {})
      : options_(std::move(options)), master_(std::make_unique<RedisServer>(nodeOptions(options_))) {
    RedisOptions replica = nodeOptions(options_);
    replica.extra.insert(replica.extra.end(), {"--replicaof", "127.0.0.1", std::to_string(master_->port())});
    replica_ = std::make_unique<RedisServer>(replica);
    EXPECT_TRUE(replica_->WaitForLog("MASTER <-> REPLICA sync: Finished with success")) << replica_->Log();
    for (int i = 0; i < 3; ++i) sentinels_.push_back(std::make_unique<RedisSentinel>(kName, master_->port(), options_));
    // Each has met the other two and the replica: a failover can then be
    // agreed on and has somewhere to go.
    for (auto& s : sentinels_) {
      EXPECT_TRUE(s->WaitFor("+sentinel sentinel", 2)) << s->Log();
      EXPECT_TRUE(s->WaitFor("+slave slave")) << s->Log();
    }
  }

  static RedisOptions replicaOf(const RedisServer& master) {
    RedisOptions o;
    o.extra = {"--replicaof", "127.0.0.1", std::to_string(master.port())};
    return o;
  }

  RedisServer& master() { return *master_; }
  RedisServer& replica() { return *replica_; }
  RedisSentinel& sentinel(int i) { return *sentinels_[static_cast<size_t>(i)]; }

  // "redis-sentinel://127.0.0.1:<p1>,127.0.0.1:<p2>,127.0.0.1:<p3>/drops",
  // with ":<master password>@" when the group has one.
  std::string Url(const std::string& scheme = "redis-sentinel") const {
    std::string url = scheme + "://";
    if (!options_.master_password.empty()) url += ":" + options_.master_password + "@";
    for (size_t i = 0; i < sentinels_.size(); ++i) {
      if (i > 0) url += ',';
      url += "127.0.0.1:" + std::to_string(sentinels_[i]->port());
    }
    return url + "/" + kName;
  }

  // Runs `command` on sentinel `i` through redis-cli, over TLS and with the
  // sentinels' password where the group has them.
  RunResult SentinelCli(int i, const std::vector<std::string>& command) const {
    std::vector<std::string> argv = {FindProgram("redis-cli"), "-h", "127.0.0.1", "-p",
                                     std::to_string(sentinels_[static_cast<size_t>(i)]->port())};
    if (!options_.tls_dir.empty()) argv.insert(argv.end(), {"--tls", "--cacert", options_.tls_dir + "/ca.crt"});
    if (!options_.sentinel_password.empty()) {
      argv.insert(argv.end(), {"--no-auth-warning", "-a", options_.sentinel_password});
    }
    argv.insert(argv.end(), command.begin(), command.end());
    RunOptions run;
    run.timeout_ms = 10000;
    return RunProcess(argv, run);
  }
  // Asks sentinel `i` for a failover (SENTINEL FAILOVER).
  RunResult Failover(int i = 0) const { return SentinelCli(i, {"SENTINEL", "FAILOVER", kName}); }

  // Waits until every sentinel has seen the `n`-th switch of the master since
  // the start.
  bool WaitForSwitch(int n = 1) const {
    for (const auto& s : sentinels_) {
      // A failover takes seconds; on a loaded machine, many more.
      if (!s->WaitFor("+switch-master " + std::string(kName), n, std::chrono::seconds(90))) return false;
    }
    return true;
  }

 private:
  static RedisOptions nodeOptions(const SentinelGroupOptions& group) {
    RedisOptions o;
    o.tls_dir = group.tls_dir;
    o.password = group.master_password;
    if (!group.tls_dir.empty()) o.extra = {"--tls-replication", "yes"};
    if (!group.master_password.empty()) o.extra.insert(o.extra.end(), {"--masterauth", group.master_password});
    return o;
  }

  SentinelGroupOptions options_;
  std::unique_ptr<RedisServer> master_;
  std::unique_ptr<RedisServer> replica_;
  std::vector<std::unique_ptr<RedisSentinel>> sentinels_;
};

// Three masters in one cluster, every slot covered, and `replicas` replicas
// of each (nodes 3 and up). With a directory of certificates (TlsFiles),
// every node listens on a TLS port only, and the cluster bus and the
// replication speak TLS too.
class RedisCluster {
 public:
  explicit RedisCluster(int replicas = 0, const std::string& tls_dir = "") {
    for (int i = 0; i < 3 * (1 + replicas); ++i) {
      RedisOptions o;
      // A bus port of its own: the default (the port + 10000) is out of
      // range for the high ports the system hands out.
      o.extra = {"--cluster-enabled", "yes", "--cluster-config-file", "nodes.conf", "--cluster-node-timeout", "2000",
                 "--cluster-port", std::to_string(FreePort())};
      if (!tls_dir.empty()) {
        o.tls_dir = tls_dir;
        o.extra.insert(o.extra.end(), {"--tls-cluster", "yes", "--tls-replication", "yes"});
      }
      nodes_.push_back(std::make_unique<RedisServer>(o));
    }
    std::vector<std::string> argv = {FindProgram("redis-cli")};
    if (!tls_dir.empty()) argv.insert(argv.end(), {"--tls", "--cacert", tls_dir + "/ca.crt"});
    argv.insert(argv.end(), {"--cluster", "create"});
    for (auto& n : nodes_) argv.push_back("127.0.0.1:" + std::to_string(n->port()));
    argv.insert(argv.end(), {"--cluster-replicas", std::to_string(replicas), "--cluster-yes"});
    RunOptions options;
    options.timeout_ms = 60000;
    RunResult r = RunProcess(argv, options);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    for (auto& n : nodes_) EXPECT_TRUE(n->WaitForLog("Cluster state changed: ok")) << n->Log();
    // Each replica has its first copy.
    for (size_t i = 3; i < nodes_.size(); ++i) {
      EXPECT_TRUE(nodes_[i]->WaitForLog("MASTER <-> REPLICA sync: Finished with success")) << nodes_[i]->Log();
    }
  }
  RedisServer& node(int i) { return *nodes_[static_cast<size_t>(i)]; }
  // "<scheme>://127.0.0.1:<port of node 0>" for the first `seeds` nodes.
  std::string Url(const std::string& scheme = "redis-cluster", int seeds = 1) const {
    std::string url = scheme + "://";
    for (int i = 0; i < seeds; ++i) {
      if (i > 0) url += ',';
      url += "127.0.0.1:" + std::to_string(nodes_[static_cast<size_t>(i)]->port());
    }
    return url;
  }

 private:
  std::vector<std::unique_ptr<RedisServer>> nodes_;
};

}  // namespace ombrix::testing

#endif  // OMBRIX_TESTS_REDIS_FLEET_H_
