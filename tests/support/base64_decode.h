#pragma once
// Base64 (standard alphabet) read back, for tests that check what the shell encodes. The shell
// itself only encodes; this reader is the tests' own.
#include <optional>
#include <string>
#include <string_view>

namespace belvanto::test {

// The bytes of a Base64 text; up to two '=' may end it, and a last group may lack them.
// Nothing for text that is not Base64.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace belvanto::test
