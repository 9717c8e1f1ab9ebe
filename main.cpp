// ombrix: the command front end. Picks the command by its word, parses that
// command's flags and hands over to its run; the run's status ends the process.
#include <cstdio>
#include <string>
#include <vector>

#include "base/flags.h"
#include "client/get.h"
#include "client/send.h"
#include "ombrix_version.h"
#include "server/server.h"

namespace {

using ombrix::client::kDefaultHost;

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

}  // namespace

int main(int argc, char** argv) {
  // Standard output is often a pipe; every line must reach it at once.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  using ombrix::base::FlagSet;
  FlagSet serverCmd("server");
  std::string* serverConfig = serverCmd.String("config", "ombrix.json", "Path to configuration file");

  FlagSet sendCmd("send");
  std::string* sendFile = sendCmd.String("file", "", "File path to send");
  std::string* sendHost = sendCmd.String("host", kDefaultHost, "Ombrix Server URL");
  bool* sendLink = sendCmd.Bool("link", "Also print a link that opens the drop in a browser");
  bool* sendStream = sendCmd.Bool("stream", "Seal in the stream form whatever the file's size");

  FlagSet getCmd("get");
  std::string* getId = getCmd.String("id", "", "File ID");
  std::string* getKey = getCmd.String("key", "", "Decryption Key");
  std::string* getHost = getCmd.String("host", kDefaultHost, "Ombrix Server URL");

  if (argc < 2) {
    printHelp();
    return 1;
  }
  const std::string word = argv[1];
  const std::vector<std::string> args(argv + 2, argv + argc);

  if (word == "version") {
    printVersion();
    return 0;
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
    return ombrix::client::Get(*getHost, *getId, key);
  }
  printHelp();
  return 1;
}
