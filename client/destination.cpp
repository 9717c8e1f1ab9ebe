#include "client/destination.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/errno_status.h"
#include "client/shown_text.h"

namespace ombrix::client {

std::string Destination::NameFor(std::string_view filename) const {
  if (!path.empty()) return path;
  const std::string name = "downloaded_" + SafeFileName(filename);
  return dir == "." ? name : (dir == "/" ? "/" : dir + "/") + name;
}

Destination DestinationFor(const std::string& output) {
  Destination d;
  if (output.empty()) return d;
  if (output == "-") {
    d.to_stdout = true;
    return d;
  }
  struct stat st;
  if (stat(output.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    d.dir = output;
    while (d.dir.size() > 1 && d.dir.back() == '/') d.dir.pop_back();
    return d;
  }
  d.path = output;
  const size_t slash = output.rfind('/');
  if (slash != std::string::npos) d.dir = slash == 0 ? "/" : output.substr(0, slash);
  return d;
}

base::Status WriteToStandardOutput(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = write(STDOUT_FILENO, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::ErrnoStatus("write standard output", errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return base::Status();
}

}  // namespace ombrix::client
