#pragma once
// Whole messages of the DevTools pipe's binary mode as the browser writes them and reads them:
// what the stand-in browser and the tests need beside the shell's own frames and reader.
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "webview/devtools/message_cbor.h"

namespace belvanto::webview::devtools {

// Any message (an object) as the browser writes it: answers and events.
inline std::string cbor_message(const json& message) {
  std::string out;
  append_cbor_value(out, message);
  return out;
}

// The bytes of one text, as a source.
class TextSource : public CborSource {
 public:
  explicit TextSource(std::string_view text) : text_(text) {}
  std::optional<unsigned char> peek() override {
    if (at_ >= text_.size()) return std::nullopt;
    return static_cast<unsigned char>(text_[at_]);
  }
  bool take(char* out, std::size_t size) override {
    if (size > text_.size() - at_) return false;
    if (out != nullptr) std::memcpy(out, text_.data() + at_, size);
    at_ += size;
    return true;
  }
  bool at_end() const { return at_ == text_.size(); }

 private:
  std::string_view text_;
  std::size_t at_ = 0;
};

// The one message that text is; a discarded value when it is no well-formed message or more.
inline json parse_cbor_message(std::string_view message) {
  TextSource source(message);
  auto value = read_cbor_message(source);
  if (!value || !source.at_end()) return json(json::value_t::discarded);
  return std::move(*value);
}

}  // namespace belvanto::webview::devtools
