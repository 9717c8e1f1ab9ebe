#include "client/payload.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.h"

namespace ombrix::client {
namespace {

using base::Base64Alphabet;
using base::Base64Encode;

std::string randomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng() & 0xFF);
  return s;
}

// The JSON text of a name alone: what sits between the quotes after "filename".
std::string encodedName(const std::string& name) {
  const std::string json = EncodePayload({name, ""});
  const std::string head = "{\"filename\":\"";
  const std::string tail = "\",\"data\":\"\"}";
  EXPECT_EQ(json.substr(0, head.size()), head);
  EXPECT_GE(json.size(), head.size() + tail.size());
  EXPECT_EQ(json.substr(json.size() - tail.size()), tail);
  return json.substr(head.size(), json.size() - head.size() - tail.size());
}

const std::string kReplacement = "\\ufffd";

TEST(EncodePayloadTest, EmptyFile) {
  EXPECT_EQ(EncodePayload({"a.txt", ""}), "{\"filename\":\"a.txt\",\"data\":\"\"}");
}

TEST(EncodePayloadTest, DataInStandardBase64) {
  EXPECT_EQ(EncodePayload({"hi.txt", "hi"}), "{\"filename\":\"hi.txt\",\"data\":\"aGk=\"}");
  EXPECT_EQ(EncodePayload({"x", std::string("\xfb\xff", 2)}), "{\"filename\":\"x\",\"data\":\"+/8=\"}");
  const std::string big = randomBytes(3 << 20, 1);
  EXPECT_EQ(EncodePayload({"big.bin", big}),
            "{\"filename\":\"big.bin\",\"data\":\"" + Base64Encode(big, Base64Alphabet::kStandard) + "\"}");
}

TEST(EncodePayloadTest, NameEscapes) {
  struct Case {
    std::string name;
    std::string json;
  };
  const Case cases[] = {
      {"report.pdf", "report.pdf"},
      {"", ""},
      {"say \"hi\"", "say \\\"hi\\\""},
      {"a\\b", "a\\\\b"},
      {"\b\f\n\r\t", "\\b\\f\\n\\r\\t"},
      {std::string("\0", 1), "\\u0000"},
      {"\x01\x0b\x1b\x1f", "\\u0001\\u000b\\u001b\\u001f"},
      {"<b>&amp;", "\\u003cb\\u003e\\u0026amp;"},
      {" \x7f~/'", " \x7f~/'"},                        // DEL and the rest of ASCII as they are
      {"caf\xc3\xa9", "caf\xc3\xa9"},                  // U+00E9
      {"\xe2\x82\xac", "\xe2\x82\xac"},                // U+20AC
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},        // U+1F600
      {"\xef\xbf\xbd", "\xef\xbf\xbd"},                // U+FFFD itself
      {"\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},        // U+10FFFF
      {"\xed\x9f\xbf", "\xed\x9f\xbf"},                // U+D7FF, just below the surrogates
      {"a\xe2\x80\xa8" "b\xe2\x80\xa9", "a\\u2028b\\u2029"},
      {"\xe2\x80\xa7\xe2\x80\xaa", "\xe2\x80\xa7\xe2\x80\xaa"},  // their neighbours
  };
  for (const auto& c : cases) EXPECT_EQ(encodedName(c.name), c.json) << c.name;
}

