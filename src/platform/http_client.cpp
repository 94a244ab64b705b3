#include "platform/http_client.h"

namespace belvanto::platform {

std::size_t winhttp_head_size(std::string_view utf8_head) {
  // Every lead byte (and every stray byte, which becomes U+FFFD) starts one UTF-16 unit;
  // four-byte sequences need a surrogate pair.
  std::size_t units = 0;
  for (std::size_t i = 0; i < utf8_head.size(); ++i) {
    const auto byte = static_cast<unsigned char>(utf8_head[i]);
    if ((byte & 0xC0u) == 0x80u) continue;
    units += byte >= 0xF0u ? 2 : 1;
  }
  return (units + 1) * 2;
}

}  // namespace belvanto::platform
