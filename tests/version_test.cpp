// `ombrix version` and `ombrix --version` through the built binary: the project's version, the commit
// of a git checkout, and the help text for every word that is not exactly
// "version".
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "tests/harness.h"

namespace ombrix::testing {
namespace {

// The commit of the source checkout, or "" when it is not one (or git is missing).
std::string sourceCommit() {
  RunResult top = RunProcess({"/usr/bin/env", "git", "-C", OMBRIX_SOURCE_DIR, "rev-parse", "--show-toplevel"});
  if (top.status != 0) return "";
  char* real_top = realpath(top.out.substr(0, top.out.find('\n')).c_str(), nullptr);
  char* real_src = realpath(OMBRIX_SOURCE_DIR, nullptr);
  const bool same = real_top && real_src && std::string(real_top) == real_src;
  std::free(real_top);
  std::free(real_src);
  if (!same) return "";  // an unpacked copy inside some other repository
  RunResult head = RunProcess({"/usr/bin/env", "git", "-C", OMBRIX_SOURCE_DIR, "rev-parse", "HEAD"});
  return head.status == 0 ? head.out.substr(0, head.out.find('\n')) : "";
}

TEST(VersionTest, PrintsVersionAndCommit) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{"version"},
                                               std::vector<std::string>{"version", "-h", "extra"},
                                               std::vector<std::string>{"--version"}}) {
    std::vector<std::string> argv = {Binary()};
    argv.insert(argv.end(), args.begin(), args.end());
    RunResult r = RunProcess(argv);
    EXPECT_EQ(r.status, 0) << args.size();
    EXPECT_EQ(r.err, "") << args.size();
    std::smatch m;
    const std::regex line("ombrix ([0-9]+\\.[0-9]+\\.[0-9]+)(?: \\(commit ([0-9a-f]{7,40})(-dirty)?\\))?\n");
    ASSERT_TRUE(std::regex_match(r.out, m, line)) << r.out;
    EXPECT_EQ(m[1].str(), OMBRIX_PROJECT_VERSION);
    const std::string commit = sourceCommit();
    if (commit.empty()) {
      EXPECT_FALSE(m[2].matched) << r.out;
    } else {
      ASSERT_TRUE(m[2].matched) << r.out;
      EXPECT_EQ(commit.compare(0, m[2].length(), m[2].str()), 0) << r.out << " vs " << commit;
    }
  }
}

TEST(VersionTest, OnlyTheExactWordPrintsTheVersion) {
  const char kHelp[] =
      "Ombrix - Zero Knowledge Dead Drop\n"
      "Usage:\n"
      "  ombrix server [-config path/to/ombrix.json]\n"
      "  ombrix send -file <path> [-host http://...]\n"
      "  ombrix get -id <ID> -key <KEY> [-host http://...]\n";
  for (const char* word : {"Version", "VERSION", "versions", "-version", "---version", "-v"}) {
    RunResult r = RunProcess({Binary(), word});
    EXPECT_EQ(r.status, 1) << word;
    EXPECT_EQ(r.out, kHelp) << word;
    EXPECT_EQ(r.err, "") << word;
  }
}

}  // namespace
}  // namespace ombrix::testing
