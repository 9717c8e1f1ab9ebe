#ifndef OMBRIX_SERVER_CONFIG_JSON_REPAIR_H_
#define OMBRIX_SERVER_CONFIG_JSON_REPAIR_H_

#include <string>
#include <string_view>

namespace ombrix::server {

// Repairs that let the strict JSON reader see what a lenient decoder sees.
//
// Why: configuration files are written by hand and by other tools, and the
// server has always taken a few texts that nlohmann's reader refuses. A
// file that served yesterday must serve after an upgrade, and a value that
// no key can take must still be refused by the key's own check (with the
// key's name in the reason), not by the reader with a byte offset. So the
// text is repaired first, in one pass, and only in these ways.
//
// The reader refuses three things that are well-formed JSON or that we choose
// to accept: bytes that are not valid UTF-8 inside strings (replaced with
// U+FFFD), \u escapes of unpaired surrogates (replaced with \uFFFD), and
// numbers too large for a double (replaced with another number that every
// field refuses alike). Everything else passes through byte for byte, so a
// text that is not well-formed stays so.
std::string RepairForReader(std::string_view text);

}  // namespace ombrix::server

#endif  // OMBRIX_SERVER_CONFIG_JSON_REPAIR_H_
