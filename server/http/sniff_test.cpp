#include "server/http/sniff.h"

#include <cstdio>
#include <random>
#include <string>

#include <gtest/gtest.h>

namespace ombrix::server {
namespace {

using namespace std::string_literals;

constexpr char kText[] = "text/plain; charset=utf-8";
constexpr char kBinary[] = "application/octet-stream";
constexpr char kHtml[] = "text/html; charset=utf-8";
constexpr char kXml[] = "text/xml; charset=utf-8";

struct Case {
  std::string data;
  std::string want;
};

std::string Printable(const std::string& s) {
  std::string out;
  for (unsigned char c : s.substr(0, 48)) {
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    }
  }
  return out + (s.size() > 48 ? "..." : "") + " (" + std::to_string(s.size()) + " bytes)";
}

void RunCases(const Case* begin, const Case* end) {
  for (const Case* c = begin; c != end; ++c) {
    EXPECT_EQ(DetectContentType(c->data), c->want) << Printable(c->data);
  }
}

#define RUN_TABLE(table) RunCases(std::begin(table), std::end(table))

TEST(DetectContentTypeTest, Html) {
  const Case cases[] = {
      {"<!DOCTYPE HTML>", kHtml},
      {"<!doctype html>", kHtml},
      {"<!DoCtYpE hTmL ", kHtml},
      {"<HTML>", kHtml},
      {"<html>", kHtml},
      {"<html lang=en>", kHtml},
      {"<HEAD>", kHtml},
      {"<head>", kHtml},
      {"<SCRIPT>", kHtml},
      {"<script src=x>", kHtml},
      {"<IFRAME>", kHtml},
      {"<H1>", kHtml},
      {"<h1>", kHtml},
      {"<DIV>", kHtml},
      {"<FONT>", kHtml},
      {"<TABLE>", kHtml},
      {"<A>", kHtml},
      {"<a href=x>", kHtml},
      {"<STYLE>", kHtml},
      {"<TITLE>", kHtml},
      {"<B>", kHtml},
      {"<BODY>", kHtml},
      {"<BR>", kHtml},
      {"<br >", kHtml},
      {"<P>", kHtml},
      {"<p >", kHtml},
      {"<!-- ", kHtml},
      {"<!-->", kHtml},
      // Leading white space is skipped for markup.
      {" \t\n\r\x0C<html>", kHtml},
      {"\n\n<p>", kHtml},
      // The tag must end: with a space or ">", not another letter, a slash,
      // a line break or the end of the data.
      {"<html", kText},
      {"<htmlx>", kText},
      {"<html/>", kText},
      {"<html\n>", kText},
      {"<html\t>", kText},
      {"<bx>", kText},
      {"<pre>", kText},
      {"<a", kText},
      {"<!--x", kText},
      {"<!DOCTYPE HTML5>", kText},
      {"<!DOCTYPEHTML>", kText},
      {"< html>", kText},
      {"<h2>", kText},
      {"<span>", kText},
      {"html>", kText},
      // Only letters fold: other bytes must be exact.
      {"<\xC8TML>", kText},
      {"<!\x0D\x0D>", kText},
      {"<!\x2D\x0D>", kText},
      // A byte that is not white space before the tag.
      {"\x0B<html>", kBinary},
      {"x<html>", kText},
      {"\xEF\xBB\xBF<html>", kText},
  };
  RUN_TABLE(cases);
}

TEST(DetectContentTypeTest, Xml) {
  const Case cases[] = {
      {"<?xml", kXml},
      {"<?xml version=\"1.0\"?>", kXml},
      {"  \n<?xml version", kXml},
      {"<?xmlfoo", kXml},
      // Exact: no case folding.
      {"<?XML", kText},
      {"<?Xml", kText},
      {"<?xm", kText},
      {"<? xml", kText},
  };
  RUN_TABLE(cases);
}

TEST(DetectContentTypeTest, DocumentsAndByteOrderMarks) {
  const Case cases[] = {
      {"%PDF-1.7\n", "application/pdf"},
      {"%PDF-", "application/pdf"},
      {"%PDF", kText},
      {"%pdf-1.7", kText},
      {" %PDF-1.7", kText},  // white space is skipped only for markup
      {"%!PS-Adobe-3.0", "application/postscript"},
      {"%!PS-Adobe", kText},
      {"%!PS-adobe-3.0", kText},
      // A byte-order mark needs four bytes; the ones after it are anything.
      {"\xFE\xFF\0\0"s, "text/plain; charset=utf-16be"},
      {"\xFE\xFF\0h\0i"s, "text/plain; charset=utf-16be"},
      {"\xFE\xFFxy", "text/plain; charset=utf-16be"},
      {"\xFF\xFEh\0i\0"s, "text/plain; charset=utf-16le"},
      {"\xFF\xFExy", "text/plain; charset=utf-16le"},
      {"\xEF\xBB\xBFhello", "text/plain; charset=utf-8"},
      {"\xEF\xBB\xBF\0"s, "text/plain; charset=utf-8"},
      {"\xFE\xFF", kText},
      {"\xFE\xFF\0"s, kBinary},
      {"\xFF\xFE", kText},
      {"\xEF\xBB\xBF", kText},
      {"\xFE\xFE\0\0"s, kBinary},
  };
  RUN_TABLE(cases);
}

TEST(DetectContentTypeTest, Images) {
  const Case cases[] = {
      {"\0\0\1\0"s, "image/x-icon"},
      {"\0\0\1\0\1\0\x10\x10"s, "image/x-icon"},
      {"\0\0\2\0"s, "image/x-icon"},
      {"\0\0\3\0"s, kBinary},
      {"\0\0\1"s, kBinary},
      {"BM", "image/bmp"},
      {"BM\x36\x00\x0C\x00"s, "image/bmp"},
      {"BMP is a format", "image/bmp"},
      {"bm", kText},
      {"B", kText},
      {"GIF87a", "image/gif"},
      {"GIF89a\x01\x00", "image/gif"},
      {"GIF88a", kText},
      {"gif89a", kText},
      {"GIF89", kText},
      {"RIFF\x24\0\0\0WEBPVP8 "s, "image/webp"},
      {"RIFFabcdWEBPVP", "image/webp"},
      {"RIFFabcdWEBPV", kText},
      {"RIFFabcdWEBPXX", kText},
      {"\x89PNG\r\n\x1A\n", "image/png"},
      {"\x89PNG\r\n\x1A\n\0\0\0\rIHDR"s, "image/png"},
      {"\x89PNG\r\n\x1A", kBinary},
      {"\x89PNG\n\r\x1A\n", kBinary},
      {"\xFF\xD8\xFF", "image/jpeg"},
      {"\xFF\xD8\xFF\xE0\0\x10JFIF"s, "image/jpeg"},
      {"\xFF\xD8", kText},
      {"\xFF\xD9\xFF", kText},
  };
  RUN_TABLE(cases);
}

TEST(DetectContentTypeTest, AudioAndVideo) {
  const Case cases[] = {
      {"FORM\0\0\0\0AIFF"s, "audio/aiff"},
      {"FORMabcdAIFFCOMM", "audio/aiff"},
      {"FORMabcdAIFC", kText},
      {"ID3", "audio/mpeg"},
      {"ID3\x04\0\0\0\0\0\0"s, "audio/mpeg"},
      {"ID", kText},
      {"id3", kText},
      {"OggS\0"s, "application/ogg"},
      {"OggS\0\x02"s, "application/ogg"},
      {"OggS", kText},
      {"OggS\1"s, kBinary},
      {"MThd\0\0\0\6"s, "audio/midi"},
      {"MThd\0\0\0\6\0\1"s, "audio/midi"},
      {"MThd\0\0\0\7"s, kBinary},
      {"RIFF\0\0\0\0AVI "s, "video/avi"},
      {"RIFFabcdAVI LIST", "video/avi"},
      {"RIFFabcdAVIX", kText},
      {"RIFF\0\0\0\0WAVE"s, "audio/wave"},
      {"RIFFabcdWAVEfmt ", "audio/wave"},
      {"RIFFabcdWAV", kText},
      {"RIFF", kText},
      {"\x1A\x45\xDF\xA3", "video/webm"},
      {"\x1A\x45\xDF\xA3\x9F\x42\x86\x81"s, "video/webm"},
      {"\x1A\x45\xDF", kBinary},
  };
  RUN_TABLE(cases);
}

TEST(DetectContentTypeTest, Mp4) {
  const Case cases[] = {
      // The major brand.
      {"\0\0\0\x18" "ftypmp42\0\0\0\0isommp42"s, "video/mp4"},
      {"\0\0\0\x0C" "ftypmp41"s, "video/mp4"},
      // A compatible brand; the version after the major brand is no brand.
      {"\0\0\0\x18" "ftypisom\0\0\2\0isommp41"s, "video/mp4"},
      {"\0\0\0\x14" "ftypisom\0\0\2\0mp41"s, "video/mp4"},
      {"\0\0\0\x10" "ftypisommp41"s, kBinary},
      {"\0\0\0\x18" "ftypisom\0\0\2\0isomavc1"s, kBinary},
      // The box size must be a multiple of four and lie within the data.
      {"\0\0\0\x19" "ftypmp42\0\0\0\0isommp42x"s, kBinary},
      {"\0\0\0\x1C" "ftypmp42\0\0\0\0isommp42"s, kBinary},
      {"\0\0\0\0" "ftypmp42"s, kBinary},
      {"\0\0\0\x08" "ftypmp42"s, kBinary},
      // Not an ftyp box, or too short.
      {"\0\0\0\x18" "moovmp42\0\0\0\0isommp42"s, kBinary},
      {"\0\0\0\x0C" "ftypmp4"s, kBinary},
      {"\0\0\0\x0C" "ftypMP42"s, kBinary},
  };
  RUN_TABLE(cases);
  // A box larger than the sniffed window cannot be read whole.
  std::string big = "\0\0\x02\x04" "ftypisom\0\0\2\0"s + std::string(500, 'a') + "mp41";
  EXPECT_EQ(DetectContentType(big), kBinary);
  std::string fits = "\0\0\x01\xFC" "ftypisom\0\0\2\0"s + std::string(488, 'a') + "mp41";
  ASSERT_EQ(fits.size(), 508u);
  EXPECT_EQ(DetectContentType(fits), "video/mp4");
  fits += std::string(1000, 'b');
  EXPECT_EQ(DetectContentType(fits), "video/mp4");
}

TEST(DetectContentTypeTest, Fonts) {
  const Case cases[] = {
      {std::string(34, '\0') + "LP", "application/vnd.ms-fontobject"},
      {std::string(34, 'x') + "LP" + std::string(10, 'y'), "application/vnd.ms-fontobject"},
      {std::string(33, 'x') + "LP", kText},
      {std::string(35, 'x') + "LP", kText},
      {std::string(34, 'x') + "Lp", kText},
      {std::string(34, 'x') + "L", kText},
      {"\0\1\0\0"s, "font/ttf"},
      {"\0\1\0\0\0\x0E\0\x80"s, "font/ttf"},
      {"\0\1\0\1"s, kBinary},
      {"OTTO", "font/otf"},
      {"OTTO\0\x0A"s, "font/otf"},
      {"otto", kText},
      {"ttcf", "font/collection"},
      {"TTCF", kText},
      {"wOFF", "font/woff"},
      {"wOF2", "font/woff2"},
      {"wOF3", kText},
      {"WOFF", kText},
  };
  RUN_TABLE(cases);
}

TEST(DetectContentTypeTest, ArchivesAndWasm) {
  const Case cases[] = {
      {"\x1F\x8B\x08", "application/x-gzip"},
      {"\x1F\x8B\x08\0\0\0\0\0"s, "application/x-gzip"},
      {"\x1F\x8B\x07", kBinary},
      {"PK\x03\x04", "application/zip"},
      {"PK\x03\x04\x14\0"s, "application/zip"},
      {"PK\x05\x06", kBinary},
      {"PK", kText},
      {"Rar!\x1A\x07\x00"s, "application/x-rar-compressed"},
      {"Rar!\x1A\x07\x01\x00"s, "application/x-rar-compressed"},
      {"Rar!\x1A\x07\x01\x01"s, kBinary},
      {"Rar!\x1A\x07\x02"s, kBinary},
      {"Rar!", kText},
      {"\0asm"s, "application/wasm"},
      {"\0asm\1\0\0\0"s, "application/wasm"},
      {"\0ASM"s, kBinary},
  };
  RUN_TABLE(cases);
}

TEST(DetectContentTypeTest, TextOrBinaryByEveryByte) {
  EXPECT_EQ(DetectContentType(""), kText);
  for (int b = 0; b < 256; ++b) {
    bool binary = b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F);
    std::string data = "plain text " + std::string(1, static_cast<char>(b)) + " more";
    EXPECT_EQ(DetectContentType(data), binary ? kBinary : kText) << "byte " << b;
    // Alone, too (some single bytes start no signature).
    EXPECT_EQ(DetectContentType(std::string(1, static_cast<char>(b))), binary ? kBinary : kText) << "byte " << b;
  }
  EXPECT_EQ(DetectContentType("caf\xC3\xA9 \xE2\x82\xAC"), kText);
  EXPECT_EQ(DetectContentType("\x1B[36mcolour\x1B[0m"), kText);
  EXPECT_EQ(DetectContentType("\xFF\xFF\xFF"), kText);  // not UTF-8, and still no binary byte
}

