#pragma once
// The host of an http or https address, read the way the URL standard's parser reads it, so
// that a check on the host sees what the browser would connect to and not the text's spelling:
// blanks and control characters at both ends and every tab and line break are ignored, any
// number of slashes or backslashes may follow the scheme, user info reaches to the last "@",
// the host is percent-decoded and its full-width forms folded, an IPv4 address is read in every
// number form the parser accepts (decimal, octal, hexadecimal, fewer than four parts) and an
// IPv6 address in every spelling. Pure functions: any thread.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace belvanto {

struct UrlHost {
  enum class Kind { domain, ipv4, ipv6 };
  Kind kind = Kind::domain;
  std::string domain;  // lower case; may keep characters outside ASCII that were not folded
  std::uint32_t ipv4 = 0;
  std::array<std::uint16_t, 8> ipv6{};

  bool operator==(const UrlHost&) const = default;
};

// The origin of an address of the form "scheme://authority...": what the browser compares
// when it decides whether two addresses share an origin.
struct UrlOrigin {
  std::string scheme;                  // lower case
  UrlHost host;                        // as parse_url_host reads it
  std::optional<std::uint16_t> port;   // none when absent, empty or the scheme's default
  std::size_t rest_at = 0;             // where the text after the authority begins
};

// The host of url when it is an http or https URL (scheme in any letter case) whose host
// parses; nothing otherwise. The port is not examined.
std::optional<UrlHost> special_url_host(std::string_view url);

// The host parser's result for one host text (the part between the user info and the port):
// "[...]" as an IPv6 address, a text that ends in a number as an IPv4 address, else a domain.
std::optional<UrlHost> parse_url_host(std::string_view host);

// The origin of url: the scheme (a letter, then letters, digits, "+", "-" or ".") before "://",
// the authority up to the first "/", "?" or "#", its host read by parse_url_host and its port
// in decimal (leading zeros allowed, at most 65535; 80 for http and ws, 443 for https and wss
// and 21 for ftp count as none). Nothing for any other form, and for an authority with user
// info: such an address is never taken for one of the shell's own origins.
std::optional<UrlOrigin> parse_url_origin(std::string_view url);

// Scheme, host and port alike.
bool same_origin(const UrlOrigin& a, const UrlOrigin& b);

}  // namespace belvanto
