#include "client/payload.h"

#include <simdjson.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "base/base64.h"
#include "base/json_text.h"
#include "base/large_buffer.h"
#include "base/strings.h"

namespace ombrix::client {
namespace {

using base::Base64Alphabet;
using base::Status;

// ---------------------------------------------------------------------------
// Decoding

// The parser takes no more nesting than this; deeper documents are legacy text.
constexpr size_t kMaxDepth = 1 << 16;

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

Status legacy(std::string_view why) { return Status::InvalidArgument("payload: " + std::string(why)); }

// Member names match exactly or else regardless of case. ASCII folding is
// enough: the only non-ASCII characters that fold to ASCII letters (KELVIN
// SIGN to k, LONG S to s) spell neither name.
bool sameName(std::string_view name, std::string_view want) {
  if (name.size() != want.size()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
    if (c != static_cast<unsigned char>(want[i])) return false;
  }
  return true;
}

// The UTF-16 unit of a "\uXXXX" escape at s[i] (pointing at the backslash),
// or -1 when there is none.
int escapedUnit(const std::string& s, size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  int v = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    const int d = base::HexValue(s[k]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// Whether s[b, e) is a JSON number, and whether it is a plain integer of at
// most 18 digits (which the parser always represents).
bool jsonNumber(const std::string& s, size_t b, size_t e, bool* short_integer) {
  size_t i = b;
  if (i < e && s[i] == '-') ++i;
  if (i == e || !base::IsDigit(s[i])) return false;
  const size_t digits_from = i;
  if (s[i] == '0') {
    ++i;
  } else {
    while (i < e && base::IsDigit(s[i])) ++i;
  }
  *short_integer = i == e && i - digits_from <= 18;
  if (i < e && s[i] == '.') {
    if (++i == e || !base::IsDigit(s[i])) return false;
    while (i < e && base::IsDigit(s[i])) ++i;
  }
  if (i < e && (s[i] == 'e' || s[i] == 'E')) {
    if (++i < e && (s[i] == '+' || s[i] == '-')) ++i;
    if (i == e || !base::IsDigit(s[i])) return false;
    while (i < e && base::IsDigit(s[i])) ++i;
  }
  return i == e;
}

// The parser refuses two things that are valid JSON: escapes of lone UTF-16
// surrogates and numbers beyond what it represents. This rewrites both in
// place, keeping every offset: a lone surrogate becomes \ufffd, as decoders
// commonly read it, and every number other than a short integer becomes 0.5
// padded with spaces, which fails wherever a number matters here (a byte of
// "data" must be an integer from 0 to 255, and nothing else takes a number)
// and is ignored elsewhere. Text that is not JSON for other reasons stays so.
void rewriteRefusedJson(std::string& s) {
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    const char c = s[i];
    if (c == '"') {
      for (++i; i < n && s[i] != '"'; ++i) {
        if (s[i] != '\\') continue;
        const int unit = escapedUnit(s, i);
        if (unit < 0xD800 || unit > 0xDFFF) {
          ++i;  // skips the escaped character; a \u escape's digits are plain
          continue;
        }
        if (unit <= 0xDBFF) {
          const int low = escapedUnit(s, i + 6);
          if (low >= 0xDC00 && low <= 0xDFFF) {
            i += 11;  // a proper pair; the loop steps past its last digit
            continue;
          }
        }
        s.replace(i + 2, 4, "fffd");
        i += 5;
      }
      ++i;
    } else if (c == '-' || base::IsDigit(c)) {
      size_t e = i;
      while (e < n && (base::IsDigit(s[e]) || s[e] == '-' || s[e] == '+' || s[e] == '.' || s[e] == 'e' || s[e] == 'E')) {
        ++e;
      }
      bool short_integer = false;
      if (jsonNumber(s, i, e, &short_integer) && !short_integer && e - i >= 3) {
        s.replace(i, 3, "0.5");
        for (size_t k = i + 3; k < e; ++k) s[k] = ' ';
      }
      i = e;
    } else {
      ++i;
    }
  }
}

Status decodeData(simdjson::dom::element value, std::string* data) {
  std::string_view text;
  simdjson::dom::array array;
  if (value.get(text) == simdjson::SUCCESS) {
    auto [bytes, st] = base::Base64Decode(text, Base64Alphabet::kStandard);
    if (!st.ok()) return legacy("data: " + st.message());
    *data = std::move(bytes);
    return Status::OK();
  }
  if (value.get(array) != simdjson::SUCCESS) return legacy("data is neither a string nor an array");
  std::string bytes;
  bytes.reserve(array.size());
  for (simdjson::dom::element item : array) {
    int64_t v = 0;
    if (item.is_null()) {
      v = 0;
    } else if (item.type() != simdjson::dom::element_type::INT64 || item.get(v) != simdjson::SUCCESS ||
               v < 0 || v > 255) {
      // Fractions, exponents (even of whole values), other types and
      // numbers out of range alike.
      return legacy("data holds an element that is not a byte");
    }
    bytes.push_back(static_cast<char>(v));
  }
  *data = std::move(bytes);
  return Status::OK();
}

Status decodeObject(simdjson::dom::object object, SecurePayload* payload) {
  // Members in document order, so a repeated member ends with its last value.
  for (auto [key, value] : object) {
    const bool is_filename = key == "filename" || (key != "data" && sameName(key, "filename"));
    const bool is_data = !is_filename && sameName(key, "data");
    if (!is_filename && !is_data) continue;
    std::string* field = is_filename ? &payload->Filename : &payload->Data;
    if (value.is_null()) {
      field->clear();
      continue;
    }
    if (is_data) {
      Status st = decodeData(value, field);
      if (!st.ok()) return st;
      continue;
    }
    std::string_view name;
    if (value.get(name) != simdjson::SUCCESS) return legacy("filename is not a string");
    field->assign(name);
  }
  return Status::OK();
}

simdjson::error_code parse(simdjson::dom::parser& parser, const char* text, size_t n,
                           simdjson::dom::element* root) {
  if (parser.max_depth() < kMaxDepth || parser.capacity() < n) {
    const simdjson::error_code err = parser.allocate(std::max(n, parser.capacity()), kMaxDepth);
    if (err) return err;
  }
  // Copies the text into the parser's own padded buffer, which is kept for
  // the next call on this thread.
  return parser.parse(text, n, true).get(*root);
}

// Reads the exact form EncodePayload writes, {"filename":"...","data":"..."}
// without white space, without handing the long data string to the parser:
// only the name goes through it, and the data text is decoded in place.
// Returns false, deciding nothing, for any text of another shape or with
// anything unusual in the data text; the general path then reads it.
bool decodeWrittenForm(std::string_view text, simdjson::dom::parser& parser, SecurePayload* payload) {
  static constexpr std::string_view kHead = "{\"filename\":\"";
  static constexpr std::string_view kMiddle = ",\"data\":\"";
  static constexpr std::string_view kTail = "\"}";
  if (text.substr(0, kHead.size()) != kHead || text.size() < kHead.size() + kMiddle.size() + kTail.size() ||
      text.substr(text.size() - kTail.size()) != kTail) {
    return false;
  }
  // The name's closing quotation mark.
  size_t i = kHead.size();
  while (i < text.size() && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
  if (i >= text.size() || text.substr(i + 1, kMiddle.size()) != kMiddle) return false;
  const size_t data_from = i + 1 + kMiddle.size();
  const size_t data_to = text.size() - kTail.size();
  if (data_from > data_to) return false;
  const std::string_view data = text.substr(data_from, data_to - data_from);
  if (data.size() % 4 != 0) return false;

  // {"filename":"..."} alone: the parser checks the name.
  std::string head(text.substr(0, i + 1));
  head += '}';
  simdjson::dom::element root;
  simdjson::dom::object object;
  SecurePayload named;
  if (parse(parser, head.data(), head.size(), &root) != simdjson::SUCCESS || root.get(object) != simdjson::SUCCESS ||
      !decodeObject(object, &named).ok()) {
    return false;
  }

  // Decoding succeeds only on alphabet characters, padding and line breaks,
  // so no quotation mark or backslash hides in the data text. Raw line
  // breaks would not be JSON: the decoded length shows there were none.
  auto [bytes, st] = base::Base64Decode(data, Base64Alphabet::kStandard);
  if (!st.ok()) return false;
  const size_t padding = data.ends_with("==") ? 2 : data.ends_with("=") ? 1 : 0;
  if (bytes.size() != data.size() / 4 * 3 - padding) return false;

  payload->Filename = std::move(named.Filename);
  payload->Data = std::move(bytes);
  return true;
}

}  // namespace

std::string EncodePayload(const SecurePayload& payload) {
  static constexpr std::string_view kHead = "{\"filename\":\"";
  static constexpr std::string_view kMiddle = "\",\"data\":\"";
  static constexpr std::string_view kTail = "\"}";
  std::string out;
  // The name's escaped length is bounded; the data's is exact.
  base::ReserveLarge(&out, kHead.size() + base::MaxJsonEscapedSize(payload.Filename.size()) + kMiddle.size() +
                               base::Base64EncodedLength(payload.Data.size()) + kTail.size());
  out.append(kHead);
  base::AppendJsonEscaped(payload.Filename, &out);
  out.append(kMiddle);
  base::Base64EncodeAppend(payload.Data, Base64Alphabet::kStandard, &out);
  out.append(kTail);
  return out;
}

Status DecodePayload(std::string_view plaintext, SecurePayload* payload) {
  // A byte-order mark is not JSON white space.
  if (plaintext.substr(0, kByteOrderMark.size()) == kByteOrderMark) return legacy("starts with a byte-order mark");
  if (plaintext.empty()) return legacy("empty");

  // One parser per thread keeps its buffers between calls.
  thread_local simdjson::dom::parser parser;
  if (decodeWrittenForm(plaintext, parser, payload)) return Status::OK();

  simdjson::dom::element root;
  simdjson::error_code err = parse(parser, plaintext.data(), plaintext.size(), &root);
  if (err == simdjson::STRING_ERROR || err == simdjson::NUMBER_ERROR) {
    std::string rewritten(plaintext);
    rewriteRefusedJson(rewritten);
    err = parse(parser, rewritten.data(), rewritten.size(), &root);
  }
  if (err) return legacy(simdjson::error_message(err));

  simdjson::dom::object object;
  if (root.is_null()) return Status::OK();
  if (root.get(object) != simdjson::SUCCESS) return legacy("not an object");
  return decodeObject(object, payload);
}

}  // namespace ombrix::client
