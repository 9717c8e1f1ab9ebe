#include "server/http/refusal_log.h"

#include <algorithm>

namespace ombrix::server {

std::string RefusalLog::line(std::string_view id, int64_t unwritten) {
  std::string out = "Download refused: wrong key: ";
  out.append(id);
  if (unwritten > 0) out.append(" (").append(std::to_string(unwritten)).append(" more in the minute before)");
  return out;
}

std::vector<std::string> RefusalLog::Refused(std::string_view id, Clock::time_point now) {
  std::vector<std::string> lines;
  std::lock_guard lock(mu_);
  auto [it, made] = windows_.try_emplace(std::string(id), Window{now, 0});
  Window& w = it->second;
  if (made) {
    lines.push_back(line(id, 0));
  } else if (now - w.opened >= kWindow) {
    lines.push_back(line(id, w.unwritten));
    w = Window{now, 0};
  } else {
    ++w.unwritten;
  }
  // Windows of other items are closed once a minute, or at once when too
  // many are open, so that a count is written even when its item is no
  // longer tried. This one's was just opened or is still running.
  if (now - last_close_ >= kWindow || windows_.size() > kMaxItems) closeOld(now, &lines);
  return lines;
}

void RefusalLog::closeOld(Clock::time_point now, std::vector<std::string>* lines) {
  last_close_ = now;
  std::vector<std::pair<Clock::time_point, std::string>> open;
  for (auto it = windows_.begin(); it != windows_.end();) {
    if (now - it->second.opened >= kWindow) {
      if (it->second.unwritten > 0) lines->push_back(line(it->first, it->second.unwritten));
      it = windows_.erase(it);
    } else {
      open.emplace_back(it->second.opened, it->first);
      ++it;
    }
  }
  if (windows_.size() <= kMaxItems) return;
  // Still too many within the minute: the oldest half goes, counts written.
  std::sort(open.begin(), open.end());
  for (size_t i = 0; i < open.size() / 2; ++i) {
    auto it = windows_.find(open[i].second);
    if (it->second.unwritten > 0) lines->push_back(line(it->first, it->second.unwritten));
    windows_.erase(it);
  }
}

}  // namespace ombrix::server
