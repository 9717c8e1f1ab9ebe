// The run of the `get` command.
#ifndef OMBRIX_CLIENT_GET_H_
#define OMBRIX_CLIENT_GET_H_

#include <cstdio>
#include <string>

namespace ombrix::client {

struct GetOptions {
  // Where the file goes: empty, "downloaded_<name>" in the current directory;
  // "-", standard output (every other line then goes to standard error);
  // anything else, that path (into it, as "downloaded_<name>", when it is a
  // directory). A folder is unpacked into a new directory of that name, or
  // goes to standard output as its tar archive.
  std::string output;
  // A CA bundle to trust for https (-cacert); empty: SSL_CERT_FILE and
  // SSL_CERT_DIR, else the system's.
  std::string cacert;
};

// Fetches item `id` from `serverURL` and saves the file as "downloaded_<name>"
// in the current directory, or prints legacy text. The name is the sender's
// made safe (SafeFileName); the identifier is lowercased first. The key text `keyStr` is
// checked first: one that is not a key prints "Error: Invalid key format."
// and nothing is fetched. The request shows the key's download proof to the
// server named (a 403 means a wrong key and leaves the item there); a 200
// removes the item on the server. All output goes to standard output, but
// for "-o -".
// Returns the process exit status: 0 on success, 1 after a reported failure.
int Get(const std::string& serverURL, const std::string& id, const std::string& keyStr,
        const GetOptions& options = {});

// The key text as a user gives it on `in`: the first line, without its line
// end and the spaces and tabs around it; "" when `in` holds nothing.
std::string ReadKeyLine(std::FILE* in);

}  // namespace ombrix::client

#endif  // OMBRIX_CLIENT_GET_H_
