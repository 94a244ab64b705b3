#include "webview/devtools/message_text.h"

#include <algorithm>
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

// Appends the inside of a JSON string as the parser accepts it: an escaped UTF-16 surrogate
// without its partner (which the browser writes for a lossy text of binary bytes) and a byte
// that is no part of a UTF-8 sequence become U+FFFD. True when something was replaced.
bool append_readable_string(std::string_view inner, std::string& out) {
  constexpr std::string_view kReplacement = "\\ufffd";
  const auto hex4 = [&](std::size_t at) -> long {
    if (at + 4 > inner.size()) return -1;
    long value = 0;
    for (std::size_t i = at; i < at + 4; ++i) {
      const char c = inner[i];
      value *= 16;
      if (c >= '0' && c <= '9') value += c - '0';
      else if (c >= 'a' && c <= 'f') value += c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') value += c - 'A' + 10;
      else return -1;
    }
    return value;
  };
  bool replaced = false;
  std::size_t i = 0;
  while (i < inner.size()) {
    const auto c = static_cast<unsigned char>(inner[i]);
    if (c == '\\' && i + 1 < inner.size() && inner[i + 1] == 'u') {
      const long unit = hex4(i + 2);
      if (unit >= 0xD800 && unit <= 0xDBFF) {
        const bool paired = i + 7 < inner.size() && inner[i + 6] == '\\' && inner[i + 7] == 'u' &&
                            hex4(i + 8) >= 0xDC00 && hex4(i + 8) <= 0xDFFF;
        if (paired) {
          out.append(inner.substr(i, 12));
          i += 12;
          continue;
        }
        out.append(kReplacement);
        replaced = true;
        i += 6;
        continue;
      }
      if (unit >= 0xDC00 && unit <= 0xDFFF) {
        out.append(kReplacement);
        replaced = true;
        i += 6;
        continue;
      }
      out.append(inner.substr(i, 2));
      i += 2;
      continue;
    }
    if (c == '\\' && i + 1 < inner.size()) {
      out.append(inner.substr(i, 2));
      i += 2;
      continue;
    }
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    // A UTF-8 sequence: its length from the lead byte, its continuation bytes checked, overlong
    // forms and surrogates refused as the parser refuses them.
    std::size_t length = 0;
    if (c >= 0xC2 && c <= 0xDF) length = 2;
    else if (c >= 0xE0 && c <= 0xEF) length = 3;
    else if (c >= 0xF0 && c <= 0xF4) length = 4;
    bool valid = length != 0 && i + length <= inner.size();
    for (std::size_t k = 1; valid && k < length; ++k) {
      valid = (static_cast<unsigned char>(inner[i + k]) & 0xC0) == 0x80;
    }
    if (valid && length >= 3) {
      const auto second = static_cast<unsigned char>(inner[i + 1]);
      if (c == 0xE0) valid = second >= 0xA0;
      if (c == 0xED) valid = second <= 0x9F;
      if (c == 0xF0) valid = second >= 0x90;
      if (c == 0xF4) valid = second <= 0x8F;
    }
    if (!valid) {
      out.append(kReplacement);
      replaced = true;
      ++i;
      continue;
    }
    out.append(inner.substr(i, length));
    i += length;
  }
  return replaced;
}

// A message made ready for the parser: its long plain string values (printable ASCII without
// escapes, which is what Base64 is) replaced by empty strings, and those strings kept by their
// place among the message's string values; the values of the fields in kDroppedFields emptied;
// strings the parser would refuse repaired. Keys stay in the text: a string followed by ':' is
// a key.
struct LiftedMessage {
  std::string text;
  bool changed = false;
  std::vector<std::pair<std::size_t, std::string>> strings;  // (index among string values, text)
};

// The lossy text form of a request body, beside its exact entries: it may run to several times
// the body's size, and nothing reads it.
constexpr std::string_view kDroppedFields[] = {"postData"};

LiftedMessage lift_long_strings(std::string_view text, std::size_t lift_from) {
  LiftedMessage out;
  std::size_t copied = 0;   // text before this is in out.text
  std::size_t values = 0;   // string values seen so far
  std::string_view last_key;
  std::size_t after_key = std::string_view::npos;  // where the value of last_key begins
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
    const std::string_view inner = text.substr(at + 1, end - at - 1);
    if (key) {
      last_key = inner;
      after_key = next + 1;
      while (after_key < text.size() && json_space(text[after_key])) ++after_key;
    } else {
      const bool dropped = after_key == at && std::find(std::begin(kDroppedFields), std::end(kDroppedFields), last_key) !=
                                                  std::end(kDroppedFields);
      if (dropped || (plain && inner.size() >= lift_from)) {
        out.text.append(text, copied, at + 1 - copied);
        if (!dropped) out.strings.emplace_back(values, std::string(inner));
        copied = end;
        out.changed = true;
      } else if (!plain) {
        std::string repaired;
        if (append_readable_string(inner, repaired)) {
          out.text.append(text, copied, at + 1 - copied);
          out.text += repaired;
          copied = end;
          out.changed = true;
        }
      }
      ++values;
    }
    at = text.find('"', end + 1);
  }
  if (out.changed) out.text.append(text, copied);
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
  if (!lifted.changed) return json::parse(text, nullptr, false);
  if (lifted.strings.empty()) return json::parse(lifted.text, nullptr, false);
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

MessageRemains message_remains(std::string_view text) {
  // The string value of the first field named key from position from on, and where it ends.
  const auto field = [&](std::string_view key, std::size_t from) -> std::pair<std::string, std::size_t> {
    std::string quoted(1, '"');
    quoted.append(key).push_back('"');
    for (std::size_t at = text.find(quoted, from); at != std::string_view::npos; at = text.find(quoted, at + 1)) {
      std::size_t value = at + quoted.size();
      while (value < text.size() && json_space(text[value])) ++value;
      if (value >= text.size() || text[value] != ':') continue;
      ++value;
      while (value < text.size() && json_space(text[value])) ++value;
      if (value >= text.size() || text[value] != '"') continue;
      std::size_t end = value + 1;
      while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
      if (end >= text.size()) return {{}, std::string_view::npos};
      return {std::string(text.substr(value + 1, end - value - 1)), end};
    }
    return {{}, std::string_view::npos};
  };
  MessageRemains out;
  auto [method, method_end] = field("method", 0);
  out.method = std::move(method);
  out.session = field("sessionId", 0).first;
  out.request_id = field("requestId", 0).first;
  out.url = field("url", 0).first;
  if (method_end != std::string_view::npos) out.request_method = field("method", method_end).first;
  return out;
}

}  // namespace belvanto::webview::devtools
