#pragma once
// Base64 (standard alphabet, padded), as the DevTools protocol carries bodies.
#include <cstddef>
#include <string>
#include <string_view>

namespace belvanto::webview {

std::string base64_encode(std::string_view bytes);
// Appends the Base64 text of bytes to out, so that a large body can be written straight into
// the message that carries it.
void base64_encode_append(std::string_view bytes, std::string& out);
constexpr std::size_t base64_encoded_size(std::size_t bytes) { return (bytes + 2) / 3 * 4; }

}  // namespace belvanto::webview
