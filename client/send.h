// The run of the `send` command.
#ifndef OMBRIX_CLIENT_SEND_H_
#define OMBRIX_CLIENT_SEND_H_

#include <string>
#include <string_view>

namespace ombrix::client {

struct SendOptions {
  // Seal in the stream form whatever the file's size (files over 10 MiB
  // always are).
  bool stream = false;
  // Also print "Link: <server>/#<id>/<key>", the link that opens the drop in
  // the server's web page.
  bool link = false;
  // How long the drop may wait for its recipient (a duration text such as
  // "1h"; at most the server's retention); empty: the retention. With it,
  // the result block ends with "Expires: <time>".
  std::string expires;
};

// Seals the file at `path` under a fresh drop key, uploads it to `serverURL`
// and prints the item identifier, the key text and the retrieval command.
// Files of at most 10 MiB go in the first form (one envelope text, sealed in
// memory) unless options.stream is set; larger ones in the stream form, read,
// sealed and uploaded a piece at a time. All output goes to standard output.
// Returns the process exit status: 0 after a successful upload, 1 after a
// reported failure.
int Send(const std::string& serverURL, const std::string& path, const SendOptions& options = {});

// The server part of a link: `serverURL` without trailing slashes, so that
// "http://h:8080/" and "http://h:8080" give the same link.
std::string LinkBase(std::string_view serverURL);

}  // namespace ombrix::client

#endif  // OMBRIX_CLIENT_SEND_H_
