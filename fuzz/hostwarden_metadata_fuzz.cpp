// The update archive's metadata scan: any file gives metadata or an error, never more than the
// scan's window; metadata found survives its JSON form unchanged. The input is either the archive
// file as it stands (an xz stream) or, more often, a tar stream that is xz-compressed here first,
// so that the fuzzer reaches the tar reader and the scan instead of the xz decoder's checks.
#include <lzma.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.hpp"
#include "hostwarden/update_archive.hpp"
#include "text/utf8.hpp"

namespace {

using namespace vardel::hostwarden;

// One encoder for the whole run: liblzma keeps its memory when a stream is set up again, so each
// input costs its compression only.
std::string xz(std::string_view bytes) {
  static lzma_stream stream = LZMA_STREAM_INIT;
  FUZZ_CHECK(lzma_easy_encoder(&stream, 0, LZMA_CHECK_NONE) == LZMA_OK);
  std::string out(lzma_stream_buffer_bound(bytes.size()), '\0');
  stream.next_in = reinterpret_cast<const std::uint8_t*>(bytes.data());
  stream.avail_in = bytes.size();
  stream.next_out = reinterpret_cast<std::uint8_t*>(out.data());
  stream.avail_out = out.size();
  FUZZ_CHECK(lzma_code(&stream, LZMA_FINISH) == LZMA_STREAM_END);
  out.resize(out.size() - stream.avail_out);
  return out;
}

// The bytes in a file of their own (memory-backed), rewound.
int file_of(std::string_view bytes) {
  static const int fd = ::memfd_create("archive", MFD_CLOEXEC);
  FUZZ_CHECK(fd >= 0);
  FUZZ_CHECK(::ftruncate(fd, 0) == 0);
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t put = ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    FUZZ_CHECK(put > 0);
    done += static_cast<std::size_t>(put);
  }
  FUZZ_CHECK(::lseek(fd, 0, SEEK_SET) == 0);
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vardel::fuzz::Input in(data, size);
  const std::uint8_t control = in.byte();
  const std::string_view rest = in.rest();
  const std::string archive = (control & 7) == 0 ? std::string(rest) : xz(rest);

  auto metadata = metadata_from_archive(file_of(archive));
  if (!metadata) {
    const auto kind = metadata.error().kind();
    FUZZ_CHECK(kind == MainError::Kind::IoError || kind == MainError::Kind::JsonError);
    (void)metadata.error().display();
    return 0;
  }
  // Text files are taken whole, and only up to the scan's entry size.
  for (const std::string* value : {&metadata->version, &metadata->product, &metadata->hash}) {
    FUZZ_CHECK(value->size() <= static_cast<std::size_t>(kMetadataMaxEntryBytes));
  }
  // The JSON form always parses; it gives the same metadata back when every text is UTF-8 (other
  // bytes are written as U+FFFD).
  const std::string json = metadata_to_json(*metadata);
  auto again = metadata_from_json(json);
  FUZZ_CHECK(again.has_value());
  bool utf8 = vardel::utils::is_valid_utf8(metadata->version) && vardel::utils::is_valid_utf8(metadata->product) &&
              vardel::utils::is_valid_utf8(metadata->hash);
  for (const auto& name : metadata->unhashed) utf8 = utf8 && vardel::utils::is_valid_utf8(name);
  if (utf8) FUZZ_CHECK(*again == *metadata);
  (void)metadata_debug(*metadata);
  (void)validate_metadata(std::nullopt, *metadata, *metadata);
  return 0;
}
