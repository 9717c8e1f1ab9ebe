#include "client/limits.h"

#include <simdjson.h>

#include <utility>

#include "client/progress.h"

namespace ombrix::client {
namespace {

// The most of a "/limits" reply that is read; the real one is a few dozen bytes.
constexpr int64_t kMaxLimitsBody = 4096;
// A server that says nothing for this long about its limits is taken to have none.
constexpr long kLimitsStallMs = 10000;

}  // namespace

int64_t ParseMaxFileSize(std::string_view json) {
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  if (parser.parse(json.data(), json.size()).get(root) != simdjson::SUCCESS) return -1;
  simdjson::dom::object object;
  if (root.get(object) != simdjson::SUCCESS) return -1;
  int64_t limit = -1;
  for (auto [key, value] : object) {
    if (key != "max_file_size") continue;
    int64_t n = -1;
    // An integer without fraction or exponent; the last of a repeated member wins.
    limit = value.type() == simdjson::dom::element_type::INT64 && value.get(n) == simdjson::SUCCESS && n >= 0 ? n
                                                                                                              : -1;
  }
  return limit;
}

int64_t FetchMaxFileSize(const std::string& serverURL, HttpOptions options) {
  options.max_body_bytes = kMaxLimitsBody;
  options.follow_redirects = false;
  options.stall_timeout_ms = kLimitsStallMs;
  options.keeps_body = nullptr;
  HttpClient client(std::move(options));
  std::string base = serverURL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  auto [reply, st] = client.Download(base + "/limits");
  if (!st.ok() || reply.status_code != 200 || !reply.body_status.ok()) return -1;
  return ParseMaxFileSize(reply.body);
}

std::string TooLargeLine(int64_t limit, std::string_view name, int64_t sealed) {
  std::string most = HumanBytes(limit);
  std::string would = sealed >= 0 ? HumanBytes(sealed) : "";
  if (most == would) {
    most = std::to_string(limit) + " bytes";
    would = std::to_string(sealed) + " bytes";
  }
  std::string line = "Error: This server takes drops of at most " + most + "; ";
  line += name;
  line += sealed >= 0 ? " would be " + would + " sealed." : " would be larger than that sealed.";
  return line;
}

}  // namespace ombrix::client
