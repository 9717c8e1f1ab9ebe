// Content-type sniffing by the signature table of the WHATWG MIME Sniffing
// Standard, applied to at most the first 512 bytes.
#ifndef OMBRIX_SERVER_HTTP_SNIFF_H_
#define OMBRIX_SERVER_HTTP_SNIFF_H_

#include <string_view>

namespace ombrix::server {

inline constexpr size_t kSniffLength = 512;

// Returns the MIME type of `data` judged from its first kSniffLength bytes.
// Tried in order, first match wins: HTML tags and "<?xml" after leading white
// space; then at offset 0 PDF, PostScript, the UTF-16 and UTF-8 byte-order
// marks (four bytes needed), images, audio and video (the MP4 "ftyp" box
// included), fonts (Embedded OpenType by "LP" at offset 34), archives and
// WebAssembly. Otherwise "application/octet-stream" when a byte that never
// occurs in text is present (0x00-0x08, 0x0B, 0x0E-0x1A, 0x1C-0x1F), else
// "text/plain; charset=utf-8" (also for empty data). The returned view points
// to static storage. Thread-safe.
std::string_view DetectContentType(std::string_view data);

}  // namespace ombrix::server

#endif  // OMBRIX_SERVER_HTTP_SNIFF_H_
