#include "hostwarden/transfer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <memory>

#include <fmt/format.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "api_client/http_core.hpp"
#include "formats/json.hpp"
#include "hostwarden/multipart.hpp"
#include "hostwarden/routes.hpp"
#include "hostwarden/hostwarden.hpp"
#include "hostwarden/sse.hpp"
#include "hostwarden/update.hpp"
#include "hostwarden/update_archive.hpp"
#include "hostwarden/update_util.hpp"
#include "reloadable_log/log.hpp"
#include "text/utf8.hpp"

namespace vardel::hostwarden {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace update_util;

static_assert(kDownloadMaxBytes == kUploadBodyLimit, "a download is bounded as an upload is");

namespace {

MainError http_error(std::string text) { return {MainError::Kind::HttpClientError, std::move(text)}; }
MainError multipart_error(std::string text) { return {MainError::Kind::MultipartError, std::move(text)}; }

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
  auto fd = open_update_temp_file(path, O_RDONLY);
  if (!fd && fd.error().io() && fd.error().io()->os_code() == std::errc::no_such_file_or_directory)
    return std::string();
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

// ---- the archive file on the blocking pool ------------------------------------------------------

// The update archive file while an upload or a download writes it. Every call that may block
// (open, write, seek) runs on the blocking pool, one job at a time in the order given; the runtime
// thread only hands the bytes over. Writes go through a buffer of `capacity` bytes, as a buffered
// writer does (a piece at least that long is written whole at once; capacity 0: every piece).
// The transfer lock's hold stays with the file until the file is closed, also when a job still
// writes after its transfer has ended.
class ArchiveWriter {
 public:
  // `free_margin`: what each write leaves free on the file's file system; a write that would
  // leave less is not made (short_of_space()). 0: no margin.
  explicit ArchiveWriter(std::size_t capacity, TransferTicket keep = nullptr, std::uint64_t free_margin = 0)
      : state_(std::make_shared<State>()) {
    state_->keep = std::move(keep);
    state_->capacity = capacity;
    state_->free_margin = free_margin;
    state_->buffer.reserve(capacity);
  }

  // Opens (creates) the file at `path` for reading and writing; continues at `resume_at`, or
  // cuts the file to length 0 when there is none.
  asio::awaitable<std::expected<void, MainError>> open(fs::path path, std::optional<std::uint64_t> resume_at) {
    Job<void> job = [state = state_, path = std::move(path), resume_at]() -> std::expected<void, MainError> {
      auto opened = open_update_temp_file(path, O_RDWR | O_CREAT, !resume_at);
      if (!opened) return std::unexpected(std::move(opened).error());
      if (resume_at && ::lseek(opened->get(), static_cast<off_t>(*resume_at), SEEK_SET) < 0) {
        return std::unexpected(io_errno(errno));
      }
      state->file = std::move(*opened);
      return {};
    };
    return run_void_job(std::move(job));
  }

  asio::awaitable<std::expected<void, MainError>> write(std::string piece) {
    Job<void> job = [state = state_, piece = std::move(piece)] { return state->put(piece); };
    return run_void_job(std::move(job));
  }

  // Writes what the buffer holds and moves back to the file's start.
  asio::awaitable<std::expected<void, MainError>> finish() {
    Job<void> job = [state = state_]() -> std::expected<void, MainError> {
      if (auto flushed = state->flush(); !flushed) return flushed;
      if (::lseek(state->file.get(), 0, SEEK_SET) < 0) return std::unexpected(io_errno(errno));
      return {};
    };
    return run_void_job(std::move(job));
  }

  // The open descriptor (for the metadata scan once the writes are done).
  int fd() const noexcept { return state_->file.get(); }
  // A write failed for want of space: the margin, or the file system full (read after the write's
  // job has been awaited).
  bool short_of_space() const noexcept { return state_->short_of_space; }

 private:
  // Shared with the jobs: a job still running when its awaiting task has gone keeps it alive.
  struct State {
    TransferTicket keep;  // let go after the file has closed (members go in reverse order)
    Fd file;
    std::size_t capacity = 0;
    std::uint64_t free_margin = 0;
    bool short_of_space = false;
    std::string buffer;

