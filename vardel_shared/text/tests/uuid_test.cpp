// labels: unit utils
#include "text/uuid.hpp"

#include <string>

#include <gtest/gtest.h>

#include "api_client/packets.hpp"

namespace vardel::utils {
namespace {

constexpr const char* kId = "67e55044-10b1-426f-9247-bb680e5fe0c8";

// The hyphenated form appears twice, in lower and upper case. uuid_text writes lower case with
// hyphens, so comparing with kId also shows that case and form leave no trace in the id.
TEST(ParseUuid, TheFourStandardFormsGiveTheSameId) {
  for (const char* text : {"67e55044-10b1-426f-9247-bb680e5fe0c8", "67E55044-10B1-426F-9247-BB680E5FE0C8",
                           "67e5504410b1426f9247bb680e5fe0c8", "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
                           "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8"}) {
    auto id = parse_uuid(text);
    ASSERT_TRUE(id) << text << ": " << id.error().message;
    EXPECT_EQ(api_client::uuid_text(*id), kId) << text;
  }
}

// Most inputs are near misses: one digit short, a space outside, a hyphen one place early, a "g"
// as last digit, a single brace. Braces and the URN prefix are accepted only around the hyphenated
// form, and the prefix only in lower case.
TEST(ParseUuid, AnythingElseIsRefused) {
  for (const char* text : {"", "x", "67e55044-10b1-426f-9247-bb680e5fe0c", "67e55044-10b1-426f-9247-bb680e5fe0c8 ",
                           " 67e55044-10b1-426f-9247-bb680e5fe0c8", "67e55044x10b1-426f-9247-bb680e5fe0c8",
                           "67e5504-410b1-426f-9247-bb680e5fe0c8", "67e5504410b1426f9247bb680e5fe0cg",
                           "{67e55044-10b1-426f-9247-bb680e5fe0c8", "67e55044-10b1-426f-9247-bb680e5fe0c8}",
                           "{67e5504410b1426f9247bb680e5fe0c8}", "URN:UUID:67e55044-10b1-426f-9247-bb680e5fe0c8",
                           "urn:uuid:67e5504410b1426f9247bb680e5fe0c8", "+7e55044-10b1-426f-9247-bb680e5fe0c8"}) {
    auto id = parse_uuid(text);
    EXPECT_FALSE(id) << '"' << text << '"';
    // error() may be called only when there is no value, so a wrongly accepted text must not get
    // here.
    if (!id) {
      EXPECT_FALSE(id.error().message.empty());
    }
  }
}

TEST(ParseUuid, ErrorSaysWhy) {
  // A text that fits no form gets the message for the 32-digit form, whatever form was meant.
  EXPECT_EQ(parse_uuid("abc").error().message, "invalid length: expected length 32 for simple format, found 3");
  EXPECT_EQ(parse_uuid("").error().debug(), "Error(\"invalid length: expected length 32 for simple format, found 0\")");
}

}  // namespace
}  // namespace vardel::utils
