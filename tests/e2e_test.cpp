// Whole drops: the real `ombrix server`, `ombrix send` and `ombrix get` on a
// loopback port, each client in a directory of its own. Outputs are compared
// whole, byte for byte, progress drawings included.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "base/base64.h"
#include "client/payload.h"
#include "base/strings.h"
#include "crypto/envelope.h"
#include "tests/expected_output.h"
#include "tests/harness.h"
#include "tests/peer_server.h"

namespace ombrix::testing {
namespace {

// The drop server announces the length of every item it hands out, so the
// bar of a fetch counts against the item's own size. (Bodies without a length
// are covered against servers of the tests' own in client_runs_test.)
constexpr bool kDownloadsAnnounceTheirLength = true;

// Builds the whole standard output of a fetch that got as far as the body. `length` is the size of
// the stored envelope, not of the file inside it, because the bar counts the bytes that travel.
// `tail` starts right after the bars, normally with "Decrypting...".
std::string GetOutput(int64_t length, const std::string& tail) {
  return "Connecting to Dead Drop...\n" + DownloadBars(length, kDownloadsAnnounceTheirLength) + tail;
}

// A version-4 UUID in lowercase: groups of 8, 4, 4, 4 and 12 hexadecimal
// digits, version digit 4, variant digit 8, 9, a or b.
bool IsItemId(const std::string& id) {
  if (id.size() != 36) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // Compares in both directions: a dash missing from its place fails, and so does a dash
    // anywhere else.
    if (dash != (id[i] == '-')) return false;
    if (!dash && !base::IsLowerHexDigit(id[i])) return false;
  }
  // Index 14 is the first digit of the third group (8 + 1 + 4 + 1) and index 19 the first of the
  // fourth (14 + 4 + 1). The length check above makes both indexes valid.
  return id[14] == '4' && std::string("89ab").find(id[19]) != std::string::npos;
}

// ---------------------------------------------------------------------------

class DropTest : public ::testing::Test {
 protected:
  // The port is chosen before the server starts because the same number goes into the config file
  // and to ServerProcess. The directories come first, since the config is written into one of them
  // and the store is another. A failed ASSERT here keeps the test body from running and prints the
  // server's log.
  void SetUp() override {
    for (const char* d : {"server", "store", "sender", "receiver"}) mkdir(root_.File(d).c_str(), 0755);
    port_ = FreePort();
    std::string config = WriteConfig(root_.File("server"), port_, root_.File("store"));
    server_ = std::make_unique<ServerProcess>(root_.File("server"), config, port_);
    ASSERT_TRUE(server_->Running()) << server_->Stderr();
  }

  std::string Host() const { return server_->Url(); }
  std::string Sender(const std::string& name = "") const { return root_.File("sender") + (name.empty() ? "" : "/" + name); }
  std::string Receiver(const std::string& name = "") const {
    return root_.File("receiver") + (name.empty() ? "" : "/" + name);
  }
  // What the store holds, the records of delivered drops aside.
  std::vector<std::string> Stored() const { return WithoutRecords(ListDir(root_.File("store"))); }

  // `file` is resolved against the sender directory, so a bare name is enough and appears as such
  // in the output that SendOutput and SendHead predict.
  RunResult Send(const std::string& file, const std::string& host, std::vector<std::string> env = {}) {
    RunOptions o;
    o.cwd = Sender();
    o.env = std::move(env);
    return RunProcess({Binary(), "send", "-file", file, "-host", host}, o);
  }
  // Runs in the receiver directory, so saved files land there and can be told apart from the
  // sender's originals.
  RunResult Get(const std::string& id, const std::string& key, const std::string& host,
                std::vector<std::string> env = {}) {
    RunOptions o;
    o.cwd = Receiver();
    o.env = std::move(env);
    return RunProcess({Binary(), "get", "-id", id, "-key", key, "-host", host}, o);
  }

