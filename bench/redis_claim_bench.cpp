// What each way of laying out and claiming an item costs Redis itself: the
// Redis time (INFO commandstats) and CPU (its process's, when its pid is
// given) per drop cycle of one small item: the commit, the claim, the
// release. Batches of cycles are pipelined on one connection, as the
// server's network threads do, so that the figures are Redis's work rather
// than its round trips.
//
//   build-bench/bench/redis_claim_bench PORT [cycles] [size] [redis-pid]
//
// prints one line per design: design=NAME us_per_cycle=U cpu_us_per_cycle=C
#include <hiredis/hiredis.h>

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "server/store/redis/redis_scripts.h"

namespace {

constexpr int kBatch = 64;
constexpr int kHeader = 33;
constexpr int kHead = 32 * 1024;

using Command = std::vector<std::string>;

struct Redis {
  redisContext* c = nullptr;

  // Sends every command, then reads every reply; false on a failure or an
  // error reply that `allow_errors` does not excuse.
  bool Pipeline(const std::vector<Command>& cmds, bool allow_errors = false) {
    for (const Command& cmd : cmds) {
      std::vector<const char*> argv;
      std::vector<size_t> lens;
      for (const std::string& a : cmd) {
        argv.push_back(a.data());
        lens.push_back(a.size());
      }
      redisAppendCommandArgv(c, static_cast<int>(argv.size()), argv.data(), lens.data());
    }
    bool ok = true;
    for (size_t i = 0; i < cmds.size(); ++i) {
      void* r = nullptr;
      if (redisGetReply(c, &r) != REDIS_OK) return false;
      auto* reply = static_cast<redisReply*>(r);
      if (reply->type == REDIS_REPLY_ERROR && !allow_errors) {
        std::fprintf(stderr, "%s: %s\n", cmds[i][0].c_str(), reply->str);
        ok = false;
      }
      freeReplyObject(reply);
    }
    return ok;
  }

  std::string Text(const Command& cmd) {
    std::vector<const char*> argv;
    std::vector<size_t> lens;
    for (const std::string& a : cmd) {
      argv.push_back(a.data());
      lens.push_back(a.size());
    }
    auto* r = static_cast<redisReply*>(redisCommandArgv(c, static_cast<int>(argv.size()), argv.data(), lens.data()));
    if (!r) return "";
    std::string out = r->str ? std::string(r->str, r->len) : "";
    freeReplyObject(r);
    return out;
  }
};

// The summed "usec" of every command in INFO commandstats.
long commandUsec(Redis& redis) {
  std::istringstream in(redis.Text({"INFO", "commandstats"}));
  long total = 0;
  for (std::string line; std::getline(in, line);) {
    const size_t at = line.find(",usec=");
    if (line.rfind("cmdstat_", 0) != 0 || at == std::string::npos) continue;
    total += std::atol(line.c_str() + at + 6);
  }
  return total;
}

// The CPU time of process `pid` in microseconds, or -1.
double processCpuUs(int pid) {
  if (pid <= 0) return -1;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string f;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14) utime = std::atol(f.c_str());
    if (i == 15) stime = std::atol(f.c_str());
  }
  return static_cast<double>(utime + stime) * 1e6 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::string randomBytes(size_t n) {
  std::string s(n, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(s.data()), static_cast<int>(n));
  return s;
}

std::string hex(const std::string& s) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string sha256(const std::string& s) {
  unsigned char md[32];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), md, &n, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(md), n);
}

// One cycle's names and bytes.
struct Item {
  std::string id, proof_hash, value;
};

// A design: the commands of each phase for one item.
struct Design {
  const char* name;
  std::function<std::vector<Command>(const Item&)> commit, claim, release;
};

std::string claimSha, ownedSha;

// The one-key design's commit of a small item with an owner record.
constexpr char kOneKeyOwnedCommit[] = R"lua(
if not redis.call('SET', KEYS[1], ARGV[1], 'NX', 'PX', ARGV[2]) then return 0 end
redis.call('HSET', KEYS[2], 'v', ARGV[3], 'e', ARGV[4], 's', 'waiting', 't', '0')
redis.call('PEXPIREAT', KEYS[2], ARGV[5])
return 1
)lua";

