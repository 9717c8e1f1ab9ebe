/*
 * Joins context and system text, dropping the separator when the context is empty.
 */
#include "base/errno_status.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>

namespace ombrix::base {

Status ErrnoStatus(std::string_view context, int err) {
  std::string text = std::strerror(err);
  // tolower is undefined for negative values other than EOF, hence the cast to unsigned char.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  std::string message(context);
  if (!message.empty()) message += ": ";
  message += text;
  return err == ENOENT ? Status::NotFound(std::move(message)) : Status::IOError(std::move(message));
}

}  // namespace ombrix::base
