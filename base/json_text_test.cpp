/*
 * Runs a table of inputs, from plain text and control bytes to HTML characters and broken UTF-8,
 * through the JSON escaper and holds each result to its exact text and to the size bound the
 * header gives.
 */
#include "base/json_text.h"

#include <gtest/gtest.h>

#include <string>

namespace ombrix::base {
namespace {

struct EscapeCase {
  std::string input;
  std::string want;
};

TEST(JsonTextTest, EscapesAsEveryWriterOfThisProgramDoes) {
  static const EscapeCase kCases[] = {
      {"", ""},
      {"report.pdf", "report.pdf"},
      {"a\"b\\c", "a\\\"b\\\\c"},
      {"\b\f\n\r\t", "\\b\\f\\n\\r\\t"},
      {std::string("\x00\x01\x1f", 3), "\\u0000\\u0001\\u001f"},
      {"<a>&b", "\\u003ca\\u003e\\u0026b"},
      {"\x7f", "\x7f"},                                  // DEL as it is
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"\xe2\x80\xa8\xe2\x80\xa9", "\\u2028\\u2029"},  // line and paragraph separators
      {"\xff", "\\ufffd"},
      {"a\x80z", "a\\ufffdz"},                          // stray continuation byte
      {"\xc3", "\\ufffd"},                              // lead byte at the end
      {"\xc0\xaf", "\\ufffd\\ufffd"},                   // overlong
      {"\xed\xa0\x80", "\\ufffd\\ufffd\\ufffd"},        // encoded surrogate
      {"\xf4\x90\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},  // above U+10FFFF
      {"\xe2\x82x", "\\ufffd\\ufffdx"},                 // continuation missing
  };
  for (const auto& c : kCases) {
    // The leading "[" shows that the escaper appends and keeps what was there; the size check
    // leaves that one character out. The row of three control bytes yields 18 characters, exactly
    // the 6 * 3 allowed.
    std::string out = "[";
    AppendJsonEscaped(c.input, &out);
    EXPECT_EQ(out, "[" + c.want) << "input " << testing::PrintToString(c.input);
    EXPECT_LE(out.size() - 1, MaxJsonEscapedSize(c.input.size())) << testing::PrintToString(c.input);
  }
}

}  // namespace
}  // namespace ombrix::base
