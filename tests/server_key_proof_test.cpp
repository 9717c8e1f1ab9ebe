// Verifiers and download proofs over HTTP, through the built server: an item
// stored with a verifier is handed out, or even described, only to a request
// that proves the key; an item without one behaves as any item always did.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/drop_server.h"
#include "tests/harness.h"

namespace ombrix::testing {
namespace {

// Stores items with and without an Ombrix-Verifier header and asks for them with different
// Ombrix-Proof headers. An upload's reply body is the identifier, which Download puts into the
// path; Header builds the single line that either request carries in addition. The verifier's form
// is judged at upload, the proof at GET and HEAD. A refused request leaves the item in place, so
// one item can serve for a whole table of wrong proofs before the right one takes it.
std::string Header(const std::string& name, const std::string& value) { return name + ": " + value + "\r\n"; }

HttpReply Download(int port, const std::string& method, const std::string& id, const std::string& extra = "") {
  return RawRequest(port, Request(method, "/download/" + id, "", "Connection: close\r\n" + extra), 10000,
                    method == "HEAD");
}

TEST(ServerKeyProof, MalformedVerifierIsRefusedAtUpload) {
  DropServer s;
  const std::string good = UrlSafe(Key().verifier);
  // 32 bytes make 44 base64 characters, the last of them padding; the texts below start from that
  // form.
  ASSERT_EQ(good.size(), 44u);
  std::string standard = good;  // the same text in the other alphabet
  standard[0] = '+';
  // Length alone does not decide: five of the eight have the right 44 characters and fail on the
  // decoded size or on a character outside the URL alphabet. In the one ending in ==, 40
  // characters give 30 bytes and the last group one more, 31.
  const std::string kVerifiers[] = {
      "",
      good.substr(0, 43),
      good + "A",
      good.substr(0, 40) + "AAAA",              // no padding: 33 bytes
      good.substr(0, 42) + "==",                // 31 bytes
      standard,
      good.substr(0, 10) + "*" + good.substr(11),
      UrlSafe(std::string(33, 'x')).substr(0, 44),
  };
  int refused = 0;
  for (const std::string& v : kVerifiers) {
    HttpReply r = RawRequest(s.port(), Request("POST", "/upload", "sealed", Header("Ombrix-Verifier", v)));
    EXPECT_EQ(r.status, 400) << "[" << v << "]\n" << r.raw;
    EXPECT_EQ(r.body, "Bad request\n") << v;
    EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff") << v;
    // The n-th refusal must bring the n-th line, so a refusal that went unlogged is caught at
    // once.
    EXPECT_TRUE(s.WaitForLog("Upload rejected: malformed verifier\n", ++refused)) << v;
  }
  // Two of them, even both well-formed, cannot be meant.
  HttpReply r = RawRequest(s.port(), Request("POST", "/upload", "sealed",
                                             Header("Ombrix-Verifier", good) + Header("Ombrix-Verifier", good)));
  EXPECT_EQ(r.status, 400) << r.raw;
  EXPECT_TRUE(s.Stored().empty()) << "nothing stored";
}

TEST(ServerKeyProof, ItemWithoutVerifierIsFetchedByAnyGet) {
  DropServer s;
  // Whatever stands in the proof header, even text that is no base64, makes no difference here.
  for (const std::string proof : {"", "bm90IGEgcHJvb2Y=", "!!!"}) {
    const std::string id = s.Upload("old client");
    const std::string extra = proof.empty() ? "" : Header("Ombrix-Proof", proof);
    // HEAD goes first because the GET uses the item up.
    EXPECT_EQ(Download(s.port(), "HEAD", id, extra).status, 200) << proof;
    HttpReply r = Download(s.port(), "GET", id, extra);
    EXPECT_EQ(r.status, 200) << proof << "\n" << r.raw;
    EXPECT_EQ(r.body, "old client") << proof;
  }
}

TEST(ServerKeyProof, OnlyTheRightProofTakesTheItem) {
  DropServer s;
  const Key key;
  HttpReply up = RawRequest(s.port(), Request("POST", "/upload", "sealed envelope",
                                              Header("Ombrix-Verifier", UrlSafe(key.verifier))));
  ASSERT_EQ(up.status, 200) << up.raw;
  const std::string id = up.body;
  struct Case {
    std::string name;
    std::string extra;
  } const kWrong[] = {
      {"no proof", ""},
      {"another key's proof", Header("Ombrix-Proof", UrlSafe(Key{RandomBytes(32, 12)}.proof))},
      {"the verifier itself", Header("Ombrix-Proof", UrlSafe(key.verifier))},
      {"not base64", Header("Ombrix-Proof", "not base64!")},
      {"empty", Header("Ombrix-Proof", "")},
      {"the proof with a stray byte", Header("Ombrix-Proof", UrlSafe(key.proof) + "*")},
  };
  for (const Case& c : kWrong) {
    for (const std::string method : {"GET", "HEAD"}) {
      HttpReply r = Download(s.port(), method, id, c.extra);
      ASSERT_EQ(r.status, 403) << c.name << " " << method << "\n" << r.raw;
      EXPECT_EQ(r.reason, "Forbidden") << c.name;
      EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8") << c.name;
      EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff") << c.name;
      if (method == "GET") {
        EXPECT_EQ(r.body, "Wrong key\n") << c.name;
      }
      EXPECT_EQ(s.Stored(), std::vector<std::string>{id}) << c.name << ": the item stays";
    }
  }
  // Twelve refusals within the minute make one line; the rest are counted
  // in the metrics.
  EXPECT_TRUE(s.WaitForLog("Download refused: wrong key: " + id + "\n"));
  EXPECT_EQ(DropServer::Count(s.process().Stderr(), "Download refused: wrong key: "), 1) << s.process().Stderr();
  EXPECT_NE(Get(s.port(), "/metrics").body.find("reason=\"wrong_key\"} 12\n"), std::string::npos)
      << Get(s.port(), "/metrics").body;
  const std::string right = Header("Ombrix-Proof", UrlSafe(key.proof));
  HttpReply head = Download(s.port(), "HEAD", id, right);
  EXPECT_EQ(head.status, 200) << head.raw;
  EXPECT_EQ(head.Header("Content-Length"), "15");
  HttpReply got = Download(s.port(), "GET", id, right);
  EXPECT_EQ(got.status, 200) << got.raw;
  EXPECT_EQ(got.body, "sealed envelope");
  EXPECT_TRUE(s.Stored().empty());
  EXPECT_EQ(Download(s.port(), "GET", id, right).status, 404);
}

}  // namespace
}  // namespace ombrix::testing
