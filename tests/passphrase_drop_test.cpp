// Drops that need a passphrase besides their key, from the command line to
// the command line, through a real server.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "crypto/passphrase.h"
#include "tests/drop_server.h"
#include "tests/harness.h"

namespace ombrix::testing {
namespace {

// Runs `args` in `cwd` on a terminal of its own (a pseudo-terminal that is
// its controlling terminal), typing the next of `answers` after each prompt
// that ends in ": ". Gives everything the terminal showed and the exit status.
struct TerminalRun {
  std::string shown;
  int status = -1;
};
TerminalRun RunOnTerminal(const std::vector<std::string>& args, const std::string& cwd, const std::string& state,
                          std::vector<std::string> answers) {
  TerminalRun out;
  int master = -1;
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) return out;
  if (pid == 0) {
    if (::chdir(cwd.c_str()) != 0) _exit(126);
    ::setenv("XDG_STATE_HOME", state.c_str(), 1);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    _exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  size_t answered = 0, prompts = 0;
  for (;;) {
    pollfd p{master, POLLIN, 0};
    if (std::chrono::steady_clock::now() > deadline) break;
    if (::poll(&p, 1, 100) > 0) {
      char buf[4096];
      const ssize_t n = ::read(master, buf, sizeof buf);
      if (n <= 0) break;  // the child closed the terminal: it ended
      out.shown.append(buf, static_cast<size_t>(n));
    }
    // A prompt is answered once it is all there.
    for (size_t at = out.shown.find(": ", 0), seen = 0; at != std::string::npos; at = out.shown.find(": ", at + 2)) {
      if (out.shown.rfind("Passphrase", at) != std::string::npos && ++seen > prompts) prompts = seen;
    }
    while (answered < prompts && answered < answers.size()) {
      const std::string line = answers[answered++] + "\n";
      (void)!::write(master, line.data(), line.size());
    }
  }
  ::close(master);
  int wstatus = 0;
  if (::waitpid(pid, &wstatus, 0) == pid && WIFEXITED(wstatus)) out.status = WEXITSTATUS(wstatus);
  return out;
}

class PassphraseDropTest : public ::testing::Test {
 protected:
  PassphraseDropTest() {
    for (const char* d : {"sender", "receiver"}) ::mkdir(dir_.File(d).c_str(), 0755);
    WriteFile(dir_.File("sender/plan.txt"), "meet at the harbour\n");
    WriteFile(dir_.File("right.txt"), "correct horse battery staple\n");
    WriteFile(dir_.File("wrong.txt"), "correct horse battery stable\n");
  }

  RunResult ombrix(std::vector<std::string> args, const std::string& cwd, bool detached = false) {
    args.insert(args.begin(), Binary());
    // Without a controlling terminal, as from a service or a pipe.
    if (detached) args.insert(args.begin(), {"/usr/bin/setsid", "-w"});
    RunOptions o;
    o.cwd = cwd;
    return RunProcess(args, o);
  }
  std::string host() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }

  struct Drop {
    std::string id, key;
  };
  Drop send(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"send", "-file", "plan.txt", "-host", host(), "-passphrase-file",
                                     dir_.File("right.txt"), "-link"};
    args.insert(args.end(), extra.begin(), extra.end());
    RunResult r = ombrix(args, dir_.File("sender"));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    Drop d{LineAfter(r.out, "ID:  "), LineAfter(r.out, "KEY: ")};
    EXPECT_EQ(LineAfter(r.out, "Link: "), host() + "/#" + d.id + "/" + d.key);
    return d;
  }
  RunResult get(const Drop& d, const std::string& passphrase_file) {
    std::vector<std::string> args = {"get", "-id", d.id, "-key", d.key, "-host", host()};
    if (!passphrase_file.empty()) args.insert(args.end(), {"-passphrase-file", passphrase_file});
    return ombrix(args, dir_.File("receiver"), passphrase_file.empty());
  }
  bool stored(const Drop& d) const {
    for (const std::string& name : server_.Stored()) {
      if (name == d.id) return true;
    }
    return false;
  }

  TempDir dir_;
  DropServer server_;
};

TEST_F(PassphraseDropTest, RightPassphraseOpensTheDropInEitherForm) {
  for (const bool stream : {false, true}) {
    const Drop d = send(stream ? std::vector<std::string>{"-stream"} : std::vector<std::string>{});
    ASSERT_EQ(d.key.rfind(crypto::kPassphraseKeyMark, 0), 0u) << d.key;
    EXPECT_EQ(d.key.size(), 47u);
    RunResult r = get(d, dir_.File("right.txt"));
    EXPECT_EQ(r.status, 0) << stream << r.out << r.err;
    EXPECT_EQ(ReadFile(dir_.File("receiver/downloaded_plan.txt")), "meet at the harbour\n") << stream;
    EXPECT_FALSE(stored(d)) << stream;
    ::unlink(dir_.File("receiver/downloaded_plan.txt").c_str());
  }
}

