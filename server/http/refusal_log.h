// Keeps the log readable under a guessing attack: many wrong proofs for one
// item make one line per item per minute, the later ones with the count of
// those that were not written.
#ifndef OMBRIX_SERVER_HTTP_REFUSAL_LOG_H_
#define OMBRIX_SERVER_HTTP_REFUSAL_LOG_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace ombrix::server {

class RefusalLog {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kWindow = std::chrono::minutes(1);
  // Items remembered at most; past it, the oldest windows are closed early.
  static constexpr size_t kMaxItems = 4096;

  // A wrong proof for `id` at `now`. Returns the lines to log: the one for
  // this refusal when its item has no line in the last minute, and the
  // closing counts of other items whose minute has passed. Thread-safe.
  std::vector<std::string> Refused(std::string_view id, Clock::time_point now);

 private:
  struct Window {
    Clock::time_point opened;
    int64_t unwritten = 0;
  };
  static std::string line(std::string_view id, int64_t unwritten);
  void closeOld(Clock::time_point now, std::vector<std::string>* lines);

  std::mutex mu_;
  std::unordered_map<std::string, Window> windows_;
  Clock::time_point last_close_{};
};

}  // namespace ombrix::server

#endif  // OMBRIX_SERVER_HTTP_REFUSAL_LOG_H_
