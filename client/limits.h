// What a drop server says about the uploads it takes, asked before sealing.
#ifndef OMBRIX_CLIENT_LIMITS_H_
#define OMBRIX_CLIENT_LIMITS_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "client/http_client.h"

namespace ombrix::client {

// The largest upload body the server at `serverURL` takes, from its
// "/limits" ({"max_file_size":N}, other members ignored), or -1 when that is
// not known: no such path, a redirect, a reply that is not that object, any
// failure on the way. Never follows a redirect: another origin's limits are
// not this server's. `options` gives the proxy, trust and time-outs.
int64_t FetchMaxFileSize(const std::string& serverURL, HttpOptions options);

// The "max_file_size" of a "/limits" reply body: a non-negative integer
// member of a JSON object; -1 for anything else.
int64_t ParseMaxFileSize(std::string_view json);

// The one line that refuses a drop too large for the server:
// "Error: This server takes drops of at most 10.0 MiB; report.pdf would be
// 11.2 MiB sealed." A `sealed` of -1 (a stream of unknown length) reads
// "would be larger than that sealed". Sizes that would read the same in
// binary units are given in bytes.
std::string TooLargeLine(int64_t limit, std::string_view name, int64_t sealed);

}  // namespace ombrix::client

#endif  // OMBRIX_CLIENT_LIMITS_H_
