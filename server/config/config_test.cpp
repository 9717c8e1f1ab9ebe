#include "server/config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace ombrix::server {
namespace {

namespace fs = std::filesystem;

// The record every decoding case starts from, so that a field left as it was
// is told apart from one set to the empty or zero value.
Config Before() {
  Config c;
  c.Port = "old-port";
  c.StoragePath = "old-path";
  c.MaxFileSize = 7;
  c.Retention = "old-retention";
  c.Fsync = true;
  return c;
}

Config With(void (*change)(Config*)) {
  Config c = Before();
  change(&c);
  return c;
}

void ExpectSame(const Config& got, const Config& want, const std::string& input) {
  EXPECT_EQ(got.Port, want.Port) << input;
  EXPECT_EQ(got.StoragePath, want.StoragePath) << input;
  EXPECT_EQ(got.MaxFileSize, want.MaxFileSize) << input;
  EXPECT_EQ(got.Retention, want.Retention) << input;
  EXPECT_EQ(got.Fsync, want.Fsync) << input;
  EXPECT_EQ(got.MaxStorage, want.MaxStorage) << input;
  EXPECT_EQ(got.HeaderTimeout, want.HeaderTimeout) << input;
  EXPECT_EQ(got.BodyTimeout, want.BodyTimeout) << input;
  EXPECT_EQ(got.IdleTimeout, want.IdleTimeout) << input;
  EXPECT_EQ(got.SendTimeout, want.SendTimeout) << input;
  EXPECT_EQ(got.Web, want.Web) << input;
  EXPECT_EQ(got.Store, want.Store) << input;
  EXPECT_EQ(got.RedisPrefix, want.RedisPrefix) << input;
  EXPECT_EQ(got.MaxItems, want.MaxItems) << input;
  EXPECT_EQ(got.MaxConnections, want.MaxConnections) << input;
  EXPECT_EQ(got.MaxConnectionsPerClient, want.MaxConnectionsPerClient) << input;
  EXPECT_EQ(got.MinBodyRate, want.MinBodyRate) << input;
  EXPECT_EQ(got.MinBodyRateWindow, want.MinBodyRateWindow) << input;
  EXPECT_EQ(got.MaxUploadMemory, want.MaxUploadMemory) << input;
  EXPECT_EQ(got.TestOnlyLimitLoopback, want.TestOnlyLimitLoopback) << input;
}

enum Outcome { kOk, kFails };

struct Case {
  std::string text;
  Config want;
  Outcome outcome;
};

void RunCases(const Case* begin, const Case* end) {
  for (const Case* c = begin; c != end; ++c) {
    Config cfg = Before();
    base::Status st = DecodeConfig(c->text, &cfg);
    ExpectSame(cfg, c->want, c->text);
    EXPECT_EQ(st.ok(), c->outcome == kOk) << c->text << ": " << st.ToString();
    if (!st.ok()) {
      EXPECT_EQ(st.kind(), base::Status::Kind::kInvalidArgument) << c->text;
    }
  }
}

#define RUN_TABLE(table) RunCases(std::begin(table), std::end(table))

TEST(DecodeConfigTest, DecodesAllKeys) {
  const Case cases[] = {
      {R"({"port":"9000","storage_path":"/srv/items","max_file_size":1024,"retention":"1h30m","fsync":false})",
       With([](Config* c) {
         c->Port = "9000";
         c->StoragePath = "/srv/items";
         c->MaxFileSize = 1024;
         c->Retention = "1h30m";
         c->Fsync = false;
       }),
       kOk},
      // White space around and inside is fine.
      {" \t\r\n{ \"port\" : \"1\" ,\n \"retention\":\"2h\" } \n\t",
       With([](Config* c) {
         c->Port = "1";
         c->Retention = "2h";
       }),
       kOk},
      // Only the members present change; the others keep what they held.
      {R"({"port":"9000"})", With([](Config* c) { c->Port = "9000"; }), kOk},
      {R"({"fsync":true})", Before(), kOk},
      {R"({"web":false})", With([](Config* c) { c->Web = false; }), kOk},
      {R"({"Web":false})", With([](Config* c) { c->Web = false; }), kOk},
      {R"({"web":true})", Before(), kOk},
      {R"({"port":""})", With([](Config* c) { c->Port = ""; }), kOk},
      {"{}", Before(), kOk},
      // Null keeps what the field held (its default, when decoding starts
      // from the defaults).
      {R"({"port":null,"retention":"2h"})", With([](Config* c) { c->Retention = "2h"; }), kOk},
      {R"({"max_storage":5,"header_timeout":"1s","body_timeout":"2s","idle_timeout":"3s","send_timeout":"4s"})",
       With([](Config* c) {
         c->MaxStorage = 5;
         c->HeaderTimeout = "1s";
         c->BodyTimeout = "2s";
         c->IdleTimeout = "3s";
         c->SendTimeout = "4s";
       }),
       kOk},
      {R"({"max_items":3,"max_connections":100,"max_connections_per_client":0,"min_body_rate":0,)"
       R"("min_body_rate_window":"5s","max_upload_memory":1048576,"test_only_limit_loopback":true})",
       With([](Config* c) {
         c->MaxItems = 3;
         c->MaxConnections = 100;
         c->MaxConnectionsPerClient = 0;
         c->MinBodyRate = 0;
         c->MinBodyRateWindow = "5s";
         c->MaxUploadMemory = 1048576;
         c->TestOnlyLimitLoopback = true;
       }),
       kOk},
      {R"({"max_items":-1})", Before(), kFails},
      {R"({"test_only_limit_loopback":"yes"})", Before(), kFails},
      {R"({"store":"redis://h:1/2","redis_prefix":"a:"})",
       With([](Config* c) {
         c->Store = "redis://h:1/2";
         c->RedisPrefix = "a:";
       }),
       kOk},
      {R"({"store":5})", Before(), kFails},
      {R"({"redis_prefix":false})", Before(), kFails},
      // A top-level null is no object: nothing could be meant by it.
      {"null", Before(), kFails},
      {" null ", Before(), kFails},
  };
  RUN_TABLE(cases);
}

TEST(DecodeConfigTest, NotWellFormedChangesNothing) {
  const Case cases[] = {
      {"", Before(), kFails},
      {"   \n", Before(), kFails},
      // A byte-order mark, even before a perfect object.
      {"\xEF\xBB\xBF{\"port\":\"1\"}", Before(), kFails},
      {"\xEF\xBB\xBF", Before(), kFails},
      // Text after the value.
      {R"({"port":"1"} x)", Before(), kFails},
      {R"({"port":"1"}{})", Before(), kFails},
      {R"({"port":"1"}})", Before(), kFails},
      {R"({"port":"1"},)", Before(), kFails},
      {"{\"port\":\"1\"}\n\xEF\xBB\xBF", Before(), kFails},
      // A NUL byte, which some readers take for the end of the input.
      {std::string("{\"port\":\"1\"}\0", 13), Before(), kFails},
      {std::string("{\"port\":\"1\"}\0garbage", 20), Before(), kFails},
      {std::string("{\"port\":\"1\0\"}", 13), Before(), kFails},
      {std::string("\0", 1), Before(), kFails},
      {"{\"port\":\"1\"}\xFF", Before(), kFails},
      // Broken objects: the good members before the fault are not kept.
      {R"({"port":"1")", Before(), kFails},
      {R"({"port":"1",})", Before(), kFails},
      {R"({"port":"1" "retention":"2h"})", Before(), kFails},
      {R"({"port":"1",,"retention":"2h"})", Before(), kFails},
      {R"({'port':'1'})", Before(), kFails},
      {R"({port:"1"})", Before(), kFails},
      {R"({"port":"1" /* comment */})", Before(), kFails},
      {"{\"port\":\"1\"} // comment", Before(), kFails},
      {R"({"port":"1)", Before(), kFails},
      {"{\"port\":\"a\nb\"}", Before(), kFails},  // a raw control character in a string
      {"{\"port\":\"a\tb\"}", Before(), kFails},
      {R"({"port":"\x41"})", Before(), kFails},  // not a JSON escape
      {R"({"port":"\u12"})", Before(), kFails},
      {R"({"port":"1","max_file_size":01})", Before(), kFails},
      {R"({"port":"1","max_file_size":+1})", Before(), kFails},
      {R"({"port":"1","max_file_size":1.})", Before(), kFails},
      {R"({"port":"1","max_file_size":.5})", Before(), kFails},
      {R"({"port":"1","max_file_size":1e})", Before(), kFails},
      {R"({"port":"1","max_file_size":-})", Before(), kFails},
      {R"({"port":"1","max_file_size":0x10})", Before(), kFails},
      {R"({"port":"1","max_file_size":NaN})", Before(), kFails},
      {R"({"port":"1","max_file_size":Infinity})", Before(), kFails},
      {R"({"port":"1","fsync":True})", Before(), kFails},
      {R"({"port":"1","x":nul})", Before(), kFails},
      {"{\"port\":\"1\",\"x\":[1,2}", Before(), kFails},
      // A number too large for a double, followed by junk, stays junk.
      {R"({"port":"1","x":1e400e})", Before(), kFails},
      {R"({"port":"1","x":1e400.5})", Before(), kFails},
      {R"({"port":"1","x":-1e400-})", Before(), kFails},
      // Non-ASCII outside strings is no JSON, valid UTF-8 or not.
      {"{\"port\":\"1\"\xC2\xA0}", Before(), kFails},
      {"{\xFF\"port\":\"1\"}", Before(), kFails},
      // A byte-order mark anywhere but inside a string.
      {"{\"port\":\"1\"}\xEF\xBB\xBF", Before(), kFails},
  };
  RUN_TABLE(cases);
}

TEST(DecodeConfigTest, TopLevelThatIsNoObjectChangesNothing) {
  const Case cases[] = {
      {R"([{"port":"1"}])", Before(), kFails},
      {"[]", Before(), kFails},
      {R"("port")", Before(), kFails},
      {"1", Before(), kFails},
      {"-1.5", Before(), kFails},
      {"true", Before(), kFails},
      {"false", Before(), kFails},
  };
  RUN_TABLE(cases);
}

TEST(DecodeConfigTest, MemberNamesMatchExactlyOrWithoutCase) {
  const Case cases[] = {
      {R"({"Storage_Path":"/s"})", With([](Config* c) { c->StoragePath = "/s"; }), kOk},
      {R"({"STORAGE_PATH":"/s"})", With([](Config* c) { c->StoragePath = "/s"; }), kOk},
      // A string, not a literal: GCC 12 warns falsely (-Wrestrict) of this
      // literal's copy once it is inlined.
      {R"({"PORT":"1"})", With([](Config* c) { c->Port = std::string("1"); }), kOk},
      {R"({"Max_File_Size":5})", With([](Config* c) { c->MaxFileSize = 5; }), kOk},
      {R"({"ReTeNtIoN":"2h"})", With([](Config* c) { c->Retention = "2h"; }), kOk},
      {R"({"FSYNC":false})", With([](Config* c) { c->Fsync = false; }), kOk},
      // Both spellings name the same field, so the later member wins.
      {R"({"PORT":"1","port":"2"})", With([](Config* c) { c->Port = "2"; }), kOk},
      {R"({"port":"2","PORT":"1"})", With([](Config* c) { c->Port = "1"; }), kOk},
      // The long s folds to "s" (written raw and as an escape).
      {"{\"\xC5\xBFtorage_path\":\"/s\"}", With([](Config* c) { c->StoragePath = "/s"; }), kOk},
      {R"({"max_file_\u017Fize":9})", With([](Config* c) { c->MaxFileSize = 9; }), kOk},
      // Names that are close but different are other members.
      {R"({"storagepath":"/s"})", Before(), kOk},
      {R"({"storage-path":"/s"})", Before(), kOk},
      {R"({"StoragePath":"/s"})", Before(), kOk},
      {R"({" port":"1"})", Before(), kOk},
      {R"({"port ":"1"})", Before(), kOk},
      {R"({"port\u0000":"1"})", Before(), kOk},
      {R"({"ports":"1"})", Before(), kOk},
      {R"({"por":"1"})", Before(), kOk},
      {R"({"":"1"})", Before(), kOk},
      // The Kelvin sign folds to "k", which no key holds; other non-ASCII
      // letters fold to nothing here.
      {"{\"\xE2\x84\xAAport\":\"1\"}", Before(), kOk},
      {"{\"p\xC3\xB6rt\":\"1\"}", Before(), kOk},
      {"{\"\xC5\xBF\":\"1\"}", Before(), kOk},
      // A name with an escape decodes before it is compared.
      {R"({"p\u006Frt":"1"})", With([](Config* c) { c->Port = "1"; }), kOk},
      {R"({"P\u004FRT":"1"})", With([](Config* c) { c->Port = "1"; }), kOk},
  };
  RUN_TABLE(cases);
}

TEST(DecodeConfigTest, NullAndWrongTypesLeaveTheField) {
  const Case cases[] = {
      {R"({"port":null})", Before(), kOk},
      {R"({"port":null,"storage_path":null,"max_file_size":null,"retention":null,"fsync":null})", Before(), kOk},
      {R"({"port":"1","port":null})", With([](Config* c) { c->Port = "1"; }), kOk},
      // A port given as a number: the field stays, the others are still decoded.
      {R"({"port":9000,"retention":"2h"})", With([](Config* c) { c->Retention = "2h"; }), kFails},
      {R"({"retention":"2h","port":9000})", With([](Config* c) { c->Retention = "2h"; }), kFails},
      {R"({"port":true})", Before(), kFails},
      {R"({"port":false})", Before(), kFails},
      {R"({"port":1.5})", Before(), kFails},
      {R"({"port":["1"]})", Before(), kFails},
      {R"({"port":{"port":"1"}})", Before(), kFails},
      {R"({"storage_path":7})", Before(), kFails},
      {R"({"storage_path":[]})", Before(), kFails},
      {R"({"retention":3600})", Before(), kFails},
      {R"({"retention":{}})", Before(), kFails},
      {R"({"max_file_size":"5"})", Before(), kFails},
      {R"({"max_file_size":true})", Before(), kFails},
      {R"({"max_file_size":[5]})", Before(), kFails},
      {R"({"max_file_size":{"a":5}})", Before(), kFails},
      {R"({"fsync":"false"})", Before(), kFails},
      {R"({"fsync":0})", Before(), kFails},
      {R"({"fsync":[]})", Before(), kFails},
      {R"({"web":"false"})", Before(), kFails},
      {R"({"web":0})", Before(), kFails},
      // Nested values below a wrong-typed member are not members themselves.
      {R"({"max_file_size":{"port":"1"},"retention":"2h"})", With([](Config* c) { c->Retention = "2h"; }), kFails},
      {R"({"port":[{"port":"1"}],"retention":"2h"})", With([](Config* c) { c->Retention = "2h"; }), kFails},
  };
  RUN_TABLE(cases);
}

TEST(DecodeConfigTest, MemberGivenTwiceKeepsItsLastValueOfTheRightType) {
  const Case cases[] = {
      {R"({"port":"1","port":"2"})", With([](Config* c) { c->Port = "2"; }), kOk},
      // A string, not a literal: GCC 12 warns falsely (-Wrestrict) of this
      // one literal's copy once it is inlined.
      {R"({"port":"1","port":"2","port":"3"})", With([](Config* c) { c->Port = std::string("3"); }), kOk},
      {R"({"port":"1","port":3})", With([](Config* c) { c->Port = "1"; }), kFails},
      {R"({"port":3,"port":"1"})", With([](Config* c) { c->Port = "1"; }), kFails},
      {R"({"max_file_size":1,"max_file_size":2})", With([](Config* c) { c->MaxFileSize = 2; }), kOk},
      {R"({"max_file_size":1,"max_file_size":2.5})", With([](Config* c) { c->MaxFileSize = 1; }), kFails},
      {R"({"max_file_size":1,"max_file_size":9223372036854775808})", With([](Config* c) { c->MaxFileSize = 1; }),
       kFails},
  };
  RUN_TABLE(cases);
}

TEST(DecodeConfigTest, MaxFileSizeTakesOnlySigned64BitIntegers) {
  const Case cases[] = {
      {R"({"max_file_size":0})", With([](Config* c) { c->MaxFileSize = 0; }), kOk},
      {R"({"max_file_size":-0})", With([](Config* c) { c->MaxFileSize = 0; }), kOk},
      // A negative size cannot be what was meant.
      {R"({"max_file_size":-1})", Before(), kFails},
      {R"({"max_file_size":10485760})", With([](Config* c) { c->MaxFileSize = 10485760; }), kOk},
      {R"({"max_file_size":9223372036854775807})",
       With([](Config* c) { c->MaxFileSize = 9223372036854775807; }), kOk},
      {R"({"max_file_size":-9223372036854775808})", Before(), kFails},
      {R"({"max_storage":-1})", Before(), kFails},
      {R"({"max_storage":1.5})", Before(), kFails},
      // Out of range: the field stays.
      {R"({"max_file_size":9223372036854775808})", Before(), kFails},
      {R"({"max_file_size":-9223372036854775809})", Before(), kFails},
      {R"({"max_file_size":18446744073709551615})", Before(), kFails},
      {R"({"max_file_size":18446744073709551616})", Before(), kFails},
      {R"({"max_file_size":100000000000000000000000000000000000000000})", Before(), kFails},
      // A fraction or an exponent is refused even when the value is whole.
      {R"({"max_file_size":1.0})", Before(), kFails},
      {R"({"max_file_size":1e6})", Before(), kFails},
      {R"({"max_file_size":1E6})", Before(), kFails},
      {R"({"max_file_size":1e+6})", Before(), kFails},
      {R"({"max_file_size":0.0})", Before(), kFails},
      {R"({"max_file_size":-0.0})", Before(), kFails},
      {R"({"max_file_size":10.5})", Before(), kFails},
      {R"({"max_file_size":1e-6})", Before(), kFails},
      // Numbers beyond the range of a double are well-formed JSON all the same.
      {R"({"max_file_size":1e400,"port":"1"})", With([](Config* c) { c->Port = "1"; }), kFails},
      {R"({"max_file_size":-1e400,"port":"1"})", With([](Config* c) { c->Port = "1"; }), kFails},
      {"{\"max_file_size\":1" + std::string(400, '0') + ",\"port\":\"1\"}", With([](Config* c) { c->Port = "1"; }),
       kFails},
  };
  RUN_TABLE(cases);
}

TEST(DecodeConfigTest, OnlyTopLevelMembersCount) {
  const Case cases[] = {
      {R"({"x":{"port":"1"}})", Before(), kOk},
      {R"({"x":[{"port":"1"}],"port":"2"})", With([](Config* c) { c->Port = "2"; }), kOk},
      {R"({"x":{"y":{"max_file_size":"z"}},"port":"2"})", With([](Config* c) { c->Port = "2"; }), kOk},
      // Unknown members are skipped whatever they hold.
      {R"({"unknown":1.5,"a":true,"b":null,"c":[1,"x",{}],"d":{"e":[]},"port":"2"})",
       With([](Config* c) { c->Port = "2"; }), kOk},
      {R"({"unknown":1e400,"port":"2"})", With([](Config* c) { c->Port = "2"; }), kOk},
      {R"({"unknown":99999999999999999999999,"port":"2"})", With([](Config* c) { c->Port = "2"; }), kOk},
      // The member after a nested object is at the top level again.
      {R"({"x":{"port":"1"},"port":"2"})", With([](Config* c) { c->Port = "2"; }), kOk},
  };
  RUN_TABLE(cases);
}

TEST(DecodeConfigTest, DeepNestingIsSkippedWithoutHarm) {
  std::string deep(100000, '[');
  deep += std::string(100000, ']');
  Config cfg = Before();
  base::Status st = DecodeConfig("{\"x\":" + deep + ",\"port\":\"2\"}", &cfg);
  EXPECT_TRUE(st.ok()) << st.ToString();
  EXPECT_EQ(cfg.Port, "2");

  cfg = Before();
  st = DecodeConfig("{\"x\":" + deep.substr(0, 150000) + "}", &cfg);  // unbalanced
  EXPECT_FALSE(st.ok());
  ExpectSame(cfg, Before(), "unbalanced deep nesting");
}

TEST(DecodeConfigTest, StringsAreDecoded) {
  const Case cases[] = {
      {R"({"port":"\u0038\u0030"})", With([](Config* c) { c->Port = "80"; }), kOk},
      {R"({"storage_path":"a\/b\\c\"d\n\t\r\b\f"})",
       With([](Config* c) { c->StoragePath = "a/b\\c\"d\n\t\r\b\f"; }), kOk},
      {R"({"storage_path":"\u00e9\u20AC"})", With([](Config* c) { c->StoragePath = "\xC3\xA9\xE2\x82\xAC"; }), kOk},
      {"{\"storage_path\":\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"}",
       With([](Config* c) { c->StoragePath = "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"; }), kOk},
      {R"({"storage_path":"a\u0000b"})", With([](Config* c) { c->StoragePath = std::string("a\0b", 3); }), kOk},
      // Surrogate pairs join into one character.
      {R"({"storage_path":"\ud83d\ude00"})", With([](Config* c) { c->StoragePath = "\xF0\x9F\x98\x80"; }), kOk},
      {R"({"storage_path":"\uDBFF\uDFFF"})", With([](Config* c) { c->StoragePath = "\xF4\x8F\xBF\xBF"; }), kOk},
      // An unpaired surrogate reads as U+FFFD.
      {R"({"storage_path":"\ud800"})", With([](Config* c) { c->StoragePath = "\xEF\xBF\xBD"; }), kOk},
      {R"({"storage_path":"\udc00"})", With([](Config* c) { c->StoragePath = "\xEF\xBF\xBD"; }), kOk},
      {R"({"storage_path":"\ud800x"})", With([](Config* c) { c->StoragePath = "\xEF\xBF\xBDx"; }), kOk},
      {R"({"storage_path":"\ude00\ud83d"})", With([](Config* c) { c->StoragePath = "\xEF\xBF\xBD\xEF\xBF\xBD"; }),
       kOk},
      {R"({"storage_path":"\ud800\ud800\udc00"})",
       With([](Config* c) { c->StoragePath = "\xEF\xBF\xBD\xF0\x90\x80\x80"; }), kOk},
      {R"({"storage_path":"\ud800\u0041"})", With([](Config* c) { c->StoragePath = "\xEF\xBF\xBD" "A"; }), kOk},
      {R"({"storage_path":"\\ud800"})", With([](Config* c) { c->StoragePath = "\\ud800"; }), kOk},
      // Text that looks like a number or an escape inside a string stays text.
      {R"({"port":"1e400"})", With([](Config* c) { c->Port = "1e400"; }), kOk},
      {R"({"port":"\"}{"})", With([](Config* c) { c->Port = "\"}{"; }), kOk},
  };
  RUN_TABLE(cases);
}

