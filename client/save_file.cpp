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
void syncDirectory(const std::string& path) {
  int dir = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  (void)fsync(dir);
  close(dir);
}

}  // namespace

base::Result<std::unique_ptr<FileSaver>> FileSaver::Create(const std::string& name_for_errors,
                                                           const std::string& dir) {
  std::string temporary = dir == "." ? kTemporaryPattern : dir + "/" + kTemporaryPattern;
  int fd = mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return base::ErrnoStatus("open " + name_for_errors, errno);
  std::unique_ptr<FileSaver> saver(new FileSaver());
  saver->name_ = name_for_errors;
  saver->dir_ = dir;
  saver->temporary_ = temporary;
  saver->fd_ = fd;
  return saver;
}

FileSaver::~FileSaver() {
  if (fd_ >= 0) close(fd_);
  // Ours and unfinished; nothing else may use it.
  if (!temporary_.empty()) unlink(temporary_.c_str());
}

base::Status FileSaver::fail(const char* step, const std::string& name, int err) {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  if (!temporary_.empty()) unlink(temporary_.c_str());  // half-made; nothing else may use it
  temporary_.clear();
  broken_ = true;
  return base::ErrnoStatus(step + name, err);
}

base::Status FileSaver::Write(std::string_view data) {
  if (broken_ || fd_ < 0) return base::Status::IOError("write: the file is no longer open");
  if (int err = writeAll(fd_, data); err != 0) return fail("write ", name_, err);
  return base::Status();
}

base::Status FileSaver::Finish(const std::string& name) {
  if (broken_ || temporary_.empty()) return base::Status::IOError("write " + name + ": the file is no longer open");
  // A NUL would cut the name short and save under another one.
  if (name.find('\0') != std::string::npos) return unusableName(name, EINVAL);
  const size_t slash = name.rfind('/');
  if (name.size() - (slash == std::string::npos ? 0 : slash + 1) > NAME_MAX) {
    return unusableName(name, ENAMETOOLONG);
  }

  mode_t mode = newFileMode();
  struct stat old;
  if (lstat(name.c_str(), &old) == 0) {
    if (S_ISDIR(old.st_mode)) return fail("open ", name, EISDIR);
    if (S_ISREG(old.st_mode)) mode = old.st_mode & 0777;
  }
  if (fd_ >= 0) {
    // The first Finish makes the content durable; a later one (under
    // another name) only sets the mode and renames.
    if (fchmod(fd_, mode) != 0) return fail("open ", name, errno);
    if (fsync(fd_) != 0) return fail("write ", name, errno);
    int closed = close(fd_);
    fd_ = -1;
    if (closed != 0) return fail("write ", name, errno);
  } else if (chmod(temporary_.c_str(), mode) != 0) {
    return fail("open ", name, errno);
  }
  if (rename(temporary_.c_str(), name.c_str()) != 0) {
    int err = errno;
    if (refusesTheName(err)) return unusableName(name, err);
    return fail("rename ", name, err);
  }
  temporary_.clear();
  syncDirectory(dir_);
  return base::Status();
}

}  // namespace ombrix::client