  struct Drop {
    std::string id, key;
  };
  // Sends `data` as file `name` and checks the whole output and the store.
  Drop SendOk(const std::string& name, const std::string& data, const std::string& host = "",
              std::vector<std::string> env = {}) {
    WriteFile(Sender(name), data);
    RunResult r = Send(name, host.empty() ? Host() : host, std::move(env));
    Drop d{LineAfter(r.out, "ID:  "), LineAfter(r.out, "KEY: ")};
    EXPECT_EQ(r.status, 0) << name;
    EXPECT_EQ(r.err, "") << name;
    EXPECT_EQ(r.out, SendOutput(name, EnvelopeLength(name, data), d.id, d.key, host.empty() ? Host() : host)) << name;
    EXPECT_TRUE(IsItemId(d.id)) << d.id;
    EXPECT_EQ(d.key.size(), 44u);
    EXPECT_EQ(ReadFile(root_.File("store/" + d.id)).size(), static_cast<size_t>(EnvelopeLength(name, data)));
    return d;
  }

  // Uploads a body straight to the server, as another client could.
  std::string Upload(const std::string& body) {
    HttpReply reply = Post(port_, "/upload", body);
    EXPECT_EQ(reply.status, 200);
    EXPECT_TRUE(IsItemId(reply.body)) << reply.body;
    return reply.body;
  }

