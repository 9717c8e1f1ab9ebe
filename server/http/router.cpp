#include "server/http/router.h"

#include <vector>

#include "base/strings.h"

namespace ombrix::server {
namespace {

// Percent-decodes `s` into `*out`; false on an escape that is not "%" and two
// hex digits. "+" is an ordinary character in a path.
bool percentDecode(std::string_view s, std::string* out) {
  if (s.find('%') == std::string_view::npos) {
    out->assign(s);
    return true;
  }
  out->clear();
  out->reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out->push_back(s[i]);
      continue;
    }
    int hi = i + 1 < s.size() ? base::HexValue(s[i + 1]) : -1;
    int lo = i + 2 < s.size() ? base::HexValue(s[i + 2]) : -1;
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// Splits a request target into its escaped path and its query (without the
// "?"); false when the target is neither origin form nor an http(s) URL.
bool splitTarget(std::string_view target, std::string_view* path, std::string_view* query) {
  for (char c : target) {
    // Control characters and spaces never belong in a target.
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return false;
  }
  std::string_view rest;
  if (!target.empty() && target[0] == '/') {
    rest = target;
  } else {
    size_t scheme = startsWithNoCase(target, "http://") ? 7 : startsWithNoCase(target, "https://") ? 8 : 0;
    if (scheme == 0) return false;
    rest = target.substr(scheme);
    size_t end = rest.find_first_of("/?");
    if (end == 0 || rest.empty()) return false;  // no host
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  size_t q = rest.find('?');
  *path = rest.substr(0, q);
  *query = q == std::string_view::npos ? std::string_view() : rest.substr(q + 1);
  if (path->empty()) *path = "/";  // an absolute URL with no path names the root
  return true;
}

// Appends `s`, escaping a backslash (browsers read "/\host" as a link to
// another host) and every byte outside ASCII, so the header stays plain.
void appendForLocation(std::string_view s, std::string* out) {
  for (char c : s) {
    unsigned char u = static_cast<unsigned char>(c);
    if (c == '\\' || u >= 0x80) {
      out->push_back('%');
      base::AppendHexByte(u, out, base::HexCase::kUpper);
    } else {
      out->push_back(c);
    }
  }
}

// A redirect's location: the escaped path, with the query kept when there is one.
std::string redirectLocation(std::string_view path, std::string_view query) {
  std::string location;
  appendForLocation(path, &location);
  if (!query.empty()) {
    location.push_back('?');
    appendForLocation(query, &location);
  }
  return location;
}

}  // namespace

std::string CleanPath(std::string_view path) {
  std::vector<std::string_view> kept;
  size_t i = 0;
  while (i <= path.size()) {
    size_t slash = path.find('/', i);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view segment = path.substr(i, slash - i);
    if (segment == "..") {
      if (!kept.empty()) kept.pop_back();  // above the root there is nothing to leave
    } else if (!segment.empty() && segment != ".") {
      kept.push_back(segment);
    }
    i = slash + 1;
  }
  std::string out;
  for (std::string_view segment : kept) {
    out += '/';
    out += segment;
  }
  if (out.empty()) return "/";
  if (path.back() == '/') out += '/';
  return out;
}

RouteDecision Route(std::string_view target) {
  RouteDecision d;
  std::string_view path, query;
  std::string decoded;
  if (!splitTarget(target, &path, &query) || !percentDecode(path, &decoded)) {
    d.kind = RouteDecision::Kind::kBadRequest;
    return d;
  }

  std::string clean = CleanPath(path);
  if (clean != path) {
    d.kind = RouteDecision::Kind::kRedirect;
    d.location = redirectLocation(clean, query);
    return d;
  }

  // Segments of the escaped path, each decoded on its own, so that "%2F"
  // stays inside its segment.
  std::vector<std::string> segments;
  for (size_t i = 1; i <= path.size();) {
    size_t slash = path.find('/', i);
    if (slash == std::string_view::npos) slash = path.size();
    std::string segment;
    percentDecode(path.substr(i, slash - i), &segment);  // the whole path decoded above
    segments.push_back(std::move(segment));
    i = slash + 1;
  }

  if (segments.size() == 1 && segments[0] == "upload") {
    d.kind = RouteDecision::Kind::kUpload;
    d.path = std::move(decoded);
  } else if (segments.size() >= 2 && segments[0] == "download") {
    d.kind = RouteDecision::Kind::kDownload;
    d.path = std::move(decoded);
  } else if (segments.size() == 1 && segments[0] == "healthz") {
    d.kind = RouteDecision::Kind::kHealth;
  } else if (segments.size() == 1 && segments[0] == "metrics") {
    d.kind = RouteDecision::Kind::kMetrics;
  } else if (segments.size() == 1 && segments[0] == "download") {
    d.kind = RouteDecision::Kind::kRedirect;
    d.location = redirectLocation(std::string(path) + "/", query);
  } else {
    d.kind = RouteDecision::Kind::kNotFound;
  }
  return d;
}

}  // namespace ombrix::server
