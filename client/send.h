// The run of the `send` command.
#ifndef OMBRIX_CLIENT_SEND_H_
#define OMBRIX_CLIENT_SEND_H_

#include <string>

namespace ombrix::client {

// Seals the file at `path` under a fresh drop key, uploads it to `serverURL`
// and prints the item identifier, the key text and the retrieval command.
// All output goes to standard output. Returns the process exit status: 0 after
// a successful upload, 1 after a reported failure.
int Send(const std::string& serverURL, const std::string& path);

}  // namespace ombrix::client

#endif  // OMBRIX_CLIENT_SEND_H_
