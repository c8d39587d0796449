/*
 * Runs base64_encode over inputs of zero to four bytes, covering both padding lengths, the empty
 * string and bytes outside ASCII.
 */
#include "core/base64.h"

#include <gtest/gtest.h>

#include <utility>

namespace velk {
namespace {

TEST(Base64, EncodesWithPadding) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
      {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"\xff\xfe", "//4="}};
  for (const auto& [in, out] : cases) EXPECT_EQ(base64_encode(in), out) << in;
}

}  // namespace
}  // namespace velk
