// The server's configuration record and its loading from a JSON file.
#ifndef OMBRIX_SERVER_CONFIG_H_
#define OMBRIX_SERVER_CONFIG_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "base/status.h"

namespace ombrix::server {

struct Config {
  std::string Port;         // "port"
  std::string StoragePath;  // "storage_path"
  int64_t MaxFileSize = 0;  // "max_file_size"
  std::string Retention;    // "retention", a duration text
};

// The process-wide configuration. Written once by LoadConfig before any other
// task starts, read-only afterwards, so it takes no lock.
extern Config config;

// The record used when the configuration file cannot be read.
Config DefaultConfig();

// Decodes a configuration text into `*cfg`, member by member. Names match
// exactly or else without regard to case; null, a wrong type or an
// out-of-range number leave a field as it was. A text that is not well-formed
// JSON (a byte-order mark and trailing text included) or not an object changes
// nothing and returns a failure; a wrong-typed member returns a failure too,
// after the other members were decoded.
base::Status DecodeConfig(std::string_view text, Config* cfg);

// Fills `config` from the file at `path` (defaults and a log line when it
// cannot be read) and creates the storage directory when it does not exist.
void LoadConfig(const std::string& path);

}  // namespace ombrix::server

#endif  // OMBRIX_SERVER_CONFIG_H_
