// The directory store: one regular file per item in a directory of its own.
#ifndef OMBRIX_SERVER_STORE_DIR_DIRECTORY_STORE_H_
#define OMBRIX_SERVER_STORE_DIR_DIRECTORY_STORE_H_

#include <memory>
#include <string>

#include "server/net.h"
#include "server/store/item_store.h"

namespace ombrix::server {

// How the directory store keeps an upload before it is complete.
enum class TempFiles {
  kAnonymousFirst,  // an O_TMPFILE file, or a named one where that is refused
  kNamedOnly,       // always a hidden file with a random name (as on file
                    // systems without anonymous files)
};

// Where the directory store keeps an item's verifier.
enum class VerifierHome {
  kAttributeFirst,  // the user extended attribute "user.ombrix.verifier" of
                    // the item's file, set before the file is named; a
                    // sidecar where the file system refuses user attributes
  kSidecarOnly,     // always the sidecar (as on file systems without user
                    // attributes)
};

struct DirectoryOptions {
  // With `sync`, an item is on disk (file and directory entry) before Commit
  // returns, and its removal is before Claim returns.
  bool sync = true;
  TempFiles temp = TempFiles::kAnonymousFirst;
  VerifierHome verifiers = VerifierHome::kAttributeFirst;
  // Only for measuring what durable removals cost: false leaves a claim's
  // removal unsynced even with `sync`.
  bool durable_burns = true;
};

// The store that keeps one file per item in directory `dir` ("" is the
// current directory), named by its identifier, with permissions 0644 as
// narrowed by the umask; its content is the body exactly. Besides items it
// owns only its hidden names: ".ombrix-upload-" and 32 hexadecimal digits
// (an upload's temporary, where O_TMPFILE cannot be had) and
// ".ombrix-verifier-" and an identifier (a sidecar verifier). Nothing else in
// the directory is ever touched.
//
// The verifier. Where the file system keeps user extended attributes (ext4,
// xfs, btrfs, tmpfs since Linux 6.6) it is the attribute of the item's own
// file, set on the unnamed file before Commit names it: the verifier is part
// of the item and cannot outlive it or be missing from it. Elsewhere it is a
// sidecar file holding the 32 bytes, written (and, with `sync`, synced)
// before the item is named, and removed after the item is, by a claim and by
// the sweep; a crash between the two steps can leave a sidecar without its
// item, never an item without its verifier, and such a sidecar is removed
// when the store is next made and at each sweep. A sidecar is never taken
// for an item.
//
// Making the store counts what it holds (one listing of the directory, which
// also removes sidecars left without their item), for Usage.
//
// Where the work runs: the disk work of the operations goes to `files` (the
// server's file pool), which outlives the store; what is quicker done at
// once runs on the caller's thread. Without `sync` that is a claim, a look,
// and the commit of an upload whose last piece is small (64 KiB at most): in
// the page cache each costs less than the two thread hops would (the drop
// cycle benchmark shows it). Beginning an upload touches no disk at all: its
// file is opened with its first bytes. Letting go of a burnt file of more
// than 64 KiB, which frees its blocks, goes to the pool too.
std::unique_ptr<ItemStore> NewDirectoryStore(std::string dir, DirectoryOptions options, net::any_io_executor files);

// The same with default options but `sync` and `temp`.
std::unique_ptr<ItemStore> NewDirectoryStore(std::string dir, bool sync, net::any_io_executor files,
                                             TempFiles temp = TempFiles::kAnonymousFirst);

}  // namespace ombrix::server

#endif  // OMBRIX_SERVER_STORE_DIR_DIRECTORY_STORE_H_
