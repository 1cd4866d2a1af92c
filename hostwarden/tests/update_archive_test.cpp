// labels: unit hostwarden_update

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "hostwarden/tests/update_test_support.hpp"
#include "hostwarden/update_archive.hpp"
#include "testing/log_capture.hpp"
#include "testing/temp_dir.hpp"
#include "testing/update_archive.hpp"

// A namespace of its own: this file shares a unity batch with the other tests of its folder.
namespace update_archive_test {

using namespace vardel::hostwarden;
namespace fs = std::filesystem;
namespace t = vardel::testing;
using ::testing::HasSubstr;
using vardel::log::Level;

using vardel::hostwarden::testing::snapshot;

namespace {

// Log assertions match on this target together with level and text, so a message logged under
// another target does not satisfy them.
constexpr std::string_view kTarget = "hostwarden::update";

// Missing parent folders are made first, so one call can place a file such as "ex/lib/b" in an
// empty temp folder.
void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  t::write_file(path, text);
}

// Every path below `root` with what it is: kind, permission bits, content or link target.
struct Fd {
  // A failed open leaves -1 here, which the destructor leaves alone. Tests hand on the bare
  // number, so the Fd has to outlive the call that reads from it.
  explicit Fd(const fs::path& path) : fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int fd;
};

// Packs the members into a real archive and scans it through a descriptor. The Fd is declared
// after the TempDir and is therefore closed before the folder object goes away.
std::expected<Metadata, MainError> scan(const std::vector<t::ArchiveMember>& members) {
  t::TempDir dir;
  t::make_update_archive(dir / "a.tar.xz", members);
  Fd fd(dir / "a.tar.xz");
  return metadata_from_archive(fd.fd);
}

}  // namespace

// ---- tree hash -------------------------------------------------------------------------------------

TEST(TreeHash, GoldenValuesAndOrder) {
  t::TempDir dir;
  write(dir / "ex/a.sh", "x");
  write(dir / "ex/lib/b", "yz");
  // Both values were taken with sha256sum over the framed bytes.
  EXPECT_EQ(tree_hash(dir / "ex", "P", metadata_default_unhashed()),
            "b42e061c79a19be98445081a4a22825bfdc2f90d3cef08c9fe7229035ef9ba83");
  // A folder without files is no error. With no path or content to frame, the digest covers the
  // product alone, here the single byte "P".
  fs::create_directories(dir / "empty");
  EXPECT_EQ(tree_hash(dir / "empty", "P", metadata_default_unhashed()),
            "5c62e091b8c0565f1bafad0dad5934276143ae2ccef7a5381e8ada5b1a8d26d2");

  // The dot sorts before the slash: lib.txt comes before lib/b.
  write(dir / "ex/lib.txt", "q");
  // Ordering is by the whole relative path, not folder by folder. Sorting each folder's names
  // would put "lib" ahead of "lib.txt", so lib/b would be hashed first and the digest would
  // change.
  auto files = tree_hash_files(dir / "ex", metadata_default_unhashed());
  std::vector<std::string> names;
  for (const auto& f : files) names.push_back(f.relative);
  EXPECT_EQ(names, (std::vector<std::string>{"a.sh", "lib.txt", "lib/b"}));
  EXPECT_EQ(tree_hash(dir / "ex", "P", metadata_default_unhashed()),
            t::members_tree_hash({t::file("a.sh", "x"), t::file("lib/b", "yz"), t::file("lib.txt", "q")}, "P"));
}

// An unhashed entry is compared with the full relative path, never the bare file name. The default
// set drops the top info.json but keeps sub/info.json, and naming "sub/info.json" does the
// reverse.
TEST(TreeHash, UnhashedPathsAreMatchedExactly) {
  t::TempDir dir;
  write(dir / "info.json", "{}");
  write(dir / "version.txt", "1");
  write(dir / "sub/info.json", "inner");
  write(dir / "a", "x");
  // The names are kept in the order tree_hash_files gives them, so the comparisons below check
  // order as well as selection.
  auto names = [&](const std::set<std::string>& unhashed) {
    std::vector<std::string> out;
    for (const auto& f : tree_hash_files(dir.path(), unhashed)) out.push_back(f.relative);
    return out;
  };
  EXPECT_EQ(names(metadata_default_unhashed()), (std::vector<std::string>{"a", "sub/info.json"}));
  EXPECT_EQ(names({}), (std::vector<std::string>{"a", "info.json", "sub/info.json", "version.txt"}));
  EXPECT_EQ(names({"sub/info.json"}), (std::vector<std::string>{"a", "info.json", "version.txt"}));
}

