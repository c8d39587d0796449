// The propagation macros' mapping forms: a failure leaves the function with
// its error converted by the mapping as written (an overload set, a static
// factory, chained through a sentence); a success unwraps and goes on.
#include "core/try.h"

#include <gtest/gtest.h>

#include <expected>
#include <string>

namespace velk {
namespace {

struct Typed {
  std::string why;
  std::string text() const { return "typed: " + why; }
};

struct Layer {
  std::string inner;
  static Layer wrap(std::string text) { return {"layer: " + std::move(text)}; }
};

std::expected<int, Typed> number(bool ok) {
  if (!ok) return std::unexpected(Typed{"no number"});
  return 7;
}

std::expected<void, Typed> check(bool ok) {
  if (!ok) return std::unexpected(Typed{"bad check"});
  return {};
}

std::expected<int, std::string> as_sentence(bool number_ok, bool check_ok) {
  VELK_TRY_MAP(int n, number(number_ok), error_text);
  VELK_TRY_VOID_MAP(check(check_ok), error_text);
  return n + 1;
}

std::expected<int, Layer> as_layer(bool number_ok, bool check_ok) {
  VELK_TRY_MAP(int n, as_sentence(number_ok, check_ok), Layer::wrap);
  return n * 2;
}

TEST(TryMap, ConvertsTheErrorAndUnwrapsTheValue) {
  EXPECT_EQ(as_sentence(true, true), 8);
  EXPECT_EQ(as_sentence(false, true).error(), "typed: no number");
  EXPECT_EQ(as_sentence(true, false).error(), "typed: bad check");
  EXPECT_EQ(as_layer(true, true), 16);
  EXPECT_EQ(as_layer(false, true).error().inner, "layer: typed: no number");
  EXPECT_EQ(as_layer(true, false).error().inner, "layer: typed: bad check");
}

}  // namespace
}  // namespace velk
