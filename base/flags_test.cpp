/*
 * Runs FlagSet over tables of argument lists and compares the outcome, the flag values and the
 * exact text on the error stream. Most cases go through a helper that builds a new set for each
 * list, so no value carries over from one case to the next. Switches, the listing format and Quote
 * have tests of their own.
 */
#include "base/flags.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace ombrix::base {
namespace {

// Parses `args` with a set shaped like the get command's and captures what the
// parser wrote to the error stream.
struct Parsed {
  FlagSet::Outcome outcome;
  std::string err;
  std::string id, key, host;
  std::vector<std::string> rest;
};

// Defines the three flags, parses into a memory stream and returns copies. The values must be
// copied because the pointers refer to entries of the local set, which is gone after the return.
Parsed ParseGetLike(const std::vector<std::string>& args) {
  FlagSet set("get");
  std::string* id = set.String("id", "", "File ID");
  std::string* key = set.String("key", "", "Decryption Key");
  std::string* host = set.String("host", "http://localhost:8080", "Ombrix Server URL");
  char* buf = nullptr;
  size_t len = 0;
  std::FILE* err = open_memstream(&buf, &len);
  Parsed p;
  p.outcome = set.ParseNoExit(args, err);
  // Closing the stream flushes it and brings buf and len up to date, so it must come before they
  // are read. The buffer belongs to the caller and is released with free.
  std::fclose(err);
  p.err.assign(buf, len);
  free(buf);
  p.id = *id;
  p.key = *key;
  p.host = *host;
  p.rest = set.Args();
  return p;
}

// "host" comes first although it is defined last, because the listing follows the order of names.
// "id" and "key" have empty defaults and so show none.
constexpr char kGetUsage[] =
    "Usage of get:\n"
    "  -host string\n"
    "    \tOmbrix Server URL (default \"http://localhost:8080\")\n"
    "  -id string\n"
    "    \tFile ID\n"
    "  -key string\n"
    "    \tDecryption Key\n";

TEST(FlagSetTest, AcceptedForms) {
  struct Case {
    std::vector<std::string> args;
    std::string id, key, host;
    std::vector<std::string> rest;
  } cases[] = {
      {{}, "", "", "http://localhost:8080", {}},
      {{"-id", "X", "-key", "K"}, "X", "K", "http://localhost:8080", {}},
      {{"--id", "X", "--key=K"}, "X", "K", "http://localhost:8080", {}},
      {{"-id=X=Y"}, "X=Y", "", "http://localhost:8080", {}},
      {{"-id="}, "", "", "http://localhost:8080", {}},
      // A value given as the next argument is taken even when it begins with a dash.
      {{"-id", "-key", "K"}, "-key", "", "http://localhost:8080", {"K"}},
      {{"-id", "--"}, "--", "", "http://localhost:8080", {}},
      // The last of a repeated flag wins.
      {{"-id", "A", "-id", "B"}, "B", "", "http://localhost:8080", {}},
      // Parsing stops at the first non-flag, a lone dash, or a consumed "--".
      {{"extra", "-id", "X"}, "", "", "http://localhost:8080", {"extra", "-id", "X"}},
      {{"-id", "X", "-", "-key", "K"}, "X", "", "http://localhost:8080", {"-", "-key", "K"}},
      {{"-id", "X", "--", "-key", "K"}, "X", "", "http://localhost:8080", {"-key", "K"}},
      {{"-host", " "}, "", "", " ", {}},
  };
  for (const Case& c : cases) {
    std::string input;
    // Brackets around each argument keep empty ones and spaces visible in a failure message.
    for (const auto& a : c.args) input += "[" + a + "]";
    Parsed p = ParseGetLike(c.args);
    EXPECT_EQ(p.outcome, FlagSet::Outcome::kOk) << input;
    EXPECT_EQ(p.err, "") << input;
    EXPECT_EQ(p.id, c.id) << input;
    EXPECT_EQ(p.key, c.key) << input;
    EXPECT_EQ(p.host, c.host) << input;
    EXPECT_EQ(p.rest, c.rest) << input;
  }
}

// For an undefined flag the error names only the flag, as "-port=1" shows, because the value is
// cut off before the lookup. Malformed flags are reported with the whole argument.
TEST(FlagSetTest, RejectedFormsPrintOneLineAndTheListing) {
  struct Case {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{"-port", "1"}, "flag provided but not defined: -port"},
      {{"-port=1"}, "flag provided but not defined: -port"},
      {{"-ID", "x"}, "flag provided but not defined: -ID"},
      {{"-id"}, "flag needs an argument: -id"},
      {{"-key", "K", "-id", "X", "-host"}, "flag needs an argument: -host"},
      {{"---id", "x"}, "bad flag syntax: ---id"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
  };
  for (const Case& c : cases) {
    Parsed p = ParseGetLike(c.args);
    EXPECT_EQ(p.outcome, FlagSet::Outcome::kError) << c.line;
    // Comparing the entire output proves that nothing else is printed before, between or after the
    // error line and the listing.
    EXPECT_EQ(p.err, c.line + "\n" + kGetUsage) << c.line;
  }
}

TEST(FlagSetTest, HelpPrintsOnlyTheListing) {
  // "-h=1" counts as help because its value is split off before the name is checked. In the last
  // list, a flag already parsed does not keep a later "-h" from asking for help.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"-h"}, {"-help"}, {"--help"}, {"-h=1"}, {"-id", "x", "-h"}}) {
    Parsed p = ParseGetLike(args);
    EXPECT_EQ(p.outcome, FlagSet::Outcome::kHelp) << args.back();
    EXPECT_EQ(p.err, kGetUsage) << args.back();
  }
}

