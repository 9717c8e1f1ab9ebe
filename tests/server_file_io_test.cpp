// Where a syncing server's waits for the disk go: io_uring where it may, the
// file pool where a system-call filter refuses io_uring or the environment
// asks for the pool. The start-up log says which and why, and drops work the
// same either way.
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/harness.h"

namespace ombrix::testing {
namespace {

// The line the server logs about its syncs, without its time stamp; "" until
// it comes (it follows the bound port's line).
std::string syncsLine(const ChildProcess& server) {
  static const std::regex kLine(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (Disk syncs: [^\n]*)\n)");
  std::smatch m;
  const std::string log = server.Stderr();
  return std::regex_search(log, m, kLine) ? m[1].str() : "";
}

TEST(ServerFileIo, TheFilePoolTakesOverWhereIoUringIsRefused) {
  struct Case {
    const char* name;
    std::vector<std::string> wrapper;  // what runs the server
    const char* line;
  } const kCases[] = {
      {"a filter that answers EPERM, as systemd's SystemCallErrorNumber=EPERM does",
       {"/usr/bin/env", "-u", "OMBRIX_FILE_IO", OMBRIX_DENY_IO_URING, "EPERM"},
       "Disk syncs: the file pool (io_uring unusable: io_uring_setup: operation not permitted "
       "(a system-call filter or a security policy refuses it))"},
      {"a filter that answers ENOSYS, as a container runtime's does",
       {"/usr/bin/env", "-u", "OMBRIX_FILE_IO", OMBRIX_DENY_IO_URING, "ENOSYS"},
       "Disk syncs: the file pool (io_uring unusable: io_uring_setup: function not implemented "
       "(no io_uring in this kernel, or a system-call filter refuses it))"},
      {"the environment asks for the pool", {"/usr/bin/env", "OMBRIX_FILE_IO=pool"},
       "Disk syncs: the file pool (OMBRIX_FILE_IO=pool)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string config = WriteConfig(dir.path(), 0, dir.File("store"));
    std::vector<std::string> argv = c.wrapper;
    argv.insert(argv.end(), {Binary(), "server", "-config", config});
    ServerProcess server(argv, dir.path(), 0, true);
    ASSERT_GT(server.port(), 0) << server.Stderr();
    HttpReply up = Post(server.port(), "/upload", "sealed text");
    ASSERT_EQ(up.status, 200) << server.Stderr();
    EXPECT_EQ(Get(server.port(), "/download/" + up.body).body, "sealed text");
    EXPECT_EQ(Get(server.port(), "/download/" + up.body).status, 404);
    EXPECT_EQ(server.Stop(SIGTERM), 0);
    EXPECT_EQ(syncsLine(server), c.line) << server.Stderr();
    EXPECT_EQ(ListDir(dir.File("store")), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace ombrix::testing
