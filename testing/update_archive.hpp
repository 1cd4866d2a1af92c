#pragma once

// Update archives for tests: a tar written by libarchive's writer (which writes any entry, hostile
// ones included: "../x", absolute paths, links leading out, device nodes, FIFOs), compressed as
// an xz stream by liblzma. Helpers damage the result the ways an archive from outside could be
// damaged.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vardel::testing {

struct ArchiveMember {
  enum class Kind { File, Folder, Symlink, Hardlink, CharDevice, BlockDevice, Fifo };
  std::string path;
  std::string data;  // a file's content, or a link's target
  Kind kind = Kind::File;
  unsigned mode = 0644;  // permission bits (setuid and the like included)
  std::int64_t mtime = 1700000000;
  // A header that declares more data than follows: the tar stream ends right after this header.
  std::optional<std::int64_t> declared_size;
};

ArchiveMember file(std::string path, std::string data, unsigned mode = 0644);
ArchiveMember folder(std::string path);
ArchiveMember symlink(std::string path, std::string target);
ArchiveMember hardlink(std::string path, std::string target);

// The plain tar stream (ustar or pax as libarchive chooses).
std::string make_tar(const std::vector<ArchiveMember>& members);
// An xz stream of the bytes (preset 0: fast and small enough for tests).
std::string xz_compress(std::string_view bytes);
// The xz stream with its first block's LZMA2 dictionary declared as 1 GiB, so a decoder must ask
// for more memory than that.
std::string with_huge_xz_dictionary(std::string xz);

// make_tar then xz_compress, written to `path`.
void make_update_archive(const std::filesystem::path& path, const std::vector<ArchiveMember>& members);

// The tree hash of the members as they land when unpacked, computed independently of the service's
// own code: every file, hard link and symbolic link leading to a regular file (inside the archive
// or, for an absolute target, on this machine) with the bytes it holds or leads to; NUL, path, NUL,
// content per file in byte order of the paths, then the product.
std::string members_tree_hash(const std::vector<ArchiveMember>& members, std::string_view product,
                              const std::vector<std::string>& unhashed = {"info.json", "version.txt", "product.txt",
                                                                          "hash.txt"});

// A valid update: info.json first, then the two scripts (bodies as given) and the files; the hash
// in info.json is the members' tree hash unless `hash` is given.
struct UpdateContents {
  std::string version = "2.0.0";
  std::string product = "cart";
  std::vector<ArchiveMember> files;
  std::string start_script = "#!/bin/bash\nexit 0\n";
  std::string stop_script = "#!/bin/bash\nexit 0\n";
  std::optional<std::string> hash;
};
std::vector<ArchiveMember> update_members(const UpdateContents& contents);

}  // namespace vardel::testing
