// Writing text into JSON strings, as every JSON document this program makes
// writes it.
//
// Quotation mark and backslash are escaped with a backslash; backspace, form
// feed, line feed, carriage return and tab as \b \f \n \r \t; other
// characters below U+0020 as \u00xx (lowercase hex). "<", ">" and "&" become
// \u003c, \u003e and \u0026 and U+2028, U+2029 become \u2028, \u2029, so
// the text is safe inside HTML and JavaScript. Every byte that does not begin
// a well-formed UTF-8 sequence becomes \ufffd; all else, DEL and valid
// non-ASCII included, is copied as it is. Stateless and thread-safe.
#ifndef OMBRIX_BASE_JSON_TEXT_H_
#define OMBRIX_BASE_JSON_TEXT_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace ombrix::base {

// Appends `s` as the inside of a JSON string (without the quotation marks).
void AppendJsonEscaped(std::string_view s, std::string* out);

// The most characters AppendJsonEscaped writes for `n` input bytes.
constexpr size_t MaxJsonEscapedSize(size_t n) { return 6 * n; }

}  // namespace ombrix::base

#endif  // OMBRIX_BASE_JSON_TEXT_H_