// Every byte that does not begin a valid sequence becomes one replacement
// character, and the bytes after it are examined on their own.
TEST(EncodePayloadTest, InvalidUtf8BytesEachBecomeOneReplacement) {
  const std::string R = kReplacement;
  struct Case {
    std::string name;
    std::string json;
  };
  const Case cases[] = {
      {"\x80", R},                                      // a lone continuation byte
      {"\xbf\x80", R + R},
      {"\xff", R},                                      // never valid
      {"\xfe\xff", R + R},
      {"\xc0\xaf", R + R},                              // overlong "/"
      {"\xc1\xbf", R + R},
      {"\xe0\x80\xaf", R + R + R},                      // overlong, three bytes
      {"\xe0\x9f\xbf", R + R + R},
      {"\xf0\x8f\xbf\xbf", R + R + R + R},              // overlong, four bytes
      {"\xed\xa0\x80", R + R + R},                      // encoded surrogate U+D800
      {"\xed\xbf\xbf", R + R + R},                      // U+DFFF
      {"\xf4\x90\x80\x80", R + R + R + R},              // above U+10FFFF
      {"\xf5\x80\x80\x80", R + R + R + R},
      {"\xe2\x82", R + R},                              // cut short at the end
      {"\xe2\x82" "a", R + R + "a"},                    // cut short before ASCII
      {"\xf0\x9f\x98" "x", R + R + R + "x"},
      {"\xc3\xc3\xa9", R + "\xc3\xa9"},                 // a lead byte, then a whole sequence
      {"\xe2\x80\xe2\x80\xa8", R + R + "\\u2028"},
      {"\xf0\x9f\x98\xf0\x9f\x98\x80", R + R + R + "\xf0\x9f\x98\x80"},
      {"a\xc3", "a" + R},
      {"\xc3<", R + "\\u003c"},
      {"ok\xa9.txt", "ok" + R + ".txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(encodedName(c.name), c.json) << c.json;
}

TEST(EncodePayloadTest, AllBytesOfOutputAreValidJsonInOrder) {
  // Every single byte as a name, decoded back: valid ones come back as they
  // were, the rest as U+FFFD.
  for (int b = 0; b < 256; ++b) {
    const std::string name(1, static_cast<char>(b));
    SecurePayload back;
    ASSERT_TRUE(DecodePayload(EncodePayload({name, "x"}), &back).ok()) << b;
    EXPECT_EQ(back.Filename, b < 0x80 ? name : "\xef\xbf\xbd") << b;
    EXPECT_EQ(back.Data, "x");
  }
}

TEST(DecodePayloadTest, RoundTrip) {
  const SecurePayload cases[] = {
      {"a.txt", ""},
      {"report.pdf", randomBytes(1000, 2)},
      {"\xe6\x97\xa5\xe6\x9c\xac.txt <&> \"quoted\" \\ \t\n", randomBytes(1, 3)},
      {"x", randomBytes(5898198, 4)},
      {"", "data without a name"},
  };
  for (const auto& c : cases) {
    SecurePayload back;
    const base::Status st = DecodePayload(EncodePayload(c), &back);
    ASSERT_TRUE(st.ok()) << c.Filename << ": " << st.ToString();
    EXPECT_EQ(back.Filename, c.Filename);
    EXPECT_EQ(back.Data, c.Data) << c.Filename;
  }
}

TEST(DecodePayloadTest, Accepted) {
  struct Case {
    std::string text;
    std::string filename;
    std::string data;
  };
  const std::string fffd = "\xef\xbf\xbd";
  const Case cases[] = {
      {"{}", "", ""},
      {"null", "", ""},
      {" \t\r\n null \n", "", ""},
      {"\n{ \"filename\" : \"a\" , \"data\" : \"aGk=\" }\r\n", "a", "hi"},
      {R"({"filename":"a.txt","data":""})", "a.txt", ""},
      {R"({"data":"aGk=","filename":"b"})", "b", "hi"},              // any order
      {R"({"Filename":"a","DATA":"aGk="})", "a", "hi"},              // case ignored
      {R"({"FILENAME":"a","dAtA":[104]})", "a", "h"},
      {R"({"filename":"a","other":1,"list":[1,{"data":"!"}]})", "a", ""},  // others ignored
      {R"({"file_name":"a","filenames":"b","dat":"!"})", "", ""},
      {R"({"filename":"a","filename":"b"})", "b", ""},               // the last one wins
      {R"({"filename":"a","FileName":"b"})", "b", ""},
      {R"({"FileName":"b","filename":"a"})", "a", ""},
      {R"({"data":"aGk=","data":[105]})", "", "i"},
      {R"({"data":[104],"DATA":"aGk="})", "", "hi"},
      {R"({"filename":null,"data":null})", "", ""},                   // null leaves a field empty
      {R"({"filename":"a","filename":null})", "", ""},
      {R"({"data":"aGk=","data":null})", "", ""},
      {R"({"data":[104,105]})", "", "hi"},
      {R"({"data":[]})", "", ""},
      {R"({"data":[0,255,null,1]})", "", std::string("\0\xff\0\x01", 4)},
      {R"({"data":[ 104 , 105 ]})", "", "hi"},
      {R"({"data":[-0]})", "", std::string(1, '\0')},
      {"{\"data\":\"aG\\r\\nk=\"}", "", "hi"},                         // line breaks in base64
      {"{\"data\":\"aGk=\\n\"}", "", "hi"},
      {R"({"data":"aGl="})", "", "hi"},                               // spare bits untested
      {R"({"data":"aG\u0073="})", "", "hk"},                         // escapes inside the string
      {R"({"filename":"\u003c\u00e9\ud83d\ude00"})", "<\xc3\xa9\xf0\x9f\x98\x80", ""},
      {R"({"filename":"a\u0000b"})", std::string("a\0b", 3), ""},
      {R"({"filename":"\ud800"})", fffd, ""},                         // a lone surrogate
      {R"({"filename":"\udc00x\ud800\u0041"})", fffd + "x" + fffd + "A", ""},
      {R"({"filename":"\\ud800"})", "\\ud800", ""},                  // an escaped backslash
      {R"({"filename":"a","size":1e400})", "a", ""},                 // numbers the parser refuses
      {R"({"filename":"a","n":[123456789012345678901234567890,-1e-400,2.5E+999]})", "a", ""},
      {R"({"filename":"a","x":{"y":[1.5,1e2,"z",true,false,null]}})", "a", ""},
      {"{\"filename\":\"a\",\"deep\":" + std::string(5000, '[') + std::string(5000, ']') + "}", "a", ""},
      // The shape the writer gives, with contents only the general reading
      // takes.
      {R"({"filename":"a","data":"aG\nk="})", "a", "hi"},
      {R"({"filename":"a","data":"aG\u0073="})", "a", "hk"},
      {R"({"filename":"a","data":"aQ==","data":"aGk="})", "a", "hi"},
      {R"({"filename":"a\",\"data\":\"","data":"aGk="})", "a\",\"data\":\"", "hi"},
      {R"({"filename":"a","data":"eA==","filename":"b","data":""})", "b", ""},
      {R"({"filename":"\u0061","data":"aGk="})", "a", "hi"},
  };
  for (const auto& c : cases) {
    SecurePayload p;
    const base::Status st = DecodePayload(c.text, &p);
    ASSERT_TRUE(st.ok()) << c.text.substr(0, 80) << ": " << st.ToString();
    EXPECT_EQ(p.Filename, c.filename) << c.text.substr(0, 80);
    EXPECT_EQ(p.Data, c.data) << c.text.substr(0, 80);
  }
}

