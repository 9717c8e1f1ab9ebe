#include "client/limits.h"

#include <gtest/gtest.h>

#include <string>

namespace ombrix::client {
namespace {

TEST(LimitsTest, MaxFileSizeIsReadLeniently) {
  struct Case {
    const char* json;
    int64_t limit;
  } cases[] = {
      {R"({"max_file_size":10485760})", 10485760},
      {R"({"max_file_size":0})", 0},
      // Members added later are ignored, wherever they stand.
      {R"({"max_file_size":100,"retention":"24h"})", 100},
      {R"({"retention":86400,"max_file_size":100,"web":true})", 100},
      {R"( { "max_file_size" : 7 } )", 7},
      {R"({"max_file_size":1,"max_file_size":2})", 2},
      // Anything else says nothing about the limit.
      {R"({"max_file_size":"100"})", -1},
      {R"({"max_file_size":-1})", -1},
      {R"({"max_file_size":1.5})", -1},
      {R"({"max_file_size":1e3})", -1},
      {R"({"max_file_size":18446744073709551615})", -1},
      {R"({"retention":"24h"})", -1},
      {R"([100])", -1},
      {"", -1},
      {"3f2b8c1e-9a4d-4e7f-8b21-0c5d6e7f8a9b", -1},
      {R"({"max_file_size":100)", -1},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseMaxFileSize(c.json), c.limit) << c.json;
}

TEST(LimitsTest, TheRefusalGivesBothSizes) {
  EXPECT_EQ(TooLargeLine(10485760, "report.pdf", 11744051),
            "Error: This server takes drops of at most 10.0 MiB; report.pdf would be 11.2 MiB sealed.");
  // Sizes that read the same in binary units are given in bytes.
  EXPECT_EQ(TooLargeLine(10485760, "x", 10485764),
            "Error: This server takes drops of at most 10485760 bytes; x would be 10485764 bytes sealed.");
  EXPECT_EQ(TooLargeLine(1048576, "stdin", -1),
            "Error: This server takes drops of at most 1.0 MiB; stdin would be larger than that sealed.");
}

}  // namespace
}  // namespace ombrix::client
