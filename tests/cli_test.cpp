// The command front end through the built binary: help, dispatch, flag errors.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "tests/harness.h"

namespace ombrix::testing {
namespace {

// Goes to standard output with status 1 whenever the first argument is missing or is not exactly
// one of the command names. "Server" and "serve" land here too, so neither case folding nor prefix
// matching is allowed.
constexpr char kHelp[] =
    "Ombrix - Zero Knowledge Dead Drop\n"
    "Usage:\n"
    "  ombrix server [-config path/to/ombrix.json]\n"
    "  ombrix send -file <path> [-host http://...]\n"
    "  ombrix get -id <ID> -key <KEY> [-host http://...]\n";

// A command's usage goes to standard error. It stands alone with status 0 when help was asked for,
// and follows a one-line message with status 2 when a flag is wrong.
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

// One run of the binary: the arguments after the program name, then the exact status and both
// streams. Comparing both streams also catches text that lands on the wrong one.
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

// The flags the parser of `command` defines, read from its own listing.
std::vector<std::string> ParserFlags(const std::string& command) {
  RunResult r = RunProcess({Binary(), command, "-h"});
  EXPECT_EQ(r.status, 0) << command;
  std::vector<std::string> flags;
  const std::regex line("^  -([A-Za-z0-9_]+)( string)?$");
  size_t from = 0;
  for (size_t to; (to = r.err.find('\n', from)) != std::string::npos; from = to + 1) {
    std::smatch m;
    const std::string text = r.err.substr(from, to - from);
    if (std::regex_match(text, m, line)) flags.push_back(m[1]);
  }
  return flags;
}

// The manual page and the help texts name every command and every flag the
// parser has, so that neither can fall behind the program.
TEST(CommandLineTest, ManualPageAndHelpNameEveryFlagAndCommand) {
  const std::string page = ReadFile(std::string(OMBRIX_SOURCE_DIR) + "/packaging/ombrix.1");
  ASSERT_FALSE(page.empty());
  const size_t synopsis = page.find(".SH SYNOPSIS"), commands = page.find(".SH COMMANDS"),
               options = page.find(".SH OPTIONS");
  ASSERT_NE(synopsis, std::string::npos);
  ASSERT_NE(commands, std::string::npos);
  ASSERT_NE(options, std::string::npos);
  const std::string synopsis_text = page.substr(synopsis, page.find(".SH", synopsis + 1) - synopsis);
  const std::string commands_text = page.substr(commands, page.find(".SH", commands + 1) - commands);
  const std::string options_text = page.substr(options, page.find(".SH", options + 1) - options);
  const std::string help = RunProcess({Binary(), "help"}).out;

  size_t total = 0;
  for (const std::string command : {"server", "send", "get"}) {
    const std::vector<std::string> flags = ParserFlags(command);
    EXPECT_FALSE(flags.empty()) << command;
    total += flags.size();
    const std::string help_line = help.substr(help.find("  ombrix " + command + " "));
    const std::string own_help = help_line.substr(0, help_line.find('\n'));
    for (const std::string& flag : flags) {
      const std::string roff = "\\-" + flag;
      // An entry of its own under OPTIONS, and a place in the synopsis.
      const std::regex entry("\n\\.TP\n\\.BI? " + std::regex_replace(roff, std::regex("\\\\"), "\\\\") +
                             "( |\n)");
      EXPECT_TRUE(std::regex_search(options_text, entry)) << command << " -" << flag << " under OPTIONS";
      EXPECT_TRUE(synopsis_text.find(roff + "\n") != std::string::npos || synopsis_text.find(roff + " ") != std::string::npos)
          << command << " -" << flag << " in SYNOPSIS";
      // The command's line of `ombrix help`.
      const std::regex word("[ \\[]-" + flag + "[ \\]]");
      EXPECT_TRUE(std::regex_search(own_help + " ", word)) << command << " -" << flag << " in: " << own_help;
    }
  }
  EXPECT_EQ(total, 12u);  // a new flag shows up here first, and then in the texts
  for (const std::string command : {"server", "send", "get", "version", "help"}) {
    EXPECT_TRUE(commands_text.find("\n.B " + command + "\n") != std::string::npos ||
                commands_text.find("\n.BR " + command + " ") != std::string::npos)
        << command << " under COMMANDS";
    EXPECT_NE(help.find("  ombrix " + command), std::string::npos) << command << " in help";
  }
}

// What the bash completion offers for the words of `line` (the last one
// being completed), with bash's own completion helpers loaded.
std::string Completions(const std::string& line) {
  const std::string script =
      "source /usr/share/bash-completion/bash_completion\n"
      "source \"$0\"\n"
      "COMP_LINE=\"$1\"; COMP_POINT=${#COMP_LINE}\n"
      "read -r -a COMP_WORDS <<<\"$1\"\n"
      "[[ $1 == *' ' ]] && COMP_WORDS+=('')\n"
      "COMP_CWORD=$((${#COMP_WORDS[@]} - 1))\n"
      "_ombrix ombrix \"${COMP_WORDS[COMP_CWORD]}\" \"${COMP_WORDS[COMP_CWORD-1]}\"\n"
      "printf '%s\\n' \"${COMPREPLY[@]}\" | sort\n";
  RunResult r = RunProcess(
      {"/bin/bash", "-c", script, std::string(OMBRIX_SOURCE_DIR) + "/packaging/ombrix.bash-completion", line});
  EXPECT_EQ(r.status, 0) << line << r.err;
  return r.out;
}

TEST(CommandLineTest, BashCompletionOffersCommandsAndEveryFlag) {
  EXPECT_EQ(Completions("ombrix "), "--version\nget\nhelp\nsend\nserver\nversion\n");
  EXPECT_EQ(Completions("ombrix se"), "send\nserver\n");
  EXPECT_EQ(Completions("ombrix help s"), "send\nserver\n");
  EXPECT_EQ(Completions("ombrix send -ca"), "-cacert\n");
  EXPECT_EQ(Completions("ombrix get -key K -"), "-cacert\n-host\n-id\n-key\n-o\n");
  EXPECT_EQ(Completions("ombrix get -host "), "\n");  // a URL: nothing to offer
  // Every flag of the parser is offered for its command.
  for (const std::string command : {"server", "send", "get"}) {
    const std::string offered = Completions("ombrix " + command + " -");
    for (const std::string& flag : ParserFlags(command)) {
      EXPECT_NE(offered.find("-" + flag + "\n"), std::string::npos) << command << " -" << flag << ": " << offered;
    }
  }
}

}  // namespace
}  // namespace ombrix::testing
