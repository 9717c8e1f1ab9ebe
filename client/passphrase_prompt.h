// Where a passphrase comes from on the command line: the terminal, read
// without echo, or the first line of a file.
#ifndef OMBRIX_CLIENT_PASSPHRASE_PROMPT_H_
#define OMBRIX_CLIENT_PASSPHRASE_PROMPT_H_

#include <string>

#include "base/result.h"

namespace ombrix::client {

// Asks on the controlling terminal (/dev/tty), without echo, "Passphrase: "
// and, with `twice`, "Passphrase again: ". Fails (kInvalidArgument, with
// the text the user sees) without a terminal, for an empty passphrase, and
// when the two differ.
base::Result<std::string> AskPassphrase(bool twice);

// The first line of the file at `path`, without its line end (a trailing
// "\r" too); fails when it cannot be read or the line is empty.
base::Result<std::string> ReadPassphraseFile(const std::string& path);

}  // namespace ombrix::client

#endif  // OMBRIX_CLIENT_PASSPHRASE_PROMPT_H_
