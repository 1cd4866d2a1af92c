/*
 * Builds an error's log text from its layers, outermost first.
 */
#include "async/error.hpp"

namespace vardel::async {

std::string Error::full_text() const {
  std::string text;
  for (const auto& layer : chain_) {
    // Leading empty layers add no separator: "", "a" gives "a".
    if (!text.empty()) text += ": ";
    text += layer;
  }
  return text;
}

}  // namespace vardel::async
