#include "client/passphrase_prompt.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "base/errno_status.h"

namespace ombrix::client {
namespace {

// The longest passphrase line taken.
constexpr size_t kMaxPassphrase = 4096;

// Reads one line from the terminal `fd` with echo off, restoring it after.
base::Result<std::string> readHidden(int fd, const char* prompt) {
  // Echo goes off before the prompt shows, so that nothing typed after it
  // is shown or thrown away; what was typed before it is discarded.
  termios old{};
  const bool terminal = ::tcgetattr(fd, &old) == 0;
  if (terminal) {
    termios quiet = old;
    quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
    quiet.c_lflag |= ECHONL;
    (void)::tcsetattr(fd, TCSAFLUSH, &quiet);
  }
  (void)!::write(fd, prompt, std::char_traits<char>::length(prompt));  // a prompt that fails to show still reads
  std::string line;
  char c;
  int err = 0;
  for (;;) {
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = errno;
    if (n <= 0 || c == '\n') break;
    if (line.size() < kMaxPassphrase) line.push_back(c);
  }
  if (terminal) (void)::tcsetattr(fd, TCSAFLUSH, &old);
  if (err != 0) return base::ErrnoStatus("read the terminal", err);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace

base::Result<std::string> AskPassphrase(bool twice) {
  const int fd = ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return base::Status::InvalidArgument("no terminal to ask for the passphrase on; give -passphrase-file");
  auto [first, st] = readHidden(fd, "Passphrase: ");
  base::Result<std::string> out = std::move(first);
  if (st.ok() && twice) {
    auto [second, st2] = readHidden(fd, "Passphrase again: ");
    if (!st2.ok()) {
      out = st2;
    } else if (second != out.value) {
      out = base::Status::InvalidArgument("the two passphrases differ");
    }
  } else if (!st.ok()) {
    out = st;
  }
  ::close(fd);
  if (out.ok() && out.value.empty()) return base::Status::InvalidArgument("the passphrase is empty");
  return out;
}

base::Result<std::string> ReadPassphraseFile(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return base::ErrnoStatus("open " + path, errno);
  std::string line;
  for (int c; line.size() < kMaxPassphrase && (c = std::fgetc(f)) != EOF && c != '\n';) line.push_back(static_cast<char>(c));
  const bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) return base::Status::IOError("read " + path + ": failed");
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.empty()) return base::Status::InvalidArgument(path + ": the passphrase is empty");
  return line;
}

}  // namespace ombrix::client
