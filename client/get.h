// The run of the `get` command.
#ifndef OMBRIX_CLIENT_GET_H_
#define OMBRIX_CLIENT_GET_H_

#include <string>

namespace ombrix::client {

// Fetches item `id` from `serverURL` (which removes it there), opens it with
// the key text `keyStr` and saves the file as "downloaded_<name>" in the
// current directory, or prints legacy text. All output goes to standard
// output. Returns the process exit status: 0 on success, 1 after a reported failure.
int Get(const std::string& serverURL, const std::string& id, const std::string& keyStr);

}  // namespace ombrix::client

#endif  // OMBRIX_CLIENT_GET_H_
