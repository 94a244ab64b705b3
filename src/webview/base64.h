#pragma once
// Base64 (standard alphabet, padded), as the DevTools protocol carries bodies.
#include <optional>
#include <string>
#include <string_view>

namespace belvanto::webview {

std::string base64_encode(std::string_view bytes);
// Nothing for text that is not Base64.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace belvanto::webview
