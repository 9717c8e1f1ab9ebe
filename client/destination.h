// Where `get` puts what it received, decided from -o before anything is
// fetched.
#ifndef OMBRIX_CLIENT_DESTINATION_H_
#define OMBRIX_CLIENT_DESTINATION_H_

#include <string>
#include <string_view>

#include "base/status.h"

namespace ombrix::client {

struct Destination {
  bool to_stdout = false;  // "-o -"
  std::string path;        // "-o PATH" naming a file; "" otherwise
  std::string dir = ".";   // where the temporary is made, beside the file

  // The name to save the sender's `filename` under: the path given, else
  // "downloaded_" and the safe form of the name (SafeFileName) in `dir`.
  std::string NameFor(std::string_view filename) const;
  // Whether a name the file system refuses may be replaced by downloaded_<id>.
  bool MayFallBack() const { return path.empty(); }
};

// The destination of an -o value: "" the current directory, "-" standard
// output, an existing directory (trailing slashes dropped) that directory,
// anything else that path, with its temporary in the path's directory.
Destination DestinationFor(const std::string& output);

// Writes all of `data` to standard output (descriptor 1, unbuffered).
// Fails with kIOError ("write standard output: broken pipe").
base::Status WriteToStandardOutput(std::string_view data);

}  // namespace ombrix::client

#endif  // OMBRIX_CLIENT_DESTINATION_H_
