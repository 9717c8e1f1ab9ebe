// The sender's side of a drop's terms through the real binary and a real
// server: `send -expires`, the history file, `sent`, `revoke`, `sent -clean`.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "tests/drop_server.h"
#include "tests/harness.h"

namespace ombrix::testing {
namespace {

int64_t ParseUtc(const std::string& text) {
  std::tm tm{};
  const char* end = strptime(text.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm);
  return end != nullptr && *end == '\0' ? static_cast<int64_t>(timegm(&tm)) : -1;
}

// The lines of `text`.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t from = 0;
  for (size_t to; (to = text.find('\n', from)) != std::string::npos; from = to + 1) out.push_back(text.substr(from, to - from));
  return out;
}

// A sender with a history of its own, against a server of the test's own.
class SenderTest : public ::testing::Test {
 protected:
  SenderTest() {
    ::mkdir(dir_.File("sender").c_str(), 0755);
    ::mkdir(dir_.File("receiver").c_str(), 0755);
    WriteFile(dir_.File("sender/report.txt"), "quarterly numbers\n");
  }

  RunResult ombrix(std::vector<std::string> args, const std::string& cwd) {
    args.insert(args.begin(), Binary());
    RunOptions o;
    o.cwd = cwd;
    o.env = {"XDG_STATE_HOME=" + dir_.File("state")};
    return RunProcess(args, o);
  }
  std::string host() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }

  struct Drop {
    std::string id, key;
  };
  Drop send(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"send", "-file", "report.txt", "-host", host()};
    args.insert(args.end(), extra.begin(), extra.end());
    RunResult r = ombrix(args, dir_.File("sender"));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    return {LineAfter(r.out, "ID:  "), LineAfter(r.out, "KEY: ")};
  }
  RunResult get(const Drop& d) {
    return ombrix({"get", "-id", d.id, "-key", d.key, "-host", host()}, dir_.File("receiver"));
  }
  std::string historyPath() const { return dir_.File("state/ombrix/sent.json"); }
  // The line `sent` gives for `id`.
  static std::string lineOf(const std::string& out, const std::string& id) {
    for (const std::string& line : Lines(out)) {
      if (line.rfind(id, 0) == 0) return line;
    }
    return "";
  }

  TempDir dir_;
  DropServer server_;
};

