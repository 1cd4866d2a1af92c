#include "hostwarden/transfer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <memory>

#include <fmt/format.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "api_client/http_core.hpp"
#include "hostwarden/multipart.hpp"
#include "hostwarden/routes.hpp"
#include "hostwarden/service.hpp"
#include "hostwarden/sse.hpp"
#include "hostwarden/update.hpp"
#include "hostwarden/update_archive.hpp"
#include "hostwarden/update_util.hpp"
#include "reloadable_log/log.hpp"
#include "utils/json.hpp"
#include "utils/utf8.hpp"

namespace vardel::hostwarden {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace update_util;

namespace {

MainError http_error(std::string text) { return {MainError::Kind::HttpClientError, std::move(text)}; }
MainError multipart_error(std::string text) { return {MainError::Kind::MultipartError, std::move(text)}; }

// The two files sit in the world-writable temp folder: a link planted there would make the service
// write through it. Both are opened without following links and must be regular files of ours.
std::expected<Fd, MainError> open_own_file(const fs::path& path, int flags) {
  Fd fd(::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return std::unexpected(io_errno(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(io_errno(errno));
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    return std::unexpected(
        io_text(fmt::format("{} is not a regular file of this service", utils::debug_quote(path.string()))));
  }
  return fd;
}

std::expected<void, MainError> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t put = ::write(fd, bytes.data(), bytes.size());
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return std::unexpected(io_errno(errno));
    bytes.remove_prefix(static_cast<std::size_t>(put));
  }
  return {};
}

// The download source file's text: empty when missing; a planted link or a foreign file is refused.
std::expected<std::string, MainError> read_source(const fs::path& path) {
  if (::access(path.c_str(), F_OK) != 0 && errno == ENOENT) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return std::string();
  }
  auto fd = open_own_file(path, O_RDONLY);
  if (!fd) return std::unexpected(std::move(fd).error());
  std::string text;
  char buffer[4096];
  for (;;) {
    ssize_t got = ::read(fd->get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
    if (text.size() > 64 * 1024) break;  // no URL is that long: it cannot match
  }
  return text;
}

void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

std::string status_text(long status, const std::string& reason) {
  return fmt::format("{} error ({} {})", status < 500 ? "client" : "server", status, reason);
}

// ---- the transfer -----------------------------------------------------------------------------------

struct DownloadState {
  ChannelData channel;
  std::string url;
  fs::path path;
  fs::path source_path;
  std::optional<std::uint64_t> size;
  std::uint64_t rate = 0;
  std::uint64_t offset = 0;

  bool started = false;
  std::optional<MainError> failure;
  Fd file;
  std::uint64_t downloaded = 0;
  std::optional<std::uint64_t> total;
  std::optional<std::uint64_t> last_percent;
  std::uint64_t window = 0;
  std::chrono::steady_clock::time_point window_start;

  // The answer's head is known: decide between resuming and restarting, open the file.
  std::expected<void, MainError> start(const api_client::HttpResponse& head) {
    started = true;
    if (head.status >= 400)
      return std::unexpected(
          http_error(fmt::format("HTTP status {} for url ({})", status_text(head.status, head.reason), url)));
    bool resuming = offset > 0 && head.status == 206;
    if (resuming) {
      // A range that does not start where the file ends would splice wrong bytes into it.
      auto range = head.header("content-range");
      std::string expected = fmt::format("bytes {}-", offset);
      if (!range || !range->starts_with(expected)) {
        remove_quietly(source_path);
        return std::unexpected(http_error(
            fmt::format("error decoding response body for url ({}): Content-Range {} does not continue at byte {}", url,
                        utils::debug_quote(range ? std::string(*range) : std::string()), offset)));
      }
    } else if (offset > 0) {
      LOG_WARN(kTarget, "Server did not honor range request; restarting download from the beginning.");
      offset = 0;
    }
    if (size) {
      total = size;
    } else if (auto length = head.header("content-length")) {
      std::uint64_t value = 0;
      auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), value);
      if (ec == std::errc() && end == length->data() + length->size()) total = value + offset;
    }
    auto opened = open_own_file(path, O_WRONLY | O_CREAT);
    if (!opened) return std::unexpected(std::move(opened).error());
    file = std::move(*opened);
    if (resuming) {
      LOG_INFO(kTarget, "Resuming download from byte {}.", offset);
      if (::lseek(file.get(), static_cast<off_t>(offset), SEEK_SET) < 0) return std::unexpected(io_errno(errno));
    } else if (::ftruncate(file.get(), 0) != 0) {
      return std::unexpected(io_errno(errno));
    }
    downloaded = offset;
    window = 0;
    window_start = std::chrono::steady_clock::now();
    return {};
  }

