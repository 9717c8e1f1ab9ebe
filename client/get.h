// The run of the `get` command.
#ifndef OMBRIX_CLIENT_GET_H_
#define OMBRIX_CLIENT_GET_H_

#include <cstdio>
#include <string>

namespace ombrix::client {

// Fetches item `id` from `serverURL` and saves the file as "downloaded_<name>"
// in the current directory, or prints legacy text. The key text `keyStr` is
// checked first: one that is not a key prints "Error: Invalid key format."
// and nothing is fetched. The request shows the key's download proof to the
// server named (a 403 means a wrong key and leaves the item there); a 200
// removes the item on the server. All output goes to standard output.
// Returns the process exit status: 0 on success, 1 after a reported failure.
int Get(const std::string& serverURL, const std::string& id, const std::string& keyStr);

// The key text as a user gives it on `in`: the first line, without its line
// end and the spaces and tabs around it; "" when `in` holds nothing.
std::string ReadKeyLine(std::FILE* in);

}  // namespace ombrix::client

#endif  // OMBRIX_CLIENT_GET_H_
