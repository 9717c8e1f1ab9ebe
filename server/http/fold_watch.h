// A view of a connection's read-ahead buffer for reading one request header,
// which notes whether the header the parser takes holds an obsolete line
// folding (a field line that begins with a space or a tab). The parser joins
// such lines with a space and says nothing; a server facing clients directly
// refuses them instead, since two readers may join them differently.
#ifndef OMBRIX_SERVER_HTTP_FOLD_WATCH_H_
#define OMBRIX_SERVER_HTTP_FOLD_WATCH_H_

#include <cstddef>

#include "server/net.h"

namespace ombrix::server {

// A dynamic buffer that forwards everything to `buffer`, and looks at the
// bytes the parser consumes: the parser of a header consumes the header
// whole, once it has all of it. Used on the session's strand only; `buffer`
// outlives it.
class FoldWatch {
 public:
  using const_buffers_type = beast::flat_buffer::const_buffers_type;
  using mutable_buffers_type = beast::flat_buffer::mutable_buffers_type;

  explicit FoldWatch(beast::flat_buffer& buffer) : buffer_(&buffer) {}

  // Whether the bytes consumed so far held a folded line.
  bool folded() const { return folded_; }

  std::size_t size() const { return buffer_->size(); }
  std::size_t max_size() const { return buffer_->max_size(); }
  std::size_t capacity() const { return buffer_->capacity(); }
  const_buffers_type data() const { return buffer_->data(); }
  mutable_buffers_type prepare(std::size_t n) { return buffer_->prepare(n); }
  void commit(std::size_t n) { buffer_->commit(n); }
  void consume(std::size_t n) {
    const auto bytes = buffer_->cdata();
    const char* p = static_cast<const char*>(bytes.data());
    const std::size_t len = n < bytes.size() ? n : bytes.size();
    // A line feed followed by a space or a tab, before the header's end: the
    // empty line that ends it is followed by the body, which is not looked at.
    for (std::size_t i = 0; i + 1 < len; ++i) {
      if (p[i] != '\n') continue;
      if (p[i + 1] == ' ' || p[i + 1] == '\t') folded_ = true;
      if (p[i + 1] == '\n' || (p[i + 1] == '\r' && i + 2 < len && p[i + 2] == '\n')) break;
    }
    buffer_->consume(n);
  }

 private:
  beast::flat_buffer* buffer_;
  bool folded_ = false;
};

}  // namespace ombrix::server

#endif  // OMBRIX_SERVER_HTTP_FOLD_WATCH_H_
