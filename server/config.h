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
  // "fsync": whether a stored item is synced to disk before its upload is
  // answered. Absent means on, so the empty record has it on.
  bool Fsync = true;
  // "web": whether the browser page is served. Absent means on.
  bool Web = true;
};

// The process-wide configuration. Written once by LoadConfig before any other
// task starts, read-only afterwards, so it takes no lock.
extern Config config;

// The record used when the configuration file cannot be read.
Config DefaultConfig();

// Decodes a configuration text into `*cfg`, member by member, over what `*cfg`
// already holds. Only members of the top-level object count. A member name
// matches a key exactly or, when it matches none exactly, under simple case
// folding ("Storage_Path"); other members are skipped whatever their values.
// "port", "storage_path" and "retention" take strings, "max_file_size" an
// integer written without fraction or exponent within the signed 64-bit
// range, "fsync" and "web" true or false. Null, a wrong type or an out-of-range number
// leave a field as it was; a member given twice keeps its last value of the
// right type. Bytes that are not valid UTF-8 and unpaired surrogate escapes
// inside strings read as U+FFFD.
//
// Returns OK, or kInvalidArgument when:
//  - the text is not well-formed JSON (an empty text, a leading byte-order
//    mark, text after the value); `*cfg` is then unchanged;
//  - the top-level value is neither an object nor null; `*cfg` is unchanged;
//  - a member had the wrong type or range: the first such one is reported,
//    after all the other members were decoded.
base::Status DecodeConfig(std::string_view text, Config* cfg);

// Fills `config` from the file at `path` and creates the storage directory
// when it does not exist. A file that cannot be read (missing, unreadable, a
// directory) gives DefaultConfig() and the log line "Config file not found,
// using defaults."; a file that can be read is decoded over the empty record,
// decoding errors ignored. A missing StoragePath is created with its parents,
// mode 0755 as narrowed by the umask; the outcome is ignored. An empty
// StoragePath creates nothing.
// REQUIRES: no other thread reads `config` yet.
void LoadConfig(const std::string& path);

}  // namespace ombrix::server

#endif  // OMBRIX_SERVER_CONFIG_H_
