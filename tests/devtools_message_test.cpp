// The messages of the DevTools pipe in its binary mode: a command with a body written straight
// into its frame reads back as the command, the browser's own forms (UTF-16 text, lone
// surrogates, binary fields, definite lengths, floats) read as the values they stand for, and a
// malformed message reads as nothing rather than as something else.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "../tools/browser-double/cbor_messages.h"

namespace belvanto::webview::devtools {
namespace {

std::string all_bytes() {
  std::string bytes;
  for (int b = 0; b < 256; ++b) bytes.push_back(static_cast<char>(b));
  return bytes;
}

std::string bytes_of(std::initializer_list<int> values) {
  std::string out;
  for (const int v : values) out.push_back(static_cast<char>(v));
  return out;
}

// An envelope around a map whose members are given as encoded bytes.
std::string envelope(const std::string& members, bool indefinite = true, int count = 0) {
  std::string map = indefinite ? bytes_of({0xBF}) + members + bytes_of({0xFF})
                               : bytes_of({0xA0 | count}) + members;
  const auto n = static_cast<unsigned>(map.size());
  return bytes_of({0xD8, 0x18, 0x5A, static_cast<int>(n >> 24), static_cast<int>((n >> 16) & 0xFF),
                   static_cast<int>((n >> 8) & 0xFF), static_cast<int>(n & 0xFF)}) + map;
}

std::string text(const std::string& s) { return bytes_of({0x60 | static_cast<int>(s.size())}) + s; }  // under 24 bytes

TEST(CborCommandFrame, ReadsBackAsTheCommandWithItsBodyAsBytes) {
  struct Case {
    const char* name;
    json params;
    std::string session;
    std::string body;
  };
  const json headers = json::array({{{"name", "Content-Type"}, {"value", "text/html; charset=utf-8"}},
                                    {{"name", "X-Quote\"Back\\slash"}, {"value", "a\"b\\c\r\nd\x01 Grüße </script>"}},
                                    {{"name", "Set-Cookie"}, {"value", "a=1; Path=/"}},
                                    {{"name", "Set-Cookie"}, {"value", "b=2; HttpOnly"}}});
  const std::vector<Case> cases = {
      {"response with headers and session", {{"requestId", "interception-job-1.0"}, {"responseCode", 201}, {"responsePhrase", "Created \"neu\""}, {"responseHeaders", headers}}, "5A0F", "Hallo"},
      {"every byte value", {{"requestId", "r2"}, {"responseCode", 200}, {"responseHeaders", json::array()}}, "S", all_bytes()},
      {"empty body", {{"requestId", "r3"}, {"responseCode", 204}}, "S", ""},
      {"no other params", json::object(), "", "x"},
      {"numbers of every size", {{"small", 23}, {"byte", 255}, {"short", 65535}, {"int", 2147483647}, {"negative", -2147483648LL}, {"half", 0.5}, {"flag", true}, {"none", nullptr}}, "S", "y"},
      {"a large body", {{"requestId", "r6"}}, "S", std::string(300'000, '\x7f') + all_bytes()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string frame = cbor_command_frame(42, "Fetch.fulfillRequest", c.params, c.session, "body", c.body);
    EXPECT_EQ(cbor_message_size(frame), frame.size());
    // Written around the body, which stays where it is, the pieces make the same frame.
    const auto around = cbor_command_frame_around(42, "Fetch.fulfillRequest", c.params, c.session, "body", c.body);
    EXPECT_EQ(around.head + c.body + around.tail, frame);
    EXPECT_LT(around.head.size() + around.tail.size(), 1024u);
    const json read = parse_cbor_message(frame);
    ASSERT_TRUE(read.is_object());
    EXPECT_EQ(read["id"], 42);
    EXPECT_EQ(read["method"], "Fetch.fulfillRequest");
    EXPECT_EQ(read.contains("sessionId"), !c.session.empty());
    if (!c.session.empty()) {
      EXPECT_EQ(read["sessionId"], c.session);
    }
    json expected = c.params;
    expected["body"] = c.body;
    EXPECT_EQ(read["params"], expected);
    EXPECT_EQ(read["params"].dump(-1, ' ', false, json::error_handler_t::replace),
              expected.dump(-1, ' ', false, json::error_handler_t::replace));  // the order of the keys too
  }
}

TEST(CborCommandFrame, NumbersBeyondThirtyTwoBitsTravelAsDoubles) {
  const json read = parse_cbor_message(
      cbor_command_frame(1, "M", {{"big", 4294967296LL}, {"low", -2147483649LL}, {"unsigned", 3000000000ULL}}, ""));
  EXPECT_TRUE(read["params"]["big"].is_number_float());
  EXPECT_EQ(read["params"]["big"].get<double>(), 4294967296.0);
  EXPECT_EQ(read["params"]["low"].get<double>(), -2147483649.0);
  EXPECT_EQ(read["params"]["unsigned"].get<double>(), 3000000000.0);
}

TEST(ParseCborMessage, ReadsTheBrowsersForms) {
  struct Case {
    const char* name;
    std::string message;
    json expected;
  };
  const std::vector<Case> cases = {
      {"UTF-16 text", envelope(text("a") + bytes_of({0x44, 0xE4, 0x00, 0x3D, 0xD8})), json{{"a", "\xC3\xA4\xEF\xBF\xBD"}}},
      {"a surrogate pair", envelope(text("a") + bytes_of({0x44, 0x3D, 0xD8, 0x00, 0xDE})), json{{"a", "\xF0\x9F\x98\x80"}}},
      {"a lone low surrogate and an odd byte", envelope(text("a") + bytes_of({0x43, 0x00, 0xDC, 0x78})), json{{"a", "\xEF\xBF\xBD\xEF\xBF\xBD"}}},
      {"UTF-8 text that is no UTF-8", envelope(text("a") + bytes_of({0x65, 'x', 0xFF, 0xED, 0xA0, 'y'})),
       json{{"a", "x\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDy"}}},
      {"a binary field keeps its bytes", envelope(text("bytes") + bytes_of({0xD6, 0x45, 0x61, 0xED, 0xA0, 0x80, 0x62})),
       json{{"bytes", std::string("a\xED\xA0\x80" "b")}}},
      {"the lossy text form of a body reads as empty, its exact entries stay",
       envelope(text("request") + envelope(text("postData") + bytes_of({0x44, 0x61, 0x00, 0x00, 0xD8}) + text("postDataEntries") +
                                           bytes_of({0x9F}) + envelope(text("bytes") + bytes_of({0xD6, 0x42, 0xED, 0xA0})) +
                                           bytes_of({0xFF}))),
       json{{"request", {{"postData", ""}, {"postDataEntries", json::array({{{"bytes", std::string("\xED\xA0")}}})}}}}},
      {"a definite map, a nested envelope and arrays of both lengths",
       envelope(text("m") + envelope(text("k") + bytes_of({0xF5}), false, 1) + text("l") + bytes_of({0x82, 0x01, 0x9F, 0x20, 0xFF}), true),
       json{{"m", {{"k", true}}}, {"l", json::array({1, json::array({-1})})}}},
      {"floats of three sizes and the simple values",
       envelope(text("d") + bytes_of({0xFB, 0x40, 0x09, 0x21, 0xFB, 0x54, 0x44, 0x2D, 0x18}) + text("f") +
                bytes_of({0xFA, 0x3F, 0xC0, 0x00, 0x00}) + text("h") + bytes_of({0xF9, 0xC4, 0x00}) + text("n") +
                bytes_of({0xF6}) + text("i") + bytes_of({0x1A, 0x00, 0x01, 0x00, 0x00}) + text("m") + bytes_of({0x39, 0x01, 0x00})),
       json{{"d", 3.141592653589793}, {"f", 1.5}, {"h", -4.0}, {"n", nullptr}, {"i", 65536}, {"m", -257}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_cbor_message(c.message), c.expected);
  }
}

TEST(ParseCborMessage, AMalformedMessageReadsAsNothing) {
  const std::string good = cbor_command_frame(7, "Fetch.continueRequest", {{"requestId", "r"}}, "S");
  ASSERT_TRUE(parse_cbor_message(good).is_object());
  std::string deep;
  for (int i = 0; i < 1000; ++i) deep += bytes_of({0x81});
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"empty", ""},
      {"cut short", good.substr(0, good.size() - 1)},
      {"a byte after the message", good + "x"},
      {"an envelope longer than its bytes", good.substr(0, 6) + bytes_of({good[6] + 1}) + good.substr(7)},
      {"a key that is no text", envelope(bytes_of({0x01, 0x02}))},
      {"a map without its end", envelope(text("a")).substr(0, 7 + 3) },
      {"a reserved head", envelope(text("a") + bytes_of({0x1C}))},
      {"a binary tag on a number", envelope(text("a") + bytes_of({0xD6, 0x01}))},
      {"nesting without end", envelope(text("a") + deep)},
  };
  for (const auto& [name, message] : cases) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(parse_cbor_message(message).is_discarded());
  }
}

TEST(CborMessageSize, TheEnvelopeHeadTellsTheWholeSize) {
  EXPECT_EQ(cbor_message_size(""), std::nullopt);
  EXPECT_EQ(cbor_message_size(bytes_of({0xD8, 0x18, 0x5A, 0x00, 0x00, 0x01})), std::nullopt);
  EXPECT_EQ(cbor_message_size(bytes_of({0xD8, 0x18, 0x5A, 0x10, 0x00, 0x00, 0x01})), 7u + 0x10000001u);
  EXPECT_EQ(cbor_message_size(bytes_of({0xD8, 0x18, 0x5A, 0x00, 0x00, 0x00, 0x00})), 7u);
  EXPECT_EQ(cbor_message_size(bytes_of({'{', '"', 'i', 'd', '"', ':', '1'})), 0u);
  EXPECT_EQ(cbor_message_size(bytes_of({0xD8, 0x18, 0x59, 0x00, 0x00, 0x00, 0x00})), 0u);
}

}  // namespace
}  // namespace belvanto::webview::devtools

