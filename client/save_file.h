// Saving a received file in the current directory without harm to what is there.
#ifndef OMBRIX_CLIENT_SAVE_FILE_H_
#define OMBRIX_CLIENT_SAVE_FILE_H_

#include <string>
#include <string_view>

#include "base/status.h"

namespace ombrix::client {

// Writes `data` to a new temporary file in the current directory, syncs it and
// renames it over `name`, so that `name` holds either its old content or all
// of the new one, never a part. A symbolic link at `name` is replaced, never
// followed. A file that is replaced keeps its permission bits; a new one gets
// 0644 as narrowed by the file-creation mask. On failure nothing is left
// behind: no temporary, and any earlier file at `name` as it was.
//
// Fails with kInvalidArgument when `name` cannot be a file name here (a NUL,
// longer than the file system allows, a byte it refuses), so that the caller
// can choose another; with kIOError ("write <name>: no space left on device")
// for every other failure. Not for use while another thread changes the
// process's file-creation mask.
base::Status SaveFile(const std::string& name, std::string_view data);

}  // namespace ombrix::client

#endif  // OMBRIX_CLIENT_SAVE_FILE_H_