  // Declared before server_, so it is destroyed after it: the directory object outlives the server
  // process whose config and store lie in it.
  TempDir root_;
  int port_ = 0;
  std::unique_ptr<ServerProcess> server_;
};

// Each case runs the full life of an item: send, stored, fetched, gone, and a second fetch
// refused. The sizes cover an empty file, a single byte, a round binary size and the upper limit.
TEST_F(DropTest, RoundTripsKeepEveryByte) {
  struct Case {
    std::string name;
    size_t size;
  } cases[] = {
      {"empty.bin", 0},
      {"one.bin", 1},
      {"mebibyte.bin", 1 << 20},
      {"x", 5898198},  // with a one-character name, exactly the largest envelope the server takes
  };
  // Guards the premise of the last case. If the envelope format or the limit changes, this stops
  // the test before the case quietly ceases to sit on the boundary.
  ASSERT_EQ(EnvelopeLength("x", std::string(5898198, 'a')), kAssumedTotal);
  for (const auto& c : cases) {
    // The second argument is size + 1, so it is never zero and differs between the cases: 1, 2,
    // 1048577 and 5898199.
    std::string data = RandomBytes(c.size, static_cast<unsigned>(c.size) + 1);
    Drop d = SendOk(c.name, data);
    // The logged size is the envelope's, not the file's, so even empty.bin is logged with more
    // than 0 bytes.
    EXPECT_NE(server_->Stderr().find("Stored new item: " + d.id + " (" +
                                     std::to_string(EnvelopeLength(c.name, data)) + " bytes)\n"),
              std::string::npos)
        << c.name;

    RunResult r = Get(d.id, d.key, Host());
    EXPECT_EQ(r.status, 0) << c.name;
    EXPECT_EQ(r.err, "") << c.name;
    EXPECT_EQ(r.out, GetOutput(EnvelopeLength(c.name, data),
                               "Decrypting... Done.\n\n[SUCCESS] Saved as: downloaded_" + c.name + "\n"))
        << c.name;
    // Compared inside EXPECT_TRUE so that a mismatch prints only the case name; EXPECT_EQ would
    // print both contents, which run to megabytes here.
    EXPECT_TRUE(ReadFile(Receiver("downloaded_" + c.name)) == data) << c.name;
    EXPECT_TRUE(Stored().empty()) << c.name;
    EXPECT_NE(server_->Stderr().find("Item retrieved and burned: " + d.id + "\n"), std::string::npos) << c.name;

    // Burnt: a second fetch finds nothing.
    RunResult again = Get(d.id, d.key, Host());
    // The key is still the right one, so the failure comes from the item being gone. No bar is
    // drawn, as there is no body to fetch.
    EXPECT_EQ(again.status, 1) << c.name;
    EXPECT_EQ(again.out, "Connecting to Dead Drop...\nError: File not found, expired, or already retrieved.\n")
        << c.name;
  }
}

// The server's "/limits" is asked before sealing: a file whose sealed form
// it would refuse is refused here, and no upload reaches the server.
TEST_F(DropTest, EnvelopeOverTheServersLimitIsRefusedBeforeSealing) {
  std::string data = RandomBytes(5898199, 9);
  WriteFile(Sender("x"), data);
  ASSERT_EQ(EnvelopeLength("x", data), kAssumedTotal + 4);
  RunResult r = Send("x", Host());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Error: This server takes drops of at most 10485760 bytes; x would be 10485764 bytes sealed.\n");
  EXPECT_TRUE(Stored().empty());
  EXPECT_EQ(server_->Stderr().find("Upload"), std::string::npos) << server_->Stderr();
  // Far over the limit, in the stream form: both sizes in binary units.
  WriteFile(Sender("report.pdf"), RandomBytes(11744051, 4));
  RunResult big = Send("report.pdf", Host());
  EXPECT_EQ(big.status, 1);
  EXPECT_EQ(big.out, "Error: This server takes drops of at most 10.0 MiB; report.pdf would be 11.2 MiB sealed.\n");
  EXPECT_EQ(server_->Stderr().find("Upload"), std::string::npos) << server_->Stderr();
  // One byte less than the limit's file passes.
  Drop d = SendOk("y", RandomBytes(5898198, 9));
  EXPECT_FALSE(d.id.empty());
}

// The other key is well formed, so it passes the client's format check and the refusal comes from
// the exchange with the server. The later fetch with the right key shows that a wrong attempt
// neither burns nor damages the item.
TEST_F(DropTest, WrongKeyIsRefusedAndTheItemKept) {
  Drop d = SendOk("secret.txt", "the plans");
  auto [other, st] = crypto::GenerateKey();
  ASSERT_TRUE(st.ok());
  RunResult wrong = Get(d.id, crypto::KeyText(other), Host());
  EXPECT_EQ(wrong.status, 1);
  EXPECT_EQ(wrong.out, "Connecting to Dead Drop...\nError: Wrong key. The item is still on the server.\n");
  EXPECT_EQ(Stored(), std::vector<std::string>{d.id});
  RunResult right = Get(d.id, d.key, Host());
  EXPECT_EQ(right.status, 0);
  EXPECT_EQ(right.out, GetOutput(EnvelopeLength("secret.txt", "the plans"),
                                 "Decrypting... Done.\n\n[SUCCESS] Saved as: downloaded_secret.txt\n"));
  EXPECT_EQ(ReadFile(Receiver("downloaded_secret.txt")), "the plans");
  EXPECT_TRUE(Stored().empty());
}

// The expected output lacks the "Connecting to Dead Drop..." line, which places the refusal before
// any request. All the texts are tried against one item, which must still be there after each and
// be fetched normally at the end.
TEST_F(DropTest, KeyTextsThatCannotBeKeysFetchNothing) {
  Drop d = SendOk("secret.txt", "the plans");
  const std::string texts[] = {
      d.key.substr(0, 43),                           // the closing "=" lost in a line wrap
      d.key + " ",                                   // a space picked up with it
      std::string(42, 'A') + "+=",                   // the standard alphabet
      "AAAA",                                        // 3 bytes
      std::string(40, 'A') + "AA==",                 // 31 bytes
      d.key.substr(0, 40) + "====",                  // padding where it cannot be
  };
  for (const auto& text : texts) {
    RunResult r = Get(d.id, text, Host());
    EXPECT_EQ(r.status, 1) << text;
    EXPECT_EQ(r.out, "Error: Invalid key format.\n") << text;
    EXPECT_EQ(Stored(), std::vector<std::string>{d.id}) << text;
  }
  // Checks from the server's side too that none of the attempts above retrieved anything.
  EXPECT_EQ(server_->Stderr().find("Item retrieved"), std::string::npos);
  RunResult right = Get(d.id, d.key, Host());
  EXPECT_EQ(right.status, 0) << right.out;
  EXPECT_EQ(ReadFile(Receiver("downloaded_secret.txt")), "the plans");
}

TEST_F(DropTest, KeyFromStandardInput) {
  Drop d = SendOk("piped.txt", "off the command line");
  RunOptions o;
  o.cwd = Receiver();
  // A key piped in usually ends with a newline, and that must not spoil it, whereas a trailing
  // space in a command-line key is refused in the test above.
  o.stdin_data = d.key + "\n";
  RunResult r = RunProcess({Binary(), "get", "-id", d.id, "-key", "-", "-host", Host()}, o);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, GetOutput(EnvelopeLength("piped.txt", "off the command line"),
                             "Decrypting... Done.\n\n[SUCCESS] Saved as: downloaded_piped.txt\n"));
  EXPECT_EQ(ReadFile(Receiver("downloaded_piped.txt")), "off the command line");
  // Nothing on standard input is no key, and the next item stays.
  Drop e = SendOk("kept.txt", "kept");
  o.stdin_data = "";
  RunResult empty = RunProcess({Binary(), "get", "-id", e.id, "-key", "-", "-host", Host()}, o);
  EXPECT_EQ(empty.status, 1);
  EXPECT_EQ(empty.out, "Error: Invalid key format.\n");
  EXPECT_EQ(Stored(), std::vector<std::string>{e.id});
}

