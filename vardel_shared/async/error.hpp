#pragma once

// Error: the general error value of tasks and task groups.
//
// It carries a display text (what the program logs: text()), the chain of context texts wrapped
// around it by callers (context()), and, when it was made from a component's own error type with
// from(), that typed value (get_if<E>()), so a caller can still look at the original.
//
//   std::expected<void, Error> r = co_await group.wait();
//   if (!r) LOG_ERROR("rigbridge", "{}", r.error());         // fmt "{}" prints text()
//   if (auto* mcu = r.error().get_if<McuError>()) ...
//
// from(e) reads the display text of `e` from, in this order: a `display()` member, a `message()`
// member (std::error_code and the like), a `what()` member, a fmt::formatter, or a conversion to
// std::string_view. Copies share the typed value.

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace vardel::async {

namespace detail {

template <class E>
std::string display_text(const E& error) {
  if constexpr (requires { std::string(error.display()); }) {
    return std::string(error.display());
  } else if constexpr (requires { std::string(error.message()); }) {
    return std::string(error.message());
  } else if constexpr (requires { std::string(error.what()); }) {
    return std::string(error.what());
  } else if constexpr (fmt::is_formattable<E>::value) {
    return fmt::format("{}", error);
  } else {
    static_assert(std::is_convertible_v<const E&, std::string_view>,
                  "Error::from needs display(), message(), what(), a fmt::formatter or a text");
    return std::string(std::string_view(error));
  }
}

}  // namespace detail

class Error {
 public:
  explicit Error(std::string text) : chain_{std::move(text)} {}

  // An error made from a component's own error value, which it keeps.
  template <class E>
  static Error from(E error) {
    if constexpr (std::is_same_v<std::remove_cvref_t<E>, Error>) {
      return error;
    } else {
      Error result(detail::display_text(error));
      result.source_ = std::make_shared<const std::remove_cvref_t<E>>(std::move(error));
      result.source_type_ = &typeid(std::remove_cvref_t<E>);
      return result;
    }
  }

  // This error inside a new outer layer: text() becomes `text`; the chain keeps the rest.
  Error context(std::string text) const& {
    Error copy = *this;
    return std::move(copy).context(std::move(text));
  }
  Error context(std::string text) && {
    chain_.insert(chain_.begin(), std::move(text));
    return std::move(*this);
  }

  // The display text: the outermost layer.
  const std::string& text() const noexcept { return chain_.front(); }

  // Every layer's text, outermost first; the last is the original error.
  const std::vector<std::string>& chain() const noexcept { return chain_; }

  // The whole chain joined with ": ".
  std::string full_text() const;

  // The typed error this was made from with from(), if it is an E; otherwise null.
  template <class E>
  const E* get_if() const noexcept {
    if (source_type_ == nullptr || *source_type_ != typeid(E)) return nullptr;
    return static_cast<const E*>(source_.get());
  }

 private:
  std::vector<std::string> chain_;  // never empty
  std::shared_ptr<const void> source_;
  const std::type_info* source_type_ = nullptr;
};

}  // namespace vardel::async

template <>
struct fmt::formatter<vardel::async::Error> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(const vardel::async::Error& error, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(error.text(), ctx);
  }
};
