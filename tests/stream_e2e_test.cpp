// The stream form through the built binary: `ombrix send` and `ombrix get`
// against the real server at sizes around the segment size and far beyond the
// first form's bound, against a server of the tests' own that hands out
// damaged bodies, and against the independent implementation in
// tests/interop/stream_form.py.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "base/strings.h"
#include "crypto/envelope.h"
#include "crypto/hkdf.h"
#include "crypto/segment.h"
#include "crypto/stream.h"
#include "tests/drop_server.h"
#include "tests/expected_output.h"
#include "tests/harness.h"
#include "tests/peer_server.h"

namespace ombrix::testing {
namespace {

constexpr char kPython[] = "/usr/bin/python3";
// Large enough for the largest body these tests send.
constexpr char kServerMembers[] = "\"max_file_size\":419430400,\"retention\":\"24h\"";

// `out` with every progress drawing taken out, so that the rest can be
// compared whole whatever pieces the transfer came in.
std::string WithoutBars(const std::string& out) {
  static const std::string kStart = "\r\x1b[36mProgress: [", kEnd = "\x1b[0m", kWhole = "100.00%";
  std::string rest;
  size_t pos = 0;
  for (size_t bar; (bar = out.find(kStart, pos)) != std::string::npos;) {
    rest.append(out, pos, bar - pos);
    size_t end = out.find(kEnd, bar);
    if (end == std::string::npos) return rest + out.substr(bar);
    // Only a drawing at the whole length ends its line.
    const bool whole = out.compare(end - kWhole.size(), kWhole.size(), kWhole) == 0;
    pos = end + kEnd.size() + (whole && out.compare(end + kEnd.size(), 1, "\n") == 0 ? 1 : 0);
  }
  return rest + out.substr(pos);
}

std::string Hex(std::string_view bytes) { return base::HexEncode(bytes); }

// The file size whose plaintext stream (length prefix, metadata, data) is
// exactly `stream` bytes long when sent as `name`.
uint64_t FileSizeForStream(const std::string& name, uint64_t stream) {
  for (uint64_t size = stream > 64 ? stream - 64 : 0; size <= stream; ++size) {
    if (4 + crypto::StreamMetadata(name, size).size() + size == stream) return size;
  }
  ADD_FAILURE() << "no file size gives a stream of " << stream;
  return 0;
}

// Writes `size` bytes of a repeating random pattern, a few MiB at a time.
void WriteLargeFile(const std::string& path, uint64_t size) {
  const std::string pattern = RandomBytes(1 << 20, 77) + "x";  // an odd period, so segments differ
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  for (uint64_t done = 0; done < size;) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(pattern.size(), size - done));
    ASSERT_EQ(::write(fd, pattern.data(), n), static_cast<ssize_t>(n));
    done += n;
  }
  ::close(fd);
}

// Whether two files hold the same bytes, compared a piece at a time.
bool SameContent(const std::string& a, const std::string& b) {
  std::FILE* fa = std::fopen(a.c_str(), "rb");
  std::FILE* fb = std::fopen(b.c_str(), "rb");
  bool same = fa && fb;
  std::vector<char> ba(1 << 20), bb(1 << 20);
  while (same) {
    size_t na = std::fread(ba.data(), 1, ba.size(), fa);
    size_t nb = std::fread(bb.data(), 1, bb.size(), fb);
    same = na == nb && std::memcmp(ba.data(), bb.data(), na) == 0;
    if (na == 0) break;
  }
  if (fa) std::fclose(fa);
  if (fb) std::fclose(fb);
  return same;
}

class StreamDropTest : public ::testing::Test {
 protected:
  StreamDropTest() : server_(kServerMembers) {
    for (const char* d : {"sender", "receiver"}) ::mkdir(dir_.File(d).c_str(), 0755);
  }

  std::string Sender(const std::string& name) const { return dir_.File("sender/" + name); }
  std::string Receiver(const std::string& name = "") const {
    return dir_.File("receiver") + (name.empty() ? "" : "/" + name);
  }
  std::string Host() { return server_.process().Url(); }

  RunResult Send(const std::string& file, std::vector<std::string> flags = {}, const std::string& host = "") {
    std::vector<std::string> argv = {Binary(), "send", "-file", file, "-host", host.empty() ? Host() : host};
    argv.insert(argv.end(), flags.begin(), flags.end());
    RunOptions o;
    o.cwd = dir_.File("sender");
    return RunProcess(argv, o);
  }
  RunResult Get(const std::string& id, const std::string& key, const std::string& host = "") {
    RunOptions o;
    o.cwd = Receiver();
    return RunProcess({Binary(), "get", "-id", id, "-key", key, "-host", host.empty() ? Host() : host}, o);
  }