TEST(DecodePayloadTest, LegacyText) {
  const std::string cases[] = {
      "",
      "   \n",
      "Hello, this is plain prose.",
      "[1,2]",
      "[]",
      "\"a string\"",
      "42",
      "true",
      "false",
      "nul",
      "{}{}",
      "{} x",
      "null null",
      "{\"filename\":\"a\"",
      "{\"filename\":\"a\",}",
      "{'filename':'a'}",
      "{filename:\"a\"}",
      std::string("{}\0", 3),
      "\xef\xbb\xbf{}",                                   // a byte-order mark
      "\xef\xbb\xbfnull",
      R"({"filename":1})",                                // wrong types
      R"({"filename":true})",
      R"({"filename":["a"]})",
      R"({"filename":{}})",
      R"({"data":1})",
      R"({"data":false})",
      R"({"data":{}})",
      R"({"data":"aGk"})",                                // bad base64
      R"({"data":"aGk-"})",                               // the URL-safe alphabet
      R"({"data":"a_k="})",
      R"({"data":"aGk= "})",
      R"({"data":"aG=k"})",
      R"({"data":"!"})",
      R"({"DATA":"!"})",
      R"({"data":[256]})",                                // bad elements
      R"({"data":[-1]})",
      R"({"data":[104,"i"]})",
      R"({"data":[104.0]})",
      R"({"data":[1e2]})",
      R"({"data":[1E2]})",
      R"({"data":[1.5]})",
      R"({"data":[true]})",
      R"({"data":[[1]]})",
      R"({"data":[{}]})",
      R"({"data":[01]})",
      R"({"data":[1e400]})",
      R"({"data":[99999999999999999999]})",
      R"({"data":[18446744073709551615]})",
      R"({"data":[9223372036854775807]})",
      R"({"filename":"a","data":[1,2,300]})",             // a good member does not save a bad one
      R"({"data":[1.5],"data":"aGk="})",                  // nor does a later good value
      R"({"filename":"a","x":1e400,"data":[1.5]})",
      R"({"x":1e400 "y":1})",
      R"({"x":1e400)",
      R"({"x":"\ud800")",
      R"({"x":"\x"})",
      "{\"filename\":\"\xff\"}",                          // invalid UTF-8 in the text
      "{\"filename\":\"\xed\xa0\x80\"}",
      "{\"filename\":\"a\x01\"}",                         // a raw control character
      "{\"filename\":\"a\nb\"}",
      // The shape the writer gives, but not JSON or not a payload.
      "{\"filename\":\"a\",\"data\":\"aG\nk=\"}",          // raw line breaks in a string
      "{\"filename\":\"a\",\"data\":\"aGk=\r\n\"}",
      "{\"filename\":\"a\",\"data\":\"\r\n\r\n\"}",
      "{\"filename\":\"\xff\",\"data\":\"aGk=\"}",
      "{\"filename\":\"a\x01\",\"data\":\"aGk=\"}",
      R"({"filename":"a","data":"aGk"})",
      R"({"filename":"a","data":"aGk=\"})",
      R"({"filename":"a","data":"aGk=","data":"!"})",
      R"({"filename":"a\","data":"aGk="})",
      R"({"filename":1,"data":"aGk="})",
  };
  for (const auto& text : cases) {
    SecurePayload p;
    const base::Status st = DecodePayload(text, &p);
    EXPECT_FALSE(st.ok()) << text;
    EXPECT_EQ(st.kind(), base::Status::Kind::kInvalidArgument) << text;
  }
}

