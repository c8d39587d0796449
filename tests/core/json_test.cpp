/*
 * Checks the JSON layer from text to typed records and back. json::parse turns text into a tree or
 * a located error, dump writes a tree, and the codec reads records either from text or from a tree
 * and writes them again. The small record types in the middle feed the codec tests; their Enum and
 * Tagged tables stand between the two halves because they have to be specialised outside the
 * unnamed namespace and before the tests that use them. Several tests compare two routes to one
 * result: dump with nlohmann's own, from_text with from_value, and CompactText with the writer.
 */
#include "core/json.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <variant>

#include "core/codec.h"
#include "core/json_raw.h"

namespace velk {
namespace {

struct SyntaxCase {
  std::string input;
  std::string error;
};

TEST(JsonParse, RefusesMalformedDocumentsWithLocatedTexts) {
  const SyntaxCase cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"{}{}", "trailing characters at line 1 column 3"},
      {"x", "expected value at line 1 column 1"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"trux", "expected ident at line 1 column 4"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "invalid number at line 1 column 1"},
      {"1.", "invalid number at line 1 column 2"},
      {"1e400", "number out of range at line 1 column 5"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"a\nb\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"{\"a\":1,\"a\":2}", "duplicate field `a` at line 1 column 10"},
      {"{\n  \"k\": true,\n  \"k\": false\n}", "duplicate field `k` at line 3 column 5"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
  };
  for (const auto& c : cases) {
    auto r = json::parse(c.input);
    ASSERT_FALSE(r.has_value()) << c.input;
    EXPECT_EQ(r.error().text(), c.error) << "input: " << c.input;
  }
}

TEST(JsonParse, NestingLimitIs127Levels) {
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(json::parse(nested(127)).has_value());
  auto r = json::parse(nested(128));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "recursion limit exceeded at line 1 column 129");
  // Objects count the same way.
  std::string objs;
  for (int i = 0; i < 128; ++i) objs += "{\"a\":";
  objs += "1" + std::string(128, '}');
  EXPECT_FALSE(json::parse(objs).has_value());
}

TEST(JsonParse, ReadsValuesAndKeepsMemberOrder) {
  auto r = json::parse(
      R"({"z":1,"a":[true,null,-5,1.5,"\u00e9\ud83d\ude00"],"m":18446744073709551615})");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(json::dump(*r), "{\"z\":1,\"a\":[true,null,-5,1.5,\"é😀\"],\"m\":18446744073709551615}");
  EXPECT_EQ(json::dump(json::sorted(*r)),
            "{\"a\":[true,null,-5,1.5,\"é😀\"],\"m\":18446744073709551615,\"z\":1}");
  EXPECT_EQ(json::dump_pretty(Json::parse(R"({"a":[1]})")), "{\n  \"a\": [\n    1\n  ]\n}");
}

// Containers are gathered on stacks the reader keeps between documents: a
// document that fails half-way must leave nothing behind for the next.
TEST(JsonParse, AFailedDocumentLeavesNothingForTheNext) {
  const std::string good = R"({"a":[1,{"b":[2,3]},{"c":{"d":[]}}],"e":{}})";
  // Each of these fails with containers still open: one is cut short, one repeats the key d, one
  // misspells a literal. Values left on the stacks could turn up in the good document read next.
  for (const char* bad : {R"({"a":[1,{"b":[2,3)", R"({"a":[1,{"b":[2,3]},{"c":{"d":[],"d":1}}]})",
                          R"([[[{"x":1},{"y":[true,fals]}]]])"}) {
    ASSERT_FALSE(json::parse(bad).has_value()) << bad;
    auto r = json::parse(good);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(json::dump(*r), good);
  }
  // Wide objects switch to an index for repeated keys.
  std::string wide = "{";
  for (int i = 0; i < 40; ++i) wide += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  // The repeated key "k1" takes four bytes after the 40 members, and the error names its closing
  // quote, hence size + 4. The new key k40 is accepted and makes 41.
  EXPECT_EQ(json::parse(wide + "\"k1\":0}").error().text(),
            "duplicate field `k1` at line 1 column " + std::to_string(wide.size() + 4));
  EXPECT_EQ(json::parse(wide + "\"k40\":40}")->size(), 41u);
}

// Strings are scanned many bytes at a time: whatever ends a plain run is
// found at every offset within and across those blocks.
TEST(JsonParse, FindsWhatEndsAPlainRunAtAnyOffset) {
  for (std::size_t offset = 0; offset < 40; ++offset) {
    const std::string before(offset, 'a'), after(20, 'b');
    // A backslash ends a plain run and bytes above 0x7f need a UTF-8 check, while 0x7f and ~ are
    // ordinary characters at the edge of those ranges and must pass as they are.
    for (std::string special : {"\\n", "\\\"", "\xc3\xa9", "\x7f", "~"}) {
      const std::string doc = "\"" + before + special + after + "\"";
      auto r = json::parse(doc);
      ASSERT_TRUE(r.has_value()) << doc;
      EXPECT_EQ(*r, Json::parse(doc)) << doc;
    }
    // The opening quote is column 1 and offset letters follow, so the bad byte is in column offset
    // + 2: for offset 3, column 5. Text that ends after the letters stops one column earlier.
    const std::string col = std::to_string(offset + 2);
    EXPECT_EQ(
        json::parse("\"" + before + "\x01" + after + "\"").error().text(),
        "control character (\\u0000-\\u001F) found while parsing a string at line 1 column " + col);
    EXPECT_EQ(json::parse("\"" + before + "\xff" + after + "\"").error().text(),
              "invalid unicode code point at line 1 column " + col);
    EXPECT_EQ(json::parse("\"" + before).error().text(),
              "EOF while parsing a string at line 1 column " + std::to_string(offset + 1));
  }
}

// The compact writer copies plain runs whole; its text must stay nlohmann's,
// which stored files and answers were written with.
TEST(JsonDump, WritesWhatNlohmannWrites) {
  std::string controls;
  // All 32 control characters, NUL among them; appending them one by one avoids a string literal
  // that would end at the NUL.
  for (char c = 0; c < 0x20; ++c) controls += c;
  // The smallest 64-bit integer is written as a subtraction because 9223372036854775808 does not
  // fit a long long. Infinity and NaN have no JSON spelling; nlohmann writes null for both.
  const Json cases[] = {
      nullptr,
      true,
      -9223372036854775807LL - 1,
      18446744073709551615ULL,
      0.1,
      -0.0,
      1e300,
      3.0,
      std::numeric_limits<double>::infinity(),
      std::nan(""),
      controls + "\"\\/\x7f",
      "é😀 \u2028 plain",
      // Invalid UTF-8: lone continuation, overlong, surrogate, truncated, past U+10FFFF.
      "a\x80z",
      "\xc0\xaf",
      "\xed\xa0\x80",
      "ok \xe2\x82",
      "\xf4\x90\x80\x80 tail",
      Json::array(),
      Json::object(),
      Json::binary({1, 2, 3}),
      {{"k\n\xff", {1, "two", {{"", nullptr}}}}, {"z", Json::array({Json::object(), 2.5})}},
  };
  for (const auto& v : cases) {
    // The replace handler puts U+FFFD for broken UTF-8, where the default handler would throw.
    EXPECT_EQ(json::dump(v), v.dump(-1, ' ', false, Json::error_handler_t::replace))
        << v.type_name();
  }
  // Any bytes among plain letters, so that runs, escapes and broken
  // sequences meet in every order.
  std::mt19937 gen(7);
  std::uniform_int_distribution<int> byte(0, 255), len(0, 24);
  for (int i = 0; i < 3000; ++i) {
    std::string s;
    // About half the characters are letters chosen by n; the others come from a second draw over
    // all byte values, so they can be letters as well.
    for (int n = len(gen); n > 0; --n)
      s += static_cast<char>(byte(gen) < 128 ? 'a' + n % 26 : byte(gen));
    // A list holding one pair whose first item is a string becomes an object, so s is tested as a
    // key and as a value.
    const Json v = {{s, s}};
    ASSERT_EQ(json::dump(v), v.dump(-1, ' ', false, Json::error_handler_t::replace));
  }
  std::string wrapped = "{\"ok\":";
  // cases[10] is the string of control characters. The text already in wrapped has to stay in
  // front of what is appended.
  json::dump_append(wrapped, cases[10]);
  EXPECT_EQ(wrapped, "{\"ok\":" + json::dump(cases[10]));
}

// A small record family that exercises every rule of the codec.
enum class Color { Red, DarkBlue };
struct Inner {
  std::string name;
  std::optional<std::uint16_t> port;
  VELK_RECORD(Inner, required("name", &T::name), optional("port", &T::port));
};
struct Outer {
  std::string id;
  bool enabled = true;
  std::optional<std::string> label;
  Color color = Color::Red;
  std::vector<Inner> items;
  // The order here is the order members are written in and their positions in the array form: id,
  // enabled, label, color, items. required refuses absence, defaulted keeps the initialiser above,
  // and optional leaves the field empty.
  VELK_RECORD(Outer, required("id", &T::id), defaulted("enabled", &T::enabled),
              optional("label", &T::label), defaulted("color", &T::color),
              defaulted("items", &T::items).omitted_when_empty());
};
struct ByUser {
  VELK_RECORD(ByUser);
};
struct ByApproval {
  std::string request_id;
  VELK_RECORD(ByApproval, required("requestId", &T::request_id));
};
using Origin = std::variant<ByUser, ByApproval>;
struct Holder {
  Origin origin;
  VELK_RECORD(Holder, required("origin", &T::origin));
};

}  // namespace
}  // namespace velk

