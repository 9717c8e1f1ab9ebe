#include "client/shown_text.h"

#include <gtest/gtest.h>
#include <simdjson.h>

#include <string>
#include <utility>
#include <vector>

namespace ombrix::client {
namespace {

// The rows of tests/testdata/safe_names.json: a sender's name and the name
// it is saved under (before "downloaded_"), shared with the page's tests.
std::vector<std::pair<std::string, std::string>> safeNameTable() {
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  const std::string path = std::string(OMBRIX_TESTDATA) + "/safe_names.json";
  EXPECT_EQ(parser.load(path).get(root), simdjson::SUCCESS) << path;
  std::vector<std::pair<std::string, std::string>> rows;
  simdjson::dom::array array;
  if (root.get(array) != simdjson::SUCCESS) return rows;
  for (simdjson::dom::element row : array) {
    std::string_view input, saved;
    EXPECT_EQ(row["input"].get(input), simdjson::SUCCESS);
    EXPECT_EQ(row["saved"].get(saved), simdjson::SUCCESS);
    rows.emplace_back(input, saved);
  }
  return rows;
}

TEST(SafeFileNameTest, TheSharedTable) {
  const auto rows = safeNameTable();
  ASSERT_GE(rows.size(), 20u);
  for (const auto& [input, saved] : rows) EXPECT_EQ(SafeFileName(input), saved) << ShownText(input);
}

// What JSON cannot carry: bytes that are not UTF-8.
TEST(SafeFileNameTest, BytesThatAreNotUtf8) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a\x9b" "b", "ab"},          // a lone C1 byte is a control to an 8-bit terminal
      {"a\xff" "b", "a\xff" "b"},      // other stray bytes stay
      {"a\xe2\x80" "b", "a\xe2" "b"},  // cut short: its lone 0x80 is taken as a C1 byte
      {"\xc2\x9b" "2J", "2J"},   // C1 in UTF-8
  };
  for (const Case& c : cases) EXPECT_EQ(SafeFileName(c.in), c.out) << ShownText(c.in);
}

TEST(ShownTextTest, ControlCharactersBecomeVisible) {
  struct Case {
    std::string in, escaped, kept;
  } cases[] = {
      {"report.pdf", "report.pdf", "report.pdf"},
      {"", "", ""},
      {"\x1b[2Jclear", "\\x1b[2Jclear", "\\x1b[2Jclear"},
      {"\x1b]0;title\x07", "\\x1b]0;title\\x07", "\\x1b]0;title\\x07"},
      {std::string("a\0b", 3), "a\\x00b", "a\\x00b"},
      {"line\nnext\ttab\rback", "line\\x0anext\\x09tab\\x0dback", "line\nnext\ttab\\x0dback"},
      {"del\x7f", "del\\x7f", "del\\x7f"},
      {"\x1f\x20", "\\x1f ", "\\x1f "},
      // C1 controls, as lone bytes and in their UTF-8 form.
      {"\x9b" "2J", "\\x9b2J", "\\x9b2J"},
      {"\xc2\x9b" "2J", "\\xc2\\x9b2J", "\\xc2\\x9b2J"},
      {"\xc2\x80\xc2\x9f", "\\xc2\\x80\\xc2\\x9f", "\\xc2\\x80\\xc2\\x9f"},
      // Printable characters beyond ASCII pass, their continuation bytes too.
      {"\xc2\xa0nbsp", "\xc2\xa0nbsp", "\xc2\xa0nbsp"},
      {"caf\xc3\xa9 \xc4\x81 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xc4\x81 \xe2\x82\xac \xf0\x9f\x98\x80",
       "caf\xc3\xa9 \xc4\x81 \xe2\x82\xac \xf0\x9f\x98\x80"},
      // Bytes that begin no character: 0x80-0x9f escaped, the rest kept.
      {"\xff\xa0\x85", "\xff\xa0\\x85", "\xff\xa0\\x85"},
      {"\xc2", "\xc2", "\xc2"},
      {"\xe2\x82", "\xe2\\x82", "\xe2\\x82"},
      {"back\\slash", "back\\slash", "back\\slash"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ShownText(c.in), c.escaped) << c.in;
    EXPECT_EQ(ShownText(c.in, LineBreaks::kKept), c.kept) << c.in;
  }
}

}  // namespace
}  // namespace ombrix::client
