// labels: unit weight

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "weight/error.hpp"

namespace vardel::weight {
namespace {

// Builds a WeightError from each of three causes and pins both texts: display() puts a readable
// prefix before the cause's message, while debug() wraps the cause in the variant's name and
// quotes a string.
TEST(WeightError, DisplayAndDebugPerVariant) {
  const WeightError store = WeightError::store(parameter_store::ParameterStoreError::none_value());
  EXPECT_EQ(store.display(), "ParameterStoreError: NoneValue: Expected a value, found Option::None");
  EXPECT_EQ(store.debug(), "ParameterStoreError(NoneValue)");
  EXPECT_EQ(fmt::format("{}", store), store.display());
  ASSERT_NE(store.store_error(), nullptr);

  const WeightError recv = WeightError::recv(async::RecvError::closed());
  EXPECT_EQ(recv.display(), "AsyncTaskError: channel closed");
  EXPECT_EQ(recv.kind(), WeightError::Kind::RecvError);
  ASSERT_NE(recv.recv_error(), nullptr);

  const WeightError parse = WeightError::parse(EnumParseError{"Matching variant not found"});
  EXPECT_EQ(parse.display(), "ParseError: Matching variant not found");
  EXPECT_EQ(parse.debug(), "ParseError(\"Matching variant not found\")");
  // The typed accessors return null when another variant is held, so a caller has to check the
  // pointer before using it.
  EXPECT_EQ(parse.store_error(), nullptr);
}

}  // namespace
}  // namespace vardel::weight
