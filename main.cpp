// ombrix: the command front end. Picks the command by its word, parses that
// command's flags and hands over to its run; the run's status ends the process.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/flags.h"
#include "client/get.h"
#include "client/send.h"
#include "ombrix_version.h"
#include "server/server.h"

namespace {

using ombrix::client::kDefaultHost;

constexpr char kHostUsage[] = "Ombrix Server URL; OMBRIX_HOST in the environment replaces the default";
constexpr char kCacertUsage[] =
    "CA certificates (PEM file) to trust for https, in place of SSL_CERT_FILE and SSL_CERT_DIR";

// The short usage, for a missing or unknown command word.
void printHelp() {
  std::fputs(
      "Ombrix - Zero Knowledge Dead Drop\n"
      "Usage:\n"
      "  ombrix server [-config path/to/ombrix.json]\n"
      "  ombrix send -file <path> [-host http://...]\n"
      "  ombrix get -id <ID> -key <KEY> [-host http://...]\n",
      stdout);
  std::fflush(stdout);
}

// The whole usage, for `ombrix help`: every command and every flag.
void printFullHelp() {
  std::fputs(
      "Ombrix - Zero Knowledge Dead Drop\n"
      "Usage:\n"
      "  ombrix server [-config path/to/ombrix.json]\n"
      "  ombrix send -file <path|-|directory> [-name NAME] [-host http://...] [-cacert FILE] [-stream] [-link]\n"
      "  ombrix get -id <ID> -key <KEY|-> [-o PATH|-] [-host http://...] [-cacert FILE]\n"
      "  ombrix version (or --version)\n"
      "  ombrix help [server|send|get]\n"
      "\n"
      "The default -host is http://localhost:8080; OMBRIX_HOST in the environment replaces it.\n"
      "Run \"ombrix help <command>\" for the flags of a command.\n",
      stdout);
  std::fflush(stdout);
}

void printLine(const char* line) {
  std::printf("%s\n", line);
  std::fflush(stdout);
}

// "ombrix <version>", and the commit in parentheses when the build knew it.
void printVersion() {
  if (OMBRIX_COMMIT[0] != '\0') {
    std::printf("ombrix %s (commit %s)\n", OMBRIX_VERSION, OMBRIX_COMMIT);
  } else {
    std::printf("ombrix %s\n", OMBRIX_VERSION);
  }
  std::fflush(stdout);
}

// The host `send` and `get` use without -host.
std::string defaultHost() {
  const char* host = std::getenv("OMBRIX_HOST");
  return host != nullptr && *host != '\0' ? host : kDefaultHost;
}

}  // namespace

int main(int argc, char** argv) {
  // Standard output is often a pipe; every line must reach it at once.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  using ombrix::base::FlagSet;
  FlagSet serverCmd("server");
  std::string* serverConfig = serverCmd.String("config", "ombrix.json", "Path to configuration file");

  const std::string host = defaultHost();
  FlagSet sendCmd("send");
  std::string* sendFile =
      sendCmd.String("file", "", "File path to send (\"-\" reads standard input; a directory goes as one archive)");
  std::string* sendHost = sendCmd.String("host", host, kHostUsage);
  std::string* sendName =
      sendCmd.String("name", "", "Name the recipient gets (default: the file's own, \"stdin\" for standard input)");
  std::string* sendCacert = sendCmd.String("cacert", "", kCacertUsage);
  bool* sendLink = sendCmd.Bool("link", "Also print a link that opens the drop in a browser");
  bool* sendStream = sendCmd.Bool("stream", "Seal in the stream form whatever the file's size");

  FlagSet getCmd("get");
  std::string* getId = getCmd.String("id", "", "File ID");
  std::string* getKey = getCmd.String("key", "", "Decryption Key (\"-\" reads it from standard input)");
  std::string* getHost = getCmd.String("host", host, kHostUsage);
  std::string* getOutput =
      getCmd.String("o", "", "Save to this path (\"-\" writes the file to standard output, the messages to standard error)");
  std::string* getCacert = getCmd.String("cacert", "", kCacertUsage);

  if (argc < 2) {
    printHelp();
    return 1;
  }
  const std::string word = argv[1];
  const std::vector<std::string> args(argv + 2, argv + argc);

  if (word == "version" || word == "--version") {
    printVersion();
    return 0;
  }
  if (word == "help") {
    if (args.empty()) {
      printFullHelp();
      return 0;
    }
    for (const FlagSet* set : {&serverCmd, &sendCmd, &getCmd}) {
      if (args[0] == set->name()) {
        std::fputs(set->Usage().c_str(), stdout);
        return 0;
      }
    }
    printFullHelp();
    return 1;
  }
  if (word == "server") {
    serverCmd.Parse(args);
    return ombrix::server::Start(*serverConfig);
  }
  if (word == "send") {
    sendCmd.Parse(args);
    if (sendFile->empty()) {
      printLine("Error: -file is required");
      return 1;
    }
    ombrix::client::SendOptions options;
    options.link = *sendLink;
    options.stream = *sendStream;
    options.name = *sendName;
    options.cacert = *sendCacert;
    return ombrix::client::Send(*sendHost, *sendFile, options);
  }
  if (word == "get") {
    getCmd.Parse(args);
    if (getId->empty() || getKey->empty()) {
      printLine("Error: -id and -key are required");
      return 1;
    }
    // "-key -" takes the key from standard input, off the command line that
    // every local user can read.
    const std::string key = *getKey == "-" ? ombrix::client::ReadKeyLine(stdin) : *getKey;
    ombrix::client::GetOptions options;
    options.output = *getOutput;
    options.cacert = *getCacert;
    return ombrix::client::Get(*getHost, *getId, key, options);
  }
  printHelp();
  return 1;
}