// Builds envelopes with the crypto library and uploads them directly, because `send` itself would
// not produce these contents. Both blocks share one key, and the first must leave the receiver
// directory empty for the listing in the second to hold.
TEST_F(DropTest, ItemsMadeByAnotherSender) {
  auto [key, st] = crypto::GenerateKey();
  ASSERT_TRUE(st.ok());
  const std::string key_text = crypto::KeyText(key);
  // Legacy text: printed as it is after the warning.
  {
    // Not an encoded payload, so the client takes it for legacy text. The angle brackets and
    // ampersand would show up any escaping on the way to the output.
    const std::string text = "Meet at the usual place.\nBring <nothing> & nobody.\n";
    auto [envelope, est] = crypto::Encrypt(text, key);
    ASSERT_TRUE(est.ok());
    std::string id = Upload(envelope);
    RunResult r = Get(id, key_text, Host());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, GetOutput(static_cast<int64_t>(envelope.size()),
                               "Decrypting... \nWarning: Legacy text format detected.\n" + text));
    // Legacy text goes to standard output only; no file is made.
    EXPECT_TRUE(ListDir(Receiver()).empty());
  }
  // A name that climbs out of the directory lands inside it.
  {
    auto [envelope, est] = crypto::Encrypt(client::EncodePayload({"../../notes.txt", "climb"}), key);
    ASSERT_TRUE(est.ok());
    std::string id = Upload(envelope);
    RunResult r = Get(id, key_text, Host());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, GetOutput(static_cast<int64_t>(envelope.size()),
                               "Decrypting... Done.\n\n[SUCCESS] Saved as: downloaded_notes.txt\n"));
    EXPECT_EQ(ListDir(Receiver()), std::vector<std::string>{"downloaded_notes.txt"});
    EXPECT_EQ(ReadFile(Receiver("downloaded_notes.txt")), "climb");
    // Seen from the receiver directory, "../notes.txt" is this path and "../../notes.txt", the
    // name in the payload, is the one checked next. Neither may exist.
    EXPECT_FALSE(FileExists(root_.File("notes.txt")));
    EXPECT_FALSE(FileExists(root_.File("../notes.txt")));
  }
  EXPECT_TRUE(Stored().empty());
}

TEST_F(DropTest, PrintedRetrieveLineFetchesTheDrop) {
  WriteFile(Sender("line.txt"), "fetch me");
  RunResult r = Send("line.txt", Host());
  ASSERT_EQ(r.status, 0) << r.out;
  const std::string line = LineAfter(r.out, "To retrieve:\n");
  const std::string id = LineAfter(r.out, "ID:  "), key = LineAfter(r.out, "KEY: ");
  EXPECT_EQ(line, "ombrix get -host " + Host() + " -id " + id + " -key " + key);
  // Run as a user pasting it would: word by word, from another directory.
  std::vector<std::string> argv;
  for (size_t from = 0; from < line.size();) {
    size_t to = std::min(line.find(' ', from), line.size());
    argv.push_back(line.substr(from, to - from));
    from = to + 1;
  }
  ASSERT_EQ(argv.front(), "ombrix");
  argv.front() = Binary();
  RunOptions o;
  o.cwd = Receiver();
  RunResult g = RunProcess(argv, o);
  EXPECT_EQ(g.status, 0) << g.out;
  EXPECT_EQ(ReadFile(Receiver("downloaded_line.txt")), "fetch me");
}