TEST(DecodeConfigTest, InvalidUtf8InStringsReadsAsReplacementCharacter) {
  const std::string kR = "\xEF\xBF\xBD";
  struct Utf8Case {
    std::string raw;
    std::string want;
  } cases[] = {
      {"a\xFF" "b", "a" + kR + "b"},
      {"\x80", kR},
      {"\xC0\x80", kR + kR},              // overlong
      {"\xE0\x80\xAF", kR + kR + kR},     // overlong
      {"\xED\xA0\x80", kR + kR + kR},     // an encoded surrogate
      {"\xF4\x90\x80\x80", kR + kR + kR + kR},  // beyond U+10FFFF
      {"\xE2\x82", kR + kR},              // cut short before the quote
      {"\xE2\x82\xAC\xE2", "\xE2\x82\xAC" + kR},
      {"\xC3", kR},
      {"\xF5", kR},
  };
  for (const Utf8Case& c : cases) {
    Config cfg = Before();
    std::string text = "{\"storage_path\":\"" + c.raw + "\",\"port\":\"1\"}";
    base::Status st = DecodeConfig(text, &cfg);
    EXPECT_TRUE(st.ok()) << text << ": " << st.ToString();
    EXPECT_EQ(cfg.StoragePath, c.want) << text;
    EXPECT_EQ(cfg.Port, "1") << text;
  }
  // In a member name the replacement makes it another member.
  Config cfg = Before();
  EXPECT_TRUE(DecodeConfig("{\"po\xFFrt\":\"1\"}", &cfg).ok());
  ExpectSame(cfg, Before(), "invalid byte in a name");
}

