#include "client/save_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <iterator>
#include <string>

#include "base/errno_status.h"

namespace ombrix::client {
namespace {

// The name a temporary file is made from; mkostemp fills in the X's.
constexpr char kTemporaryPattern[] = ".ombrix-download-XXXXXX";

base::Status unusableName(const std::string& name, int err) {
  return base::Status::InvalidArgument(base::ErrnoStatus("open " + name, err).message());
}

// Whether a failed rename says the name itself is the trouble.
bool refusesTheName(int err) { return err == ENAMETOOLONG || err == EILSEQ || err == EINVAL; }

// 0644 as the file-creation mask narrows it.
mode_t newFileMode() {
  mode_t mask = umask(0);
  umask(mask);
  return 0644 & ~mask;
}

// Writes all of `data`; returns 0 or the errno of the write that failed.
int writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

// Syncs the current directory so that the rename is on disk too. A failure
// is not reported: the file is complete and in place, and some file systems
// do not sync directories at all.
void syncDirectory() {
  int dir = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  (void)fsync(dir);
  close(dir);
}

}  // namespace

base::Status SaveFile(const std::string& name, std::string_view data) {
  // A NUL would cut the name short and save under another one.
  if (name.find('\0') != std::string::npos) return unusableName(name, EINVAL);
  if (name.size() > NAME_MAX) return unusableName(name, ENAMETOOLONG);

  mode_t mode = newFileMode();
  struct stat old;
  if (lstat(name.c_str(), &old) == 0) {
    if (S_ISDIR(old.st_mode)) return base::ErrnoStatus("open " + name, EISDIR);
    if (S_ISREG(old.st_mode)) mode = old.st_mode & 0777;
  }

  char temporary[sizeof kTemporaryPattern];
  std::copy(std::begin(kTemporaryPattern), std::end(kTemporaryPattern), temporary);
  int fd = mkostemp(temporary, O_CLOEXEC);
  if (fd < 0) return base::ErrnoStatus("open " + name, errno);

  auto fail = [&](const char* step, int err) {
    if (fd >= 0) close(fd);
    unlink(temporary);  // it is ours and half-made; nothing else may use it
    return base::ErrnoStatus(step + name, err);
  };
  if (fchmod(fd, mode) != 0) return fail("open ", errno);
  if (int err = writeAll(fd, data); err != 0) return fail("write ", err);
  if (fsync(fd) != 0) return fail("write ", errno);
  int closed = close(fd);
  fd = -1;
  if (closed != 0) return fail("write ", errno);
  if (rename(temporary, name.c_str()) != 0) {
    int err = errno;
    base::Status st = fail("rename ", err);
    return refusesTheName(err) ? unusableName(name, err) : st;
  }
  syncDirectory();
  return base::Status();
}

}  // namespace ombrix::client
