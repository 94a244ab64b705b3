#include "platform/http_client.h"

#include "common/text.h"

namespace belvanto::platform {

namespace {

bool is_content_length(std::string_view name) { return ascii_lower(name) == "content-length"; }

std::string_view trimmed_blanks(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

}  // namespace

Result<std::optional<std::uint64_t>> declared_body_length(std::string_view raw_head) {
  const auto refused = fail(Error(Error::Kind::body_length, 0));
  std::optional<std::uint64_t> length;
  bool status_line = true;
  std::size_t start = 0;
  while (start < raw_head.size()) {
    auto end = raw_head.find('\n', start);
    if (end == std::string_view::npos) end = raw_head.size();
    std::string_view line = raw_head.substr(start, end - start);
    start = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (status_line) {
      status_line = false;
      continue;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || !is_content_length(line.substr(0, colon))) continue;
    std::string_view values = line.substr(colon + 1);
    for (;;) {
      const auto comma = values.find(',');
      const auto value = parse_unsigned_decimal(trimmed_blanks(values.substr(0, comma)), UINT64_MAX, false);
      if (!value || (length && *length != *value)) return refused;
      length = value;
      if (comma == std::string_view::npos) break;
      values.remove_prefix(comma + 1);
    }
  }
  return length;
}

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