TEST(DetectContentTypeTest, LooksOnlyAtTheFirst512Bytes) {
  ASSERT_EQ(kSniffLength, 512u);
  std::string text(512, 'a');
  EXPECT_EQ(DetectContentType(text), kText);
  EXPECT_EQ(DetectContentType(text + '\0'), kText);
  EXPECT_EQ(DetectContentType(text + std::string(10000, '\x01')), kText);
  std::string late = text;
  late[511] = '\0';
  EXPECT_EQ(DetectContentType(late), kBinary);
  late = text;
  late[0] = '\x01';
  EXPECT_EQ(DetectContentType(late), kBinary);
  // Anywhere in the window, whatever its place in a word of eight bytes,
  // and beside white space that is text.
  for (size_t at : {1u, 7u, 8u, 9u, 255u, 504u, 510u}) {
    late = std::string(512, 'a');
    late[at] = '\x1F';
    late[at ^ 1] = '\n';
    EXPECT_EQ(DetectContentType(late), kBinary) << at;
    late[at] = '\x1B';
    EXPECT_EQ(DetectContentType(late), kText) << at;
  }
  // Markup after 512 bytes of white space is out of sight.
  EXPECT_EQ(DetectContentType(std::string(512, ' ') + "<html>"), kText);
  EXPECT_EQ(DetectContentType(std::string(506, ' ') + "<html>"), kHtml);
  EXPECT_EQ(DetectContentType(std::string(507, ' ') + "<html>"), kText);  // the ">" falls outside
}