TEST_F(PassphraseDropTest, WrongOrMissingPassphraseIsRefusedAndTheItemStays) {
  const Drop d = send();
  RunResult wrong = get(d, dir_.File("wrong.txt"));
  EXPECT_EQ(wrong.status, 1);
  EXPECT_NE(wrong.out.find("Error: Wrong passphrase or key. The item is still on the server.\n"), std::string::npos)
      << wrong.out;
  EXPECT_TRUE(stored(d));
  EXPECT_TRUE(server_.WaitForLog("Download refused: wrong key: " + d.id));

  // No passphrase and no terminal to ask on: nothing is fetched.
  RunResult missing = get(d, "");
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "Error: Passphrase: no terminal to ask for the passphrase on; give -passphrase-file\n");
  WriteFile(dir_.File("empty.txt"), "\n");
  RunResult empty = get(d, dir_.File("empty.txt"));
  EXPECT_EQ(empty.status, 1);
  EXPECT_EQ(empty.out, "Error: Passphrase: " + dir_.File("empty.txt") + ": the passphrase is empty\n");
  // The link's key alone, its mark dropped, is a wrong key.
  Drop unmarked{d.id, d.key.substr(3)};
  RunResult bare = get(unmarked, dir_.File("right.txt"));
  EXPECT_EQ(bare.status, 1);
  EXPECT_NE(bare.out.find("Error: Wrong key. The item is still on the server.\n"), std::string::npos) << bare.out;
  EXPECT_TRUE(stored(d));

  RunResult right = get(d, dir_.File("right.txt"));
  EXPECT_EQ(right.status, 0) << right.out;
  EXPECT_EQ(ReadFile(dir_.File("receiver/downloaded_plan.txt")), "meet at the harbour\n");
}

TEST_F(PassphraseDropTest, SendWithoutATerminalToAskOnSendsNothing) {
  RunResult r = ombrix({"send", "-file", "plan.txt", "-host", host(), "-passphrase"}, dir_.File("sender"), true);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Error: Passphrase: no terminal to ask for the passphrase on; give -passphrase-file\n");
  EXPECT_TRUE(server_.Stored().empty());
}

// Asked on a terminal: twice for send, without echo; once for get.
TEST_F(PassphraseDropTest, AskedOnTheTerminalWithoutEcho) {
  const std::string state = dir_.File("state");
  TerminalRun differ = RunOnTerminal({Binary(), "send", "-file", "plan.txt", "-host", host(), "-passphrase"},
                                     dir_.File("sender"), state, {"one thing", "another"});
  EXPECT_EQ(differ.status, 1) << differ.shown;
  EXPECT_NE(differ.shown.find("Error: Passphrase: the two passphrases differ"), std::string::npos) << differ.shown;
  EXPECT_TRUE(server_.Stored().empty());

  TerminalRun sent = RunOnTerminal({Binary(), "send", "-file", "plan.txt", "-host", host(), "-passphrase"},
                                   dir_.File("sender"), state, {"tide at noon", "tide at noon"});
  ASSERT_EQ(sent.status, 0) << sent.shown;
  EXPECT_NE(sent.shown.find("Passphrase: "), std::string::npos);
  EXPECT_NE(sent.shown.find("Passphrase again: "), std::string::npos);
  EXPECT_EQ(sent.shown.find("tide at noon"), std::string::npos) << "no echo: " << sent.shown;
  std::string shown = sent.shown;
  for (size_t at; (at = shown.find('\r')) != std::string::npos;) shown.erase(at, 1);
  const Drop d{LineAfter(shown, "ID:  "), LineAfter(shown, "KEY: ")};
  ASSERT_EQ(d.key.rfind(crypto::kPassphraseKeyMark, 0), 0u) << shown;

  TerminalRun got = RunOnTerminal({Binary(), "get", "-id", d.id, "-key", d.key, "-host", host()},
                                  dir_.File("receiver"), state, {"tide at noon"});
  EXPECT_EQ(got.status, 0) << got.shown;
  EXPECT_EQ(got.shown.find("tide at noon"), std::string::npos) << got.shown;
  EXPECT_EQ(ReadFile(dir_.File("receiver/downloaded_plan.txt")), "meet at the harbour\n");
}

}  // namespace
}  // namespace ombrix::testing
