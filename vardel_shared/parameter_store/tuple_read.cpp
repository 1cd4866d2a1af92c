/*
 * Words a failed tuple member by building the matching ParameterStoreError and displaying that.
 */
#include "parameter_store/tuple_read.hpp"

namespace vardel::parameter_store {

std::string MemberError::text() const {
  if (json_) return ParameterStoreError::json(*json_).display();
  return ParameterStoreError::none_value().display();
}

}  // namespace vardel::parameter_store