  std::expected<void, MainError> take(std::string_view piece) {
    if (size && downloaded + piece.size() > *size) {
      remove_quietly(source_path);
      return std::unexpected(http_error(
          fmt::format("error decoding response body for url ({}): more than the expected {} bytes", url, *size)));
    }
    if (auto written = write_all(file.get(), piece); !written) return written;
    downloaded += piece.size();
    if (total && *total != 0) {
      std::uint64_t percent = downloaded * 100 / *total;
      if (percent != last_percent) {
        channel.send(fmt::format("downloading {}", percent));
        last_percent = percent;
      }
    }
    return {};
  }
};

// Each piece: written whole, then the rate limiter's pause when the window is full.
asio::awaitable<bool> sink_piece(std::shared_ptr<DownloadState> state, const api_client::HttpResponse& head,
                                 std::string piece) {
  if (state->failure) co_return false;
  if (!state->started) {
    if (auto started = state->start(head); !started) {
      state->failure = std::move(started).error();
      co_return false;
    }
  }
  if (auto taken = state->take(piece); !taken) {
    state->failure = std::move(taken).error();
    co_return false;
  }
  if (state->rate != 0) {
    state->window += piece.size();
    if (state->window >= state->rate) {
      auto elapsed = std::chrono::steady_clock::now() - state->window_start;
      if (elapsed < std::chrono::seconds(1)) {
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::seconds(1) - elapsed);
        co_await timer.async_wait(asio::use_awaitable);
      }
      state->window = 0;
      state->window_start = std::chrono::steady_clock::now();
    }
  }
  co_return true;
}

api_client::HttpClient& http_client() {
  // HTTP_CLIENT: created on first use; 30 s to connect, no overall limit (the stall guard holds).
  static api_client::HttpClient client(api_client::HttpSettings{});
  return client;
}

}  // namespace

std::string version_response_json(const std::string& old_version, const std::string& new_version) {
  return "{\"old_version\":" + json_string(old_version) + ",\"new_version\":" + json_string(new_version) + "}";
}

asio::awaitable<std::expected<void, MainError>> download_to_file(ChannelData channel, std::string url, fs::path path,
                                                                 std::optional<std::uint64_t> size,
                                                                 DownloadSettings settings) {
  auto state = std::make_shared<DownloadState>();
  state->channel = channel;
  state->url = url;
  state->path = path;
  state->source_path = get_update_source_path();
  state->size = size;
  state->rate = settings.bytes_per_second;

  auto source = read_source(state->source_path);
  if (!source) co_return std::unexpected(std::move(source).error());
  const bool same_url = *source == url;
  if (same_url) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
      if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        co_return std::unexpected(
            io_text(fmt::format("{} is not a regular file of this service", utils::debug_quote(path.string()))));
      }
      state->offset = static_cast<std::uint64_t>(st.st_size);
    } else if (errno != ENOENT) {
      co_return std::unexpected(io_errno(errno));
    }
  }
  if (size) {
    // Only a file that holds this URL's content can be complete already.
    if (same_url && state->offset == *size) {
      LOG_INFO(kTarget, "Previous download already complete ({} bytes); skipping download.", state->offset);
      co_return std::expected<void, MainError>{};
    }
    if (state->offset > *size) {
      LOG_WARN(kTarget, "Partial file is larger than expected ({} > {}); restarting download.", state->offset, *size);
      state->offset = 0;
    }
  }
  {
    auto written = open_own_file(state->source_path, O_WRONLY | O_CREAT | O_TRUNC);
    if (!written) co_return std::unexpected(std::move(written).error());
    if (auto put = write_all(written->get(), url); !put) co_return std::unexpected(std::move(put).error());
  }

  api_client::HttpRequest request;
  request.url = url;
  request.follow_redirects = true;
  if (state->offset > 0) request.headers.emplace_back("Range", fmt::format("bytes={}-", state->offset));
  request.body_sink = [state](const api_client::HttpResponse& head, std::string piece) {
    return sink_piece(state, head, std::move(piece));
  };
  auto task = http_client().send(std::move(request));
  auto answer = co_await std::move(task);
  if (state->failure) co_return std::unexpected(std::move(*state->failure));
  if (!answer) co_return std::unexpected(http_error(answer.error().display()));
  if (!state->started) {
    // An answer without a body.
    if (auto started = state->start(*answer); !started) co_return std::unexpected(std::move(started).error());
  }
  // Every piece went straight to the file (no user-space buffer is left to flush); a file cut short by
  // a power loss fails the digest or the tree hash later, and the next download resumes.
  co_return std::expected<void, MainError>{};
}