// The client joins host and path as they stand, so the extra slash turns "/upload" into
// "//upload". An upload there fails while a fetch gets through, and both outcomes are fixed here.
TEST_F(DropTest, HostWithTrailingSlash) {
  WriteFile(Sender("a.txt"), "hello");
  RunResult r = Send("a.txt", Host() + "/");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, SendHead("a.txt") + UploadBars(EnvelopeLength("a.txt", "hello")) +
                       "\nServer Error: 405 Method Not Allowed\n");
  EXPECT_TRUE(Stored().empty());
  // The fetch of an item is redirected to the clean path and still succeeds.
  Drop d = SendOk("b.txt", "world");
  // `send` attaches a verifier, so this fetch needs its proof. Its success shows that the proof
  // survives a redirect within the same origin, unlike the one to another origin in
  // ThroughARedirectingFrontServer.
  RunResult g = Get(d.id, d.key, Host() + "/");
  EXPECT_EQ(g.status, 0);
  EXPECT_EQ(g.out, GetOutput(EnvelopeLength("b.txt", "world"),
                             "Decrypting... Done.\n\n[SUCCESS] Saved as: downloaded_b.txt\n"));
}

TEST_F(DropTest, RefusedConnection) {
  WriteFile(Sender("a.txt"), "hello");
  int port = ClosedPort();
  std::string host = "http://127.0.0.1:" + std::to_string(port);
  std::string cause = "connect to 127.0.0.1 port " + std::to_string(port) + ": connection refused";
  RunResult s = Send("a.txt", host);
  EXPECT_EQ(s.status, 1);
  // The file's heading is printed but no bar, since the connection fails before any byte is sent.
  EXPECT_EQ(s.out, SendHead("a.txt") + "\nConnection error: Post \"" + host + "/upload\": " + cause + "\n");
  // The key has the 44 characters of a real one and passes the format check; otherwise the client
  // would stop at "Invalid key format." and never try to connect. The identifier need not look
  // like a UUID, as the client puts it into the URL unchecked.
  RunResult g = Get("some-id", std::string(43, 'A') + "=", host);
  EXPECT_EQ(g.status, 1);
  EXPECT_EQ(g.out, "Connecting to Dead Drop...\nConnection error: Get \"" + host + "/download/some-id\": " + cause +
                       "\n");
}

