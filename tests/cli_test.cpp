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

std::string SendUsage(const std::string& host = "http://localhost:8080") {
  return "Usage of send:\n"
         "  -cacert string\n"
         "    \tCA certificates (PEM file) to trust for https, in place of SSL_CERT_FILE and SSL_CERT_DIR\n"
         "  -file string\n"
         "    \tFile path to send (\"-\" reads standard input; a directory goes as one archive)\n"
         "  -host string\n"
         "    \tOmbrix Server URL; OMBRIX_HOST in the environment replaces the default (default \"" +
         host +
         "\")\n"
         "  -link\n"
         "    \tAlso print a link that opens the drop in a browser\n"
         "  -name string\n"
         "    \tName the recipient gets (default: the file's own, \"stdin\" for standard input)\n"
         "  -stream\n"
         "    \tSeal in the stream form whatever the file's size\n";
}

std::string GetUsage(const std::string& host = "http://localhost:8080") {
  return "Usage of get:\n"
         "  -cacert string\n"
         "    \tCA certificates (PEM file) to trust for https, in place of SSL_CERT_FILE and SSL_CERT_DIR\n"
         "  -host string\n"
         "    \tOmbrix Server URL; OMBRIX_HOST in the environment replaces the default (default \"" +
         host +
         "\")\n"
         "  -id string\n"
         "    \tFile ID\n"
         "  -key string\n"
         "    \tDecryption Key (\"-\" reads it from standard input)\n"
         "  -o string\n"
         "    \tSave to this path (\"-\" writes the file to standard output, the messages to standard error)\n";
}

const std::string kSendUsage = SendUsage();
const std::string kGetUsage = GetUsage();

// The whole usage of `ombrix help`.
constexpr char kFullHelp[] =
    "Ombrix - Zero Knowledge Dead Drop\n"
    "Usage:\n"
    "  ombrix server [-config path/to/ombrix.json]\n"
    "  ombrix send -file <path|-|directory> [-name NAME] [-host http://...] [-cacert FILE] [-stream] [-link]\n"
    "  ombrix get -id <ID> -key <KEY|-> [-o PATH|-] [-host http://...] [-cacert FILE]\n"
    "  ombrix version (or --version)\n"
    "  ombrix help [server|send|get]\n"
    "\n"
    "The default -host is http://localhost:8080; OMBRIX_HOST in the environment replaces it.\n"
    "Run \"ombrix help <command>\" for the flags of a command.\n";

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
      {{"-h"}, 1, kHelp, ""},
      {{"--help"}, 1, kHelp, ""},
      {{"help"}, 0, kFullHelp, ""},
      {{"help", "send"}, 0, kSendUsage, ""},
      {{"help", "get"}, 0, kGetUsage, ""},
      {{"help", "server"}, 0, kServerUsage, ""},
      {{"help", "nothing"}, 1, kFullHelp, ""},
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
      {{"get", "-key", "K", "-id", "X", "-host"}, 2, "", "flag needs an argument: -host\n" + kGetUsage},
      {{"send", "-file", "a", "-id", "x"}, 2, "", "flag provided but not defined: -id\n" + kSendUsage},
      // A switch never takes the next argument; a written value must be one.
      {{"send", "-link", "-file="}, 1, "Error: -file is required\n", ""},
      {{"send", "-stream=maybe", "-file", "a"}, 2, "",
       "invalid boolean value \"maybe\" for -stream\n" + kSendUsage},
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

// OMBRIX_HOST replaces the default host: the listing shows it, and a run
// without -host goes there (a -host flag still wins).
TEST(CommandLineTest, HostFromTheEnvironment) {
  RunOptions o;
  o.env = {"OMBRIX_HOST=http://127.0.0.1:9"};
  RunResult send_help = RunProcess({Binary(), "send", "-h"}, o);
  EXPECT_EQ(send_help.err, SendUsage("http://127.0.0.1:9"));
  RunResult get_help = RunProcess({Binary(), "get", "-h"}, o);
  EXPECT_EQ(get_help.err, GetUsage("http://127.0.0.1:9"));
  // An empty value is no value.
  o.env = {"OMBRIX_HOST="};
  EXPECT_EQ(RunProcess({Binary(), "get", "-h"}, o).err, kGetUsage);
}

}  // namespace
}  // namespace ombrix::testing
