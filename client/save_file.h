// Saving a received file in the current directory without harm to what is there.
#ifndef OMBRIX_CLIENT_SAVE_FILE_H_
#define OMBRIX_CLIENT_SAVE_FILE_H_

#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/status.h"

namespace ombrix::client {

// A file being saved: a new temporary file in a directory (the current one
// unless told) that is
// written piece by piece and put in place under its name only by Finish, so
// that the name holds either its old content or all of the new one, never a
// part. Destroying a FileSaver that was not finished removes the temporary.
// One thread at a time; not for use while another thread changes the
// process's file-creation mask.
class FileSaver {
 public:
  // Makes the temporary in `dir`, where every name given to Finish must be.
  // Fails with kIOError ("open <name_for_errors>: ...").
  static base::Result<std::unique_ptr<FileSaver>> Create(const std::string& name_for_errors,
                                                         const std::string& dir = ".");
  ~FileSaver();
  FileSaver(const FileSaver&) = delete;
  FileSaver& operator=(const FileSaver&) = delete;

  // Appends `data`. Fails with kIOError ("write <name_for_errors>: no space
  // left on device"); the temporary is then removed and every later call fails.
  base::Status Write(std::string_view data);

  // Syncs the temporary and renames it over `name`. A symbolic link at `name`
  // is replaced, never followed. A file that is replaced keeps its permission
  // bits; a new one gets 0644 as narrowed by the file-creation mask.
  //
  // Fails with kInvalidArgument when `name` cannot be a file name here (a
  // NUL, longer than the file system allows, a byte it refuses): the
  // temporary is kept, so that the caller can Finish under another name. Any
  // other failure (kIOError) removes the temporary and leaves an earlier file
  // at `name` as it was.
  base::Status Finish(const std::string& name);

  // The temporary's path while it exists (before Finish renamed it), so
  // that a caller can read back what was written; "" after.
  const std::string& temporary() const { return temporary_; }

 private:
  FileSaver() = default;
  base::Status fail(const char* step, const std::string& name, int err);

  std::string name_;       // the name errors of Write give
  std::string dir_;        // where the temporary is
  std::string temporary_;  // empty once removed or renamed
  int fd_ = -1;            // open until the first Finish syncs it
  bool broken_ = false;
};

}  // namespace ombrix::client

#endif  // OMBRIX_CLIENT_SAVE_FILE_H_
