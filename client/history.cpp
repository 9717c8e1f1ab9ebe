#include "client/history.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>
#include <openssl/rand.h>

#include "base/errno_status.h"
#include "base/strings.h"

namespace ombrix::client {
namespace {

using Json = nlohmann::json;

// Makes `dir` and its missing parents; the last one, the history's own,
// readable by the user alone.
void makeDirectories(const std::string& dir) {
  for (size_t pos = dir.find('/', 1); pos != std::string::npos; pos = dir.find('/', pos + 1)) {
    (void)::mkdir(dir.substr(0, pos).c_str(), 0755);  // EEXIST for the existing ones
  }
  (void)::mkdir(dir.c_str(), 0700);
}

base::Status writeAll(int fd, const std::string& text, const std::string& path) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::ErrnoStatus("write " + path, errno);
    done += static_cast<size_t>(n);
  }
  return base::Status::OK();
}

}  // namespace

base::Result<std::string> HistoryPath() {
  const char* state = std::getenv("XDG_STATE_HOME");
  if (state != nullptr && state[0] == '/') return std::string(state) + "/ombrix/sent.json";
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return std::string(home) + "/.local/state/ombrix/sent.json";
  return base::Status::InvalidArgument("no place for the history of sent drops: HOME is not set");
}

base::Result<std::vector<SentDrop>> LoadHistory(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (errno == ENOENT) return std::vector<SentDrop>{};
    return base::ErrnoStatus("open " + path, errno);
  }
  std::stringstream text;
  text << in.rdbuf();
  const Json doc = Json::parse(text.str(), nullptr, /*allow_exceptions=*/false);
  if (!doc.is_array()) return base::Status::InvalidArgument(path + ": not a history of sent drops");
  std::vector<SentDrop> drops;
  for (const Json& e : doc) {
    if (!e.is_object()) return base::Status::InvalidArgument(path + ": not a history of sent drops");
    SentDrop d;
    d.host = e.value("host", "");
    d.id = e.value("id", "");
    d.owner = e.value("owner", "");
    d.name = e.value("name", "");
    d.size = e.value("size", int64_t{0});
    d.sent_at = e.value("sent_at", "");
    d.expires_at = e.value("expires_at", "");
    if (d.host.empty() || d.id.empty()) return base::Status::InvalidArgument(path + ": a drop without host or id");
    drops.push_back(std::move(d));
  }
  return drops;
}

base::Status SaveHistory(const std::string& path, const std::vector<SentDrop>& drops) {
  Json doc = Json::array();
  for (const SentDrop& d : drops) {
    doc.push_back({{"host", d.host},
                   {"id", d.id},
                   {"owner", d.owner},
                   {"name", d.name},
                   {"size", d.size},
                   {"sent_at", d.sent_at},
                   {"expires_at", d.expires_at}});
  }
  // Names that are not valid UTF-8 are kept as replacement characters
  // rather than failing the whole history.
  const std::string text = doc.dump(1, ' ', false, Json::error_handler_t::replace) + "\n";
  const size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) makeDirectories(path.substr(0, slash));
  unsigned char rnd[8];
  if (RAND_bytes(rnd, sizeof rnd) != 1) return base::Status::Crypto("no random bytes for a temporary name");
  const std::string temporary =
      path + ".tmp-" + base::HexEncode(std::string_view(reinterpret_cast<const char*>(rnd), sizeof rnd));
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return base::ErrnoStatus("open " + temporary, errno);
  base::Status st = writeAll(fd, text, temporary);
  if (st.ok() && ::fsync(fd) != 0) st = base::ErrnoStatus("sync " + temporary, errno);
  if (::close(fd) != 0 && st.ok()) st = base::ErrnoStatus("close " + temporary, errno);
  if (st.ok() && ::rename(temporary.c_str(), path.c_str()) != 0) st = base::ErrnoStatus("rename " + path, errno);
  if (!st.ok()) ::unlink(temporary.c_str());
  return st;
}

base::Status RecordDrop(const std::string& path, const SentDrop& drop) {
  auto [drops, st] = LoadHistory(path);
  if (!st.ok()) return st;
  drops.push_back(drop);
  return SaveHistory(path, drops);
}

}  // namespace ombrix::client
