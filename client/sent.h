// The runs of the `sent` and `revoke` commands: what became of the drops
// this user sent, and taking one back, by the owner tokens in the user's
// history (client/history.h).
#ifndef OMBRIX_CLIENT_SENT_H_
#define OMBRIX_CLIENT_SENT_H_

#include <string>

namespace ombrix::client {

// Lists the drops of the history, newest first, one line each with the
// state its server gives now:
//   <id>  <state>  <name>  <size> bytes  sent <time>  <detail>
// where the state is waiting, delivered, expired, revoked, gone (the server
// no longer knows it) or unknown (it could not be asked; the detail says
// why). With `clean`, the ended ones (delivered, expired, revoked, gone)
// are then forgotten, and a last line says how many. Returns the exit
// status: 0, or 1 when the history cannot be read or written.
int Sent(bool clean);

// Takes the drop `id` back from its server. The owner token is `owner`
// when given, else the history's for `id`; the server is `serverURL` when
// given, else the history's for `id`, else http://localhost:8080. Says
// what it did on standard output; 0 when the drop is revoked, 1 otherwise.
int Revoke(const std::string& id, const std::string& owner, const std::string& serverURL);

}  // namespace ombrix::client

#endif  // OMBRIX_CLIENT_SENT_H_