  struct Drop {
    std::string id, key;
  };
  // Sends file `name` from the sender's directory in the stream form and
  // checks the output and the stored body.
  Drop SendStreamOk(const std::string& name, uint64_t size, std::vector<std::string> flags) {
    RunResult r = Send(name, flags);
    Drop d{LineAfter(r.out, "ID:  "), LineAfter(r.out, "KEY: ")};
    EXPECT_EQ(r.status, 0) << name << r.out;
    EXPECT_EQ(r.err, "") << name;
    EXPECT_EQ(WithoutBars(r.out),
              "Reading " + name + "...\nSealing and uploading to Dead Drop...\n" + ResultBlock(Host(), d.id, d.key))
        << name;
    // The bar ends at the body's whole length.
    EXPECT_NE(r.out.find("[====================] 100.00%\x1b[0m\n\n[SECURE DROP CREATED]"), std::string::npos);
    struct stat st {};
    EXPECT_EQ(::stat((server_.storage() + "/" + d.id).c_str(), &st), 0) << name;
    EXPECT_EQ(static_cast<uint64_t>(st.st_size), crypto::StreamBodySize(name, size)) << name;
    EXPECT_EQ(ReadFile(server_.storage() + "/" + d.id).substr(0, 8), crypto::kStreamMagic) << name;
    return d;
  }

  // Fetches a stream drop and checks the exact output and the saved file.
  void GetStreamOk(const Drop& d, const std::string& name, uint64_t size) {
    RunResult r = Get(d.id, d.key);
    EXPECT_EQ(r.status, 0) << name;
    EXPECT_EQ(r.out, "Connecting to Dead Drop...\n" +
                         DownloadBars(static_cast<int64_t>(crypto::StreamBodySize(name, size)), true) +
                         "Decrypting... Done.\n\n[SUCCESS] Saved as: downloaded_" + name + "\n")
        << name;
    EXPECT_TRUE(SameContent(Sender(name), Receiver("downloaded_" + name))) << name;
    for (const std::string& left : ListDir(Receiver())) EXPECT_EQ(left.rfind("downloaded_", 0), 0u) << left;
    EXPECT_TRUE(server_.Stored().empty()) << name;
  }

  // Whether the server keeps nothing after a refused or broken upload: a
  // later upload is the only item stored.
  void ExpectNothingKept() {
    std::string id = server_.Upload("after");
    EXPECT_EQ(server_.Stored(), std::vector<std::string>{id});
    EXPECT_EQ(DropServer::Count(server_.process().Stderr(), "Stored new item"), 1);
  }

  TempDir dir_;
  DropServer server_;
};

TEST_F(StreamDropTest, RoundTripsAtTheSegmentBoundariesAndBeyondTheFirstForm) {
  struct Case {
    std::string name;
    uint64_t size;
    std::vector<std::string> flags;
  } cases[] = {
      {"empty.bin", 0, {"-stream"}},
      {"a.bin", FileSizeForStream("a.bin", 65535), {"-stream"}},
      {"b.bin", FileSizeForStream("b.bin", 65536), {"-stream"}},
      {"c.bin", FileSizeForStream("c.bin", 65537), {"-stream"}},
      {"over.bin", 10485761, {}},  // past the first form's bound: no flag needed
  };
  for (const Case& c : cases) {
    WriteFile(Sender(c.name), RandomBytes(c.size, static_cast<unsigned>(c.size)));
    Drop d = SendStreamOk(c.name, c.size, c.flags);
    GetStreamOk(d, c.name, c.size);
  }
}

TEST_F(StreamDropTest, ThreeHundredMebibytes) {
  constexpr uint64_t kSize = 300ull << 20;
  WriteLargeFile(Sender("big.bin"), kSize);
  Drop d = SendStreamOk("big.bin", kSize, {});
  GetStreamOk(d, "big.bin", kSize);
}

