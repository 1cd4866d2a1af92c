/*
 * Turns lists of archive members into xz-compressed tar files in memory and computes the content
 * hash that goes into their info.json. update_members assembles the full list, scripts first and
 * then the extra files, hashes it, and puts info.json in front; make_update_archive then runs such
 * a list through make_tar and xz_compress and writes the result to disk. The hash is taken from
 * the member list, not from the packed bytes, so landed_path and landed_bytes work out what each
 * member would leave behind after unpacking. Deliberately odd archives come from a member's
 * declared_size, which cuts the tar short, and from with_huge_xz_dictionary, which patches
 * finished xz bytes.
 */
#include "testing/update_archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <lzma.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>

#include "testing/temp_dir.hpp"

namespace vardel::testing {

ArchiveMember file(std::string path, std::string data, unsigned mode) {
  return {std::move(path), std::move(data), ArchiveMember::Kind::File, mode};
}
ArchiveMember folder(std::string path) { return {std::move(path), {}, ArchiveMember::Kind::Folder, 0755}; }
// The target travels in data, the field that holds a file's contents; make_tar and landed_bytes
// tell the two apart by kind.
ArchiveMember symlink(std::string path, std::string target) {
  return {std::move(path), std::move(target), ArchiveMember::Kind::Symlink, 0777};
}
ArchiveMember hardlink(std::string path, std::string target) {
  return {std::move(path), std::move(target), ArchiveMember::Kind::Hardlink, 0644};
}

namespace {

// Collects the tar bytes libarchive emits; once capture is false, later output is discarded while
// libarchive still sees successful writes.
struct Sink {
  std::string bytes;
  bool capture = true;
};

la_ssize_t write_to_sink(archive*, void* self, const void* buffer, size_t length) {
  auto* sink = static_cast<Sink*>(self);
  if (sink->capture) sink->bytes.append(static_cast<const char*>(buffer), length);
  // The full length is reported even for discarded bytes, because libarchive takes a smaller count
  // as a partial write and a negative one as a failure.
  return static_cast<la_ssize_t>(length);
}

void check(int status, archive* a, const char* what) {
  // libarchive's statuses get more negative with severity, so OK and WARN pass and only FAILED and
  // FATAL throw.
  if (status < ARCHIVE_WARN) throw std::runtime_error(std::string(what) + ": " + archive_error_string(a));
}

}  // namespace

// Members are written in the given order and duplicates are kept. A member with a declared_size is
// the last one written, whatever follows it in the list.
std::string make_tar(const std::vector<ArchiveMember>& members) {
  Sink sink;
  archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  // Unblocked, so the bytes written so far are in the sink (a truncated entry ends right there).
  archive_write_set_bytes_per_block(a, 0);
  check(archive_write_open(a, &sink, nullptr, &write_to_sink, nullptr), a, "open");
  for (const auto& member : members) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, member.path.c_str());
    archive_entry_set_mtime(entry, member.mtime, 0);
    archive_entry_set_uid(entry, 0);
    archive_entry_set_gid(entry, 0);
    using K = ArchiveMember::Kind;
    switch (member.kind) {
      case K::File:
        archive_entry_set_filetype(entry, AE_IFREG);
        // The header can promise more than the member holds: with 3 bytes of data and a
        // declared_size of 100, it says 100 and only 3 bytes follow.
        archive_entry_set_size(entry, member.declared_size.value_or(static_cast<std::int64_t>(member.data.size())));
        break;
      case K::Folder:
        archive_entry_set_filetype(entry, AE_IFDIR);
        break;
      case K::Symlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, member.data.c_str());
        break;
      case K::Hardlink:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, member.data.c_str());
        // A hard link entry carries no body of its own, so its size must be 0 or a reader would
        // expect data after the header.
        archive_entry_set_size(entry, 0);
        break;
      case K::CharDevice:
        archive_entry_set_filetype(entry, AE_IFCHR);
        archive_entry_set_rdev(entry, makedev(8, 0));
        break;
      case K::Fifo:
        archive_entry_set_filetype(entry, AE_IFIFO);
        break;
      case K::BlockDevice:
        archive_entry_set_filetype(entry, AE_IFBLK);
        archive_entry_set_rdev(entry, makedev(8, 0));
        break;
    }
    archive_entry_set_perm(entry, member.mode);
    check(archive_write_header(a, entry), a, "header");
    archive_entry_free(entry);
    if (member.declared_size) {
      // The data goes straight into the sink, past libarchive, and capture is then switched off.
      // Otherwise the close below would add the entry's padding and the end-of-archive blocks, and
      // the tar would no longer stop right after these bytes.
      sink.bytes += member.data;
      sink.capture = false;
      break;
    }
    if (member.kind == K::File && !member.data.empty()) {
      // archive_write_data returns a byte count or a negative status, so a failure is passed on as
      // FATAL to make check throw.
      if (archive_write_data(a, member.data.data(), member.data.size()) < 0) check(ARCHIVE_FATAL, a, "data");
    }
  }
  // Closing emits the end-of-archive blocks through the sink, so it has to happen before the bytes
  // are moved out.
  archive_write_close(a);
  archive_write_free(a);
  return std::move(sink.bytes);
}

