// A command-line flag parser for named text and switch flags, one FlagSet per
// command.
//
// Conventions: "-name value", "-name=value", "--name" like "-name"; a value given
// as the next argument is taken whatever it holds. A switch is set by "-name"
// alone (it never takes the next argument) or by "-name=true" / "-name=false"
// (also 1, 0, t, f, T, F, TRUE, FALSE, True, False). Parsing stops before the
// first argument that is not a flag (no leading dash, or a lone "-") and after a
// lone "--", which is consumed. "-h" / "-help", unless defined, print the usage
// listing on the error stream and exit 0. An undefined flag, a missing value or
// a malformed flag print one error line and the listing and exit 2. The last of
// a repeated flag wins.
#ifndef OMBRIX_BASE_FLAGS_H_
#define OMBRIX_BASE_FLAGS_H_

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "base/strings.h"  // Quote, with which the listing shows defaults

namespace ombrix::base {

class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Defines a text flag. The returned pointer stays valid for the set's life.
  std::string* String(const std::string& name, const std::string& default_value,
                      const std::string& usage);
  // Defines a switch, false unless given. The pointer stays valid likewise.
  bool* Bool(const std::string& name, const std::string& usage);

  // What Parse decided when it did not simply succeed.
  enum class Outcome { kOk, kHelp, kError };

  // Parses `args` (the arguments after the command word). Writes messages to
  // `err`. Returns kOk, kHelp (listing printed) or kError (error line and
  // listing printed); the caller turns kHelp into exit 0 and kError into exit 2.
  Outcome ParseNoExit(const std::vector<std::string>& args, std::FILE* err);
  // Parses like ParseNoExit and ends the process on kHelp (0) or kError (2).
  void Parse(const std::vector<std::string>& args);

  // The arguments left after parsing stopped.
  const std::vector<std::string>& Args() const { return rest_; }
  // The usage listing: "Usage of <name>:" then every flag in byte order of names.
  std::string Usage() const;
  const std::string& name() const { return name_; }

 private:
  struct Flag {
    std::string value;
    std::string default_value;
    std::string usage;
    bool is_switch = false;
    bool on = false;  // a switch's value
  };
  std::string name_;
  std::map<std::string, Flag> flags_;  // ordered by name, as the listing shows them
  std::vector<std::string> rest_;
};

}  // namespace ombrix::base

#endif  // OMBRIX_BASE_FLAGS_H_