std::vector<Design> designs() {
  const std::string ttl = "600000";
  auto key = [](const Item& it, const std::string& suffix = "") {
    std::string k = "bench:{";
    k.append(it.id).append("}").append(suffix);
    return k;
  };
  // The key of an item under its verifier.
  auto under = [key](const Item& it) {
    std::string suffix = ":";
    suffix += hex(it.proof_hash);
    return key(it, suffix);
  };
  // The claim of an item under its verifier: the RENAME, and the reads
  // behind it (its head and time-to-live; a small item's head tells its
  // length).
  auto claimUnder = [key, under](const Item& it) {
    const std::string c = key(it, ":claim:1");
    return std::vector<Command>{{"RENAME", under(it), c},
                                {"GETRANGE", c, "0", std::to_string(kHeader + kHead - 1)},
                                {"PTTL", c}};
  };
  return {
      {"one key, claim script (as before)",
       [=](const Item& it) { return std::vector<Command>{{"SET", key(it), it.value, "NX", "PX", ttl}}; },
       [=](const Item& it) {
         return std::vector<Command>{{"EVALSHA", claimSha, "4", key(it), key(it, ":claim:1"), key(it, ":owner"),
                                      key(it), it.proof_hash, std::to_string(kHead), "1"}};
       },
       [=](const Item& it) { return std::vector<Command>{{"DEL", key(it, ":claim:1")}}; }},
      {"verifier key + marker (now)",
       [=](const Item& it) {
         return std::vector<Command>{{"SET", key(it), it.value.substr(0, kHeader), "NX", "PX", ttl},
                                     {"SET", under(it), it.value, "NX", "PX", ttl}};
       },
       claimUnder,
       [=](const Item& it) { return std::vector<Command>{{"DEL", key(it, ":claim:1"), key(it)}}; }},
      {"verifier key + marker, commit in MULTI",
       [=](const Item& it) {
         return std::vector<Command>{{"MULTI"},
                                     {"SET", key(it), it.value.substr(0, kHeader), "NX", "PX", ttl},
                                     {"SET", under(it), it.value, "NX", "PX", ttl},
                                     {"EXEC"}};
       },
       claimUnder,
       [=](const Item& it) { return std::vector<Command>{{"DEL", key(it, ":claim:1"), key(it)}}; }},
      {"one key, owner record (as before)",
       [=](const Item& it) {
         return std::vector<Command>{{"EVALSHA", ownedSha, "2", key(it), key(it, ":owner"), it.value, ttl,
                                      it.proof_hash, "1900000000000", "1900086400000"}};
       },
       [=](const Item& it) {
         return std::vector<Command>{{"EVALSHA", claimSha, "4", key(it), key(it, ":claim:1"), key(it, ":owner"),
                                      key(it), it.proof_hash, std::to_string(kHead), "1"}};
       },
       [=](const Item& it) { return std::vector<Command>{{"DEL", key(it, ":claim:1"), key(it, ":owner")}}; }},
      {"verifier key + marker, owner record (now)",
       [=](const Item& it) {
         return std::vector<Command>{{"SET", key(it), it.value.substr(0, kHeader), "NX", "PX", ttl},
                                     {"SET", under(it), it.value, "NX", "PX", ttl},
                                     {"HSET", key(it, ":owner"), "v", it.proof_hash, "e", "1900000000000", "s",
                                      "waiting", "t", "0"},
                                     {"PEXPIREAT", key(it, ":owner"), "1900086400000"}};
       },
       [=](const Item& it) {
         std::vector<Command> cmds = claimUnder(it);
         cmds.push_back({"HSET", key(it, ":owner"), "s", "delivered", "t", "1"});
         return cmds;
       },
       [=](const Item& it) {
         return std::vector<Command>{{"DEL", key(it, ":claim:1"), key(it)}, {"DEL", key(it, ":owner")}};
       }},
      {"verifier key, no marker (floor: 403 = 404)",
       [=](const Item& it) {
         return std::vector<Command>{{"SET", under(it), it.value, "NX", "PX", ttl}};
       },
       claimUnder,
       [=](const Item& it) { return std::vector<Command>{{"DEL", key(it, ":claim:1")}}; }},
  };
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PORT [cycles] [size] [redis-pid]\n", argv[0]);
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const int cycles = argc > 2 ? std::atoi(argv[2]) : 200000;
  const size_t size = argc > 3 ? static_cast<size_t>(std::atol(argv[3])) : 1400;
  const int pid = argc > 4 ? std::atoi(argv[4]) : 0;
  Redis redis;
  redis.c = redisConnect("127.0.0.1", port);
  if (!redis.c || redis.c->err) {
    std::fprintf(stderr, "cannot reach Redis on port %d\n", port);
    return 1;
  }
  claimSha = redis.Text({"SCRIPT", "LOAD", std::string(ombrix::server::kClaimLua)});
  ownedSha = redis.Text({"SCRIPT", "LOAD", kOneKeyOwnedCommit});
  const std::string body = randomBytes(size);
  for (const Design& d : designs()) {
    redis.Text({"CONFIG", "RESETSTAT"});
    const long usec0 = commandUsec(redis);
    const double cpu0 = processCpuUs(pid);
    for (int done = 0; done < cycles; done += kBatch) {
      std::vector<Item> items(kBatch);
      for (Item& it : items) {
        const std::string proof = randomBytes(32);
        it.id = hex(randomBytes(16));
        it.proof_hash = sha256(proof);
        // The one-key designs' header (format 1: a verifier, under the
        // item's name); the others' differs in its first byte only.
        it.value.assign(1, '\1');
        it.value += it.proof_hash;
        it.value += body;
      }
      for (auto phase : {&Design::commit, &Design::claim, &Design::release}) {
        std::vector<Command> all;
        for (const Item& it : items) {
          for (Command& c : (d.*phase)(it)) all.push_back(std::move(c));
        }
        if (!redis.Pipeline(all)) return 1;
      }
    }
    const double cpu = pid > 0 ? (processCpuUs(pid) - cpu0) / cycles : -1;
    // RESETSTAT and INFO themselves are in the figures; over many cycles
    // they are nothing.
    const double us = static_cast<double>(commandUsec(redis) - usec0) / cycles;
    std::printf("design=\"%s\" us_per_cycle=%.2f cpu_us_per_cycle=%.2f\n", d.name, us, cpu);
  }
  redisFree(redis.c);
  return 0;
}