    std::expected<void, MainError> put(std::string_view piece) {
      if (buffer.size() + piece.size() > capacity) {
        if (auto flushed = flush(); !flushed) return flushed;
      }
      if (piece.size() >= capacity) return write_checked(piece);
      buffer.append(piece);
      return {};
    }
    std::expected<void, MainError> flush() {
      auto written = write_checked(buffer);
      buffer.clear();
      return written;
    }
    std::expected<void, MainError> write_checked(std::string_view bytes) {
      if (bytes.empty()) return {};
      if (free_margin > 0) {
        struct statvfs fs_stat {};
        if (::fstatvfs(file.get(), &fs_stat) == 0) {
          const std::uint64_t free_bytes = static_cast<std::uint64_t>(fs_stat.f_bavail) * fs_stat.f_frsize;
          if (free_bytes < free_margin || free_bytes - free_margin < bytes.size()) {
            short_of_space = true;
            return std::unexpected(MainError::io_error(utils::IoError::custom(
                utils::IoErrorKind::Other,
                fmt::format("the temporary folder's file system would keep less than {} bytes free ({} left)",
                            free_margin, free_bytes))));
          }
        }
      }
      auto written = write_all(file.get(), bytes);
      if (!written && written.error().io() && written.error().io()->os_code() == std::errc::no_space_on_device) {
        short_of_space = true;
      }
      return written;
    }
  };
  std::shared_ptr<State> state_;
};

// ---- the transfer -----------------------------------------------------------------------------------

struct DownloadState {
  ChannelData channel;
  std::string url;
  fs::path path;
  fs::path source_path;
  std::optional<std::uint64_t> size;
  std::uint64_t rate = 0;
  std::uint64_t max_bytes = kDownloadMaxBytes;
  std::uint64_t offset = 0;
  TransferTicket ticket;
  // Stopped by its bound or for want of space: what it wrote goes (no resume can complete it).
  bool over_bound = false;

  bool started = false;
  std::optional<MainError> failure;
  ArchiveWriter file{0};
  std::uint64_t downloaded = 0;
  std::optional<std::uint64_t> total;
  std::optional<std::uint64_t> last_percent;
  std::uint64_t window = 0;
  std::chrono::steady_clock::time_point window_start;

  // The transfer fails. Stopped by its bound or for want of space, what it wrote goes at once (no
  // resume could complete it; kept, it would hold the folder's space, on a RAM disk the system's
  // memory), while the client ends the transfer: no piece is written after this one.
  void fail(MainError error) {
    failure = std::move(error);
    if (!over_bound && !file.short_of_space()) return;
    remove_quietly(path);
    remove_quietly(source_path);
    LOG_WARN(kTarget, "Download of {} stopped after {} bytes: {}; the partial file was removed.", url, downloaded,
             failure->display());
    failure = MainError(failure->kind(), failure->text() + "; the partial file was removed");
  }

  // The answer's head is known: decide between resuming (the offset to continue at) and
  // restarting (nullopt).
  std::expected<std::optional<std::uint64_t>, MainError> start(const api_client::HttpResponse& head) {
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
    std::optional<std::uint64_t> declared;
    if (auto length = head.header("content-length")) {
      std::uint64_t value = 0;
      auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), value);
      if (ec == std::errc() && end == length->data() + length->size()) declared = value;
    }
    // An answer that says it is longer than the download may be is refused before the file is
    // opened: its bytes would all be fetched only to be thrown away at the bound.
    if (declared && (*declared > bound() || offset > bound() - *declared)) {
      over_bound = true;
      const std::string after = offset > 0 ? fmt::format(" after byte {}", offset) : std::string();
      return std::unexpected(
          http_error(fmt::format("error decoding response body for url ({}): the answer has {} bytes{}, {}", url,
                                 *declared, after, bound_text())));
    }
    if (size) {
      total = size;
    } else if (declared) {
      total = *declared + offset;
    }
    if (resuming) LOG_INFO(kTarget, "Resuming download from byte {}.", offset);
    downloaded = offset;
    window = 0;
    window_start = std::chrono::steady_clock::now();
    return resuming ? std::optional<std::uint64_t>(offset) : std::nullopt;
  }

