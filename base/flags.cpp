/*
 * Keeps flags in a map by name, and hands out pointers into its entries when they are defined.
 * Parsing writes through the same entries, so callers see results by reading their pointers
 * afterwards. Definitions must therefore come before parsing.
 */
#include "base/flags.h"

#include <cstdlib>

namespace ombrix::base {

std::string* FlagSet::String(const std::string& name, const std::string& default_value,
                             const std::string& usage) {
  // Map entries do not move when others are added, which keeps the returned pointer valid.
  Flag& flag = flags_[name];
  flag.value = default_value;
  flag.default_value = default_value;
  flag.usage = usage;
  return &flag.value;
}

bool* FlagSet::Bool(const std::string& name, const std::string& usage) {
  Flag& flag = flags_[name];
  flag.usage = usage;
  flag.is_switch = true;
  flag.on = false;
  return &flag.on;
}

namespace {

// The value of a switch written "-name=<text>"; false when `text` is none.
bool parseSwitch(const std::string& text, bool* on) {
  // Only these spellings count; others, including the empty text, are refused and leave the switch
  // as it was.
  for (const char* yes : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (text == yes) return *on = true;
  }
  for (const char* no : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (text == no) {
      *on = false;
      return true;
    }
  }
  return false;
}

}  // namespace

std::string FlagSet::Usage() const {
  std::string out = "Usage of " + name_ + ":\n";
  for (const auto& [name, flag] : flags_) {
    out += "  -" + name + (flag.is_switch ? "" : " string") + "\n    \t";
    for (char c : flag.usage) {
      // A usage text of several lines keeps its indentation on each.
      out += c;
      if (c == '\n') out += "    \t";
    }
    // Shows the default, not the current value, so the listing is the same before and after
    // parsing. Empty defaults are left out, which covers switches too.
    if (!flag.default_value.empty()) out += " (default " + Quote(flag.default_value) + ")";
    out += '\n';
  }
  return out;
}

FlagSet::Outcome FlagSet::ParseNoExit(const std::vector<std::string>& args, std::FILE* err) {
  // Flags set before the error keep their new values, while the leftover arguments are not
  // updated.
  auto fail = [&](const std::string& line) {
    std::fprintf(err, "%s\n%s", line.c_str(), Usage().c_str());
    std::fflush(err);
    return Outcome::kError;
  };
  size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // not a flag, or a lone "-"
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the flags and is consumed
        ++i;
        break;
      }
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + arg);
    ++i;

    bool has_value = false;
    std::string value;
    // Only the first "=" splits, so "-id=X=Y" gives the name "id" and the value "X=Y".
    if (size_t eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    // The lookup comes before the help check, so a set may define its own "h" or "help".
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      if (name == "h" || name == "help") {
        std::fputs(Usage().c_str(), err);
        std::fflush(err);
        return Outcome::kHelp;
      }
      return fail("flag provided but not defined: -" + name);
    }
    if (it->second.is_switch) {
      if (!has_value) {
        it->second.on = true;
      } else if (!parseSwitch(value, &it->second.on)) {
        return fail("invalid boolean value " + Quote(value) + " for -" + name);
      }
      // Skips the code below, which would take the next argument as a value.
      continue;
    }
    if (!has_value) {
      // The next argument is the value, whatever it holds.
      if (i == args.size()) return fail("flag needs an argument: -" + name);
      value = args[i++];
    }
    it->second.value = std::move(value);
  }
  // i is the first unread argument; a consumed "--" is already behind it.
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Outcome::kOk;
}

void FlagSet::Parse(const std::vector<std::string>& args) {
  switch (ParseNoExit(args, stderr)) {
    case Outcome::kOk: return;
    case Outcome::kHelp: std::exit(0);
    case Outcome::kError: std::exit(2);
  }
}

}  // namespace ombrix::base
