#include "server/http/sniff.h"

#include <cstdint>
#include <cstring>
#include <string>

namespace ombrix::server {
namespace {

using namespace std::string_view_literals;

constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kText = "text/plain; charset=utf-8";
constexpr std::string_view kBinary = "application/octet-stream";

bool isWhitespace(unsigned char b) { return b == '\t' || b == '\n' || b == '\x0C' || b == '\r' || b == ' '; }

// Bytes that never occur in text: 0x00-0x08, 0x0B, 0x0E-0x1A and 0x1C-0x1F,
// one bit each, so that the scan of every sniffed byte stays a shift and a test.
constexpr uint32_t kBinaryBytes = 0xF7FFC9FF;
bool isBinaryByte(unsigned char b) { return b < 0x20 && ((kBinaryBytes >> b) & 1) != 0; }

bool hasBinaryByte(std::string_view data) {
  constexpr uint64_t kOnes = 0x0101010101010101, kHighs = 0x8080808080808080;
  size_t i = 0;
  // Eight bytes at a time: a word with no byte below 0x20 (nearly every word
  // of text) needs no closer look. The test is exact for "some byte < 0x20".
  for (; i + 8 <= data.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, data.data() + i, sizeof w);
    if (((w - kOnes * 0x20) & ~w & kHighs) == 0) continue;
    for (size_t k = i; k < i + 8; ++k) {
      if (isBinaryByte(static_cast<unsigned char>(data[k]))) return true;
    }
  }
  for (; i < data.size(); ++i) {
    if (isBinaryByte(static_cast<unsigned char>(data[i]))) return true;
  }
  return false;
}

// An HTML tag at the start, letters in either case, followed by a byte that
// ends a tag name (space or ">").
bool matchesHtml(std::string_view data, std::string_view tag) {
  if (data.size() < tag.size() + 1) return false;
  for (size_t i = 0; i < tag.size(); ++i) {
    unsigned char want = static_cast<unsigned char>(tag[i]);
    unsigned char got = static_cast<unsigned char>(data[i]);
    if (want >= 'A' && want <= 'Z') got &= 0xDF;
    if (got != want) return false;
  }
  char end = data[tag.size()];
  return end == ' ' || end == '>';
}

// `pattern` at the start of `data`, compared only in the bits of `mask`.
bool matchesMasked(std::string_view data, std::string_view pattern, std::string_view mask) {
  if (data.size() < pattern.size()) return false;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if ((static_cast<unsigned char>(data[i]) & static_cast<unsigned char>(mask[i])) !=
        static_cast<unsigned char>(pattern[i])) {
      return false;
    }
  }
  return true;
}

// An ISO media file whose "ftyp" box names the "mp4" brand, as major brand
// or among the compatible ones.
bool matchesMp4(std::string_view data) {
  if (data.size() < 12) return false;
  uint32_t box_size = 0;
  for (int i = 0; i < 4; ++i) box_size = box_size << 8 | static_cast<unsigned char>(data[i]);
  if (data.size() < box_size || box_size % 4 != 0) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  for (uint32_t at = 8; at < box_size; at += 4) {
    if (at == 12) continue;  // the major brand's version, not a brand
    if (data.substr(at, 3) == "mp4") return true;
  }
  return false;
}

constexpr std::string_view kHtmlTags[] = {
    "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE",
    "<A",             "<STYLE", "<TITLE", "<B",    "<BODY",   "<BR", "<P",  "<!--",
};

struct Masked {
  std::string_view pattern;
  std::string_view mask;  // empty: every bit of the pattern counts
  std::string_view type;
};