TEST_F(StreamDropTest, LinkLineFollowsTheResultBlock) {
  WriteFile(Sender("note.txt"), "hello");
  RunResult r = Send("note.txt", {"-link"});
  const std::string id = LineAfter(r.out, "ID:  "), key = LineAfter(r.out, "KEY: ");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(WithoutBars(r.out), "Reading note.txt...\nEncrypting... Done.\nUploading to Dead Drop...\n" +
                                    ResultBlock(Host(), id, key) + "Link: " + Host() + "/#" + id + "/" + key + "\n");
  // The stream form prints it the same way.
  r = Send("note.txt", {"-stream", "-link"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.substr(r.out.rfind("Link: ")),
            "Link: " + Host() + "/#" + LineAfter(r.out, "ID:  ") + "/" + LineAfter(r.out, "KEY: ") + "\n");

  // A host written with a trailing slash gives the same link, without "//#".
  PeerServer peer([](const SeenRequest&) { return Reply("200 OK", "abc-123"); });
  r = Send("note.txt", {"-link"}, peer.Url("/"));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.substr(r.out.rfind("Link: ")), "Link: " + peer.Url() + "/#abc-123/" + LineAfter(r.out, "KEY: ") + "\n");
}

TEST_F(StreamDropTest, UploadAnnouncesItsLengthAndAsksBeforeALargeBody) {
  PeerServer peer([](const SeenRequest&) { return Reply("200 OK", "abc-123"); });
  WriteFile(Sender("small.bin"), "tiny");
  WriteFile(Sender("large.bin"), RandomBytes(2 << 20, 3));
  struct Case {
    std::string name;
    uint64_t size;
    std::string expect;  // the Expect header sent, "" for none
  } cases[] = {{"small.bin", 4, ""}, {"large.bin", 2 << 20, "100-continue"}};
  for (const Case& c : cases) {
    RunResult r = Send(c.name, {"-stream"}, peer.Url());
    EXPECT_EQ(r.status, 0) << c.name << r.out;
  }
  auto seen = WithoutLimits(peer.Requests());
  ASSERT_EQ(seen.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(seen[i].Header("Content-Type"), "application/octet-stream") << c.name;
    EXPECT_EQ(seen[i].Header("Content-Length"), std::to_string(crypto::StreamBodySize(c.name, c.size))) << c.name;
    EXPECT_FALSE(seen[i].Has("Transfer-Encoding")) << c.name;
    EXPECT_EQ(seen[i].Header("Expect"), c.expect) << c.name;
    EXPECT_EQ(seen[i].Has("Expect"), !c.expect.empty()) << c.name;
    EXPECT_EQ(seen[i].Header("Ombrix-Verifier").size(), 44u) << c.name;
    EXPECT_EQ(seen[i].body.size(), crypto::StreamBodySize(c.name, c.size)) << c.name;
  }
}

TEST_F(StreamDropTest, RefusedByTheServerBeforeTheBodyIsSent) {
  WriteLargeFile(Sender("big.bin"), 8 << 20);
  // A server that tells its limit: refused before sealing.
  DropServer small("\"max_file_size\":1048576,\"retention\":\"24h\"");
  RunResult r = Send("big.bin", {"-stream"}, small.process().Url());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Error: This server takes drops of at most 1.0 MiB; big.bin would be 8.0 MiB sealed.\n");
  EXPECT_TRUE(small.Stored().empty());
  // One without "/limits" (its page is off) refuses at the announced length.
  DropServer quiet("\"max_file_size\":1048576,\"retention\":\"24h\",\"web\":false");
  r = Send("big.bin", {"-stream"}, quiet.process().Url());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(WithoutBars(r.out), "Reading big.bin...\nSealing and uploading to Dead Drop...\n"
                                "\nServer Error: 413 Request Entity Too Large\n");
  // The refusal came before any of the body: the bar never moved.
  EXPECT_EQ(r.out.find("Progress"), std::string::npos);
  EXPECT_TRUE(quiet.Stored().empty());
}

