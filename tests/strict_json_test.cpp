// The strict reader under the record readers: syntax, text encoding, record shapes and the
// field types.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>

#include "records/strict_json.h"

namespace belvanto::strict_json {
namespace {

struct SyntaxCase {
  const char* name;
  std::string input;
  bool accepted;
};

// Builds levels opening brackets followed by as many closing ones, a valid array nested levels
// deep.
std::string deep_nesting(int levels) { return std::string(static_cast<std::size_t>(levels), '[') + std::string(static_cast<std::size_t>(levels), ']'); }

TEST(StrictJsonParse, AcceptsJsonAndRefusesEverythingElse) {
  // The split literals such as "\x7F" "b" stop the hex escape from taking the following letter as
  // one more hex digit. Control characters below 0x20 are refused raw inside strings, while DEL is
  // accepted.
  const SyntaxCase cases[] = {
      {"object", R"({"a":1})", true},
      {"whitespace around", " \t\r\n{\"a\":1} \t\r\n", true},
      {"empty", "", false},
      {"whitespace alone", " \n\t", false},
      {"byte-order mark", "\xEF\xBB\xBF{\"a\":1}", false},
      {"form feed is no whitespace", "\f{\"a\":1}", false},
      {"no-break space is no whitespace", "{\"a\":1}\xC2\xA0", false},
      {"second value", R"({"a":1}{"b":2})", false},
      {"comma after", R"({"a":1},)", false},
      {"letter after", R"({"a":1}x)", false},
      {"NUL after", std::string("{\"a\":1}\0", 8), false},
      {"trailing comma in array", "[1,2,]", false},
      {"trailing comma in object", R"({"a":1,})", false},
      {"double comma", "[1,,2]", false},
      {"missing colon", R"({"a" 1})", false},
      {"unquoted key", "{a:1}", false},
      {"single quotes", "['a']", false},
      {"unclosed array", "[1", false},
      {"unclosed string", "\"abc", false},
      {"raw line feed in string", "\"a\nb\"", false},
      {"raw tab in string", "\"a\tb\"", false},
      {"raw DEL in string", "\"a\x7F" "b\"", true},
      {"escaped control characters", R"("\u0001\n\t\b\f\r\/\\\"")", true},
      {"unknown escape", R"("\x41")", false},
      {"short unicode escape", R"("\u12")", false},
      {"surrogate pair", R"("\uD83D\uDE00")", true},
      {"lone high surrogate", R"("\uD83D")", false},
      {"lone low surrogate", R"("\uDE00")", false},
      {"high surrogate then letter", R"("\uD83Dx")", false},
      {"valid UTF-8", "\"Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC \xF0\x9F\x98\x80\"", true},
      {"invalid UTF-8 byte", "\"a\xFF" "b\"", false},
      {"truncated UTF-8", "\"a\xC3\"", false},
      {"overlong UTF-8", "\"\xC0\xAF\"", false},
      {"encoded surrogate", "\"\xED\xA0\x80\"", false},
      {"invalid UTF-8 in a key", "{\"\xFF\":1}", false},
      {"leading zero", "01", false},
      {"plus sign", "+1", false},
      {"bare minus", "-", false},
      {"fraction without digits", "1.", false},
      {"exponent without digits", "1e", false},
      {"number forms", "[-0,1.5,1e2,1E+2,2e-3]", true},
      {"literals", "[true,false,null]", true},
      {"capitalised literal", "True", false},
      {"truncated literal", "nul", false},
      {"nesting within bound", deep_nesting(500), true},
      {"nesting beyond bound", deep_nesting(100000), false},
  };
  // Only acceptance is checked here; the 500 and 100000 nesting cases place a depth limit
  // somewhere between those two depths.
  for (const auto& c : cases) {
    EXPECT_EQ(parse(c.input).has_value(), c.accepted) << c.name;
  }
}

// parse keeps duplicate keys as separate members in input order and keeps number text as written;
// rejecting duplicates is left to record_fields.
TEST(StrictJsonParse, KeepsMemberOrderDuplicatesAndNumberText) {
  const auto value = parse(R"({"b":"x\u00e9\n","a":[1.50,-0,true,null],"b":{}})");
  ASSERT_TRUE(value.has_value()) << value.error().text;
  ASSERT_EQ(value->kind, Value::Kind::object);
  ASSERT_EQ(value->members.size(), 3u);
  EXPECT_EQ(value->members[0].first, "b");
  // Escapes in strings are decoded, and the decoded text is stored in UTF-8.
  EXPECT_EQ(value->members[0].second.text, "x\xC3\xA9\n");
  EXPECT_EQ(value->members[1].first, "a");
  const auto& items = value->members[1].second.items;
  ASSERT_EQ(items.size(), 4u);
  // The trailing zero of "1.50" survives because numbers stay as their source text and are never
  // turned into doubles.
  EXPECT_EQ(items[0].text, "1.50");
  EXPECT_EQ(items[1].text, "-0");
  EXPECT_EQ(items[2].kind, Value::Kind::boolean);
  EXPECT_TRUE(items[2].boolean);
  EXPECT_EQ(items[3].kind, Value::Kind::null);
  EXPECT_EQ(value->members[2].first, "b");
  EXPECT_EQ(value->members[2].second.kind, Value::Kind::object);
}

// The two escaped halves must join into one four-byte UTF-8 character, not two three-byte encoded
// surrogates.
TEST(StrictJsonParse, SurrogatePairBecomesOneCodePoint) {
  const auto value = parse(R"("\uD83D\uDE00")");
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(value->text, "\xF0\x9F\x98\x80");
}

// a and b are required; the true on c marks it as optional, since the cases accept a record
// without c but refuse one without b.
constexpr std::array<FieldSpec, 3> kFields{{{"a"}, {"b"}, {"c", true}}};

struct RecordCase {
  const char* name;
  const char* input;
  bool accepted;
  bool c_present;
};

// The object form needs every required key exactly once and no other key. Keys are compared after
// unescaping and with exact letter case. The array form is positional and needs exactly one item
// per declared field. Any other kind of value is refused.
TEST(StrictJsonRecordFields, ObjectAndArrayForms) {
  const RecordCase cases[] = {
      {"all keys", R"({"a":1,"b":2,"c":3})", true, true},
      {"any order", R"({"c":3,"b":2,"a":1})", true, true},
      {"optional key absent", R"({"a":1,"b":2})", true, false},
      {"required key missing", R"({"a":1,"c":3})", false, false},
      {"undeclared key", R"({"a":1,"b":2,"d":4})", false, false},
      {"key in other letter case besides the declared one", R"({"a":1,"b":2,"B":2})", false, false},
      {"duplicate with equal values", R"({"a":1,"b":2,"a":1})", false, false},
      {"duplicate optional key", R"({"a":1,"b":2,"c":null,"c":"x"})", false, false},
      {"escaped key matches after unescaping", R"({"\u0061":1,"b":2})", true, false},
      {"array of exactly one value per field", "[1,2,3]", true, true},
      {"array too short", "[1,2]", false, false},
      {"array too long", "[1,2,3,4]", false, false},
      {"empty object", "{}", false, false},
      {"string", R"("abc")", false, false},
      {"number", "1", false, false},
      {"true", "true", false, false},
      {"null", "null", false, false},
  };
  for (const auto& c : cases) {
    const auto value = parse(c.input);
    ASSERT_TRUE(value.has_value()) << c.name;
    const auto fields = record_fields(*value, kFields);
    EXPECT_EQ(fields.has_value(), c.accepted) << c.name;
    // On success there is one pointer per declared field; an absent optional field is a null
    // pointer.
    if (fields && c.accepted) {
      ASSERT_EQ(fields->size(), 3u);
      EXPECT_NE((*fields)[0], nullptr) << c.name;
      EXPECT_NE((*fields)[1], nullptr) << c.name;
      EXPECT_EQ((*fields)[2] != nullptr, c.c_present) << c.name;
    }
  }
}

// The result follows kFields order, not input order, so index 0 is always a.
TEST(StrictJsonRecordFields, FieldsComeInDeclaredOrder) {
  const auto value = parse(R"({"c":"3","b":"2","a":"1"})");
  ASSERT_TRUE(value.has_value());
  const auto fields = record_fields(*value, kFields);
  ASSERT_TRUE(fields.has_value());
  EXPECT_EQ(*as_text((*fields)[0]), "1");
  EXPECT_EQ(*as_text((*fields)[1]), "2");
  EXPECT_EQ(*as_text((*fields)[2]), "3");
}

struct UnsignedCase {
  const char* input;
  std::uint64_t max;
  bool accepted;
  std::uint64_t expected;
};

// Only a plain run of digits counts: "-0", "1.0" and "1e2" are refused even though they stand for
// whole numbers. Values above max, including ones past the 64-bit range, are refused rather than
// wrapped.
TEST(StrictJsonFieldTypes, UnsignedIsDigitsAloneWithinWidth) {
  const UnsignedCase cases[] = {
      {"0", UINT16_MAX, true, 0},
      {"65535", UINT16_MAX, true, 65535},
      {"65536", UINT16_MAX, false, 0},
      {"4294967295", UINT32_MAX, true, 4294967295u},
      {"4294967296", UINT32_MAX, false, 0},
      {"18446744073709551615", UINT64_MAX, true, UINT64_MAX},
      {"18446744073709551616", UINT64_MAX, false, 0},
      {"99999999999999999999999", UINT64_MAX, false, 0},
      {"-1", UINT64_MAX, false, 0},
      {"-0", UINT64_MAX, false, 0},
      {"1.0", UINT64_MAX, false, 0},
      {"1e2", UINT64_MAX, false, 0},
      {"1E0", UINT64_MAX, false, 0},
      {"\"12\"", UINT64_MAX, false, 0},
      {"null", UINT64_MAX, false, 0},
      {"true", UINT64_MAX, false, 0},
  };
  for (const auto& c : cases) {
    const auto value = parse(c.input);
    ASSERT_TRUE(value.has_value()) << c.input;
    // as_unsigned takes a pointer, so a record field absent from the object can be passed straight
    // in.
    const auto n = as_unsigned(&*value, c.max);
    EXPECT_EQ(n.has_value(), c.accepted) << c.input;
    if (n && c.accepted) {
      EXPECT_EQ(*n, c.expected) << c.input;
    }
  }
}

TEST(StrictJsonFieldTypes, TextOptionalTextAndBoolean) {
  const auto s = parse(R"("x")");
  const auto empty = parse(R"("")");
  const auto null = parse("null");
  const auto one = parse("1");
  const auto zero = parse("0");
  const auto yes = parse("true");
  const auto no = parse("false");
  const auto text_true = parse(R"("true")");
  ASSERT_TRUE(s && empty && null && one && zero && yes && no && text_true);

  EXPECT_EQ(*as_text(&*s), "x");
  EXPECT_EQ(*as_text(&*empty), "");
  // as_text accepts only strings; null, a number or a missing field gives no value.
  EXPECT_FALSE(as_text(&*null).has_value());
  EXPECT_FALSE(as_text(&*one).has_value());
  EXPECT_FALSE(as_text(nullptr).has_value());

  // The outer optional is the success of the read. Missing and null both succeed as "no text", an
  // empty string is real text, and a number fails.
  EXPECT_EQ(*as_optional_text(nullptr), std::nullopt);
  EXPECT_EQ(*as_optional_text(&*null), std::nullopt);
  EXPECT_EQ(*as_optional_text(&*empty), std::optional<std::string>(""));
  EXPECT_FALSE(as_optional_text(&*one).has_value());

  EXPECT_EQ(as_boolean(&*yes), true);
  EXPECT_EQ(as_boolean(&*no), false);
  // Only the literals true and false are booleans; 1, 0, null and the string "true" are refused.
  for (const auto* other : {&*one, &*zero, &*null, &*text_true}) EXPECT_FALSE(as_boolean(other).has_value());
}

}  // namespace
}  // namespace belvanto::strict_json
