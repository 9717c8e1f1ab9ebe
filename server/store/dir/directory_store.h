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

// How a syncing directory store does the disk work that waits for a sync
// (an upload's commit, a claim's durable removal).
enum class FileIo {
  kAuto,  // on io_uring, on the ring of the network thread that asked, where
          // this process can use io_uring; else on the file pool
  kPool,  // always on the file pool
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
  FileIo io = FileIo::kAuto;
  // On io_uring: the directory syncs of one network thread's commits and
  // claims are grouped, at most this many running at once on its ring.
  int ring_directory_rounds = 8;
  // Only for measuring: on io_uring, each commit's and claim's directory
  // sync is linked into its own chain instead of grouped.
  bool ring_linked_syncs = false;
};

// Whether a store made with `options` does its synced work on io_uring, and
// if not, why not, in the words the start-up log uses ("io_uring", or "the
// file pool (...)"). The environment variable OMBRIX_FILE_IO=pool makes
// kAuto the file pool, so that a whole test suite can run either way.
bool UsesRing(const DirectoryOptions& options);
std::string DescribeFileIo(const DirectoryOptions& options);

// Makes the ring of the io_context behind `ex` now, where a store made with
// `options` would use one: at start-up, while descriptors are free, rather
// than for a first upload (it holds one or two).
void PrepareRing(const DirectoryOptions& options, const net::any_io_executor& ex);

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
//
// With `sync` and io_uring (FileIo::kAuto where the kernel and the process's
// filters allow it), an upload's commit and a claim run on the caller's own
// thread without waiting: the file is opened, its verifier set and an item
// opened and removed there (page-cache work), while the waits go to the ring
// of the caller's io_context as linked requests (the last piece's write, the
// file's sync and its link to its name; the directory sync, grouped among the
// thread's commits and claims). Their outcome comes back on that thread, so
// no file-pool thread is woken for them. An executor that is not an
// io_context's, a named temporary or a sidecar verifier takes the pool's way.
std::unique_ptr<ItemStore> NewDirectoryStore(std::string dir, DirectoryOptions options, net::any_io_executor files);

// The same with default options but `sync` and `temp`.
std::unique_ptr<ItemStore> NewDirectoryStore(std::string dir, bool sync, net::any_io_executor files,
                                             TempFiles temp = TempFiles::kAnonymousFirst);

}  // namespace ombrix::server

#endif  // OMBRIX_SERVER_STORE_DIR_DIRECTORY_STORE_H_
