// The command front end through the built binary: help, dispatch, flag errors.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/harness.h"

namespace ombrix::testing {
namespace {

constexpr char kHelp[] =
    "Ombrix - Zero Knowledge Dead Drop\n"
    "Usage:\n"
    "  ombrix server [-config path/to/ombrix.json]\n"
    "  ombrix send -file <path> [-host http://...]\n"
    "  ombrix get -id <ID> -key <KEY> [-host http://...]\n";

constexpr char kServerUsage[] =
    "Usage of server:\n"
    "  -config string\n"
    "    \tPath to configuration file (default \"ombrix.json\")\n";

constexpr char kSendUsage[] =
    "Usage of send:\n"
    "  -expires string\n"
    "    \tHow long the drop waits for its recipient, e.g. 10m, 1h (default: the server's retention)\n"
    "  -file string\n"
    "    \tFile path to send\n"
    "  -host string\n"
    "    \tOmbrix Server URL (default \"http://localhost:8080\")\n"
    "  -link\n"
    "    \tAlso print a link that opens the drop in a browser\n"
    "  -stream\n"
    "    \tSeal in the stream form whatever the file's size\n";

constexpr char kGetUsage[] =
    "Usage of get:\n"
    "  -host string\n"
    "    \tOmbrix Server URL (default \"http://localhost:8080\")\n"
    "  -id string\n"
    "    \tFile ID\n"
    "  -key string\n"
    "    \tDecryption Key\n";

struct Case {
  std::vector<std::string> args;
  int status;
  std::string out;
  std::string err;
};

TEST(CommandLineTest, DispatchHelpAndFlagErrors) {
  const Case cases[] = {
      {{}, 1, kHelp, ""},
      {{"Server"}, 1, kHelp, ""},
      {{"SERVER"}, 1, kHelp, ""},
      {{"serve"}, 1, kHelp, ""},
      {{"help"}, 1, kHelp, ""},
      {{"-h"}, 1, kHelp, ""},
      {{"server", "-h"}, 0, "", kServerUsage},
      {{"server", "-help"}, 0, "", kServerUsage},
      {{"send", "--help"}, 0, "", kSendUsage},
      {{"get", "-h"}, 0, "", kGetUsage},
      {{"server", "-port", "1"}, 2, "", std::string("flag provided but not defined: -port\n") + kServerUsage},
      {{"server", "-config"}, 2, "", std::string("flag needs an argument: -config\n") + kServerUsage},
      {{"server", "---config", "x"}, 2, "", std::string("bad flag syntax: ---config\n") + kServerUsage},
      {{"send"}, 1, "Error: -file is required\n", ""},
      {{"send", "-file="}, 1, "Error: -file is required\n", ""},
      {{"send", "-host", "http://x"}, 1, "Error: -file is required\n", ""},
      {{"get", "-id", "X"}, 1, "Error: -id and -key are required\n", ""},
      {{"get", "-key", "K"}, 1, "Error: -id and -key are required\n", ""},
      // -key is taken as the value of -id; parsing stops at K.
      {{"get", "-id", "-key", "K"}, 1, "Error: -id and -key are required\n", ""},
      {{"get", "-key", "K", "-id", "X", "-host"}, 2, "", std::string("flag needs an argument: -host\n") + kGetUsage},
      {{"send", "-file", "a", "-id", "x"}, 2, "", std::string("flag provided but not defined: -id\n") + kSendUsage},
      // A switch never takes the next argument; a written value must be one.
      {{"send", "-link", "-file="}, 1, "Error: -file is required\n", ""},
      {{"send", "-stream=maybe", "-file", "a"}, 2, "",
       std::string("invalid boolean value \"maybe\" for -stream\n") + kSendUsage},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {Binary()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::string input;
    for (const auto& a : c.args) input += " " + a;
    RunResult r = RunProcess(argv);
    EXPECT_EQ(r.status, c.status) << input;
    EXPECT_EQ(r.out, c.out) << input;
    EXPECT_EQ(r.err, c.err) << input;
  }
}

}  // namespace
}  // namespace ombrix::testing
