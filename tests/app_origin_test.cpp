// The tenant's application origin and the URL checks built on it.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "web_transport/app_origin.h"
#include "web_transport/local_target.h"
#include "web_transport/loopback_refusal.h"
#include "web_transport/url_host.h"
#include "webview/shell_origin.h"

namespace belvanto {
namespace {

// Every expected URL below is built from kLabel rather than spelled out, so the tests follow the
// shell domain; only the last check of the first test pins its actual text.
const std::string kLabel(webview::kShellDomain);
// The origin of tenant M1: the folded id as the first label, then the shell domain and the
// .invalid top-level name, with no port and no path.
const std::string kOrigin = "https://m1." + kLabel + ".invalid";

// M1 and m1 give one origin, and M12 gets its own, so the label is the whole folded id and never a
// prefix of it.
TEST(AppOrigin, IsTheFoldedTenantIdUnderTheShellDomain) {
  EXPECT_EQ(tenant_app_origin("M1"), kOrigin);
  EXPECT_EQ(tenant_app_origin("m1"), kOrigin);
  EXPECT_EQ(tenant_app_origin("M12"), "https://m12." + kLabel + ".invalid");
  // Only A to Z are folded; other bytes pass unchanged.
  EXPECT_EQ(tenant_app_origin("M\xC3\x84x"), "https://m\xC3\x84x." + kLabel + ".invalid");
  // Every other test would pass with any value of kLabel, so this is the one check that notices a
  // change to the shell domain.
  EXPECT_EQ(kLabel, "belvanto-shell");
}

// What strip_app_origin should return for url: the text after the origin (empty when nothing
// follows), or nullopt when the URL is not this tenant's origin.
struct StripCase {
  std::string url;
  std::optional<std::string> rest;
};

TEST(AppOrigin, StripFindsTheRestAfterTheOriginOnly) {
  // A rest exists only when the origin is followed by nothing or by /, ? or #; text such as
  // .evil.example or x right after it makes a longer, different host, so a plain prefix test would
  // accept what these cases refuse.
  const StripCase cases[] = {
      {kOrigin, ""},
      {kOrigin + "/x?y#z", "/x?y#z"},
      {kOrigin + "?a=1", "?a=1"},
      {kOrigin + "#top", "#top"},
      {kOrigin + ".evil.example/", std::nullopt},
      {kOrigin + "x", std::nullopt},
      {"http://m1." + kLabel + ".invalid/", std::nullopt},
      {"https://m2." + kLabel + ".invalid/", std::nullopt},
      {"https://m1", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_app_origin(c.url, "M1"), c.rest) << c.url;
}

// The origin is compared as the browser's URL parser reads it: scheme and host in any letter
// case, the scheme's default port written or not; anything else is another origin.
TEST(AppOrigin, StripComparesTheParsedOrigin) {
  const std::string host = "m1." + kLabel + ".invalid";
  // Accepted: port 443 written as 443, 0443 or left empty after the colon, since each reads as the
  // https default, and scheme and host in any letter case. Refused: any other port, including 80,
  // 4430, one with a letter and one that overflows; userinfo; a trailing dot on the host; one or
  // no slash after the scheme; another tenant; a longer host.
  const StripCase cases[] = {
      {"https://" + host + ":443/x?y#z", "/x?y#z"},
      {"https://" + host + ":443", ""},
      {"https://" + host + ":0443/", "/"},
      {"https://" + host + ":/a", "/a"},
      {"HTTPS://" + host + "/a/B", "/a/B"},
      {"https://M1." + kLabel + ".INVALID?Q=1", "?Q=1"},
      {"HtTpS://m1." + kLabel + ".Invalid:443#Top", "#Top"},
      {"https://" + host + ":8443/", std::nullopt},
      {"https://" + host + ":80/", std::nullopt},
      {"https://" + host + ":4430/", std::nullopt},
      {"https://" + host + ":44a/", std::nullopt},
      {"https://" + host + ":65979/", std::nullopt},
      {"https://" + host + ":99999999999999999999443/", std::nullopt},
      {"http://" + host + ":443/", std::nullopt},
      {"http://" + host + "/", std::nullopt},
      {"wss://" + host + "/", std::nullopt},
      {"https://u@" + host + "/", std::nullopt},
      {"https://" + host + "./", std::nullopt},
      {"https://" + host + ".:443/", std::nullopt},
      {"https:" + host + "/", std::nullopt},
      {"https:/" + host + "/", std::nullopt},
      {"https://m2." + kLabel + ".invalid:443/", std::nullopt},
      {"https://m1." + kLabel + ".invalid.example:443/", std::nullopt},
  };
  // The rest keeps its own letter case (/a/B, ?Q=1, #Top); only scheme and host are compared
  // without regard to case.
  for (const auto& c : cases) EXPECT_EQ(strip_app_origin(c.url, "M1"), c.rest) << c.url;
  // The backend path of such an address is its path and query as written.
  EXPECT_EQ(app_url_to_backend_path("HTTPS://M1." + kLabel + ".INVALID:443/Rechnungen?Jahr=2024#f", "M1"),
            "/Rechnungen?Jahr=2024");
}

struct FlagCase {
  std::string url;
  bool expected;
};

TEST(AppOrigin, AppDomainUrlsAreAnyHostUnderTheReservedSuffix) {
  // Any host ending in the label's suffix counts, whatever its port, userinfo or trailing dots,
  // even with an empty first label; with several @ signs the host starts after the last one, as in
  // a:b@c@x. The bare suffix, a longer top-level name, a label ending in kLabel plus more letters,
  // ftp, and suffix text found only in the query or fragment do not count.
  const FlagCase cases[] = {
      {kOrigin + "/", true},
      {"https://x." + kLabel + ".invalid./", true},
      {"https://x." + kLabel + ".invalid...", true},
      {"https://u@x." + kLabel + ".invalid:8443/", true},
      {"https://a:b@c@x." + kLabel + ".invalid/", true},
      {"http://X." + kLabel + ".INVALID/path", true},
      {"https://." + kLabel + ".invalid/", true},
      {"https://" + kLabel + ".invalid/", false},
      {"https://x." + kLabel + ".invalid.example/", false},
      {"https://x." + kLabel + "x.invalid/", false},
      {"ftp://x." + kLabel + ".invalid/", false},
      {"HTTPS://x." + kLabel + ".invalid/", false},
      {"about:blank", false},
      {"https://.../", false},
      {"https://@:1/", false},
      {"https://example.org/?x=." + kLabel + ".invalid", false},
      {"https://example.org/#@x." + kLabel + ".invalid", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_app_domain_url(c.url), c.expected) << c.url;
}

TEST(AppOrigin, ForeignLoopbackUrlsAreLoopbackHostsOtherThanTheNamedBackend) {
  const FlagCase with_port_zero[] = {
      {"http://localhost:3000/", true},
      {"HTTP://LOCALHOST./", true},
      {"https://[::1]:8080/x", true},
      {"http://127.0.0.1:8765/", true},
      {"http://127.0.0.1", true},
      {"http://user@localhost:1/", true},
      // All of 127.0.0.0/8 and 0.0.0.0, in every number form the URL parser reads.
      {"http://127.0.0.2/", true},
      {"http://127.255.255.254:8765/sitzung", true},
      {"http://127.1:8765/", true},
      {"http://127.0.1/", true},
      {"http://2130706433/", true},
      {"http://0x7f.1/", true},
      {"http://0X7F000001/", true},
      {"http://0177.0.0.1/", true},
      {"http://017700000001/", true},
      {"http://127.0.0.1.:1/", true},
      {"http://0.0.0.0:8765/", true},
      {"http://0/", true},
      {"http://0x/", true},
      {"http://%31%32%37.0.0.1/", true},
      {"http://\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x97.0.0.1/", true},  // full-width digits
      {"http://127\xE3\x80\x82" "0\xE3\x80\x82" "0\xE3\x80\x82" "1/", true},  // ideographic full stops
      // ::1 and :: in every spelling, and the IPv4-mapped loopback addresses.
      {"http://[0:0:0:0:0:0:0:1]/", true},
      {"http://[0000:0000:0000:0000:0000:0000:0000:0001]:80/", true},
      {"http://[0::0:1]/", true},
      {"http://[::]/", true},
      {"http://[::ffff:127.0.0.1]/", true},
      {"http://[::ffff:7f00:1]/", true},
      {"http://[::FFFF:7F00:0001]/", true},
      {"http://[0:0:0:0:0:ffff:127.9.8.7]/", true},
      {"http://[::ffff:0.0.0.0]/", true},
      // localhost and every name under it, in any letter case and spelling.
      {"http://x.localhost:8765/sitzung", true},
      {"http://a.b.LocalHost../", true},
      {"http://.localhost/", true},
      {"https://loc%61lhost/", true},
      {"http://\xEF\xBD\x8C\xEF\xBD\x8F\xEF\xBD\x83\xEF\xBD\x81\xEF\xBD\x8C\xEF\xBD\x88\xEF\xBD\x8F\xEF\xBD\x93\xEF\xBD\x94/", true},
      {"http://local\xC2\xADhost/", true},  // a soft hyphen is dropped
      // The URL parser's leniencies: slashes, backslashes, blanks, tabs and line breaks.
      {"http:localhost:3000/", true},
      {"http:\\\\localhost\\x", true},
      {"http:////127.0.0.2/", true},
      {" \thttp://local\nhost/ ", true},
      {"http://localhost\\@example.org/", true},
      {"hTTp://user:pw@127.0.0.3/", true},
      // Not a loopback host, or no valid http(s) host at all.
      {"http://127.0.0.1:0/x", false},
      {"http://127.0.0.1:0", false},
      {"http://127.0.0.1:0?x", false},
      {"http://128.0.0.1/", false},
      {"http://126.255.255.255/", false},
      {"http://0.0.0.1/", false},
      {"http://127.0.0.256/", false},
      {"http://1.127.0.0.1/", false},
      {"http://127.0.0.1.5/", false},
      {"http://09.0.0.1/", false},
      {"http://4294967296/", false},
      {"http://[::1", false},
      {"http://[::2]/", false},
      {"http://[1::1]/", false},
      {"http://[::1:0]/", false},
      {"http://[::ffff:8.8.8.8]/", false},
      {"http://[::ffff:127.01.0.1]/", false},
      {"http://[::1%25lo]/", false},
      {"http://[:::1]/", false},
      {"ws://localhost/", false},
      {"ftp://127.0.0.1/", false},
      {"://localhost/", false},
      {"localhost:80", false},
      {"http:///x", false},
      {"http://localhost.example/", false},
      {"http://mylocalhost/", false},
      {"http://localhost-x/", false},
      {"http://example.org\\@localhost/", false},
      {"http://example.org/?u=http://localhost/", false},
      {"http://example.org/#@localhost", false},
      {"http://local host/", false},
  };
  for (const auto& c : with_port_zero) EXPECT_EQ(is_foreign_loopback_url(c.url, 0), c.expected) << c.url;
  // With a real port the backend origin itself does not count, another port does.
  EXPECT_FALSE(is_foreign_loopback_url("http://127.0.0.1:8765/x", 8765));
  // A fragment right after the port still leaves the backend origin, so this URL is the backend
  // too.
  EXPECT_FALSE(is_foreign_loopback_url("http://127.0.0.1:8765#f", 8765));
  // 87650 is not 8765 even though it starts with it: the whole port is compared, and one above
  // 65535 is still reported as a foreign loopback URL.
  EXPECT_TRUE(is_foreign_loopback_url("http://127.0.0.1:87650/", 8765));
  // The backend is matched by host as written, not by where the name leads, so localhost on the
  // backend's own port is still foreign.
  EXPECT_TRUE(is_foreign_loopback_url("http://localhost:8765/", 8765));
  EXPECT_TRUE(is_foreign_loopback_url("http://127.1:8765/", 8765));
}

struct Ipv4Case {
  std::string host;
  std::optional<std::uint32_t> address;  // nothing: not an IPv4 host (a domain or a failure)
  bool parses;
};

// Only a name needs the resolver to tell where it leads: address literals and the loopback
// names are judged as written, and addresses of other schemes never reach the network here.
TEST(LocalTarget, NamesToResolveAreTheDomainsOfWebAddressesOtherThanTheLoopbackNames) {
  // A name comes back only for http and https with a domain host, folded to lower case, with
  // userinfo, port and every trailing dot dropped; localhost and names under it, IPv4 in any
  // number form, IPv6 and other schemes give nothing.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"https://vm:8443/", "vm"},
      {"http://VM./bild.png", "vm"},
      {"https://user@drucker.example.org.../", "drucker.example.org"},
      {"https://localhost:1/", std::nullopt},
      {"http://x.localhost/", std::nullopt},
      {"http://192.0.2.2:80/", std::nullopt},
      {"http://[::1]/", std::nullopt},
      {"http://2130706433/", std::nullopt},
      {"ws://vm:1/", std::nullopt},
      {"data:text/plain,vm", std::nullopt},
      {"about:blank", std::nullopt},
  };
  for (const auto& [url, name] : cases) EXPECT_EQ(name_to_resolve(url), name) << url;
}

TEST(LocalTarget, ThisMachineIsLoopbackUnspecifiedAndItsOwnAddressesInEitherForm) {
  using platform::IpAddress;
  // The machine's own addresses: one IPv4 and one link-local IPv6. Each is checked below both as
  // written and, for the IPv4 one, in IPv4-mapped IPv6 form.
  const std::vector<IpAddress> own = {IpAddress{false, 0xC0000202, {}},  // 192.0.2.2
                                      IpAddress{true, 0, {0xfe80, 0, 0, 0, 0, 0, 0, 0x22}}};
  const std::pair<IpAddress, bool> cases[] = {
      {IpAddress{false, 0x7F000001, {}}, true},                          // 127.0.0.1
      {IpAddress{false, 0x7F123456, {}}, true},                          // 127.18.52.86
      {IpAddress{false, 0, {}}, true},                                   // 0.0.0.0
      {IpAddress{true, 0, {0, 0, 0, 0, 0, 0, 0, 1}}, true},              // ::1
      {IpAddress{true, 0, {}}, true},                                    // ::
      {IpAddress{true, 0, {0, 0, 0, 0, 0, 0xFFFF, 0x7F00, 1}}, true},    // ::ffff:127.0.0.1
      {IpAddress{false, 0xC0000202, {}}, true},                          // an own address
      {IpAddress{true, 0, {0, 0, 0, 0, 0, 0xFFFF, 0xC000, 0x0202}}, true},  // the same, mapped
      {IpAddress{true, 0, {0xfe80, 0, 0, 0, 0, 0, 0, 0x22}}, true},      // an own IPv6 address
      {IpAddress{false, 0xC0000203, {}}, false},                         // the neighbour
      {IpAddress{true, 0, {0xfe80, 0, 0, 0, 0, 0, 0, 0x23}}, false},
      {IpAddress{true, 0, {0x2001, 0xdb8, 0, 0, 0, 0, 0, 1}}, false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(is_this_machine(cases[i].first, own), cases[i].second) << i;
  // With an empty own list, an address that was own above is no longer this machine, so that
  // result comes from the list alone.
  EXPECT_FALSE(is_this_machine(IpAddress{false, 0xC0000202, {}}, {}));
}

TEST(UrlHost, Ipv4AddressesInEveryNumberForm) {
  // Each valid spelling here is 192.168.0.1. 0xC0 is 192 and 0250 octal is 168; with three parts
  // the last part fills the low 16 bits, with two parts it fills 24 bits (11010049 is 0xA80001),
  // and a single part fills all 32. So a last part of 65535 fits after two parts but 65536 does
  // not, and earlier parts must stay below 256.
  const Ipv4Case cases[] = {
      {"192.168.0.1", 0xC0A80001, true},
      {"0xC0.0250.1", 0xC0A80001, true},
      {"192.11010049", 0xC0A80001, true},
      {"3232235521", 0xC0A80001, true},
      {"0xc0a80001", 0xC0A80001, true},
      {"030052000001", 0xC0A80001, true},
      {"1.2.3.4.", 0x01020304, true},
      {"255.255.255.255", 0xFFFFFFFF, true},
      {"4294967295", 0xFFFFFFFF, true},
      {"0", 0, true},
      {"00", 0, true},
      {"0x", 0, true},
      {"4294967296", std::nullopt, false},
      {"1.2.3.4.5", std::nullopt, false},
      {"1.2.3.256", std::nullopt, false},
      {"1.2.65536", std::nullopt, false},
      {"1.2.65535", 0x0102FFFF, true},
      {"256.1", std::nullopt, false},
      {"08", std::nullopt, false},
      {"0x1g", std::nullopt, true},  // not a number: a domain
      {"1..2", std::nullopt, false},
      {"foo.1", std::nullopt, false},
      {"foo.0x12", std::nullopt, false},
      {"1.2.3.foo", std::nullopt, true},  // does not end in a number: a domain
      {"0xg", std::nullopt, true},
      {"1.2.3.4x", std::nullopt, true},
  };
  for (const auto& c : cases) {
    const auto host = parse_url_host(c.host);
    ASSERT_EQ(host.has_value(), c.parses) << c.host;
    if (!host) continue;
    // A last part that reads as a number makes the whole host an IPv4 address, so foo.1, foo.0x12
    // and 1..2 fail outright; when the last part is not a number, as in 0x1g or 1.2.3.foo, the
    // host is a domain.
    if (c.address) {
      ASSERT_EQ(host->kind, UrlHost::Kind::ipv4) << c.host;
      EXPECT_EQ(host->ipv4, *c.address) << c.host;
    } else {
      EXPECT_EQ(host->kind, UrlHost::Kind::domain) << c.host;
    }
  }
}

struct Ipv6Case {
  std::string host;
  std::optional<std::array<std::uint16_t, 8>> address;
};

TEST(UrlHost, Ipv6AddressesInEverySpelling) {
  using A = std::array<std::uint16_t, 8>;
  // Groups are hex in either case, up to four digits; :: fills in as many zero groups as make
  // eight and may appear once. A trailing dotted IPv4 fills the last two groups; it needs exactly
  // four decimal parts, each under 256 and without leading zeros, and may follow at most six
  // groups. Any text after the closing bracket fails the host.
  const Ipv6Case cases[] = {
      {"[::1]", A{0, 0, 0, 0, 0, 0, 0, 1}},
      {"[1:2:3:4:5:6:7:8]", A{1, 2, 3, 4, 5, 6, 7, 8}},
      {"[1::8]", A{1, 0, 0, 0, 0, 0, 0, 8}},
      {"[1:2::]", A{1, 2, 0, 0, 0, 0, 0, 0}},
      {"[::]", A{}},
      {"[fE80::aB:0000:1]", A{0xFE80, 0, 0, 0, 0, 0xAB, 0, 1}},
      {"[::ffff:192.168.0.1]", A{0, 0, 0, 0, 0, 0xFFFF, 0xC0A8, 0x0001}},
      {"[1:2:3:4:5:6:1.2.3.4]", A{1, 2, 3, 4, 5, 6, 0x0102, 0x0304}},
      {"[::1", std::nullopt},
      {"[]", std::nullopt},
      {"[:1]", std::nullopt},
      {"[1:]", std::nullopt},
      {"[1::2::3]", std::nullopt},
      {"[1:2:3:4:5:6:7:8:9]", std::nullopt},
      {"[1:2:3:4:5:6:7]", std::nullopt},
      {"[12345::]", std::nullopt},
      {"[::1.2.3]", std::nullopt},
      {"[::1.2.3.4.5]", std::nullopt},
      {"[::01.2.3.4]", std::nullopt},
      {"[::256.2.3.4]", std::nullopt},
      {"[1:2:3:4:5:6:7:1.2.3.4]", std::nullopt},
      {"[::1]x", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto host = parse_url_host(c.host);
    ASSERT_EQ(host.has_value(), c.address.has_value()) << c.host;
    if (!host) continue;
    ASSERT_EQ(host->kind, UrlHost::Kind::ipv6) << c.host;
    EXPECT_EQ(host->ipv6, *c.address) << c.host;
  }
}

// rest is the text from rest_at to the end; port is nullopt both when no port was written and when
// the scheme's default was.
struct OriginCase {
  std::string url;
  bool parses;
  std::string scheme;
  std::string host;  // the domain, or the text of an address host for the comparison below
  std::optional<std::uint16_t> port;
  std::string rest;
};

TEST(UrlOrigin, ReadsSchemeHostAndPortAsTheParserDoes) {
  // Default ports vanish: 443 for https and wss, 80 for http and ws (even written 00080), 21 for
  // ftp; http on 443 and ports of git+ssh are kept. Escapes in the host are decoded and 127.1
  // reads as 127.0.0.1. Userinfo, a port over 65535 or with a sign or blank, an empty or broken
  // host, missing slashes and a scheme starting with a digit fail.
  const OriginCase cases[] = {
      {"HTTPS://Example.ORG", true, "https", "example.org", std::nullopt, ""},
      {"https://example.org:443/a?b#c", true, "https", "example.org", std::nullopt, "/a?b#c"},
      {"http://example.org:80?q", true, "http", "example.org", std::nullopt, "?q"},
      {"http://example.org:443#f", true, "http", "example.org", 443, "#f"},
      {"wss://example.org:443/", true, "wss", "example.org", std::nullopt, "/"},
      {"ws://example.org:00080/", true, "ws", "example.org", std::nullopt, "/"},
      {"ftp://example.org:21/", true, "ftp", "example.org", std::nullopt, "/"},
      {"https://example.org:/", true, "https", "example.org", std::nullopt, "/"},
      {"https://example.org:65535/", true, "https", "example.org", 65535, "/"},
      {"https://ex%61mple.org/", true, "https", "example.org", std::nullopt, "/"},
      {"git+ssh://example.org/", true, "git+ssh", "example.org", std::nullopt, "/"},
      {"http://[::1]:8080/x", true, "http", "[::1]", 8080, "/x"},
      {"http://[::1]/", true, "http", "[::1]", std::nullopt, "/"},
      {"http://127.1/", true, "http", "127.0.0.1", std::nullopt, "/"},
      {"https://example.org:65536/", false, "", "", std::nullopt, ""},
      {"https://example.org:-1/", false, "", "", std::nullopt, ""},
      {"https://example.org: 1/", false, "", "", std::nullopt, ""},
      {"https://user@example.org/", false, "", "", std::nullopt, ""},
      {"https://:443/", false, "", "", std::nullopt, ""},
      {"https:///path", false, "", "", std::nullopt, ""},
      {"http://[::1]x/", false, "", "", std::nullopt, ""},
      {"http://[::1/", false, "", "", std::nullopt, ""},
      {"https://exa mple.org/", false, "", "", std::nullopt, ""},
      {"https:example.org/", false, "", "", std::nullopt, ""},
      {"1https://example.org/", false, "", "", std::nullopt, ""},
      {"://example.org/", false, "", "", std::nullopt, ""},
      {"about:blank", false, "", "", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    const auto origin = parse_url_origin(c.url);
    ASSERT_EQ(origin.has_value(), c.parses) << c.url;
    if (!origin) continue;
    EXPECT_EQ(origin->scheme, c.scheme) << c.url;
    // The expected host is parsed from its text as well, so parsed hosts are compared and 127.1
    // matches the text 127.0.0.1.
    const auto expected_host = parse_url_host(c.host);
    ASSERT_TRUE(expected_host.has_value()) << c.host;
    EXPECT_EQ(origin->host, *expected_host) << c.url;
    EXPECT_EQ(origin->port, c.port) << c.url;
    // rest_at is an offset into the original string, so the rest keeps its original spelling.
    EXPECT_EQ(c.url.substr(origin->rest_at), c.rest) << c.url;
  }
  // Two spellings of one origin, and the parts that tell origins apart.
  const auto a = parse_url_origin("HTTPS://M1.Example.ORG:443/x");
  const auto b = parse_url_origin("https://m1.example.org");
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(same_origin(*a, *b));
  // Scheme, a non-default port and the host each make another origin.
  for (const char* other : {"http://m1.example.org", "https://m1.example.org:8443", "https://m2.example.org"}) {
    const auto c = parse_url_origin(other);
    ASSERT_TRUE(c.has_value()) << other;
    EXPECT_FALSE(same_origin(*a, *c)) << other;
  }
}

struct PathCase {
  std::string url;
  std::string tenant;
  std::optional<std::string> path;
  std::string error;
};

TEST(AppOrigin, BackendPathIsTheRestWithoutFragmentAndNeverDecoded) {
  // The backend path is the rest up to the first #, with / put in place of an empty path; escapes
  // and dot segments pass on as written. A backslash, line feed, carriage return or NUL before the
  // fragment gets one error text, while the same bytes inside the fragment are dropped with it;
  // another tenant, another port or another host gets the other error text.
  const PathCase cases[] = {
      {kOrigin, "M1", "/", ""},
      {kOrigin + "/", "M1", "/", ""},
      {kOrigin + "?a=1#f", "M1", "/?a=1", ""},
      {kOrigin + "#f", "M1", "/", ""},
      {kOrigin + "/rechnungen/42/pdf?download=1#page=2", "M1", "/rechnungen/42/pdf?download=1", ""},
      {kOrigin + "/a%0Ab/../c?x=%20#y#z", "M1", "/a%0Ab/../c?x=%20", ""},
      {kOrigin + "/a\\b", "M1", std::nullopt, "Ungültige lokale Anfrage"},
      {kOrigin + "/a\nb", "M1", std::nullopt, "Ungültige lokale Anfrage"},
      {kOrigin + "/a\rb", "M1", std::nullopt, "Ungültige lokale Anfrage"},
      {kOrigin + std::string("/a\0b", 4), "M1", std::nullopt, "Ungültige lokale Anfrage"},
      {kOrigin + "/ok#frag\\ment", "M1", "/ok", ""},
      {"https://m2." + kLabel + ".invalid/", "M1", std::nullopt, "Fremde Mandantenadresse"},
      {kOrigin + ":8443/", "M1", std::nullopt, "Fremde Mandantenadresse"},
      {"https://example.org/", "M1", std::nullopt, "Fremde Mandantenadresse"},
  };
  for (const auto& c : cases) {
    const auto result = app_url_to_backend_path(c.url, c.tenant);
    if (c.path) {
      // On an unexpected failure the error text is printed next to the URL.
      ASSERT_TRUE(result.has_value()) << c.url << ": " << result.error().text;
      EXPECT_EQ(*result, *c.path) << c.url;
    } else {
      ASSERT_FALSE(result.has_value()) << c.url;
      EXPECT_EQ(result.error().text, c.error) << c.url;
    }
  }
}

struct InvoiceCase {
  std::string path;
  std::optional<std::uint64_t> id;
};

TEST(AppOrigin, InvoicePdfRouteYieldsTheId) {
  // The route is exactly /rechnungen/<digits>/pdf, with case kept, optionally followed by a query
  // or fragment. Leading zeros are allowed (007 gives 7); signs, letters and an empty id are not;
  // a number above 18446744073709551615 fails instead of wrapping.
  const InvoiceCase cases[] = {
      {"/rechnungen/42/pdf", 42},
      {"/rechnungen/42/pdf?download=1", 42},
      {"/rechnungen/42/pdf#page=2", 42},
      {"/rechnungen/007/pdf", 7},
      {"/rechnungen/18446744073709551615/pdf", UINT64_MAX},
      {"/rechnungen/18446744073709551616/pdf", std::nullopt},
      {"/rechnungen/99999999999999999999/pdf", std::nullopt},
      {"/rechnungen//pdf", std::nullopt},
      {"/rechnungen/+5/pdf", std::nullopt},
      {"/rechnungen/-5/pdf", std::nullopt},
      {"/rechnungen/4a/pdf", std::nullopt},
      {"/rechnungen/42/PDF", std::nullopt},
      {"/rechnungen/42/pdf/", std::nullopt},
      {"/rechnungen/42/pdfx", std::nullopt},
      {"/rechnungen/42", std::nullopt},
      {"/rechnungen/42/", std::nullopt},
      {"/Rechnungen/42/pdf", std::nullopt},
      {"rechnungen/42/pdf", std::nullopt},
      {"/x/rechnungen/42/pdf", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(match_invoice_pdf_route(c.path), c.id) << c.path;
}

}  // namespace
}  // namespace belvanto