std::string xz_compress(std::string_view bytes) {
  // The buffer starts at the worst-case size for a single-call encode and is cut to the bytes
  // really written, counted in position.
  std::string out(lzma_stream_buffer_bound(bytes.size()), '\0');
  size_t position = 0;
  lzma_ret ret = lzma_easy_buffer_encode(0, LZMA_CHECK_CRC64, nullptr, reinterpret_cast<const uint8_t*>(bytes.data()),
                                         bytes.size(), reinterpret_cast<uint8_t*>(out.data()), &position, out.size());
  if (ret != LZMA_OK) throw std::runtime_error("xz encoding failed");
  out.resize(position);
  return out;
}

// Changes only the dictionary size the block header declares; the compressed data and the total
// length stay as they were.
std::string with_huge_xz_dictionary(std::string xz) {
  // Stream header: 12 bytes; then the block header: size byte ((n + 1) * 4 bytes in all), flags,
  // optional compressed and uncompressed sizes (varints), the filter flags, padding, CRC32.
  auto* bytes = reinterpret_cast<uint8_t*>(xz.data());
  const size_t start = 12;
  // A size byte of 4, for example, means a header of (4 + 1) * 4 = 20 bytes, the CRC32 included.
  const size_t header_size = (static_cast<size_t>(bytes[start]) + 1) * 4;
  const uint8_t flags = bytes[start + 1];
  size_t at = start + 2;
  // A varint continues while the high bit is set, so 0x80 0x01 is passed as two bytes.
  auto skip_varint = [&] {
    while (bytes[at] & 0x80) ++at;
    ++at;
  };
  if (flags & 0x40) skip_varint();
  if (flags & 0x80) skip_varint();
  // The one filter: id 0x21 (LZMA2), property size 1, then the dictionary size code.
  if (bytes[at] != 0x21 || bytes[at + 1] != 1) throw std::runtime_error("unexpected xz block header");
  // An even code c stands for 2^(c/2 + 12) bytes, hence 36 for 2^30.
  bytes[at + 2] = 36;  // 2^30 bytes
  // The CRC covers the header except its own last four bytes and is stored little-endian. Without
  // a new one, a decoder would reject the header as corrupt before acting on the dictionary size.
  uint32_t crc = lzma_crc32(bytes + start, header_size - 4, 0);
  for (int i = 0; i < 4; ++i) bytes[start + header_size - 4 + i] = static_cast<uint8_t>(crc >> (8 * i));
  return xz;
}

void make_update_archive(const std::filesystem::path& path, const std::vector<ArchiveMember>& members) {
  write_file(path, xz_compress(make_tar(members)));
}

