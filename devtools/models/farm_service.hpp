#pragma once

// The farm-management service's side as far as this system calls it (unload reports, unload start
// and end, alarms, fields, cloud sync routes), for farm-sim: a sans-I/O HTTP/1.1 server connection
// that takes the bytes a client sent and gives back the bytes to answer and one record per request.
//
//   FarmServiceConnection connection;
//   connection.feed(bytes);                            // any split of the stream
//   while (auto exchange = connection.next(status))    // status: what to answer (200, or 500 ...)
//     send(exchange->answer), record(exchange->record);
//   if (connection.closing()) close the socket once the answers are sent;
//
// Every route answers `status`: a GET of the fields ("/api/farm-management/fields...") with "[]" when
// the status is 2xx, every other request with "{}". Bodies come with a Content-Length (what libcurl
// sends); a chunked body, a request larger than kMaxRequestBytes or a malformed head is answered once
// with 4xx/5xx and the connection closes.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vardel::devtools::models {

class FarmServiceConnection {
 public:
  // Head and body of one request together; a larger one is refused with 413.
  static constexpr std::size_t kMaxRequestBytes = 64 * 1024;
  // The body text kept in a record; a longer body is cut there, marked by "...".
  static constexpr std::size_t kMaxRecordedBody = 2048;

  struct Exchange {
    std::string answer;  // the whole HTTP answer to send
    std::string record;  // "METHOD TARGET STATUS BODY", one line (no line break), the body escaped
  };

  // Bytes received from the client.
  void feed(std::string_view bytes);
  // The next complete request, answered with `status` (100 to 599; other values answer 500).
  std::optional<Exchange> next(int status);
  // A "100 Continue" owed to a client that waits for it before its body (at most once per request).
  std::optional<std::string> take_continue();
  // True once the client asked to close, or the stream could not be read further.
  bool closing() const { return closing_; }

 private:
  std::string buffer_;
  bool closing_ = false;
  bool continue_sent_ = false;
};

// The reason phrase of an HTTP status ("OK", "Internal Server Error", ...; "Status" for others).
std::string_view reason_phrase(int status);

}  // namespace vardel::devtools::models
