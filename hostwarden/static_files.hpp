#pragma once

// The static web files: every request the route table does not match is served from the folder
// "hwd_assets" (relative to the working directory).

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hostwarden/http.hpp"

namespace vardel::hostwarden {

inline constexpr std::string_view kStaticFolder = "hwd_assets";
inline constexpr std::size_t kStaticChunkBytes = 65536;

// The request path (percent-encoded, as sent) as components below the folder; nullopt for a path
// that would leave the folder (a ".." component after decoding), that does not decode, or that
// holds a NUL or a backslash. "." and empty components are dropped.
std::optional<std::vector<std::string>> static_path_components(std::string_view request_path);

// The Content-Type for a file name, from its extension ("application/octet-stream" when unknown).
std::string_view content_type_for(const std::filesystem::path& file);

// GET and HEAD: the file at the request path; a directory serves its "index.html"; a directory
// path without the trailing "/" answers 307 to the path with "/"; missing or outside: 404 with an
// empty body; other methods: 405 allowing GET and HEAD. Files are sent in chunks of
// kStaticChunkBytes: looked up and opened on the blocking pool (two jobs), then each chunk read on
// the loop when the page cache holds it (a read that would wait for the disk is refused), else on
// the blocking pool, the disk asked to read ahead of the answer. The file is looked up first; only then does it take,
// until the answer is gone, one of its connection's file slots (waited for, when the request carries them) and one file
// of the client's account: past its address's share it answers 503 at once rather than waiting on descriptors that
// other clients hold; when the files are all taken, the oldest answer of the address holding the most gives way
// (`give_way` ends this one when its turn comes).
boost::asio::awaitable<Response> serve_static(std::filesystem::path folder, RequestHead head,
                                              std::shared_ptr<async::Semaphore> connection_slots = nullptr,
                                              std::shared_ptr<ClientAccount> account = nullptr,
                                              std::function<void()> give_way = {});

// A Handler serving the folder.
Handler static_files(std::filesystem::path folder);

}  // namespace vardel::hostwarden