TEST(DecodePayloadTest, ReadsOnlyTheGivenBytes) {
  const std::string buffer = "{\"filename\":\"a\"}trailing garbage";
  SecurePayload p;
  ASSERT_TRUE(DecodePayload(std::string_view(buffer).substr(0, 16), &p).ok());
  EXPECT_EQ(p.Filename, "a");
  EXPECT_FALSE(DecodePayload(buffer, &p).ok());
}

TEST(DecodePayloadTest, ParserIsReusedAcrossSizes) {
  // A large document, then small ones, then large again, on one thread.
  const std::string big = randomBytes(1 << 20, 5);
  for (int round = 0; round < 2; ++round) {
    SecurePayload p;
    ASSERT_TRUE(DecodePayload(EncodePayload({"big", big}), &p).ok());
    EXPECT_EQ(p.Data, big);
    SecurePayload q;
    ASSERT_TRUE(DecodePayload(R"({"filename":"small"})", &q).ok());
    EXPECT_EQ(q.Filename, "small");
    EXPECT_TRUE(q.Data.empty());
  }
}

TEST(DecodePayloadTest, ThreadsDecodeAtOnce) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < 30; ++i) {
        const SecurePayload p{std::to_string(t), randomBytes(static_cast<size_t>(5000 * i), t * 100 + i)};
        SecurePayload back;
        // Both the written form and a form only the general reading takes.
        std::string spaced = EncodePayload(p);
        spaced.insert(0, 1, ' ');
        SecurePayload back2;
        if (!DecodePayload(EncodePayload(p), &back).ok() || back.Data != p.Data || back.Filename != p.Filename ||
            !DecodePayload(spaced, &back2).ok() || back2.Data != p.Data) {
          ++failures;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace ombrix::client
