// The command line as used day to day, through the built binary against a
// real server: pipes in and out, a chosen output path, OMBRIX_HOST, folders
// and the archives a hostile sender could make of them.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "crypto/envelope.h"
#include "crypto/stream.h"
#include "tests/drop_server.h"
#include "tests/expected_output.h"
#include "tests/harness.h"

namespace ombrix::testing {
namespace {

// `out` without its progress drawings, and without the newline that ends
// the last one.
std::string WithoutBars(const std::string& out) {
  static const std::string kStart = "\r\x1b[36mProgress: ", kEnd = "\x1b[0m";
  std::string rest;
  size_t pos = 0;
  for (size_t bar; (bar = out.find(kStart, pos)) != std::string::npos;) {
    rest.append(out, pos, bar - pos);
    size_t end = out.find(kEnd, bar);
    if (end == std::string::npos) return rest + out.substr(bar);
    pos = end + kEnd.size();
    if (out.compare(pos, 3, "\x1b[K") == 0) pos += 3;
    if (out.compare(pos, 1, "\n") == 0 && out.compare(pos + 1, kStart.size(), kStart) != 0) ++pos;
  }
  return rest + out.substr(pos);
}

class DailyUseTest : public ::testing::Test {
 protected:
  DailyUseTest() {
    for (const char* d : {"sender", "receiver", "outside"}) mkdir(dir_.File(d).c_str(), 0755);
  }

  std::string Host() { return server_.process().Url(); }
  std::string Sender(const std::string& name = "") const { return dir_.File("sender") + (name.empty() ? "" : "/" + name); }
  std::string Receiver(const std::string& name = "") const {
    return dir_.File("receiver") + (name.empty() ? "" : "/" + name);
  }

  RunResult Run(std::vector<std::string> args, const std::string& cwd, std::vector<std::string> env = {},
                std::string stdin_data = "") {
    args.insert(args.begin(), Binary());
    RunOptions o;
    o.cwd = cwd;
    o.env = std::move(env);
    o.stdin_data = std::move(stdin_data);
    return RunProcess(args, o);
  }

  struct Drop {
    std::string id, key;
  };
  Drop Sent(const RunResult& r) { return {LineAfter(r.out, "ID:  "), LineAfter(r.out, "KEY: ")}; }