TEST(DetectContentTypeTest, RandomDataIsJudgedByItsFirst512BytesOnly) {
  std::mt19937 rng(512);
  for (int round = 0; round < 2000; ++round) {
    std::string data(rng() % 1200, '\0');
    // Mostly text, sometimes a signature at the start or a binary byte.
    for (char& c : data) c = static_cast<char>(rng() % 16 == 0 ? rng() % 256 : 'a' + rng() % 26);
    std::string_view got = DetectContentType(data);
    EXPECT_EQ(got, DetectContentType(data.substr(0, 512))) << Printable(data);
    EXPECT_FALSE(got.empty());
  }
}

TEST(DetectContentTypeTest, FirstSignatureInTheTableWins) {
  const Case cases[] = {
      // Markup comes before every signature.
      {"<html>" + std::string(28, 'x') + "LP", kHtml},
      {"<?xml" + std::string(29, 'x') + "LP", kXml},
      // Image signatures come before the font one at offset 34.
      {"BM" + std::string(32, 'x') + "LP", "image/bmp"},
      {"\0\0\1\0"s + std::string(30, 'x') + "LP", "image/x-icon"},
      {"ID3" + std::string(31, 'x') + "LP", "audio/mpeg"},
      {"\x1A\x45\xDF\xA3" + std::string(30, 'x') + "LP", "video/webm"},
      // The font at offset 34 comes before the ones at offset 0.
      {"\0\1\0\0"s + std::string(30, 'x') + "LP", "application/vnd.ms-fontobject"},
      {"OTTO" + std::string(30, 'x') + "LP", "application/vnd.ms-fontobject"},
      {"PK\x03\x04" + std::string(30, 'x') + "LP", "application/vnd.ms-fontobject"},
      {"\0asm"s + std::string(30, 'x') + "LP", "application/vnd.ms-fontobject"},
      // An mp4 box of 256 or 512 bytes opens with the icon signature.
      {"\0\0\1\0" "ftypmp42"s + std::string(248, '\0'), "image/x-icon"},
      {"\0\0\2\0" "ftypmp42"s + std::string(504, '\0'), "image/x-icon"},
      // A byte-order mark before markup is no markup.
      {"\xFE\xFF<html>", "text/plain; charset=utf-16be"},
  };
  RUN_TABLE(cases);
}

