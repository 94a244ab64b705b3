#include "webview/devtools/message_text.h"

#include <utility>
#include <vector>

#include "webview/base64.h"

namespace belvanto::webview::devtools {

namespace {

json command(long long id, const std::string& method, json params, const std::string& session) {
  json message = {{"id", id}, {"method", method}};
  if (!session.empty()) message["sessionId"] = session;
  message["params"] = std::move(params);
  return message;
}

std::string dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

bool json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A message with its long plain string values (printable ASCII without escapes, which is what
// Base64 is) replaced by empty strings, and those strings by their place among the message's
// string values. Keys stay in the text: a string followed by ':' is a key.
struct LiftedMessage {
  std::string text;
  std::vector<std::pair<std::size_t, std::string>> strings;  // (index among string values, text)
};

LiftedMessage lift_long_strings(std::string_view text, std::size_t lift_from) {
  LiftedMessage out;
  std::size_t copied = 0;   // text before this is in out.text
  std::size_t values = 0;   // string values seen so far
  std::size_t at = text.find('"');
  while (at != std::string_view::npos) {
    // at is the opening quote of a string; find its closing quote.
    bool plain = true;
    std::size_t end = at + 1;
    for (; end < text.size() && text[end] != '"'; ++end) {
      const auto c = static_cast<unsigned char>(text[end]);
      if (c == '\\') {
        plain = false;
        ++end;  // the escaped character, a quote among them
      } else if (c < 0x20 || c > 0x7E) {
        plain = false;
      }
    }
    if (end >= text.size()) break;  // not closed: the parse fails on the text as it is
    std::size_t next = end + 1;
    while (next < text.size() && json_space(text[next])) ++next;
    const bool key = next < text.size() && text[next] == ':';
    if (!key) {
      const std::size_t length = end - at - 1;
      if (plain && length >= lift_from) {
        out.text.append(text, copied, at + 1 - copied);
        out.strings.emplace_back(values, std::string(text.substr(at + 1, length)));
        copied = end;
      }
      ++values;
    }
    at = text.find('"', end + 1);
  }
  if (!out.strings.empty()) out.text.append(text, copied);
  return out;
}

}  // namespace

std::string command_frame(long long id, const std::string& method, json params, const std::string& session) {
  std::string text = dump(command(id, method, std::move(params), session));
  text.push_back('\0');
  return text;
}

std::string command_frame_with_base64(long long id, const std::string& method, json params, const std::string& session,
                                      const std::string& field, std::string_view bytes) {
  // params last in the message and the field last in params, with an empty string: the dumped
  // text ends in `"":""}}` (field name and header values escaped by the library), and the
  // Base64 text, which needs no escaping, goes between the last two quotes.
  if (params.is_object()) params.erase(field);
  params[field] = "";
  std::string text = dump(command(id, method, std::move(params), session));
  constexpr std::string_view kEnd = "\"}}";
  text.resize(text.size() - kEnd.size());  // keeps the opening quote of the value
  text.reserve(text.size() + base64_encoded_size(bytes.size()) + kEnd.size());
  base64_encode_append(bytes, text);
  text += kEnd;
  text.push_back('\0');
  return text;
}

json parse_message(std::string_view text, std::size_t lift_from) {
  auto lifted = lift_long_strings(text, lift_from);
  if (lifted.strings.empty()) return json::parse(text, nullptr, false);
  // The parser reports string values in the order of the text; the lifted ones go back where
  // their empty strings stand.
  std::size_t values = 0;
  std::size_t next = 0;
  const json::parser_callback_t put_back = [&](int, json::parse_event_t event, json& parsed) {
    if (event != json::parse_event_t::value || !parsed.is_string()) return true;
    if (next < lifted.strings.size() && lifted.strings[next].first == values) {
      parsed = std::move(lifted.strings[next].second);
      ++next;
    }
    ++values;
    return true;
  };
  return json::parse(lifted.text, put_back, false);
}

}  // namespace belvanto::webview::devtools