TEST(DecodeConfigTest, EveryCutShortTextChangesNothing) {
  const std::string full =
      R"( {"port":"9000", "storage_path":"/srv/\u00e9", "max_file_size":12, "retention":"1h", "fsync":false,)"
      R"( "x":[1,{"y":null}]} )";
  Config cfg = Before();
  ASSERT_TRUE(DecodeConfig(full, &cfg).ok());
  EXPECT_EQ(cfg.StoragePath, "/srv/\xC3\xA9");
  for (size_t len = 0; len + 1 < full.size(); ++len) {
    std::string cut = full.substr(0, len);
    cfg = Before();
    EXPECT_FALSE(DecodeConfig(cut, &cfg).ok()) << cut;
    ExpectSame(cfg, Before(), cut);
  }
}

TEST(DecodeConfigTest, OnlyJsonWhiteSpaceSurroundsTheValue) {
  const Case cases[] = {
      {" \t\r\n{\"port\":\"1\"}", With([](Config* c) { c->Port = "1"; }), kOk},
      {"\x0C{\"port\":\"1\"}", Before(), kFails},
      {"\x0B{\"port\":\"1\"}", Before(), kFails},
      {"{\"port\":\"1\"}\x0C", Before(), kFails},
      {"\xC2\xA0{\"port\":\"1\"}", Before(), kFails},
      // Inside a string a byte-order mark is an ordinary character.
      {"{\"port\":\"\xEF\xBB\xBF" "1\"}", With([](Config* c) { c->Port = "\xEF\xBB\xBF" "1"; }), kOk},
  };
  RUN_TABLE(cases);
}

