#pragma once

// The HTTP/1.1 request reader, sans-I/O: the connection puts the bytes it reads in, and takes out
// the request head, the body piece by piece, and the end of the message (chunked trailers
// included). Everything a client sends is bounded here: the head, a chunk's size line with its
// extensions and the trailer section each fit in kMaxHeadBytes, so that no client can make the
// reader hold more than kMaxReaderBytes; a request that goes past a bound, or that the parser
// refuses, is a refusal with the status to answer. Nothing the parser throws leaves the reader.
// The lines that frame a message (head, chunk lines, trailers) hold only the bytes their grammar
// allows and are never folded, so that a front end that ends lines at a bare LF frames the same
// messages.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "hostwarden/http.hpp"

namespace vardel::hostwarden {

// Longest request head (request line and header fields); also the longest chunk size line and the
// longest trailer section of a chunked body.
inline constexpr std::uint32_t kMaxHeadBytes = 16 * 1024;
// Bytes taken from the socket in one read.
inline constexpr std::size_t kReaderReadBytes = 16 * 1024;
// Most bytes the reader holds: what the parser waits on plus one read.
inline constexpr std::size_t kMaxReaderBytes = kMaxHeadBytes + kReaderReadBytes;

// Why a request is refused before it reaches the application (the server answers and closes).
struct ReaderRefusal {
  // 400; 431 for a head or trailer section past kMaxHeadBytes; 501 for a transfer coding other
  // than chunked
  int status = 400;
  std::string_view text;
};

class Http1Reader {
 public:
  enum class Step : std::uint8_t {
    NeedMore,  // read more bytes (prepare, commit), then call again
    Ready,     // read_head: the head is complete; read_body: bytes were copied
    Done,      // read_body: the body has ended (trailers read)
    Refused,   // see refusal()
  };

  Http1Reader();
  ~Http1Reader();
  Http1Reader(const Http1Reader&) = delete;
  Http1Reader& operator=(const Http1Reader&) = delete;

  // Where the next bytes from the socket go (never empty while the reader wants more), then how
  // many came.
  std::span<char> prepare();
  void commit(std::size_t n);
  // Bytes read and not yet parsed (a pipelined next request, or a partial head).
  std::size_t buffered() const noexcept;
  std::string_view pending() const noexcept;
  void discard_pending() noexcept;
  // Gives the read buffer's memory back when nothing is buffered: a connection that waits for its
  // next request holds none (the next prepare() takes it again).
  void shrink() noexcept;

  // Starts the next request on the connection (bytes already buffered are kept).
  void begin();
  // Parses the head. Ready: head(), keep_alive() and expects_continue() are valid.
  Step read_head();
  // Copies body bytes into `out` (got: how many). Ready when got > 0; Done at the body's end.
  Step read_body(std::span<char> out, std::size_t& got);
  // The peer closed the connection: Done when the message was complete, else Refused (a partial
  // message is not answered: refusal().status is 0).
  Step end_of_input();

  const RequestHead& head() const noexcept { return head_; }
  bool keep_alive() const;
  bool expects_continue() const;
  // The whole message (head and body) has been read.
  bool done() const;
  // Nothing of a request has arrived yet (a connection that goes away now leaves nothing behind).
  bool nothing_yet() const;
  const ReaderRefusal& refusal() const noexcept { return refusal_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  RequestHead head_;
  ReaderRefusal refusal_;
  Step refuse(int status, std::string_view text);
};

}  // namespace vardel::hostwarden
