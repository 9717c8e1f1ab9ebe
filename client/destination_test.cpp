#include "client/destination.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace ombrix::client {
namespace {

TEST(DestinationTest, WhereEachOutputValueSaves) {
  char pattern[] = "/tmp/ombrix-destination-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  struct Case {
    std::string output;
    bool to_stdout;
    std::string temporary_dir, name_for_report;  // the name saved for "report.pdf"
  } cases[] = {
      {"", false, ".", "downloaded_report.pdf"},
      {"-", true, ".", "downloaded_report.pdf"},
      {dir, false, dir, dir + "/downloaded_report.pdf"},
      {dir + "//", false, dir, dir + "/downloaded_report.pdf"},
      {dir + "/chosen.bin", false, dir, dir + "/chosen.bin"},
      {dir + "/missing/chosen.bin", false, dir + "/missing", dir + "/missing/chosen.bin"},
      {"here.bin", false, ".", "here.bin"},
      {"/", false, "/", "/downloaded_report.pdf"},
  };
  for (const Case& c : cases) {
    const Destination d = DestinationFor(c.output);
    EXPECT_EQ(d.to_stdout, c.to_stdout) << c.output;
    EXPECT_EQ(d.dir, c.temporary_dir) << c.output;
    EXPECT_EQ(d.NameFor("docs/report\xe2\x80\xae.pdf"), c.name_for_report) << c.output;
    EXPECT_EQ(d.MayFallBack(), d.path.empty()) << c.output;
  }
  rmdir(dir.c_str());
}

}  // namespace
}  // namespace ombrix::client