TEST_F(DropTest, ThroughARedirectingFrontServer) {
  const std::string drop_host = Host();
  // Answers any request with a redirect to the same target on the drop server. The handler refers
  // to drop_host by reference, so that string is declared first and outlives the front server.
  PeerServer front([&](const SeenRequest& req) {
    return "HTTP/1.1 307 Temporary Redirect\r\nLocation: " + drop_host + req.target +
           "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  });
  // The fetch follows the redirect to the drop server. The item was uploaded
  // as an old client would, without a verifier, so it needs no proof.
  auto [key, kst] = crypto::GenerateKey();
  ASSERT_TRUE(kst.ok());
  auto [envelope, est] = crypto::Encrypt(client::EncodePayload({"r.txt", "via redirect"}), key);
  ASSERT_TRUE(est.ok());
  std::string id = Upload(envelope);
  RunResult g = Get(id, crypto::KeyText(key), front.Url());
  EXPECT_EQ(g.status, 0);
  EXPECT_EQ(g.out, GetOutput(static_cast<int64_t>(envelope.size()),
                             "Decrypting... Done.\n\n[SUCCESS] Saved as: downloaded_r.txt\n"));
  EXPECT_EQ(ReadFile(Receiver("downloaded_r.txt")), "via redirect");
  // An item with a verifier: the proof stays with the front server's origin,
  // so the drop server refuses the redirected fetch and keeps the item.
  Drop d = SendOk("v.txt", "verified");
  RunResult refused = Get(d.id, d.key, front.Url());
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "Connecting to Dead Drop...\nError: Wrong key. The item is still on the server.\n");
  EXPECT_EQ(Stored(), std::vector<std::string>{d.id});
  // Up to here the front server has seen only the two fetches, so the loop has to stay ahead of
  // the upload below. Even the fetch of the item without a verifier carried a proof: the client
  // sends it without knowing whether it is needed.
  for (const auto& req : front.Requests()) EXPECT_TRUE(req.Has("Ombrix-Proof")) << req.head;
  // The refused fetch left the item whole, and asking the drop server directly delivers it.
  RunResult direct = Get(d.id, d.key, Host());
  EXPECT_EQ(direct.status, 0) << direct.out;
  // The upload cannot be sent again, so a 307 is its answer.
  WriteFile(Sender("u.txt"), "upload");
  RunResult s = Send("u.txt", front.Url());
  EXPECT_EQ(s.status, 1);
  EXPECT_EQ(s.out, SendHead("u.txt") + UploadBars(EnvelopeLength("u.txt", "upload")) +
                       "\nServer Error: 307 Temporary Redirect\n");
  EXPECT_TRUE(Stored().empty());
}

TEST_F(DropTest, ThroughAProxy) {
  // A forwarding proxy: takes absolute-form requests and replays them to the
  // drop server, whatever host they name.
  const int drop_port = port_;
  PeerServer proxy([&](const SeenRequest& req) {
    std::string path = req.target.substr(req.target.find('/', req.target.find("//") + 2));
    std::string forward = req.method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    for (const char* name : {"Ombrix-Verifier", "Ombrix-Proof"}) {
      if (req.Has(name)) forward += std::string(name) + ": " + req.Header(name) + "\r\n";
    }
    if (req.method == "POST") forward += "Content-Length: " + std::to_string(req.body.size()) + "\r\n";
    return RawExchange(drop_port, forward + "\r\n" + req.body);
  });
  const std::string host = "http://drop.example.invalid:" + std::to_string(port_);
  const std::vector<std::string> env = {"HTTP_PROXY=" + proxy.Url()};
  Drop d = SendOk("p.txt", "proxied", host, env);
  RunResult g = Get(d.id, d.key, host, env);
  EXPECT_EQ(g.status, 0);
  EXPECT_EQ(g.out, GetOutput(EnvelopeLength("p.txt", "proxied"),
                             "Decrypting... Done.\n\n[SUCCESS] Saved as: downloaded_p.txt\n"));
  EXPECT_EQ(ReadFile(Receiver("downloaded_p.txt")), "proxied");
  auto seen = WithoutLimits(proxy.Requests());
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].RequestLine(), "POST " + host + "/upload HTTP/1.1");
  EXPECT_EQ(seen[1].RequestLine(), "GET " + host + "/download/" + d.id + " HTTP/1.1");
  EXPECT_EQ(seen[0].Header("Ombrix-Verifier").size(), 44u);
  EXPECT_EQ(seen[1].Header("Ombrix-Proof").size(), 44u);

  // The drop server on loopback is reached directly though the proxy is set.
  Drop direct = SendOk("q.txt", "direct", Host(), env);
  RunResult gd = Get(direct.id, direct.key, Host(), env);
  EXPECT_EQ(gd.status, 0);
  EXPECT_EQ(proxy.Requests().size(), 3u);  // the two above and the earlier "/limits"
}

