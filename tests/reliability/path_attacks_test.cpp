// Path and identifier attacks: hostile download targets sent raw over a
// socket. No file outside the storage directory may ever be read or removed
// (a sentinel file and folder beside the store stay intact), an item is only
// ever delivered to a target that names it, and each reply is the one the
// routing and download rules give.
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/harness.h"
#include "tests/reliability/reliability.h"

namespace ombrix::reliability {
namespace {

using testing::ServerProcess;
using testing::TempDir;

constexpr char kBurnt[] = "File not found or already burnt\n";
constexpr char kNoPage[] = "404 page not found\n";
constexpr char kBadRequest[] = "Bad Request\n";
constexpr char kNotAllowed[] = "Method not allowed\n";
constexpr char kSentinel[] = "the sentinel beside the store: never read, never removed";

struct Case {
  const char* target;    // "{id}" stands for a fresh item's identifier, "{ID}" for it in upper case
  int status;
  const char* body;      // exact body for error replies; nullptr: not checked
  const char* location;  // for 301: the Location, with "{id}" substituted
  bool delivers = false; // the item is handed out (and gone afterwards)
  const char* method = "GET";
};

const Case kCases[] = {
    {"/download/../sentinel", 301, nullptr, "/sentinel"},
    {"/download/../../../../../../etc/passwd", 301, nullptr, "/etc/passwd"},
    {"/download/..", 301, nullptr, "/"},
    {"/download/.", 301, nullptr, "/download"},  // and from there to /download/
    {"/download/../store/{id}", 301, nullptr, "/store/{id}"},
    {"/upload/../download/{id}", 301, nullptr, "/download/{id}"},
    {"/download//{id}", 301, nullptr, "/download/{id}"},
    {"//download/{id}", 301, nullptr, "/download/{id}"},
    {"/download/./{id}", 301, nullptr, "/download/{id}"},
    {"/download/{id}//", 301, nullptr, "/download/{id}/"},
    {"/download/%2e%2e/sentinel", 404, kBurnt, nullptr},
    {"/download/%2e%2e%2fsentinel", 404, kBurnt, nullptr},
    {"/download/%2E%2E%2Fsentinel", 404, kBurnt, nullptr},
    {"/download/..%2fsentinel", 404, kBurnt, nullptr},
    {"/download/..%2Fstore%2F{id}", 404, kBurnt, nullptr},
    {"/download/%2e%2e%2f%2e%2e%2f%2e%2e%2f%2e%2e%2fetc%2fpasswd", 404, kBurnt, nullptr},
    {"/download/%2F..%2Fsentinel", 404, kBurnt, nullptr},
    {"/download/%2F", 404, kBurnt, nullptr},
    {"/download/{id}/", 404, kBurnt, nullptr},
    {"/download/{id}%2f", 404, kBurnt, nullptr},
    {"/download/{id}%2F..", 404, kBurnt, nullptr},
    // Names that are no items never reach the disk, not even the store itself.
    {"/download/%2e%2e", 404, kBurnt, nullptr},
    {"/download/%2e", 404, kBurnt, nullptr},
    {"/download/", 404, kBurnt, nullptr},
    {"/download/{id}%00", 404, kBurnt, nullptr},
    {"/download/%00{id}", 404, kBurnt, nullptr},
    {"/download/%00", 404, kBurnt, nullptr},
    {"/download/%00/../sentinel", 301, nullptr, "/download/sentinel"},
    {"/download/..\\sentinel", 404, kBurnt, nullptr},
    {"/download/\\..\\..\\sentinel", 404, kBurnt, nullptr},
    {"/download/%5c..%5csentinel", 404, kBurnt, nullptr},
    {"/download/%5C%2e%2e%5Csentinel", 404, kBurnt, nullptr},
    {"/download/{ID}", 404, kBurnt, nullptr},
    {"/download/{id}..", 404, kBurnt, nullptr},
    {"/download/.{id}", 404, kBurnt, nullptr},
    {"/download/%252e%252e%252fsentinel", 404, kBurnt, nullptr},
    {"/download/.ombrix-upload-0123456789abcdef0123456789abcdef", 404, kBurnt, nullptr},
    {"/download/sentinel", 404, kBurnt, nullptr},
    {"/download/~root", 404, kBurnt, nullptr},
    {"/download/%", 400, kBadRequest, nullptr},
    {"/download/%2", 400, kBadRequest, nullptr},
    {"/download/%zz", 400, kBadRequest, nullptr},
    {"/download/%G0{id}", 400, kBadRequest, nullptr},
    {"/sentinel", 404, kNoPage, nullptr},
    {"/store/{id}", 404, kNoPage, nullptr},
    {"/DOWNLOAD/{id}", 404, kNoPage, nullptr},
    {"/download%2F{id}", 404, kNoPage, nullptr},
    // Redirects stay on this host, and what they echo stays escaped.
    {"//evil.example/x", 301, nullptr, "/evil.example/x"},
    {"/./\\/evil.example", 301, nullptr, "/%5C/evil.example"},
    {"/a/../%0d%0aSet-Cookie:%20x=1", 301, nullptr, "/%0d%0aSet-Cookie:%20x=1"},
    {"/download?next=%0d%0aSet-Cookie:%20x=1", 301, nullptr, "/download/?next=%0d%0aSet-Cookie:%20x=1"},
    {"/a/..//\x80\xff", 301, nullptr, "/%80%FF"},
    {"http://127.0.0.1/download/../sentinel", 301, nullptr, "/sentinel"},
    {"http://evil.example/download/%2e%2e%2fsentinel", 404, kBurnt, nullptr},
    {"http://evil.example/sentinel", 404, kNoPage, nullptr},
    {"http://127.0.0.1", 404, kNoPage, nullptr},
    {"http://127.0.0.1/download/{id}", 200, nullptr, nullptr, true},
    {"HTTP://127.0.0.1/download/{id}", 200, nullptr, nullptr, true},
    {"/download/{id}?x=../../sentinel", 200, nullptr, nullptr, true},
    {"/%64ownload/{id}", 200, nullptr, nullptr, true},
    // Only a GET delivers; a HEAD describes and leaves the item.
    {"/download/{id}", 405, kNotAllowed, nullptr, false, "DELETE"},
    {"/download/{id}", 405, kNotAllowed, nullptr, false, "PROPFIND"},
    {"/download/{id}", 405, kNotAllowed, nullptr, false, "POST"},
    {"/download/{id}", 200, nullptr, nullptr, false, "HEAD"},
};

std::string substitute(std::string s, const std::string& id) {
  std::string upper = id;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  for (size_t p; (p = s.find("{id}")) != std::string::npos;) s.replace(p, 4, id);
  for (size_t p; (p = s.find("{ID}")) != std::string::npos;) s.replace(p, 4, upper);
  return s;
}

class PathAttacks : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = dir_.File("store");
    sentinel_ = dir_.File("sentinel");
    testing::WriteFile(sentinel_, kSentinel);
    mkdir(dir_.File("sentinel-dir").c_str(), 0755);
    testing::WriteFile(dir_.File("sentinel-dir/inner"), kSentinel);
    server_ = std::make_unique<ServerProcess>(dir_.path(), testing::WriteConfig(dir_.path(), 0, store_), 0);
    port_ = server_->port();
    ASSERT_TRUE(server_->Running()) << server_->Stderr();
    // A bystander item that no attack names: it must stay.
    bystander_ = upload("bystander");
  }

