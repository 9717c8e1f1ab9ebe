// Content-type sniffing by the signature table of the WHATWG MIME Sniffing
// Standard, applied to at most the first 512 bytes.
#ifndef OMBRIX_SERVER_SNIFF_H_
#define OMBRIX_SERVER_SNIFF_H_

#include <string_view>

namespace ombrix::server {

inline constexpr size_t kSniffLength = 512;

// Always returns a valid MIME type; "application/octet-stream" when nothing
// matches and the data looks binary, "text/plain; charset=utf-8" for text.
std::string_view DetectContentType(std::string_view data);

}  // namespace ombrix::server

#endif  // OMBRIX_SERVER_SNIFF_H_