// In {"-link", "false"} the switch turns on, and "false" ends the parse as an ordinary argument.
// Giving the switch twice shows that a later "=false" turns it off again.
TEST(FlagSetTest, SwitchesTakeNoArgumentAndOnlyTrueOrFalse) {
  struct Case {
    std::vector<std::string> args;
    FlagSet::Outcome outcome;
    bool link;
    std::string file;
    std::string err_line;  // the error line before the listing, when refused
  } cases[] = {
      {{}, FlagSet::Outcome::kOk, false, "", ""},
      {{"-link"}, FlagSet::Outcome::kOk, true, "", ""},
      {{"--link", "-file", "a"}, FlagSet::Outcome::kOk, true, "a", ""},
      // The next argument is never a switch's value.
      {{"-link", "false"}, FlagSet::Outcome::kOk, true, "", ""},
      {{"-link=true"}, FlagSet::Outcome::kOk, true, "", ""},
      {{"-link=1"}, FlagSet::Outcome::kOk, true, "", ""},
      {{"-link=T"}, FlagSet::Outcome::kOk, true, "", ""},
      {{"-link", "-link=false"}, FlagSet::Outcome::kOk, false, "", ""},
      {{"-link=FALSE"}, FlagSet::Outcome::kOk, false, "", ""},
      {{"-link=0"}, FlagSet::Outcome::kOk, false, "", ""},
      {{"-link="}, FlagSet::Outcome::kError, false, "", "invalid boolean value \"\" for -link"},
      {{"-link=yes"}, FlagSet::Outcome::kError, false, "", "invalid boolean value \"yes\" for -link"},
      {{"-link=tRUE"}, FlagSet::Outcome::kError, false, "", "invalid boolean value \"tRUE\" for -link"},
  };
  for (const Case& c : cases) {
    std::string input;
    for (const auto& a : c.args) input += "[" + a + "]";
    FlagSet set("send");
    std::string* file = set.String("file", "", "File path to send");
    bool* link = set.Bool("link", "Print a link");
    std::FILE* err = std::tmpfile();
    FlagSet::Outcome outcome = set.ParseNoExit(c.args, err);
    // The parser has left the position at the end of what it wrote; without going back to the
    // start, the loop below would read nothing.
    std::rewind(err);
    std::string text;
    // ch is an int so that EOF stays distinct from every byte value.
    for (int ch; (ch = std::fgetc(err)) != EOF;) text.push_back(static_cast<char>(ch));
    std::fclose(err);
    EXPECT_EQ(outcome, c.outcome) << input;
    // Flag values are compared only after success; in the refused rows, link and file are just
    // fillers.
    if (c.outcome == FlagSet::Outcome::kOk) {
      EXPECT_EQ(*link, c.link) << input;
      EXPECT_EQ(*file, c.file) << input;
      EXPECT_EQ(text, "") << input;
    } else {
      // The listing can be built after the parse because it does not depend on parsed values.
      EXPECT_EQ(text, c.err_line + "\n" + set.Usage()) << input;
    }
  }
  FlagSet set("send");
  (void)set.Bool("link", "Print a link");
  // A switch is listed without the word "string" and without a default.
  EXPECT_EQ(set.Usage(), "Usage of send:\n  -link\n    \tPrint a link\n");
}

TEST(FlagSetTest, ListingOfTheServerSet) {
  FlagSet set("server");
  (void)set.String("config", "ombrix.json", "Path to configuration file");
  EXPECT_EQ(set.Usage(),
            "Usage of server:\n"
            "  -config string\n"
            "    \tPath to configuration file (default \"ombrix.json\")\n");
}

// Tab and newline get their short escapes and other control bytes get two hex digits. This differs
// from the duration messages, where a tab appears as \x09.
TEST(QuoteTest, EscapesLikeAGoodDebugPrinter) {
  EXPECT_EQ(Quote("ombrix.json"), "\"ombrix.json\"");
  EXPECT_EQ(Quote("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(Quote("\t\n\x01"), "\"\\t\\n\\x01\"");
}

}  // namespace
}  // namespace ombrix::base