TEST(TreeHash, LinksToRegularFilesCountWhereverTheyLead) {
  t::TempDir dir;
  write(dir / "outside", "secret");
  write(dir / "tree/real", "yz");
  fs::create_symlink("real", dir / "tree/inner");
  fs::create_symlink(dir / "outside", dir / "tree/outer");
  // Reading /dev/zero never ends, and opening a FIFO for reading blocks while nobody writes to it.
  // The kind of a link's target must therefore be known before its content is read, or this test
  // hangs instead of failing.
  fs::create_symlink("/dev/zero", dir / "tree/zero");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_symlink(dir / "fifo", dir / "tree/fifo");
  fs::create_symlink("missing", dir / "tree/dangling");
  // The folder d is empty, so this checks that dirlink itself is not listed as if it were a file.
  fs::create_directories(dir / "tree/d");
  fs::create_symlink(dir / "tree/d", dir / "tree/dirlink");
  std::vector<std::string> names;
  for (const auto& f : tree_hash_files(dir / "tree", {})) names.push_back(f.relative);
  // Devices, FIFOs, dangling links and links to folders are left out.
  EXPECT_EQ(names, (std::vector<std::string>{"inner", "outer", "real"}));
  // A link contributes its target's bytes, also one that leads outside the folder.
  EXPECT_EQ(tree_hash(dir / "tree", "P", {}),
            t::members_tree_hash({t::file("inner", "yz"), t::file("outer", "secret"), t::file("real", "yz")}, "P", {}));
}

TEST(TreeHash, AnArchiveWithAnAbsoluteLinkToARegularFile) {
  t::TempDir dir;
  // The link's target lies outside the archive; only its bytes count, not where it lies.
  write(dir / "usr/bin/python3", "py");
  // The link holds an absolute path inside the temp folder, which differs from run to run. A fixed
  // digest is possible only because the target's path stays out of the hash.
  const std::vector<t::ArchiveMember> members = {t::file("a.sh", "x"),
                                                 t::symlink("python", (dir / "usr/bin/python3").string())};
  t::make_update_archive(dir / "a.tar.xz", members);
  Fd fd(dir / "a.tar.xz");
  auto unpacked = unpack_archive(fd.fd, dir / "ex");
  ASSERT_TRUE(unpacked) << unpacked.error().display();
  // Made with: printf '\0a.sh\0x\0python\0pyP' | sha256sum
  // (NUL, path, NUL, content for a.sh and then for the link with its target's bytes; the product P).
  constexpr std::string_view kGolden = "e5caa8392a9bfd0bc22778d87cba443f7d84842acf7d6450d6f0e3d8a24ed642";
  EXPECT_EQ(tree_hash(dir / "ex", "P", metadata_default_unhashed()), kGolden);
  // The archive builder of the tests hashes the same way.
  EXPECT_EQ(t::members_tree_hash(members, "P"), kGolden);
}

