#include "core/json_scan.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/json.h"

namespace velk {
namespace {

// What the scan makes of a document of one member "v": the member's string
// decoded or its count, or false when it did not take the document on.
struct Scanned {
  bool ok = false;
  std::optional<std::string> text;
  std::optional<std::uint64_t> count;
};

Scanned scan_member(std::string_view doc) {
  json::ForwardScan r(doc);
  json::ForwardScan::Str s;
  Scanned out;
  out.ok = r.object([&](std::string_view key) {
    if (key != "v") return r.skip();
    const char c = r.peek();
    if (c == '"') return r.string(s);
    if (c == '-' || (c >= '0' && c <= '9')) return r.count(out.count);
    return r.skip();
  }) && r.finish();
  if (out.ok && s.present) out.text = json::ForwardScan::decode(s);
  return out;
}

// The count a parsed value is, as the answer streams read one.
std::optional<std::uint64_t> count_of(const Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return v.get<std::uint64_t>();
  return std::nullopt;
}

enum class Verdict {
  Taken,     // the scan reads it, as the parser does
  Declined,  // the scan leaves it to the parser, which reads it
  Refused,   // neither reads it; `error` is the parser's text
};

struct ScanCase {
  std::string doc;
  Verdict verdict;
  std::string error = {};
};

// The fast mode never takes a text the parser refuses and, where it takes
// one, reads the same string or count from it.
TEST(JsonForwardScan, AgreesWithTheParserAtTheEdges) {
  using enum Verdict;
  const ScanCase cases[] = {
      // Escapes, surrogate pairs among them, and their malformed forms.
      {R"({"v":"a\n\"\\\/\b\f\r\t"})", Taken},
      {R"({"v":"\u00e9\u20AC\ud83d\ude00\uD83D\uDE00"})", Taken},
      {"{\"v\":\"\xc3\xa9 raw\"}", Taken},
      {R"({"v":"\ud83d"})", Refused, "unexpected end of hex escape at line 1 column 12"},
      {R"({"v":"\ud83d\u0041"})", Refused,
       "lone leading surrogate in hex escape at line 1 column 18"},
      {R"({"v":"\ud83d\n"})", Refused, "unexpected end of hex escape at line 1 column 12"},
      {R"({"v":"\udc00\ud83d"})", Refused,
       "lone leading surrogate in hex escape at line 1 column 12"},
      {R"({"v":"\u12"})", Refused, "invalid escape at line 1 column 11"},
      {R"({"v":"\u12g4"})", Refused, "invalid escape at line 1 column 11"},
      {R"({"v":"\x"})", Refused, "invalid escape at line 1 column 8"},
      {R"({"v":"\U0041"})", Refused, "invalid escape at line 1 column 8"},
      {"{\"v\":\"a\tb\"}", Refused,
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 8"},
      // Escapes on either side of the blocks a plain run is read in.
      {R"({"v":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\"bbbbbbbbbbbbbbbbbbbb\\"})", Taken},
      {R"({"v":"aaaaaaaaaaaaaaa\u0041bbbbbbbbbbbbbbb\ud83d\ude00"})", Taken},
      // Numbers at the edges of a count and of the grammar.
      {R"({"v":0})", Taken},
      {R"({"v":-0})", Taken},
      {R"({"v":18446744073709551615})", Taken},
      {R"({"v":18446744073709551616})", Taken},  // no count: read as floating point
      {R"({"v":-1})", Taken},
      {R"({"v":1.0})", Taken},
      {R"({"v":1e2})", Declined},
      {R"({"v":1E-2})", Declined},
      {R"({"v":01})", Refused, "invalid number at line 1 column 7"},
      {R"({"v":-01})", Refused, "invalid number at line 1 column 8"},
      {R"({"v":-})", Refused, "invalid number at line 1 column 7"},
      {R"({"v":1.})", Refused, "invalid number at line 1 column 8"},
      {R"({"v":.5})", Refused, "expected value at line 1 column 6"},
      {R"({"v":+1})", Refused, "expected value at line 1 column 6"},
      {R"({"v":1e})", Refused, "invalid number at line 1 column 8"},
      // Literals.
      {R"({"v":null,"w":[true,false]})", Taken},
      {R"({"v":nul})", Refused, "expected ident at line 1 column 9"},
      {R"({"v":True})", Refused, "expected value at line 1 column 6"},
      {R"({"v":nullx})", Refused, "expected `,` or `}` at line 1 column 10"},
      // Structure: truncated, repeated, escaped keys.
      {R"({"v":"ab)", Refused, "EOF while parsing a string at line 1 column 8"},
      {R"({"v":"ab\)", Refused, "EOF while parsing a string at line 1 column 9"},
      {R"({"v":"\u00)", Refused, "EOF while parsing a string at line 1 column 10"},
      {R"({"v":"\ud83d\u)", Refused, "EOF while parsing a string at line 1 column 14"},
      {R"({"v":tru)", Refused, "EOF while parsing a value at line 1 column 8"},
      {R"({"v":12)", Refused, "EOF while parsing an object at line 1 column 7"},
      {R"({"v":[1,2)", Refused, "EOF while parsing a list at line 1 column 9"},
      {R"({"v":1,})", Refused, "trailing comma at line 1 column 8"},
      {R"({"v":[1,]})", Refused, "trailing comma at line 1 column 9"},
      {R"({"v":1,"v":2})", Refused, "duplicate field `v` at line 1 column 10"},
      {R"({"\u0076":1,"v":2})", Refused, "duplicate field `v` at line 1 column 15"},
      {R"({"\u0076":1})", Declined},
      {R"({"v":1} x)", Refused, "trailing characters at line 1 column 9"},
  };
  for (const auto& c : cases) {
    const Scanned s = scan_member(c.doc);
    const auto parsed = json::parse(c.doc);
    EXPECT_EQ(s.ok, c.verdict == Verdict::Taken) << c.doc;
    EXPECT_EQ(parsed.has_value(), c.verdict != Verdict::Refused) << c.doc;
    if (!parsed) {
      EXPECT_EQ(parsed.error().text(), c.error) << c.doc;
      continue;
    }
    if (!s.ok || !parsed->contains("v")) continue;
    const Json& v = (*parsed)["v"];
    EXPECT_EQ(s.text, v.is_string() ? std::optional(v.get<std::string>()) : std::nullopt) << c.doc;
    EXPECT_EQ(s.count, count_of(v)) << c.doc;
  }
}

// Every cut of a document is one the parser refuses, and so must the scan.
TEST(JsonForwardScan, RefusesEveryTruncation) {
  const std::string doc =
      R"({"a":[1,-0,2.5,null,true,false,{"b":"x\ud83d\ude00\n"}],"c":{"d":[]},"e":"tail"})";
  ASSERT_TRUE(scan_member(doc).ok);
  for (std::size_t i = 0; i < doc.size(); ++i)
    EXPECT_FALSE(scan_member(doc.substr(0, i)).ok) << doc.substr(0, i);
}

TEST(RpcIdOf, FindsTheTopLevelIdOfWhatParseRefuses) {
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  struct Case {
    std::string text;
    std::optional<Json> id;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":7,"result":{"content":)" + deep + "}}", Json(7)},
      {R"({"result":{"content":)" + deep + R"(}, "id" : "a\"b"})", Json("a\"b")},
      {R"({"params":{"id":1,"x":"}\"]"},"id":2,"error":)" + deep, Json(2)},
      {R"({"result":)" + deep + "}", std::nullopt},
      {R"({"id":{"x":1},"result":1})", std::nullopt},
      {R"({"id":7)", Json(7)},
      {"[" + deep + "]", std::nullopt},
      {"not json", std::nullopt},
      {R"({"result":"unterminated)", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(json::rpc_id_of(c.text), c.id) << c.text.substr(0, 80);
}

}  // namespace
}  // namespace velk
