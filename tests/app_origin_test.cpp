// The tenant's application origin and the URL checks built on it.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "web_transport/app_origin.h"
#include "webview/shell_origin.h"

namespace belvanto {
namespace {

const std::string kLabel(webview::kShellDomain);
const std::string kOrigin = "https://m1." + kLabel + ".invalid";

TEST(AppOrigin, IsTheFoldedTenantIdUnderTheShellDomain) {
  EXPECT_EQ(tenant_app_origin("M1"), kOrigin);
  EXPECT_EQ(tenant_app_origin("m1"), kOrigin);
  EXPECT_EQ(tenant_app_origin("M12"), "https://m12." + kLabel + ".invalid");
  // Only A to Z are folded; other bytes pass unchanged.
  EXPECT_EQ(tenant_app_origin("M\xC3\x84x"), "https://m\xC3\x84x." + kLabel + ".invalid");
  EXPECT_EQ(kLabel, "belvanto-shell");
}

struct StripCase {
  std::string url;
  std::optional<std::string> rest;
};

TEST(AppOrigin, StripFindsTheRestAfterTheOriginOnly) {
  const StripCase cases[] = {
      {kOrigin, ""},
      {kOrigin + "/x?y#z", "/x?y#z"},
      {kOrigin + "?a=1", "?a=1"},
      {kOrigin + "#top", "#top"},
      {kOrigin + ":443/", std::nullopt},
      {kOrigin + ".evil.example/", std::nullopt},
      {kOrigin + "x", std::nullopt},
      {"HTTPS://m1." + kLabel + ".invalid/", std::nullopt},
      {"https://M1." + kLabel + ".invalid/", std::nullopt},
      {"http://m1." + kLabel + ".invalid/", std::nullopt},
      {"https://m2." + kLabel + ".invalid/", std::nullopt},
      {"https://m1", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_app_origin(c.url, "M1"), c.rest) << c.url;
}

struct FlagCase {
  std::string url;
  bool expected;
};

TEST(AppOrigin, AppDomainUrlsAreAnyHostUnderTheReservedSuffix) {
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
      {"http://127.0.0.1:0/x", false},
      {"http://127.0.0.1:0", false},
      {"http://127.0.0.1:0?x", false},
      {"http://127.0.0.2/", false},
      {"http://[::1", false},
      {"http://[::2]/", false},
      {"ws://localhost/", false},
      {"://localhost/", false},
      {"localhost:80", false},
      {"http:///x", false},
      {"http://localhost.example/", false},
      {"http://example.org/?u=http://localhost/", false},
  };
  for (const auto& c : with_port_zero) EXPECT_EQ(is_foreign_loopback_url(c.url, 0), c.expected) << c.url;
  // With a real port the backend origin itself does not count, another port does.
  EXPECT_FALSE(is_foreign_loopback_url("http://127.0.0.1:8765/x", 8765));
  EXPECT_FALSE(is_foreign_loopback_url("http://127.0.0.1:8765#f", 8765));
  EXPECT_TRUE(is_foreign_loopback_url("http://127.0.0.1:87650/", 8765));
  EXPECT_TRUE(is_foreign_loopback_url("http://localhost:8765/", 8765));
}

struct PathCase {
  std::string url;
  std::string tenant;
  std::optional<std::string> path;
  std::string error;
};

TEST(AppOrigin, BackendPathIsTheRestWithoutFragmentAndNeverDecoded) {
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
      ASSERT_TRUE(result.has_value()) << c.url << ": " << result.error();
      EXPECT_EQ(*result, *c.path) << c.url;
    } else {
      ASSERT_FALSE(result.has_value()) << c.url;
      EXPECT_EQ(result.error(), c.error) << c.url;
    }
  }
}

struct InvoiceCase {
  std::string path;
  std::optional<std::uint64_t> id;
};

TEST(AppOrigin, InvoicePdfRouteYieldsTheId) {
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
