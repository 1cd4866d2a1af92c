/*
 * Turns the pusher client's failures into text, in a display form for reading and a debug form
 * that quotes strings and shows structure. Error holds one of several alternatives in value_; its
 * index picks the variant name and a visit renders the content. The smaller failure types format
 * themselves, and Error delegates to them.
 */
#include "pusher_client/error.hpp"

#include <array>

namespace vardel::pusher_client {

namespace {

// Indexed by value_.index(), so the order must follow the variant's alternatives: index 2 gives
// "ApiError".
constexpr std::array<std::string_view, 7> kVariantNames{"ConnectionError", "WorkerError", "ApiError", "HttpError",
                                                        "WebsocketError",  "JsonError",   "SendError"};

}  // namespace

std::string WebsocketFailure::display() const { return fmt::format("{}: {}", stage, message); }

std::string WebsocketFailure::debug() const {
  return fmt::format("WebsocketFailure {{ stage: {:?}, error: {}:{}, message: {:?} }}", stage, category, code, message);
}

std::string JoinError::display() const { return cancelled ? "task was cancelled" : "task failed: " + what; }

std::string JoinError::debug() const { return cancelled ? "Cancelled" : fmt::format("Failed({:?})", what); }

std::string_view Error::variant_name() const noexcept { return kVariantNames[value_.index()]; }

// Alternatives 0 and 1 are both strings, so they are fetched by index, not by type; any other
// alternative gives null.
const std::string* Error::text() const noexcept {
  if (const auto* t = std::get_if<0>(&value_)) return t;
  return std::get_if<1>(&value_);
}

std::string Error::display() const {
  // One visit per form: the variant name comes from the table above, the rest from the value.
  struct Display {
    std::string operator()(const std::string& t) const { return t; }
    std::string operator()(const api_client::ApiError& e) const { return e.display(); }
    std::string operator()(const api_client::RequestError& e) const { return e.display(); }
    std::string operator()(const WebsocketFailure& e) const { return e.display(); }
    std::string operator()(const utils::JsonError& e) const { return e.to_string(); }
    // Queueing fails only when the worker's end is gone.
    std::string operator()(const PusherEvent&) const { return "channel closed"; }
  };
  // Text "refused" at index 0 gives "ConnectionError: refused"; debug() gives
  // ConnectionError("refused").
  return fmt::format("{}: {}", variant_name(), std::visit(Display{}, value_));
}

std::string Error::debug() const {
  struct Debug {
    std::string operator()(const std::string& t) const { return fmt::format("{:?}", t); }
    std::string operator()(const api_client::ApiError& e) const { return e.debug(); }
    std::string operator()(const api_client::RequestError& e) const { return e.debug(); }
    std::string operator()(const WebsocketFailure& e) const { return e.debug(); }
    std::string operator()(const utils::JsonError& e) const { return fmt::format("{:?}", e.to_string()); }
    // Unlike display(), this shows the event that could not be queued.
    std::string operator()(const PusherEvent& e) const { return e.debug(); }
  };
  return fmt::format("{}({})", variant_name(), std::visit(Debug{}, value_));
}

}  // namespace vardel::pusher_client