TEST_F(SenderTest, ExpiryIsAskedForShownAndKeptInThePrivateHistory) {
  const int64_t before = static_cast<int64_t>(::time(nullptr));
  RunResult r = ombrix({"send", "-file", "report.txt", "-host", host(), "-expires", "1h"}, dir_.File("sender"));
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string id = LineAfter(r.out, "ID:  "), key = LineAfter(r.out, "KEY: ");
  // The result block as always, then the expiry the server gave.
  const std::string expires = LineAfter(r.out, "Expires: ");
  EXPECT_NE(r.out.find("\nombrix get -host " + host() + " -id " + id + " -key " + key + "\nExpires: " + expires +
                       "\n"),
            std::string::npos)
      << r.out;
  EXPECT_GE(ParseUtc(expires), before + 3600);
  EXPECT_LE(ParseUtc(expires), static_cast<int64_t>(::time(nullptr)) + 3601);

  struct stat st;
  ASSERT_EQ(::stat(historyPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string text = ReadFile(historyPath());
  EXPECT_EQ(text.find(key), std::string::npos) << "the drop key is never kept";
  EXPECT_EQ(text.find(key.substr(0, 43)), std::string::npos);
  const nlohmann::json history = nlohmann::json::parse(text);
  ASSERT_EQ(history.size(), 1u);
  const nlohmann::json& d = history[0];
  EXPECT_EQ(d["host"], host());
  EXPECT_EQ(d["id"], id);
  EXPECT_EQ(d["name"], "report.txt");
  EXPECT_EQ(d["size"], 18);
  EXPECT_EQ(d["expires_at"], expires);
  EXPECT_EQ(d["owner"].get<std::string>().size(), 44u);
  EXPECT_LE(std::abs(ParseUtc(d["sent_at"]) - before), 5);
  // The token in the history is the item's owner's: it reads the receipt.
  HttpReply receipt = RawRequest(server_.port(), Request("GET", "/items/" + id, "",
                                                         "Ombrix-Owner: " + d["owner"].get<std::string>() +
                                                             "\r\nConnection: close\r\n"));
  EXPECT_EQ(receipt.status, 200) << receipt.raw;
  EXPECT_NE(receipt.body.find("\"expires_at\":\"" + expires + "\""), std::string::npos) << receipt.body;
}

TEST_F(SenderTest, RefusedExpiriesSendNothing) {
  RunResult bad = ombrix({"send", "-file", "report.txt", "-host", host(), "-expires", "soon"}, dir_.File("sender"));
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.out, "Error: -expires: invalid duration \"soon\"\n");
  RunResult zero = ombrix({"send", "-file", "report.txt", "-host", host(), "-expires", "0s"}, dir_.File("sender"));
  EXPECT_EQ(zero.status, 1);
  EXPECT_EQ(zero.out, "Error: -expires: expiry \"0s\" is not above zero\n");
  // The server's retention is 24 h: a longer one is its refusal.
  RunResult long_one = ombrix({"send", "-file", "report.txt", "-host", host(), "-expires", "48h"}, dir_.File("sender"));
  EXPECT_EQ(long_one.status, 1);
  EXPECT_NE(long_one.out.find("\nError: The server refused the expiry: Expiry longer than the retention.\n"),
            std::string::npos)
      << long_one.out;
  EXPECT_EQ(long_one.out.find("KEY:"), std::string::npos);
  EXPECT_TRUE(server_.Stored().empty());
  EXPECT_FALSE(FileExists(historyPath()));
}

TEST_F(SenderTest, SentShowsEachDropsStateNewestFirstAndRevokeTakesOneBack) {
  RunResult none = ombrix({"sent"}, dir_.File("sender"));
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.out, "No drops sent yet.\n");

  const Drop delivered = send();
  const Drop revoked = send();
  const Drop waiting = send({"-expires", "2h"});
  ASSERT_EQ(get(delivered).status, 0);

  RunResult taken = ombrix({"revoke", "-id", revoked.id}, dir_.File("sender"));
  EXPECT_EQ(taken.status, 0) << taken.out;
  EXPECT_EQ(taken.out, "Revoked: " + revoked.id + " can no longer be fetched.\n");
  RunResult late = get(revoked);
  EXPECT_EQ(late.status, 1);
  EXPECT_NE(late.out.find("Error: File not found, expired, or already retrieved."), std::string::npos) << late.out;

  RunResult listed = ombrix({"sent"}, dir_.File("sender"));
  ASSERT_EQ(listed.status, 0) << listed.out;
  const std::vector<std::string> lines = Lines(listed.out);
  ASSERT_EQ(lines.size(), 3u) << listed.out;
  // Newest first.
  EXPECT_EQ(lines[0].rfind(waiting.id, 0), 0u) << listed.out;
  EXPECT_EQ(lines[1].rfind(revoked.id, 0), 0u) << listed.out;
  EXPECT_EQ(lines[2].rfind(delivered.id, 0), 0u) << listed.out;
  EXPECT_NE(lines[0].find("  waiting    report.txt  18 bytes  sent "), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("  expires "), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("  revoked    report.txt  18 bytes  sent "), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("  delivered  report.txt  18 bytes  sent "), std::string::npos) << lines[2];
  EXPECT_NE(lines[2].find("  delivered 20"), std::string::npos) << lines[2];

  // Too late for the delivered one: it says so and changes nothing.
  RunResult again = ombrix({"revoke", "-id", delivered.id}, dir_.File("sender"));
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.out.rfind("Not revoked: " + delivered.id + " was delivered at 20", 0), 0u) << again.out;
  // A token that is not the drop's, and a drop the history does not know.
  RunResult stranger = ombrix({"revoke", "-id", waiting.id, "-owner", std::string(43, 'A') + "=", "-host", host()},
                              dir_.File("sender"));
  EXPECT_EQ(stranger.status, 1);
  EXPECT_EQ(stranger.out, "Error: The server refused the owner token: it is not this drop's.\n");
  RunResult unknown = ombrix({"revoke", "-id", "0f8e2a52-8a4e-4c36-9d8f-3f3b2c6c1a7e"}, dir_.File("sender"));
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.out,
            "Error: No owner token for 0f8e2a52-8a4e-4c36-9d8f-3f3b2c6c1a7e in the history; give it with -owner.\n");
  EXPECT_EQ(get(waiting).status, 0) << "the waiting one was left alone";
}

TEST_F(SenderTest, CleanForgetsTheEndedDropsOnly) {
  const Drop delivered = send();
  const Drop waiting = send();
  const Drop revoked = send();
  ASSERT_EQ(get(delivered).status, 0);
  ASSERT_EQ(ombrix({"revoke", "-id", revoked.id}, dir_.File("sender")).status, 0);
  RunResult cleaned = ombrix({"sent", "-clean"}, dir_.File("sender"));
  ASSERT_EQ(cleaned.status, 0) << cleaned.out;
  EXPECT_NE(lineOf(cleaned.out, revoked.id), "");
  EXPECT_EQ(Lines(cleaned.out).back(), "Forgot 2 ended drops, kept 1.");
  RunResult after = ombrix({"sent"}, dir_.File("sender"));
  ASSERT_EQ(Lines(after.out).size(), 1u) << after.out;
  EXPECT_NE(lineOf(after.out, waiting.id).find("  waiting  "), std::string::npos) << after.out;
  struct stat st;
  ASSERT_EQ(::stat(historyPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A server that cannot be asked keeps its drops: nothing is known of them.
  server_.process().Stop(SIGKILL);
  RunResult unreachable = ombrix({"sent", "-clean"}, dir_.File("sender"));
  EXPECT_EQ(unreachable.status, 0);
  EXPECT_NE(lineOf(unreachable.out, waiting.id).find("  unknown  "), std::string::npos) << unreachable.out;
  EXPECT_EQ(Lines(unreachable.out).back(), "Forgot 0 ended drops, kept 1.");
}

}  // namespace
}  // namespace ombrix::testing