namespace {

// A member's path as it lands in the extraction folder: empty and "." components dropped, so a
// leading "/" or "./" goes; nullopt when a ".." component makes the unpacker skip it.
std::optional<std::string> landed_path(std::string_view path) {
  // "./a//b/" becomes "a/b" and "/" becomes an empty string, while "a/../b" gives nullopt although
  // it would stay inside the folder.
  std::string out;
  while (!path.empty()) {
    auto slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") return std::nullopt;
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

// The bytes a member contributes once unpacked: a file its data, a hard link its target's, a
// symbolic link those of the regular file it leads to (inside the archive, or an absolute target on
// this machine); nullopt for anything else (folders, devices, dangling links, links to folders, and
// relative links that climb out of the archive, whose target depends on where it is unpacked).
std::optional<std::string> landed_bytes(const std::map<std::string, const ArchiveMember*>& tree,
                                        const ArchiveMember& member, const std::string& at, int depth = 0) {
  // Links that point at each other would recurse forever; past 16 hops the chain counts as
  // dangling.
  if (depth > 16) return std::nullopt;
  auto member_at = [&](const std::string& path) -> std::optional<std::string> {
    auto found = tree.find(path);
    if (found == tree.end()) return std::nullopt;
    // The target is resolved with its own path, so a relative symbolic link further along the
    // chain starts from its own folder.
    return landed_bytes(tree, *found->second, path, depth + 1);
  };
  switch (member.kind) {
    case ArchiveMember::Kind::File:
      return member.data;
    case ArchiveMember::Kind::Hardlink: {
      // A hard link's target is named from the archive's root and cleaned like a member path,
      // unlike a symbolic link's, which starts at the link's folder.
      auto target = landed_path(member.data);
      if (!target) return std::nullopt;
      return member_at(*target);
    }
    case ArchiveMember::Kind::Symlink: {
      if (member.data.starts_with('/')) {
        std::error_code ec;
        if (!std::filesystem::is_regular_file(member.data, ec)) return std::nullopt;
        return read_file(member.data);
      }
      const auto folder = std::filesystem::path(at).parent_path();
      // A link at "lib/a/x" to "../b" gives "lib/b"; one at "x" to "../y" keeps its leading ".."
      // and is refused.
      const auto target = (folder / member.data).lexically_normal().string();
      if (target.starts_with("..")) return std::nullopt;
      return member_at(target);
    }
    default:
      return std::nullopt;
  }
}

}  // namespace

// SHA-256, as lowercase hex, over each landed file in path order and then the product name. A
// single file "a" holding "x" with product "p" feeds in NUL, "a", NUL, "x", "p". Members that
// yield no bytes, such as folders, leave no trace in the hash.
std::string members_tree_hash(const std::vector<ArchiveMember>& members, std::string_view product,
                              const std::vector<std::string>& unhashed) {
  // What lands where: a later member of the same path replaces an earlier one.
  std::map<std::string, const ArchiveMember*> tree;
  for (const auto& member : members) {
    auto path = landed_path(member.path);
    if (path && !path->empty()) tree[*path] = &member;
  }
  std::vector<std::pair<std::string, std::string>> files;
  for (const auto& [path, member] : tree) {
    // Entries of unhashed are compared with landed paths, so they need the cleaned form without
    // "./". A skipped file stays in the tree, and links to it still contribute its bytes.
    if (std::find(unhashed.begin(), unhashed.end(), path) != unhashed.end()) continue;
    if (auto bytes = landed_bytes(tree, *member, path)) files.emplace_back(path, std::move(*bytes));
  }
  std::sort(files.begin(), files.end());
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  const char nul = '\0';
  for (const auto& [path, data] : files) {
    EVP_DigestUpdate(ctx, &nul, 1);
    EVP_DigestUpdate(ctx, path.data(), path.size());
    EVP_DigestUpdate(ctx, &nul, 1);
    EVP_DigestUpdate(ctx, data.data(), data.size());
  }
  EVP_DigestUpdate(ctx, product.data(), product.size());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_DigestFinal_ex(ctx, digest, &size);
  EVP_MD_CTX_free(ctx);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0xf];
  }
  return hex;
}

std::vector<ArchiveMember> update_members(const UpdateContents& contents) {
  std::vector<ArchiveMember> members;
  members.push_back(file("update_start.sh", contents.start_script, 0755));
  members.push_back(file("update_stop.sh", contents.stop_script, 0755));
  for (const auto& f : contents.files) members.push_back(f);
  // A hash given in contents replaces the computed one, right or wrong. The computed one is taken
  // before info.json joins the list, since that file contains the hash and cannot be covered by
  // it.
  std::string hash = contents.hash.value_or(members_tree_hash(members, contents.product));
  std::string info =
      "{\"version\":\"" + contents.version + "\",\"product\":\"" + contents.product + "\",\"hash\":\"" + hash + "\"}";
  members.insert(members.begin(), file("info.json", info));
  return members;
}

}  // namespace vardel::testing
