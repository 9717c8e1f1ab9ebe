// Drops that need a passphrase besides their key, from the command line to
// the command line, through a real server.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/passphrase.h"
#include "tests/drop_server.h"
#include "tests/harness.h"

namespace ombrix::testing {
namespace {

std::string LineAfter(const std::string& out, const std::string& label) {
  auto pos = out.find("\n" + label);
  if (pos == std::string::npos) return "";
  pos += label.size() + 1;
  return out.substr(pos, out.find('\n', pos) - pos);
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

}  // namespace
}  // namespace ombrix::testing