// The same table serves reading and writing, and its words are listed in the unknown variant
// message. Each enumerator needs an entry: to_value throws for one without.
template <>
struct velk::json::Enum<velk::Color> {
  static constexpr std::string_view name = "Color";
  static constexpr std::array values = {
      std::pair{velk::Color::Red, std::string_view("red")},
      std::pair{velk::Color::DarkBlue, std::string_view("dark_blue")}};
};
// tags and variants follow the order of the alternatives in Origin: index 1 is approval and
// ByApproval. tag names the member that selects the alternative; name and variants appear in error
// texts, as in GrantOrigin::Approval.
template <>
struct velk::json::Tagged<velk::Origin> {
  static constexpr std::string_view name = "GrantOrigin";
  static constexpr std::string_view tag = "type";
  static constexpr std::array<std::string_view, 2> tags = {"user", "approval"};
  static constexpr std::array<std::string_view, 2> variants = {"User", "Approval"};
};

namespace velk {
namespace {

TEST(JsonRecord, DecodingErrorsFromTextCarryTheirTexts) {
  // A bad scalar is located at its last byte and a missing member at the closing brace. 70000
  // passes the u16 limit of 65535 and ends in column 43. A map found where a list belongs is
  // reported before its brace, in column 18.
  const SyntaxCase cases[] = {
      {"{}", "missing field `id` at line 1 column 2"},
      {"{\"id\":5}", "invalid type: integer `5`, expected a string at line 1 column 7"},
      {"{\"id\":\"a\",\"enabled\":\"yes\"}",
       "invalid type: string \"yes\", expected a boolean at line 1 column 25"},
      {"{\"id\":\"a\",\"color\":\"green\"}",
       "unknown variant `green`, expected `red` or `dark_blue` at line 1 column 25"},
      {"{\"id\":\"a\",\"items\":[{\"name\":\"x\",\"port\":70000}]}",
       "invalid value: integer `70000`, expected u16 at line 1 column 43"},
      {"{\"id\":\"a\",\"items\":[{\"name\":\"x\",\"port\":-1}]}",
       "invalid value: integer `-1`, expected u16 at line 1 column 40"},
      {"{\"id\":\"a\",\"items\":[{}]}", "missing field `name` at line 1 column 21"},
      {"{\"id\":\"a\",\"items\":{}}", "invalid type: map, expected a sequence at line 1 column 18"},
      {"\"x\"", "invalid type: string \"x\", expected struct Outer at line 1 column 3"},
      {"[]", "invalid length 0, expected struct Outer with 5 elements at line 1 column 2"},
      {"[\"a\",true,null,\"red\",[],1]",
       "invalid length 6, expected fewer elements in array at line 1 column 26"},
      {"{\"id\":\"a\",\"enabled\":1.5}",
       "invalid type: floating point `1.5`, expected a boolean at line 1 column 23"},
  };
  for (const auto& c : cases) {
    auto r = json::from_text<Outer>(c.input);
    ASSERT_FALSE(r.has_value()) << c.input;
    EXPECT_EQ(r.error(), c.error) << "input: " << c.input;
  }
}

TEST(JsonRecord, ReadsDefaultsOptionalsUnknownKeysAndArrayForm) {
  auto r = json::from_text<Outer>(R"({"unknown":{"deep":[1]},"id":"a","label":null})");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->id, "a");
  EXPECT_TRUE(r->enabled);
  EXPECT_FALSE(r->label.has_value());
  EXPECT_EQ(r->color, Color::Red);
  // Unknown keys are not kept; absent optionals and empty lists are left out.
  EXPECT_EQ(json::to_text(*r), R"({"id":"a","enabled":true,"color":"red"})");

