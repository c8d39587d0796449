/*
 * Checks new identifiers, the spellings accepted for a UUID, and timestamps turned into RFC 3339
 * text and back. Both parsers are expected to give an empty optional for text they refuse, and
 * parse_uuid to bring each accepted spelling to one canonical form.
 */
#include "core/ids.h"

#include <gtest/gtest.h>

#include <set>

namespace velk {
namespace {

TEST(Ids, NewUuidsAreVersion4LowerCase) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    auto u = new_uuid();
    ASSERT_EQ(u.size(), 36u);
    // Index 14 holds the version digit. Index 19 holds the variant, whose top bits 10 leave 8, 9,
    // a or b.
    EXPECT_EQ(u[14], '4');
    EXPECT_TRUE(u[19] == '8' || u[19] == '9' || u[19] == 'a' || u[19] == 'b');
    EXPECT_EQ(parse_uuid(u), u);
    EXPECT_TRUE(seen.insert(u).second);
  }
}

TEST(Ids, UuidParseForms) {
  const std::string canon = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  for (auto in : {"67e55044-10b1-426f-9247-bb680e5fe0c8", "67E55044-10B1-426F-9247-BB680E5FE0C8",
                  "67e5504410b1426f9247bb680e5fe0c8", "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
                  "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8"})
    EXPECT_EQ(parse_uuid(in), canon) << in;
  for (auto in :
       {"", "67e55044-10b1-426f-9247-bb680e5fe0c", "67e55044_10b1-426f-9247-bb680e5fe0c8",
        "g7e55044-10b1-426f-9247-bb680e5fe0c8", " 67e55044-10b1-426f-9247-bb680e5fe0c8", "default"})
    EXPECT_FALSE(parse_uuid(in).has_value()) << in;
}

TEST(Ids, Rfc3339Text) {
  // The fraction is left out when zero and otherwise has 3, 6 or 9 digits, the fewest that lose
  // nothing: 120 ms gives .120 and 1 ns gives .000000001.
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "1970-01-01T00:00:00+00:00"},
      {1'700'000'000'000'000'000, "2023-11-14T22:13:20+00:00"},
      {1'700'000'000'120'000'000, "2023-11-14T22:13:20.120+00:00"},
      {1'700'000'000'000'123'000, "2023-11-14T22:13:20.000123+00:00"},
      {1'700'000'000'000'000'001, "2023-11-14T22:13:20.000000001+00:00"},
      {951'782'400'000'000'000, "2000-02-29T00:00:00+00:00"},
      {-1'000'000'000, "1969-12-31T23:59:59+00:00"},
  };
  for (auto [ns, text] : cases) {
    EXPECT_EQ(rfc3339_from_ns(ns), text);
    EXPECT_EQ(parse_rfc3339(text), ns) << text;
  }
  // 23:13:20 at +01:00 is 22:13:20 UTC, and .12 counts as 120 ms.
  EXPECT_EQ(parse_rfc3339("2023-11-14T23:13:20.12+01:00"), 1'700'000'000'120'000'000);
  EXPECT_EQ(parse_rfc3339("2023-11-14T22:13:20Z"), 1'700'000'000'000'000'000);
  for (auto bad :
       {"", "2023-11-14", "2023-11-14T22:13:20", "2023-13-14T22:13:20Z", "2023-11-14T22:13:20Zx"})
    EXPECT_FALSE(parse_rfc3339(bad).has_value()) << bad;
  EXPECT_EQ(rfc3339_from_ms(1'700'000'000'123), "2023-11-14T22:13:20.123+00:00");
}

}  // namespace
}  // namespace velk
