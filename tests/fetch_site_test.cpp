// How an intercepted request relates to its initiator, worked out from what the browser tells
// about it (its Origin header, the origin of the frame that made it, its Referer), since the
// browser adds Sec-Fetch-Site only after interception.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "webview/devtools/fetch_site.h"

namespace belvanto::webview::devtools {
namespace {

// Most rows compare against this address; the origin comparison ignores its path and query, and
// its https scheme implies the default port 443.
constexpr const char* kPage = "https://m1.belvanto.invalid/rechnungen?x=1";

// Each row reads "an initiator with this origin requests this address and should get this
// Sec-Fetch-Site value", so one row can be added without touching the loop.
TEST(FetchSite, InitiatorOriginAgainstTheRequestedAddress) {
  struct Case {
    const char* initiator;
    const char* url;
    const char* expected;
  };
  const Case cases[] = {
      {"https://m1.belvanto.invalid", kPage, "same-origin"},
      {"https://M1.Belvanto.Invalid", kPage, "same-origin"},
      {"https://m1.belvanto.invalid:443", kPage, "same-origin"},
      {"https://m1.belvanto.invalid", "https://m1.belvanto.invalid:443/", "same-origin"},
      {"https://m1.belvanto.invalid", "https://u:p@m1.belvanto.invalid./x", "same-origin"},
      // Another tenant's origin lies on the same site; it is refused by its Origin instead.
      {"https://m2.belvanto.invalid", kPage, "same-site"},
      {"https://m1.belvanto.invalid:8443", kPage, "same-site"},
      {"http://m1.belvanto.invalid", kPage, "cross-site"},
      {"https://app.belvanto-shell.invalid", kPage, "cross-site"},
      {"https://example.com", kPage, "cross-site"},
      {"http://127.0.0.1:8080", kPage, "cross-site"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:9/", "same-site"},
      {"http://127.0.0.2", "http://127.0.0.1/", "cross-site"},
      {"http://[::1]:80", "http://[::1]/a", "same-origin"},
      // Opaque initiators (data: frames, sandboxed frames) are cross-site to everything.
      {"null", kPage, "cross-site"},
      {"://", kPage, "cross-site"},
      {"", kPage, "cross-site"},
      {"data:text/html,x", kPage, "cross-site"},
      {"https://", kPage, "cross-site"},
      {"https://m1.belvanto.invalid", "data:text/plain,x", "cross-site"},
  };
  for (const auto& c : cases) {
    // Streaming both strings names the failing row, since EXPECT_EQ keeps looping past a failure.
    EXPECT_EQ(fetch_site(c.initiator, c.url), c.expected) << c.initiator << " -> " << c.url;
  }
}

TEST(FetchSite, OriginOfAnAddress) {
  // Each origin keeps only scheme, host and a non-default port, with scheme and host lowercased.
  // For example, 80 is dropped for http but 8080 stays. A data: or about: address gives "null".
  const std::pair<const char*, const char*> cases[] = {
      {"https://m1.belvanto.invalid/a?b#c", "https://m1.belvanto.invalid"},
      {"HTTPS://M1.belvanto.invalid:443/", "https://m1.belvanto.invalid"},
      {"http://x.test:8080", "http://x.test:8080"},
      {"http://x.test:80/", "http://x.test"},
      {"http://[::1]:3000/", "http://[::1]:3000"},
      {"data:text/html,x", "null"},
      {"about:blank", "null"},
  };
  for (const auto& [url, origin] : cases) EXPECT_EQ(origin_of_url(url), origin) << url;
}

// RequestOrigins is filled as Origin header, frame origin, Referer, then whether the request is a
// navigation. An empty optional means none of these yields a value.
TEST(FetchSite, SignalsInTheOrderTheyAreTrusted) {
  struct Case {
    const char* what;
    RequestOrigins origins;
    std::optional<std::string> expected;
  };
  const std::string own = "https://m1.belvanto.invalid";
  // The rows fix the precedence. The Origin header comes first and the frame next, with the frame
  // skipped on navigations. The Referer is used only when both are absent, so the page's frame
  // outranks a foreign Referer.
  const Case cases[] = {
      {"Origin header wins over the frame", {"null", own, own + "/", false}, "cross-site"},
      {"Origin header of the page", {own, "://", std::nullopt, false}, "same-origin"},
      {"Origin header on a navigation", {"https://example.com", std::nullopt, std::nullopt, true}, "cross-site"},
      {"frame of a data: document", {std::nullopt, "://", std::nullopt, false}, "cross-site"},
      {"frame of the page, foreign Referer", {std::nullopt, own, "https://example.com/", false}, "same-origin"},
      {"frame unknown, Referer", {std::nullopt, std::nullopt, own + "/liste", false}, "same-origin"},
      {"navigation: its frame is the target, not the initiator", {std::nullopt, "://", std::nullopt, true}, std::nullopt},
      {"navigation with a foreign Referer", {std::nullopt, own, "https://example.com/x", true}, "cross-site"},
      {"no signal at all", {std::nullopt, std::nullopt, std::nullopt, false}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(infer_fetch_site(c.origins, kPage), c.expected) << c.what;
}

}  // namespace
}  // namespace belvanto::webview::devtools