  // What the file may hold: never more than an update may have, whatever "size" says ("size" is
  // the progress total and the length a resume compares with, not a bound: an answer longer than
  // it is taken whole and judged by its digest and its metadata).
  std::uint64_t bound() const { return max_bytes; }
  std::string bound_text() const { return fmt::format("more than the {} bytes an update may have", max_bytes); }

  // Checks a piece before it is written.
  std::expected<void, MainError> admit(std::string_view piece) {
    if (downloaded + piece.size() > bound()) {
      over_bound = true;
      return std::unexpected(
          http_error(fmt::format("error decoding response body for url ({}): {}", url, bound_text())));
    }
    return {};
  }

  // A piece has been written: the count and the progress.
  void written(std::size_t length) {
    downloaded += length;
    if (total && *total != 0) {
      std::uint64_t percent = downloaded * 100 / *total;
      if (percent != last_percent) {
        channel.send(fmt::format("downloading {}", percent));
        last_percent = percent;
      }
    }
  }
};

// The answer's head: the decision, then the file opened on the pool.
asio::awaitable<std::expected<void, MainError>> start_file(std::shared_ptr<DownloadState> state,
                                                           const api_client::HttpResponse& head) {
  auto resume_at = state->start(head);
  if (!resume_at) co_return std::unexpected(std::move(resume_at).error());
  auto open_task = state->file.open(state->path, *resume_at);
  co_return co_await std::move(open_task);
}

