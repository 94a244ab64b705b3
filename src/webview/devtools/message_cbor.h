#pragma once
// The messages on the DevTools pipe in its binary mode (the browser started with
// --remote-debugging-pipe=cbor). Each message is one CBOR item: a map wrapped in an envelope
// (tag 24, then a byte string with a 32-bit length that holds the map), with no separator
// between messages. Inside, every map is such an envelope around an indefinite-length map,
// arrays are indefinite-length, integers fit 32 bits (larger numbers travel as doubles), text is
// UTF-8 or, from the browser, a byte string of UTF-16 units, and binary protocol fields (request
// and response bodies) are byte strings tagged 22. Binary fields travel as bytes: no Base64, so
// a body costs its own size on the pipe and no text conversion at either end.
//
// In the parsed value a binary field is a string that holds the raw bytes (not UTF-8 text); every
// other string is UTF-8, with U+FFFD for a lone surrogate or a byte that is no UTF-8. A member
// "postData" (the lossy text form of a request body, whose bytes come from "postDataEntries")
// reads as the empty text.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace belvanto::webview::devtools {

using json = nlohmann::ordered_json;

// The bytes before the map of every message: tag 24, a byte string head with a 32-bit length.
inline constexpr std::size_t kCborEnvelopeHead = 7;

// The frame of a command: {"id", "method", "sessionId" when session is given, "params"}; with a
// field name, params get one more member, last, whose value is bytes as a binary field (written
// straight into the frame, never copied into the value first).
std::string cbor_command_frame(long long id, const std::string& method, const json& params, const std::string& session,
                               const std::string& binary_field = {}, std::string_view bytes = {});

// The same frame in two pieces around the binary field's bytes, which are not copied: the
// frame is head, the bytes, tail.
struct CborFrameAround {
  std::string head;
  std::string tail;
};
CborFrameAround cbor_command_frame_around(long long id, const std::string& method, const json& params,
                                          const std::string& session, const std::string& binary_field,
                                          std::string_view bytes);

// Appends the value as an item of the binary mode (an object in its envelope): how every
// member of a frame is written.
void append_cbor_value(std::string& out, const json& value);

// The whole size of the message that begins data (its envelope head and the map), once the head
// is there: nothing while fewer than kCborEnvelopeHead bytes are; a size of 0 when data begins
// with anything but an envelope head (the stream is no message stream).
std::optional<std::size_t> cbor_message_size(std::string_view data);

// Where messages are read from, byte by byte or in long runs.
class CborSource {
 public:
  virtual ~CborSource() = default;
  // The next byte, still unread; nothing at the end.
  virtual std::optional<unsigned char> peek() = 0;
  // The next size bytes into out (read past when out is null); false when the source ends first.
  virtual bool take(char* out, std::size_t size) = 0;
  // Reads past size bytes; false when the source ends first.
  virtual bool skip(std::size_t size);
  // A binary field of size bytes (a body) is read next. A source that counts the bodies it
  // holds takes their room here; it may instead read the bytes itself, keep them elsewhere and
  // put what stands for them into `standing_in`.
  enum class Binary { read_it, taken, ended };
  virtual Binary before_binary(std::size_t /*size*/, json& /*standing_in*/) { return Binary::read_it; }
};

// The next message of a stream of messages, read straight from the source: each string is read
// into its own buffer and nothing else of the message is held. A discarded value for a message
// that is no well-formed one (read past as a whole); nothing at the end of the stream, or when
// it is no message stream (no envelope head where a message begins, a message cut short).
std::optional<json> read_cbor_message(CborSource& source);

}  // namespace belvanto::webview::devtools
