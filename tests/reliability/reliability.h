// Shared pieces of the reliability suite: its short and full forms, the
// figures each test prints, a keep-alive HTTP client, and a child process with
// any command line (for running the server under strace).
#ifndef OMBRIX_TESTS_RELIABILITY_RELIABILITY_H_
#define OMBRIX_TESTS_RELIABILITY_RELIABILITY_H_

#include <sys/types.h>

#include <barrier>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "tests/harness.h"

namespace ombrix::reliability {

using testing::HttpReply;

// The short form (OMBRIX_RELIABILITY_SHORT=1) runs fewer rounds, for CI.
bool ShortForm();
// `full` in the full form, `short_form` in the short one.
int Scaled(int full, int short_form);

// Prints one figure line, "FIGURE <test>: <name> = <value>  [pass: <pass_line>]",
// and appends it to the file named by OMBRIX_FIGURES_FILE, when set, so that the
// runner can print every figure at the end.
void Figure(const std::string& test, const std::string& name, const std::string& value,
            const std::string& pass_line);
void Figure(const std::string& test, const std::string& name, double value, const std::string& pass_line);
// A count: printed as the whole number it is.
template <typename T>
  requires std::is_integral_v<T>
void Figure(const std::string& test, const std::string& name, T value, const std::string& pass_line) {
  Figure(test, name, std::to_string(value), pass_line);
}

// Raises the soft limit on open files to the hard limit; returns the new soft limit.
long RaiseFileLimit();

using testing::ConnectLoopback;
using testing::SendAll;

// Reads one whole reply (after any 100 Continue) from `fd`, by Content-Length,
// chunked coding or, failing both, to the end of the stream. `*spill` holds bytes
// read past the reply and is read first. Not ok on a time-out or a cut-off reply.
HttpReply ReadReply(int fd, std::string* spill, int timeout_ms, bool head = false);

// Every whole reply in `raw`, in order (interim 100 replies included).
std::vector<HttpReply> ParseReplies(std::string_view raw);

// One keep-alive HTTP/1.1 connection. After a failed exchange it is closed and
// the next exchange connects again.
class Connection {
 public:
  explicit Connection(int port, int timeout_ms = 10000) : port_(port), timeout_ms_(timeout_ms) {}
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Sends `request` and reads its reply; not ok when the connection failed.
  HttpReply Exchange(std::string_view request, bool head = false);
  void Close();
  // How many times it had to connect.
  int connects() const { return connects_; }

 private:
  int port_;
  int timeout_ms_;
  int fd_ = -1;
  int connects_ = 0;
  std::string spill_;
};

// Requests with the client's usual headers; `close` adds Connection: close.
std::string UploadRequest(std::string_view body, bool close = false);
std::string DownloadRequest(std::string_view id, bool close = false);

// Whether `name` has the form of an item identifier (lowercase version-4 UUID text).
bool IsItemId(std::string_view name);

// Sends `request` while reading whatever comes back, so that a reply the server
// gives before the whole body is in (a refusal) is seen. Stops sending when the
// peer stops taking bytes or a whole reply has come; returns every byte received.
std::string SendWhileReading(int port, std::string_view request, int timeout_ms);

// Child processes and waiting for a port come from the harness.
using Child = testing::ChildProcess;
using testing::WaitForPort;

// The free space of the file system that holds `path`, in bytes.
long long FreeBytes(const std::string& path);

// How many descriptors process `pid` holds open.
int OpenDescriptors(pid_t pid);

// A body that says what it should be: "REL:<seed>:<length>:" and then `length`
// bytes made from `seed`, so that any stored item can be checked on its own.
std::string SelfCheckingBody(unsigned seed, size_t length);
// Whether `content` is a whole body as SelfCheckingBody writes it.
bool IsWholeBody(const std::string& content);

// Downloads every acknowledged item (id -> SHA-256 of its body, as
// testing::Sha256 gives it) from the server on `port`,
// over one connection, and counts the ones that did not come back exactly
// (`wrong`) and the 200 replies that were not a whole body (`partial`).
struct AckedCheck {
  long wrong = 0;
  long partial = 0;
};
AckedCheck CheckAcknowledged(int port, const std::map<std::string, std::string>& acked);

// How the downloads of racing clients ended.
struct RaceTally {
  long deliveries = 0;     // 200 replies
  long wrong_content = 0;  // 200 replies whose body differs from the upload
  long not_found = 0;      // 404 with the burnt message
  long other = 0;          // anything else, failed exchanges included

  RaceTally& operator+=(const RaceTally& o);
};

// Starts one thread for each of `tallies`; client c talks to ports[c % size]. In
// each of `rounds` rounds a client waits at `sync` (the round's item is in
// place: all go at once), downloads `id`, counts the reply against `content`
// in its tally, and waits at `sync` again (the round is over). The caller
// writes `id` and `content` between rounds and takes part in both waits.
std::vector<std::thread> StartRacingClients(const std::vector<int>& ports, int rounds, const std::string& id,
                                            const std::string& content, std::vector<RaceTally>& tallies,
                                            std::barrier<>& sync);
// The sum of `tallies`.
RaceTally Total(const std::vector<RaceTally>& tallies);

}  // namespace ombrix::reliability

#endif  // OMBRIX_TESTS_RELIABILITY_RELIABILITY_H_
