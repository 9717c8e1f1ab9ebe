// Folders as drops: a directory goes out as a tar archive made while it is
// sent, and a received archive is unpacked into a new directory only once
// every entry of it has been seen to stay inside.
#ifndef OMBRIX_CLIENT_FOLDER_H_
#define OMBRIX_CLIENT_FOLDER_H_

#include <cstddef>
#include <memory>
#include <string>
#include <thread>

#include "base/result.h"
#include "base/status.h"

namespace ombrix::client {

// A pax tar archive of a directory's contents, read as a byte stream. The
// entries are named relative to the directory ("a.txt", "sub/b"), symbolic
// links are stored as links (never followed) and each file is read as the
// archive reaches it. One reader at a time.
class FolderArchive {
 public:
  // Starts archiving `dir` on a thread of its own. Fails with kIOError when
  // `dir` cannot be opened.
  static base::Result<std::unique_ptr<FolderArchive>> Start(const std::string& dir);
  // Stops the archiving (whatever is left unread is dropped) and waits for it.
  ~FolderArchive();
  FolderArchive(const FolderArchive&) = delete;
  FolderArchive& operator=(const FolderArchive&) = delete;

  // Up to `n` next bytes of the archive; 0 only at its end. Fails with the
  // first failure of the archiving (a file that cannot be read, a type of
  // entry a tar cannot hold), after which every call fails again.
  base::Result<size_t> Read(char* buf, size_t n);

 private:
  FolderArchive() = default;
  void run(std::string dir);

  int read_fd_ = -1;   // the reading end, ours
  int write_fd_ = -1;  // the writing end, the thread's
  std::thread thread_;
  base::Status failure_;  // set by the thread before it closes write_fd_
  bool done_ = false;
};

// Unpacks the tar archive in the file `archive` into a new directory
// `target`, which must not exist yet. Every entry is checked first, and the
// whole archive is refused (kInvalidArgument, with the entry and the reason)
// before anything is written when one of them would reach outside `target`:
// an absolute path, a ".." component, a link whose target is absolute or
// climbs out, a link to a file outside, a device, a FIFO or a socket. The
// entries are written into a temporary directory beside `target` with
// libarchive's secure extraction (no path through a symbolic link, no
// owners, mode bits narrowed by the file-creation mask), which is renamed to
// `target` only once all of it is in; on any failure it is removed.
base::Status UnpackFolder(const std::string& archive, const std::string& target);

}  // namespace ombrix::client

#endif  // OMBRIX_CLIENT_FOLDER_H_