namespace {

struct TransferContext {
  Service* service;
  const ChannelData& channel() const { return service->update_channel(); }
};
using TransferRef = std::shared_ptr<const TransferContext>;

asio::awaitable<void> publish_progress(const TransferRef& ctx, std::string text) {
  return ctx->channel().send_yield(std::move(text));
}

// ---- upload -----------------------------------------------------------------------------------------

// The next event of the body; nullopt at the end of the body.
asio::awaitable<std::expected<std::optional<MultipartEvent>, MainError>> next_event(Request& request,
                                                                                    MultipartReader& reader) {
  for (;;) {
    auto event = reader.next();
    if (!event) co_return std::unexpected(multipart_error(event.error()));
    if (*event) co_return std::move(*event);
    if (reader.done()) co_return std::optional<MultipartEvent>();
    auto piece = co_await request.body->next();
    if (!piece) {
      co_return std::unexpected(multipart_error(piece.error() == BodyError::TooLarge
                                                    ? "length limit exceeded"
                                                    : "the connection failed while reading the body"));
    }
    if (*piece) {
      reader.push(**piece);
    } else {
      reader.finish();
    }
  }
}

asio::awaitable<Response> upload_work(TransferRef ctx, Request request, std::string boundary) {
  auto shared = ctx->service->update_lock.try_lock_shared();
  if (!shared) co_return error_response(MainError::conflict("Update in progress"));
  auto file_hold = ctx->service->update_file_lock.try_lock();
  if (!file_hold) co_return error_response(MainError::conflict("Another upload or download in progress"));
  SendOnDrop guard(ctx->channel(), "null");
  auto running_task = get_file_metadata(ctx->service->configuration().home_path("vardel_link"));
  auto running = co_await std::move(running_task);
  if (!running) co_return error_response(running.error());

  MultipartReader reader(std::move(boundary));
  auto first_task = next_event(request, reader);
  auto first = co_await std::move(first_task);
  if (!first) co_return error_response(first.error());
  if (!*first) {
    LOG_ERROR(kTarget, "Please upload an update file.");
    co_return text_response(422, "Please upload an update file.");
  }
  co_await publish_progress(ctx, json_string("uploading"));
  LOG_INFO(kTarget, "Uploading...");

  // A later download must not resume onto, or take as complete, the uploaded bytes.
  remove_quietly(get_update_source_path());
  const fs::path archive_path = get_update_file_path();
  auto file = open_own_file(archive_path, O_RDWR | O_CREAT | O_TRUNC);
  if (!file) co_return error_response(file.error());
  std::string buffer;
  buffer.reserve(kUploadWriteBuffer);
  for (;;) {
    auto event_task = next_event(request, reader);
    auto event = co_await std::move(event_task);
    if (!event) co_return error_response(event.error());
    if (!*event || (*event)->kind == MultipartEvent::Kind::FieldEnd) break;
    if ((*event)->kind != MultipartEvent::Kind::Data) continue;
    const std::string& chunk = (*event)->data;
    LOG_DEBUG(kTarget, "Upload chunk: {}", chunk.size());
    std::string_view rest = chunk;
    while (!rest.empty()) {
      std::size_t take = std::min(rest.size(), kUploadWriteBuffer - buffer.size());
      buffer.append(rest.substr(0, take));
      rest.remove_prefix(take);
      if (buffer.size() == kUploadWriteBuffer) {
        if (auto put = write_all(file->get(), buffer); !put) co_return error_response(put.error());
        buffer.clear();
      }
    }
  }
  if (auto put = write_all(file->get(), buffer); !put) co_return error_response(put.error());
  if (::lseek(file->get(), 0, SEEK_SET) < 0) co_return error_response(io_errno(errno));

  auto second_task = next_event(request, reader);
  auto second = co_await std::move(second_task);
  if (!second) co_return error_response(second.error());
  if (*second) {
    LOG_ERROR(kTarget, "Expected one field but got multiple (please only upload one file).");
    co_return text_response(422, "Expected one field but got multiple (please only upload one file).");
  }

  co_await publish_progress(ctx, json_string("validating"));
  const int fd = file->get();
  Job<Metadata> scan = [fd] { return metadata_from_archive(fd); };
  auto scan_task = run_metadata_job(std::move(scan));
  auto metadata = co_await std::move(scan_task);
  if (!metadata) co_return error_response(metadata.error());
  if (auto refusal = validate_metadata(std::nullopt, *metadata, *running)) co_return std::move(*refusal);
  co_await publish_progress(ctx, json_string("upload ok"));
  LOG_INFO(kTarget, "Upload OK. {}", metadata_debug(*metadata));
  guard.cancel();
  co_return json_response(200, version_response_json(running->version, metadata->version));
}

asio::awaitable<Response> upload_handler(TransferRef ctx, Request request) {
  auto content_type = request.head.headers.get("content-type");
  auto boundary = content_type ? multipart_boundary(*content_type) : std::nullopt;
  if (!boundary) co_return text_response(400, "Invalid `boundary` for `multipart/form-data` request");
  // A declared length over the route's limit is refused before anything is read or locked.
  if (auto declared = request.head.content_length; declared && *declared > kUploadBodyLimit) {
    co_return text_response(413, "Failed to buffer the request body: length limit exceeded");
  }
  auto task = run_detached(upload_work(ctx, std::move(request), std::move(*boundary)));
  co_return co_await std::move(task);
}

// ---- download ---------------------------------------------------------------------------------------

std::expected<DownloadRequest, utils::JsonError> read_download_request(const utils::Json& tree) {
  namespace je = utils::json_errors;
  if (!tree.is_object()) return std::unexpected(je::invalid_type(tree, "struct DownloadRequest"));
  DownloadRequest out;
  for (const char* key : {"url", "version"}) {
    auto it = tree.find(key);
    if (it == tree.end()) return std::unexpected(je::missing_field(key));
    if (!it->is_string()) return std::unexpected(je::invalid_type(*it, "a string").in_field(key));
    (std::string_view(key) == "url" ? out.url : out.version) = it->get<std::string>();
  }
  if (auto it = tree.find("sha256"); it != tree.end() && !it->is_null()) {
    if (!it->is_string()) return std::unexpected(je::invalid_type(*it, "a string").in_field("sha256"));
    out.sha256 = it->get<std::string>();
  }
  if (auto it = tree.find("size"); it != tree.end() && !it->is_null()) {
    auto size = utils::read_json<std::uint64_t>(*it);
    if (!size) return std::unexpected(std::move(size).error().in_field("size"));
    out.size = *size;
  }
  return out;
}

asio::awaitable<Response> download_work(TransferRef ctx, DownloadRequest body) {
  auto shared = ctx->service->update_lock.try_lock_shared();
  if (!shared) co_return error_response(MainError::conflict("Update in progress"));
  auto file_hold = ctx->service->update_file_lock.try_lock();
  if (!file_hold) co_return error_response(MainError::conflict("Another upload or download in progress"));
  SendOnDrop guard(ctx->channel(), "");
  auto running_task = get_file_metadata(ctx->service->configuration().home_path("vardel_link"));
  auto running = co_await std::move(running_task);
  if (!running) co_return error_response(running.error());
  co_await publish_progress(ctx, "downloading");
  LOG_INFO(kTarget, "Downloading update {} from {}", body.version, body.url);
  const fs::path archive_path = get_update_file_path();
  const fs::path source_path = get_update_source_path();
  DownloadSettings settings{ctx->service->configuration().ota_download_bytes_per_sec};
  auto download_task = download_to_file(ctx->channel(), body.url, archive_path, body.size, settings);
  auto downloaded = co_await std::move(download_task);
  if (!downloaded) co_return error_response(downloaded.error());
  co_await publish_progress(ctx, "validating");
  if (body.sha256) {
    Job<std::string> digest_job = [archive_path] { return sha256_file(archive_path); };
    auto digest_task = run_text_job(std::move(digest_job));
    auto digest = co_await std::move(digest_task);
    if (!digest) co_return error_response(digest.error());
    if (*digest != *body.sha256) {
      LOG_ERROR(kTarget, "{} (expected {}, got {})", "Downloaded file failed integrity check.", *body.sha256, *digest);
      remove_quietly(archive_path);
      remove_quietly(source_path);
      co_return text_response(422, "Downloaded file failed integrity check.");
    }
  }
  auto file = open_own_file(archive_path, O_RDONLY);
  if (!file) co_return error_response(file.error());
  const int fd = file->get();
  Job<Metadata> scan = [fd] { return metadata_from_archive(fd); };
  auto scan_task = run_metadata_job(std::move(scan));
  auto metadata = co_await std::move(scan_task);
  if (!metadata) co_return error_response(metadata.error());
  if (auto refusal = validate_metadata(body.version, *metadata, *running)) {
    remove_quietly(archive_path);
    remove_quietly(source_path);
    co_return std::move(*refusal);
  }
  co_await publish_progress(ctx, "download ok");
  LOG_INFO(kTarget, "Download OK. {}", metadata_debug(*metadata));
  guard.cancel();
  co_return json_response(200, version_response_json(running->version, metadata->version));
}

asio::awaitable<Response> download_handler(TransferRef ctx, Request request) {
  auto tree = co_await read_json_value(request);
  if (!tree) co_return std::move(tree).error();
  auto body = read_download_request(*tree);
  if (!body) co_return json_shape_error(body.error());
  auto task = run_detached(download_work(ctx, std::move(*body)));
  co_return co_await std::move(task);
}

}  // namespace

void install_transfer_routes(Service& service) {
  auto ctx = std::make_shared<const TransferContext>(TransferContext{&service});
  service.handlers.update_upload = [ctx](Request request) { return upload_handler(ctx, std::move(request)); };
  service.handlers.update_download = [ctx](Request request) { return download_handler(ctx, std::move(request)); };
}

}  // namespace vardel::hostwarden