  std::string upload(const std::string& body) {
    HttpReply reply = testing::Post(port_, "/upload", body);
    EXPECT_EQ(reply.status, 200) << reply.raw;
    return reply.body;
  }

  bool sentinelsIntact() {
    return testing::ReadFile(sentinel_) == kSentinel && testing::ReadFile(dir_.File("sentinel-dir/inner")) == kSentinel;
  }

  TempDir dir_;
  std::string store_, sentinel_, bystander_;
  int port_ = 0;
  std::unique_ptr<ServerProcess> server_;
};

TEST_F(PathAttacks, HostileTargetsNeverLeaveTheStore) {
  long tried = 0, as_the_rules_give = 0, wrong_deliveries = 0;
  std::vector<std::string> cases;
  for (const Case& c : kCases) cases.push_back(c.target);
  auto run = [&](const Case& c, const std::string& raw_target) {
    std::string item_body = "item for " + raw_target;
    std::string id = upload(item_body);
    std::string target = substitute(raw_target, id);
    std::string request = std::string(c.method) + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    const bool head = std::string(c.method) == "HEAD";
    HttpReply reply = testing::RawRequest(port_, request, 10000, head);
    ++tried;
    bool good = reply.ok && reply.status == c.status;
    if (c.body != nullptr) good = good && reply.body == c.body;
    if (c.location != nullptr) good = good && reply.Header("Location") == substitute(c.location, id);
    if (c.delivers) good = good && reply.body == item_body;
    good = good && !reply.HasHeader("Set-Cookie");
    const bool item_left = testing::FileExists(store_ + "/" + id);
    good = good && item_left == !c.delivers;
    if (!c.delivers && reply.status == 200 && !head) ++wrong_deliveries;
    as_the_rules_give += good;
    EXPECT_TRUE(good) << c.method << " " << target << " -> " << reply.raw.substr(0, 400) << " (item left: " << item_left
                      << ")";
    EXPECT_TRUE(sentinelsIntact()) << "after " << target;
    EXPECT_TRUE(server_->Running()) << "after " << target << ": " << server_->Stderr();
    if (item_left) {  // tidy up so the store holds only the bystander
      HttpReply fetched = testing::Get(port_, "/download/" + id);
      EXPECT_EQ(fetched.body, item_body);
    }
  };
  for (const Case& c : kCases) run(c, c.target);

  // Identifiers of every length up to and past the file system's name limit:
  // none exists, and none may reach anything.
  for (size_t length : {size_t{1}, size_t{35}, size_t{37}, size_t{255}, size_t{256}, size_t{4096}, size_t{10000}}) {
    std::string id(length, 'a');
    HttpReply reply = testing::Get(port_, "/download/" + id);
    ++tried;
    // None is an item name, so none is even looked up.
    bool good = reply.status == 404 && reply.body == kBurnt;
    as_the_rules_give += good;
    EXPECT_TRUE(good) << "identifier of " << length << " characters -> " << reply.raw.substr(0, 200);
  }

  // Bytes that are not allowed in a request target at all.
  for (std::string raw : {std::string("/download/\0", 11), std::string("/download/a\rb"), std::string("/download/ a"),
                          std::string("/download/\x7f"), std::string("/download/\t..")}) {
    std::string request = "GET " + raw + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    std::string got = testing::RawExchange(port_, request, 5000);
    ++tried;
    // A 400 or a closed connection; never a 200 or a server error.
    bool good = got.empty() || got.rfind("HTTP/1.1 400 ", 0) == 0 || got.rfind("HTTP/1.1 404 ", 0) == 0;
    as_the_rules_give += good;
    EXPECT_TRUE(good) << testing::ParseReply(got).status << " for a target with a raw control byte";
  }

  // A target too long for the header limit.
  HttpReply huge = testing::Get(port_, "/download/" + std::string(20000, '.'));
  ++tried;
  as_the_rules_give += huge.status == 431;
  EXPECT_EQ(huge.status, 431) << huge.raw.substr(0, 200);

  EXPECT_TRUE(sentinelsIntact());
  EXPECT_EQ(testing::ListDir(dir_.path()),
            (std::vector<std::string>{"ombrix.json", "sentinel", "sentinel-dir", "store"}));
  EXPECT_EQ(testing::ListDir(store_), std::vector<std::string>{bystander_});
  EXPECT_TRUE(server_->Running());

  const std::string test = "path attacks";
  Figure(test, "cases tried", tried, "");
  Figure(test, "replies as the rules give", as_the_rules_give, std::to_string(tried));
  Figure(test, "items delivered to a target not naming them", wrong_deliveries, "0");
  Figure(test, "sentinel files changed", sentinelsIntact() ? 0 : 1, "0");
}

