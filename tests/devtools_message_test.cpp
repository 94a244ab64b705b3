// The message texts of the DevTools pipe: a command whose body is written straight into its
// text reads as the same JSON as one built as a whole, and a message parsed with its long
// strings taken out reads as the same JSON as one parsed as it is.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "webview/base64.h"
#include "webview/devtools/message_text.h"

namespace belvanto::webview::devtools {
namespace {

std::string all_bytes() {
  std::string bytes;
  for (int b = 0; b < 256; ++b) bytes.push_back(static_cast<char>(b));
  return bytes;
}

json frame_json(const std::string& frame) {
  EXPECT_FALSE(frame.empty());
  EXPECT_EQ(frame.back(), '\0');
  EXPECT_EQ(frame.find('\0'), frame.size() - 1);
  return json::parse(frame.substr(0, frame.size() - 1));
}

TEST(CommandFrame, BodyWrittenIntoTheTextReadsAsTheWholeCommand) {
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
      {"one and two trailing bytes", {{"requestId", "r4"}}, "", "ab"},
      {"no other params", json::object(), "", "x"},
      {"a body field given before is replaced", {{"body", "alt"}, {"requestId", "r5"}}, "S", "neu"},
      {"text that is no UTF-8 in a header", {{"responseHeaders", json::array({{{"name", "X"}, {"value", "a\xff" "b"}}})}}, "S", "y"},
      {"a large body", {{"requestId", "r6"}}, "S", std::string(300'000, '\x7f') + all_bytes()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string frame = command_frame_with_base64(42, "Fetch.fulfillRequest", c.params, c.session, "body", c.body);
    json whole_params = c.params;
    whole_params.erase("body");
    whole_params["body"] = base64_encode(c.body);
    const json written = frame_json(frame);
    EXPECT_EQ(written, frame_json(command_frame(42, "Fetch.fulfillRequest", whole_params, c.session)));
    EXPECT_EQ(written["id"], 42);
    EXPECT_EQ(written["method"], "Fetch.fulfillRequest");
    EXPECT_EQ(written.contains("sessionId"), !c.session.empty());
    EXPECT_EQ(base64_decode(written["params"]["body"].get<std::string>()), c.body);
    EXPECT_EQ(written["params"].size(), whole_params.size());
  }
}

TEST(ParseMessage, ReadsAsTheWholeTextParsed) {
  const std::string long_plain = base64_encode(std::string(20'000, '\x5a') + all_bytes());
  const std::string cases[] = {
      R"({"id":1,"result":{"data":"QUJD"}})",
      R"({"method":"Fetch.requestPaused","params":{"requestId":"r1","request":{"url":"https://m1.example.invalid/x?y=1","method":"POST","headers":{"Content-Type":"multipart/form-data; boundary=--x"},"hasPostData":true,"postDataEntries":[{"bytes":"LS14DQo="},{},{"bytes":")" + long_plain + R"("}]},"resourceType":"Fetch"},"sessionId":"5A0F"})",
      "{\"" + long_plain + "\":\"key that is long\",\"b\":\"" + long_plain + "\"}",
      " {\n \"k\" :\t\"vvvv\" , \"a\"\r\n:\"b\" ,\"c\": [ \"dd\" , \"ee\" ] } ",
      R"({"a":"x\"y","b":"\\","c":"\u00e4\ud83d\ude00","d":"\/"})",
      R"({"a":"x\": y","b":"z"})",
      R"({"a":"\\\"","b":"cc","c":"\\\\"})",
      R"({"a":"x:y}","b":":","c":"]\""})",
      "{\"a\":\"Grüße\",\"b\":\"plain\"}",
      R"(["aa","bb",["cc",{"d":"ee"}],{"f":["gg"]},"hh"])",
      R"("root string")",
      R"({"a":"first","b":"second","a":"third"})",
      R"({"n":-1.5e3,"t":true,"f":false,"z":null,"s":"after the others","u":18446744073709551615})",
      R"({"o":{},"e":[],"s":""})",
      // Not JSON: each is refused, long strings or not.
      R"({"a":"abc)",
      R"({"a":"abc")",
      R"({"a" "b"})",
      R"({"a":"b" "c"})",
      "{\"a\":\"tab\there\"}",
      "{\"a\":\"" + long_plain + "\" \"" + long_plain + "\"}",
      "{\"a\":\"" + long_plain,
      "",
      "kein JSON",
      R"({"a":"b"}})",
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text.substr(0, 120));
    const json whole = json::parse(text, nullptr, false);
    for (const std::size_t lift_from : {std::size_t{0}, std::size_t{1}, std::size_t{3}, kLiftedStringSize}) {
      const json parsed = parse_message(text, lift_from);
      EXPECT_EQ(parsed.is_discarded(), whole.is_discarded()) << lift_from;
      if (!whole.is_discarded()) {
        EXPECT_EQ(parsed, whole) << lift_from;
        EXPECT_EQ(parsed.dump(), whole.dump()) << lift_from;  // the order of the keys too
      }
    }
  }
}

}  // namespace
}  // namespace belvanto::webview::devtools

namespace belvanto::webview::devtools {
namespace {

TEST(ParseMessage, TextsTheStrictParserRefusesReadWithReplacementCharacters) {
  struct Case {
    std::string text;
    json expected;
  };
  const std::string lone_high = R"({"method":"Runtime.bindingCalled","params":{"payload":"a\ud800b"}})";
  const std::vector<Case> cases = {
      {lone_high, json{{"method", "Runtime.bindingCalled"}, {"params", {{"payload", "a\xEF\xBF\xBD" "b"}}}}},
      {R"({"a":"\udc00x"})", json{{"a", "\xEF\xBF\xBDx"}}},
      {R"({"a":"\ud800\ud800\udc00"})", json{{"a", "\xEF\xBF\xBD\xF0\x90\x80\x80"}}},
      {R"({"a":"\\ud800"})", json{{"a", "\\ud800"}}},
      {"{\"a\":\"x\xff\xED\xA0\x80y\"}", json{{"a", "x\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDy"}}},
      // The lossy text form of a body is dropped, its exact entries kept.
      {R"({"params":{"request":{"postData":"a\ud800b","postDataEntries":[{"bytes":"Ye2ggGI="}]}}})",
       json{{"params", {{"request", {{"postData", ""}, {"postDataEntries", json::array({{{"bytes", "Ye2ggGI="}}})}}}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_message(c.text), c.expected);
    EXPECT_EQ(parse_message(c.text, 2), c.expected);
  }
}

TEST(MessageRemains, APausedRequestIsFoundInATextThatIsNoJson) {
  const std::string text =
      R"({"method":"Fetch.requestPaused","params":{"requestId":"interception-job-7.0","request":{"url":"https://m1.example.invalid/upload","method":"POST","headers":{"X":"\x"}}},"sessionId":"AB12"})";
  ASSERT_TRUE(parse_message(text).is_discarded());
  const auto remains = message_remains(text);
  EXPECT_EQ(remains.method, "Fetch.requestPaused");
  EXPECT_EQ(remains.session, "AB12");
  EXPECT_EQ(remains.request_id, "interception-job-7.0");
  EXPECT_EQ(remains.url, "https://m1.example.invalid/upload");
  EXPECT_EQ(remains.request_method, "POST");
}

}  // namespace
}  // namespace belvanto::webview::devtools
