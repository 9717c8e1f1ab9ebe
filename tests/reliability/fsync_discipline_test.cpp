// Power-loss discipline: the server runs under strace, and for every upload
// that got its 200 the trace must show the item's data synced before the item
// got its name (link or rename), the storage directory synced after that, and
// only then the reply; and for every download, the item's unlink, then the
// directory synced, and only then the reply. With "fsync" off there is no
// syncing at all.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/harness.h"
#include "tests/reliability/reliability.h"

namespace ombrix::reliability {
namespace {

using testing::TempDir;

constexpr char kStrace[] = "/usr/bin/strace";

// One system call as strace saw it; `begin` and `end` are the trace lines of
// its entry and of its return (the same line unless it was interrupted).
struct Call {
  size_t begin = 0, end = 0;
  std::string pid, name, args;
  long result = -1;
};

// Parses `strace -f -y` output, joining "<unfinished ...>" with "<... resumed>".
std::vector<Call> parseTrace(const std::string& text) {
  static const std::regex kFull(R"(^(\d+) +(\w+)\((.*)\) += (-?\d+).*$)");
  static const std::regex kUnfinished(R"(^(\d+) +(\w+)\((.*) <unfinished \.\.\.>$)");
  static const std::regex kResumed(R"(^(\d+) +<\.\.\. (\w+) resumed>(.*)\) += (-?\d+).*$)");
  std::vector<Call> calls;
  std::map<std::string, size_t> open;  // pid -> index of its unfinished call
  std::istringstream in(text);
  std::string line;
  for (size_t n = 0; std::getline(in, line); ++n) {
    std::smatch m;
    if (std::regex_match(line, m, kFull)) {
      calls.push_back({n, n, m[1], m[2], m[3], std::stol(m[4])});
    } else if (std::regex_match(line, m, kUnfinished)) {
      open[m[1]] = calls.size();
      calls.push_back({n, n, m[1], m[2], m[3], -1});
    } else if (std::regex_match(line, m, kResumed)) {
      auto it = open.find(m[1]);
      if (it == open.end()) continue;
      Call& c = calls[it->second];
      c.end = n;
      c.args += m[3];
      c.result = std::stol(m[4]);
      open.erase(it);
    }
  }
  return calls;
}

bool isSync(const Call& c) { return c.name == "fsync" || c.name == "fdatasync"; }

// The descriptor number and the path strace shows for the first argument "12</a/b>".
bool firstFd(const std::string& args, int* fd, std::string* path) {
  static const std::regex kFd(R"(^(\d+)<([^>]*)>)");
  std::smatch m;
  if (!std::regex_search(args, m, kFd)) return false;
  *fd = std::stoi(m[1]);
  *path = m[2];
  return true;
}

struct Verdict {
  bool committed = false;       // a link or rename named the item
  bool data_synced = false;     // its data was synced before that
  bool dir_synced = false;      // the directory was synced after that
  bool reply_after = false;     // the reply went out after the directory sync
};

Verdict judge(const std::vector<Call>& calls, const std::string& store, const std::string& id) {
  Verdict v;
  const std::string target = store + "/" + id;
  // The call that gave the item its name.
  size_t commit = calls.size();
  for (size_t i = 0; i < calls.size(); ++i) {
    const Call& c = calls[i];
    bool names = c.name == "linkat" || c.name == "link" || c.name == "rename" || c.name == "renameat" ||
                 c.name == "renameat2";
    if (names && c.result == 0 && c.args.find("\"" + target + "\"") != std::string::npos) {
      commit = i;
      break;
    }
  }
  if (commit == calls.size()) return v;
  v.committed = true;
  const Call& named = calls[commit];

  // What the name was given to: a descriptor (linkat of /proc/self/fd/N or
  // AT_EMPTY_PATH) or a temporary's path (rename).
  std::optional<int> source_fd;
  std::string source_path;
  static const std::regex kProcFd(R"re("/proc/self/fd/(\d+)")re");
  static const std::regex kQuoted(R"re("([^"]*)")re");
  std::smatch m;
  if (named.name.rfind("link", 0) == 0 && std::regex_search(named.args, m, kProcFd)) {
    source_fd = std::stoi(m[1]);
  } else if (named.name == "linkat" && named.args.find("AT_EMPTY_PATH") != std::string::npos) {
    int fd;
    std::string ignored;
    if (firstFd(named.args, &fd, &ignored)) source_fd = fd;
  } else if (std::regex_search(named.args, m, kQuoted)) {
    source_path = m[1];
  }

  // The data sync: on that descriptor since it was last opened, or on the
  // temporary's path, and finished before the naming call began.
  for (size_t i = commit; i-- > 0;) {
    const Call& c = calls[i];
    int fd;
    std::string path;
    if (source_fd && (c.name == "openat" || c.name == "open") && c.result == *source_fd) break;
    if (!isSync(c) || c.result != 0 || c.end >= named.begin || !firstFd(c.args, &fd, &path)) continue;
    if ((source_fd && fd == *source_fd) || (!source_path.empty() && path == source_path)) {
      v.data_synced = true;
      break;
    }
  }

  // The directory sync after the naming call, then the reply carrying the id.
  size_t dir_sync_end = 0;
  for (size_t i = commit + 1; i < calls.size(); ++i) {
    const Call& c = calls[i];
    int fd;
    std::string path;
    if (isSync(c) && c.result == 0 && c.begin > named.end && firstFd(c.args, &fd, &path) && path == store) {
      v.dir_synced = true;
      dir_sync_end = c.end;
      break;
    }
  }
  for (size_t i = commit + 1; v.dir_synced && i < calls.size(); ++i) {
    const Call& c = calls[i];
    bool sends = c.name == "sendmsg" || c.name == "sendto" || c.name == "write" || c.name == "writev";
    if (sends && c.args.find(id) != std::string::npos && c.args.find("HTTP/1.1 200") != std::string::npos) {
      v.reply_after = c.begin > dir_sync_end;
      break;
    }
    if (sends && c.args.find(id) != std::string::npos) {
      v.reply_after = c.begin > dir_sync_end;
      break;
    }
  }
  return v;
}

// A download's burn: the item's unlink, then a sync of the directory, and
// only then the reply (the next 200 on the sequential connection).
struct BurnVerdict {
  bool unlinked = false;
  bool dir_synced = false;   // a directory sync began after the unlink
  bool reply_after = false;  // the reply began after that sync ended
};

BurnVerdict judgeBurn(const std::vector<Call>& calls, const std::string& store, const std::string& id) {
  BurnVerdict v;
  const std::string target = "\"" + store + "/" + id + "\"";
  size_t unlink = calls.size();
  for (size_t i = 0; i < calls.size(); ++i) {
    const Call& c = calls[i];
    if ((c.name == "unlink" || c.name == "unlinkat") && c.result == 0 && c.args.find(target) != std::string::npos) {
      unlink = i;
      break;
    }
  }
  if (unlink == calls.size()) return v;
  v.unlinked = true;
  size_t sync_end = 0;
  for (size_t i = unlink + 1; i < calls.size(); ++i) {
    const Call& c = calls[i];
    int fd;
    std::string path;
    if (isSync(c) && c.result == 0 && c.begin > calls[unlink].end && firstFd(c.args, &fd, &path) && path == store) {
      v.dir_synced = true;
      sync_end = c.end;
      break;
    }
  }
  for (size_t i = unlink + 1; i < calls.size(); ++i) {
    const Call& c = calls[i];
    bool sends = c.name == "sendmsg" || c.name == "sendto" || c.name == "write" || c.name == "writev";
    if (sends && c.args.find("HTTP/1.1 200") != std::string::npos) {
      v.reply_after = v.dir_synced && c.begin > sync_end;
      break;
    }
  }
  return v;
}

// The pid of the first child of `pid` (the server that strace started).
pid_t childOf(pid_t pid) {
  std::string children = testing::ReadFile("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) +
                                           "/children");
  return static_cast<pid_t>(std::atol(children.c_str()));
}

struct TracedRun {
  bool ran = false;
  std::string skip_reason;
  std::vector<Call> calls;
  std::vector<std::string> ids;
  std::vector<std::string> burnt;  // downloaded whole
  std::string store;
};

TracedRun traceUploads(bool sync, int uploads) {
  TracedRun run;
  if (access(kStrace, X_OK) != 0) {
    run.skip_reason = "strace is not installed";
    return run;
  }
  TempDir dir;
  run.store = std::filesystem::canonical(dir.path()).string() + "/store";
  int port = testing::FreePort();
  std::string config = testing::WriteConfig(dir.path(), port, run.store,
                                            std::string("\"max_file_size\":10485760,\"fsync\":") +
                                                (sync ? "true" : "false"));
  const std::string trace = dir.File("trace.txt");
  // A trace sees system calls only, and on io_uring the syncs and links are
  // requests of the ring (whose order the kernel keeps by their links): the
  // server runs with its syncs on the file pool here, where every one is a
  // system call of its own.
  Child strace({kStrace, "-f", "-qq", "-y", "-s", "400", "-o", trace, "-E", "OMBRIX_FILE_IO=pool", "-e",
                "trace=fsync,fdatasync,sync_file_range,syncfs,link,linkat,rename,renameat,renameat2,open,openat,unlink,unlinkat,"
                "sendmsg,sendto,write,writev",
                testing::Binary(), "server", "-config", config},
               dir.path());
  if (!WaitForPort(port, 20000)) {
    run.skip_reason = "the server did not start under strace (ptrace not permitted?): " + strace.Stderr();
    return run;
  }
  Connection conn(port);
  for (int i = 0; i < uploads; ++i) {
    // Small and large bodies: a single write and many.
    std::string body = testing::RandomBytes(i % 3 == 0 ? 200 * 1024 : 1400, static_cast<unsigned>(i) + 1);
    HttpReply reply = conn.Exchange(UploadRequest(body));
    if (reply.ok && reply.status == 200 && IsItemId(reply.body)) run.ids.push_back(reply.body);
  }
  // Every other item is fetched again, one at a time, for the burns.
  for (size_t i = 0; i < run.ids.size(); i += 2) {
    HttpReply reply = conn.Exchange(DownloadRequest(run.ids[i]));
    if (reply.ok && reply.status == 200) run.burnt.push_back(run.ids[i]);
  }
  conn.Close();
  pid_t server = childOf(strace.pid());
  if (server > 0) kill(server, SIGTERM);
  if (strace.Wait(15000) == -1) {
    if (server > 0) kill(server, SIGKILL);
    strace.Wait(5000);
  }
  run.calls = parseTrace(testing::ReadFile(trace));
  run.ran = true;
  return run;
}

// The checker itself, on traces written by hand: the right order passes, and
// each step left out or moved fails.
TEST(FsyncDiscipline, CheckerTellsGoodTracesFromBad) {
  const std::string id = "48b9a77e-f479-4b46-87ff-e5f37dc2645b";
  const std::string open =
      "10 openat(AT_FDCWD</s>, \"/s/store\", O_WRONLY|O_CLOEXEC|O_TMPFILE, 0644) = 11</s/store/#1>(deleted)\n";
  const std::string sync_file = "11 fsync(11</s/store/#1>(deleted)) = 0\n";
  const std::string link = "11 linkat(AT_FDCWD</s>, \"/proc/self/fd/11\", AT_FDCWD</s>, \"/s/store/" + id +
                           "\", AT_SYMLINK_FOLLOW) = 0\n";
  const std::string sync_dir = "11 fsync(12</s/store>) = 0\n";
  const std::string reply = "12 sendmsg(9<socket:[1]>, {msg_iov=[{iov_base=\"HTTP/1.1 200 \"}, {iov_base=\"" + id +
                            "\"}]}, 0) = 170\n";
  auto verdict = [&](const std::string& trace) {
    Verdict v = judge(parseTrace(trace), "/s/store", id);
    return v.committed && v.data_synced && v.dir_synced && v.reply_after;
  };
  EXPECT_TRUE(verdict(open + sync_file + link + sync_dir + reply));
  EXPECT_TRUE(verdict(open + "11 fsync(11</s/store/#1>(deleted) <unfinished ...>\n" + "12 write(2<pipe:[3]>, \"x\", 1) = 1\n" +
                      "11 <... fsync resumed>) = 0\n" + link + sync_dir + reply));
  EXPECT_FALSE(verdict(open + link + sync_dir + reply));                  // data never synced
  EXPECT_FALSE(verdict(open + link + sync_file + sync_dir + reply));      // data synced after the name
  EXPECT_FALSE(verdict(open + sync_file + link + reply));                 // directory never synced
  EXPECT_FALSE(verdict(open + sync_file + link + reply + sync_dir));      // reply before the directory sync
  EXPECT_FALSE(verdict(open + sync_file + sync_dir + link + reply));      // directory synced before the name
  EXPECT_FALSE(verdict(sync_file + open + link + sync_dir + reply));      // sync of an earlier file on that number
}

TEST(FsyncDiscipline, BurnCheckerTellsGoodTracesFromBad) {
  const std::string id = "48b9a77e-f479-4b46-87ff-e5f37dc2645b";
  const std::string unlink = "13 unlink(\"/s/store/" + id + "\") = 0\n";
  const std::string sync_dir = "13 fsync(14</s/store>) = 0\n";
  const std::string sync_other = "13 fsync(14</s/elsewhere>) = 0\n";
  const std::string reply = "12 sendmsg(9<socket:[1]>, {msg_iov=[{iov_base=\"HTTP/1.1 200 \"}]}, 0) = 170\n";
  auto verdict = [&](const std::string& trace) {
    BurnVerdict v = judgeBurn(parseTrace(trace), "/s/store", id);
    return v.unlinked && v.dir_synced && v.reply_after;
  };
  EXPECT_TRUE(verdict(unlink + sync_dir + reply));
  EXPECT_FALSE(verdict(unlink + reply));                   // never synced
  EXPECT_FALSE(verdict(unlink + reply + sync_dir));        // reply before the sync
  EXPECT_FALSE(verdict(sync_dir + unlink + reply));        // synced before the unlink
  EXPECT_FALSE(verdict(unlink + sync_other + reply));      // another directory synced
  EXPECT_FALSE(verdict(sync_dir + reply));                 // never unlinked
}

TEST(FsyncDiscipline, SyncedBeforeNamedAndDirectoryBeforeReply) {
  const int uploads = Scaled(60, 20);
  TracedRun run = traceUploads(true, uploads);
  if (!run.ran) GTEST_SKIP() << run.skip_reason;
  ASSERT_EQ(run.ids.size(), static_cast<size_t>(uploads));
  ASSERT_FALSE(run.calls.empty());

  long committed = 0, data_synced = 0, dir_synced = 0, reply_after = 0;
  for (const std::string& id : run.ids) {
    Verdict v = judge(run.calls, run.store, id);
    committed += v.committed;
    data_synced += v.data_synced;
    dir_synced += v.dir_synced;
    reply_after += v.reply_after;
    EXPECT_TRUE(v.committed && v.data_synced && v.dir_synced && v.reply_after)
        << id << ": named " << v.committed << ", data synced first " << v.data_synced << ", directory synced after "
        << v.dir_synced << ", reply after both " << v.reply_after;
  }
  const std::string test = "fsync discipline";
  Figure(test, "acknowledged uploads traced", static_cast<double>(run.ids.size()), "");
  Figure(test, "named by link or rename", committed, std::to_string(run.ids.size()));
  Figure(test, "data synced before the name", data_synced, std::to_string(run.ids.size()));
  Figure(test, "directory synced after the name, before the reply", reply_after, std::to_string(run.ids.size()));

  ASSERT_EQ(run.burnt.size(), (run.ids.size() + 1) / 2);
  long burns_durable = 0;
  for (const std::string& id : run.burnt) {
    BurnVerdict v = judgeBurn(run.calls, run.store, id);
    burns_durable += v.unlinked && v.dir_synced && v.reply_after;
    EXPECT_TRUE(v.unlinked && v.dir_synced && v.reply_after)
        << id << ": unlinked " << v.unlinked << ", directory synced after " << v.dir_synced << ", reply after both "
        << v.reply_after;
  }
  Figure(test, "downloads traced", static_cast<double>(run.burnt.size()), "");
  Figure(test, "burns unlinked, directory synced, then the reply", burns_durable, std::to_string(run.burnt.size()));
}

TEST(FsyncDiscipline, NoSyncingWhenTurnedOff) {
  TracedRun run = traceUploads(false, Scaled(20, 10));
  if (!run.ran) GTEST_SKIP() << run.skip_reason;
  long syncs = 0, committed = 0;
  for (const Call& c : run.calls) syncs += isSync(c) || c.name == "syncfs" || c.name == "sync_file_range";
  for (const std::string& id : run.ids) committed += judge(run.calls, run.store, id).committed;
  EXPECT_FALSE(run.burnt.empty());
  Figure("fsync discipline", "sync calls with \"fsync\": false (uploads and downloads)", syncs, "0");
  EXPECT_EQ(syncs, 0);
  EXPECT_EQ(committed, static_cast<long>(run.ids.size()));
}

}  // namespace
}  // namespace ombrix::reliability
