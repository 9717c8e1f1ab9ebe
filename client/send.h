// The run of the `send` command.
#ifndef OMBRIX_CLIENT_SEND_H_
#define OMBRIX_CLIENT_SEND_H_

#include <string>
#include <string_view>

namespace ombrix::client {

// The server `send` and `get` talk to unless told otherwise.
inline constexpr char kDefaultHost[] = "http://localhost:8080";

struct SendOptions {
  // Seal in the stream form whatever the file's size (files over 10 MiB
  // always are).
  bool stream = false;
  // Also print "Link: <server>/#<id>/<key>", the link that opens the drop in
  // the server's web page.
  bool link = false;
  // The name the recipient gets; empty: the last element of the path
  // ("stdin" for standard input).
  std::string name;
  // A CA bundle to trust for https (-cacert); empty: SSL_CERT_FILE and
  // SSL_CERT_DIR, else the system's.
  std::string cacert;
};

// The `path` that stands for standard input.
inline constexpr char kStandardInput[] = "-";

// Seals the file at `path` under a fresh drop key, uploads it to `serverURL`
// and prints the item identifier, the key text and the retrieval command.
// Files of at most 10 MiB go in the first form (one envelope text, sealed in
// memory) unless options.stream is set; larger ones in the stream form, read,
// sealed and uploaded a piece at a time. A `path` of "-" (standard input) and
// a directory (sent as a tar archive made on the way) go in the stream form
// without a length. Before sealing a file of known size, the server's
// "/limits" is asked, and a file whose sealed form it would refuse is refused
// here with nothing sent. All output goes to standard output.
// Returns the process exit status: 0 after a successful upload, 1 after a
// reported failure.
int Send(const std::string& serverURL, const std::string& path, const SendOptions& options = {});

// The server part of a link: `serverURL` without trailing slashes, so that
// "http://h:8080/" and "http://h:8080" give the same link.
std::string LinkBase(std::string_view serverURL);

// The command line that fetches the drop `id` with `key_text` from
// `serverURL`: "ombrix get -id <id> -key <key>" for the default server, with
// "-host <server>" after "get" for any other (trailing slashes dropped, and
// quoted for a shell when it holds anything but plain URL characters).
std::string RetrieveLine(std::string_view serverURL, std::string_view id, std::string_view key_text);

}  // namespace ombrix::client

#endif  // OMBRIX_CLIENT_SEND_H_