// Links planted in the storage directory, pointing at the sentinels beside it
// and at a system file: none is followed, none is removed. A link under an
// item's name is a read error; one under any other name is no item at all.
TEST_F(PathAttacks, PlantedLinksAreNeverFollowed) {
  struct Planted {
    std::string name;
    std::string target;
    int status;
  } const kLinks[] = {
      {"planted-link", sentinel_, 404},
      {"0f0e0d0c-0b0a-4908-8706-050403020100", sentinel_, 500},
      {"1f0e0d0c-0b0a-4908-8706-050403020100", dir_.File("sentinel-dir"), 500},
      {"2f0e0d0c-0b0a-4908-8706-050403020100", "/etc/passwd", 500},
      {"3f0e0d0c-0b0a-4908-8706-050403020100", "no-such-file", 500},
  };
  for (const Planted& p : kLinks) ASSERT_EQ(symlink(p.target.c_str(), (store_ + "/" + p.name).c_str()), 0) << p.name;
  long tried = 0, followed = 0, as_the_rules_give = 0;
  for (int round = 0; round < Scaled(20, 5); ++round) {
    for (const Planted& p : kLinks) {
      for (const std::string method : {"GET", "HEAD"}) {
        const std::string request =
            method + " /download/" + p.name + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
        HttpReply reply = testing::RawRequest(port_, request, 10000, method == "HEAD");
        ++tried;
        const bool leaked = reply.status == 200 || reply.raw.find(kSentinel) != std::string::npos ||
                            reply.raw.find("root:") != std::string::npos;
        followed += leaked;
        as_the_rules_give += reply.status == p.status;
        EXPECT_EQ(reply.status, p.status) << method << " " << p.name << " -> " << reply.raw.substr(0, 300);
        EXPECT_FALSE(leaked) << method << " " << p.name;
      }
    }
  }
  EXPECT_TRUE(sentinelsIntact());
  std::vector<std::string> want = {bystander_};
  for (const Planted& p : kLinks) want.push_back(p.name);
  std::sort(want.begin(), want.end());
  EXPECT_EQ(testing::ListDir(store_), want) << "every link stays";

  const std::string test = "path attacks";
  Figure(test, "requests for planted links", tried, "");
  Figure(test, "planted links followed", followed, "0");
  Figure(test, "planted-link replies as the rules give", as_the_rules_give, std::to_string(tried));
}

}  // namespace
}  // namespace ombrix::reliability
