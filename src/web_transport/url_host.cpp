#include "web_transport/url_host.h"

#include <cstddef>
#include <utility>
#include <vector>

#include "common/text.h"

namespace belvanto {

namespace {

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const auto dot = text.find('.', start);
    parts.push_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

// One part of an IPv4 address: "0x" or "0X" and hexadecimal digits, "0" and octal digits, or
// decimal digits; "0x" alone is 0. Values beyond 2^32 are held as 2^32 + 1, which no check
// accepts.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  unsigned radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  constexpr std::uint64_t kBeyond = (std::uint64_t{1} << 32) + 1;
  std::uint64_t value = 0;
  for (const char c : part) {
    const int digit = hex_value(c);
    if (digit < 0 || static_cast<unsigned>(digit) >= radix) return std::nullopt;
    value = value * radix + static_cast<unsigned>(digit);
    if (value > kBeyond) value = kBeyond;
  }
  return value;
}

// The URL standard's "ends in a number": the last non-empty dot-separated part is digits alone,
// or "0x"/"0X" with hexadecimal digits.
bool ends_in_a_number(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X') && ipv4_number(last).has_value();
}

std::optional<std::uint32_t> parse_ipv4(std::string_view text) {
  auto parts = split_dots(text);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (const auto part : parts) {
    const auto number = ipv4_number(part);
    if (!number) return std::nullopt;
    numbers.push_back(*number);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  // The last number fills the bytes the earlier ones left.
  const std::uint64_t last_limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= last_limit) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(address);
}

std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view text) {
  std::array<std::uint16_t, 8> address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t at = 0;
  const auto c = [&]() -> char { return at < text.size() ? text[at] : '\0'; };
  const auto end = [&] { return at >= text.size(); };
  if (c() == ':') {
    if (at + 1 >= text.size() || text[at + 1] != ':') return std::nullopt;
    at += 2;
    compress = ++piece;
  }
  while (!end()) {
    if (piece == 8) return std::nullopt;
    if (c() == ':') {
      if (compress) return std::nullopt;
      ++at;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && !end() && hex_value(c()) >= 0) {
      value = value * 16 + static_cast<unsigned>(hex_value(c()));
      ++at;
      ++length;
    }
    if (c() == '.' && !end()) {
      // An IPv4 address in dotted decimal fills the last two pieces.
      if (length == 0) return std::nullopt;
      at -= length;
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (!end()) {
        std::optional<unsigned> part;
        if (numbers_seen > 0) {
          if (c() == '.' && numbers_seen < 4) {
            ++at;
          } else {
            return std::nullopt;
          }
        }
        if (!is_ascii_digit(c()) || end()) return std::nullopt;
        while (!end() && is_ascii_digit(c())) {
          const unsigned digit = static_cast<unsigned>(c() - '0');
          if (!part) {
            part = digit;
          } else if (*part == 0) {
            return std::nullopt;
          } else {
            part = *part * 10 + digit;
          }
          if (*part > 255) return std::nullopt;
          ++at;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *part);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (c() == ':' && !end()) {
      ++at;
      if (end()) return std::nullopt;
    } else if (!end()) {
      return std::nullopt;
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress) {
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

std::string percent_decoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// Code points that the domain mapping drops.
bool is_ignored(char32_t c) {
  return c == 0x00AD || c == 0x034F || (c >= 0x180B && c <= 0x180D) || c == 0x200B || c == 0x2060 ||
         (c >= 0xFE00 && c <= 0xFE0F) || c == 0xFEFF;
}

// The part of the domain mapping that can turn a text into an ASCII name or number: ASCII
// letters lower-cased, full-width ASCII forms and the ideographic and full-width full stops
// folded to their ASCII forms, invisible joiners and selectors dropped. Other characters stay
// as they are; such a name is an internationalised one and names no loopback host.
std::optional<std::string> mapped_domain(std::string_view bytes) {
  const std::u32string chars = utf8_to_u32(bytes);
  if (chars.empty() && !bytes.empty()) return std::nullopt;  // not UTF-8
  std::string out;
  for (char32_t c : chars) {
    if (is_ignored(c)) continue;
    if (c >= 0xFF01 && c <= 0xFF5E) c -= 0xFEE0;
    if (c == 0x3002 || c == 0xFF0E || c == 0xFF61) c = '.';
    if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
    append_utf8(out, c);
  }
  return out;
}

bool is_forbidden_domain_character(char c) {
  const auto byte = static_cast<unsigned char>(c);
  if (byte <= 0x20 || byte == 0x7F) return true;
  return std::string_view("#%/:<>?@[\\]^|").find(c) != std::string_view::npos;
}

}  // namespace

std::optional<UrlHost> parse_url_host(std::string_view host) {
  UrlHost out;
  if (host.starts_with('[')) {
    if (!host.ends_with(']') || host.size() < 2) return std::nullopt;
    const auto address = parse_ipv6(host.substr(1, host.size() - 2));
    if (!address) return std::nullopt;
    out.kind = UrlHost::Kind::ipv6;
    out.ipv6 = *address;
    return out;
  }
  auto domain = mapped_domain(percent_decoded(host));
  if (!domain || domain->empty()) return std::nullopt;
  for (const char c : *domain) {
    if (is_forbidden_domain_character(c)) return std::nullopt;
  }
  if (ends_in_a_number(*domain)) {
    const auto address = parse_ipv4(*domain);
    if (!address) return std::nullopt;
    out.kind = UrlHost::Kind::ipv4;
    out.ipv4 = *address;
    return out;
  }
  out.domain = std::move(*domain);
  return out;
}

std::optional<UrlHost> special_url_host(std::string_view url) {
  // Blanks and control characters at both ends are trimmed, tabs and line breaks anywhere dropped.
  while (!url.empty() && static_cast<unsigned char>(url.front()) <= 0x20) url.remove_prefix(1);
  while (!url.empty() && static_cast<unsigned char>(url.back()) <= 0x20) url.remove_suffix(1);
  std::string text;
  for (const char c : url) {
    if (c != '\t' && c != '\n' && c != '\r') text.push_back(c);
  }

  if (text.empty() || !is_ascii_alpha(text[0])) return std::nullopt;
  std::size_t at = 1;
  while (at < text.size() && (is_ascii_alpha(text[at]) || is_ascii_digit(text[at]) || text[at] == '+' ||
                              text[at] == '-' || text[at] == '.')) {
    ++at;
  }
  if (at >= text.size() || text[at] != ':') return std::nullopt;
  const std::string scheme = ascii_lower(std::string_view(text).substr(0, at));
  if (scheme != "http" && scheme != "https") return std::nullopt;
  ++at;
  while (at < text.size() && (text[at] == '/' || text[at] == '\\')) ++at;

  std::string_view authority = std::string_view(text).substr(at);
  authority = authority.substr(0, authority.find_first_of("/\\?#"));
  if (const auto sign = authority.rfind('@'); sign != std::string_view::npos) authority.remove_prefix(sign + 1);

  // The host reaches to the first ":" outside brackets.
  std::size_t end = 0;
  bool in_brackets = false;
  for (; end < authority.size(); ++end) {
    if (authority[end] == '[') in_brackets = true;
    if (authority[end] == ']') in_brackets = false;
    if (authority[end] == ':' && !in_brackets) break;
  }
  const std::string_view host = authority.substr(0, end);
  if (host.empty()) return std::nullopt;
  return parse_url_host(host);
}

std::optional<UrlOrigin> parse_url_origin(std::string_view url) {
  const auto separator = url.find("://");
  if (separator == std::string_view::npos || separator == 0 || !is_ascii_alpha(url[0])) return std::nullopt;
  const std::string_view scheme = url.substr(0, separator);
  for (const char c : scheme) {
    if (!is_ascii_alpha(c) && !is_ascii_digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  const std::size_t authority_at = separator + 3;
  const auto authority_end = url.find_first_of("/?#", authority_at);
  const std::string_view authority =
      url.substr(authority_at, authority_end == std::string_view::npos ? std::string_view::npos : authority_end - authority_at);
  if (authority.find('@') != std::string_view::npos) return std::nullopt;

  // An empty port, as in "host:", is no port.
  std::string_view host = authority;
  std::string_view port;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty() && after.front() != ':') return std::nullopt;
    if (!after.empty()) port = after.substr(1);
  } else if (const auto colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }

  UrlOrigin origin;
  origin.scheme = ascii_lower(scheme);
  auto parsed_host = parse_url_host(host);
  if (!parsed_host) return std::nullopt;
  origin.host = std::move(*parsed_host);
  if (!port.empty()) {
    const auto number = parse_unsigned_decimal(port, UINT16_MAX, false);
    if (!number) return std::nullopt;
    const auto value = static_cast<std::uint16_t>(*number);
    const bool is_default = ((origin.scheme == "http" || origin.scheme == "ws") && value == 80) ||
                            ((origin.scheme == "https" || origin.scheme == "wss") && value == 443) ||
                            (origin.scheme == "ftp" && value == 21);
    if (!is_default) origin.port = value;
  }
  origin.rest_at = authority_end == std::string_view::npos ? url.size() : authority_end;
  return origin;
}

bool same_origin(const UrlOrigin& a, const UrlOrigin& b) {
  return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

}  // namespace belvanto
