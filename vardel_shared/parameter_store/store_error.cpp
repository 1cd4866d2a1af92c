/*
 * Turns a store error into text, display() for messages and debug() for a form that shows the
 * variant's structure. Both switch on kind(), which is the index of value_, so Kind and the
 * variant's alternatives must keep the same order, or std::get throws.
 */
#include "parameter_store/store_error.hpp"

#include <fmt/format.h>

namespace vardel::parameter_store {

std::string ParameterStoreError::display() const {
  switch (kind()) {
    case Kind::RedisError: return fmt::format("RedisError: {}", std::get<resp3::ClientError>(value_).to_string());
    case Kind::RecvError: return fmt::format("RecvError: {}", std::get<async::RecvError>(value_).text());
    case Kind::JoinError: return fmt::format("JoinError: {}", std::get<JoinFailure>(value_).what);
    case Kind::JsonError: return fmt::format("JsonError: {}", std::get<utils::JsonError>(value_).to_string());
    case Kind::NoneValue: return "NoneValue: Expected a value, found Option::None";
  }
  return "ParameterStoreError";
}

std::string ParameterStoreError::debug() const {
  switch (kind()) {
    case Kind::RedisError: {
      const auto& e = std::get<resp3::ClientError>(value_);
      // {:?} quotes and escapes the detail, so a line break in it prints as \n and the text stays
      // on one line.
      return fmt::format("RedisError({}: {:?})", resp3::ClientError::kind_name(e.kind()), e.detail());
    }
    case Kind::RecvError: return fmt::format("RecvError({})", std::get<async::RecvError>(value_).text());
    case Kind::JoinError: return fmt::format("JoinError({:?})", std::get<JoinFailure>(value_).what);
    case Kind::JsonError: return fmt::format("JsonError({:?})", std::get<utils::JsonError>(value_).to_string());
    case Kind::NoneValue: return "NoneValue";
  }
  // A variant left valueless by an exception has an index that casts to 255, which matches no
  // case.
  return "ParameterStoreError";
}

}  // namespace vardel::parameter_store
