#include "client/folder.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <ftw.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errno_status.h"

namespace ombrix::client {
namespace {

using base::Status;

struct ArchiveDeleter {
  void operator()(archive* a) const { archive_free(a); }  // closes it first when open
};
using ArchivePtr = std::unique_ptr<archive, ArchiveDeleter>;
struct EntryDeleter {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};
using EntryPtr = std::unique_ptr<archive_entry, EntryDeleter>;

std::string archiveError(archive* a, const std::string& what) {
  const char* text = archive_error_string(a);
  return what + ": " + (text != nullptr ? text : "archive error");
}

// Writes all of `data` to the socket, without a SIGPIPE when the reader left.
bool sendAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    ssize_t w = send(fd, data, n, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

la_ssize_t writeToSocket(archive* a, void* fd, const void* buf, size_t n) {
  if (!sendAll(*static_cast<int*>(fd), static_cast<const char*>(buf), n)) {
    archive_set_error(a, errno, "the archive's reader stopped");
    return -1;
  }
  return static_cast<la_ssize_t>(n);
}

// The components of a relative path, "." dropped; false for an absolute
// path, an empty one or one with a ".." component.
bool staysInside(std::string_view path, std::vector<std::string_view>* parts) {
  if (path.empty() || path.front() == '/') return false;
  while (!path.empty()) {
    const size_t slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    if (part == "..") return false;
    if (!part.empty() && part != ".") parts->push_back(part);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
  }
  return true;
}

// Whether a symbolic link at `parts` (its own path) pointing at `target`
// resolves to a place inside the root, following only the link's own text.
bool linkStaysInside(std::vector<std::string_view> parts, std::string_view target) {
  if (target.empty() || target.front() == '/') return false;
  parts.pop_back();  // from the directory that holds the link
  while (!target.empty()) {
    const size_t slash = target.find('/');
    const std::string_view part = target.substr(0, slash);
    if (part == "..") {
      if (parts.empty()) return false;
      parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    target = slash == std::string_view::npos ? std::string_view() : target.substr(slash + 1);
  }
  return true;
}

Status refused(const std::string& entry, const char* why) {
  return Status::InvalidArgument("refused the folder: " + entry + ": " + why);
}

// Why `e` could reach outside the folder, or OK.
Status checkEntry(archive_entry* e) {
  const char* raw = archive_entry_pathname(e);
  const std::string name = raw != nullptr ? raw : "";
  std::vector<std::string_view> parts;
  if (!staysInside(name, &parts)) return refused(name, "an absolute path or one through \"..\"");
  const mode_t type = archive_entry_filetype(e);
  if (const char* hard = archive_entry_hardlink(e); hard != nullptr) {
    std::vector<std::string_view> target;
    if (!staysInside(hard, &target) || target.empty()) return refused(name, "a link to a file outside");
    return Status::OK();
  }
  if (type == AE_IFLNK) {
    const char* target = archive_entry_symlink(e);
    if (parts.empty() || target == nullptr || !linkStaysInside(parts, target)) {
      return refused(name, "a link that points outside");
    }
    return Status::OK();
  }
  if (type != AE_IFREG && type != AE_IFDIR) return refused(name, "a device, FIFO or socket");
  return Status::OK();
}

ArchivePtr openTar(const std::string& path, Status* st) {
  ArchivePtr a(archive_read_new());
  if (!a) {
    *st = Status::Internal("out of memory");
    return a;
  }
  // Only tar, and no compression: what a sender of ours makes.
  archive_read_support_format_tar(a.get());
  if (archive_read_open_filename(a.get(), path.c_str(), 65536) != ARCHIVE_OK) {
    *st = Status::InvalidArgument(archiveError(a.get(), "refused the folder"));
  }
  return a;
}

// Every entry of the archive, checked before anything is written.
Status checkArchive(const std::string& path) {
  Status st;
  ArchivePtr a = openTar(path, &st);
  if (!st.ok()) return st;
  for (;;) {
    archive_entry* e = nullptr;
    const int r = archive_read_next_header(a.get(), &e);
    if (r == ARCHIVE_EOF) return Status::OK();
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return Status::InvalidArgument(archiveError(a.get(), "refused the folder"));
    if (st = checkEntry(e); !st.ok()) return st;
  }
}

int removeOne(const char* path, const struct stat*, int, struct FTW*) {
  (void)remove(path);  // best effort: what cannot go stays for the user to see
  return 0;
}

void removeTree(const std::string& path) { (void)nftw(path.c_str(), removeOne, 16, FTW_DEPTH | FTW_PHYS); }

// Writes every entry of the archive under the current directory.
Status extractHere(const std::string& path) {
  Status st;
  ArchivePtr in = openTar(path, &st);
  if (!st.ok()) return st;
  ArchivePtr out(archive_write_disk_new());
  if (!out) return Status::Internal("out of memory");
  // No owners and no mode bits beyond what the file-creation mask allows:
  // those are the receiver's, not the sender's.
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS | ARCHIVE_EXTRACT_NO_OVERWRITE);
  for (;;) {
    archive_entry* e = nullptr;
    int r = archive_read_next_header(in.get(), &e);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return Status::InvalidArgument(archiveError(in.get(), "refused the folder"));
    std::vector<std::string_view> parts;
    if (!staysInside(archive_entry_pathname(e), &parts) || parts.empty()) continue;  // the root itself
    r = archive_write_header(out.get(), e);
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return Status::IOError(archiveError(out.get(), "write folder"));
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    while ((r = archive_read_data_block(in.get(), &block, &size, &offset)) == ARCHIVE_OK) {
      if (archive_write_data_block(out.get(), block, size, offset) != ARCHIVE_OK) {
        return Status::IOError(archiveError(out.get(), "write folder"));
      }
    }
    if (r != ARCHIVE_EOF) return Status::InvalidArgument(archiveError(in.get(), "refused the folder"));
    if (archive_write_finish_entry(out.get()) != ARCHIVE_OK) {
      return Status::IOError(archiveError(out.get(), "write folder"));
    }
  }
  if (archive_write_close(out.get()) != ARCHIVE_OK) return Status::IOError(archiveError(out.get(), "write folder"));
  return Status::OK();
}

}  // namespace

// ---------------------------------------------------------------------------
// Sending

base::Result<std::unique_ptr<FolderArchive>> FolderArchive::Start(const std::string& dir) {
  int probe = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (probe < 0) return base::ErrnoStatus("open " + dir, errno);
  close(probe);  // read-only: nothing to report
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return base::ErrnoStatus("socketpair", errno);
  std::unique_ptr<FolderArchive> a(new FolderArchive());
  a->read_fd_ = fds[0];
  a->write_fd_ = fds[1];
  std::string root = dir;
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  a->thread_ = std::thread(&FolderArchive::run, a.get(), std::move(root));
  return a;
}

FolderArchive::~FolderArchive() {
  // The thread's next write fails once no one reads, and it ends.
  if (read_fd_ >= 0) shutdown(read_fd_, SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  if (read_fd_ >= 0) close(read_fd_);
}

base::Result<size_t> FolderArchive::Read(char* buf, size_t n) {
  if (done_) {
    if (!failure_.ok()) return failure_;
    return size_t{0};
  }
  for (;;) {
    ssize_t got = recv(read_fd_, buf, n, 0);
    if (got > 0) return static_cast<size_t>(got);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return base::ErrnoStatus("read folder", errno);
    // The end: the thread has closed its side, so its verdict is in.
    thread_.join();
    done_ = true;
    if (!failure_.ok()) return failure_;
    return size_t{0};
  }
}

void FolderArchive::run(std::string dir) {
  auto fail = [this](Status st) {
    if (failure_.ok()) failure_ = std::move(st);
  };
  ArchivePtr disk(archive_read_disk_new());
  ArchivePtr out(archive_write_new());
  if (!disk || !out) {
    fail(Status::Internal("out of memory"));
  } else {
    // Links are sent as links, never followed out of the folder.
    archive_read_disk_set_symlink_physical(disk.get());
    archive_write_set_format_pax_restricted(out.get());
    archive_write_set_bytes_in_last_block(out.get(), 1);
    if (archive_read_disk_open(disk.get(), dir.c_str()) != ARCHIVE_OK) {
      fail(base::Status::IOError(archiveError(disk.get(), "open " + dir)));
    } else if (archive_write_open(out.get(), &write_fd_, nullptr, writeToSocket, nullptr) != ARCHIVE_OK) {
      fail(base::Status::IOError(archiveError(out.get(), "archive " + dir)));
    }
  }
  const std::string prefix = dir == "/" ? "/" : dir + "/";
  std::vector<char> buf(65536);
  while (failure_.ok()) {
    EntryPtr entry(archive_entry_new());
    int r = archive_read_next_header2(disk.get(), entry.get());
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
      fail(Status::IOError(archiveError(disk.get(), "read " + dir)));
      break;
    }
    (void)archive_read_disk_descend(disk.get());  // a file has nothing to descend into
    const std::string path = archive_entry_pathname(entry.get());
    if (path.compare(0, prefix.size(), prefix) != 0) continue;  // the folder itself
    const std::string name = path.substr(prefix.size());
    const mode_t type = archive_entry_filetype(entry.get());
    if (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK) {
      fail(Status::IOError("read " + path + ": not a file, directory or link"));
      break;
    }
    archive_entry_set_pathname(entry.get(), name.c_str());
    // Who owned the files here is nobody's business on the other side.
    archive_entry_set_uid(entry.get(), 0);
    archive_entry_set_gid(entry.get(), 0);
    archive_entry_set_uname(entry.get(), nullptr);
    archive_entry_set_gname(entry.get(), nullptr);
    if (archive_write_header(out.get(), entry.get()) != ARCHIVE_OK) {
      fail(Status::IOError(archiveError(out.get(), "archive " + path)));
      break;
    }
    if (type != AE_IFREG) continue;
    // The header said how long the file is; one that shrinks or grows
    // meanwhile would come out padded or cut, so it stops the folder.
    la_int64_t left = archive_entry_size(entry.get());
    for (;;) {
      la_ssize_t got = archive_read_data(disk.get(), buf.data(), buf.size());
      if (got == 0) break;
      if (got < 0) {
        fail(Status::IOError(archiveError(disk.get(), "read " + path)));
        break;
      }
      if (got > left) {
        left = -1;  // grew
        break;
      }
      if (archive_write_data(out.get(), buf.data(), static_cast<size_t>(got)) != got) {
        fail(Status::IOError(archiveError(out.get(), "archive " + path)));
        break;
      }
      left -= got;
    }
    if (failure_.ok() && left != 0) fail(Status::IOError("read " + path + ": file changed while reading"));
  }
  if (failure_.ok() && archive_write_close(out.get()) != ARCHIVE_OK) {
    fail(Status::IOError(archiveError(out.get(), "archive " + dir)));
  }
  // A failure is recorded before the reader can see the end.
  close(write_fd_);
}

// ---------------------------------------------------------------------------
// Receiving

Status UnpackFolder(const std::string& archive_path, const std::string& target) {
  if (Status st = checkArchive(archive_path); !st.ok()) return st;
  struct stat old;
  if (lstat(target.c_str(), &old) == 0) return base::ErrnoStatus("mkdir " + target, EEXIST);
  const size_t slash = target.rfind('/');
  std::string pattern = (slash == std::string::npos ? std::string() : target.substr(0, slash + 1)) +
                        ".ombrix-folder-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) return base::ErrnoStatus("mkdir " + target, errno);
  const std::string temporary = pattern;
  // mkdtemp makes it private; the folder gets what mkdir would give it.
  const mode_t mask = umask(0);
  umask(mask);
  (void)chmod(temporary.c_str(), 0777 & ~mask);  // at worst it stays private
  // The extraction runs inside the temporary with relative names, so that
  // the secure checks see only the archive's own paths. This is the only
  // thread of the process then.
  char* resolved = realpath(archive_path.c_str(), nullptr);
  const std::string archive_here = resolved != nullptr ? resolved : archive_path;
  std::free(resolved);
  int home = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  Status st;
  if (home < 0 || chdir(temporary.c_str()) != 0) {
    st = base::ErrnoStatus("chdir " + temporary, errno);
  } else {
    st = extractHere(archive_here);
    if (fchdir(home) != 0 && st.ok()) st = base::ErrnoStatus("chdir back", errno);
  }
  if (home >= 0) close(home);
  if (st.ok() && renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
    st = base::ErrnoStatus("rename " + target, errno);
  }
  if (!st.ok()) removeTree(temporary);
  return st;
}

}  // namespace ombrix::client
