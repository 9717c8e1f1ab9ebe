// A test fixture that makes a directory refuse removals, for the paths where
// an unlink fails.
#ifndef OMBRIX_TESTS_APPEND_ONLY_H_
#define OMBRIX_TESTS_APPEND_ONLY_H_

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <string>

namespace ombrix::testing {

// Makes a directory append-only while it lives: entries can be added but not
// removed, even by root, so that unlink fails. ok() is false where the file
// system or the privileges do not allow it.
class AppendOnly {
 public:
  explicit AppendOnly(const std::string& dir) : fd_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    int flags = 0;
    if (fd_ < 0 || ::ioctl(fd_, FS_IOC_GETFLAGS, &flags) != 0) return;
    flags |= FS_APPEND_FL;
    ok_ = ::ioctl(fd_, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ~AppendOnly() {
    int flags = 0;
    if (ok_ && ::ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0) {
      flags &= ~FS_APPEND_FL;
      ::ioctl(fd_, FS_IOC_SETFLAGS, &flags);
    }
    if (fd_ >= 0) ::close(fd_);
  }
  AppendOnly(const AppendOnly&) = delete;
  AppendOnly& operator=(const AppendOnly&) = delete;
  bool ok() const { return ok_; }

 private:
  int fd_;
  bool ok_ = false;
};

}  // namespace ombrix::testing

#endif  // OMBRIX_TESTS_APPEND_ONLY_H_