TEST(DefaultConfigTest, HoldsTheDefaults) {
  Config d = DefaultConfig();
  EXPECT_EQ(d.Port, "8080");
  EXPECT_EQ(d.StoragePath, "./uploads");
  EXPECT_EQ(d.MaxFileSize, 10485760);
  EXPECT_EQ(d.Retention, "24h");
  EXPECT_TRUE(d.Fsync);
  EXPECT_TRUE(d.Web);
  EXPECT_TRUE(Config().Web) << "absent means on";
  EXPECT_EQ(d.MaxItems, 0);
  EXPECT_EQ(d.MaxConnections, 0);
  EXPECT_EQ(d.MaxConnectionsPerClient, 64);
  EXPECT_EQ(d.MinBodyRate, 1024);
  EXPECT_EQ(d.MinBodyRateWindow, "30s");
  EXPECT_EQ(d.MaxUploadMemory, 256 << 20);
  EXPECT_FALSE(d.TestOnlyLimitLoopback);
}

// ---------------------------------------------------------------------------
// LoadConfig against real files in a temporary directory.

class LoadConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ombrix_config_test_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    old_cwd_ = fs::current_path();
    old_umask_ = ::umask(022);
    loaded_ = Options{};
  }
  void TearDown() override {
    ::umask(old_umask_);
    fs::current_path(old_cwd_);
    std::error_code ec;
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(dir_, ec);
  }

  std::string Write(const std::string& name, const std::string& text) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  // Runs LoadConfig with standard error captured; returns what it logged,
  // sets `*st` to its outcome and keeps what it loaded in loaded_.
  std::string Load(const std::string& path, base::Status* st = nullptr) {
    std::string log_path = dir_ + "/stderr.log";
    int fd = ::open(log_path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    int saved = ::dup(STDERR_FILENO);
    ::dup2(fd, STDERR_FILENO);
    base::Result<Options> got = LoadConfig(path);
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    ::close(fd);
    if (got.ok()) loaded_ = got.value;
    if (st != nullptr) *st = got.status;
    std::ifstream in(log_path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    fs::remove(log_path);
    return text;
  }

  // A file that names all four main keys, so that nothing takes a default.
  std::string WriteFull(const std::string& storage) {
    return Write("ombrix.json", "{\"port\":\"0\",\"max_file_size\":5,\"retention\":\"1h\",\"storage_path\":\"" +
                                    storage + "\"}");
  }

  static mode_t ModeOf(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
  }

  std::string dir_;
  fs::path old_cwd_;
  mode_t old_umask_ = 0;
  Options loaded_;
};

// The Options a record checks out to.
Options Checked(const Config& c) {
  base::Result<Options> got = CheckConfig(c);
  EXPECT_TRUE(got.ok()) << got.status.ToString();
  return got.value;
}

void ExpectSameOptions(const Options& got, const Options& want, const std::string& what) {
  EXPECT_EQ(got.port, want.port) << what;
  EXPECT_EQ(got.listen_address, want.listen_address) << what;
  EXPECT_EQ(got.storage_path, want.storage_path) << what;
  EXPECT_EQ(got.max_file_size, want.max_file_size) << what;
  EXPECT_EQ(got.max_storage, want.max_storage) << what;
  EXPECT_EQ(got.fsync, want.fsync) << what;
  EXPECT_EQ(got.metrics, want.metrics) << what;
  EXPECT_EQ(got.web, want.web) << what;
  EXPECT_EQ(got.retention_ns, want.retention_ns) << what;
  EXPECT_EQ(got.header_timeout_ns, want.header_timeout_ns) << what;
  EXPECT_EQ(got.body_timeout_ns, want.body_timeout_ns) << what;
  EXPECT_EQ(got.idle_timeout_ns, want.idle_timeout_ns) << what;
  EXPECT_EQ(got.send_timeout_ns, want.send_timeout_ns) << what;
  EXPECT_EQ(got.use_redis, want.use_redis) << what;
  EXPECT_EQ(got.redis_prefix, want.redis_prefix) << what;
  EXPECT_EQ(got.max_items, want.max_items) << what;
  EXPECT_EQ(got.max_connections, want.max_connections) << what;
  EXPECT_EQ(got.max_connections_per_client, want.max_connections_per_client) << what;
  EXPECT_EQ(got.min_body_rate, want.min_body_rate) << what;
  EXPECT_EQ(got.min_body_rate_window_ns, want.min_body_rate_window_ns) << what;
  EXPECT_EQ(got.max_upload_memory, want.max_upload_memory) << what;
  EXPECT_EQ(got.test_only_limit_loopback, want.test_only_limit_loopback) << what;
  EXPECT_EQ(got.redis_timeout_ns, want.redis_timeout_ns) << what;
  EXPECT_EQ(got.redis_min_replicas, want.redis_min_replicas) << what;
  EXPECT_EQ(got.redis_allow_eviction, want.redis_allow_eviction) << what;
  EXPECT_EQ(got.redis_tls_ca, want.redis_tls_ca) << what;
  EXPECT_EQ(got.redis_tls_cert, want.redis_tls_cert) << what;
  EXPECT_EQ(got.redis_tls_key, want.redis_tls_key) << what;
}

const char kDefaultsLine[] = "Config file not found, using defaults.\n";

bool EndsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

TEST_F(LoadConfigTest, MissingFileGivesDefaultsAndCreatesUploads) {
  fs::current_path(dir_);
  std::string log = Load(dir_ + "/ombrix.json");
  EXPECT_TRUE(EndsWith(log, kDefaultsLine)) << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  ExpectSameOptions(loaded_, Checked(DefaultConfig()), "missing file");
  EXPECT_TRUE(fs::is_directory(dir_ + "/uploads"));
  EXPECT_EQ(ModeOf(dir_ + "/uploads"), 0755u);
}

// The log's text after its time stamp ("YYYY/MM/DD HH:MM:SS ").
std::string Untimed(const std::string& log) {
  std::string out;
  size_t pos = 0;
  while (pos < log.size()) {
    size_t nl = log.find('\n', pos);
    if (nl == std::string::npos) nl = log.size();
    const size_t from = std::min(pos + 20, nl);
    out += log.substr(from, nl - from) + "\n";
    pos = nl + 1;
  }
  return out;
}

TEST_F(LoadConfigTest, FilesThatCannotBeMeantAreRefused) {
  struct Refused {
    std::string text;
    std::string reason;  // after "<path>: "
  } const cases[] = {
      {"", "not well-formed JSON: no value at all"},
      {"{\"port\":", "not well-formed JSON: the text ends too early"},
      {"{\"port\" 1}", "not well-formed JSON at byte 9"},
      {"{\"port\":\"1\"} x", "not well-formed JSON at byte 14"},
      {"\xEF\xBB\xBF{\"port\":\"1\"}", "not well-formed JSON: a byte-order mark at the start"},
      {"[1]", "the top level is an array, not an object"},
      {"\"x\"", "the top level is a string, not an object"},
      {"null", "the top level is null, not an object"},
      {R"({"port":8080})", "\"port\": must be a string, not a number"},
      {R"({"Port":true})", "\"port\": must be a string, not true"},
      {R"({"storage_path":["a"]})", "\"storage_path\": must be a string, not an array"},
      {R"({"max_file_size":"10"})", "\"max_file_size\": must be an integer, not a string"},
      {R"({"max_file_size":1.5})", "\"max_file_size\": must be an integer without fraction or exponent"},
      {R"({"max_file_size":-1})", "\"max_file_size\": must not be negative"},
      {R"({"max_file_size":9223372036854775808})", "\"max_file_size\": out of the signed 64-bit range"},
      {R"({"fsync":"yes"})", "\"fsync\": must be true or false, not a string"},
      {R"({"max_storage":{}})", "\"max_storage\": must be an integer, not an object"},
      {R"({"retention":"7d"})", "\"retention\": unknown unit \"d\" in duration \"7d\""},
      {R"({"retention":"3"})", "\"retention\": missing unit in duration \"3\""},
      {R"({"retention":""})", "\"retention\": invalid duration \"\""},
      {R"({"retention":"0"})", "\"retention\": must be more than zero, not \"0\""},
      {R"({"retention":"-1h"})", "\"retention\": must be more than zero, not \"-1h\""},
      {R"({"header_timeout":"soon"})", "\"header_timeout\": invalid duration \"soon\""},
      {R"({"body_timeout":"0s"})", "\"body_timeout\": must be more than zero, not \"0s\""},
      {R"({"idle_timeout":5})", "\"idle_timeout\": must be a string, not a number"},
      {R"({"send_timeout":"-5s"})", "\"send_timeout\": must be more than zero, not \"-5s\""},
      {R"({"storage_path":""})", "\"storage_path\": must not be empty"},
      {R"({"store":7})", "\"store\": must be a string, not a number"},
      {R"({"redis_prefix":[]})", "\"redis_prefix\": must be a string, not an array"},
      {R"({"store":"rediss://pw@h"})", "\"store\": credentials without a password (write user:password@ or :password@)"},
      {R"({"store":"redis://:hunter2@h:99999"})",
       "\"store\": invalid port \"99999\""},
      {R"({"store":"redis://h","redis_prefix":"a{b"})",
       "\"redis_prefix\": a key prefix must not hold \"{\" or \"}\""},
      {R"({"store":"redis://h","redis_tls_ca":"/etc/ca.pem"})", "\"redis_tls_ca\": only a rediss:// store uses it"},
      {R"({"store":"rediss://h","redis_tls_cert":"/etc/c.pem"})",
       "\"redis_tls_cert\": must be given with redis_tls_key"},
      {R"({"store":"rediss://h","redis_tls_key":"/etc/k.pem"})",
       "\"redis_tls_key\": must be given with redis_tls_cert"},
      {R"({"store":"redis://h","redis_sentinel_password":"hunter2"})",
       "\"redis_sentinel_password\": only a redis-sentinel:// store uses it"},
      {R"({"store":"redis-cluster://h","redis_sentinel_user":"ann"})",
       "\"redis_sentinel_user\": only a redis-sentinel:// store uses it"},
      {R"({"store":"redis-sentinel://h/m","redis_sentinel_user":"ann"})",
       "\"redis_sentinel_user\": must be given with redis_sentinel_password"},
      {R"({"store":"redis://h","redis_min_replicas":65})", "\"redis_min_replicas\": must be between 0 and 64"},
      {R"({"store":"redis://h","redis_timeout":"0s"})", "\"redis_timeout\": must be more than zero, not \"0s\""},
      {R"({"store":"redis://h","max_storage":1000})",
       "\"max_storage\": cannot be kept with a Redis store, which other servers share"},
      {R"({"store":"redis://h","max_items":10})",
       "\"max_items\": cannot be kept with a Redis store, which other servers share"},
      {R"({"max_upload_memory":262143})", "\"max_upload_memory\": must be at least 262144"},
      {R"({"max_connections_per_client":-1})", "\"max_connections_per_client\": must not be negative"},
      {R"({"min_body_rate_window":"0s"})", "\"min_body_rate_window\": must be more than zero, not \"0s\""},
  };
  fs::current_path(dir_);
  for (const Refused& c : cases) {
    const std::string path = Write("ombrix.json", c.text);
    base::Status st;
    std::string log = Load(path, &st);
    EXPECT_FALSE(st.ok()) << c.text;
    EXPECT_EQ(st.message(), path + ": " + c.reason) << c.text;
    // A password never comes back in the reason.
    EXPECT_EQ(st.message().find("hunter2"), std::string::npos) << c.text;
    // Nothing is created for a file that is refused.
    EXPECT_FALSE(fs::exists(dir_ + "/uploads")) << c.text;
  }
}

TEST_F(LoadConfigTest, FileThatExistsButCannotBeReadIsRefused) {
  const std::string path = dir_ + "/ombrix.json";
  fs::create_directory(path);
  base::Status st;
  EXPECT_EQ(Load(path, &st), "");
  EXPECT_EQ(st.message(), path + ": cannot read: is a directory");
  // Root reads a file without permission all the same.
  if (::geteuid() != 0) {
    std::string locked = Write("locked.json", R"({"port":"1"})");
    ::chmod(locked.c_str(), 0);
    EXPECT_EQ(Load(locked, &st), "");
    EXPECT_EQ(st.message(), locked + ": cannot read: permission denied");
  }
}

TEST_F(LoadConfigTest, LeftOutKeysTakeDefaultsAndSaySo) {
  fs::current_path(dir_);
  const std::string path = Write("ombrix.json", R"({"port":"9000","retention":null,"colour":"blue","Fsync":false})");
  base::Status st;
  std::string log = Load(path, &st);
  ASSERT_TRUE(st.ok()) << st.ToString();
  EXPECT_EQ(Untimed(log), "Config warning: " + path + ": unknown member \"colour\" ignored\n" +
                              "Config: " + path + ": defaults used for storage_path, max_file_size, retention\n");
  Config want = DefaultConfig();
  want.Port = "9000";
  want.Fsync = false;
  ExpectSameOptions(loaded_, Checked(want), "port only");
  EXPECT_EQ(loaded_.retention_ns, 24LL * 3600 * 1000000000);
  EXPECT_EQ(loaded_.header_timeout_ns, 60LL * 1000000000);
  EXPECT_EQ(loaded_.body_timeout_ns, 60LL * 1000000000);
  EXPECT_EQ(loaded_.idle_timeout_ns, 75LL * 1000000000);
  EXPECT_EQ(loaded_.send_timeout_ns, 60LL * 1000000000);
  EXPECT_TRUE(fs::is_directory(dir_ + "/uploads"));

  // A file that names every main key logs nothing.
  EXPECT_EQ(Load(WriteFull(dir_ + "/st"), &st), "");
  EXPECT_TRUE(st.ok());
}

TEST_F(LoadConfigTest, StoreNamesRedisOrADirectory) {
  fs::current_path(dir_);
  // A Redis address: parsed once, and no directory is made for it.
  base::Status st;
  const std::string path = Write("ombrix.json", R"({"port":"0","max_file_size":5,"retention":"1h",)"
                                                R"("store":"redis://ann:pw@10.0.0.2:7000/3","redis_prefix":"t:"})");
  ::chmod(path.c_str(), 0600);  // it holds a password
  std::string log = Load(path, &st);
  ASSERT_TRUE(st.ok()) << st.ToString();
  EXPECT_EQ(log, "");  // "store" stands in for "storage_path"
  EXPECT_TRUE(loaded_.use_redis);
  EXPECT_EQ(MaskedRedisUrl(loaded_.redis), "redis://ann:***@10.0.0.2:7000/3");
  EXPECT_EQ(loaded_.redis_prefix, "t:");
  EXPECT_FALSE(fs::exists(dir_ + "/uploads"));

  // The sentinels' own credentials go with the address, apart from the
  // master's, and neither shows.
  Load(Write("ombrix.json", R"({"store":"redis-sentinel://:pw@10.0.0.2/drops","redis_sentinel_user":"watcher",)"
                            R"("redis_sentinel_password":"spw"})"),
       &st);
  ASSERT_TRUE(st.ok()) << st.ToString();
  EXPECT_EQ(loaded_.redis.password, "pw");
  EXPECT_EQ(loaded_.redis.sentinel_user, "watcher");
  EXPECT_EQ(loaded_.redis.sentinel_password, "spw");
  EXPECT_EQ(MaskedRedisUrl(loaded_.redis), "redis-sentinel://:***@10.0.0.2:26379/drops/0");

  // A path: the directory store there, in the place of "storage_path".
  Load(Write("ombrix.json", R"({"storage_path":"ignored","store":"kept/here"})"), &st);
  ASSERT_TRUE(st.ok()) << st.ToString();
  EXPECT_FALSE(loaded_.use_redis);
  EXPECT_EQ(loaded_.storage_path, "kept/here");
  EXPECT_TRUE(fs::is_directory(dir_ + "/kept/here"));
  EXPECT_FALSE(fs::exists(dir_ + "/ignored"));
}

TEST_F(LoadConfigTest, RedisPasswordsOthersCanReadAreWarnedOf) {
  fs::current_path(dir_);
  const std::string with_password =
      R"({"port":"0","max_file_size":5,"retention":"1h","store":"redis://:pw@127.0.0.1:7000"})";
  const std::string without_password =
      R"({"port":"0","max_file_size":5,"retention":"1h","store":"redis://127.0.0.1:7000"})";
  const std::string sentinels_password = R"({"port":"0","max_file_size":5,"retention":"1h",)"
                                         R"("store":"redis-sentinel://127.0.0.1/m","redis_sentinel_password":"pw"})";
  struct PasswordCase {
    const char* what;
    const std::string* text;
    mode_t mode;
    bool warned;
  } const cases[] = {
      {"password, readable by all", &with_password, 0644, true},
      {"password, readable by the group", &with_password, 0640, true},
      {"password, owner only", &with_password, 0600, false},
      {"no password, readable by all", &without_password, 0644, false},
      {"the sentinels' password, readable by all", &sentinels_password, 0644, true},
      {"the sentinels' password, owner only", &sentinels_password, 0600, false},
  };
  for (const PasswordCase& c : cases) {
    const std::string path = Write("ombrix.json", *c.text);
    ::chmod(path.c_str(), c.mode);
    base::Status st;
    const std::string log = Untimed(Load(path, &st));
    EXPECT_TRUE(st.ok()) << c.what << ": " << st.ToString();
    const std::string warning =
        "Config warning: " + path + " holds a Redis password and other users can read it: chmod 600 " + path + "\n";
    EXPECT_EQ(log, c.warned ? warning : "") << c.what;
  }
}

TEST_F(LoadConfigTest, RedisPasswordFromAFile) {
  fs::current_path(dir_);
  const std::string secret = Write("redis-password", "s3cret:@/\n");
  ::chmod(secret.c_str(), 0600);
  const std::string keys = R"("port":"0","max_file_size":5,"retention":"1h",)";
  base::Status st;
  EXPECT_EQ(Load(Write("ombrix.json", "{" + keys + R"("store":"redis://ann@127.0.0.1:7000","redis_password_file":")" +
                                          secret + "\"}"),
                 &st),
            "");
  ASSERT_TRUE(st.ok()) << st.ToString();
  EXPECT_TRUE(loaded_.redis.has_password);
  EXPECT_EQ(loaded_.redis.password, "s3cret:@/") << "one line end dropped, nothing else";
  EXPECT_EQ(MaskedRedisUrl(loaded_.redis), "redis://ann:***@127.0.0.1:7000/0");

  // A password file others can read is warned of like a configuration.
  ::chmod(secret.c_str(), 0644);
  const std::string config = Write("ombrix.json", "{" + keys + R"("store":"redis://127.0.0.1:7000","redis_password_file":")" +
                                                      secret + "\"}");
  EXPECT_EQ(Untimed(Load(config, &st)),
            "Config warning: " + secret + " holds the Redis password and other users can read it: chmod 600 " + secret +
                "\n");

  struct Refused {
    std::string store;
    std::string file;
    std::string reason;
  } const refused[] = {
      {"redis://:inline@127.0.0.1:7000", secret,
       "\"redis_password_file\": the store address holds a password already; keep one of the two"},
      {"redis://127.0.0.1:7000", dir_ + "/absent",
       "\"redis_password_file\": cannot read " + dir_ + "/absent: no such file or directory"},
      {"redis://127.0.0.1:7000", Write("empty", "\n"), "\"redis_password_file\": " + dir_ + "/empty is empty"},
  };
  for (const Refused& r : refused) {
    const std::string file = Write("ombrix.json", "{" + keys + "\"store\":\"" + r.store +
                                                      "\",\"redis_password_file\":\"" + r.file + "\"}");
    EXPECT_EQ(Load(file, &st), "") << r.reason;
    EXPECT_EQ(st.message(), file + ": " + r.reason);
  }
}

TEST_F(LoadConfigTest, CreatesTheStorageDirectoryWithParents) {
  std::string storage = dir_ + "/a/b/c";
  std::string path = WriteFull(storage);
  EXPECT_EQ(Load(path), "");
  EXPECT_EQ(loaded_.storage_path, storage);
  EXPECT_EQ(loaded_.max_file_size, 5);
  EXPECT_EQ(loaded_.retention_ns, 3600LL * 1000000000);
  EXPECT_EQ(loaded_.port, "0");
  for (const std::string& d : {dir_ + "/a", dir_ + "/a/b", storage}) {
    EXPECT_TRUE(fs::is_directory(d)) << d;
    EXPECT_EQ(ModeOf(d), 0755u) << d;
  }
}

TEST_F(LoadConfigTest, CreatedDirectoryIsNarrowedByTheUmask) {
  ::umask(077);
  std::string storage = dir_ + "/narrow";
  EXPECT_EQ(Load(WriteFull(storage)), "");
  EXPECT_EQ(ModeOf(storage), 0700u);
}

TEST_F(LoadConfigTest, StoragePathFormsThatStillWork) {
  fs::current_path(dir_);
  struct PathCase {
    std::string storage_path;
    std::string made;  // relative to the temporary directory
  } cases[] = {
      {"rel/dir", "rel/dir"},
      {"./dot/dir", "dot/dir"},
      {"trail/slash/", "trail/slash"},
      {"double//slash", "double/slash"},
      {"up/../over", "over"},
  };
  for (const PathCase& c : cases) {
    EXPECT_EQ(Load(WriteFull(c.storage_path)), "") << c.storage_path;
    EXPECT_TRUE(fs::is_directory(dir_ + "/" + c.made)) << c.storage_path;
  }
}

TEST_F(LoadConfigTest, ExistingPathsAreLeftAlone) {
  // An existing directory keeps its mode.
  std::string existing = dir_ + "/existing";
  fs::create_directory(existing);
  ::chmod(existing.c_str(), 0700);
  EXPECT_EQ(Load(WriteFull(existing)), "");
  EXPECT_EQ(ModeOf(existing), 0700u);

  // A regular file at the storage path stays a file.
  std::string file = Write("plain", "data");
  EXPECT_EQ(Load(WriteFull(file)), "");
  EXPECT_TRUE(fs::is_regular_file(file));

  // Below a file nothing can be made, and that is no crash.
  EXPECT_EQ(Load(WriteFull(file + "/sub")), "");
  EXPECT_TRUE(fs::is_regular_file(file));
  EXPECT_EQ(loaded_.storage_path, file + "/sub");
}

// ---------------------------------------------------------------------------
// The documents name every key of the table, with its type.

std::string ReadSource(const std::string& relative) {
  std::ifstream in(std::string(OMBRIX_SOURCE_DIR) + "/" + relative, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(ConfigKeysTest, TheReadmeAndTheManualPageNameEveryKey) {
  const std::string readme = ReadSource("README.md");
  const std::string manual = ReadSource("packaging/ombrix.1");
  ASSERT_FALSE(readme.empty());
  ASSERT_FALSE(manual.empty());
  for (const KeyInfo& key : ConfigKeys()) {
    const std::string name(key.name);
    EXPECT_NE(readme.find("| `" + name + "` | " + std::string(key.type) + " |"), std::string::npos)
        << "README.md's key table lacks the row of " << name << " (" << key.type << ")";
    EXPECT_NE(manual.find("\n.B " + name + "\n"), std::string::npos) << "the manual page does not describe " << name;
    EXPECT_FALSE(key.description.empty()) << name;
  }
}

TEST(ConfigKeysTest, DefaultsDecodeToTheDefaultOptions) {
  // What the table's default texts check out to is what a default-made
  // Options holds: code that starts from Options{} serves as a server with
  // an empty file would, deadlines included.
  const Options from_table = Checked(DefaultConfig());
  const Options made;
  ExpectSameOptions(from_table, made, "defaults");
  EXPECT_GT(made.header_timeout_ns, 0);
}

}  // namespace
}  // namespace ombrix::server