  TempDir dir_;
  DropServer server_{"\"max_file_size\":104857600,\"retention\":\"24h\""};
};

// ---------------------------------------------------------------------------
// Pipes and -o

TEST_F(DailyUseTest, StandardInputOfAnySizeGoesInTheStreamForm) {
  struct Case {
    size_t size;
    std::string file;
    std::vector<std::string> name_flags;
    std::string name;
  } cases[] = {
      {0, "-", {}, "stdin"},
      {1 << 20, "-", {"-name", "one.bin"}, "one.bin"},
      {50 << 20, "-", {"-name", "dir.tar"}, "dir.tar"},
      // A pipe named by its path, larger than the first form takes.
      {12 << 20, "/dev/stdin", {}, "stdin"},
  };
  for (const Case& c : cases) {
    const std::string data = RandomBytes(c.size, static_cast<unsigned>(c.size) + 3);
    std::vector<std::string> args = {"send", "-file", c.file, "-host", Host()};
    args.insert(args.end(), c.name_flags.begin(), c.name_flags.end());
    RunResult s = Run(args, Sender(), {}, data);
    ASSERT_EQ(s.status, 0) << c.size << s.out;
    const Drop d = Sent(s);
    EXPECT_EQ(WithoutBars(s.out),
              "Reading " + c.name + "...\nSealing and uploading to Dead Drop...\n" + ResultBlock(Host(), d.id, d.key))
        << c.size;
    // Without -o the file lands as it always did, under the name given.
    RunResult g = Run({"get", "-id", d.id, "-key", d.key, "-host", Host()}, Receiver());
    EXPECT_EQ(g.status, 0) << c.size << g.out;
    EXPECT_EQ(g.out.substr(g.out.rfind("[SUCCESS]")), "[SUCCESS] Saved as: downloaded_" + c.name + "\n") << c.size;
    EXPECT_TRUE(ReadFile(Receiver("downloaded_" + c.name)) == data) << c.size;
  }
}

// A pipe named by its path that ends within 10 MiB goes in the first form,
// with the very output of a file of that size.
TEST_F(DailyUseTest, SmallPipeByItsPathKeepsTheFirstForm) {
  const std::string data = RandomBytes(3000, 6);
  RunResult s = Run({"send", "-file", "/dev/stdin", "-host", Host()}, Sender(), {}, data);
  ASSERT_EQ(s.status, 0) << s.out;
  const Drop d = Sent(s);
  EXPECT_EQ(s.out, SendOutput("stdin", EnvelopeLength("stdin", data), d.id, d.key, Host()));
  RunResult g = Run({"get", "-id", d.id, "-key", d.key, "-host", Host(), "-o", "-"}, Receiver());
  EXPECT_EQ(g.status, 0);
  EXPECT_TRUE(g.out == data);
}

// A pipe has no length to check before sealing: it stops once its sealed
// bytes pass the server's limit, and nothing is stored.
TEST_F(DailyUseTest, StandardInputOverTheLimitStopsAtTheLimit) {
  DropServer small("\"max_file_size\":1048576,\"retention\":\"24h\"");
  RunResult s = Run({"send", "-file", "-", "-host", small.process().Url()}, Sender(), {}, RandomBytes(3 << 20, 4));
  EXPECT_EQ(s.status, 1);
  EXPECT_EQ(WithoutBars(s.out), "Reading stdin...\nSealing and uploading to Dead Drop...\n"
                                "\nError: This server takes drops of at most 1.0 MiB; stdin would be larger than that sealed.\n");
  EXPECT_EQ(s.out.find("KEY:"), std::string::npos);
  EXPECT_TRUE(small.Stored().empty());
}

TEST_F(DailyUseTest, OutputToAPathAndToStandardOutput) {
  const std::string small = RandomBytes(3000, 1), large = RandomBytes(12 << 20, 2);
  WriteFile(Sender("small.bin"), small);
  WriteFile(Sender("large.bin"), large);
  mkdir(dir_.File("outside/into").c_str(), 0755);
  // A symbolic link at the path is replaced, its target left alone.
  WriteFile(dir_.File("outside/target"), "untouched");
  ASSERT_EQ(symlink(dir_.File("outside/target").c_str(), dir_.File("outside/link").c_str()), 0);
  struct Case {
    std::string file, output, saved_as;
  } cases[] = {
      {"small.bin", dir_.File("outside/chosen.bin"), dir_.File("outside/chosen.bin")},
      {"large.bin", dir_.File("outside/chosen-large.bin"), dir_.File("outside/chosen-large.bin")},
      {"small.bin", dir_.File("outside/link"), dir_.File("outside/link")},
      {"large.bin", dir_.File("outside/into"), dir_.File("outside/into/downloaded_large.bin")},
      {"small.bin", "relative.bin", Receiver("relative.bin")},
  };
  for (const Case& c : cases) {
    RunResult s = Run({"send", "-file", c.file, "-host", Host()}, Sender());
    ASSERT_EQ(s.status, 0) << s.out;
    const Drop d = Sent(s);
    RunResult g = Run({"get", "-id", d.id, "-key", d.key, "-host", Host(), "-o", c.output}, Receiver());
    EXPECT_EQ(g.status, 0) << c.output << g.out;
    EXPECT_EQ(g.out.substr(g.out.rfind("[SUCCESS]")), "[SUCCESS] Saved as: " + c.output.substr(0, c.output.size()) +
                                                          (c.output.find("into") != std::string::npos
                                                               ? "/downloaded_large.bin"
                                                               : "") +
                                                          "\n")
        << c.output;
    EXPECT_TRUE(ReadFile(c.saved_as) == (c.file == "small.bin" ? small : large)) << c.output;
  }
  // A path that cannot take the file is refused before the fetch, which
  // would burn the item: it is still there afterwards.
  {
    RunResult s = Run({"send", "-file", "large.bin", "-host", Host()}, Sender());
    const Drop d = Sent(s);
    const std::string nowhere = dir_.File("missing/dir/x.bin");
    RunResult g = Run({"get", "-id", d.id, "-key", d.key, "-host", Host(), "-o", nowhere}, Receiver());
    EXPECT_EQ(g.status, 1);
    EXPECT_EQ(g.out, "Error writing file: open " + nowhere + ": no such file or directory\n");
    RunResult again = Run({"get", "-id", d.id, "-key", d.key, "-host", Host(), "-o", "-"}, Receiver());
    EXPECT_EQ(again.status, 0);
    EXPECT_TRUE(again.out == large);
  }
  struct stat st;
  ASSERT_EQ(lstat(dir_.File("outside/link").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(ReadFile(dir_.File("outside/target")), "untouched");
  // No temporaries are left anywhere, and nothing landed in the receiver's
  // directory but the one file asked for there.
  EXPECT_EQ(ListDir(Receiver()), std::vector<std::string>{"relative.bin"});
  EXPECT_EQ(ListDir(dir_.File("outside")),
            (std::vector<std::string>{"chosen-large.bin", "chosen.bin", "into", "link", "target"}));

  // "-o -": the file alone on standard output, every other line on standard
  // error; both forms, and through a shell pipe into cmp.
  for (const std::string file : {"small.bin", "large.bin"}) {
    RunResult s = Run({"send", "-file", file, "-host", Host()}, Sender());
    const Drop d = Sent(s);
    RunResult g = Run({"get", "-id", d.id, "-key", d.key, "-host", Host(), "-o", "-"}, Receiver());
    EXPECT_EQ(g.status, 0) << file;
    EXPECT_TRUE(g.out == (file == "small.bin" ? small : large)) << file;
    EXPECT_EQ(WithoutBars(g.err), "Connecting to Dead Drop...\nDecrypting... Done.\n\n[SUCCESS] Written to standard output\n")
        << file;
    RunResult again = Run({"send", "-file", file, "-host", Host()}, Sender());
    const Drop p = Sent(again);
    RunResult piped = RunProcess({"/bin/sh", "-c",
                                  "\"$0\" get -id \"$1\" -key \"$2\" -host \"$3\" -o - | cmp - \"$4\"", Binary(), p.id,
                                  p.key, Host(), Sender(file)});
    EXPECT_EQ(piped.status, 0) << file << piped.out << piped.err;
  }
  EXPECT_EQ(ListDir(Receiver()), std::vector<std::string>{"relative.bin"});
}

// ---------------------------------------------------------------------------
// The server from the environment

TEST_F(DailyUseTest, HostFromTheEnvironmentAndTheFlagWins) {
  WriteFile(Sender("env.txt"), "from the environment");
  const std::vector<std::string> env = {"OMBRIX_HOST=" + Host()};
  RunResult s = Run({"send", "-file", "env.txt"}, Sender(), env);
  ASSERT_EQ(s.status, 0) << s.out;
  const Drop d = Sent(s);
  // The line names the server: the recipient's environment may differ.
  EXPECT_EQ(LineAfter(s.out, "To retrieve:\n"), "ombrix get -host " + Host() + " -id " + d.id + " -key " + d.key);
  RunResult g = Run({"get", "-id", d.id, "-key", d.key}, Receiver(), env);
  EXPECT_EQ(g.status, 0) << g.out;
  EXPECT_EQ(ReadFile(Receiver("downloaded_env.txt")), "from the environment");
  // A -host flag wins over the environment.
  const std::vector<std::string> nowhere = {"OMBRIX_HOST=http://127.0.0.1:1"};
  RunResult s2 = Run({"send", "-file", "env.txt", "-host", Host()}, Sender(), nowhere);
  EXPECT_EQ(s2.status, 0) << s2.out;
  const Drop d2 = Sent(s2);
  RunResult g2 = Run({"get", "-id", d2.id, "-key", d2.key}, Receiver(), nowhere);
  EXPECT_EQ(g2.status, 1);
  EXPECT_EQ(g2.out, "Connecting to Dead Drop...\nConnection error: Get \"http://127.0.0.1:1/download/" + d2.id +
                        "\": connect to 127.0.0.1 port 1: connection refused\n");
  RunResult g3 = Run({"get", "-id", d2.id, "-key", d2.key, "-host", Host()}, Receiver(), nowhere);
  EXPECT_EQ(g3.status, 0) << g3.out;
}

TEST_F(DailyUseTest, IdentifierInUpperCaseIsLowercased) {
  WriteFile(Sender("case.txt"), "any case");
  RunResult s = Run({"send", "-file", "case.txt", "-host", Host()}, Sender());
  const Drop d = Sent(s);
  std::string upper = d.id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_NE(upper, d.id);
  RunResult g = Run({"get", "-id", upper, "-key", d.key, "-host", Host()}, Receiver());
  EXPECT_EQ(g.status, 0) << g.out;
  EXPECT_EQ(ReadFile(Receiver("downloaded_case.txt")), "any case");
}

// ---------------------------------------------------------------------------
// Folders

TEST_F(DailyUseTest, FolderRoundTrip) {
  const std::string root = Sender("project");
  for (const char* d : {"project", "project/sub", "project/sub/deeper", "project/empty"}) {
    mkdir(Sender(d).c_str(), 0755);
  }
  const std::string big = RandomBytes(300000, 5);
  WriteFile(root + "/two words.txt", "spaced name");
  WriteFile(root + "/zero", "");
  WriteFile(root + "/sub/deeper/big.bin", big);
  ASSERT_EQ(symlink("two words.txt", (root + "/link").c_str()), 0);
  ASSERT_EQ(symlink("../zero", (root + "/sub/up").c_str()), 0);
  chmod((root + "/zero").c_str(), 0600);

  RunResult s = Run({"send", "-file", "project/", "-host", Host()}, Sender());
  ASSERT_EQ(s.status, 0) << s.out << s.err;
  const Drop d = Sent(s);
  EXPECT_EQ(WithoutBars(s.out),
            "Reading project...\nSealing and uploading to Dead Drop...\n" + ResultBlock(Host(), d.id, d.key));
  RunResult g = Run({"get", "-id", d.id, "-key", d.key, "-host", Host()}, Receiver());
  ASSERT_EQ(g.status, 0) << g.out;
  EXPECT_EQ(g.out.substr(g.out.rfind("[SUCCESS]")), "[SUCCESS] Saved as: downloaded_project/\n");
  const std::string got = Receiver("downloaded_project");
  EXPECT_EQ(ListDir(got), (std::vector<std::string>{"empty", "link", "sub", "two words.txt", "zero"}));
  EXPECT_EQ(ListDir(got + "/empty"), std::vector<std::string>{});
  EXPECT_EQ(ReadFile(got + "/two words.txt"), "spaced name");
  EXPECT_TRUE(ReadFile(got + "/sub/deeper/big.bin") == big);
  struct stat st;
  ASSERT_EQ(lstat((got + "/zero").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  char target[64] = {};
  ASSERT_GT(readlink((got + "/link").c_str(), target, sizeof target - 1), 0);
  EXPECT_STREQ(target, "two words.txt");
  std::memset(target, 0, sizeof target);
  ASSERT_GT(readlink((got + "/sub/up").c_str(), target, sizeof target - 1), 0);
  EXPECT_STREQ(target, "../zero");
  // The folder itself gets what mkdir gives it.
  ASSERT_EQ(stat(got.c_str(), &st), 0);
  mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0777 & ~mask);
  EXPECT_EQ(ListDir(Receiver()), std::vector<std::string>{"downloaded_project"});

  // "-o -" gives the archive as it is: tar reads it back.
  RunResult s2 = Run({"send", "-file", "project", "-host", Host()}, Sender());
  const Drop d2 = Sent(s2);
  RunResult listed = RunProcess({"/bin/sh", "-c", "\"$0\" get -id \"$1\" -key \"$2\" -host \"$3\" -o - | tar -tf - | sort",
                                 Binary(), d2.id, d2.key, Host()});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.out,
            "empty/\nlink\nsub/\nsub/deeper/\nsub/deeper/big.bin\nsub/up\ntwo words.txt\nzero\n");

  // A folder whose name is taken is kept as its archive, not lost.
  RunResult s3 = Run({"send", "-file", "project", "-host", Host()}, Sender());
  const Drop d3 = Sent(s3);
  RunResult taken = Run({"get", "-id", d3.id, "-key", d3.key, "-host", Host()}, Receiver());
  EXPECT_EQ(taken.status, 1);
  EXPECT_EQ(taken.out.substr(taken.out.rfind("Error")),
            "Error: downloaded_project exists already; the folder is saved as its archive downloaded_project.tar\n");
  EXPECT_EQ(ListDir(Receiver()), (std::vector<std::string>{"downloaded_project", "downloaded_project.tar"}));
}

// What a tar cannot hold stops the folder on the sender's side, before the
// body is whole, so the server keeps nothing.
TEST_F(DailyUseTest, FolderWithAFifoIsNotSent) {
  mkdir(Sender("odd").c_str(), 0755);
  WriteFile(Sender("odd/a.txt"), "a");
  ASSERT_EQ(mkfifo(Sender("odd/pipe").c_str(), 0644), 0);
  RunResult s = Run({"send", "-file", "odd", "-host", Host()}, Sender());
  EXPECT_EQ(s.status, 1);
  EXPECT_EQ(WithoutBars(s.out), "Reading odd...\nSealing and uploading to Dead Drop...\n"
                                "\nError: Could not read file: read odd/pipe: not a file, directory or link\n");
  EXPECT_TRUE(server_.Stored().empty());
}

// An archive as a hostile sender could make it.
struct Entry {
  std::string path;
  mode_t type = AE_IFREG;
  std::string link;      // a symbolic link's target
  std::string hardlink;  // a hard link's target
  std::string data;
};

Entry File(std::string path, std::string data = "x") { return {std::move(path), AE_IFREG, "", "", std::move(data)}; }
Entry Dir(std::string path) { return {std::move(path), AE_IFDIR, "", "", ""}; }
Entry Link(std::string path, std::string target) { return {std::move(path), AE_IFLNK, std::move(target), "", ""}; }
Entry HardLink(std::string path, std::string target) { return {std::move(path), AE_IFREG, "", std::move(target), ""}; }
Entry Special(std::string path, mode_t type) { return {std::move(path), type, "", "", ""}; }

la_ssize_t appendTo(archive*, void* out, const void* buf, size_t n) {
  static_cast<std::string*>(out)->append(static_cast<const char*>(buf), n);
  return static_cast<la_ssize_t>(n);
}

std::string MakeTar(const std::vector<Entry>& entries) {
  std::string out;
  archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  archive_write_set_bytes_in_last_block(a, 1);
  EXPECT_EQ(archive_write_open(a, &out, nullptr, appendTo, nullptr), ARCHIVE_OK);
  for (const Entry& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.path.c_str());
    archive_entry_set_filetype(entry, e.type);
    archive_entry_set_perm(entry, e.type == AE_IFDIR ? 0755 : 0644);
    if (!e.link.empty()) archive_entry_set_symlink(entry, e.link.c_str());
    if (!e.hardlink.empty()) archive_entry_set_hardlink(entry, e.hardlink.c_str());
    if (e.type == AE_IFCHR) archive_entry_set_rdev(entry, makedev(1, 3));
    archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
    EXPECT_EQ(archive_write_header(a, entry), ARCHIVE_OK) << e.path;
    if (!e.data.empty()) archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// The stream-form body of `tar` as a folder named `name`, under `key`.
std::string SealFolder(const std::string& key, const std::string& name, const std::string& tar) {
  size_t pos = 0;
  auto [sealer, st] = crypto::StreamSealer::CreateUnsized(key, name, true, [&](char* buf, size_t n) {
    const size_t m = std::min(n, tar.size() - pos);
    std::memcpy(buf, tar.data() + pos, m);
    pos += m;
    return base::Result<size_t>(m);
  });
  EXPECT_TRUE(st.ok());
  std::string body;
  char buf[65536];
  for (;;) {
    auto [n, rst] = sealer->Read(buf, sizeof buf);
    EXPECT_TRUE(rst.ok());
    if (!rst.ok() || n == 0) break;
    body.append(buf, n);
  }
  return body;
}

TEST_F(DailyUseTest, HostileArchivesAreRefusedWholeAndWriteNothing) {
  const std::string outside = dir_.File("outside");
  const Entry ok = File("ok.txt", "harmless");
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    std::string error;
  } cases[] = {
      {"absolute path", {ok, File(outside + "/abs.txt")},
       "refused the folder: " + outside + "/abs.txt: an absolute path or one through \"..\""},
      {"dot-dot", {ok, File("../escape.txt")},
       "refused the folder: ../escape.txt: an absolute path or one through \"..\""},
      {"dot-dot inside", {ok, File("a/../../escape.txt")},
       "refused the folder: a/../../escape.txt: an absolute path or one through \"..\""},
      {"link out, then a file through it",
       {ok, Link("out", outside), File("out/through.txt")},
       "refused the folder: out: a link that points outside"},
      {"relative link that climbs out", {ok, Dir("sub"), Link("sub/up", "../../outside")},
       "refused the folder: sub/up: a link that points outside"},
      {"hard link to a file outside", {ok, HardLink("passwd", "/etc/passwd")},
       "refused the folder: passwd: a link to a file outside"},
      {"device file", {ok, Special("null", AE_IFCHR)}, "refused the folder: null: a device, FIFO or socket"},
      {"fifo", {ok, Special("pipe", AE_IFIFO)}, "refused the folder: pipe: a device, FIFO or socket"},
  };
  for (const Case& c : cases) {
    auto [key, kst] = crypto::GenerateKey();
    ASSERT_TRUE(kst.ok());
    const std::string id = server_.Upload(SealFolder(key, "evil", MakeTar(c.entries)));
    ASSERT_FALSE(id.empty()) << c.name;
    RunResult g = Run({"get", "-id", id, "-key", crypto::KeyText(key), "-host", Host()}, Receiver());
    EXPECT_EQ(g.status, 1) << c.name;
    EXPECT_EQ(g.out.substr(g.out.find("Decrypting")), "Decrypting... Done.\nError: " + c.error + "\n") << c.name;
    EXPECT_EQ(ListDir(Receiver()), std::vector<std::string>{}) << c.name;
    EXPECT_EQ(ListDir(outside), std::vector<std::string>{}) << c.name;
    EXPECT_FALSE(FileExists(dir_.File("escape.txt"))) << c.name;
  }
  // The same archive made harmless opens.
  auto [key, kst] = crypto::GenerateKey();
  const std::string id = server_.Upload(SealFolder(key, "fine", MakeTar({ok, Dir("sub"), Link("sub/l", "../ok.txt")})));
  RunResult g = Run({"get", "-id", id, "-key", crypto::KeyText(key), "-host", Host()}, Receiver());
  EXPECT_EQ(g.status, 0) << g.out;
  EXPECT_EQ(ReadFile(Receiver("downloaded_fine/sub/l")), "harmless");
}

}  // namespace
}  // namespace ombrix::testing
