#pragma once
// The texts on the DevTools pipe: each message one JSON text ended by a NUL byte. Bodies cross
// the pipe as Base64 strings of many megabytes, so both directions keep such a string out of
// the JSON machinery: an outgoing body is written straight into the message text, and an
// incoming message has its long plain strings taken out before it is parsed and put back into
// the parsed value afterwards.
#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace belvanto::webview::devtools {

using json = nlohmann::ordered_json;

// The frame of a command: {"id":…,"method":…,"params":…} with "sessionId" when session is given,
// and the NUL byte.
std::string command_frame(long long id, const std::string& method, json params, const std::string& session);
// The same with one more field of params, last, whose value is the Base64 text of bytes.
std::string command_frame_with_base64(long long id, const std::string& method, json params, const std::string& session,
                                      const std::string& field, std::string_view bytes);

// String values from this length on are taken out before the parse.
inline constexpr std::size_t kLiftedStringSize = 4096;
// The parsed message; a discarded value when text is no JSON.
// Escaped surrogates without their partner and bytes that are no UTF-8 read as U+FFFD; the
// lossy text form of a request body ("postData") reads as an empty string.
json parse_message(std::string_view text, std::size_t lift_from = kLiftedStringSize);

// What can still be found in a message the parser refuses: the first string value of each
// field named here, in text order (top-level "method" comes before the request's "method").
struct MessageRemains {
  std::string method;
  std::string session;
  std::string request_id;
  std::string url;
  std::string request_method;
};
MessageRemains message_remains(std::string_view text);

}  // namespace belvanto::webview::devtools
