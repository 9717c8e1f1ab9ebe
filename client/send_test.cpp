#include "client/send.h"

#include <gtest/gtest.h>

#include <string>

namespace ombrix::client {
namespace {

TEST(RetrieveLineTest, NamesTheHostUnlessItIsTheDefault) {
  const std::string id = "0f8e2a52-8a4e-4c36-9d8f-3f3b2c6c1a7e", key = "K=";
  struct Case {
    const char* host;
    std::string line;
  } cases[] = {
      {"http://localhost:8080", "ombrix get -id " + id + " -key K="},
      {"http://localhost:8080//", "ombrix get -id " + id + " -key K="},
      {"https://drop.example.org", "ombrix get -host https://drop.example.org -id " + id + " -key K="},
      {"https://drop.example.org/", "ombrix get -host https://drop.example.org -id " + id + " -key K="},
      {"http://127.0.0.1:9/base//", "ombrix get -host http://127.0.0.1:9/base -id " + id + " -key K="},
      {"http://localhost:8081", "ombrix get -host http://localhost:8081 -id " + id + " -key K="},
      // What a shell would take apart or expand is quoted as one word.
      {"http://h/a b", "ombrix get -host 'http://h/a b' -id " + id + " -key K="},
      {"http://h/?a=1&b=$x", "ombrix get -host 'http://h/?a=1&b=$x' -id " + id + " -key K="},
      {"http://h/it's", "ombrix get -host 'http://h/it'\\''s' -id " + id + " -key K="},
  };
  for (const Case& c : cases) EXPECT_EQ(RetrieveLine(c.host, id, key), c.line) << c.host;
}

}  // namespace
}  // namespace ombrix::client