TEST_F(DropTest, CommandLines) {
  const std::string host_usage =
      "    \tOmbrix Server URL; OMBRIX_HOST in the environment replaces the default (default \"http://localhost:8080\")\n";
  const std::string cacert_usage =
      "  -cacert string\n    \tCA certificates (PEM file) to trust for https, in place of SSL_CERT_FILE and "
      "SSL_CERT_DIR\n";
  const std::string send_usage =
      "Usage of send:\n" + cacert_usage +
      "  -expires string\n"
      "    \tHow long the drop waits for its recipient, e.g. 10m, 1h (default: the server's retention)\n"
      "  -file string\n    \tFile path to send (\"-\" reads standard input; a directory goes as one archive)\n"
      "  -host string\n" +
      host_usage +
      "  -link\n    \tAlso print a link that opens the drop in a browser\n"
      "  -name string\n    \tName the recipient gets (default: the file's own, \"stdin\" for standard input)\n"
      "  -passphrase\n    \tAsk for a passphrase (twice) that the drop needs besides its key\n  -passphrase-file string\n    \tTake the passphrase from the first line of this file\n"
      "  -stream\n    \tSeal in the stream form whatever the file's size\n";
  const std::string get_usage =
      "Usage of get:\n" + cacert_usage + "  -host string\n" + host_usage +
      "  -id string\n    \tFile ID\n  -key string\n    \tDecryption Key (\"-\" reads it from standard input)\n"
      "  -o string\n    \tSave to this path (\"-\" writes the file to standard output, the messages to standard "
      "error)\n"
      "  -passphrase-file string\n    \tTake the passphrase of a drop that needs one from this file (default: ask on the terminal)\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  } cases[] = {
      {{"send"}, 1, "Error: -file is required\n", ""},
      {{"send", "-file="}, 1, "Error: -file is required\n", ""},
      {{"send", "-host", Host()}, 1, "Error: -file is required\n", ""},
      {{"send", "stray", "-file", "a.txt"}, 1, "Error: -file is required\n", ""},
      {{"send", "-file", "a.txt", "-host"}, 2, "", "flag needs an argument: -host\n" + send_usage},
      {{"send", "-file", "a.txt", "-port", "1"}, 2, "", "flag provided but not defined: -port\n" + send_usage},
      {{"get"}, 1, "Error: -id and -key are required\n", ""},
      {{"get", "-id", "X"}, 1, "Error: -id and -key are required\n", ""},
      {{"get", "-key", "K"}, 1, "Error: -id and -key are required\n", ""},
      {{"get", "-id", "X", "-key="}, 1, "Error: -id and -key are required\n", ""},
      {{"get", "-id", "-key", "K"}, 1, "Error: -id and -key are required\n", ""},
      {{"get", "-key", "K", "-id", "X", "-host"}, 2, "", "flag needs an argument: -host\n" + get_usage},
      {{"get", "---id", "X"}, 2, "", "bad flag syntax: ---id\n" + get_usage},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {Binary()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunOptions o;
    o.cwd = Sender();
    RunResult r = RunProcess(args, o);
    std::string tag;
    for (const auto& a : c.args) tag += a + " ";
    EXPECT_EQ(r.status, c.status) << tag;
    EXPECT_EQ(r.out, c.out) << tag;
    EXPECT_EQ(r.err, c.err) << tag;
  }
  // Values pass on unchanged: "-file=" with "--" style, spaces, a flag given twice.
  WriteFile(Sender("two words.txt"), "spaced");
  RunOptions o;
  o.cwd = Sender();
  RunResult r = RunProcess({Binary(), "send", "--file", "ignored", "-file=two words.txt", "--host=" + Host()}, o);
  EXPECT_EQ(r.status, 0) << r.out;
  Drop d{LineAfter(r.out, "ID:  "), LineAfter(r.out, "KEY: ")};
  EXPECT_EQ(r.out, SendOutput("two words.txt", EnvelopeLength("two words.txt", "spaced"), d.id, d.key, Host()));
  // An identifier of spaces is sent as such, and found nowhere.
  RunResult g = Get("   ", d.key, Host());
  EXPECT_EQ(g.status, 1);
  EXPECT_EQ(g.out, "Connecting to Dead Drop...\nError: File not found, expired, or already retrieved.\n");
  RunResult g2 = Get(d.id, d.key, Host());
  EXPECT_EQ(g2.status, 0);
  EXPECT_EQ(ReadFile(Receiver("downloaded_two words.txt")), "spaced");
}

}  // namespace
}  // namespace ombrix::testing
