// Text that came from elsewhere (a sender, a server), made safe to show.
//
// A terminal obeys control characters: an escape sequence can clear the
// screen, set the window title or rewrite what was printed before. ShownText
// writes every control character (C0, DEL and C1) as a visible escape, \x1b,
// and leaves everything else as it was, so that a line that quotes outside
// text can be printed as it is. Thread-safe.
#ifndef OMBRIX_CLIENT_SHOWN_TEXT_H_
#define OMBRIX_CLIENT_SHOWN_TEXT_H_

#include <string>
#include <string_view>

namespace ombrix::client {

enum class LineBreaks {
  kEscaped,  // newline and tab are escaped like any other control character
  kKept,     // newline and tab pass as they are (for multi-line text)
};

// `text` with C0 controls (0x00-0x1f), DEL (0x7f) and C1 controls escaped as
// \xNN (lowercase hex). A C1 control is escaped both as a lone byte
// 0x80-0x9f and as its UTF-8 form (U+0080-U+009F, \xc2\x80 to \xc2\x9f); the
// continuation bytes of other UTF-8 characters are left alone.
std::string ShownText(std::string_view text, LineBreaks breaks = LineBreaks::kEscaped);

// The name a received file is saved under, made of the sender's `name`: the
// text after its last "/", without the characters that can make a name look
// other than it is: control characters (C0, DEL, C1, also as lone bytes
// 0x80-0x9f), the bidirectional controls (U+202A-U+202E, U+2066-U+2069) and
// every other format character (Unicode's Cf: zero-width spaces and joiners,
// marks such as U+200E and U+061C, the byte order mark, tag characters and
// the rest). Everything else, other bytes that are not UTF-8 included, stays
// as it was. The page applies the same rule (tests/testdata/safe_names.json).
std::string SafeFileName(std::string_view name);

}  // namespace ombrix::client

#endif  // OMBRIX_CLIENT_SHOWN_TEXT_H_