// Sealed envelopes are URL-safe base64 text: almost all are plain text, but
// a few open with characters that happen to form a signature.
TEST(DetectContentTypeTest, EnvelopeTexts) {
  const std::string body =
      "q3Vx9Zb0Yk7T1mWc_fR2aE8pL-dN4sGhJ6uKoX5iC0vBnM1tQyWzA7eHrS3gDjF9lPxUoI2kVb8cYa4N"
      "mT6wZq1Rr0Ee5Hh7Jj-_Kk3Ll9Mm2Nn8Oo4Pp6Qq1Ss0Tt5Uu7Vv-Ww_Xx3Yy9Zz2Aa8Bb4Cc6Dd1Ff0Gg5==";
  const Case cases[] = {
      {body, kText},
      {body + body + body + body + body + body + body, kText},
      {"BM" + body, "image/bmp"},
      {body.substr(0, 34) + "LP" + body, "application/vnd.ms-fontobject"},
      {"ID3" + body, "audio/mpeg"},
      {"OTTO" + body, "font/otf"},
      {"ttcf" + body, "font/collection"},
      {"wOFF" + body, "font/woff"},
      {"wOF2" + body, "font/woff2"},
      {"GIF89a" + body, "image/gif"},
      // The empty plaintext's envelope: 40 characters.
      {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==", kText},
  };
  RUN_TABLE(cases);
}

}  // namespace
}  // namespace ombrix::server