// Each piece: written whole, then the rate limiter's pause when the window is full.
asio::awaitable<bool> sink_piece(std::shared_ptr<DownloadState> state, const api_client::HttpResponse& head,
                                 std::string piece) {
  if (state->failure || (state->ticket && state->ticket->ended())) co_return false;
  if (!state->started) {
    auto start_task = start_file(state, head);
    if (auto started = co_await std::move(start_task); !started) {
      state->fail(std::move(started).error());
      co_return false;
    }
  }
  if (auto admitted = state->admit(piece); !admitted) {
    state->fail(std::move(admitted).error());
    co_return false;
  }
  const std::size_t length = piece.size();
  auto write_task = state->file.write(std::move(piece));
  if (auto put = co_await std::move(write_task); !put) {
    state->fail(std::move(put).error());
    co_return false;
  }
  state->written(length);
  if (state->ticket) state->ticket->moved(length);
  if (state->rate != 0) {
    state->window += length;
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

// Before the request: where the file holding this URL's content ends (0 when it holds another
// URL's or nothing), whether it is already complete, and the URL written as the source file's
// content. Blocking file work: a job of its own.
struct DownloadStart {
  std::uint64_t offset = 0;
  bool complete = false;
};

std::expected<void, MainError> prepare_download(const std::string& url, const fs::path& path,
                                                const fs::path& source_path, std::optional<std::uint64_t> size,
                                                DownloadStart& out) {
  auto source = read_source(source_path);
  if (!source) return std::unexpected(std::move(source).error());
  const bool same_url = *source == url;
  if (same_url) {
    auto file = open_update_temp_file(path, O_RDONLY);
    if (file) {
      struct stat st {};
      if (::fstat(file->get(), &st) != 0) return std::unexpected(io_errno(errno));
      out.offset = static_cast<std::uint64_t>(st.st_size);
    } else if (!file.error().io() || file.error().io()->os_code() != std::errc::no_such_file_or_directory) {
      return std::unexpected(std::move(file).error());
    }
  }
  if (size) {
    // Only a file that holds this URL's content can be complete already.
    if (same_url && out.offset == *size) {
      LOG_INFO(kTarget, "Previous download already complete ({} bytes); skipping download.", out.offset);
      out.complete = true;
      return {};
    }
    if (out.offset > *size) {
      LOG_WARN(kTarget, "Partial file is larger than expected ({} > {}); restarting download.", out.offset, *size);
      out.offset = 0;
    }
  }
  auto written = open_update_temp_file(source_path, O_WRONLY | O_CREAT, true);
  if (!written) return std::unexpected(std::move(written).error());
  return write_all(written->get(), url);
}

}  // namespace

std::string version_response_json(const std::string& old_version, const std::string& new_version) {
  return "{\"old_version\":" + json_string(old_version) + ",\"new_version\":" + json_string(new_version) + "}";
}

asio::awaitable<std::expected<void, MainError>> download_to_file(ChannelData channel, std::string url, fs::path path,
                                                                 std::optional<std::uint64_t> size,
                                                                 DownloadSettings settings) {
  auto state = std::make_shared<DownloadState>();
  state->ticket = settings.ticket;
  state->file = ArchiveWriter(0, settings.ticket, settings.free_margin);
  state->max_bytes = settings.max_bytes;
  state->channel = channel;
  state->url = url;
  state->path = path;
  state->source_path = get_update_source_path();
  state->size = size;
  state->rate = settings.bytes_per_second;

  auto prepared = std::make_shared<DownloadStart>();
  Job<void> prepare = [url, path, source_path = state->source_path, size, prepared] {
    return prepare_download(url, path, source_path, size, *prepared);
  };
  auto prepare_task = run_void_job(std::move(prepare));
  if (auto ready = co_await std::move(prepare_task); !ready) co_return ready;
  if (prepared->complete) co_return std::expected<void, MainError>{};
  state->offset = prepared->offset;
  if (state->ticket && state->ticket->ended()) {
    co_return std::unexpected(
        http_error(fmt::format("the download of {} stopped: {}", url, state->ticket->ended_reason())));
  }

  api_client::HttpRequest request;
  request.url = url;
  request.follow_redirects = true;
  if (state->offset > 0) request.headers.emplace_back("Range", fmt::format("bytes={}-", state->offset));
  request.body_sink = [state](const api_client::HttpResponse& head, std::string piece) {
    return sink_piece(state, head, std::move(piece));
  };
  // A download told to give way is cancelled: curl drops the transfer at once (a piece being
  // written finishes first, and keeps the file and the lock's hold until then).
  auto stop = std::make_shared<asio::cancellation_signal>();
  if (state->ticket) state->ticket->on_end([stop] { stop->emit(asio::cancellation_type::terminal); });
  std::expected<api_client::HttpResponse, api_client::RequestError> answer =
      std::unexpected(api_client::RequestError(api_client::RequestErrorKind::Transport, url, "cancelled"));
  try {
    auto executor = co_await asio::this_coro::executor;
    auto task = asio::co_spawn(executor, http_client().send(std::move(request)),
                               asio::bind_cancellation_slot(stop->slot(), asio::use_awaitable));
    answer = co_await std::move(task);
  } catch (const boost::system::system_error& error) {
    if (error.code() != asio::error::operation_aborted) throw;
  }
  if (state->ticket) {
    state->ticket->on_end({});
    if (state->ticket->ended()) {
      co_return std::unexpected(
          http_error(fmt::format("the download of {} stopped: {}", url, state->ticket->ended_reason())));
    }
  }
  if (state->failure) co_return std::unexpected(std::move(*state->failure));
  if (!answer) co_return std::unexpected(http_error(answer.error().display()));
  if (!state->started) {
    // An answer without a body.
    auto start_task = start_file(state, *answer);
    if (auto started = co_await std::move(start_task); !started) co_return started;
  }
  // Every piece went straight to the file (no user-space buffer is left to flush); a file cut short by
  // a power loss fails the digest or the tree hash later, and the next download resumes.
  co_return std::expected<void, MainError>{};
}

namespace {

struct TransferContext {
  Service* service;
  std::shared_ptr<TransferLock> lock;  // UPDATE_FILE_LOCK, held while the transfer moves
  const ChannelData& channel() const { return service->update_channel(); }
};
using TransferRef = std::shared_ptr<const TransferContext>;

asio::awaitable<void> publish_progress(const TransferRef& ctx, std::string text) {
  return ctx->channel().send_yield(std::move(text));
}

// ---- upload -----------------------------------------------------------------------------------------

// The next event of the body; nullopt at the end of the body.
// Every piece counts towards the transfer's pace; an upload that gave way reads no further.
asio::awaitable<std::expected<std::optional<MultipartEvent>, MainError>> next_event(Request& request,
                                                                                    MultipartReader& reader,
                                                                                    TransferTicket ticket) {
  const auto gave_way = [&ticket] {
    return multipart_error(fmt::format("the upload stopped: {}", ticket->ended_reason()));
  };
  for (;;) {
    auto event = reader.next();
    if (!event) co_return std::unexpected(multipart_error(event.error()));
    if (*event) co_return std::move(*event);
    if (reader.done()) co_return std::optional<MultipartEvent>();
    if (ticket->ended()) co_return std::unexpected(gave_way());
    auto piece = co_await request.body->next();
    if (ticket->ended()) co_return std::unexpected(gave_way());
    if (piece && *piece) ticket->moved((*piece)->size());
    if (!piece) {
      const char* why = "the connection failed while reading the body";
      if (piece.error() == BodyError::TooLarge) why = "length limit exceeded";
      if (piece.error() == BodyError::PastShare) why = "too many request bodies held for this client";
      co_return std::unexpected(multipart_error(why));
    }
    if (*piece) {
      reader.push(**piece);
    } else {
      reader.finish();
    }
  }
}

asio::awaitable<Response> upload_work(TransferRef ctx, Request request, std::string boundary, WorkBegun begun) {
  auto shared = ctx->service->update_lock.try_lock_shared();
  if (!shared) co_return error_response(MainError::conflict("Update in progress"));
  auto acquiring = ctx->lock->acquire(ctx->lock->pace().window_bytes);
  TransferTicket file_hold = co_await std::move(acquiring);
  if (!file_hold) co_return error_response(MainError::conflict("Another upload or download in progress"));
  *begun = true;
  // Ended from the server's side (the connection closed, or the stream reset): the wait for the
  // body fails at once.
  file_hold->on_end(request.give_way);
  SendOnDrop guard(ctx->channel(), "null");
  auto running_task = get_file_metadata(ctx->service->configuration().home_path("vardel_link"));
  auto running = co_await std::move(running_task);
  if (!running) co_return error_response(running.error());

  MultipartReader reader(std::move(boundary));
  auto first_task = next_event(request, reader, file_hold);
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
  ArchiveWriter file(kUploadWriteBuffer, file_hold);
  auto open_task = file.open(get_update_file_path(), std::nullopt);
  if (auto opened = co_await std::move(open_task); !opened) co_return error_response(opened.error());
  // An upload that gave way leaves no partial archive behind (no job writes it any more: each is
  // awaited), removed before its hold lets the newcomer in.
  const auto read_failed = [&file_hold](const MainError& error) {
    if (file_hold->ended()) remove_quietly(get_update_file_path());
    return error_response(error);
  };
  for (;;) {
    auto event_task = next_event(request, reader, file_hold);
    auto event = co_await std::move(event_task);
    if (!event) co_return read_failed(event.error());
    if (!*event || (*event)->kind == MultipartEvent::Kind::FieldEnd) break;
    if ((*event)->kind != MultipartEvent::Kind::Data) continue;
    LOG_DEBUG(kTarget, "Upload chunk: {}", (*event)->data.size());
    auto write_task = file.write(std::move((*event)->data));
    if (auto put = co_await std::move(write_task); !put) co_return error_response(put.error());
  }
  auto finish_task = file.finish();
  if (auto finished = co_await std::move(finish_task); !finished) co_return error_response(finished.error());

  auto second_task = next_event(request, reader, file_hold);
  auto second = co_await std::move(second_task);
  if (!second) co_return read_failed(second.error());
  file_hold->arrived();
  if (*second) {
    LOG_ERROR(kTarget, "Expected one field but got multiple (please only upload one file).");
    co_return text_response(422, "Expected one field but got multiple (please only upload one file).");
  }

  co_await publish_progress(ctx, json_string("validating"));
  // (The job holds the writer, so the descriptor lives as long as the scan.)
  Job<Metadata> scan = [file] { return metadata_from_archive(file.fd()); };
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
  auto begun = std::make_shared<bool>(false);
  auto task = run_detached(upload_work(ctx, std::move(request), std::move(*boundary), begun), begun);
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

asio::awaitable<Response> download_work(TransferRef ctx, DownloadRequest body, WorkBegun begun, RequestGone on_gone) {
  auto shared = ctx->service->update_lock.try_lock_shared();
  if (!shared) co_return error_response(MainError::conflict("Update in progress"));
  const std::uint64_t rate = ctx->service->configuration().ota_download_bytes_per_sec;
  auto acquiring = ctx->lock->acquire(window_bytes_for_rate(ctx->lock->pace(), rate));
  TransferTicket file_hold = co_await std::move(acquiring);
  if (!file_hold) co_return error_response(MainError::conflict("Another upload or download in progress"));
  *begun = true;
  // A download has no step that must go on to its end: it ends with its client, as any request's
  // work does (a client that leaves kept the lock, and the folder filling, for as long as the
  // transfer took). The part received stays for a later resume.
  *on_gone = [weak = std::weak_ptr<TransferHold>(file_hold)] {
    if (auto held = weak.lock()) held->client_gone();
  };
  SendOnDrop guard(ctx->channel(), "");
  auto running_task = get_file_metadata(ctx->service->configuration().home_path("vardel_link"));
  auto running = co_await std::move(running_task);
  if (!running) co_return error_response(running.error());
  co_await publish_progress(ctx, "downloading");
  LOG_INFO(kTarget, "Downloading update {} from {}", body.version, body.url);
  const fs::path archive_path = get_update_file_path();
  const fs::path source_path = get_update_source_path();
  DownloadSettings settings{rate, file_hold};
  auto download_task = download_to_file(ctx->channel(), body.url, archive_path, body.size, settings);
  auto downloaded = co_await std::move(download_task);
  *on_gone = nullptr;
  if (!downloaded) co_return error_response(downloaded.error());
  file_hold->arrived();
  co_await publish_progress(ctx, "validating");
  if (body.sha256) {
    Job<std::string> digest_job = [archive_path]() -> std::expected<std::string, MainError> {
      auto file = open_update_temp_file(archive_path, O_RDONLY);
      if (!file) return std::unexpected(std::move(file).error());
      return sha256_file(file->get());
    };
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
  Job<Metadata> scan = [archive_path]() -> std::expected<Metadata, MainError> {
    auto file = open_update_temp_file(archive_path, O_RDONLY);
    if (!file) return std::unexpected(std::move(file).error());
    return metadata_from_archive(file->get());
  };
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
  // A download may not promise more than an upload may bring: refused before anything is locked
  // or written.
  if (body->size && *body->size > kDownloadMaxBytes) {
    std::string text = fmt::format("Download size {} is more than the {} bytes an update may have.", *body->size,
                                   kDownloadMaxBytes);
    LOG_ERROR(kTarget, "{}", text);
    co_return text_response(422, std::move(text));
  }
  auto begun = std::make_shared<bool>(false);
  auto on_gone = std::make_shared<std::function<void()>>();
  auto task = run_detached(download_work(ctx, std::move(*body), begun, on_gone), begun, on_gone);
  co_return co_await std::move(task);
}

}  // namespace

void install_transfer_routes(Service& service, TransferPace pace) {
  auto ctx = std::make_shared<const TransferContext>(
      TransferContext{&service, std::make_shared<TransferLock>(service.update_file_lock, pace)});
  service.handlers.update_upload = [ctx](Request request) { return upload_handler(ctx, std::move(request)); };
  service.handlers.update_download = [ctx](Request request) { return download_handler(ctx, std::move(request)); };
}

}  // namespace vardel::hostwarden