TEST(TreeHash, WalkProblemsAreLoggedAndTheWalkGoesOn) {
  t::TempDir dir;
  write(dir / "tree/a", "1");
  // By name, "a" sorts before the long folder of d's and "z" after it, so a walk in name order
  // that gave up at the folder would lose "z".
  write(dir / "tree/z", "2");
  // A folder nested past the longest path the system takes: listing it fails, as an unreadable
  // folder does (and unlike one, also for root). Made and removed through descriptors, since no
  // path reaches its bottom.
  const std::string name(250, 'd');
  // chain[0] is the tree folder and each later descriptor is the child of the one before it.
  // Working relative to the last descriptor keeps every path passed to the system short.
  std::vector<int> chain{::open((dir / "tree").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  // `length` is the path length of the folder held by chain.back(), and each round adds 251: a
  // slash and 250 letters. With a PATH_MAX of 4096 and a starting path of 20 characters, the loop
  // runs 18 times and ends at 20 + 18 * 251 = 4538, past the bound of 4396.
  for (std::size_t length = (dir / "tree").string().size(); length <= PATH_MAX + 300; length += name.size() + 1) {
    ASSERT_EQ(::mkdirat(chain.back(), name.c_str(), 0755), 0);
    chain.push_back(::openat(chain.back(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_GE(chain.back(), 0);
  }
  // One assertion covers both calls: if openat fails it returns -1, and closing -1 fails too.
  ASSERT_EQ(::close(::openat(chain.back(), "deep", O_WRONLY | O_CREAT | O_CLOEXEC, 0644)), 0);
  // Holds references to chain and name and is declared after them and after dir, so it runs while
  // both still exist and before the temp folder object is destroyed.
  struct Cleanup {
    std::vector<int>& chain;
    const std::string& name;
    ~Cleanup() {
      ::unlinkat(chain.back(), "deep", 0);
      // A folder can be removed only when it is empty, so removal starts at the bottom. chain[i -
      // 1] must still be open at that point, because the child's name is resolved against it.
      for (std::size_t i = chain.size() - 1; i > 0; --i) {
        ::close(chain[i]);
        ::unlinkat(chain[i - 1], name.c_str(), AT_REMOVEDIR);
      }
      ::close(chain[0]);
    }
  } cleanup{chain, name};
  t::LogCapture logs;
  std::vector<std::string> names;
  for (const auto& f : tree_hash_files(dir / "tree", {})) names.push_back(f.relative);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "z"}));
  // The walk may log more than one event, so a single matching warning is enough. The ending is
  // the system's text for ENAMETOOLONG, which ties the warning to the nested folder.
  bool warned = false;
  for (const auto& e : logs.events_for(kTarget)) {
    warned |= e.level == Level::Warn && e.message.starts_with("Problem while walking directory: ") &&
              e.message.ends_with("File name too long");
  }
  EXPECT_TRUE(warned);
  // The folder that cannot be listed adds nothing to the digest and does not make tree_hash fail.
  // A file that is listed but cannot be read does fail it, as the next test shows.
  EXPECT_EQ(tree_hash(dir / "tree", "P", {}), t::members_tree_hash({t::file("a", "1"), t::file("z", "2")}, "P", {}));
}

TEST(TreeHash, UnreadableFileFailsWithIoError) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  t::TempDir dir;
  write(dir / "a", "x");
  fs::permissions(dir / "a", fs::perms::none);
  auto hash = tree_hash(dir.path(), "P", {});
  ASSERT_FALSE(hash);
  EXPECT_EQ(hash.error().kind(), MainError::Kind::IoError);
}

// "abc" is a standard SHA-256 test input, so the digest is checked against a value from outside
// this code. A missing file yields an error that carries the system's text and number, not an
// empty digest.
TEST(Sha256File, DigestAndMissingFile) {
  t::TempDir dir;
  write(dir / "f", "abc");
  EXPECT_EQ(sha256_file(dir / "f"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  auto missing = sha256_file(dir / "none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "IoError: No such file or directory (os error 2)");
}

// ---- metadata ----------------------------------------------------------------------------------------

TEST(Metadata, JsonFormIsStrict) {
  // An unknown key is accepted, and a missing "unhashed" takes the default set. The form written
  // back drops the unknown key and spells the default set out.
  auto m = metadata_from_json(R"({"version":"1","product":"P","hash":"h","other":3})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->unhashed, metadata_default_unhashed());
  EXPECT_EQ(
      metadata_to_json(*m),
      R"({"version":"1","product":"P","hash":"h","unhashed":["hash.txt","info.json","product.txt","version.txt"]})");
  // An explicit empty list is not the same as a missing one: it stays empty, so no file is left
  // out of the hash.
  auto empty = metadata_from_json(R"({"version":"1","product":"P","hash":"h","unhashed":[]})");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->unhashed.empty());
  // In turn: a repeated key, a missing hash, a number as version, text after the object, a number
  // in the list, and a root that is no object. Each gives the same bare "JsonError" without
  // detail.
  for (std::string_view bad :
       {R"({"version":"1","version":"2","product":"P","hash":"h"})", R"({"version":"1","product":"P"})",
        R"({"version":1,"product":"P","hash":"h"})", R"({"version":"1","product":"P","hash":"h"} x)",
        R"({"version":"1","product":"P","hash":"h","unhashed":[1]})", "[]"}) {
    auto result = metadata_from_json(bad);
    ASSERT_FALSE(result) << bad;
    EXPECT_EQ(result.error().display(), "JsonError") << bad;
  }
  EXPECT_EQ(metadata_debug({"1", "P", "h", {"a"}}),
            R"(Metadata { version: "1", product: "P", hash: "h", unhashed: {"a"} })");
}

TEST(Metadata, ArchiveScan) {
  const std::string info = R"({"version":"2","product":"J","hash":"h"})";
  // Ten ordinary files push info.json to eleventh place, where the scan no longer reaches it.
  std::vector<t::ArchiveMember> eleven;
  for (int i = 0; i < 10; ++i) eleven.push_back(t::file("f" + std::to_string(i), "x"));
  eleven.push_back(t::file("info.json", info));
  struct Case {
    const char* name;
    std::vector<t::ArchiveMember> members;
    Metadata expected;
    // The expected debug line tells why the scan ended or which file it looked at, which the
    // metadata alone cannot show.
    const char* debug_line;
  };
  const auto d = metadata_default_unhashed();
  // Stopping early is a success with empty fields, not an error; validation refuses such metadata
  // later. In the third case info.json replaces what the text files gave, so version "1" becomes
  // "2" and product "P" becomes "J". In the last one the later version.txt decides, and its
  // newline is kept.
  const Case cases[] = {
      {"5 MB first",
       {t::file("big", std::string(5'000'000, 'a')), t::file("info.json", info)},
       {"", "", "", d},
       "Stopped scanning metadata due to file size."},
      {"info.json 11th", eleven, {"", "", "", d}, "Stopped scanning metadata due to file count."},
      {"text files then info.json",
       {t::file("version.txt", "1"), t::file("product.txt", "P"), t::file("hash.txt", "x"), t::file("info.json", info)},
       {"2", "J", "h", d},
       "Scanning for metadata in file: \"info.json\""},
      {"untrimmed, later wins, in a subfolder",
       {t::folder("./"), t::file("./sub/version.txt", "0"), t::file("version.txt", "1.2.3\n"),
        t::file("product.txt", "P")},
       {"1.2.3\n", "P", "", d},
       "Scanning for metadata in file: \"version.txt\""},
  };
  for (const auto& c : cases) {
    t::LogCapture logs;
    auto m = scan(c.members);
    ASSERT_TRUE(m) << c.name << ": " << m.error().display();
    EXPECT_EQ(*m, c.expected) << c.name;
    EXPECT_TRUE(logs.contains(Level::Debug, kTarget, c.debug_line)) << c.name;
  }
  // Refusals from what the scans found.
  EXPECT_EQ(validate_metadata(std::nullopt, {"", "", "", d}, {"1", "P", "", d})->body, "Invalid update file.");
  // The scan keeps the newline, so "1.2.3\n" does not equal the requested "1.2.3" and the update
  // is refused.
  EXPECT_EQ(validate_metadata("1.2.3", {"1.2.3\n", "P", "", d}, {"1", "P", "", d})->body, "Version mismatch.");
}

TEST(Metadata, ScanErrors) {
  t::TempDir dir;
  const std::string xz = t::xz_compress(t::make_tar({t::file("info.json", "{}"), t::file("a", "x")}));
  std::string tar = t::make_tar({t::file("version.txt", "1")});
  // In a tar header the name fills bytes 0 to 99 and the mode starts at byte 100. The name
  // therefore stays version.txt while the sum over the header changes.
  tar[100] ^= 0x7f;  // the header's checksum no longer matches
  const std::pair<const char*, std::string> cases[] = {
      {"truncated", xz.substr(0, xz.size() / 2)},
      {"not xz", std::string("just some text, not an archive")},
      {"corrupt tar header", t::xz_compress(tar)},
      {"over the memory limit", t::with_huge_xz_dictionary(xz)},
  };
  for (const auto& [name, bytes] : cases) {
    t::write_file(dir / "a", bytes);
    Fd fd(dir / "a");
    auto m = metadata_from_archive(fd.fd);
    ASSERT_FALSE(m) << name;
    EXPECT_EQ(m.error().kind(), MainError::Kind::IoError) << name << ": " << m.error().display();
  }
  // The same archive undamaged: it unpacks, but "{}" lacks the required fields. The error is then
  // JsonError, which keeps bad content apart from the IoError of a broken container.
  t::write_file(dir / "a", xz);
  Fd fd(dir / "a");
  auto bad_json = metadata_from_archive(fd.fd);
  ASSERT_FALSE(bad_json);
  EXPECT_EQ(bad_json.error().display(), "JsonError");
}

TEST(Metadata, InstalledFolder) {
  t::TempDir dir;
  write(dir / "a/version.txt", "1.2.3\n");
  // The bytes c2 a0 are a no-break space in UTF-8, so trimming has to cover more than ASCII blanks
  // to arrive at "cart".
  write(dir / "a/product.txt", "\xc2\xa0 cart\t");
  write(dir / "a/hash.txt", "abc\r\n");
  auto m = read_folder_metadata(dir / "a");
  ASSERT_TRUE(m) << m.error().display();
  EXPECT_EQ(*m, (Metadata{"1.2.3", "cart", "abc", metadata_default_unhashed()}));
  // Without an info.json the text files are needed, and one missing file fails the read.
  fs::remove(dir / "a/hash.txt");
  auto missing = read_folder_metadata(dir / "a");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), MainError::Kind::IoError);
  // info.json wins, nothing else is read.
  write(dir / "a/info.json", R"({"version":"9","product":"Q","hash":"H","unhashed":[]})");
  // hash.txt is still gone here, so this read can succeed only if the text files are not needed.
  EXPECT_EQ(read_folder_metadata(dir / "a"), (Metadata{"9", "Q", "H", {}}));
  // Read as it is: an empty field is no error (the step that uses a field judges it).
  write(dir / "a/info.json", R"({"version":"","product":"","hash":""})");
  EXPECT_EQ(read_folder_metadata(dir / "a"), (Metadata{"", "", "", metadata_default_unhashed()}));
  // Back to the text files, with product.txt unchanged from the start. An empty file, or one
  // holding just a newline, gives an empty field, whereas a missing file is an error.
  fs::remove(dir / "a/info.json");
  write(dir / "a/version.txt", "");
  write(dir / "a/hash.txt", "\n");
  EXPECT_EQ(read_folder_metadata(dir / "a"), (Metadata{"", "cart", "", metadata_default_unhashed()}));
}

TEST(Metadata, Validation) {
  const auto d = metadata_default_unhashed();
  struct Case {
    // The version that was asked for; nullopt means none was named, and the comparison with the
    // update's version falls away.
    std::optional<std::string> version;
    Metadata next;
    Metadata current;
    std::optional<std::string> refusal;
  };
  // An update without a product is refused even when the installed product is empty too, as in the
  // third row. The exception for an empty product applies only to the installed side.
  const Case cases[] = {
      {std::nullopt, {"2", "P", "h", d}, {"1", "P", "h", d}, std::nullopt},
      {"2", {"2", "P", "h", d}, {"1", "P", "h", d}, std::nullopt},
      {std::nullopt, {"2", "", "h", d}, {"1", "", "h", d}, "Invalid update file."},
      {std::nullopt, {"", "P", "h", d}, {"1", "P", "h", d}, "Invalid update file."},
      {std::nullopt, {"2", "Q", "h", d}, {"1", "P", "h", d}, "Received update for Q, but I am a P."},
      {std::nullopt, {"2", "Q", "h", d}, {"1", "", "h", d}, std::nullopt},  // an empty product takes any
      {"3", {"2", "P", "h", d}, {"1", "P", "h", d}, "Version mismatch."},
  };
  for (const auto& c : cases) {
    t::LogCapture logs;
    auto answer = validate_metadata(c.version, c.next, c.current);
    // An answer means refusal and nullopt means the update is accepted, so accepted rows have no
    // status or body to check.
    ASSERT_EQ(answer.has_value(), c.refusal.has_value()) << metadata_debug(c.next);
    if (!answer) continue;
    EXPECT_EQ(answer->status, 422);
    EXPECT_EQ(answer->body, *c.refusal);
    // The text sent back as the body is also logged as an error, word for word.
    EXPECT_TRUE(logs.contains(Level::Error, kTarget, *c.refusal));
  }
}

TEST(Metadata, Paths) {
  // Capturing has to start before the paths are requested, since the expected debug line is
  // written during those calls.
  t::LogCapture logs;
  EXPECT_EQ(get_update_file_path().filename(), "vardel_update");
  EXPECT_EQ(get_update_source_path().filename(), "vardel_update.src");
  // Compared with temp_directory_path() and not a fixed "/tmp", because that function follows
  // environment settings such as TMPDIR.
  EXPECT_EQ(get_update_file_path().parent_path(), fs::temp_directory_path());
  EXPECT_TRUE(
      logs.contains(Level::Debug, kTarget,
                    "Temp path to update file: \"" + (fs::temp_directory_path() / "vardel_update").string() + "\""));
}

// ---- unpacking ---------------------------------------------------------------------------------------

namespace {

// Equal maps before and after mean that unpacking changed nothing beside the extraction folder,
// whether it succeeded or failed.
struct Unpacked {
  std::expected<void, MainError> result;
  std::map<std::string, std::string> outside_before;
  std::map<std::string, std::string> outside_after;
};

// Unpacks the members into root/home/vardel_update, with a file and a folder beside it.
Unpacked unpack_into(const t::TempDir& root, const std::vector<t::ArchiveMember>& members) {
  write(root / "home/keep", "keep");
  // Seen from home/vardel_update, "../../outside" leads here. The links in the tests aim at this
  // file, so a write through one of them would show up as changed content.
  write(root / "outside/x", "outside");
  // The archive lies inside the compared root, so it has to be written before the first snapshot
  // or it would count as a change.
  t::make_update_archive(root / "archive", members);
  Unpacked out;
  out.outside_before = snapshot(root.path(), root / "home/vardel_update");
  Fd fd(root / "archive");
  out.result = unpack_archive(fd.fd, root / "home/vardel_update");
  out.outside_after = snapshot(root.path(), root / "home/vardel_update");
  return out;
}

}  // namespace

TEST(Unpack, WritesFilesWithModesAndTimes) {
  t::TempDir root;
  // lib/a comes twice, first as "a" with mode 0600 and then as "again" with 0640, and the later
  // entry wins in both content and mode. The hard links follow it and so read "again".
  auto u = unpack_into(
      root, {t::file("./bin/run", "#!/bin/sh\n", 04755), t::folder("lib"), t::file("lib/a", "a", 0600),
             t::file("/abs", "abs"), t::file("lib/a", "again", 0640), t::symlink("link", "bin/run"),
             t::hardlink("hard", "lib/a"), t::hardlink("hard_abs", "/lib/a"), t::hardlink("hard_dot", "./lib/a")});
  ASSERT_TRUE(u.result) << u.result.error().display();
  const fs::path ex = root / "home/vardel_update";
  struct stat st {};
  ASSERT_EQ(::stat((ex / "bin/run").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);  // no setuid
  // A fixed time in the past, not the moment of the test run, shows that the file's time is set
  // while unpacking.
  EXPECT_EQ(st.st_mtime, 1700000000);
  EXPECT_EQ(t::read_file(ex / "abs"), "abs");  // leading "/" dropped
  EXPECT_EQ(t::read_file(ex / "lib/a"), "again");
  ASSERT_EQ(::stat((ex / "lib/a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(fs::read_symlink(ex / "link"), "bin/run");
  EXPECT_EQ(t::read_file(ex / "hard"), "again");
  // A hard link's target loses its leading "/" and "." like an entry's path.
  EXPECT_EQ(t::read_file(ex / "hard_abs"), "again");
  EXPECT_EQ(t::read_file(ex / "hard_dot"), "again");
  EXPECT_EQ(u.outside_before, u.outside_after);
}

namespace {

struct HostileCase {
  const char* name;
  std::vector<t::ArchiveMember> members;
  // True when unpack_archive has to return an error. Skipped entries are no failure, and entries
  // unpacked before an error stay, so a failing case can still list paths as present.
  bool fails;
  std::vector<std::string> present;  // below the extraction folder afterwards
  std::vector<std::string> absent;
};

std::vector<HostileCase> hostile_cases() {
  using K = t::ArchiveMember::Kind;
  // Only the header claims 5 GiB; the content is empty, so the test needs no large file. The
  // product, 5368709120, does not fit in 32 bits, hence the 64-bit factor.
  t::ArchiveMember big = t::file("big", "");
  big.declared_size = std::int64_t{5} * 1024 * 1024 * 1024;
  // Links are judged by the way they take, not just by where they end. a/via leads to a/b/up,
  // which climbs two levels to the top and goes down into real, so a/via/f is written as real/f.
  // "../vardel_update/real" ends in the same folder but leaves the extraction folder on the way,
  // so it is refused. Making an outward link is allowed in itself; what fails is going through it.
  return {
      {"parent components are skipped",
       {t::file("../x", "1"), t::file("a/../../x", "2"), t::file("ok", "3")},
       false,
       {"ok"},
       {"x"}},
      {"a link leading out, then a file through it",
       {t::symlink("out", "../../outside"), t::file("out/x", "evil")},
       true,
       {"out"},
       {}},
      {"an absolute link, then a file through it",
       {t::symlink("out", "/tmp"), t::file("out/planted", "evil")},
       true,
       {"out"},
       {}},
      {"an in-tree link, then a file through it",
       {t::folder("real"), t::symlink("in", "real"), t::file("in/f", "fine")},
       false,
       {"real/f", "in"},
       {}},
      {"an in-tree link that climbs and comes back down, then a file through it",
       {t::folder("a/b"), t::folder("real"), t::symlink("a/b/up", "../../real"), t::symlink("a/via", "b/up"),
        t::file("a/via/f", "fine")},
       false,
       {"real/f"},
       {}},
      {"a link that climbs above the folder and back in, then a file through it",
       {t::folder("real"), t::symlink("round", "../vardel_update/real"), t::file("round/f", "evil")},
       true,
       {"round"},
       {"real/f"}},
      {"a link to itself", {t::symlink("loop", "loop"), t::file("loop/f", "x")}, true, {"loop"}, {}},
      {"an absolute hard link names an entry, never a file of the system",
       {t::hardlink("h", "/etc/passwd")},
       true,
       {},
       {"h"}},
      {"a hard link through ..", {t::hardlink("h", "../outside/x")}, true, {}, {"h"}},
      {"a hard link through an outside link",
       {t::symlink("out", "../../outside"), t::hardlink("h", "out/x")},
       true,
       {},
       {"h"}},
      {"a hard link to an in-tree link names the link",
       {t::file("f", "1"), t::symlink("l", "f"), t::hardlink("h", "l")},
       false,
       {"h", "l", "f"},
       {}},
      {"device nodes and FIFOs are skipped",
       {{"dev", "", K::CharDevice, 0600},
        {"fifo", "", K::Fifo, 0600},
        {"disk", "", K::BlockDevice, 0600},
        t::file("ok", "1")},
       false,
       {"ok"},
       {"dev", "fifo", "disk"}},
      {"a 5 GiB entry", {t::file("first", "1"), big}, true, {"first"}, {"big"}},
  };
}

// Each hostile case unpacked: whether it failed, and the extraction folder as it was left.
std::vector<std::pair<bool, std::map<std::string, std::string>>> unpack_hostile_cases() {
  // One pair per case, in the order of hostile_cases(), so that two runs can be compared by index.
  std::vector<std::pair<bool, std::map<std::string, std::string>>> out;
  for (const auto& c : hostile_cases()) {
    // Each case gets its own root, so nothing left by one case can affect the next.
    t::TempDir root;
    t::LogCapture logs;
    auto u = unpack_into(root, c.members);
    EXPECT_EQ(!u.result, c.fails) << c.name << (u.result ? "" : ": " + u.result.error().display());
    if (!u.result) {
      EXPECT_EQ(u.result.error().kind(), MainError::Kind::IoError) << c.name;
    }
    EXPECT_EQ(u.outside_before, u.outside_after) << c.name;
    const fs::path ex = root / "home/vardel_update";
    // symlink_status looks at the link itself. Following it would misjudge the link to itself,
    // which leads nowhere, and would report on targets outside the folder.
    for (const auto& p : c.present) EXPECT_TRUE(fs::exists(fs::symlink_status(ex / p))) << c.name << ": " << p;
    for (const auto& p : c.absent) EXPECT_FALSE(fs::exists(fs::symlink_status(ex / p))) << c.name << ": " << p;
    // A case that fails early may leave no extraction folder; an empty map stands for that, and
    // snapshot is called only on a folder that exists.
    out.emplace_back(!u.result, fs::exists(ex) ? snapshot(ex) : std::map<std::string, std::string>{});
  }
  return out;
}

// Makes openat2 answer ENOSYS on the calling thread, as a kernel before 5.6 does (or a seccomp
// filter that does not know the call). False when the system refuses the filter.
bool refuse_openat2_on_this_thread() {
  return vardel::hostwarden::testing::refuse_calls_on_this_thread({SYS_openat2}, ENOSYS);
}

}  // namespace

// The expectations sit in the helper; what it returns matters only to the comparison in the next
// test.
TEST(Unpack, HostileArchives) { unpack_hostile_cases(); }

// Without openat2 the same walk is done one component at a time: the same trees are written and
// the same archives refused, and an ordinary archive unpacks. (Apply failed with "openat2:
// Function not implemented" on such a kernel.)
TEST(Unpack, WithoutOpenat2TheSameTreesAndTheSameRefusals) {
  // This run has to come first, on the unfiltered thread, to serve as the reference.
  const auto with_openat2 = unpack_hostile_cases();
  bool filtered = false;
  // A seccomp filter cannot be taken off a thread again. Installing it on a thread that ends here
  // leaves openat2 working for the rest of the test process.
  std::thread without([&] {
    filtered = refuse_openat2_on_this_thread();
    // The thread only reports that the filter was refused; the skip is issued after the join, from
    // the test body itself.
    if (!filtered) return;
    t::LogCapture logs;
    const auto by_hand = unpack_hostile_cases();
    // The sizes are checked before the loop indexes both vectors. A failed ASSERT in here leaves
    // the lambda, not the test.
    ASSERT_EQ(by_hand.size(), with_openat2.size());
    const auto cases = hostile_cases();
    for (std::size_t i = 0; i < by_hand.size(); ++i) {
      // Compares the failure flag and the tree left behind, so a refused archive must also stop at
      // the same entry in both runs.
      EXPECT_EQ(by_hand[i], with_openat2[i]) << cases[i].name;
    }
    t::TempDir root;
    auto u = unpack_into(root, {t::file("./bin/run", "#!/bin/sh\n", 0755), t::folder("lib"), t::file("lib/a", "a"),
                                t::symlink("link", "bin/run"), t::hardlink("hard", "lib/a")});
    ASSERT_TRUE(u.result) << u.result.error().display();
    EXPECT_EQ(t::read_file(root / "home/vardel_update/hard"), "a");
    EXPECT_EQ(u.outside_before, u.outside_after);
  });
  // The thread writes `filtered` and reads `with_openat2` by reference, so it must have ended
  // before the flag is read or the locals go away.
  without.join();
  if (!filtered) GTEST_SKIP() << "seccomp filters are refused here";
}

TEST(Unpack, SkipsAreWarnedAndFailuresNameTheEntry) {
  t::TempDir root;
  t::LogCapture logs;
  // Both entries are skipped, which leaves nothing to write, and the result is still a success.
  auto skipped = unpack_into(root, {t::file("../x", "1"), {"fifo", "", t::ArchiveMember::Kind::Fifo, 0600}});
  ASSERT_TRUE(skipped.result);
  EXPECT_TRUE(logs.contains(Level::Warn, kTarget, "Skipping archive entry with a parent component: \"../x\""));
  EXPECT_TRUE(logs.contains(Level::Warn, kTarget, "Skipping special file in archive: \"fifo\""));
  t::TempDir root2;
  // The link entry itself is accepted; the error has to name out/x, the entry that tried to pass
  // through it.
  auto failed = unpack_into(root2, {t::symlink("out", "../../outside"), t::file("out/x", "evil")});
  ASSERT_FALSE(failed.result);
  EXPECT_THAT(failed.result.error().display(), HasSubstr("\"out/x\""));
  // Still the text that unpack_into put there, so "evil" was not written through the link.
  EXPECT_EQ(t::read_file(root2 / "outside/x"), "outside");
}

TEST(Unpack, DamagedStreamsFail) {
  t::TempDir dir;
  // Cutting 20 bytes from the end removes the 12-byte xz footer and some of what precedes it. The
  // stream must be read to its proper end for this to be noticed, as the damage lies behind the
  // file data.
  const std::string xz = t::xz_compress(t::make_tar({t::file("a", std::string(100000, 'a')), t::file("b", "b")}));
  const std::pair<const char*, std::string> cases[] = {
      {"truncated", xz.substr(0, xz.size() - 20)},
      {"not xz", std::string(1000, 'x')},
      {"over the memory limit", t::with_huge_xz_dictionary(xz)},
  };
  for (const auto& [name, bytes] : cases) {
    t::write_file(dir / "a", bytes);
    Fd fd(dir / "a");
    // Each case unpacks into a folder named after it, so the runs do not share any output.
    auto r = unpack_archive(fd.fd, dir / name);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().kind(), MainError::Kind::IoError) << name;
  }
}

}  // namespace update_archive_test