  // Four elements are enough, since items has a default. The color is given as a map with one key
  // and a null value, a second form of the word dark_blue.
  auto arr = json::from_text<Outer>(R"(["b",false,"L",{"dark_blue":null}])");
  ASSERT_TRUE(arr.has_value()) << arr.error();
  EXPECT_FALSE(arr->enabled);
  EXPECT_EQ(arr->label, "L");
  EXPECT_EQ(arr->color, Color::DarkBlue);

  // An optional member without a default must be present in the array form.
  auto short_arr = json::from_value<Outer>(Json::parse(R"(["b",false])"));
  ASSERT_FALSE(short_arr.has_value());
  EXPECT_EQ(short_arr.error(), "invalid length 2, expected struct Outer with 5 elements");
  // Too small a number becomes 0, whereas 1e400, too large, is refused as out of range.
  auto tiny = json::parse("[1e-400]");
  ASSERT_TRUE(tiny.has_value());
  EXPECT_EQ((*tiny)[0].get<double>(), 0.0);
}

TEST(JsonRecord, TaggedUnionsFindTheirTagAnywhere) {
  auto a = json::from_text<Holder>(R"({"origin":{"requestId":"r1","type":"approval"}})");
  ASSERT_TRUE(a.has_value()) << a.error();
  ASSERT_EQ(a->origin.index(), 1u);
  EXPECT_EQ(std::get<ByApproval>(a->origin).request_id, "r1");
  EXPECT_EQ(json::to_text(*a), R"({"origin":{"type":"approval","requestId":"r1"}})");

  // In the array form the tag comes first and the members of the alternative follow. The length in
  // errors leaves the tag out, so ["approval"] has length 0.
  auto arr = json::from_text<Holder>(R"({"origin":["approval","r2"]})");
  ASSERT_TRUE(arr.has_value()) << arr.error();
  EXPECT_EQ(std::get<ByApproval>(arr->origin).request_id, "r2");

  // An unknown tag is located at the end of the union, column 26, not at the word itself, which
  // ends in column 25.
  const SyntaxCase cases[] = {
      {R"({"origin":{}})", "missing field `type` at line 1 column 12"},
      {R"({"origin":[]})", "missing field `type` at line 1 column 12"},
      {R"({"origin":{"type":"robot"}})",
       "unknown variant `robot`, expected `user` or `approval` at line 1 column 26"},
      {R"({"origin":{"type":"approval"}})", "missing field `requestId` at line 1 column 29"},
      {R"({"origin":5})",
       "invalid type: integer `5`, expected internally tagged enum GrantOrigin at line 1 column "
       "11"},
      {R"({"origin":["approval"]})",
       "invalid length 0, expected struct variant GrantOrigin::Approval with 1 element at line 1 "
       "column 22"},
  };
  for (const auto& c : cases) {
    auto r = json::from_text<Holder>(c.input);
    ASSERT_FALSE(r.has_value()) << c.input;
    EXPECT_EQ(r.error(), c.error) << "input: " << c.input;
  }
}

TEST(JsonRecord, ValueDecodingHasNoLocation) {
  auto r = json::from_value<Outer>(Json::parse(R"({"enabled":true})"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "missing field `id`");
  auto e = json::from_value<Color>(Json(3));
  EXPECT_EQ(e.error(), "invalid type: integer `3`, expected string or map");
  auto null_str = json::from_value<std::string>(Json(nullptr));
  EXPECT_EQ(null_str.error(), "invalid type: null, expected a string");
}

// A value left out of its table must not be written as a word no reader
// takes back.
TEST(JsonRecord, AnEnumValueWithoutAWordFailsLoudly) {
  // The cast is well defined, since a scoped enum has int beneath it; 7 is in no table entry.
  EXPECT_THROW(json::to_value(static_cast<Color>(7)), std::logic_error);
  EXPECT_EQ(json::to_value(Color::DarkBlue), Json("dark_blue"));
}

// from_text reads the text straight into the record when it can; whatever
// it reads must be what decoding the parsed tree gives, and whatever the
// tree refuses it must refuse with the tree's own text. Checked on
// documents that take every turn of the direct reader (unions with the tag
// first and elsewhere, unknown keys, repeats, the array form) and on many
// mutations of them.
template <class T>
void expect_same_as_tree(const std::string& text) {
  auto direct = json::from_text<T>(text);
  auto tree = json::parse(text);
  std::expected<T, std::string> decoded =
      tree ? json::from_value<T>(*tree)
           : std::expected<T, std::string>(std::unexpected(tree.error().text()));
  // In a helper ASSERT leaves the helper alone, so the calling test goes on with its next text.
  ASSERT_EQ(direct.has_value(), decoded.has_value()) << text;
  // Comparing the written forms covers each field the codec writes. Two refusals count as
  // agreement here whatever their texts; the refused table below compares texts.
  if (direct) {
    EXPECT_EQ(json::to_text(*direct), json::to_text(*decoded)) << text;
  }
}

TEST(JsonRecord, ReadingStraightFromTextAgreesWithTheTree) {
  // Each text is read both as Outer and as Holder, so one that suits one type also tests how the
  // other refuses it.
  const std::string docs[] = {
      R"({"id":"a","items":[{"name":"x","port":80},{"name":"y"}],"label":"\u00e9","color":{"red":null}})",
      R"( { "id" : "a" , "enabled" : false , "extra" : {"k":[1,{"z":2}]} , "label" : null } )",
      R"({"origin":{"type":"approval","requestId":"r1","more":1}})",
      R"({"origin":{"requestId":"r1","type":"approval"}})",
      R"({"origin":["approval","r2"]})",
      R"({"origin":{"type":"user"}})",
      // Escaped keys, tags and words: read into scratch, not viewed.
      R"({"\u0069d":"a","it\u0065ms":[{"n\u0061me":"x"}]})",
      R"({"origin":{"t\u0079pe":"approval","requestId":"r\n1"}})",
      R"({"origin":{"type":"us\u0065r"}})",
  };
  // A repeated member is refused even when its key is unknown: x is skipped but still remembered.
  const SyntaxCase refused[] = {
      {R"({"id":"a","id":"b"})", "duplicate field `id` at line 1 column 14"},
      {R"({"id":"a","x":1,"x":2})", "duplicate field `x` at line 1 column 19"},
      {R"({"id":"a","items":[{"name":"x"},]})", "trailing comma at line 1 column 33"},
      {R"({"id":"a"} x)", "trailing characters at line 1 column 12"},
  };
  for (const auto& c : refused) {
    auto r = json::from_text<Outer>(c.input);
    ASSERT_FALSE(r.has_value()) << c.input;
    EXPECT_EQ(r.error(), c.error) << "input: " << c.input;
  }
  auto repeated_tag = json::from_text<Holder>(R"({"origin":{"type":"user","type":"user"}})");
  ASSERT_FALSE(repeated_tag.has_value());
  EXPECT_EQ(repeated_tag.error(), "duplicate field `type` at line 1 column 31");

  std::mt19937 rng(11);
  std::uniform_int_distribution<int> byte(0, 255);
  const char specials[] = "{}[],:\" 0123456789-nulltruefalse";
  for (const auto& doc : docs) {
    expect_same_as_tree<Outer>(doc);
    expect_same_as_tree<Holder>(doc);
    for (int n = 0; n < 3000; ++n) {
      std::string mutated = doc;
      // The documents are shorter than 256 bytes, so a single byte drawn reaches each position.
      const std::size_t at = static_cast<std::size_t>(byte(rng)) % mutated.size();
      // Odd rounds put in a character JSON uses, which more often gives text that is nearly valid;
      // even rounds put in any byte. sizeof counts the closing NUL, so 1 is taken off.
      mutated[at] = n % 2 ? specials[static_cast<std::size_t>(byte(rng)) % (sizeof specials - 1)]
                          : static_cast<char>(byte(rng));
      expect_same_as_tree<Outer>(mutated);
      expect_same_as_tree<Holder>(mutated);
    }
  }
}

// Random bytes and truncations must always give an answer, never a crash.
TEST(JsonParse, SurvivesRandomAndTruncatedInput) {
  std::mt19937 rng(7);
  const std::string doc =
      R"({"id":"a","items":[{"name":"x","port":80}],"label":"\u00e9","color":{"red":null}})";
  for (std::size_t i = 0; i <= doc.size(); ++i) {
    auto r = json::from_text<Outer>(doc.substr(0, i));
    // A proper prefix lacks the last brace and has to be refused. The whole text is read as well,
    // with no demand on its result.
    if (i < doc.size()) {
      EXPECT_FALSE(r.has_value());
    }
  }
  std::uniform_int_distribution<int> byte(0, 255), len(0, 64);
  for (int n = 0; n < 20000; ++n) {
    std::string s;
    int l = len(rng);
    for (int i = 0; i < l; ++i) s += static_cast<char>(byte(rng));
    (void)json::from_text<Outer>(s);
    std::string mutated = doc;
    mutated[static_cast<std::size_t>(byte(rng)) % mutated.size()] = static_cast<char>(byte(rng));
    (void)json::from_text<Outer>(mutated);
  }
}

// Text written already is copied as it stands by the compact writer, parsed
// back by expand, and shown parsed by the pretty writer.
TEST(JsonRaw, WrittenAsItStandsAndExpandedOnRequest) {
  Json answer = {{"a", 1}, {"page", json::raw(R"({"x":[1,"\u0001"]})")}};
  EXPECT_EQ(json::dump(answer), R"({"a":1,"page":{"x":[1,"\u0001"]}})");
  auto tree = json::expand(answer);
  ASSERT_TRUE(tree);
  EXPECT_EQ(*tree, (Json{{"a", 1}, {"page", {{"x", {1, "\x01"}}}}}));
  EXPECT_EQ(json::dump_pretty(answer), tree->dump(2));
  EXPECT_FALSE(json::expand(json::raw("{\"x\":")));
  // Another binary value is no raw text.
  EXPECT_FALSE(json::is_raw(Json::binary({1, 2})));
}

// Only the exact spelling the compact writer gives a value passes.
TEST(JsonRaw, CompactTextTakesOnlyTheWritersSpelling) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {R"({"a":[1,-2,0,1.5,1e-07,18446744073709551615],"b":{"c":null,"d":true,"e":false}})", true},
      {"\"q \\\" b \\\\ \\b\\f\\n\\r\\t \\u0001 \\u001f / \x7f \xc3\xa9 \xf0\x9f\x98\x80\"", true},
      {"{}", true},
      {"[]", true},
      {R"({"b":1,"a":2})", false},  // unsorted
      {R"({"a":1,"a":2})", false},  // repeated
      {R"({"\u0061":1})", false},   // an escaped key
      {R"([1, 2])", false},         // white space
      {R"([1.50])", false},         // not the number's own spelling
      {R"([-0])", false},
      {R"([007])", false},
      {R"(["\u0041"])", false},  // an escape the writer does not use
      {R"(["\u000a"])", false},  // \n has its short form
      {R"(["\u001F"])", false},  // upper case
      {R"(["\/"])", false},
      {"[\"\x01\"]", false},          // a raw control character
      {"[\"\xff\"]", false},          // not UTF-8
      {"[\"\xed\xa0\x80\"]", false},  // a surrogate
      {R"([1,])", false},
      {R"({"a":1)", false},
      {R"(nul)", false},
  };
  for (const auto& [text, passes] : cases) {
    json::CompactText c(text);
    // sorted_value reads one value and at_end refuses anything after it; both are needed for the
    // whole text to pass.
    EXPECT_EQ(c.sorted_value(json::kMaxDepth) && c.at_end(), passes) << text;
    // What passes is also what the writer gives the parsed value.
    if (passes) {
      EXPECT_EQ(json::dump(*json::parse(text)), text);
    }
  }
  std::string deep(200, '[');
  deep += std::string(200, ']');
  // The spelling is fine, but 200 levels go past kMaxDepth, so the depth alone is the cause.
  json::CompactText c(deep);
  EXPECT_FALSE(c.sorted_value(json::kMaxDepth));
}

}  // namespace
}  // namespace velk