// The signatures after the markup checks, in the order they are tried.
// Before "mp4": documents, byte-order marks, images, audio and video.
const Masked kBeforeMp4[] = {
    {"%PDF-"sv, ""sv, "application/pdf"sv},
    {"%!PS-Adobe-"sv, ""sv, "application/postscript"sv},
    {"\xFE\xFF\0\0"sv, "\xFF\xFF\0\0"sv, "text/plain; charset=utf-16be"sv},
    {"\xFF\xFE\0\0"sv, "\xFF\xFF\0\0"sv, "text/plain; charset=utf-16le"sv},
    {"\xEF\xBB\xBF\0"sv, "\xFF\xFF\xFF\0"sv, "text/plain; charset=utf-8"sv},
    {"\0\0\1\0"sv, ""sv, "image/x-icon"sv},
    {"\0\0\2\0"sv, ""sv, "image/x-icon"sv},
    {"BM"sv, ""sv, "image/bmp"sv},
    {"GIF87a"sv, ""sv, "image/gif"sv},
    {"GIF89a"sv, ""sv, "image/gif"sv},
    {"RIFF\0\0\0\0WEBPVP"sv, "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/webp"sv},
    {"\x89PNG\r\n\x1A\n"sv, ""sv, "image/png"sv},
    {"\xFF\xD8\xFF"sv, ""sv, "image/jpeg"sv},
    {"FORM\0\0\0\0AIFF"sv, "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF"sv, "audio/aiff"sv},
    {"ID3"sv, ""sv, "audio/mpeg"sv},
    {"OggS\0"sv, ""sv, "application/ogg"sv},
    {"MThd\0\0\0\6"sv, ""sv, "audio/midi"sv},
    {"RIFF\0\0\0\0AVI "sv, "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF"sv, "video/avi"sv},
    {"RIFF\0\0\0\0WAVE"sv, "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF"sv, "audio/wave"sv},
};

// Thirty-four bytes of anything, then "LP": the Embedded OpenType header.
constexpr char kEotPattern[] = "\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0LP";
constexpr char kEotMask[] = "\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\xFF\xFF";
static_assert(sizeof kEotPattern - 1 == 36 && sizeof kEotMask - 1 == 36);

// After "mp4": video, fonts, archives and WebAssembly.
const Masked kAfterMp4[] = {
    {"\x1A\x45\xDF\xA3"sv, ""sv, "video/webm"sv},
    {std::string_view(kEotPattern, 36), std::string_view(kEotMask, 36), "application/vnd.ms-fontobject"sv},
    {"\0\1\0\0"sv, ""sv, "font/ttf"sv},
    {"OTTO"sv, ""sv, "font/otf"sv},
    {"ttcf"sv, ""sv, "font/collection"sv},
    {"wOFF"sv, ""sv, "font/woff"sv},
    {"wOF2"sv, ""sv, "font/woff2"sv},
    {"\x1F\x8B\x08"sv, ""sv, "application/x-gzip"sv},
    {"PK\x03\x04"sv, ""sv, "application/zip"sv},
    {"Rar!\x1A\x07\x00"sv, ""sv, "application/x-rar-compressed"sv},
    {"Rar!\x1A\x07\x01\x00"sv, ""sv, "application/x-rar-compressed"sv},
    {"\0asm"sv, ""sv, "application/wasm"sv},
};

bool matches(std::string_view data, const Masked& sig) {
  if (sig.mask.empty()) return data.substr(0, sig.pattern.size()) == sig.pattern;
  return matchesMasked(data, sig.pattern, sig.mask);
}

}  // namespace

std::string_view DetectContentType(std::string_view data) {
  data = data.substr(0, kSniffLength);

  // Markup may follow leading white space.
  size_t first = 0;
  while (first < data.size() && isWhitespace(static_cast<unsigned char>(data[first]))) ++first;
  std::string_view markup = data.substr(first);
  if (!markup.empty() && markup[0] == '<') {
    for (std::string_view tag : kHtmlTags) {
      if (matchesHtml(markup, tag)) return kHtml;
    }
    if (markup.starts_with("<?xml")) return "text/xml; charset=utf-8";
  }

  for (const Masked& sig : kBeforeMp4) {
    if (matches(data, sig)) return sig.type;
  }
  if (matchesMp4(data)) return "video/mp4";
  for (const Masked& sig : kAfterMp4) {
    if (matches(data, sig)) return sig.type;
  }

  return hasBinaryByte(data) ? kBinary : kText;
}

}  // namespace ombrix::server