// A file whose length differs from what its status said stops the upload
// before its last byte, and the server keeps nothing.
TEST_F(StreamDropTest, FileThatChangesWhileReadIsNotSent) {
  const std::string kOut = "Reading %s...\nSealing and uploading to Dead Drop...\n\nError: File changed while reading.\n";
  auto expected = [&](const std::string& name) {
    std::string out = kOut;
    return out.replace(out.find("%s"), 2, name);
  };
  // Kernel files whose status tells another length than their content:
  // /proc files say 0 and hold more, /sys files say 4096 and hold less.
  for (const char* path : {"/proc/version", "/sys/kernel/mm/transparent_hugepage/enabled"}) {
    if (::access(path, R_OK) != 0) continue;
    RunResult r = Send(path, {"-stream"});
    EXPECT_EQ(r.status, 1) << path;
    std::string name = std::string(path).substr(std::string(path).rfind('/') + 1);
    EXPECT_EQ(WithoutBars(r.out), expected(name)) << path;
  }

  // A regular file that a writer keeps growing while it is sent.
  const std::string growing = Sender("growing.log");
  WriteLargeFile(growing, 12 << 20);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    int fd = ::open(growing.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    const std::string piece(65536, 'g');
    while (!stop) {
      if (::write(fd, piece.data(), piece.size()) < 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ::close(fd);
  });
  RunResult r = Send("growing.log");
  stop = true;
  writer.join();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(WithoutBars(r.out), expected("growing.log"));
  ExpectNothingKept();
}

// ---------------------------------------------------------------------------
// Damaged bodies, served by a peer of the tests' own.

class DamagedStreamTest : public ::testing::Test {
 protected:
  // Three whole segments and a part: data beyond the metadata's segment.
  static constexpr size_t kFileSize = 3 * crypto::kSegmentSize + 100;

  DamagedStreamTest() : key_(RandomBytes(32, 11)), salt_(RandomBytes(16, 12)), data_(RandomBytes(kFileSize, 13)) {
    auto [file_key, st] = crypto::DeriveStreamKey(key_, salt_);
    EXPECT_TRUE(st.ok());
    file_key_ = file_key;
    plain_ = streamOf(crypto::StreamMetadata("f.bin", kFileSize), data_);
  }

  static std::string streamOf(const std::string& metadata, const std::string& data) {
    std::string s(4, '\0');
    const uint32_t n = static_cast<uint32_t>(metadata.size());
    for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(n >> (24 - 8 * i));
    return s + metadata + data;
  }

  // Piece `index` of `plain` sealed with the given last flag.
  std::string seal(uint64_t index, bool last, std::string_view plain) const {
    auto [cipher, st] = crypto::SegmentCipher::Create(file_key_, true);
    EXPECT_TRUE(st.ok());
    std::string out(plain.size() + 16, '\0');
    auto* p = reinterpret_cast<unsigned char*>(out.data());
    std::memcpy(p, plain.data(), plain.size());
    EXPECT_TRUE(cipher->Seal(index, last, p, plain.size(), p).ok());
    return out;
  }

  // The sealed segments of a plaintext stream, exactly as a sender makes them.
  std::vector<std::string> segments(const std::string& plain) const {
    std::vector<std::string> out;
    for (size_t off = 0, i = 0; off < plain.size(); off += crypto::kSegmentSize, ++i) {
      const size_t n = std::min(crypto::kSegmentSize, plain.size() - off);
      out.push_back(seal(i, off + n == plain.size(), std::string_view(plain).substr(off, n)));
    }
    return out;
  }

  std::string header() const { return std::string(crypto::kStreamMagic) + salt_; }
  std::string body(const std::vector<std::string>& segs) const {
    std::string b = header();
    for (const auto& s : segs) b += s;
    return b;
  }
  std::string flipped(size_t offset) const {
    std::string b = body(segments(plain_));
    b[offset] = static_cast<char>(b[offset] ^ 0x04);
    return b;
  }

  // Serves `served` once and runs `get` on it with `key`; returns the output
  // with the bars taken out and checks that nothing is left in the directory.
  std::string fetch(const std::string& served, const std::string& key, const std::string& what) {
    PeerServer peer([&](const SeenRequest&) { return Reply("200 OK", served); });
    TempDir cwd;
    RunOptions o;
    o.cwd = cwd.path();
    RunResult r = RunProcess({Binary(), "get", "-id", "x", "-key", crypto::KeyText(key), "-host", peer.Url()}, o);
    EXPECT_TRUE(ListDir(cwd.path()).empty()) << what;
    if (r.status == 0) return "status 0: " + r.out;
    return WithoutBars(r.out);
  }

  std::string key_, salt_, data_, file_key_, plain_;
};

TEST_F(DamagedStreamTest, EveryFaultFailsAndLeavesNoFile) {
  const std::string kFailed = "Connecting to Dead Drop...\nDecrypting... \nError: Decryption failed. Incorrect key?\n";
  const std::string kDamaged = "Connecting to Dead Drop...\nDecrypting... \nError: Item damaged: ";
  const std::vector<std::string> good = segments(plain_);
  ASSERT_EQ(good.size(), 4u);
  const size_t seg0 = crypto::kStreamHeaderSize;  // where the first segment starts
  auto without = [&](size_t i) {
    auto s = good;
    s.erase(s.begin() + static_cast<std::ptrdiff_t>(i));
    return s;
  };
  auto swapped = [&](size_t i, size_t j) {
    auto s = good;
    std::swap(s[i], s[j]);
    return s;
  };
  auto with_copy = [&](size_t i) {
    auto s = good;
    s.insert(s.begin() + static_cast<std::ptrdiff_t>(i), good[i]);
    return s;
  };
  // A stream of exactly two whole segments, where a whole last segment can
  // be followed by something.
  std::string exact;
  for (size_t size = 2 * crypto::kSegmentSize - 60; exact.size() != 2 * crypto::kSegmentSize; ++size) {
    exact = streamOf(crypto::StreamMetadata("f", size), RandomBytes(size, 14));
  }
  const std::vector<std::string> whole = segments(exact);
  const std::string lone_tag =
      body({whole[0], seal(1, false, std::string_view(exact).substr(crypto::kSegmentSize)), seal(2, true, "")});
  const std::string long_meta = "{\"filename\":\"" + std::string(16384, 'a') + "\",\"size\":0}";
  const std::string good_body = body(good);

  struct Case {
    std::string what;
    std::string served;
    std::string out;
  } cases[] = {
      // Structure.
      {"magic only", std::string(crypto::kStreamMagic), kDamaged + "too short\n"},
      {"header only", header(), kDamaged + "too short\n"},
      {"header and a lone tag", header() + good[0].substr(0, 16), kDamaged + "too short\n"},
      {"wrong magic", "\x89OMBS2\r\n" + salt_ + good[0], kDamaged + "not a stream\n"},
      {"cut inside the last segment", good_body.substr(0, good_body.size() - 50), kFailed},
      {"last segment dropped", body(without(3)), kDamaged + "cut short\n"},
      {"middle segment dropped", body(without(1)), kFailed},
      {"segments reordered", body(swapped(1, 2)), kFailed},
      {"segment duplicated", body(with_copy(1)), kFailed},
      // A short last segment with more after it is no segment at all.
      {"segment appended", good_body + good[3], kFailed},
      {"byte appended", good_body + "x", kFailed},
      {"whole last segment and a segment after it", body(whole) + whole[1],
       kDamaged + "data after the last segment\n"},
      {"whole last segment and a byte after it", body(whole) + "x", kDamaged + "data after the last segment\n"},
      {"whole segments without a last one", body({whole[0]}), kDamaged + "cut short\n"},
      {"empty last segment", lone_tag, kDamaged + "empty last segment\n"},
      {"metadata too long", body(segments(streamOf(long_meta, ""))), kDamaged + "metadata too long\n"},
      {"metadata not JSON", body(segments(streamOf("{\"filename\":", ""))), kDamaged + "metadata is not JSON\n"},
      {"size larger than the data", body(segments(streamOf(crypto::StreamMetadata("f", 11), "ten bytes!"))),
       kDamaged + "less data than the metadata says\n"},
      {"size smaller than the data", body(segments(streamOf(crypto::StreamMetadata("f", 9), "ten bytes!"))),
       kDamaged + "more data than the metadata says\n"},
      // A flipped bit in each region.
      {"bit in the magic", flipped(3), kDamaged + "not a stream\n"},
      {"bit in the salt", flipped(8 + 5), kFailed},
      {"bit in the length prefix", flipped(seg0 + 1), kFailed},
      {"bit in the metadata", flipped(seg0 + 10), kFailed},
      {"bit in the file data", flipped(seg0 + 1000), kFailed},
      {"bit in the first tag", flipped(seg0 + crypto::kSegmentSize + 3), kFailed},
      {"bit in a middle segment", flipped(seg0 + crypto::kSealedSegmentSize + 7), kFailed},
      {"bit in the last tag", flipped(good_body.size() - 1), kFailed},
  };
  for (const Case& c : cases) EXPECT_EQ(fetch(c.served, key_, c.what), c.out) << c.what;

  // A key of another drop opens nothing.
  EXPECT_EQ(fetch(good_body, RandomBytes(32, 99), "wrong key"), kFailed);
  // And the untouched body opens, so that the faults above are the only cause.
  PeerServer peer([&](const SeenRequest&) { return Reply("200 OK", good_body); });
  TempDir cwd;
  RunOptions o;
  o.cwd = cwd.path();
  RunResult r = RunProcess({Binary(), "get", "-id", "x", "-key", crypto::KeyText(key_), "-host", peer.Url()}, o);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(ReadFile(cwd.File("downloaded_f.bin")), data_);
  EXPECT_EQ(ListDir(cwd.path()), std::vector<std::string>{"downloaded_f.bin"});
}

TEST_F(DamagedStreamTest, ABodyCutShortOnTheWireIsAConnectionError) {
  const std::string good_body = body(segments(plain_));
  // The reply announces the whole length but breaks off after half of it.
  const std::string reply = Reply("200 OK", good_body);
  PeerServer peer([&](const SeenRequest&) { return reply.substr(0, reply.size() - good_body.size() / 2); });
  TempDir cwd;
  RunOptions o;
  o.cwd = cwd.path();
  RunResult r = RunProcess({Binary(), "get", "-id", "x", "-key", crypto::KeyText(key_), "-host", peer.Url()}, o);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(WithoutBars(r.out).substr(0, 45), "Connecting to Dead Drop...\n\nConnection error:");
  EXPECT_TRUE(ListDir(cwd.path()).empty());
}

// ---------------------------------------------------------------------------
// Against the independent implementation.

class StreamInteropE2eTest : public StreamDropTest {
 protected:
  void SetUp() override {
    if (::access(kPython, X_OK) != 0) GTEST_SKIP() << "no " << kPython << " (install python3-cryptography)";
  }
  static std::string Script() { return std::string(OMBRIX_SOURCE_DIR) + "/tests/interop/stream_form.py"; }
};

TEST_F(StreamInteropE2eTest, BodySealedApartOpensWithGet) {
  const std::string key = RandomBytes(32, 21);
  const std::string data = RandomBytes(3 * 65536 + 17, 22);
  WriteFile(dir_.File("plain.bin"), data);
  RunResult sealed =
      RunProcess({kPython, Script(), "seal", Hex(key), "from python.txt", dir_.File("plain.bin"), dir_.File("body")});
  ASSERT_EQ(sealed.status, 0) << sealed.err;
  // Uploaded as any other client could, without a verifier.
  std::string id = server_.Upload(ReadFile(dir_.File("body")));
  RunResult r = Get(id, crypto::KeyText(key));
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(WithoutBars(r.out), "Connecting to Dead Drop...\nDecrypting... Done.\n\n[SUCCESS] Saved as: "
                                "downloaded_from python.txt\n");
  EXPECT_EQ(ReadFile(Receiver("downloaded_from python.txt")), data);
}

TEST_F(StreamInteropE2eTest, BodyFromSendOpensApart) {
  const std::string data = RandomBytes(2 * 65536 + 5, 23);
  WriteFile(Sender("to python.bin"), data);
  Drop d = SendStreamOk("to python.bin", data.size(), {"-stream"});
  auto [key, st] = crypto::ParseKeyText(d.key);
  ASSERT_TRUE(st.ok());
  RunResult opened = RunProcess(
      {kPython, Script(), "open", Hex(key), server_.storage() + "/" + d.id, dir_.File("opened.bin")});
  EXPECT_EQ(opened.status, 0) << opened.err;
  EXPECT_EQ(opened.out, "to python.bin\n");
  EXPECT_EQ(ReadFile(dir_.File("opened.bin")), data);
}

// A stream sealed without its length (from a pipe) opens in the second
// implementation too, whose reading of the format is its own.
TEST_F(StreamInteropE2eTest, PipedBodyFromSendOpensApart) {
  const std::string data = RandomBytes(3 * 65536 + 11, 24);
  RunOptions o;
  o.cwd = dir_.File("sender");
  o.stdin_data = data;
  RunResult s = RunProcess({Binary(), "send", "-file", "-", "-name", "piped.bin", "-host", Host()}, o);
  ASSERT_EQ(s.status, 0) << s.out;
  auto [key, st] = crypto::ParseKeyText(LineAfter(s.out, "KEY: "));
  ASSERT_TRUE(st.ok());
  RunResult opened = RunProcess({kPython, Script(), "open", Hex(key),
                                 server_.storage() + "/" + LineAfter(s.out, "ID:  "), dir_.File("opened.bin")});
  EXPECT_EQ(opened.status, 0) << opened.err;
  EXPECT_EQ(opened.out, "piped.bin\n");
  EXPECT_EQ(ReadFile(dir_.File("opened.bin")), data);
}

}  // namespace
}  // namespace ombrix::testing
