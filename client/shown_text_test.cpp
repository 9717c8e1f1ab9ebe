#include "client/shown_text.h"

#include <gtest/gtest.h>

#include <string>

namespace ombrix::client {
namespace {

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