namespace belvanto::webview::devtools {
namespace {

// A stream of messages as the pipe gives it: all of them back to back, whatever their bytes.
class StreamSource : public CborSource {
 public:
  explicit StreamSource(std::string bytes) : bytes_(std::move(bytes)) {}
  std::optional<unsigned char> peek() override {
    if (at_ >= bytes_.size()) return std::nullopt;
    return static_cast<unsigned char>(bytes_[at_]);
  }
  bool take(char* out, std::size_t size) override {
    if (size > bytes_.size() - at_) return false;
    if (out != nullptr) std::copy_n(bytes_.data() + at_, size, out);
    at_ += size;
    return true;
  }

 private:
  std::string bytes_;
  std::size_t at_ = 0;
};

TEST(ReadCborMessage, MessagesFollowEachOtherAndAMalformedOneIsReadPastAsAWhole) {
  const std::string body = std::string(100'000, '\x01') + all_bytes();
  const std::string first = cbor_command_frame(1, "Fetch.fulfillRequest", {{"requestId", "r1"}}, "S", "body", body);
  const std::string malformed = envelope(text("a") + bytes_of({0x1C, 0x01, 0x02}));
  const std::string third = cbor_message({{"method", "Fetch.requestPaused"}, {"params", {{"requestId", "r3"}}}});
  StreamSource stream(first + malformed + third + first.substr(0, first.size() / 2));

  const auto one = read_cbor_message(stream);
  ASSERT_TRUE(one && one->is_object());
  EXPECT_EQ((*one)["params"]["body"], body);
  const auto two = read_cbor_message(stream);
  ASSERT_TRUE(two);
  EXPECT_TRUE(two->is_discarded());
  const auto three = read_cbor_message(stream);
  ASSERT_TRUE(three && three->is_object());
  EXPECT_EQ((*three)["params"]["requestId"], "r3");
  // A message cut short by the end of the stream ends it.
  EXPECT_EQ(read_cbor_message(stream), std::nullopt);
  EXPECT_EQ(read_cbor_message(stream), std::nullopt);
}

TEST(ReadCborMessage, AStreamWithoutAnEnvelopeHeadEnds) {
  StreamSource text_stream(R"({"id":1,"result":{}})" + std::string(1, '\0'));
  EXPECT_EQ(read_cbor_message(text_stream), std::nullopt);
  StreamSource empty("");
  EXPECT_EQ(read_cbor_message(empty), std::nullopt);
}

}  // namespace
}  // namespace belvanto::webview::devtools
